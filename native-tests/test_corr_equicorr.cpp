// Tests of the equicorrelation estimating function UJ_equi_eval and of the
// forward-difference derivatives diffL and diffLK.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "kelim_test.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

struct terms {
    double term1, term2;
};

// The estimating function written out plainly, one cluster at a time, with
// every factor rebuilt from exinv for every use and every product a matrix
// product: the reference that the cached implementation must match bit for
// bit.
std::vector<terms> plain_terms(const matrix& e, const matrix& id, const matrix& t,
                               const matrix& a) {
    const double h = 1e-6;
    const int c = cluscount(id);
    const std::unique_ptr<matrix[]> r(split(e, id));
    const std::unique_ptr<matrix[]> tb(split(t, id));
    std::vector<terms> out;
    for (int i = 0; i < c; ++i) {
        const matrix& ri = r[i];
        const int n = ri.rows;
        const matrix K = Kmat(n);
        const matrix Ldot = diffL(exinv, a, n, tb[i], h);
        const matrix L = lowutri(LDLt(exinv(a, n, tb[i])));
        const matrix D = form_diag(extract_diag(LDLt(exinv(a, n, tb[i]))));
        const matrix Udot = diffLK(exinv, a, n, tb[i], h);
        const matrix Ls = lowutri(LDLt((K * exinv(a, n, tb[i])) * K));
        const matrix Ds = form_diag(extract_diag(LDLt((K * exinv(a, n, tb[i])) * K)));
        const matrix U = (K * Ls) * K;
        const matrix rt = transp(ri);
        out.push_back({((((rt * Ldot) * D) * transp(L)) * ri).data[0],
                       ((((((rt * Udot) * K) * Ds) * K) * transp(U)) * ri).data[0]});
    }
    return out;
}

matrix plain_UJ_equi_eval(const matrix& e, const matrix& id, const matrix& t,
                          const matrix& a) {
    double total = 0.0;
    for (const terms& x : plain_terms(e, id, t, a)) total = (x.term1 + x.term2) + total;
    return transp(make_row(total, 0.0, 0.0));
}

bool same_bits(double x, double y) { return std::memcmp(&x, &y, sizeof x) == 0; }

// A sample of clusters of the given sizes, in that order, with residuals
// from a fixed linear congruential sequence in (-2, 2).
struct sample {
    matrix e, id, t;
};

sample clusters_of(const std::vector<int>& sizes, uint32_t seed) {
    int N = 0;
    for (int n : sizes) N += n;
    sample s{newmat(N, 1), newmat(N, 1), newmat(N, 1)};
    int row = 0;
    for (size_t k = 0; k < sizes.size(); ++k)
        for (int j = 0; j < sizes[k]; ++j, ++row) {
            seed = seed * 1664525u + 1013904223u;
            s.e.data[row] = (seed >> 8) * (4.0 / 16777216.0) - 2.0;
            s.id.data[row] = static_cast<double>(k + 1);
            s.t.data[row] = j;
        }
    return s;
}

TEST(UJ_equi_eval, BitIdenticalToThePlainComputation) {
    struct data_case {
        const char* what;
        sample s;
    };
    std::vector<data_case> cases;
    cases.push_back({"mixed sizes in mixed order", clusters_of({3, 1, 5, 2, 5, 3, 4, 1, 7, 2}, 11)});
    cases.push_back({"one size only", clusters_of({5, 5, 5, 5, 5, 5}, 12)});
    cases.push_back({"one cluster", clusters_of({6}, 13)});
    cases.push_back({"single rows only", clusters_of({1, 1, 1}, 14)});
    cases.push_back({"no rows", sample{newmat(0, 1), newmat(0, 1), newmat(0, 1)}});
    {
        sample s = clusters_of({2, 3, 1, 2}, 15);
        s.id = mat(8, 1, {1, 1, 2, 2, 2, 1, 3, 3});  // a run of 1 again is a new cluster
        cases.push_back({"repeated identifier not adjacent", s});
    }
    {
        // Truncated toward zero: 1.5, 1.7, 1.2 are one cluster, 2.9, 2.1 another.
        sample s = clusters_of({3, 2, 1}, 18);
        s.id = mat(6, 1, {1.5, 1.7, 1.2, 2.9, 2.1, 3});
        cases.push_back({"identifiers that are not whole numbers", s});
    }
    {
        sample s = clusters_of({2, 2, 2}, 19);
        s.id = mat(6, 1, {-0.0, 0.0, -4, -4, 2147483647.0, 2147483647.0});
        cases.push_back({"zero of both signs, negative and largest identifiers", s});
    }
    {
        sample s = clusters_of({3, 3, 2, 4}, 16);
        s.e.data[1] = Inf;      // 0 * Inf terms are NaN in the plain products
        s.e.data[4] = NaN;
        s.e.data[6] = 1e200;    // overflows inside the products
        s.e.data[8] = -0.0;
        s.e.data[9] = 0.0;
        cases.push_back({"non-finite, huge and signed-zero residuals", s});
    }
    // r' U. overflows in one element; the exchange matrix after it has zeros
    // in that row, and 0 * Inf must reach the result as NaN.
    cases.push_back({"an intermediate product overflows",
                     sample{mat(3, 1, {1.7e308, 1.5, 2.5}), mat(3, 1, {1, 1, 1}),
                            mat(3, 1, {0, 1, 2})}});
    {
        sample s = clusters_of({3, 2}, 17);
        for (int k = 0; k < 5; ++k) s.e.data[k] = 0.0;
        cases.push_back({"all residuals zero", s});
    }
    const double alphas[] = {-0.2, 0.0, 0.2, 0.5, 0.93, 1.0, -0.25, 1.0 - 1e-6, 3.0};
    for (const data_case& c : cases)
        for (double al : alphas) {
            const matrix a = mat11(al);
            const matrix got = UJ_equi_eval(c.s.e, c.s.id, c.s.t, 1.0, 2, a);
            const matrix want = plain_UJ_equi_eval(c.s.e, c.s.id, c.s.t, a);
            ASSERT_EQ(got.rows, 3);
            ASSERT_EQ(got.cols, 1);
            for (int k = 0; k < 3; ++k)
                EXPECT_TRUE(same_bits(got.data[k], want.data[k]))
                    << c.what << ", alpha " << al << ", row " << k << ": " << got.data[k]
                    << " vs " << want.data[k];
        }
}

