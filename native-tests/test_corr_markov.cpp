// Tests of the first-order Markov working correlation: the estimating
// functions UJ_fom_eval, UG_fom_eval, UQ_fom_eval and the inverse fominv.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "correlation/clusters.h"
#include "correlation/partitioned.h"
#include "correlation/rootsearch.h"
#include "kelim_test.h"
#include "same_bits.h"

namespace {

struct sample {
    matrix e, id, t;
};

// Clusters of 3, 1 and 4 rows with unequal, non-integer time steps.
sample three_clusters() {
    return {mat(8, 1, {0.7, -1.2, 0.4, 2.0, 1.1, 0.3, -0.8, 0.9}),
            mat(8, 1, {1, 1, 1, 2, 3, 3, 3, 3}), mat(8, 1, {0, 1, 2.5, 0, 0, 0.5, 2, 3.25})};
}

std::vector<double> col(const matrix& m) {
    EXPECT_EQ(m.cols, 1);
    return std::vector<double>(m.data, m.data + m.rows);
}

typedef matrix (*estfun)(const matrix&, const matrix&, const matrix&, double, int, const matrix&);

// The three estimating functions written out plainly: every cluster copied
// into blocks by split, every power computed with pow for every pair.  The
// reference that the implementation must match bit for bit.
enum class kind { J, G, Q };
matrix plain_fom_eval(kind which, const matrix& e, const matrix& id, const matrix& t, double phi,
                      double a) {
    const int C = cluscount(id);
    const std::unique_ptr<matrix[]> r(split(e, id)), tb(split(t, id));
    double U = 0, DJ = 0, VJ = 0;
    for (int k = 0; k < C; ++k) {
        double Uk = 0;
        for (int j = 1; j < r[k].rows; ++j) {
            const double x = r[k].data[j], y = r[k].data[j - 1];
            const double d = tb[k].data[j] - tb[k].data[j - 1];
            const double P1 = std::pow(a, d), P2 = std::pow(a, 2 * d), E = std::pow(a, d - 1);
            const double termJ = d * E * ((P1 * y - x) * y + (P1 * x - y) * x) / (1 - P2);
            U = U + termJ;
            if (which == kind::J) {
                Uk = Uk + termJ;
                DJ = DJ + d * d * std::pow(a, 2 * d - 2) / (1 - P2);
            } else {
                const double F = std::pow(a, 2 * d - 1);
                const double sq = (x - P1 * y) * (x - P1 * y) + (y - P1 * x) * (y - P1 * x);
                if (which == kind::Q)
                    U = U + d * F * sq / ((1 - P2) * (1 - P2));
                else
                    U = U + d * F * (sq - 2 * phi * (1 - P2)) / ((1 - P2) * (1 - P2));
            }
        }
        if (which == kind::J) VJ = VJ + Uk * Uk;
    }
    return which == kind::J ? transp(make_row(U, 2 * phi * DJ, VJ)) : transp(make_row(U, 0.0, 0.0));
}

TEST(MarkovEstimatingFunctions, BitIdenticalToThePlainComputation) {
    struct data_case {
        const char* what;
        sample s;
    };
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    std::vector<data_case> cases = {
        {"unequal, non-integer steps", three_clusters()},
        {"unit steps",
         {mat(9, 1, {0.3, -1, 2, 0.5, 1.5, -0.2, 0.9, 1.1, -2}),
          mat(9, 1, {1, 1, 1, 1, 2, 2, 2, 2, 2}), mat(9, 1, {0, 1, 2, 3, 0, 1, 2, 3, 4})}},
        // More distinct steps than the table of powers holds, in turn.
        {"many distinct steps",
         {mat(12, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
          mat(12, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}),
          mat(12, 1, {0, 1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 56})}},
        {"descending, equal, NaN and signed-zero steps",
         {mat(8, 1, {1, -1, 2, 0.5, 0.25, 3, -2, 1}), mat(8, 1, {1, 1, 1, 2, 2, 2, 3, 3}),
          mat(8, 1, {3, 1, 1, -0.0, 0.0, NaN, 2, 2})}},
        {"non-integer identifiers",
         {mat(5, 1, {1, 2, 3, 4, 5}), mat(5, 1, {1.2, 1.9, 2.5, 2.5, 3}),
          mat(5, 1, {0, 1, 0, 2, 0})}},
    };
    const double alphas[] = {0.0, 0.45, -0.3, 1.0, 2.5};
    const struct {
        kind which;
        estfun f;
    } fns[] = {{kind::J, UJ_fom_eval}, {kind::G, UG_fom_eval}, {kind::Q, UQ_fom_eval}};
    for (const data_case& c : cases)
        for (double a : alphas)
            for (const auto& fn : fns) {
                const matrix got = fn.f(c.s.e, c.s.id, c.s.t, 1.7, 2, mat11(a));
                const matrix want = plain_fom_eval(fn.which, c.s.e, c.s.id, c.s.t, 1.7, a);
                ASSERT_EQ(got.rows, 3);
                for (int k = 0; k < 3; ++k)
                    EXPECT_TRUE(same_bits(got.data[k], want.data[k]))
                        << c.what << ", a " << a << ", row " << k << ": " << got.data[k] << " vs "
                        << want.data[k];
            }
}

// The grid's values, formed several at a time, are element 0 of the plain
// computation at each a, in batches longer and shorter than one lane set.
TEST(MarkovEstimatingFunctions, ValuesAtSeveralParametersAreTheSingleValues) {
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    const std::vector<sample> samples = {
        three_clusters(),
        {mat(12, 1, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}),
         mat(12, 1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}),
         mat(12, 1, {0, 1, 3, 6, 10, 15, 21, 28, 36, 45, 55, 56})},
        {mat(8, 1, {1, -1, 2, 0.5, 0.25, 3, -2, 1}), mat(8, 1, {1, 1, 1, 2, 2, 2, 3, 3}),
         mat(8, 1, {3, 1, 1, -0.0, 0.0, NaN, 2, 2})}};
    const std::vector<double> alphas = {0.0,  0.45, -0.3, 1.0, 2.5, 0.02,
                                        0.98, -0.7, 0.5,  NaN, 0.31};
    const struct {
        kind which;
        values_part_fn f;
    } fns[] = {{kind::J, markov_J_values}, {kind::G, markov_G_values}, {kind::Q, markov_Q_values}};
    for (const sample& s : samples) {
        const clusters cl(s.id, {&s.e, &s.t});
        for (const auto& fn : fns)
            for (const int count : {1, 3, 8, 11}) {
                std::vector<double> got(static_cast<size_t>(count));
                fn.f(s.e, cl, s.t, 1.7, alphas.data(), count, got.data(), 1);
                for (int k = 0; k < count; ++k) {
                    const double want = plain_fom_eval(fn.which, s.e, s.id, s.t,
                                                       fn.which == kind::Q ? 0.0 : 1.7, alphas[k])
                                            .data[0];
                    EXPECT_TRUE(same_bits(got[k], want))
                        << "a " << alphas[k] << ", " << count << " at once: " << got[k] << " vs "
                        << want;
                }
            }
    }
}

