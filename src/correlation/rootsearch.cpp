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
//
// The engine's search (secant_search) makes the same steps with fewer
// evaluations: the grid points are evaluated at once on several threads and
// scanned in order afterwards, and f0 of a step is not evaluated again when
// its value is known, the previous step's f1 (its x1 is this step's x0).
// Its estimating functions give the same bits for the same a, so the
// values, and with them every iterate, are those of the search that
// evaluates afresh.  (The first step's f0 is evaluated alone, as every
// later value is, not taken from the scan: in a build that fuses
// multiply-adds a value formed together with others may differ in its last
// bits from one formed alone, and the steps then do not depend on how the
// scan grouped its points, nor on the screening values.)  A function
// with screening values (estimating_function::screen) is evaluated only at
// the grid points that the bounds of those values leave in question.  The
// exported functions evaluate exactly as described above, one point after
// the other, whatever function they are given.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "correlation/correlation.h"
#include "correlation/rootsearch.h"
#include "support/interrupt.h"
#include "support/parallel.h"

namespace {

// Grid points evaluated on several threads are grouped so that a group
// takes about this long at most, once the first groups have shown how long
// an evaluation takes.
constexpr double kGroupSeconds = 0.02;

// Grid points whose evaluation takes less than this are evaluated on one
// thread.
constexpr double kParallelSeconds = 2e-4;

// Grid points evaluated together by one thread (estimating_function::values).
constexpr int kBatch = 8;

// An exported estimating function with its data, as the search sees it.
class exported_function : public estimating_function {
public:
    exported_function(estfun_fn f, const matrix& m1, const matrix& m2, const matrix& m3,
                      double s, int p)
        : f_(f), m1_(m1), m2_(m2), m3_(m3), s_(s), p_(p) {}
    matrix at(double a, int) const override {
        return vra_generic_eval(f_, m1_, m2_, m3_, s_, p_, mat11(a));
    }

private:
    estfun_fn f_;
    const matrix &m1_, &m2_, &m3_;
    double s_;
    int p_;
};

// The grid scan's choice: the point, and whether one qualified.
struct grid_choice {
    double x = 0.0;
    bool found = false;
};

// The values of f at the points xs into vs (as many): in one pass shared
// among the threads where f has one (block_values); else the first point on
// this thread, the others on several threads only when an evaluation takes
// long enough to pay for starting them.
void evaluate_points(const estimating_function& f, const std::vector<double>& xs, int threads,
                     std::vector<double>& vs) {
    const int n = static_cast<int>(xs.size());
    if (n == 0) return;
    if (f.block_values(xs.data(), n, vs.data(), threads)) return;
    using clock = std::chrono::steady_clock;
    const clock::time_point first = clock::now();
    vs[0] = f.value(xs[0], 1);
    const double seconds = std::chrono::duration<double>(clock::now() - first).count();
    if (threads <= 1 || seconds < kParallelSeconds) {
        if (n > 1) f.values(xs.data() + 1, n - 1, vs.data() + 1);
    } else {
        // The points in groups, between which the main thread looks for an
        // interrupt (the evaluations cannot): a batch per thread at first
        // (a batch costs about as much as a few single evaluations, and a
        // single point per thread leaves each thread waiting on memory),
        // twice as many each time a group takes less than kGroupSeconds.
        int group = threads * kBatch;
        for (int k0 = 1; k0 < n;) {
            const int m = n - k0 < group ? n - k0 : group;
            const clock::time_point started = clock::now();
            // The group's points shared among the threads in batches of at
            // most kBatch, each batch evaluated together.
            int per = (m + threads - 1) / threads;
            if (per > kBatch) per = kBatch;
            const int batches = (m + per - 1) / per;
            parallel_for(batches, threads, [&](int b, int) {
                const int from = k0 + b * per;
                const int to = from + per < k0 + m ? from + per : k0 + m;
                f.values(xs.data() + from, to - from, vs.data() + from);
            });
            k0 += m;
            poll_interrupt_now();
            if (std::chrono::duration<double>(clock::now() - started).count() < kGroupSeconds)
                group = 2 * group < n ? 2 * group : n;
        }
    }
}

// The scan over the points xs with the function's screening values
// (estimating_function::screen), false when it has none.  Point k has |U|
// within [|v_k| - b_k, |v_k| + b_k].  With `cap` the smaller of 100000 and
// the least upper end, a point whose lower end is above cap has |U| above
// that of another point, or above 100000, and is not the choice; the other
// points are evaluated (on up to `threads` threads each) and compared in
// order as the full scan compares them, which makes the full scan's choice
// with U's own value there.  (The bounds are far wider than the rounding of
// these ends.)
bool screened_scan(const estimating_function& f, const std::vector<double>& xs, int threads,
                   grid_choice& c) {
    const int n = static_cast<int>(xs.size());
    std::vector<double> v(xs.size()), b(xs.size());
    if (!f.screen(xs.data(), n, v.data(), b.data(), threads)) return false;
    double cap = kGridValueCap;
    for (int k = 0; k < n; ++k) {
        const double upper = std::fabs(v[k]) + b[k];
        if (upper < cap) cap = upper;
    }
    std::vector<double> open, u;
    std::vector<int> at;
    for (int k = 0; k < n; ++k)
        if (!(std::fabs(v[k]) - b[k] > cap)) {
            open.push_back(xs[k]);
            at.push_back(k);
        }
    u.resize(open.size());
    evaluate_points(f, open, threads, u);
    double best = kGridValueCap;
    for (size_t i = 0; i < open.size(); ++i) {
        if (best > std::fabs(u[i])) {
            best = std::fabs(u[i]);
            c.x = xs[at[i]];
            c.found = true;
        }
    }
    return true;
}

// The scan of the points lo, lo + d, ... (accumulated by repeated addition),
// their values computed on up to `threads` threads, then compared in order;
// screened: by screened_scan() where the function has screening values.
grid_choice grid_scan(const estimating_function& f, double lo, double hi, int n, int threads,
                      bool screened) {
    grid_choice c;
    if (n <= 0) return c;
    const double d = (hi - lo) / static_cast<double>(n);
    std::vector<double> xs(static_cast<size_t>(n)), vs(static_cast<size_t>(n));
    double x = lo;
    for (int k = 0; k < n; ++k) {
        xs[k] = x;
        x = x + d;
    }
    if (screened && screened_scan(f, xs, threads, c)) return c;
    evaluate_points(f, xs, threads, vs);
    double best = kGridValueCap;
    for (int k = 0; k < n; ++k) {
        if (best > std::fabs(vs[k])) {
            best = std::fabs(vs[k]);
            c.x = xs[k];
            c.found = true;
        }
    }
    return c;
}

// The secant steps from x0 = the grid's choice.  reuse: the engine's search
// (see the file comment): the grid on the threads, screened, and f0 of a
// step taken from the previous step's f1 instead of evaluating it.
matrix search(const estimating_function& f, double lo, double hi, int n, double step,
              double tol, int gate, int threads, bool reuse, search_report* report) {
    const grid_choice g = grid_scan(f, lo, hi, n, reuse ? threads : 1, reuse);
    double x0 = g.x;
    double x1 = x0 + step;
    double fv = 100.0 * tol;
    const double na = std::numeric_limits<double>::quiet_NaN();
    double last0 = na, last1 = na, last2 = na;
    bool known = false;  // f at x0 is `at_x0`
    double at_x0 = 0.0;
    bool stopped = false, evaluated = false;
    for (int steps = 0; steps < kMaxSecantSteps; ++steps) {
        if (!(std::fabs(x0 - x1) > tol || std::fabs(fv) > tol) || gate <= 0) {
            stopped = true;
            break;
        }
        // The fit's steps need U alone, and the rest of the evaluation is
        // formed once, at the last point evaluated, below; the exported
        // search evaluates the whole function at every step.
        const double f0 = known ? at_x0 : f.value(x0, threads);
        double f1;
        if (reuse) {
            f1 = f.value(x1, threads);
        } else {
            const matrix R = f.at(x1, threads);
            f1 = R.data[0];
            last1 = R.data[1 * R.cols];
            last2 = R.data[2 * R.cols];
        }
        last0 = f1;
        fv = f1;
        const double x2 = x1 - ((x1 - x0) * f1) / (f1 - f0);
        x0 = x1;
        x1 = x2;
        at_x0 = f1;
        known = reuse;
        evaluated = true;
    }
    if (reuse && evaluated) {
        // x0 is the last point evaluated; its U is last0, the same bits.
        const matrix R = f.at(x0, threads);
        last1 = R.data[1 * R.cols];
        last2 = R.data[2 * R.cols];
    }
    if (!stopped) stopped = !(std::fabs(x0 - x1) > tol || std::fabs(fv) > tol);
    if (report) {
        report->grid_miss = n > 0 && !g.found;
        report->step_limit = !stopped;
    }
    return transp(make_row(x1, last0, last1, last2));
}

}  // namespace

