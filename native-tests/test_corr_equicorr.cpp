// Tests of the equicorrelation estimating function UJ_equi_eval and of the
// forward-difference derivatives diffL and diffLK.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "correlation/clusters.h"
#include "correlation/partitioned.h"
#include "correlation/rootsearch.h"
#include "kelim_test.h"
#include "same_bits.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

struct terms {
    double term1, term2;
};

// The reference: the estimating function written out plainly from its
// definition, with the library's dense primitives only (exinv, LDLt,
// lowutri, Kmat, form_diag, extract_diag, transp and the matrix products),
// every factor rebuilt for every cluster and every product a full matrix
// product.  The implementation must match it bit for bit.
const double kH = 1e-6;

matrix plain_shifted(const matrix& A, double h) {
    matrix P = newmat(A.rows, 1);
    for (int k = 0; k < A.rows; ++k) P.data[k] = h + A.data[k * A.cols];
    return P;
}

matrix plain_diffL(const matrix& a, int n, const matrix& t) {
    const matrix L0 = lowutri(LDLt(exinv(a, n, t)));
    const matrix L1 = lowutri(LDLt(exinv(plain_shifted(a, kH), n, t)));
    return (L1 - L0) * (1.0 / kH);
}

matrix plain_diffLK(const matrix& a, int n, const matrix& t) {
    const matrix K = Kmat(n);
    const matrix M0 = (K * exinv(a, n, t)) * K;
    const matrix M1 = (K * exinv(plain_shifted(a, kH), n, t)) * K;
    const matrix U0 = (K * lowutri(LDLt(M0))) * K;
    const matrix U1 = (K * lowutri(LDLt(M1))) * K;
    return (U1 - U0) * (1.0 / kH);
}

// The dense factors of one cluster size at a, as the definition builds
// them for each cluster (the times do not enter: exinv ignores them).
struct plain_factors {
    matrix Ldot, D, Lt, Udot, K, Ds, Ut;
    plain_factors(const matrix& a, int n, const matrix& ti) {
        K = Kmat(n);
        Ldot = plain_diffL(a, n, ti);
        const matrix L = lowutri(LDLt(exinv(a, n, ti)));
        D = form_diag(extract_diag(LDLt(exinv(a, n, ti))));
        Udot = plain_diffLK(a, n, ti);
        const matrix Ls = lowutri(LDLt((K * exinv(a, n, ti)) * K));
        Ds = form_diag(extract_diag(LDLt((K * exinv(a, n, ti)) * K)));
        const matrix U = (K * Ls) * K;
        Lt = transp(L);
        Ut = transp(U);
    }
};

// The two terms of one cluster with residuals ri (n x 1), each chain
// multiplied from left to right.
terms plain_chains(const plain_factors& f, const matrix& ri) {
    const matrix rt = transp(ri);
    return {((((rt * f.Ldot) * f.D) * f.Lt) * ri).data[0],
            ((((((rt * f.Udot) * f.K) * f.Ds) * f.K) * f.Ut) * ri).data[0]};
}

terms plain_cluster(const matrix& ri, const matrix& ti, const matrix& a) {
    return plain_chains(plain_factors(a, ri.rows, ti), ri);
}

std::vector<terms> plain_terms(const matrix& e, const matrix& id, const matrix& t,
                               const matrix& a) {
    const int c = cluscount(id);
    const std::unique_ptr<matrix[]> r(split(e, id));
    const std::unique_ptr<matrix[]> tb(split(t, id));
    std::vector<terms> out;
    for (int i = 0; i < c; ++i) out.push_back(plain_cluster(r[i], tb[i], a));
    return out;
}

matrix plain_UJ_equi_eval(const matrix& e, const matrix& id, const matrix& t, const matrix& a) {
    double total = 0.0;
    for (const terms& x : plain_terms(e, id, t, a)) total = (x.term1 + x.term2) + total;
    return transp(make_row(total, 0.0, 0.0));
}