TEST(MarkovEstimatingFunctions, PartitionFailures) {
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    const matrix e = mat(3, 1, {1, 2, 3}), id = mat(3, 1, {1, 1, 2}), t = mat(3, 1, {0, 1, 0});
    const matrix short_e = mat(2, 1, {1, 2}), short_t = mat(2, 1, {0, 1});
    const matrix id2 = newmat(3, 2), nan_id = mat(3, 1, {1, NaN, 1});
    const matrix a = mat11(0.3);
    const estfun fns[] = {UJ_fom_eval, UG_fom_eval, UQ_fom_eval};
    for (estfun f : fns) {
        EXPECT_EQ(kelim_code([&] { f(e, id2, t, 1.0, 0, a); }), 5);
        EXPECT_EQ(kelim_code([&] { f(e, nan_id, t, 1.0, 0, a); }), 46);
        EXPECT_EQ(kelim_code([&] { f(short_e, id, t, 1.0, 0, a); }), 39);
        EXPECT_EQ(kelim_code([&] { f(e, id, short_t, 1.0, 0, a); }), 39);
    }
}

TEST(MarkovEstimatingFunctions, OneClusterExample) {
    // r = (1, 2), times (0, 1), a = 0.5, phi = 1: term_J = -2, D_J = 4/3.
    const matrix e = mat(2, 1, {1, 2}), id = mat(2, 1, {1, 1}), t = mat(2, 1, {0, 1});
    const matrix a = mat11(0.5);
    const std::vector<double> J = col(UJ_fom_eval(e, id, t, 1.0, 0, a));
    ASSERT_EQ(J.size(), 3u);
    EXPECT_DOUBLE_EQ(J[0], -2.0);
    EXPECT_DOUBLE_EQ(J[1], 8.0 / 3.0);
    EXPECT_DOUBLE_EQ(J[2], 4.0);
    EXPECT_EQ(col(UQ_fom_eval(e, id, t, 1.0, 0, a)), (std::vector<double>{0.0, 0.0, 0.0}));
    const std::vector<double> G = col(UG_fom_eval(e, id, t, 1.0, 0, a));
    EXPECT_DOUBLE_EQ(G[0], -4.0 / 3.0);
    EXPECT_EQ(G[1], 0.0);
    EXPECT_EQ(G[2], 0.0);
}