// One evaluation: f(m1, m2, m3, s, p, a), returned whole and unchanged.
// m1, m2, m3 (data columns), s (scale) and p (number of coefficients) are
// forwarded as they are; a is the trial parameter.  Failures are f's own.
matrix vra_generic_eval(estfun_fn f, const matrix& m1, const matrix& m2,
                        const matrix& m3, double s, int p, const matrix& a) {
    return f(m1, m2, m3, s, p, a);
}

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
    return mat11(grid_scan(exported_function(f, m1, m2, m3, s, p), lo, hi, n, 1, false).x);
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
    return search(exported_function(f, m1, m2, m3, s, p), lo, hi, n, step, tol, gate, 1, false,
                  nullptr);
}

matrix secant_search(const estimating_function& f, double lo, double hi, int n, double step,
                     double tol, int gate, int threads, search_report* report) {
    return search(f, lo, hi, n, step, tol, gate, threads, true, report);
}

// ---------------------------------------------------------------------------
// The bracketing search of the front end (bracket_search).
//
// Brent's method keeps a bracket [b, c] with U(b) and U(c) of opposite signs
// (b the end with the smaller |U|) and steps from b by inverse quadratic
// interpolation through the last three points, or by the secant through
// two, whenever that step lands well inside the bracket and shrinks it
// faster than bisection did two steps before; otherwise it bisects.  It
// stops when half the bracket is within tol1 = 2 eps |b| + kBracketTol / 2,
// or U(b) = 0.  Every iterate stays inside the bracket, so the root found is
// a root of U between the two scan points (or a point where U changes sign
// without passing 0, which only a discontinuous U has).
// ---------------------------------------------------------------------------

