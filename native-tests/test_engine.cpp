// Tests of orbek_engine called directly with host-style arrays, under the
// independence model.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine_call.h"

namespace {

// Simple linear regression data: intercept and one covariate, three clusters
// of 3, 2 and 2 rows.
engine_call linear_call() {
    engine_call c;
    // The design matrix goes in column by column: the first seven values are the intercept and the
    // next seven the covariate, so with n = 7 the covariate of row i is x[n + i], the index used
    // by the tests below.
    c.set_data(7, 2, {1, 1, 1, 1, 1, 1, 1, 0, 1, 2, 0, 1, 0, 3},
               {1.0, 2.5, 2.9, 0.4, 1.8, 1.1, 4.2}, {1, 1, 1, 2, 2, 3, 3});
    return c;
}

struct ls_fit {
    double b0, b1, rss;
    double hinv[2][2];  // (X'X)^-1
};

// Closed-form fit computed from the call's own inputs, so the expected values follow the data. It
// needs an intercept and a covariate that varies: a constant one makes det 0 and the results
// non-finite.
ls_fit least_squares(const engine_call& c) {
    const int n = c.n_obs;
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
        double x = c.x[n + i], y = c.y[i];
        sx += x, sy += y, sxx += x * x, sxy += x * y;
    }
    ls_fit f;
    // Determinant of X'X = (n sx; sx sxx). For linear_call, sx = 7, sxx = 15, sy = 13.9 and sxy =
    // 22.7, so det = 7 * 15 - 49 = 56 and b1 = (158.9 - 97.3) / 56 = 1.1.
    const double det = n * sxx - sx * sx;
    f.b1 = (n * sxy - sx * sy) / det;
    f.b0 = (sy - f.b1 * sx) / n;
    f.rss = 0;
    for (int i = 0; i < n; ++i) {
        double r = c.y[i] - f.b0 - f.b1 * c.x[n + i];
        f.rss += r * r;
    }
    f.hinv[0][0] = sxx / det;
    f.hinv[0][1] = f.hinv[1][0] = -sx / det;
    f.hinv[1][1] = n / det;
    return f;
}

// The Gaussian problem is quadratic, so the first step lands on the least squares solution; the
// second finds nothing left to change and ends the loop, hence a count of 2.
TEST(EngineIndependence, GaussianReachesLeastSquaresInTwoSteps) {
    engine_call c = linear_call();
    ASSERT_EQ(c.run(), "");
    const ls_fit f = least_squares(c);
    EXPECT_NEAR(c.beta_out[0], f.b0, 1e-12);
    EXPECT_NEAR(c.beta_out[1], f.b1, 1e-12);
    // max_iter carries the limit in and the number of iterations taken out, so an object that is
    // run again needs its limit set again.
    EXPECT_EQ(c.max_iter, 2);
    EXPECT_NEAR(c.scale_out, f.rss / (7 - 2), 1e-12);
    EXPECT_EQ(c.alpha_out[0], 0.0);
    EXPECT_EQ(c.ee_out_1, 0.0);
    EXPECT_EQ(c.ee_out_2, 0.0);
    EXPECT_EQ(c.ee_out_3, 0.0);
    EXPECT_EQ(c.secant_gate, 0);

    // Naive covariance scale * (X'X)^-1; robust H^-1 M H^-1 with
    // M = sum over clusters of X_j' e_j e_j' X_j.
    double m[2][2] = {{0, 0}, {0, 0}};
    const int n = c.n_obs;
    // Walks runs of equal adjacent identifiers; start takes the values 0, 3 and 5. Residuals are
    // summed over the whole run before the outer product is added, because the cross terms between
    // rows of one cluster belong in M.
    for (int start = 0; start < n;) {
        int end = start;
        double u0 = 0, u1 = 0;
        while (end < n && c.id[end] == c.id[start]) {
            double r = c.y[end] - f.b0 - f.b1 * c.x[n + end];
            u0 += r, u1 += c.x[n + end] * r;
            ++end;
        }
        m[0][0] += u0 * u0, m[0][1] += u0 * u1, m[1][0] += u1 * u0, m[1][1] += u1 * u1;
        start = end;
    }
    double tr = 0;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) {
            EXPECT_NEAR(c.naive_var_out[i + 2 * j], c.scale_out * f.hinv[i][j], 1e-12);
            double rob = 0;
            for (int k = 0; k < 2; ++k)
                for (int l = 0; l < 2; ++l) rob += f.hinv[i][k] * m[k][l] * f.hinv[l][j];
            EXPECT_NEAR(c.robust_var_out[i + 2 * j], rob, 1e-12);
            tr += m[i][j] * f.hinv[j][i];
        }
    EXPECT_NEAR(c.info_crit_out, 7 * std::log(f.rss / 7) + 2 * tr, 1e-10);
    // Independence with unit variances: the quadratic form is the residual
    // sum of squares.
    EXPECT_NEAR(c.quad_form_out, f.rss, 1e-12);
}

