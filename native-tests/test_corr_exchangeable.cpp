// Tests of the exchangeable working correlation: LZ_exchalp and exinv.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kelim_test.h"

namespace {

// Checks the estimate of one common within-cluster correlation, and the inverse of the matrix that
// correlation defines, against values worked out by hand. The estimate is the sum of residual
// products over within-cluster pairs, divided by the scale times the pair count less the number of
// coefficients. The inverse is compared with exact elements or multiplied by a matrix built here,
// which must give the identity. Degenerate inputs pin down signed zero, NaN, non-finite elements
// and a failure code.
const double NaN = std::numeric_limits<double>::quiet_NaN();

// The n x n exchangeable correlation matrix: 1 on the diagonal, a elsewhere.
matrix exchangeable(int n, double a) {
    matrix R = newmat(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) R.data[i * n + j] = i == j ? 1.0 : a;
    return R;
}

TEST(LZ_exchalp, TwoClusterExampleGivesTenThirds) {
    // Pair sums 2 + 3 + 6 = 11 and -1, pair counts 3 + 1 = 4, p = 1.
    const matrix e = mat(5, 1, {1, 2, 3, 1, -1});
    const matrix id = mat(5, 1, {1, 1, 1, 2, 2});
    const matrix t = newmat(5, 1);
    EXPECT_EQ(LZ_exchalp(e, id, t, 1.0, 1, mat11(0.0), 0.0, 0).data[0], 10.0 / 3.0);
    // The scale divides; the unread arguments change nothing.
    const matrix junk_t = mat(5, 1, {NaN, 9, -4, 2, 7});
    EXPECT_EQ(LZ_exchalp(e, id, junk_t, 2.0, 1, mat11(0.9), 5.0, 7).data[0], 10.0 / 6.0);
    // Two coefficients leave 4 - 2 degrees of freedom.
    EXPECT_EQ(LZ_exchalp(e, id, t, 1.0, 2, mat11(0.0), 0.0, 0).data[0], 5.0);
}

TEST(LZ_exchalp, ClustersAreRunsOfAdjacentIdentifiers) {
    // (1, 1, 2, 1) is three clusters: only the first pair counts, 6 / (1 - 0).
    const matrix e = mat(4, 1, {2, 3, 5, 7});
    const matrix id = mat(4, 1, {1, 1, 2, 1});
    // Grouping by value instead would join the 2, 3 and 7 and give (6 + 14 + 21) / 3. With p = 0
    // the single adjacent pair leaves a divisor of 1.
    const matrix m = LZ_exchalp(e, id, newmat(4, 1), 1.0, 0, mat11(0.0), 0.0, 0);
    ASSERT_EQ(m.rows, 1);
    ASSERT_EQ(m.cols, 1);
    EXPECT_EQ(m.data[0], 6.0);
}

TEST(LZ_exchalp, OnlySingleRowClusters) {
    const matrix e = mat(3, 1, {1, 2, 3});
    const matrix id = mat(3, 1, {1, 2, 3});
    const matrix t = newmat(3, 1);
    const double a = LZ_exchalp(e, id, t, 1.5, 1, mat11(0.0), 0.0, 0).data[0];
    // Negative zero compares equal to 0.0, so the sign needs its own check.
    EXPECT_EQ(a, 0.0);
    EXPECT_TRUE(std::signbit(a));  // 0 / (phi * (0 - p))
    // With p = 0 the divisor is 1.5 * 0, so the result is 0 / 0.
    EXPECT_TRUE(std::isnan(LZ_exchalp(e, id, t, 1.5, 0, mat11(0.0), 0.0, 0).data[0]));
}

TEST(LZ_exchalp, MalformedIdentifiersFailInThePartition) {
    const matrix e = mat(3, 1, {1, 2, 3});
    const matrix two_cols = newmat(3, 2);
    const matrix t = newmat(3, 1);
    const matrix a0 = mat11(0.0);
    EXPECT_EQ(kelim_code([&] { LZ_exchalp(e, two_cols, t, 1.0, 1, a0, 0.0, 0); }), 5);
}

TEST(exinv, ThreeByThreeAtOneHalf) {
    // den = 2 * 0.25 - 0.5 - 1 = -1: diagonal 1.5, off-diagonal -0.5, exactly.
    const matrix Q = exinv(mat11(0.5), 3, newmat(3, 1));
    // These values are all exact in binary, which is why this test can compare without a
    // tolerance.
    const matrix expected = mat(3, 3, {1.5, -0.5, -0.5, -0.5, 1.5, -0.5, -0.5, -0.5, 1.5});
    ASSERT_EQ(Q.rows, 3);
    ASSERT_EQ(Q.cols, 3);
    for (int k = 0; k < 9; ++k) EXPECT_EQ(Q.data[k], expected.data[k]) << k;
    const matrix I = Q * exchangeable(3, 0.5);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(I.data[i * 3 + j], i == j ? 1.0 : 0.0);
}

TEST(exinv, InvertsTheExchangeableMatrix) {
    const int sizes[] = {1, 2, 4, 7};
    // The lower limit for an invertible positive definite matrix is -1/(n-1), about -0.167 at n =
    // 7, so -0.12 suits every size here.
    const double alphas[] = {-0.12, 0.0, 0.3, 0.85};
    for (int n : sizes)
        for (double a : alphas) {
            const matrix P = exinv(mat11(a), n, newmat(n, 1)) * exchangeable(n, a);
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j)
                    EXPECT_NEAR(P.data[i * n + j], i == j ? 1.0 : 0.0, 1e-12)
                        << "n=" << n << " a=" << a;
        }
}

TEST(exinv, SingularParametersGiveNonFiniteElements) {
    // den vanishes at a = 1 and at a = -1/(n-1); nothing is raised.
    const matrix at_one = exinv(mat11(1.0), 3, newmat(3, 1));
    // For n = 3 the second root is -1/2: 2 * 0.25 + 0.5 - 1 = 0.
    const matrix at_neg = exinv(mat11(-0.5), 3, newmat(3, 1));
    for (int k = 0; k < 9; ++k) {
        EXPECT_FALSE(std::isfinite(at_one.data[k])) << k;
        EXPECT_FALSE(std::isfinite(at_neg.data[k])) << k;
    }
}

TEST(exinv, OneObservationIsOneAndTimesAreNotRead) {
    // The NaN time would show up in the result if it entered the arithmetic.
    const matrix one = exinv(mat11(0.37), 1, mat(1, 1, {NaN}));
    ASSERT_EQ(one.rows, 1);
    EXPECT_EQ(one.data[0], 1.0);
    EXPECT_EQ(exinv(mat11(0.2), 0, newmat(0, 1)).rows, 0);
}

}  // namespace