// The same bits, or both NaN: for a sum over clusters.  When two clusters
// give NaNs of different patterns (a NaN residual in one, 0 times an
// infinity in another), which of them a sum passes on is the compiler's
// choice of operand order, not a property of the algorithm; the terms of
// each cluster are compared bit for bit.
bool same_total(double x, double y) { return same_bits(x, y) || (x != x && y != y); }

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
    cases.push_back(
        {"mixed sizes in mixed order", clusters_of({3, 1, 5, 2, 5, 3, 4, 1, 7, 2}, 11)});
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
        s.e.data[1] = Inf;  // 0 * Inf terms are NaN in the plain products
        s.e.data[4] = NaN;
        s.e.data[6] = 1e200;  // overflows inside the products
        s.e.data[8] = -0.0;
        s.e.data[9] = 0.0;
        cases.push_back({"non-finite, huge and signed-zero residuals", s});
    }
    // r' U. overflows in one element; the exchange matrix after it has zeros
    // in that row, and 0 * Inf must reach the result as NaN.
    cases.push_back(
        {"an intermediate product overflows",
         sample{mat(3, 1, {1.7e308, 1.5, 2.5}), mat(3, 1, {1, 1, 1}), mat(3, 1, {0, 1, 2})}});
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
                EXPECT_TRUE(k == 0 ? same_total(got.data[k], want.data[k])
                                   : same_bits(got.data[k], want.data[k]))
                    << c.what << ", alpha " << al << ", row " << k << ": " << got.data[k] << " vs "
                    << want.data[k];
        }
}

// The fit's form is a canonical block sum: blocks of 1024 clusters, each
// UJ_equi_eval of its rows alone, added in block order; the same bits on 1
// and 4 threads (more clusters than are shared among threads), its block
// sums folded and finished the same; for at most 1024 clusters
// UJ_equi_eval's bits.
TEST(UJ_equi_eval, FitFormIsACanonicalBlockSumOnAnyThreads) {
    for (const int K : {900, 5000}) {
        std::vector<int> sizes;
        for (int k = 0; k < K; ++k) sizes.push_back(1 + (k * 7) % 6);
        const sample s = clusters_of(sizes, 23);
        clusters cl(s.id, {&s.e, &s.t});
        cl.group_by_size();
        const int blocks = (K + 1023) / 1024;
        for (double a : {-0.1, 0.3, 0.8}) {
            double want = 0.0;
            for (int b = 0; b < blocks; ++b) {
                const int c0 = b * 1024, c1 = std::min(K, c0 + 1024);
                const int r0 = cl.first()[c0];
                const int rows = cl.first()[c1 - 1] + cl.size()[c1 - 1] - r0;
                want = want + UJ_equi_eval(rowseg(s.e, r0, rows), rowseg(s.id, r0, rows),
                                           rowseg(s.t, r0, rows), 1.0, 2, mat11(a))
                                  .data[0];
            }
            const matrix one = equi_part(s.e, cl, s.t, 1.0, a, 1);
            const matrix four = equi_part(s.e, cl, s.t, 1.0, a, 4);
            std::vector<double> sums(static_cast<size_t>(blocks));
            equi_estimate_sums(s.e, cl, s.t, 1.0, a, 4, sums.data());
            double total = 0.0;
            for (double b : sums) total = total + b;
            EXPECT_TRUE(same_bits(one.data[0], want)) << K << ", " << a;
            EXPECT_TRUE(same_bits(four.data[0], one.data[0])) << K << ", " << a;
            EXPECT_TRUE(same_bits(equi_finish(&total, 1.0).data[0], one.data[0])) << K;
            if (K <= 1024)
                EXPECT_TRUE(
                    same_bits(UJ_equi_eval(s.e, s.id, s.t, 1.0, 2, mat11(a)).data[0], one.data[0]))
                    << a;
        }
    }
}

// The double nearest below 1 - h for which h + a rounds to exactly 1, so
// that exinv at a + h is singular while exinv at a is not.
double just_below_singular() {
    double a = 1.0 - kH;
    while (kH + a < 1.0) a = std::nextafter(a, 2.0);
    while (kH + a > 1.0) a = std::nextafter(a, 0.0);
    return a;
}

