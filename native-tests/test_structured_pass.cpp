// Tests of the cluster pass of long clusters (cluster_pass::
// accumulate_structured): its H, G, M and quad equal the dense products
// with the inverse that the model's builder forms, for every structured
// form, up to the rounding of different sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "engine/cluster_pass.h"
#include "engine/models.h"
#include "fit_view.h"
#include "kelim_test.h"
#include "matrix/kelim.h"

namespace {

TEST(StructuredPass, EqualsTheDenseProductsWithTheBuildersInverse) {
    const int n = 9, p = 3;
    std::vector<double> x(n * p), y(n), id(n, 1.0), w(n), off(n, 0.0);
    // Increasing, irregular whole times (gaps 1, 2 and 3), at which a < 0
    // has real powers.
    const std::vector<double> t = {0, 1, 3, 4, 5, 7, 8, 9, 12};
    for (int i = 0; i < n; ++i) {
        x[i] = 1.0;
        x[n + i] = std::sin(1.0 + i);
        x[2 * n + i] = std::cos(0.3 * i * i);
        y[i] = 2.0 + std::sin(2.5 * i);
        w[i] = 0.5 + 0.1 * i;
    }
    const fit_data d = fit_view(n, p, x, y, id, t, w, off);
    const family_fns& fam = *family_for(3);  // Poisson, log link
    const double beta[3] = {0.6, 0.2, -0.1};
    const matrix b = mat(3, 1, {beta[0], beta[1], beta[2]});
    matrix times = newmat(n, 1);
    for (int i = 0; i < n; ++i) times.data[i] = t[i];
    struct form_case {
        inverse_form form;
        invbuild_fn builder;
        double a;
    };
    const form_case cases[] = {
        {inverse_form::identity, mident, 0.0},     {inverse_form::exchangeable, exinv, 0.35},
        {inverse_form::exchangeable, exinv, -0.1}, {inverse_form::markov, fominv, 0.8},
        {inverse_form::markov, fominv, -0.6},
    };
    kelim_scope scope;
    for (const form_case& c : cases) {
        cluster_pass pass(d, fam);
        std::vector<double> dense(cluster_pass::record_size(p)), fast(dense.size());
        pass.prepare(0, n, b);
        const matrix R = c.builder(mat11(c.a), n, times);
        pass.accumulate(R, true, false, dense.data());
        ASSERT_TRUE(pass.accumulate_structured(c.form, c.a, t.data(), 1, true, false, fast.data()));
        // H, G, M and quad, their upper triangles (below the diagonal and
        // the last place, Q, are not written).
        for (size_t k = 0; k + 1 < dense.size(); ++k) {
            if (k < static_cast<size_t>(p * p) && k % p < k / p) continue;
            if (k >= static_cast<size_t>(p * p + p) && k < static_cast<size_t>(2 * p * p + p) &&
                (k - p * p - p) % p < (k - p * p - p) / p)
                continue;
            EXPECT_NEAR(fast[k], dense[k], 1e-12 * (1.0 + std::fabs(dense[k])))
                << "form " << static_cast<int>(c.form) << ", a = " << c.a << ", place " << k;
        }
        // Times that do not increase: no tridiagonal form, nothing written.
        if (c.form == inverse_form::markov) {
            std::vector<double> back(t.rbegin(), t.rend()), untouched(fast.size(), 7.0);
            EXPECT_FALSE(pass.accumulate_structured(c.form, c.a, back.data(), 1, true, false,
                                                    untouched.data()));
            for (double v : untouched) EXPECT_EQ(v, 7.0);
        }
    }
}

// A pass serves cluster after cluster: its Markov products at each (a,
// times) are the bits of a fresh pass's, whatever clusters came before
// (other parameters, other gaps, zeros of either sign; each parameter's
// first gap is the last one of the parameter before).
TEST(StructuredPass, AReusedPassGivesTheBitsOfAFreshOne) {
    const int n = 6, p = 2;
    std::vector<double> x(n * p), y(n), id(n, 1.0), w(n, 1.0), off(n, 0.0), t(n);
    for (int i = 0; i < n; ++i) {
        x[i] = 1.0;
        x[n + i] = std::sin(0.7 * i);
        y[i] = std::cos(1.3 * i);
    }
    fit_data d = fit_view(n, p, x, y, id, t, w, off);
    const family_fns& fam = *family_for(1);
    const matrix b = mat(2, 1, {0.1, 0.4});
    const std::vector<std::vector<double>> times = {
        {0, 1, 2, 3, 4, 5}, {0, 2, 3, 5, 8, 9}, {1, 1.5, 2, 4, 4.5, 7}, {0, 1, 2, 3, 4, 5}};
    const double as[] = {0.8, -0.6, 0.8, 0.0, -0.0, 0.3};
    cluster_pass reused(d, fam);
    const size_t width = cluster_pass::record_size(p);
    for (const double a : as)
        for (const std::vector<double>& tc : times) {
            cluster_pass fresh(d, fam);
            std::vector<double> one(width, 0.0), other(width, 0.0);
            reused.prepare(0, n, b);
            fresh.prepare(0, n, b);
            ASSERT_TRUE(reused.accumulate_structured(inverse_form::markov, a, tc.data(), 1, true,
                                                     false, one.data()));
            ASSERT_TRUE(fresh.accumulate_structured(inverse_form::markov, a, tc.data(), 1, true,
                                                    false, other.data()));
            for (size_t k = 0; k < width; ++k)
                EXPECT_EQ(std::memcmp(&one[k], &other[k], sizeof(double)), 0)
                    << "a = " << a << ", place " << k;
        }
}

}  // namespace
