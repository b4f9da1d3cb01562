// Tests of what the front end's one native call adds to run_fit: the start
// that it checks (check_start), the outputs at the final coefficients
// (fit_outputs), the per-row storage that a start's fit and the fit share,
// and integer cluster numbers and a missing offset read as the doubles and
// zeros they stand for.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/fit.h"
#include "engine/models.h"
#include "matrix/kelim.h"
#include "orbek.h"
#include "same_bits.h"

namespace {

// k clusters of 1 to 5 rows: intercept and one covariate, a response of
// family 1 (Gaussian) or 2 (binomial), weights and an offset.
struct sample {
    std::vector<double> x, y, id, times, weights, offset, zeros;
    std::vector<int> id_int;
    int n = 0, p = 2;
};

sample make_sample(int k, int family) {
    sample s;
    uint32_t seed = 7u;
    auto uniform = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    std::vector<double> x1;
    for (int c = 0; c < k; ++c) {
        const int size = 1 + static_cast<int>(5 * uniform());
        const double u = uniform() - 0.5;
        for (int t = 0; t < size; ++t) {
            const double a = uniform();
            const double eta = 0.3 + 0.8 * a + u;
            s.id.push_back(c + 1);
            s.id_int.push_back(c + 1);
            s.times.push_back(t);
            x1.push_back(a);
            s.y.push_back(family == 1 ? eta + uniform() - 0.5
                                      : (uniform() < 1 / (1 + std::exp(-eta)) ? 1.0 : 0.0));
            s.weights.push_back(0.5 + uniform());
            s.offset.push_back(0.1 * (uniform() - 0.5));
        }
    }
    s.n = static_cast<int>(s.y.size());
    s.zeros.assign(static_cast<size_t>(s.n), 0.0);
    s.x.assign(static_cast<size_t>(s.n), 1.0);
    s.x.insert(s.x.end(), x1.begin(), x1.end());
    return s;
}

fit_data data_of(const sample& s, bool with_offset = true) {
    fit_data d;
    d.n = s.n;
    d.p = s.p;
    d.x = s.x.data();
    d.y = s.y.data();
    d.id = s.id.data();
    d.times = s.times.data();
    d.weights = s.weights.data();
    d.offset = with_offset ? s.offset.data() : nullptr;
    return d;
}

const double kBeta0[2] = {0.1, 0.2};
const double kAlpha0 = 0.0;

fit_settings settings_of(int threads, bool coefficients_only, fit_buffers* buffers = nullptr) {
    fit_settings a;
    a.beta_start = kBeta0;
    a.alpha_start = &kAlpha0;
    a.max_iter = 25;
    a.tol = 1e-10;
    a.secant_tol = 1.0;
    a.grid_lo = 0.0;
    a.grid_hi = 1.0;
    a.grid_n = 1;
    a.secant_step = 0.5;
    a.relative_tol = true;
    a.coefficients_only = coefficients_only;
    a.threads = threads;
    a.buffers = buffers;
    return a;
}

// A start's fit and the fit that follows it, sharing their per-row storage
// or each with its own, give the same bits.
TEST(OneCall, SharedStorageGivesTheBitsOfSeparateFits) {
    for (int family : {1, 2}) {
        const sample s = make_sample(3000, family);
        const fit_data d = data_of(s);
        const family_fns& fam = *family_for(family);
        kelim_scope throwing;
        const fit_result start = run_fit(d, settings_of(1, true), fam, *corr_model_for(1));
        fit_settings main = settings_of(1, false);
        main.beta_start = start.beta.data;
        const fit_result alone = run_fit(d, main, fam, *corr_model_for(2));

        fit_buffers shared;
        const fit_result start2 =
            run_fit(d, settings_of(1, true, &shared), fam, *corr_model_for(1));
        fit_settings main2 = settings_of(1, false, &shared);
        main2.beta_start = start2.beta.data;
        const fit_result after = run_fit(d, main2, fam, *corr_model_for(2));
        const std::string where = "family " + std::to_string(family);
        EXPECT_TRUE(same_bits(start2.beta, start.beta)) << where;
        EXPECT_TRUE(same_bits(after.beta, alone.beta)) << where;
        EXPECT_TRUE(same_bits(after.robust, alone.robust)) << where;
        EXPECT_TRUE(same_bits(after.alpha, alone.alpha)) << where;
        EXPECT_TRUE(same_bits(after.info_crit, alone.info_crit)) << where;
    }
}

// Integer cluster numbers and a missing offset give the fit of the doubles
// and of an offset of zeros.
TEST(OneCall, IntegerClustersAndNoOffsetGiveTheBitsOfDoublesAndZeros) {
    const sample s = make_sample(2000, 2);
    fit_data doubles = data_of(s);
    doubles.offset = s.zeros.data();
    fit_data ints = data_of(s, false);
    ints.id = nullptr;
    ints.id_int = s.id_int.data();
    kelim_scope throwing;
    for (int corr : {1, 2, 3}) {
        const fit_result a =
            run_fit(doubles, settings_of(1, false), *family_for(2), *corr_model_for(corr));
        const fit_result b =
            run_fit(ints, settings_of(1, false), *family_for(2), *corr_model_for(corr));
        EXPECT_TRUE(same_bits(a.beta, b.beta)) << corr;
        EXPECT_TRUE(same_bits(a.robust, b.robust)) << corr;
        EXPECT_TRUE(same_bits(a.alpha, b.alpha)) << corr;
    }
}

// The start check: every mean inside the region or not, and the sum of the
// squared Pearson residuals, added in row order in long double, on any
// number of threads.
TEST(OneCall, CheckStartTestsTheRegionAndSumsTheSquaresInRowOrder) {
    const sample s = make_sample(9000, 2);
    const fit_data d = data_of(s);
    const family_fns& fam = *family_for(2);
    // At beta eta lies in about (0.05, 0.35), at low in (-0.25, 0.05).
    const double high[2] = {0.1, 0.2}, low[2] = {-0.2, 0.2};
    auto squares = [&](const double* beta) {
        long double sum = 0.0L;
        for (int i = 0; i < d.n; ++i) {
            const double mu = fam.h(d.linear_predictor(static_cast<size_t>(i), beta));
            const double e = (d.y[i] - mu) * reciproot(fam.variance(mu) * d.weights[i]);
            const double sq = e * e;
            sum += sq;
        }
        return static_cast<double>(sum);
    };
    std::vector<double> scratch(static_cast<size_t>(d.n));
    const double inf = std::numeric_limits<double>::infinity();
    struct region_case {
        const double* beta;
        mean_region region;
        bool valid;
    };
    const region_case cases[] = {{high, {0.0, 1.0, 0}, true},   {high, {-inf, inf, 0}, true},
                                 {high, {0.0, 0.55, 0}, false}, {high, {0.53, 1.0, 0}, false},
                                 {low, {0.0, 1.0, 1}, true},    {low, {0.0, 1.0, 2}, false},
                                 {high, {0.0, 1.0, 2}, true}};
    for (int threads : {1, 4})
        for (const region_case& c : cases) {
            const start_point at = check_start(d, fam, c.beta, c.region, scratch.data(), threads);
            const std::string where =
                std::to_string(threads) + " threads, region (" + std::to_string(c.region.lo) +
                ", " + std::to_string(c.region.hi) + "), rule " + std::to_string(c.region.eta_rule);
            EXPECT_EQ(at.valid, c.valid) << where;
            EXPECT_TRUE(same_bits(at.squares, squares(c.beta))) << where;
        }
}

// The outputs: eta of every row as linear_predictor gives it, y - eta, on
// any number of threads.
TEST(OneCall, OutputsAreTheLinearPredictorsAndResiduals) {
    const sample s = make_sample(9000, 1);
    for (const bool with_offset : {true, false}) {
        const fit_data d = data_of(s, with_offset);
        for (int threads : {1, 4}) {
            std::vector<double> eta(static_cast<size_t>(d.n)), resid(eta.size());
            fit_outputs(d, kBeta0, eta.data(), resid.data(), threads);
            for (int i = 0; i < d.n; ++i) {
                const double e = d.linear_predictor(static_cast<size_t>(i), kBeta0);
                ASSERT_TRUE(same_bits(eta[i], e)) << i;
                ASSERT_TRUE(same_bits(resid[i], d.y[i] - e)) << i;
            }
        }
    }
}

}  // namespace
