// Tests of the fixed working correlation: fixed_corr returns the matrix of
// the starting parameters on every call, whatever the residuals, and its
// row of the model table.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/models.h"
#include "kelim_test.h"

namespace {

TEST(fixed_corr, TheStartingColumnAsAMatrixColumnByColumn) {
    // Column-major 2 x 2 (1, 0.3; 0.2, 1) as R passes it.
    const matrix a0 = mat(4, 1, {1, 0.2, 0.3, 1});
    const matrix e = mat(3, 1, {5, -1, 2}), id = mat(3, 1, {1, 1, 2}), t = mat(3, 1, {0, 1, 0});
    for (double scale : {1.0, 7.5}) {
        const matrix R = fixed_corr(e, id, t, scale, 2, a0, 0.0, 0);
        ASSERT_EQ(R.rows, 2);
        ASSERT_EQ(R.cols, 2);
        const double expected[] = {1, 0.3, 0.2, 1};
        for (int k = 0; k < 4; ++k) EXPECT_EQ(R.data[k], expected[k]) << k;
    }
}

TEST(fixed_corr, AStartingColumnThatIsNoSquareFailsWithCode30) {
    const matrix a0 = mat(3, 1, {1, 0.5, 1}), e = mat(1, 1, {0});
    EXPECT_EQ(kelim_code([&] { fixed_corr(e, e, e, 1.0, 1, a0, 0.0, 0); }), 30);
}

TEST(fixed_corr, TheModelRowReadsTimesAndKeepsTheWholeMatrix) {
    const corr_model* m = corr_model_for(9);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->closed_form, fixed_corr);
    EXPECT_EQ(m->inverse, unstrinv);
    EXPECT_TRUE(m->whole_parameter && m->inverse_reads_times);
    EXPECT_EQ(corr_model_for(corr_model_count() + 1), nullptr);
}

}  // namespace
