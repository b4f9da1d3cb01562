// Tests of the root search: vra_generic_eval, vra_grid_minabs and
// vra_secant_solve, with estimating functions that record where they are
// evaluated.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "correlation/rootsearch.h"
#include "kelim_test.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// The trial values of every evaluation since the last reset, in order.
std::vector<double> trace;

double trial(const matrix& a) {
    trace.push_back(a.data[0]);
    return a.data[0];
}

// Each returns the column (value, alpha, 7): row 1 identifies the point of
// the evaluation whose rows the search hands back.
matrix result(double v, double a) { return transp(make_row(v, a, 7.0)); }

matrix linear(const matrix&, const matrix&, const matrix&, double, int, const matrix& am) {
    const double a = trial(am);
    return result(2.0 * (a - 0.3), a);
}

matrix cubic(const matrix&, const matrix&, const matrix&, double, int, const matrix& am) {
    const double a = trial(am);
    return result(a * a * a - 0.125, a);
}

matrix abs_minus_half(const matrix&, const matrix&, const matrix&, double, int,
                      const matrix& am) {
    const double a = trial(am);
    return result(std::fabs(a) - 0.5, a);
}

matrix constant_huge(const matrix&, const matrix&, const matrix&, double, int,
                     const matrix& am) {
    return result(-100000.0, trial(am));
}

matrix always_nan(const matrix&, const matrix&, const matrix&, double, int,
                  const matrix& am) {
    return result(NaN, trial(am));
}

// No root: the secant step divides by f1 - f0 = 0, the iterate becomes
// infinite and then NaN, while the value stays 1, never within tolerance.
matrix constant_one(const matrix&, const matrix&, const matrix&, double, int,
                    const matrix& am) {
    return result(1.0, trial(am));
}

// +1 at x0 and -1 at x1 on every step: the iterates close in on a point and
// stay finite, the value never reaches the tolerance.
matrix alternating(const matrix&, const matrix&, const matrix&, double, int,
                   const matrix& am) {
    trial(am);
    return result(trace.size() % 2 == 1 ? 1.0 : -1.0, am.data[0]);
}

// Whole data arguments and alpha shape the result, for vra_generic_eval.
matrix echo(const matrix& m1, const matrix& m2, const matrix& m3, double s, int p,
            const matrix& a) {
    matrix r = newmat(5, 2);
    const double v[] = {m1.data[0], m2.data[1], m3.data[0], s, double(p),
                        a.data[0],  a.data[1],  -1.0,       double(m1.rows), 42.0};
    for (int k = 0; k < 10; ++k) r.data[k] = v[k];
    return r;
}

struct data_args {
    matrix m1 = mat(2, 1, {1.5, 2.5});
    matrix m2 = mat(2, 1, {3, 4});
    matrix m3 = mat(2, 1, {5, 6});
};

double grid(estfun_fn f, double lo, double hi, int n) {
    const data_args d;
    trace.clear();
    const matrix r = vra_grid_minabs(f, d.m1, d.m2, d.m3, 1.0, 2, mat11(0.0), lo, hi, n);
    EXPECT_EQ(r.rows, 1);
    EXPECT_EQ(r.cols, 1);
    return r.data[0];
}

std::vector<double> solve(estfun_fn f, double lo, double hi, int n, double step, double tol,
                          int gate, double a = 0.0) {
    const data_args d;
    trace.clear();
    const matrix r = vra_secant_solve(f, d.m1, d.m2, d.m3, 1.0, 2, mat11(a), lo, hi, n, step,
                                      tol, gate);
    EXPECT_EQ(r.rows, 4);
    EXPECT_EQ(r.cols, 1);
    return std::vector<double>(r.data, r.data + 4);
}

TEST(vra_generic_eval, ReturnsTheWholeResultAndPassesAlphaThrough) {
    const data_args d;
    const matrix a = mat(2, 1, {0.25, 0.75});
    const matrix r = vra_generic_eval(echo, d.m1, d.m2, d.m3, 3.5, 4, a);
    ASSERT_EQ(r.rows, 5);
    ASSERT_EQ(r.cols, 2);
    const double expected[] = {1.5, 4, 5, 3.5, 4, 0.25, 0.75, -1, 2, 42};
    for (int k = 0; k < 10; ++k) EXPECT_EQ(r.data[k], expected[k]) << k;
}