TEST(MarkovEstimatingFunctions, NoPairsGiveZeros) {
    const matrix e = mat(3, 1, {1, 2, 3}), id = mat(3, 1, {4, 5, 6}), t = mat(3, 1, {0, 1, 2});
    const estfun fns[] = {UJ_fom_eval, UG_fom_eval, UQ_fom_eval};
    for (estfun f : fns)
        EXPECT_EQ(col(f(e, id, t, 2.0, 1, mat11(0.4))), (std::vector<double>{0.0, 0.0, 0.0}));
}

TEST(MarkovEstimatingFunctions, UJMatchesItsClosedForm) {
    // U_J = sum rho'(rho (x^2 + y^2) - 2xy) / (1 - rho^2), rho = a^d, over the
    // consecutive pairs; D_J = sum rho'^2 / (1 - rho^2); V_J sums the squared
    // per-cluster sums.  Computed here from the formulas, not the code's terms.
    const sample s = three_clusters();
    const double a = 0.45, phi = 1.7;
    double U = 0, D = 0, V = 0, Uk = 0;
    for (int j = 1; j < 8; ++j) {
        if (s.id.data[j] != s.id.data[j - 1]) {
            V += Uk * Uk;
            Uk = 0;
            continue;
        }
        const double x = s.e.data[j], y = s.e.data[j - 1], d = s.t.data[j] - s.t.data[j - 1];
        const double rho = std::pow(a, d), drho = d * std::pow(a, d - 1);
        const double term = drho * (rho * (x * x + y * y) - 2 * x * y) / (1 - rho * rho);
        U += term;
        Uk += term;
        D += drho * drho / (1 - rho * rho);
    }
    V += Uk * Uk;
    const std::vector<double> J = col(UJ_fom_eval(s.e, s.id, s.t, phi, 3, mat11(a)));
    EXPECT_NEAR(J[0], U, 1e-12);
    EXPECT_NEAR(J[1], 2 * phi * D, 1e-12);
    EXPECT_NEAR(J[2], V, 1e-12);
}

// sum over consecutive pairs of ((x - rho y)^2 + (y - rho x)^2) / (1 - rho^2)
// + c * ln(1 - rho^2): the objective whose half derivative in a is U_Q (c = 0)
// or U_G (c = 2 phi).
double markov_objective(const sample& s, double a, double c) {
    double S = 0;
    for (int j = 1; j < s.e.rows; ++j) {
        if (s.id.data[j] != s.id.data[j - 1]) continue;
        const double x = s.e.data[j], y = s.e.data[j - 1];
        const double rho = std::pow(a, s.t.data[j] - s.t.data[j - 1]);
        const double q = 1 - rho * rho;
        S += ((x - rho * y) * (x - rho * y) + (y - rho * x) * (y - rho * x)) / q + c * std::log(q);
    }
    return S;
}

TEST(MarkovEstimatingFunctions, UQAndUGAreHalfTheDerivativesOfTheirObjectives) {
    const double phi = 1.3, h = 1e-6;
    sample integer_times = three_clusters();
    integer_times.t = mat(8, 1, {0, 1, 3, 0, 0, 1, 2, 4});
    // A negative a needs integer time steps (a non-integer power is NaN).
    const struct {
        sample s;
        double a;
    } cases[] = {{three_clusters(), 0.2}, {three_clusters(), 0.6}, {integer_times, -0.3}};
    for (const auto& c : cases) {
        const double dQ =
            (markov_objective(c.s, c.a + h, 0) - markov_objective(c.s, c.a - h, 0)) / (2 * h);
        const double dG =
            (markov_objective(c.s, c.a + h, 2 * phi) - markov_objective(c.s, c.a - h, 2 * phi)) /
            (2 * h);
        const matrix a = mat11(c.a);
        EXPECT_NEAR(UQ_fom_eval(c.s.e, c.s.id, c.s.t, phi, 0, a).data[0], dQ / 2, 1e-6) << c.a;
        EXPECT_NEAR(UG_fom_eval(c.s.e, c.s.id, c.s.t, phi, 0, a).data[0], dG / 2, 1e-6) << c.a;
    }
}