TEST(EngineIndependence, NoIterationWhenToleranceOrLimitSaysSo) {
    // Variant 0 stops the loop through a tolerance of 1, variant 1 through a limit of 0. Both must
    // hand the starting values back exactly, with the covariances and the criterion NaN because no
    // step formed them.
    for (int variant = 0; variant < 2; ++variant) {
        engine_call c = linear_call();
        if (variant == 0) c.tol = 1.0;
        else c.max_iter = 0;
        c.beta_start = {0.5, -0.25};
        c.alpha_start = {0.7};
        // 7 differs from the expected 0, so the check below shows that secant_gate is written even
        // when no iteration runs.
        c.secant_gate = 7;
        ASSERT_EQ(c.run(), "");
        EXPECT_EQ(c.beta_out[0], 0.5);
        EXPECT_EQ(c.beta_out[1], -0.25);
        EXPECT_EQ(c.max_iter, 0);
        EXPECT_EQ(c.scale_out, 0.0);
        EXPECT_EQ(c.quad_form_out, 0.0);
        EXPECT_EQ(c.ee_out_1, 0.0);
        EXPECT_EQ(c.alpha_out[0], 0.7);
        EXPECT_EQ(c.secant_gate, 0);
        for (double v : c.naive_var_out) EXPECT_TRUE(std::isnan(v));
        for (double v : c.robust_var_out) EXPECT_TRUE(std::isnan(v));
        EXPECT_TRUE(std::isnan(c.info_crit_out));
        EXPECT_EQ(shim_stdout, "");
    }
}

TEST(EngineIndependence, OneIterationTakesOneFullStep) {
    engine_call c = linear_call();
    c.family = 3;  // Poisson: far from converged after one step
    c.y = {1, 3, 2, 0, 2, 1, 5};
    c.max_iter = 1;
    c.beta_start = {0.1, 0.1};
    ASSERT_EQ(c.run(), "");
    EXPECT_EQ(c.max_iter, 1);
    // beta_start + Delta with Delta = (X'WX)^-1 X'(y - mu), mu = exp(eta).
    const int n = c.n_obs;
    double h00 = 0, h01 = 0, h11 = 0, g0 = 0, g1 = 0;
    for (int i = 0; i < n; ++i) {
        double x = c.x[n + i], mu = std::exp(0.1 + 0.1 * x), r = c.y[i] - mu;
        // With the log link both the variance and dmu/deta equal mu. They cancel in the score,
        // which leaves y - mu, and give the weight mu in X'WX.
        h00 += mu, h01 += mu * x, h11 += mu * x * x, g0 += r, g1 += x * r;
    }
    const double det = h00 * h11 - h01 * h01;
    EXPECT_NEAR(c.beta_out[0], 0.1 + (h11 * g0 - h01 * g1) / det, 1e-12);
    EXPECT_NEAR(c.beta_out[1], 0.1 + (h00 * g1 - h01 * g0) / det, 1e-12);
}

TEST(EngineIndependence, VerboseLinesAndFixedScale) {
    engine_call c = linear_call();
    c.family = 3;
    c.y = {1, 3, 2, 0, 2, 1, 5};
    c.max_iter = 3;
    c.verbose = 1;
    ASSERT_EQ(c.run(), "");
    EXPECT_EQ(c.max_iter, 3);
    EXPECT_EQ(shim_stdout, "starting iter 1\nstarting iter 2\nstarting iter 3\n");

    engine_call fixed = linear_call();
    fixed.fix_scale = 1;
    ASSERT_EQ(fixed.run(), "");
    EXPECT_EQ(fixed.scale_out, 1.0);
    const ls_fit f = least_squares(fixed);
    // With the scale held at 1 the naive covariance is (X'X)^-1 itself; its first element is 15 /
    // 56.
    EXPECT_NEAR(fixed.naive_var_out[0], f.hinv[0][0], 1e-12);

    engine_call two = linear_call();
    two.fix_scale = 2;  // only 1 fixes the scale
    ASSERT_EQ(two.run(), "");
    EXPECT_NEAR(two.scale_out, f.rss / 5, 1e-12);
}

