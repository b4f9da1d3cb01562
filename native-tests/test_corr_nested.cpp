// Tests of the nested exchangeable working correlation: Nest_exch and
// nestinv, against hand-derived values.
#include <gtest/gtest.h>

#include "kelim_test.h"

namespace {

TEST(Nest_exch, PairSumsWithinAndBetweenNestsOverTheirCountsLessP) {
    // Cluster 1: nests (0, 0, 1) with residuals (1, 2, 3); cluster 2: nests
    // (0, 1, 1) with residuals (4, 5, 6).  Within: 1*2 + 5*6 = 32 over 2
    // pairs; between: 1*3 + 2*3 + 4*5 + 4*6 = 53 over 4 pairs.
    const matrix e = mat(6, 1, {1, 2, 3, 4, 5, 6});
    const matrix id = mat(6, 1, {1, 1, 1, 2, 2, 2});
    const matrix t = mat(6, 1, {0, 0, 1, 0, 1, 1});
    const matrix a = Nest_exch(e, id, t, 1.0, 0, mat11(0), 0.0, 0);
    ASSERT_EQ(a.rows, 2);
    EXPECT_EQ(a.data[0], 16.0);
    EXPECT_EQ(a.data[1], 13.25);
    const matrix b = Nest_exch(e, id, t, 2.0, 1, mat11(0), 0.0, 0);
    EXPECT_EQ(b.data[0], 32.0 / (2.0 * 1.0));
    EXPECT_EQ(b.data[1], 53.0 / (2.0 * 3.0));
    // One nest per cluster: no pairs between nests, alpha_2 = 0.
    const matrix one = Nest_exch(e, id, mat(6, 1, {0, 0, 0, 0, 0, 0}), 1.0, 0, mat11(0), 0, 0);
    EXPECT_EQ(one.data[1], 0.0);
}

TEST(nestinv, InvertsTheNestedExchangeableMatrix) {
    const matrix a = mat(2, 1, {0.5, 0.2});
    const matrix inv = nestinv(a, 3, mat(3, 1, {0, 0, 1}));
    const matrix R = mat(3, 3, {1, 0.5, 0.2, 0.5, 1, 0.2, 0.2, 0.2, 1});
    const matrix I = inv * R;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(I.data[i * 3 + j], i == j ? 1.0 : 0.0, 1e-14);
}

}  // namespace
