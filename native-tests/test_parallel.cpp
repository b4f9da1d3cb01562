// Tests of the fit on several threads: parallel_for's failures, and run_fit
// on 1 thread against several, bit for bit, including the failure that a
// cluster's inverse builder raises.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/fit.h"
#include "engine/models.h"
#include "fit_view.h"
#include "log_binomial.h"
#include "matrix/kelim.h"
#include "orbek.h"
#include "same_bits.h"
#include "support/parallel.h"

namespace {

TEST(ParallelFor, RunsEveryItemOnceOnAnyNumberOfThreads) {
    for (int threads : {1, 2, 3, 8}) {
        std::vector<int> runs(1000, 0);
        parallel_for(1000, threads, [&](int i, int thread) {
            EXPECT_GE(thread, 0);
            EXPECT_LT(thread, threads);
            ++runs[i];
        });
        for (int r : runs) EXPECT_EQ(r, 1) << threads << " threads";
    }
}

TEST(ParallelFor, ThrowsTheFailureOfTheFirstFailingItem) {
    for (int threads : {1, 2, 4, 8}) {
        int code = 0;
        try {
            kelim_scope throwing;
            parallel_for(64, threads, [&](int i, int) {
                if (i == 41 || i == 13 || i == 60) kelim_fail(i);
            });
        } catch (const kelim_error& e) {
            code = e.code;
        }
        EXPECT_EQ(code, 13) << threads << " threads";
    }
}

// The commits run once per item, in item order, each after its compute and
// on the thread that computed it; a failure stops the commits at the first
// failing item in item order, wherever it fails.
TEST(ParallelOrdered, CommitsInItemOrderAndStopsAtTheFirstFailure) {
    for (int threads : {1, 2, 3, 8}) {
        std::vector<int> computed_on(500, -1), order;
        parallel_ordered(
            500, threads, [&](int i, int thread) { computed_on[i] = thread; },
            [&](int i, int thread) {
                EXPECT_EQ(computed_on[i], thread);
                order.push_back(i);
            });
        ASSERT_EQ(order.size(), 500u) << threads << " threads";
        for (int i = 0; i < 500; ++i) EXPECT_EQ(order[i], i);
    }
    for (int threads : {1, 2, 4, 8})
        for (const bool in_commit : {false, true}) {
            std::vector<int> order;
            int code = 0;
            try {
                kelim_scope throwing;
                parallel_ordered(
                    64, threads,
                    [&](int i, int) {
                        if (!in_commit && (i == 41 || i == 13 || i == 60)) kelim_fail(i);
                    },
                    [&](int i, int) {
                        if (in_commit && (i == 41 || i == 13)) kelim_fail(i);
                        order.push_back(i);
                    });
            } catch (const kelim_error& e) {
                code = e.code;
            }
            EXPECT_EQ(code, 13) << threads << " threads";
            ASSERT_EQ(order.size(), 13u) << threads << " threads";
            for (int i = 0; i < 13; ++i) EXPECT_EQ(order[i], i);
        }
}

// A sample of k clusters of 1 to `largest` rows, times 0, 1, ... and, in
// every `jittered`-th cluster, jittered; intercept and two covariates; a
// response of family 1 or 2.
struct sample {
    std::vector<double> x, y, id, times, visits, weights, offset;
    int n = 0, p = 3;
};

sample make_sample(int k, int family, int largest = 6, int jittered = 3) {
    sample s;
    uint32_t seed = 20261222u;
    auto uniform = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) / 16777216.0;
    };
    std::vector<double> x1, x2;
    for (int c = 0; c < k; ++c) {
        const int size = 1 + static_cast<int>(largest * uniform());
        const double u = uniform() - 0.5;
        for (int t = 0; t < size; ++t) {
            const double a = uniform(), b = uniform() < 0.4 ? 1.0 : 0.0;
            const double eta = 0.2 + 0.5 * a - 0.3 * b + u;
            s.id.push_back(c + 1);
            s.visits.push_back(t);
            s.times.push_back(c % jittered == 0 ? t + 0.4 * (uniform() - 0.5) : t);
            x1.push_back(a);
            x2.push_back(b);
            s.y.push_back(family == 1 ? eta + uniform() - 0.5
                                      : (uniform() < 1 / (1 + std::exp(-eta)) ? 1.0 : 0.0));
            s.weights.push_back(0.5 + uniform());
            s.offset.push_back(0.1 * (uniform() - 0.5));
        }
    }
    s.n = static_cast<int>(s.y.size());
    s.x.assign(static_cast<size_t>(s.n), 1.0);
    s.x.insert(s.x.end(), x1.begin(), x1.end());
    s.x.insert(s.x.end(), x2.begin(), x2.end());
    return s;
}

