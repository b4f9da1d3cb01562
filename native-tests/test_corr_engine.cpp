// Tests of the correlation handling of orbek_engine, codes 2 to 8: what each
// code gives its correlation step, what it takes from the result, and what
// reaches the host.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine_call.h"
#include "kelim_test.h"

namespace {

// Six clusters of 4, 3, 4, 2, 4 and 3 rows, times ascending from 0 with a
// gap in two clusters; intercept and one covariate.  Rows with weight 4 have
// Pearson residuals of exactly half their raw residuals (s = 1/sqrt(4)).
engine_call sample_call(int corr) {
    const std::vector<double> id = {1, 1, 1, 1, 2, 2, 2, 3, 3, 3, 3, 4, 4, 5, 5, 5, 5, 6, 6, 6};
    const std::vector<double> times = {0, 1, 2, 3, 0, 1, 3, 0, 1, 2, 3, 0, 1,
                                       0, 1, 2, 3, 0, 2, 3};
    const std::vector<double> xcov = {0.2, 0.5, 0.1, 0.9, 1.3, 0.4, 0.8, 0.6, 1.1, 0.3,
                                      0.7, 1.5, 0.2, 0.9, 0.4, 1.2, 0.5, 0.8, 1.0, 0.1};
    const std::vector<double> y = {2.1, 2.6, 1.9, 3.2, 3.9, 3.1, 3.4, 2.2, 2.9, 2.0,
                                   2.4, 3.8, 2.7, 1.6, 1.4, 2.3, 1.7, 2.9, 3.3, 2.5};
    std::vector<double> x(20, 1.0);
    x.insert(x.end(), xcov.begin(), xcov.end());
    engine_call c;
    c.set_data(20, 2, x, y, id);
    c.times = times;
    for (int i = 0; i < 20; ++i) c.weights[i] = i % 3 == 0 ? 4.0 : 1.0;
    c.corr_model = corr;
    c.max_iter = 50;
    c.tol = 1e-9;
    c.secant_tol = 1e-9;
    c.grid_lo = 0.02;
    c.grid_hi = 1.0;
    c.grid_n = 49;
    return c;
}

int alpha_length(int corr) { return corr == 6 ? 16 : 1; }

// 60 clusters of 3 to 5 visits at times 0..4 (a visit missed now and then),
// with a cluster effect, for each family a response of its kind.
engine_call larger_call(int family, int corr) {
    unsigned seed = 20261222u;
    auto uniform = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    std::vector<double> id, times, xcov, y;
    for (int k = 0; k < 60; ++k) {
        const double u = uniform() - 0.5;
        for (int t = 0; t < 5; ++t) {
            if (uniform() < 0.15 && t > 0) continue;
            const double x = uniform();
            const double eta = 0.3 + 0.5 * x + u + 0.4 * (uniform() - 0.5);
            id.push_back(k + 1);
            times.push_back(t);
            xcov.push_back(x);
            if (family == 1) y.push_back(eta);
            if (family == 2) y.push_back(uniform() < 1 / (1 + std::exp(1 - 2 * eta)) ? 1 : 0);
            if (family == 3) y.push_back(std::floor(3 * std::exp(eta) * uniform()));
            if (family == 4) y.push_back(std::exp(eta) * (0.5 + uniform()));
        }
    }
    const int n = static_cast<int>(y.size());
    std::vector<double> x(n, 1.0);
    x.insert(x.end(), xcov.begin(), xcov.end());
    engine_call c;
    c.set_data(n, 2, x, y, id);
    c.times = times;
    c.family = family;
    c.corr_model = corr;
    c.max_iter = 50;
    c.tol = 1e-9;
    c.secant_tol = corr >= 7 ? 1e-7 : 1e-9;
    c.grid_lo = 0.02;
    c.grid_n = 49;
    if (family == 4) c.beta_start = {0.5, 0.0};  // a positive mean to start from
    return c;
}

TEST(EngineCorrelation, EveryCodeConvergesForEveryFamily) {
    for (int family = 1; family <= 4; ++family)
        for (int corr = 1; corr <= 8; ++corr) {
            // Started, as the front end starts, from the independence fit
            // (the generalized linear model's coefficients).
            engine_call start = larger_call(family, 1);
            ASSERT_EQ(start.run(), "");
            engine_call c = larger_call(family, corr);
            c.beta_start = start.beta_out;
            ASSERT_EQ(c.run(corr == 6 ? 25 : 1), "") << "family " << family << " code " << corr;
            EXPECT_LT(c.max_iter, 50) << "family " << family << " code " << corr;
            for (double b : c.beta_out) EXPECT_TRUE(std::isfinite(b)) << family << "/" << corr;
            for (double a : c.alpha_out) EXPECT_TRUE(std::isfinite(a)) << family << "/" << corr;
        }
}

// At beta = 0 with the Gaussian family the raw residuals are y and the
// Pearson residuals y * s with s = 1 or 0.5, exactly; the first iteration's
// correlation step can therefore be repeated here on the same columns.
struct first_step {
    matrix e, r, id, t;
    double scale;
    int p = 2;
};

first_step first_step_of(const engine_call& c) {
    first_step f;
    f.r = newmat(c.n_obs, 1);
    f.e = newmat(c.n_obs, 1);
    for (int i = 0; i < c.n_obs; ++i) {
        f.r.data[i] = c.y[i];
        f.e.data[i] = c.y[i] * (c.weights[i] == 4.0 ? 0.5 : 1.0);
    }
    f.id = from_S(c.id.data(), c.n_obs, 1);
    f.t = from_S(c.times.data(), c.n_obs, 1);
    f.scale = LZ_scalefun(f.e, f.id, f.t, f.p);
    return f;
}

matrix search(const engine_call& c, estfun_fn f, const matrix& resid, const first_step& s,
              double scale) {
    return vra_secant_solve(f, resid, s.id, s.t, scale, s.p, mat11(0.0), c.grid_lo, c.grid_hi,
                            c.grid_n, c.secant_step, c.secant_tol, c.secant_gate);
}

TEST(EngineCorrelation, FirstIterationTakesWhatEachCodeSays) {
    struct code_case {
        int corr;
        estfun_fn f;      // root search on this function, or
        bool raw;         // raw residuals and unit scale (code 8)
        bool transform;   // 2a / (a*a + 1) (code 5)
        bool aux;         // rows 1..3 to ee_out (codes 3, 4, 7)
    };
    const code_case cases[] = {
        {3, UJ_fom_eval, false, false, true},  {4, UG_fom_eval, false, false, true},
        {5, UQ_fom_eval, false, true, false},  {7, UJ_equi_eval, false, false, true},
        {8, UJ_equi_eval, true, false, false},
    };
    for (const code_case& k : cases)
        for (int fix = 0; fix <= 1; ++fix) {
            engine_call c = sample_call(k.corr);
            c.max_iter = 1;
            c.fix_scale = fix;
            const first_step s = first_step_of(c);
            // Repeated before the call, which sets secant_gate to 0.
            const double scale = k.raw || fix == 1 ? 1.0 : s.scale;
            const matrix P = search(c, k.f, k.raw ? s.r : s.e, s, scale);
            const double pearson_root = search(c, k.f, s.e, s, scale).data[0];
            ASSERT_EQ(c.run(), "") << k.corr;
            const double a = P.data[0];
            EXPECT_EQ(c.alpha_out[0], k.transform ? 2.0 * a / (a * a + 1.0) : a) << k.corr;
            EXPECT_EQ(c.scale_out, scale) << k.corr;
            EXPECT_EQ(c.ee_out_1, k.aux ? P.data[1] : 0.0) << k.corr;
            EXPECT_EQ(c.ee_out_2, k.aux ? P.data[2] : 0.0) << k.corr;
            EXPECT_EQ(c.ee_out_3, k.aux ? P.data[3] : 0.0) << k.corr;
            if (k.raw) EXPECT_NE(a, pearson_root);  // raw residuals make a difference here
        }

    // The closed forms: code 2 one value, code 6 the whole matrix column by
    // column.
    engine_call c2 = sample_call(2);
    c2.max_iter = 1;
    const first_step s = first_step_of(c2);
    ASSERT_EQ(c2.run(), "");
    EXPECT_EQ(c2.alpha_out[0],
              LZ_exchalp(s.e, s.id, s.t, s.scale, 2, mat11(0.0), 0.0, 0).data[0]);
    engine_call c6 = sample_call(6);
    c6.max_iter = 1;
    ASSERT_EQ(c6.run(16), "");
    std::vector<double> U(16);
    to_S(Heidel_unstr(s.e, s.id, s.t, s.scale, 2, mat11(0.0), 0.0, 0), U.data());
    EXPECT_EQ(c6.alpha_out, U);
    EXPECT_EQ(c6.ee_out_1, 0.0);
}

TEST(EngineCorrelation, CodeEightFixesTheScaleWhateverFixScaleHolds) {
    for (int fix : {0, 2}) {
        engine_call c = sample_call(8);
        c.fix_scale = fix;
        ASSERT_EQ(c.run(), "");
        EXPECT_EQ(c.scale_out, 1.0);
        EXPECT_EQ(c.ee_out_1, 0.0);
    }
}

TEST(EngineCorrelation, WithoutSecantStepsTheAuxiliaryOutputsAreNaN) {
    for (int corr : {3, 4, 7}) {
        engine_call c = sample_call(corr);
        c.secant_gate = 0;
        c.max_iter = 3;
        ASSERT_EQ(c.run(), "") << corr;
        EXPECT_TRUE(std::isnan(c.ee_out_1)) << corr;
        EXPECT_TRUE(std::isnan(c.ee_out_2)) << corr;
        EXPECT_TRUE(std::isnan(c.ee_out_3)) << corr;
        EXPECT_TRUE(std::isfinite(c.alpha_out[0])) << corr;  // the grid point plus step
        EXPECT_EQ(c.secant_gate, 0);
    }
}

TEST(EngineCorrelation, NoIterationLeavesTheUnstructuredOutputUnwritten) {
    for (int corr = 2; corr <= 8; ++corr) {
        engine_call c = sample_call(corr);
        c.tol = 1.0;
        c.alpha_start = {0.3, 0.9};
        c.n_alpha = 2;
        c.secant_gate = 7;
        ASSERT_EQ(c.run(alpha_length(corr)), "") << corr;
        if (corr == 6)
            for (double a : c.alpha_out) EXPECT_EQ(a, engine_call::kUnwritten);
        else
            EXPECT_EQ(c.alpha_out[0], 0.3) << corr;
        EXPECT_EQ(c.ee_out_1, 0.0) << corr;
        EXPECT_EQ(c.secant_gate, 0) << corr;
    }
}

TEST(EngineCorrelation, UnstructuredTimesThatAreNotIndicesStopTheFit) {
    engine_call c = sample_call(6);
    c.times[1] = 5;  // cluster 1 is (0, 5, 2, 3): 5 is beyond its last time 3
    const std::string message = c.run(16);
    EXPECT_NE(message.find("error code 63"), std::string::npos) << message;
    for (double a : c.alpha_out) EXPECT_EQ(a, engine_call::kUnwritten);
    EXPECT_EQ(c.scale_out, engine_call::kUnwritten);
}

}  // namespace