TEST(MarkovEstimatingFunctions, WhatTheScaleAndPChange) {
    const sample s = three_clusters();
    const matrix a = mat11(0.35);
    const std::vector<double> J1 = col(UJ_fom_eval(s.e, s.id, s.t, 1.0, 0, a));
    const std::vector<double> J2 = col(UJ_fom_eval(s.e, s.id, s.t, 2.0, 5, a));
    EXPECT_EQ(J1[0], J2[0]);
    EXPECT_EQ(J1[2], J2[2]);
    EXPECT_DOUBLE_EQ(J2[1], 2 * J1[1]);
    EXPECT_EQ(col(UQ_fom_eval(s.e, s.id, s.t, 1.0, 0, a)),
              col(UQ_fom_eval(s.e, s.id, s.t, 9.0, 4, a)));
    // phi enters U_G only through -2 phi rho rho' / (1 - rho^2) per pair.
    const double G1 = UG_fom_eval(s.e, s.id, s.t, 1.0, 0, a).data[0];
    const double G3 = UG_fom_eval(s.e, s.id, s.t, 3.0, 0, a).data[0];
    const double Q = UQ_fom_eval(s.e, s.id, s.t, 1.0, 0, a).data[0];
    EXPECT_NEAR(G3 - Q, 3 * (G1 - Q), 1e-12);
    EXPECT_NE(G1, Q);
}

TEST(MarkovEstimatingFunctions, TimeStepsTwoApart) {
    // d = 2: rho = a^2, rho' = 2a.  With a = 0.5: rho = 0.25, rho' = 1.
    const matrix e = mat(2, 1, {1, 2}), id = mat(2, 1, {1, 1}), t = mat(2, 1, {0, 2});
    const double expected = 1.0 * (0.25 * 5 - 4) / (1 - 0.0625);
    EXPECT_DOUBLE_EQ(UJ_fom_eval(e, id, t, 1.0, 0, mat11(0.5)).data[0], expected);
}

TEST(MarkovEstimatingFunctions, DifferencesAreSigned) {
    // Descending times give d = -1, rho = 1/a: a different value from (0, 1).
    const matrix e = mat(2, 1, {1, 2}), id = mat(2, 1, {1, 1});
    const matrix up = mat(2, 1, {0, 1}), down = mat(2, 1, {1, 0});
    const double a = 0.5;
    const double rho = 2.0, drho = -1.0 * std::pow(a, -2.0);
    EXPECT_DOUBLE_EQ(UJ_fom_eval(e, id, down, 1.0, 0, mat11(a)).data[0],
                     drho * (rho * 5 - 4) / (1 - rho * rho));
    EXPECT_NE(UJ_fom_eval(e, id, down, 1.0, 0, mat11(a)).data[0],
              UJ_fom_eval(e, id, up, 1.0, 0, mat11(a)).data[0]);
    // fominv takes the absolute difference: both orders give one matrix.
    const matrix f_up = fominv(mat11(a), 2, up), f_down = fominv(mat11(a), 2, down);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(f_up.data[k], f_down.data[k]);
}

TEST(MarkovEstimatingFunctions, EqualConsecutiveTimesGiveNaN) {
    const matrix e = mat(2, 1, {1, 2}), id = mat(2, 1, {1, 1}), t = mat(2, 1, {3, 3});
    const estfun fns[] = {UJ_fom_eval, UG_fom_eval, UQ_fom_eval};
    for (estfun f : fns) EXPECT_TRUE(std::isnan(f(e, id, t, 1.0, 0, mat11(0.4)).data[0]));
}

TEST(MarkovEstimatingFunctions, ZeroParameterWithUnitSteps) {
    // a = 0: term_J = -2xy, and D_J gains 1 per pair.
    const matrix e = mat(3, 1, {1, 2, -3}), id = mat(3, 1, {1, 1, 1}), t = mat(3, 1, {0, 1, 2});
    const std::vector<double> J = col(UJ_fom_eval(e, id, t, 1.0, 0, mat11(0.0)));
    EXPECT_EQ(J[0], -2.0 * 2 * 1 + -2.0 * -3 * 2);
    EXPECT_EQ(J[1], 2.0 * 2);
    const matrix R = fominv(mat11(0.0), 3, t);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(R.data[i * 3 + j], i == j ? 1.0 : 0.0);
}