TEST(EngineIndependence, EveryFamilyConverges) {
    const std::vector<double> counts = {1, 3, 2, 0, 2, 1, 5};
    const std::vector<double> binary = {0, 1, 0, 1, 1, 0, 1};
    const std::vector<double> positive = {1.2, 0.8, 2.5, 1.9, 0.6, 1.1, 0.9};
    for (int family = 1; family <= 4; ++family) {
        engine_call c = linear_call();
        c.family = family;
        if (family == 2) c.y = binary;
        if (family == 3) c.y = counts;
        if (family == 4) {
            c.y = positive;
            c.beta_start = {1.0, 0.0};  // the reciprocal link needs eta > 0
        }
        ASSERT_EQ(c.run(), "") << family;
        // The limit going in is 20, so a smaller count means that the tolerance ended the loop and
        // not the limit.
        EXPECT_LT(c.max_iter, 20) << family;
        EXPECT_TRUE(std::isfinite(c.info_crit_out)) << family;
        // At convergence the score X'(y - mu)/V * dmu/deta vanishes; checked
        // through a refit from the solution taking a negligible step.
        engine_call again = c;
        again.beta_start = c.beta_out;
        // The copy holds the iteration count of the first fit in max_iter, so the limit has to be
        // set again.
        again.max_iter = 1;
        ASSERT_EQ(again.run(), "");
        EXPECT_NEAR(again.beta_out[0], c.beta_out[0], 1e-9) << family;
        EXPECT_NEAR(again.beta_out[1], c.beta_out[1], 1e-9) << family;
    }
}

TEST(EngineFailures, BadCodesAndIdentifiersWriteNothing) {
    struct failing {
        const char* what;
        // A plain function pointer: the lambdas in the table convert to it because they capture
        // nothing.
        void (*spoil)(engine_call&);
        const char* message;
    };
    const failing cases[] = {
        {"family 0", [](engine_call& c) { c.family = 0; },
         "orbek_engine: 'family' must be a code from 1 to 48, not 0"},
        {"family 49", [](engine_call& c) { c.family = 49; },
         "orbek_engine: 'family' must be a code from 1 to 48, not 49"},
        {"family 46", [](engine_call& c) { c.family = 46; },
         "orbek_engine: family code 46 needs a value of theta, which this entry does not "
         "take; fit it with orbek()"},
        {"correlation 99", [](engine_call& c) { c.corr_model = 99; },
         "orbek_engine: 'corr_model' must be a code from 1 to 12, not 99"},
        {"correlation -1", [](engine_call& c) { c.corr_model = -1; },
         "orbek_engine: 'corr_model' must be a code from 1 to 12, not -1"},
        {"NaN identifier", [](engine_call& c) { c.id[4] = std::nan(""); },
         "orbek_engine: error code 46 (cluscount/split: an identifier is NaN, infinite "
         "or outside the 32-bit range)"},
    };
    for (const failing& f : cases) {
        engine_call c = linear_call();
        f.spoil(c);
        EXPECT_EQ(c.run(), f.message) << f.what;
        // kUnwritten marks outputs before the run. Finding it afterwards, with max_iter still 20
        // and secant_gate still 1, shows that the engine checks its input before it writes a
        // result.
        EXPECT_EQ(c.beta_out[0], engine_call::kUnwritten) << f.what;
        EXPECT_EQ(c.scale_out, engine_call::kUnwritten) << f.what;
        EXPECT_EQ(c.naive_var_out[0], engine_call::kUnwritten) << f.what;
        EXPECT_EQ(c.max_iter, 20) << f.what;
        EXPECT_EQ(c.secant_gate, 1) << f.what;
    }
    // The next fit is unaffected.
    engine_call ok = linear_call();
    EXPECT_EQ(ok.run(), "");
    EXPECT_EQ(ok.max_iter, 2);
}

TEST(EngineIndependence, AdjacentIdentifiersOnlyFormOneCluster) {
    // (1, 1, 2, 1): three clusters.  The robust middle matrix of an
    // intercept-only Gaussian fit is the sum of squared cluster residual sums.
    engine_call c;
    // The residuals are -2, -1, 0 and 3. Three clusters give 9 + 0 + 9 = 18, and with H^-1 = 1/4 a
    // variance of 18 / 16 = 1.125. Joining the last row to the first cluster would give -3 + 3 = 0
    // and a variance of 0.
    c.set_data(4, 1, {1, 1, 1, 1}, {1, 2, 3, 6}, {1, 1, 2, 1});
    ASSERT_EQ(c.run(), "");
    const double mean = 3.0;
    const double m = std::pow((1 - mean) + (2 - mean), 2) + std::pow(3 - mean, 2) +
                     std::pow(6 - mean, 2);
    EXPECT_NEAR(c.robust_var_out[0], m / 16.0, 1e-12);
}

}  // namespace