TEST(UJ_equi_eval, TwoObservations) {
    // U = (a (r1^2 + r2^2) - 2 r1 r2) / (1 - a^2) up to the rounding of the
    // difference quotients; r = (1, 0.5): U(0) = -1 and the root is 0.8.
    const matrix e = mat(2, 1, {1, 0.5}), id = mat(2, 1, {1, 1}), t = mat(2, 1, {0, 1});
    EXPECT_NEAR(UJ_equi_eval(e, id, t, 1.0, 0, mat11(0.0)).data[0], -1.0, 1e-9);
    EXPECT_NEAR(UJ_equi_eval(e, id, t, 1.0, 0, mat11(0.8)).data[0], 0.0, 1e-8);
    const double alphas[] = {-0.6, 0.3, 0.7};
    for (double a : alphas)
        EXPECT_NEAR(UJ_equi_eval(e, id, t, 1.0, 0, mat11(a)).data[0],
                    (a * 1.25 - 1.0) / (1 - a * a), 1e-8)
            << a;
    const matrix root =
        vra_secant_solve(UJ_equi_eval, e, id, t, 1.0, 0, mat11(0.0), 0.0, 1.0, 10, 0.01, 1e-9, 1);
    EXPECT_NEAR(root.data[0], 0.8, 1e-7);
    EXPECT_NEAR(root.data[1], 0.0, 1e-8);
}

TEST(UJ_equi_eval, ThreeObservations) {
    // r = (1, 2, -0.5) at alpha = 0.2: term1 ~ 0.25670, term2 ~ 0.35714.
    const matrix e = mat(3, 1, {1, 2, -0.5}), id = mat(3, 1, {7, 7, 7}), t = mat(3, 1, {0, 1, 2});
    const matrix a = mat11(0.2);
    const std::vector<terms> parts = plain_terms(e, id, t, a);
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_NEAR(parts[0].term1, 0.25670, 5e-6);
    EXPECT_NEAR(parts[0].term2, 0.35714, 5e-6);
    const double U = UJ_equi_eval(e, id, t, 1.0, 0, a).data[0];
    EXPECT_NEAR(U, 0.61384, 5e-6);

    // Reversing the observations exchanges the two terms.
    const matrix rev = mat(3, 1, {-0.5, 2, 1});
    const std::vector<terms> rparts = plain_terms(rev, id, t, a);
    EXPECT_NEAR(rparts[0].term1, parts[0].term2, 1e-9);
    EXPECT_NEAR(rparts[0].term2, parts[0].term1, 1e-9);
    EXPECT_NEAR(UJ_equi_eval(rev, id, t, 1.0, 0, a).data[0], U, 1e-9);

    // A single-row cluster adds exactly 0, before or after.
    const matrix e_after = mat(4, 1, {1, 2, -0.5, 3}), id_after = mat(4, 1, {7, 7, 7, 8});
    const matrix e_before = mat(4, 1, {3, 1, 2, -0.5}), id_before = mat(4, 1, {6, 7, 7, 7});
    const matrix t4 = mat(4, 1, {0, 1, 2, 0});
    EXPECT_EQ(UJ_equi_eval(e_after, id_after, t4, 1.0, 0, a).data[0], U);
    EXPECT_EQ(UJ_equi_eval(e_before, id_before, t4, 1.0, 0, a).data[0], U);
}

TEST(UJ_equi_eval, ScaleCoefficientsAndTimesDoNotMatter) {
    const sample s = clusters_of({3, 4, 1, 2}, 21);
    const matrix a = mat11(0.35);
    const matrix base = UJ_equi_eval(s.e, s.id, s.t, 1.0, 0, a);
    const matrix other_times = mat(10, 1, {9, -3, NaN, 0.5, 1e9, 2, 2, -Inf, 4, 4});
    const matrix other = UJ_equi_eval(s.e, s.id, other_times, 17.0, 6, a);
    for (int k = 0; k < 3; ++k) EXPECT_TRUE(same_bits(base.data[k], other.data[k])) << k;
    EXPECT_EQ(base.data[1], 0.0);
    EXPECT_EQ(base.data[2], 0.0);
}