TEST(fominv, InvertsTheMarkovMatrixForTimesZeroOneThree) {
    // Off-diagonal 0.5, 0.125 and 0.25 at (0, 1), (0, 2) and (1, 2).
    const matrix R = mat(3, 3, {1, 0.5, 0.125, 0.5, 1, 0.25, 0.125, 0.25, 1});
    const matrix Rinv = fominv(mat11(0.5), 3, mat(3, 1, {0, 1, 3}));
    ASSERT_EQ(Rinv.rows, 3);
    ASSERT_EQ(Rinv.cols, 3);
    const matrix I = Rinv * R;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(I.data[i * 3 + j], i == j ? 1.0 : 0.0, 1e-14);
    const matrix sw = sweep(R);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(Rinv.data[k], sw.data[k]);
}

TEST(fominv, OneRowAndEqualTimes) {
    const matrix one = fominv(mat11(0.7), 1, mat(1, 1, {5}));
    ASSERT_EQ(one.rows, 1);
    EXPECT_EQ(one.data[0], 1.0);
    const matrix singular = fominv(mat11(0.7), 2, mat(2, 1, {1, 1}));
    bool finite = true;
    for (int k = 0; k < 4; ++k) finite = finite && std::isfinite(singular.data[k]);
    EXPECT_FALSE(finite);
}

// Residuals of k clusters of 2 to 7 rows with a shared cluster effect, at
// times 0, 1, ... or (every third cluster) with gaps of 2 and 0.5.
sample markov_sample(int k, double scale) {
    std::vector<double> e, id, t;
    uint32_t seed = 99;
    auto uniform = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0 - 0.5;
    };
    for (int c = 0; c < k; ++c) {
        const double u = uniform();
        double time = 0.0;
        for (int j = 0; j < 2 + c % 6; ++j) {
            e.push_back(scale * (u + 0.6 * uniform()));
            id.push_back(c + 1);
            t.push_back(time);
            time += c % 3 == 0 ? (j % 2 ? 2.0 : 0.5) : 1.0;
        }
    }
    const int n = static_cast<int>(e.size());
    sample s{newmat(n, 1), newmat(n, 1), newmat(n, 1)};
    for (int i = 0; i < n; ++i) {
        s.e.data[i] = e[i];
        s.id.data[i] = id[i];
        s.t.data[i] = t[i];
    }
    return s;
}

const struct {
    kind which;
    values_part_fn values;
    screen_part_fn screen;
    estfun_part_fn part;
} screened_fns[] = {{kind::J, markov_J_values, markov_J_screen, markov_J_part},
                    {kind::G, markov_G_values, markov_G_screen, markov_G_part},
                    {kind::Q, markov_Q_values, markov_Q_screen, markov_Q_part}};

// The screening values hold their bounds against the values over the
// parameters of a grid and beyond it, at several residual scales, and are
// tight; residuals too large for the bounds, and more distinct time steps
// than are screened, give none.
TEST(MarkovScreen, WithinItsBoundsOfTheValues) {
    std::vector<double> a;
    for (int k = 0; k < 49; ++k) a.push_back(0.02 + k * 0.02);
    for (double x : {-0.4, 1.0, 1.5, 0.0}) a.push_back(x);
    for (const auto& fn : screened_fns)
        for (double scale : {1.0, 1e-150, 1e30}) {
            const sample s = markov_sample(500, scale);
            const clusters cl(s.id, {&s.e, &s.t});
            std::vector<double> v(a.size()), b(a.size()), exact(a.size());
            fn.screen(s.e, cl, s.t, 0.8, a.data(), static_cast<int>(a.size()), v.data(), b.data(),
                      1);
            fn.values(s.e, cl, s.t, 0.8, a.data(), static_cast<int>(a.size()), exact.data(), 1);
            double largest = 0.0;
            for (size_t k = 0; k < 49; ++k) largest = std::max(largest, std::fabs(exact[k]));
            for (size_t k = 0; k < a.size(); ++k) {
                if (k < 49) EXPECT_TRUE(std::isfinite(b[k])) << a[k];
                if (!std::isfinite(b[k])) continue;
                EXPECT_LE(std::fabs(exact[k] - v[k]), b[k]) << scale << " at " << a[k];
                if (scale == 1.0 && k < 49) EXPECT_LT(b[k], 1e-10 * largest) << a[k];
            }
            EXPECT_FALSE(std::isfinite(b[50])) << "a = 1";
        }
    sample s = markov_sample(100, 1.0);
    const clusters cl(s.id, {&s.e, &s.t});
    double a0 = 0.4, v, b;
    s.e.data[7] = 1e55;
    markov_J_screen(s.e, cl, s.t, 1.0, &a0, 1, &v, &b, 1);
    EXPECT_TRUE(std::isinf(b));
    s.e.data[7] = 0.1;
    for (int i = 0; i < s.t.rows; ++i) s.t.data[i] += 1e-3 * i * i;
    markov_J_screen(s.e, cl, s.t, 1.0, &a0, 1, &v, &b, 1);
    EXPECT_TRUE(std::isinf(b));
}