TEST(vra_grid_minabs, VisitsAccumulatedPointsBelowTheUpperEnd) {
    EXPECT_NEAR(grid(linear, 0.0, 1.0, 10), 0.3, 1e-15);
    ASSERT_EQ(trace.size(), 10u);
    double x = 0.0;
    bool some_point_differs_from_lo_plus_kd = false;
    for (int k = 0; k < 10; ++k) {
        EXPECT_EQ(trace[k], x) << k;
        some_point_differs_from_lo_plus_kd |= x != k * 0.1;
        x = x + 0.1;
    }
    EXPECT_TRUE(some_point_differs_from_lo_plus_kd);  // the check above has teeth
    EXPECT_LT(trace.back(), 1.0);                     // hi is never evaluated
}

TEST(vra_grid_minabs, EdgeCases) {
    struct grid_case {
        const char* what;
        estfun_fn f;
        double lo, hi;
        int n;
        double expected;
        size_t evaluations;
    };
    const grid_case cases[] = {
        {"n = 0 evaluates nothing", linear, -1, 1, 0, 0.0, 0},
        {"negative n evaluates nothing", linear, -1, 1, -3, 0.0, 0},
        {"n = 1 evaluates lo only", linear, 0.25, 9, 1, 0.25, 1},
        {"n = 1 with |U(lo)| = 100000 is not chosen", constant_huge, 0.25, 9, 1, 0.0, 1},
        {"equal smallest values: the first visited wins", abs_minus_half, -1, 1, 4, -0.5, 4},
        {"hi < lo scans downwards", linear, 1, -1, 4, 0.5, 4},
        {"NaN never qualifies", always_nan, -1, 1, 4, 0.0, 4},
    };
    for (const grid_case& c : cases) {
        EXPECT_EQ(grid(c.f, c.lo, c.hi, c.n), c.expected) << c.what;
        EXPECT_EQ(trace.size(), c.evaluations) << c.what;
    }
}

TEST(vra_secant_solve, LinearFunctionLandsOnTheRootInOneStep) {
    // Grid -1, -0.5, 0, 0.5 picks 0.5; x1 = 0.6.  The first step lands on
    // 0.3, the second evaluates there, finds 0 and stops.
    const std::vector<double> r = solve(linear, -1, 1, 4, 0.1, 1e-9, 1);
    EXPECT_NEAR(r[0], 0.3, 1e-15);
    EXPECT_NEAR(r[1], 0.0, 1e-15);
    EXPECT_NEAR(r[2], 0.3, 1e-15);
    EXPECT_EQ(r[3], 7.0);
    ASSERT_EQ(trace.size(), 8u);
    EXPECT_EQ(trace[4], 0.5);  // f0 at x0, then f1 at x1, on every step
    EXPECT_EQ(trace[5], 0.5 + 0.1);
    EXPECT_EQ(trace[6], 0.5 + 0.1);  // the value at x0 is evaluated afresh
    EXPECT_NEAR(trace[7], 0.3, 1e-15);
}

TEST(vra_secant_solve, RowsOneToThreeComeFromTheIterateBeforeTheRoot) {
    const std::vector<double> r = solve(cubic, 0, 1, 5, 0.05, 1e-10, 1);
    EXPECT_NEAR(r[0], 0.5, 1e-10);
    const double last = trace.back();
    EXPECT_EQ(r[2], last);
    EXPECT_EQ(r[1], last * last * last - 0.125);
    EXPECT_NE(r[0], last);
}

TEST(vra_secant_solve, AlphaArgumentIsNotUsed) {
    const std::vector<double> a = solve(cubic, 0, 1, 5, 0.05, 1e-10, 1, 0.0);
    const std::vector<double> b = solve(cubic, 0, 1, 5, 0.05, 1e-10, 1, -7.5);
    EXPECT_EQ(a, b);
}

TEST(vra_secant_solve, AtLeastOneStepWhenTolIsPositive) {
    // |step| <= tol, yet fv starts at 100 tol and forces a step.
    const std::vector<double> r = solve(linear, -1, 1, 4, 1e-12, 1e-6, 1);
    EXPECT_GE(trace.size(), 6u);
    EXPECT_NEAR(r[0], 0.3, 1e-9);
}