namespace {

constexpr double kBracketTol = 1e-14;
constexpr int kMaxBrentSteps = 200;

double brent(const estimating_function& f, double a, double fa, double b, double fb,
             int threads) {
    const double eps = std::numeric_limits<double>::epsilon();
    double c = b, fc = fb, d = b - a, e = d;
    for (int step = 0; step < kMaxBrentSteps; ++step) {
        if ((fb > 0.0 && fc > 0.0) || (fb < 0.0 && fc < 0.0)) {
            c = a;
            fc = fa;
            d = e = b - a;
        }
        if (std::fabs(fc) < std::fabs(fb)) {
            a = b;
            b = c;
            c = a;
            fa = fb;
            fb = fc;
            fc = fa;
        }
        const double tol1 = 2.0 * eps * std::fabs(b) + 0.5 * kBracketTol;
        const double xm = 0.5 * (c - b);
        if (std::fabs(xm) <= tol1 || fb == 0.0) return b;
        if (std::fabs(e) >= tol1 && std::fabs(fa) > std::fabs(fb)) {
            const double s = fb / fa;
            double p, q;
            if (a == c) {
                p = 2.0 * xm * s;
                q = 1.0 - s;
            } else {
                const double qa = fa / fc, r = fb / fc;
                p = s * (2.0 * xm * qa * (qa - r) - (b - a) * (r - 1.0));
                q = (qa - 1.0) * (r - 1.0) * (s - 1.0);
            }
            if (p > 0.0) q = -q;
            p = std::fabs(p);
            const double min1 = 3.0 * xm * q - std::fabs(tol1 * q), min2 = std::fabs(e * q);
            if (2.0 * p < (min1 < min2 ? min1 : min2)) {
                e = d;
                d = p / q;
            } else {
                d = xm;
                e = d;
            }
        } else {
            d = xm;
            e = d;
        }
        a = b;
        fa = fb;
        b += std::fabs(d) > tol1 ? d : (xm > 0.0 ? tol1 : -tol1);
        fb = f.value(b, threads);
        poll_interrupt_now();
    }
    return b;
}

}  // namespace