// Rows first .. first + count - 1 of a column.
matrix rows_of(const matrix& m, int first, int count) {
    matrix r = newmat(count, 1);
    for (int i = 0; i < count; ++i) r.data[i] = m.data[first + i];
    return r;
}

// The same bits, or both NaN (the sign of a NaN result is the compiler's
// choice: BitIdenticalToThePlainComputation checks NaNs in GCC's builds).
bool same_value(double x, double y) { return same_bits(x, y) || (x != x && y != y); }

// The fit's forms are canonical block sums: for each block of 1024
// clusters the plain computation on its rows alone, the blocks' sums added
// in order (phi = 0.5 makes 2 phi D_J the sum D_J itself).  The same bits on
// 1 and 4 threads, for the evaluation, its values at several a, its sums
// and finish, and the screening values; and, for at most 1024 clusters,
// the exported functions' bits.
TEST(MarkovEstimatingFunctions, FitFormsAreCanonicalBlockSumsOnAnyThreads) {
    const struct {
        kind which;
        estfun_part_fn part;
        values_part_fn values;
        estimate_sums_fn sums;
        estimate_finish_fn finish;
        int width;
        estfun exported;
    } fns[] = {{kind::J, markov_J_part, markov_J_values, markov_J_estimate_sums, markov_J_finish, 3,
                UJ_fom_eval},
               {kind::G, markov_G_part, markov_G_values, markov_G_estimate_sums, markov_GQ_finish,
                1, UG_fom_eval},
               {kind::Q, markov_Q_part, markov_Q_values, markov_Q_estimate_sums, markov_GQ_finish,
                1, UQ_fom_eval}};
    const double phi = 0.5;
    const std::vector<double> alphas = {0.3, -0.45, 0.9, 0.02, 0.6, 0.71, 0.5, 0.1, 0.85};
    for (const int K : {700, 2600}) {
        const sample s = markov_sample(K, 1.0);
        const clusters cl(s.id, {&s.e, &s.t});
        const int blocks = (K + 1023) / 1024;
        for (const auto& fn : fns)
            for (double a : alphas) {
                // The reference: the plain computation block by block, folded.
                double want[3] = {0.0, 0.0, 0.0};
                for (int b = 0; b < blocks; ++b) {
                    const int c0 = b * 1024, c1 = std::min(K, c0 + 1024);
                    const int r0 = cl.first()[c0];
                    const int rows = cl.first()[c1 - 1] + cl.size()[c1 - 1] - r0;
                    const matrix part =
                        plain_fom_eval(fn.which, rows_of(s.e, r0, rows), rows_of(s.id, r0, rows),
                                       rows_of(s.t, r0, rows), phi, a);
                    for (int k = 0; k < 3; ++k) want[k] = want[k] + part.data[k];
                }
                const matrix one = fn.part(s.e, cl, s.t, phi, a, 1);
                const matrix four = fn.part(s.e, cl, s.t, phi, a, 4);
                std::vector<double> sums(static_cast<size_t>(blocks) * fn.width);
                fn.sums(s.e, cl, s.t, phi, a, 4, sums.data());
                double total[3] = {0.0, 0.0, 0.0};
                for (int b = 0; b < blocks; ++b)
                    for (int k = 0; k < fn.width; ++k) total[k] = total[k] + sums[b * fn.width + k];
                const matrix finished = fn.finish(total, phi);
                const matrix exported = fn.exported(s.e, s.id, s.t, phi, 2, mat11(a));
                for (int k = 0; k < 3; ++k) {
                    const double w = fn.which == kind::J || k == 0 ? want[k] : 0.0;
                    EXPECT_TRUE(same_value(one.data[k], w))
                        << K << " clusters, a " << a << ", row " << k << ": " << one.data[k]
                        << " vs " << w;
                    EXPECT_TRUE(same_value(four.data[k], one.data[k])) << K << ", a " << a;
                    EXPECT_TRUE(same_value(finished.data[k], one.data[k])) << K << ", a " << a;
                    if (K <= 1024) EXPECT_TRUE(same_value(exported.data[k], one.data[k])) << a;
                }
            }
        for (const auto& fn : fns) {
            const int count = static_cast<int>(alphas.size());
            std::vector<double> v1(alphas.size()), v4(alphas.size());
            fn.values(s.e, cl, s.t, phi, alphas.data(), count, v1.data(), 1);
            fn.values(s.e, cl, s.t, phi, alphas.data(), count, v4.data(), 4);
            for (int k = 0; k < count; ++k) {
                EXPECT_TRUE(same_value(v1[k], v4[k])) << K << ", a " << alphas[k];
                EXPECT_TRUE(same_value(v1[k], fn.part(s.e, cl, s.t, phi, alphas[k], 1).data[0]))
                    << K << ", a " << alphas[k];
            }
        }
        for (const auto& fn : screened_fns) {
            const int count = static_cast<int>(alphas.size());
            std::vector<double> v1(alphas.size()), b1(alphas.size()), v4(alphas.size()),
                b4(alphas.size());
            fn.screen(s.e, cl, s.t, phi, alphas.data(), count, v1.data(), b1.data(), 1);
            fn.screen(s.e, cl, s.t, phi, alphas.data(), count, v4.data(), b4.data(), 4);
            for (int k = 0; k < count; ++k)
                EXPECT_TRUE(same_value(v1[k], v4[k]) && same_value(b1[k], b4[k])) << K;
        }
    }
}