fit_result fit(const sample& s, int family, int corr, int threads,
               const corr_model* model = nullptr, bool coefficients_only = false,
               const std::vector<double>* search = nullptr) {
    fit_data d =
        fit_view(s.n, s.p, s.x, s.y, s.id, corr == 6 ? s.visits : s.times, s.weights, s.offset);
    static const double beta0[3] = {0.1, 0.4, -0.2};
    static const double alpha0 = 0.0;
    fit_settings a;
    a.beta_start = beta0;
    a.alpha_start = &alpha0;
    a.max_iter = 3;
    a.tol = 1e-12;
    a.secant_tol = 1e-9;
    a.secant_gate = 1;
    a.grid_lo = 0.02;
    a.grid_hi = 1.0;
    a.grid_n = 49;
    a.secant_step = 0.01;
    a.threads = threads;
    a.coefficients_only = coefficients_only;
    if (search) {
        a.search_points = search->data();
        a.search_n = static_cast<int>(search->size());
    }
    kelim_scope throwing;
    return run_fit(d, a, *family_for(family), model ? *model : *corr_model_for(corr));
}

// More clusters than the estimators keep on one thread, more rows than the
// whole-sample pass does, and several chunks of the cluster pass.
TEST(RunFit, SeveralThreadsGiveTheBitsOfOne) {
    for (int family : {1, 2}) {
        const sample s = make_sample(17000, family, 6, 25);
        for (int corr = 1; corr <= 8; ++corr) {
            const fit_result one = fit(s, family, corr, 1);
            for (int threads : {3}) {
                const fit_result r = fit(s, family, corr, threads);
                const std::string where = "family " + std::to_string(family) + ", code " +
                                          std::to_string(corr) + ", " + std::to_string(threads) +
                                          " threads";
                EXPECT_TRUE(same_bits(r.beta, one.beta)) << where;
                EXPECT_TRUE(same_bits(r.P, one.P)) << where;
                EXPECT_TRUE(same_bits(r.naive, one.naive)) << where;
                EXPECT_TRUE(same_bits(r.robust, one.robust)) << where;
                EXPECT_TRUE(same_bits(r.scale, one.scale)) << where;
                EXPECT_TRUE(same_bits(r.quad, one.quad)) << where;
                EXPECT_TRUE(same_bits(r.info_crit, one.info_crit)) << where;
                EXPECT_TRUE(same_bits(r.aux1, one.aux1)) << where;
                EXPECT_EQ(r.iterations, one.iterations) << where;
            }
        }
    }
}

// The bracketing search of the root-search models, its scan and Brent's
// steps evaluated on the threads, gives the bits of one thread.
TEST(RunFit, BracketSearchOnSeveralThreadsGivesTheBitsOfOne) {
    std::vector<double> points;
    for (int k = 1; k < 50; ++k) points.push_back(k / 50.0);
    for (int family : {1, 2}) {
        const sample s = make_sample(5000, family, 6, 25);
        for (int corr : {3, 4, 5, 7, 8}) {
            const fit_result one = fit(s, family, corr, 1, nullptr, false, &points);
            const fit_result four = fit(s, family, corr, 4, nullptr, false, &points);
            const std::string where =
                "family " + std::to_string(family) + ", code " + std::to_string(corr);
            EXPECT_TRUE(same_bits(four.beta, one.beta)) << where;
            EXPECT_TRUE(same_bits(four.P, one.P)) << where;
            EXPECT_TRUE(same_bits(four.robust, one.robust)) << where;
            EXPECT_EQ(four.status.no_root, one.status.no_root) << where;
            // (Gaussian data have a root in the scan for every model.)
            if (family == 1) EXPECT_TRUE(std::isfinite(one.P.data[0])) << where;
        }
    }
}