matrix bracket_search(const estimating_function& f, const double* points, int n, double near,
                      int threads, search_report* report) {
    const double na = std::numeric_limits<double>::quiet_NaN();
    std::vector<double> xs(points, points + (n > 0 ? n : 0)), vs(xs.size(), na);
    // Values whose screening bound decides their sign are kept as they are
    // (only their signs are read); the others are evaluated.
    std::vector<double> sv(xs.size()), sb(xs.size());
    std::vector<double> todo;
    std::vector<int> at;
    const bool screened = n > 0 && f.screen(xs.data(), n, sv.data(), sb.data(), threads);
    for (int k = 0; k < n; ++k) {
        if (screened && std::fabs(sv[k]) > sb[k] && sv[k] != 0.0) {
            vs[k] = sv[k];
        } else {
            todo.push_back(xs[k]);
            at.push_back(k);
        }
    }
    std::vector<double> got(todo.size());
    evaluate_points(f, todo, threads, got);
    std::vector<bool> exact(xs.size(), false);
    for (size_t i = 0; i < at.size(); ++i) {
        vs[at[i]] = got[i];
        exact[at[i]] = true;
    }
    // Changes of sign between neighbours among the points where U is a
    // number; an exact zero is a bracket of its own.
    struct change {
        int lo, hi;  // the neighbours (equal for an exact zero)
        bool rising;
        double distance;
    };
    std::vector<change> changes;
    int prev = -1;
    search_report r;
    bool any = false;
    for (int k = 0; k < n; ++k) {
        if (std::isnan(vs[k])) continue;
        if (!any) {
            r.lowest = xs[k];
            r.lowest_value = vs[k];
            any = true;
        }
        r.highest = xs[k];
        r.highest_value = vs[k];
        int lo = -1;
        if (exact[k] && vs[k] == 0.0) {
            lo = k;
        } else if (prev >= 0 && (vs[prev] < 0.0) != (vs[k] < 0.0) &&
                   !(exact[prev] && vs[prev] == 0.0)) {
            lo = prev;
        }
        if (lo >= 0) {
            const double distance =
                near < xs[lo] ? xs[lo] - near : (near > xs[k] ? near - xs[k] : 0.0);
            changes.push_back({lo, k, vs[lo] <= 0.0 && vs[k] >= 0.0, distance});
        }
        prev = k;
    }
    // Rising changes first, then by distance; ties in the order of the scan.
    std::stable_sort(changes.begin(), changes.end(), [](const change& a, const change& b) {
        if (a.rising != b.rising) return a.rising;
        return a.distance < b.distance;
    });
    // A change of sign across a pole (U infinite between the two points, as
    // at the singular ends of the range) is no root: Brent's method then
    // ends next to the pole, where |U| exceeds its values at both points.
    for (const change& c : changes) {
        double root, fa = 0.0, fb = 0.0;
        if (c.lo == c.hi) {
            root = xs[c.lo];
        } else {
            const double a = xs[c.lo], b = xs[c.hi];
            // (Evaluated alone, as Brent's steps are: see secant_search.)
            fa = f.value(a, threads);
            fb = f.value(b, threads);
            root = fa == 0.0 ? a : (fb == 0.0 ? b : brent(f, a, fa, b, fb, threads));
        }
        const matrix R = f.at(root, threads);
        if (c.lo != c.hi && !(std::fabs(R.data[0]) <= std::fmin(std::fabs(fa), std::fabs(fb)))) {
            ++r.poles;
            continue;
        }
        if (report) *report = r;
        return transp(make_row(root, R.data[0], R.data[1 * R.cols], R.data[2 * R.cols]));
    }
    r.no_root = true;
    // (U itself at the two points, where a screening value stood for it.)
    if (any) {
        r.lowest_value = f.value(r.lowest, threads);
        r.highest_value = f.value(r.highest, threads);
    }
    if (report) *report = r;
    return transp(make_row(na, na, na, na));
}