// The screening statistics of shards of the sample (clusters c0 .. c1 - 1
// of each), joined in shard order as a fit over shards joins them.
std::vector<double> joined_statistics(const sample& s, const clusters& cl,
                                      const std::vector<int>& cuts) {
    std::vector<double> body;
    double within = 1.0, pairs = 0.0;
    for (size_t k = 0; k + 1 < cuts.size(); ++k) {
        const int c0 = cuts[k], c1 = cuts[k + 1];
        const int r0 = cl.first()[c0];
        const int rows = cl.first()[c1 - 1] + cl.size()[c1 - 1] - r0;
        const matrix e = rows_of(s.e, r0, rows), id = rows_of(s.id, r0, rows),
                     t = rows_of(s.t, r0, rows);
        const clusters part(id, {&e, &t});
        std::vector<double> stats;
        markov_screen_sums(e, part, t, 2, stats);
        EXPECT_EQ(stats.size(), static_cast<size_t>(kScreenWidth) * (1 + stats[2]));
        within = within == 1.0 && stats[0] == 1.0 ? 1.0 : 0.0;
        pairs += stats[1];
        body.insert(body.end(), stats.begin() + kScreenWidth, stats.end());
    }
    if (within != 1.0) body.clear();
    std::vector<double> out = {within, pairs, static_cast<double>(body.size() / kScreenWidth), 0.0,
                               0.0};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Shards cut at block boundaries give the screening values of the whole
// sample bit for bit, from statistics joined in shard order; other cuts
// give values within their bounds of the exact ones; a shard whose
// residuals the bounds cannot hold leaves every value unknown.
TEST(MarkovScreen, StatisticsOfShardsGiveTheValuesOfTheWhole) {
    const struct {
        screen_part_fn screen;
        screen_finish_fn finish;
        values_part_fn values;
    } fns[] = {{markov_J_screen, markov_J_screen_values, markov_J_values},
               {markov_G_screen, markov_G_screen_values, markov_G_values},
               {markov_Q_screen, markov_Q_screen_values, markov_Q_values}};
    std::vector<double> a;
    for (int k = 0; k < 49; ++k) a.push_back(0.02 + k * 0.02);
    const int count = static_cast<int>(a.size());
    sample s = markov_sample(2600, 1.0);
    const clusters cl(s.id, {&s.e, &s.t});
    const std::vector<int> aligned = {0, 1024, 2048, 2600}, uneven = {0, 700, 1500, 2600};
    const std::vector<double> by_blocks = joined_statistics(s, cl, aligned),
                              by_pieces = joined_statistics(s, cl, uneven);
    for (const auto& fn : fns) {
        std::vector<double> v(a.size()), b(a.size()), vs(a.size()), bs(a.size()), vu(a.size()),
            bu(a.size()), exact(a.size());
        fn.screen(s.e, cl, s.t, 0.8, a.data(), count, v.data(), b.data(), 3);
        fn.finish(by_blocks.data(), 0.8, a.data(), count, vs.data(), bs.data());
        fn.finish(by_pieces.data(), 0.8, a.data(), count, vu.data(), bu.data());
        fn.values(s.e, cl, s.t, 0.8, a.data(), count, exact.data(), 1);
        for (int k = 0; k < count; ++k) {
            EXPECT_TRUE(std::isfinite(b[k])) << a[k];
            EXPECT_TRUE(same_bits(vs[k], v[k]) && same_bits(bs[k], b[k])) << a[k];
            EXPECT_LE(std::fabs(exact[k] - vu[k]), bu[k]) << a[k];
        }
    }
    s.e.data[cl.first()[1800]] = 1e55;
    const std::vector<double> refused = joined_statistics(s, cl, aligned);
    EXPECT_EQ(refused[0], 0.0);
    EXPECT_EQ(refused.size(), static_cast<size_t>(kScreenWidth));
    std::vector<double> v(a.size()), b(a.size());
    markov_J_screen_values(refused.data(), 0.8, a.data(), count, v.data(), b.data());
    for (int k = 0; k < count; ++k) EXPECT_TRUE(std::isinf(b[k]));
}

// A Markov estimating function on a partition as the fit's root search sees
// it, with or without its screening values.
class markov_function : public estimating_function {
public:
    markov_function(const sample& s, const clusters& cl, int fn, bool screened)
        : s_(s), cl_(cl), fn_(fn), screened_(screened) {}
    matrix at(double a, int threads) const override {
        return screened_fns[fn_].part(s_.e, cl_, s_.t, 0.8, a, threads);
    }
    void values(const double* a, int count, double* v) const override {
        screened_fns[fn_].values(s_.e, cl_, s_.t, 0.8, a, count, v, 1);
    }
    double value(double a, int) const override {
        double v;
        screened_fns[fn_].values(s_.e, cl_, s_.t, 0.8, &a, 1, &v, 1);
        return v;
    }
    bool screen(const double* a, int count, double* v, double* b, int) const override {
        if (!screened_) return false;
        screened_fns[fn_].screen(s_.e, cl_, s_.t, 0.8, a, count, v, b, 1);
        return true;
    }

private:
    const sample& s_;
    const clusters& cl_;
    int fn_;
    bool screened_;
};

// The search makes the same steps to the same bits with the screened grid,
// for residuals with a root inside the grid, zero residuals (every point in
// question) and residuals whose values all exceed the grid's cap.
TEST(MarkovScreen, SearchGivesTheBitsOfTheFullGrid) {
    for (int fn = 0; fn < 3; ++fn)
        for (double scale : {1.0, 0.0, 1e5}) {
            const sample s = markov_sample(800, scale);
            const clusters cl(s.id, {&s.e, &s.t});
            const markov_function full(s, cl, fn, false), screened(s, cl, fn, true);
            search_report r1, r2;
            const matrix a = secant_search(full, 0.02, 0.98, 49, 0.01, 1e-9, 1, 2, &r1);
            const matrix b = secant_search(screened, 0.02, 0.98, 49, 0.01, 1e-9, 1, 2, &r2);
            for (int k = 0; k < 4; ++k)
                EXPECT_TRUE(same_bits(a.data[k], b.data[k]) ||
                            (a.data[k] != a.data[k] && b.data[k] != b.data[k]))
                    << fn << ", " << scale << " row " << k << ": " << a.data[k] << " vs "
                    << b.data[k];
            EXPECT_EQ(r1.grid_miss, r2.grid_miss);
            EXPECT_EQ(r1.step_limit, r2.step_limit);
            // (G, whose U reads the scale, has no root for this scale.)
            if (scale == 1.0 && fn != 1) EXPECT_GT(a.data[0], 0.1) << fn << ": " << a.data[0];
            if (scale == 1e5) EXPECT_TRUE(r1.grid_miss) << fn;
        }
}

}  // namespace