// Without a secant step no evaluation exists to fill rows 1..3: they hold
// NaN, and row 0 is the grid point plus step.
TEST(vra_secant_solve, NoSecantStepGivesNaNRows) {
    struct no_step_case {
        const char* what;
        int n;
        double step, tol;
        int gate;
        double row0;
    };
    const no_step_case cases[] = {
        {"gate 0", 4, 0.1, 1e-8, 0, 0.5 + 0.1},
        {"negative gate", 4, 0.1, 1e-8, -2, 0.5 + 0.1},
        {"gate 0 after an empty grid starts at 0", 0, 0.25, 1e-8, 0, 0.25},
        {"tol = 0 and step = 0", 4, 0.0, 0.0, 1, 0.5},
    };
    for (const no_step_case& c : cases) {
        const std::vector<double> r = solve(linear, -1, 1, c.n, c.step, c.tol, c.gate);
        EXPECT_EQ(r[0], c.row0) << c.what;
        for (int k = 1; k < 4; ++k) EXPECT_TRUE(std::isnan(r[k])) << c.what << " row " << k;
        EXPECT_EQ(trace.size(), static_cast<size_t>(c.n > 0 ? c.n : 0)) << c.what;
    }
}

TEST(vra_secant_solve, NaNValueCountsAsWithinTolerance) {
    const std::vector<double> r = solve(always_nan, -1, 1, 4, 0.1, 1e-8, 1);
    EXPECT_EQ(trace.size(), 4u + 2u);  // one step, then the NaN stops it
    EXPECT_TRUE(std::isnan(r[0]));
    EXPECT_TRUE(std::isnan(r[1]));
    EXPECT_EQ(r[2], 0.0 + 0.1);  // the last evaluation, at x1 = 0 + step
}

// The secant iteration stops after 1000 steps at the latest and returns the
// last iterate with the rows of the last evaluation.
TEST(vra_secant_solve, StepsAreBoundedAtOneThousand) {
    const std::vector<double> stuck = solve(constant_one, -1, 1, 4, 0.1, 1e-8, 1);
    EXPECT_EQ(trace.size(), 4u + 2u * 1000u);
    EXPECT_TRUE(std::isnan(stuck[0]));
    EXPECT_EQ(stuck[1], 1.0);

    const std::vector<double> closing = solve(alternating, -1, 1, 4, 0.1, 1e-8, 1);
    EXPECT_EQ(trace.size(), 4u + 2u * 1000u);
    EXPECT_TRUE(std::isfinite(closing[0]));
    EXPECT_EQ(closing[1], -1.0);
    EXPECT_EQ(closing[2], trace.back());
}

// A scalar function as an estimating function of the bracketing search.
class scalar_function : public estimating_function {
public:
    explicit scalar_function(double (*u)(double)) : u_(u) {}
    matrix at(double a, int) const override {
        matrix m = newmat(3, 1);
        m.data[0] = u_(a);
        return m;
    }

private:
    double (*u_)(double);
};

TEST(BracketSearch, FindsTheRootPassingOverPolesAndPreferringRisingNearOnes) {
    struct bracket_case {
        double (*u)(double);
        double near, root;
        int poles;
        const char* why;
    };
    const bracket_case cases[] = {
        // A rising change across the pole at -0.5, a falling root at 0.3.
        {[](double a) { return (0.3 - a) / (a + 0.5); }, 0.0, 0.3, 1, "pole passed over"},
        // Rising roots at 0 and pi/5: the one nearest `near`.
        {[](double a) { return std::sin(10.0 * a); }, 0.6, 3.14159265358979323846 / 5, 0,
         "nearest rising root"},
        {[](double a) { return std::sin(10.0 * a); }, -0.1, 0.0, 0, "nearest rising root"},
        // Values of any size: only their signs are compared.
        {[](double a) { return 1e300 * (a - 0.999); }, 0.0, 0.999, 0, "huge values"},
    };
    std::vector<double> pts;
    for (int k = 1; k < 50; ++k) pts.push_back(-1.0 + 2.0 * k / 50.0);
    for (int k = 2; k <= 10; ++k) pts.push_back(1.0 - 2.0 * std::pow(10.0, -k));
    std::sort(pts.begin(), pts.end());
    for (const bracket_case& c : cases) {
        search_report r;
        const matrix m = bracket_search(scalar_function(c.u), pts.data(),
                                        static_cast<int>(pts.size()), c.near, 1, &r);
        EXPECT_FALSE(r.no_root) << c.why;
        EXPECT_NEAR(m.data[0], c.root, 1e-13) << c.why;
        EXPECT_EQ(r.poles, c.poles) << c.why;
    }
    search_report r;
    const matrix m = bracket_search(scalar_function([](double a) { return 1.0 + a * a; }),
                                    pts.data(), static_cast<int>(pts.size()), 0.0, 1, &r);
    EXPECT_TRUE(r.no_root);
    EXPECT_TRUE(std::isnan(m.data[0]));
    EXPECT_EQ(r.lowest, pts.front());
    EXPECT_EQ(r.highest_value, 1.0 + pts.back() * pts.back());
}

}  // namespace
