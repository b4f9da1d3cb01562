// rootsearch.h -- the root search over any estimating function of one
// parameter, with a report of how it ended, for the engine.
// vra_secant_solve is this search over an exported estimating function,
// without the report.
#ifndef ORBEK_CORRELATION_ROOTSEARCH_H
#define ORBEK_CORRELATION_ROOTSEARCH_H

#include "correlation/correlation.h"

// Upper bound on the number of secant steps of one search; the front end
// reads it through orbek_native_table().
constexpr int kMaxSecantSteps = 1000;

// The grid scan chooses a point only where |U| is below this bound; the
// front end reads it through orbek_native_table().
constexpr double kGridValueCap = 100000.0;

struct search_report {
    bool grid_miss = false;   // no grid point had |U| below 100000: the scan gave 0
    bool step_limit = false;  // the secant steps stopped at their bound, not converged
    // bracket_search only: U has the same sign at every point of the scan
    // where it is a number (or at none is it one); the root is NaN.  lowest,
    // highest: the lowest and the highest such point, with U there.
    bool no_root = false;
    double lowest = 0.0, lowest_value = 0.0, highest = 0.0, highest_value = 0.0;
    int poles = 0;  // changes of sign across a pole, passed over
};

// U(a) over data fixed for the search: a column of at least three rows whose
// element 0 is the value whose root is sought.  at() must give the same
// result every time it is called with the same a, on any number of threads,
// and may be called from several threads at once.
class estimating_function {
public:
    virtual ~estimating_function() = default;
    // U(a), using up to `threads` threads itself.
    virtual matrix at(double a, int threads) const = 0;
    // Element 0 of U at a[0 .. count - 1] into v[0 .. count - 1], on one
    // thread: the bits of at(a[k], 1).data[0].  A function that can form
    // several values in one pass over its data overrides this loop.
    virtual void values(const double* a, int count, double* v) const {
        for (int k = 0; k < count; ++k) v[k] = at(a[k], 1).data[0];
    }
    // Element 0 of U at a, using up to `threads` threads: the bits of
    // at(a, threads).data[0].
    virtual double value(double a, int threads) const { return at(a, threads).data[0]; }
    // Element 0 of U at a[0 .. count - 1] into v[0 .. count - 1] in one
    // pass over the data shared among up to `threads` threads (the bits of
    // value(a[k], 1)).  false: the function has no such pass (the default),
    // and the search shares the points among the threads instead.
    virtual bool block_values(const double*, int, double*, int) const { return false; }
    // Values near element 0 of U at a[0 .. count - 1], with bounds:
    // |value(a[k], 1) - v[k]| <= bound[k] (+infinity where none is known),
    // formed on up to `threads` threads.  false: the function has no such
    // values (the default).
    virtual bool screen(const double*, int, double*, double*, int) const { return false; }
};

// vra_secant_solve's search of f, filling *report (which may be null).  The
// grid points are evaluated together (block_values) or on up to `threads`
// threads at once (each evaluation on one), the secant steps one after the
// other (each evaluation on up to `threads`); the result does not depend on
// `threads`, nor on the screening values.
matrix secant_search(const estimating_function& f, double lo, double hi, int n, double step,
                     double tol, int gate, int threads, search_report* report);

// The root of f in the scan of `points` (n of them, ascending): the values
// of U at the points (from f's screening values where their bounds decide
// the sign), the pairs of neighbouring points where U changes sign, and in
// the chosen pair Brent's bracketing method, to the root within
// 2 eps |a| + 5e-15.  Among the changes of sign, one from U < 0 to U > 0
// (where U increases, as an estimating function does at its root) is
// preferred; among those the one nearest `near` (the parameter of the last
// iteration).  A point where U is exactly 0 is a root; a change across a
// pole, where Brent's method ends with |U| above its values at both points,
// is passed over for the next.  Result: the 4 x 1
// column (root, U, U row 1, U row 2) of one evaluation at the root.  No
// change of sign but across poles: the column (NaN, NaN, NaN, NaN) and
// report->no_root, with U evaluated at the lowest and highest points.
// Evaluations run on up to `threads` threads; the result does not depend on
// `threads`, nor on the screening values (which decide signs only).
matrix bracket_search(const estimating_function& f, const double* points, int n, double near,
                      int threads, search_report* report);

#endif  // ORBEK_CORRELATION_ROOTSEARCH_H