double from_bits(uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Every cluster size from 1 to 60 (in a scrambled order, some many times), at
// alphas across the whole line: inside (-1/(n-1), 1), at and next to the
// singular points 1 and -1/(n-1) of exinv (exactly singular for n - 1 a
// power of two), at alphas with zero pivots of the factorisations
// (-1/m), outside the range, and not finite.  Each cluster alone and the
// whole sample must give the reference's bits, for residuals that are
// ordinary, that include non-finite and extreme values, and that make the
// intermediate rows overflow or underflow.
TEST(UJ_equi_eval, BitIdenticalOverSizesAndAlphas) {
    std::vector<int> sizes;
    for (int n = 1; n <= 60; ++n) sizes.push_back((n * 37) % 61);  // 1..60 scrambled
    for (int n : {2, 5, 33, 60, 1, 17}) sizes.push_back(n);
    // Sizes shared by many clusters, interleaved: 17 of 6, 9 of 2, 8 of 13.
    for (int k = 0; k < 17; ++k) {
        sizes.push_back(6);
        if (k < 9) sizes.push_back(2);
        if (k < 8) sizes.push_back(13);
    }

    struct data_case {
        const char* what;
        sample s;
    };
    std::vector<data_case> cases;
    cases.push_back({"ordinary residuals", clusters_of(sizes, 31)});
    {
        sample s = clusters_of(sizes, 32);
        const double R_NA = from_bits(0x7ff00000000007a2ULL);  // R's NA_real_
        const double specials[] = {NaN, R_NA, Inf, -Inf, 1e300, -1.7e308, 4.9e-324, -0.0, 0.0};
        int row = 0, k = 0;
        for (size_t c = 0; c < sizes.size(); row += sizes[c], ++c)
            if (c % 2 == 1)
                s.e.data[row + (static_cast<int>(c) * 7) % sizes[c]] = specials[k++ % 9];
        cases.push_back({"non-finite and extreme residuals", s});
    }
    {
        sample s = clusters_of(sizes, 33);
        const double scales[] = {1e150, 1e-300, 1e154, 1.0, 1e100, 1e-160};
        int row = 0;
        for (size_t c = 0; c < sizes.size(); row += sizes[c], ++c)
            for (int j = 0; j < sizes[c]; ++j) s.e.data[row + j] *= scales[c % 6];
        cases.push_back({"residuals on scales that overflow and underflow", s});
    }

    const double below_one = just_below_singular();
    const double alphas[] = {0.3,       0.02,
                             0.7,       0.98,
                             -0.0,      0.0,
                             1e-300,  // inside
                             -1.0 / 59, std::nextafter(-1.0 / 59, 0.0),
                             -1.0 / 7,  // near -1/(n-1)
                             -1.0,      -0.5,
                             -0.25,     -0.125,
                             -0.0625,   -0.03125,  // exactly singular, zero pivots
                             -0.9,      -1.0 / 3,  // zero pivots in exact arithmetic
                             below_one, std::nextafter(1.0, 0.0),
                             1.0,       std::nextafter(1.0, 2.0),
                             1.5,       3.0,
                             -2.0,      1e200,
                             NaN,       Inf,
                             -Inf};
    for (double al : alphas) {
        const matrix a = mat11(al);
        std::map<int, plain_factors> factors;  // the reference's, per size at a
        for (const data_case& c : cases) {
            const sample& s = c.s;
            std::unique_ptr<matrix[]> r(split(s.e, s.id)), tb(split(s.t, s.id));
            double total = 0.0;
            for (size_t k = 0; k < sizes.size(); ++k) {
                auto f = factors.find(sizes[k]);
                if (f == factors.end())
                    f = factors.emplace(sizes[k], plain_factors(a, sizes[k], tb[k])).first;
                const terms want = plain_chains(f->second, r[k]);
                total = (want.term1 + want.term2) + total;
                const matrix one_id = newmat(sizes[k], 1);
                const double got = UJ_equi_eval(r[k], one_id, tb[k], 1.0, 2, a).data[0];
                const double expect = (want.term1 + want.term2) + 0.0;
                EXPECT_TRUE(same_bits(got, expect))
                    << c.what << ", alpha " << al << ", cluster " << k << " of size " << sizes[k]
                    << ": " << got << " vs " << expect;
            }
            const matrix got = UJ_equi_eval(s.e, s.id, s.t, 1.0, 2, a);
            EXPECT_TRUE(same_total(got.data[0], total))
                << c.what << ", alpha " << al << ": " << got.data[0] << " vs " << total;
            EXPECT_TRUE(same_bits(got.data[1], 0.0) && same_bits(got.data[2], 0.0));
        }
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

// The screening values hold their bounds against the evaluation over sizes,
// alphas (one next to the singular point) and residual scales, and are tight
// enough to decide the grid comparisons of a search; huge residuals give no
// bound.
TEST(equi_screen, WithinItsBoundsOfTheEvaluation) {
    std::vector<int> sizes;
    for (int k = 0; k < 300; ++k) sizes.push_back(1 + (k * 7) % 12);
    for (double scale : {1.0, 1e-150, 1e40}) {
        sample s = clusters_of(sizes, 42);
        for (int i = 0; i < s.e.rows; ++i) s.e.data[i] *= scale;
        clusters cl(s.id, {});
        cl.group_by_size();
        std::vector<double> a;
        for (int k = 0; k < 49; ++k) a.push_back(-0.05 + k * 0.021);
        a.push_back(just_below_singular());
        std::vector<double> v(a.size()), b(a.size());
        equi_screen(s.e, cl, s.t, 1.0, a.data(), static_cast<int>(a.size()), v.data(), b.data(), 1);
        for (size_t k = 0; k < a.size(); ++k) {
            const double exact = equi_part(s.e, cl, s.t, 1.0, a[k], 1).data[0];
            if (!std::isfinite(b[k])) continue;
            EXPECT_LE(std::fabs(exact - v[k]), b[k]) << scale << " at " << a[k];
            if (scale == 1.0 && k < 49) EXPECT_LT(b[k], 1e-6 * std::fabs(exact)) << a[k];
        }
        if (scale == 1.0) EXPECT_TRUE(std::isfinite(b[10]));
    }
    sample s = clusters_of(sizes, 7);
    s.e.data[5] = 1e70;
    clusters cl(s.id, {});
    cl.group_by_size();
    double a = 0.3, v, b;
    equi_screen(s.e, cl, s.t, 1.0, &a, 1, &v, &b, 1);
    EXPECT_TRUE(std::isinf(b));
}

// The equicorrelation estimating function on a partition, as the fit's
// root search sees it, with or without its screening values.
class equi_function : public estimating_function {
public:
    equi_function(const sample& s, const clusters& cl, bool screened)
        : s_(s), cl_(cl), screened_(screened) {}
    matrix at(double a, int threads) const override {
        return equi_part(s_.e, cl_, s_.t, 1.0, a, threads);
    }
    bool screen(const double* a, int count, double* v, double* b, int) const override {
        if (!screened_) return false;
        equi_screen(s_.e, cl_, s_.t, 1.0, a, count, v, b, 1);
        return true;
    }

private:
    const sample& s_;
    const clusters& cl_;
    bool screened_;
};

// The search makes the same steps to the same bits with the screened grid:
// on residuals with a root inside the grid, on residuals for which U is zero
// at every point (every point in question), and on residuals whose values
// are all above the grid's cap of 100000.
TEST(equi_screen, SearchGivesTheBitsOfTheFullGrid) {
    std::vector<int> sizes;
    for (int k = 0; k < 400; ++k) sizes.push_back(2 + (k * 5) % 7);
    for (double scale : {1.0, 0.0, 1e4}) {
        sample s = clusters_of(sizes, 11);
        // Shared cluster effects, so that the root is well inside (0, 1).
        for (int i = 0; i < s.e.rows; ++i)
            s.e.data[i] = scale * (s.e.data[i] + 0.8 * std::sin(s.id.data[i]));
        clusters cl(s.id, {});
        cl.group_by_size();
        const equi_function full(s, cl, false), screened(s, cl, true);
        for (int threads : {1, 3}) {
            search_report r1, r2;
            const matrix a = secant_search(full, 0.02, 0.98, 49, 0.01, 1e-9, 1, threads, &r1);
            const matrix b = secant_search(screened, 0.02, 0.98, 49, 0.01, 1e-9, 1, threads, &r2);
            for (int k = 0; k < 4; ++k)
                EXPECT_TRUE(same_bits(a.data[k], b.data[k]) ||
                            (a.data[k] != a.data[k] && b.data[k] != b.data[k]))
                    << scale << " row " << k << ": " << a.data[k] << " vs " << b.data[k];
            EXPECT_EQ(r1.grid_miss, r2.grid_miss) << scale;
            EXPECT_EQ(r1.step_limit, r2.step_limit) << scale;
            if (scale == 1.0) EXPECT_GT(a.data[0], 0.05);
            if (scale == 1e4) EXPECT_TRUE(r1.grid_miss);
        }
    }
}
