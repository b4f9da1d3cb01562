// Tests of the M-dependent working correlations: Toep_stat and statinv
// (stationary) and Band_unstr (non-stationary), against hand-derived values.
#include <gtest/gtest.h>

#include <cmath>

#include "kelim_test.h"

namespace {

// Clusters with times (0, 1, 2) and (0, 2), residuals (1, 2, 3) and (4, 5).
struct lag_example {
    matrix e = mat(5, 1, {1, 2, 3, 4, 5});
    matrix id = mat(5, 1, {1, 1, 1, 2, 2});
    // Cluster 2 skips time 1, so its two adjacent rows form a pair at lag 2: lags come from the
    // times, not from row positions.
    matrix t = mat(5, 1, {0, 1, 2, 0, 2});
};

TEST(Toep_stat, PairSumsPerLagOverTheirCountsLessP) {
    const lag_example x;
    // Lag 1: 1*2 + 2*3 = 8 over 2 pairs; lag 2: 1*3 + 4*5 = 23 over 2 pairs.
    const matrix p0 = Toep_stat(x.e, x.id, x.t, 1.0, 0, mat11(2), 0.0, 0);
    ASSERT_EQ(p0.rows, 3);
    // Element k belongs to lag k, and lag 0 is 1 by definition, not an estimate.
    EXPECT_EQ(p0.data[0], 1.0);
    EXPECT_EQ(p0.data[1], 4.0);
    EXPECT_EQ(p0.data[2], 11.5);
    // p = 1 and scale 2: 8 / (2 * 1), 23 / (2 * 1); M = 1 keeps lag 1 only.
    const matrix p1 = Toep_stat(x.e, x.id, x.t, 2.0, 1, mat11(2), 0.0, 0);
    EXPECT_EQ(p1.data[1], 4.0);
    EXPECT_EQ(p1.data[2], 11.5);
    const matrix m1 = Toep_stat(x.e, x.id, x.t, 1.0, 0, mat11(1), 0.0, 0);
    ASSERT_EQ(m1.rows, 2);
    EXPECT_EQ(m1.data[1], 4.0);
    // A lag that no pair shows: 0.
    const matrix m4 = Toep_stat(x.e, x.id, x.t, 1.0, 0, mat11(4), 0.0, 0);
    // No pair is more than 2 apart, so with p = 0 the divisor at lags 3 and 4 would be 0 and a
    // plain quotient NaN.
    EXPECT_EQ(m4.data[3], 0.0);
    EXPECT_EQ(m4.data[4], 0.0);
}

TEST(Toep_stat, ALagBoundThatIsNoWholeNumberFailsWithCode30) {
    const lag_example x;
    for (double m : {-1.0, 1.5, std::nan("")}) {
        // Built outside the lambdas because a failure jumps out of the call, which must own no
        // matrix then.
        const matrix a0 = mat11(m);
        EXPECT_EQ(kelim_code([&] { Toep_stat(x.e, x.id, x.t, 1.0, 0, a0, 0.0, 0); }), 30) << m;
        EXPECT_EQ(kelim_code([&] { Band_unstr(x.e, x.id, x.t, 1.0, 0, a0, 0.0, 0); }), 30) << m;
    }
}

TEST(statinv, InvertsTheBandedToeplitzMatrixAtTheClusterTimes) {
    // Times (0, 1, 3), M = 2: lag 1 -> 0.5, lag 2 -> 0.25, lag 3 -> 0.
    const matrix a = mat(3, 1, {1, 0.5, 0.25});
    // Only the column a carries the bound: its three rows mean M = 2.
    const matrix inv = statinv(a, 3, mat(3, 1, {0, 1, 3}));
    const matrix R = mat(3, 3, {1, 0.5, 0, 0.5, 1, 0.25, 0, 0.25, 1});
    const matrix I = inv * R;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(I.data[i * 3 + j], i == j ? 1.0 : 0.0, 1e-14);
}

TEST(Band_unstr, TheUnstructuredEstimatesCutToTheBand) {
    const lag_example x;
    // p must be 0 here: one cluster alone observes time 1, so p = 1 would fail with code 65.
    const matrix U = Heidel_unstr(x.e, x.id, x.t, 1.0, 0, mat11(0), 0.0, 0);
    // M = 0 leaves the diagonal, M = 1 also clears the two corner cells (23 / 2 = 11.5 in U), and
    // 2 and 5 keep the whole 3 x 3 matrix.
    for (int M : {0, 1, 2, 5}) {
        const matrix B = Band_unstr(x.e, x.id, x.t, 1.0, 0, mat11(M), 0.0, 0);
        ASSERT_EQ(B.rows, U.rows);
        for (int a = 0; a < U.rows; ++a)
            for (int b = 0; b < U.cols; ++b) {
                const double u = U.data[a * U.cols + b];
                EXPECT_EQ(B.data[a * U.cols + b], std::abs(a - b) <= M ? u : 0.0)
                    << "M " << M << " cell " << a << ", " << b;
            }
    }
}

}  // namespace