// A fit for its coefficients alone leaves the covariances NaN and gives the
// full fit's coefficients: the same bits under a correlated model, and to
// rounding under independence, whose terms it adds in blocks of rows rather
// than by cluster; on any number of threads, the same bits.
TEST(RunFit, CoefficientsOnlyGiveTheFullFitsCoefficients) {
    for (int family : {1, 2}) {
        const sample s = make_sample(3000, family, 9, 25);
        for (int corr : {1, 2, 3}) {
            const std::string where =
                "family " + std::to_string(family) + ", code " + std::to_string(corr);
            const fit_result full = fit(s, family, corr, 1);
            const fit_result one = fit(s, family, corr, 1, nullptr, true);
            const fit_result four = fit(s, family, corr, 4, nullptr, true);
            EXPECT_TRUE(same_bits(four.beta, one.beta)) << where;
            EXPECT_EQ(one.iterations, full.iterations) << where;
            EXPECT_TRUE(std::isnan(one.naive.data[0]) && std::isnan(one.robust.data[4]) &&
                        std::isnan(one.info_crit))
                << where;
            if (corr != 1) {
                EXPECT_TRUE(same_bits(one.beta, full.beta)) << where;
                continue;
            }
            EXPECT_NEAR(one.scale, full.scale, 1e-13 * full.scale) << where;
            for (int k = 0; k < s.p; ++k)
                EXPECT_NEAR(one.beta.data[k], full.beta.data[k],
                            1e-13 * (1 + std::fabs(full.beta.data[k])))
                    << where << ", " << k;
        }
    }
}

// Large clusters with times of their own: more distinct inverses than are
// kept, so that the later clusters' inverses are built where they are used.
TEST(RunFit, InversesBuiltWhereUsedGiveTheBitsOfOneThread) {
    const sample s = make_sample(2500, 1, 60, 1);
    for (int corr : {3, 6}) {
        const fit_result one = fit(s, 1, corr, 1);
        const fit_result r = fit(s, 1, corr, 4);
        EXPECT_TRUE(same_bits(r.beta, one.beta)) << corr;
        EXPECT_TRUE(same_bits(r.robust, one.robust)) << corr;
        EXPECT_TRUE(same_bits(r.P, one.P)) << corr;
        EXPECT_EQ(r.iterations, one.iterations) << corr;
    }
}

// An inverse builder that fails for clusters of 4 rows (code 4) and of 2
// rows (code 2), and gives the identity otherwise.
matrix failing_inverse(const matrix&, int n, const matrix&) {
    if (n == 4) kelim_fail(4);
    if (n == 2) kelim_fail(2);
    return ident(n);
}

// The code of the first failing cluster in cluster order, on any number of
// threads, whether the failing shapes are kept once per size or built for
// each cluster.
TEST(RunFit, FailureOfTheFirstFailingClusterOnAnyNumberOfThreads) {
    const sample s = make_sample(9000, 1);
    int first_failing = 0;
    for (size_t i = 0, start = 0; i <= s.id.size(); ++i)
        if (i == s.id.size() || s.id[i] != s.id[start]) {
            const size_t n = i - start;
            if (n == 4 || n == 2) {
                first_failing = static_cast<int>(n);
                break;
            }
            start = i;
        }
    ASSERT_NE(first_failing, 0);
    for (bool by_times : {false, true}) {
        corr_model m = *corr_model_for(1);
        m.inverse = failing_inverse;
        m.inverse_reads_times = by_times;
        m.form = inverse_form::dense;  // the builder's matrices are used
        for (int threads : {1, 2, 8}) {
            int code = 0;
            try {
                fit(s, 1, 1, threads, &m);
            } catch (const kelim_error& e) {
                code = e.code;
            }
            EXPECT_EQ(code, first_failing) << threads << " threads, by times " << by_times;
        }
    }
}

// The log-binomial data of FamilyTable.LogBinomialStepsAreHalvedIntoTheRegion
// (test_mean_model.cpp) repeated 1500 times (18,000 rows, enough for the
// test of the means to go on several threads): the first step is halved,
// and the halvings and the coefficients are those of one thread.
TEST(RunFit, HalvedStepsOnSeveralThreadsGiveTheBitsOfOne) {
    log_binomial_data data(1500);
    const fit_data& d = data.d;
    fit_settings& s = data.s;
    for (int iterations : {1, 200}) {
        s.max_iter = iterations;
        s.threads = 1;
        kelim_scope throwing;
        const fit_result one = run_fit(d, s, *family_for(14), *corr_model_for(2));
        if (iterations == 1) EXPECT_GE(one.status.halvings, 1);
        s.threads = 4;
        const fit_result four = run_fit(d, s, *family_for(14), *corr_model_for(2));
        EXPECT_EQ(four.status.halvings, one.status.halvings) << iterations;
        EXPECT_EQ(four.status.halved_last, one.status.halved_last) << iterations;
        EXPECT_EQ(four.status.halving_failed, one.status.halving_failed) << iterations;
        EXPECT_TRUE(same_bits(four.beta, one.beta)) << iterations;
        EXPECT_TRUE(same_bits(four.robust, one.robust)) << iterations;
    }
}

}  // namespace
