// test_build.cpp -- make_row, extract_diag, form_diag, vec2diag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelim_test.h"

namespace {

// Shapes are asserted before the loop, so a result of the wrong size is never read past its end. A
// failed ASSERT returns from this helper alone, and the calling test goes on to its next case.
// Elements must be equal as numbers, with no tolerance.
void expect_equal(const matrix& got, const matrix& want) {
    ASSERT_EQ(got.rows, want.rows);
    ASSERT_EQ(got.cols, want.cols);
    for (int i = 0; i < length(want); ++i) EXPECT_EQ(got.data[i], want.data[i]) << "element " << i;
}

// Distinct values, so that a misplaced or repeated argument shows.
double v(int i) { return i + 0.25 * i * i; }

}  // namespace

// Every overload, including those joined from pieces of at most six.
TEST(MakeRow, EveryOverloadHoldsItsArgumentsInOrder) {
    // The loop below relies on this order: the row built from n arguments stands at index n - 1.
    const matrix rows[] = {
        make_row(v(1)),
        make_row(v(1), v(2)),
        make_row(v(1), v(2), v(3)),
        make_row(v(1), v(2), v(3), v(4)),
        make_row(v(1), v(2), v(3), v(4), v(5)),
        make_row(v(1), v(2), v(3), v(4), v(5), v(6)),
        make_row(v(1), v(2), v(3), v(4), v(5), v(6), v(7)),
        make_row(v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8)),
        make_row(v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), v(9)),
        make_row(v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), v(9), v(10)),
        make_row(v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), v(9), v(10), v(11)),
        make_row(v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), v(9), v(10), v(11), v(12)),
        make_row(v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), v(9), v(10), v(11), v(12),
                 v(13)),
        make_row(v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), v(9), v(10), v(11), v(12),
                 v(13), v(14)),
        make_row(v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), v(9), v(10), v(11), v(12),
                 v(13), v(14), v(15)),
        make_row(v(1), v(2), v(3), v(4), v(5), v(6), v(7), v(8), v(9), v(10), v(11), v(12),
                 v(13), v(14), v(15), v(16)),
    };
    // For n = 3 the row must be 1 x 3 and hold v(1), v(2), v(3) = 1.25, 3, 5.25.
    for (int n = 1; n <= 16; ++n) {
        SCOPED_TRACE(n);
        const matrix& r = rows[n - 1];
        ASSERT_EQ(r.rows, 1);
        ASSERT_EQ(r.cols, n);
        for (int j = 0; j < n; ++j) EXPECT_EQ(r.data[j], v(j + 1)) << "element " << j;
    }
}

// The calls under test run while the table is being built; the loop only compares. Empty input has
// its own shapes: extracting from 0 x 0 gives a 0 x 1 column, while forming from 1 x 0 or 0 x 4
// gives 0 x 0.
TEST(Diagonals, ExtractAndForm) {
    struct Case {
        const char* what;
        matrix got, want;
    } cases[] = {
        {"extract 3 x 3", extract_diag(mat(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9})),
         mat(3, 1, {1, 5, 9})},
        {"extract 1 x 1", extract_diag(mat(1, 1, {-2})), mat(1, 1, {-2})},
        {"extract 0 x 0", extract_diag(matrix()), newmat(0, 1)},
        {"form from row", form_diag(mat(1, 3, {1, 2, 3})),
         mat(3, 3, {1, 0, 0, 0, 2, 0, 0, 0, 3})},
        {"form from column", form_diag(mat(3, 1, {1, 2, 3})),
         mat(3, 3, {1, 0, 0, 0, 2, 0, 0, 0, 3})},
        {"form 1 x 1", form_diag(mat(1, 1, {5})), mat(1, 1, {5})},
        {"form 0 x 0", form_diag(matrix()), matrix()},
        {"form 1 x 0", form_diag(newmat(1, 0)), matrix()},
        {"form 0 x 4", form_diag(newmat(0, 4)), matrix()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_equal(c.got, c.want);
    }
    // Both matrices are made outside the lambdas because a failing call jumps out of them. The 2 x
    // 3 is not square (code 14), and the 2 x 2 is neither a row nor a column (code 15).
    const matrix wide = newmat(2, 3), square = newmat(2, 2);
    EXPECT_EQ(kelim_code([&] { extract_diag(wide); }), 14);
    EXPECT_EQ(kelim_code([&] { form_diag(square); }), 15);
}

// Unlike form_diag, vec2diag answers a wrong shape with a message on stderr and an empty matrix,
// so no recovery point is set up here.
TEST(Vec2diag, VectorsAndTheMessage) {
    const std::string message = "Kelim: vec2diag: need arg with 1 row or 1 col\n";
    const matrix diag3 = mat(3, 3, {1, 0, 0, 0, 2, 0, 0, 0, 3});
    struct Case {
        const char* what;
        matrix arg, want, arg_after;
        std::string printed;
    } cases[] = {
        // A row argument is left transposed into a column.
        {"row", mat(1, 3, {1, 2, 3}), diag3, mat(3, 1, {1, 2, 3}), ""},
        {"column", mat(3, 1, {1, 2, 3}), diag3, mat(3, 1, {1, 2, 3}), ""},
        {"1 x 1", mat(1, 1, {4}), mat(1, 1, {4}), mat(1, 1, {4}), ""},
        {"2 x 2", mat(2, 2, {1, 2, 3, 4}), matrix(), mat(2, 2, {1, 2, 3, 4}), message},
        {"0 x 0", matrix(), matrix(), matrix(), message},
    };
    // The reference is not const because vec2diag may change the shape of its argument.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Capture is started and ended within each case, so a message is matched to the call that
        // printed it.
        testing::internal::CaptureStderr();
        matrix got = vec2diag(c.arg);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed);
        expect_equal(got, c.want);
        // Checked after the call: the 1 x 3 row must now be 3 x 1 with the same elements, and a
        // rejected 2 x 2 must be unchanged.
        expect_equal(c.arg, c.arg_after);
    }
}
