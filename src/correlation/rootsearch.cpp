// rootsearch.cpp -- the scalar root search for a correlation parameter.
//
// An estimating function U(alpha) is found a root of in two stages:
//   1. vra_grid_minabs scans lo, lo + d, ..., lo + (n-1) d with d = (hi-lo)/n
//      (the point accumulated by repeated addition) and keeps the first point
//      at which |U| is smallest, provided it is below 100000; otherwise 0.
//   2. vra_secant_solve starts the secant method at x0 = that point and
//      x1 = x0 + step:
//          x2 = x1 - ((x1 - x0) * f1) / (f1 - f0),
//      re-evaluating f0 = U(x0) and f1 = U(x1) at every step, and stops once
//      |x0 - x1| <= tol and |f1| <= tol (a NaN counts as within tolerance).
// There is no bracketing, damping or bound on alpha.  The search does return
// after kMaxSecantSteps steps with the last iterate, so that an estimating
// function that neither converges nor produces a NaN value (a constant one,
// for instance, whose iterate becomes NaN while its value stays put) cannot
// hang the caller; a convergent search needs a handful of steps, far fewer.
//
// Result: the 4 x 1 column (root, U, U row 1, U row 2), the last three taken
// from the last evaluation, made at the iterate before the root.  When no
// secant step was made (gate <= 0, or tol = 0 with step = 0) rows 1..3 are
// NaN, which R reads as not available.
#include <cmath>
#include <limits>

#include "correlation/rootsearch.h"
#include "orbek.h"

namespace {

// Upper bound on the number of secant steps of one search.
constexpr int kMaxSecantSteps = 1000;

}  // namespace

// One evaluation: f(m1, m2, m3, s, p, a), returned whole and unchanged.
// m1, m2, m3 (data columns), s (scale) and p (number of coefficients) are
// forwarded as they are; a is the trial parameter.  Failures are f's own.
matrix vra_generic_eval(estfun_fn f, const matrix& m1, const matrix& m2,
                        const matrix& m3, double s, int p, const matrix& a) {
    return f(m1, m2, m3, s, p, a);
}

namespace {

// The grid scan; *missed tells whether no point qualified.
double grid_scan(estfun_fn f, const matrix& m1, const matrix& m2, const matrix& m3,
                 double s, int p, double lo, double hi, int n, bool* missed) {
    if (n <= 0) return 0.0;
    const double d = (hi - lo) / static_cast<double>(n);
    double best = 100000.0, choice = 0.0, x = lo;
    bool found = false;
    for (int k = 0; k < n; ++k) {
        const double v = vra_generic_eval(f, m1, m2, m3, s, p, mat11(x)).data[0];
        if (best > std::fabs(v)) {
            best = std::fabs(v);
            choice = x;
            found = true;
        }
        x = x + d;
    }
    if (missed) *missed = !found;
    return choice;
}

}  // namespace

// Grid scan for the point where |f| is smallest.
//
// Arguments: f and its data m1, m2, m3, s, p as for vra_generic_eval; the
// alpha argument is not used (every evaluation gets the grid point); lo, the
// first point; hi, the end of the range (never evaluated; hi < lo scans
// downwards); n, the number of points.
// Result: 1 x 1, the first visited point x with |f(x)(0, 0)| strictly below
// both 100000 and every earlier value; 0.0 when none qualifies (NaN never
// does) and when n <= 0, in which case f is not evaluated.
// Failure: none of its own; a failure inside f ends the scan.
matrix vra_grid_minabs(estfun_fn f, const matrix& m1, const matrix& m2,
                       const matrix& m3, double s, int p, const matrix&, double lo,
                       double hi, int n) {
    return mat11(grid_scan(f, m1, m2, m3, s, p, lo, hi, n, nullptr));
}

// Root of f by the secant method started from the grid scan.
//
// Arguments: f, m1, m2, m3, s, p, a, lo, hi, n as for vra_grid_minabs (a not
// used); step, the offset of the second starting point; tol, the tolerance
// of the stopping test (fv starts at 100 tol, so tol > 0 forces at least one
// step); gate, secant steps are made only when it is positive.
// Result: the 4 x 1 column described above.
// Failure: none of its own; f1 = f0 is not guarded (the iterate becomes
// infinite or NaN); a failure inside f ends the search.
matrix vra_secant_solve(estfun_fn f, const matrix& m1, const matrix& m2,
                        const matrix& m3, double s, int p, const matrix&, double lo,
                        double hi, int n, double step, double tol, int gate) {
    return secant_search(f, m1, m2, m3, s, p, lo, hi, n, step, tol, gate, nullptr);
}

// The search of vra_secant_solve; *report (may be null) tells whether the
// grid found no point and whether the steps stopped at their bound.
matrix secant_search(estfun_fn f, const matrix& m1, const matrix& m2, const matrix& m3,
                     double s, int p, double lo, double hi, int n, double step, double tol,
                     int gate, search_report* report) {
    bool missed = false;
    double x0 = grid_scan(f, m1, m2, m3, s, p, lo, hi, n, &missed);
    double x1 = x0 + step;
    double fv = 100.0 * tol;
    const double na = std::numeric_limits<double>::quiet_NaN();
    double last0 = na, last1 = na, last2 = na;
    bool stopped = false;
    for (int steps = 0; steps < kMaxSecantSteps; ++steps) {
        if (!(std::fabs(x0 - x1) > tol || std::fabs(fv) > tol) || gate <= 0) {
            stopped = true;
            break;
        }
        const double f0 = vra_generic_eval(f, m1, m2, m3, s, p, mat11(x0)).data[0];
        const matrix R = vra_generic_eval(f, m1, m2, m3, s, p, mat11(x1));
        const double f1 = R.data[0];
        last0 = f1;
        last1 = R.data[1 * R.cols];
        last2 = R.data[2 * R.cols];
        fv = f1;
        const double x2 = x1 - ((x1 - x0) * f1) / (f1 - f0);
        x0 = x1;
        x1 = x2;
    }
    if (!stopped) stopped = !(std::fabs(x0 - x1) > tol || std::fabs(fv) > tol);
    if (report) {
        report->grid_miss = missed;
        report->step_limit = !stopped;
    }
    return transp(make_row(x1, last0, last1, last2));
}