TEST(UJ_equi_eval, PartitionFailures) {
    const matrix e = mat(3, 1, {1, 2, 3}), id = mat(3, 1, {1, 1, 2}), t = mat(3, 1, {0, 1, 0});
    const matrix short_e = mat(2, 1, {1, 2}), short_t = mat(2, 1, {0, 1});
    const matrix id2 = newmat(3, 2);
    const matrix a = mat11(0.3);
    const matrix nan_id = mat(3, 1, {1, NaN, NaN}), huge_id = mat(3, 1, {1, 1, 3e9});
    EXPECT_EQ(kelim_code([&] { UJ_equi_eval(e, id2, t, 1.0, 0, a); }), 5);
    EXPECT_EQ(kelim_code([&] { UJ_equi_eval(e, nan_id, t, 1.0, 0, a); }), 46);
    EXPECT_EQ(kelim_code([&] { UJ_equi_eval(e, huge_id, t, 1.0, 0, a); }), 46);
    EXPECT_EQ(kelim_code([&] { UJ_equi_eval(short_e, id, t, 1.0, 0, a); }), 39);
    EXPECT_EQ(kelim_code([&] { UJ_equi_eval(e, id, short_t, 1.0, 0, a); }), 39);
}

// A matrix-valued function that records the parameters it is given.
std::vector<matrix> seen;
matrix recording(const matrix& A, int n, const matrix&) {
    seen.push_back(A);
    return mat11(A.data[0] * static_cast<double>(n));
}

TEST(diffL, OneByOneResultsGiveZeroAndTheShiftedParameterIsAColumn) {
    const matrix A = mat(2, 2, {0.25, 9, -1, 8});
    const matrix X = newmat(1, 1);
    const invbuild_fn g = recording;
    for (int which = 0; which < 2; ++which) {
        seen.clear();
        const matrix d = which == 0 ? diffL(g, A, 1, X, 1e-3) : diffLK(g, A, 1, X, 1e-3);
        ASSERT_EQ(d.rows, 1);
        ASSERT_EQ(d.cols, 1);
        EXPECT_EQ(d.data[0], 0.0);
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_EQ(seen[0].rows, 2);  // A itself first
        EXPECT_EQ(seen[0].cols, 2);
        ASSERT_EQ(seen[1].rows, 2);  // then A+, only the first column, shifted
        ASSERT_EQ(seen[1].cols, 1);
        EXPECT_EQ(seen[1].data[0], 1e-3 + 0.25);
        EXPECT_EQ(seen[1].data[1], 1e-3 + -1.0);
    }
}

TEST(diffL, DerivativesOfTheTwoByTwoFactors) {
    // exinv(a, 2) = [1, -a; -a, 1] / (1 - a^2): L[1][0] = -a and U[0][1] = -a,
    // so both difference quotients are -1 off the diagonal, 0 elsewhere.
    const matrix t = newmat(2, 1);
    const double h = 1e-6;
    const matrix dl = diffL(exinv, mat11(0.4), 2, t, h);
    const matrix du = diffLK(exinv, mat11(0.4), 2, t, h);
    ASSERT_EQ(dl.rows, 2);
    ASSERT_EQ(du.rows, 2);
    EXPECT_NEAR(dl.data[2], -1.0, 1e-8);
    EXPECT_NEAR(du.data[1], -1.0, 1e-8);
    const int zeros_l[] = {0, 1, 3}, zeros_u[] = {0, 2, 3};
    for (int k : zeros_l) EXPECT_EQ(dl.data[k], 0.0) << k;
    for (int k : zeros_u) EXPECT_EQ(du.data[k], 0.0) << k;
}

TEST(diffL, QuotientOfTheFactorsAtAPlusAndA) {
    // Larger order: against the factors built here, (L(a + h) - L(a)) * (1/h).
    const int n = 4;
    const double a = 0.3, h = 1e-6;
    const matrix t = newmat(n, 1);
    const matrix K = Kmat(n);
    const matrix L0 = lowutri(LDLt(exinv(mat11(a), n, t)));
    const matrix L1 = lowutri(LDLt(exinv(mat11(h + a), n, t)));
    const matrix U0 = (K * lowutri(LDLt((K * exinv(mat11(a), n, t)) * K))) * K;
    const matrix U1 = (K * lowutri(LDLt((K * exinv(mat11(h + a), n, t)) * K))) * K;
    const matrix dl = diffL(exinv, mat11(a), n, t, h);
    const matrix du = diffLK(exinv, mat11(a), n, t, h);
    for (int k = 0; k < n * n; ++k) {
        EXPECT_EQ(dl.data[k], (L1.data[k] - L0.data[k]) * (1.0 / h)) << k;
        EXPECT_EQ(du.data[k], (U1.data[k] - U0.data[k]) * (1.0 / h)) << k;
    }
}

}  // namespace
