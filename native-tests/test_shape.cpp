// test_shape.cpp -- submat, corner, delete_row/col, joining, plug, col_1s, seq,
// Msort_on_col, operator++, the element-wise transforms and operator^.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "kelim_test.h"

namespace {

// Element-by-element equality; NaN matches NaN.
void expect_equal(const matrix& got, const matrix& want) {
    // A failed ASSERT leaves only this helper, not the calling test, but that is enough to keep
    // the loop below from reading elements of a matrix of another size.
    ASSERT_EQ(got.rows, want.rows);
    ASSERT_EQ(got.cols, want.cols);
    for (int i = 0; i < length(want); ++i) {
        // NaN differs from itself under ==, so it needs a test of its own. The == of the other
        // branch also takes -0.0 for 0.0, so a test that cares about the sign of a zero must check
        // it separately.
        if (std::isnan(want.data[i]))
            EXPECT_TRUE(std::isnan(got.data[i])) << "element " << i;
        else
            EXPECT_EQ(got.data[i], want.data[i]) << "element " << i;
    }
}

// Both matrices are worked out while the list of cases is built, so every operation in a list has
// run before the first comparison.
struct ValueCase {
    const char* what;
    matrix got, want;
};

void check_all(const std::vector<ValueCase>& cases) {
    for (const ValueCase& c : cases) {
        // expect_equal reports only sizes and element numbers; the trace adds the name of the case
        // to its failures.
        SCOPED_TRACE(c.what);
        expect_equal(c.got, c.want);
    }
}

// The call is stored, not made, when the list is built, so that kelim_code can run it and return
// its code. The lambdas hold references to the test's matrices, which must outlive the check.
struct CodeCase {
    const char* what;
    std::function<void()> call;
    int code;
};

void check_codes(const std::vector<CodeCase>& cases) {
    for (const CodeCase& c : cases) EXPECT_EQ(kelim_code(c.call), c.code) << c.what;
}

// 4 x 5, element (i, j) = 10 i + j.
matrix grid45() {
    // Each value names its own place in the row-major data: 24 is row 2, column 4. The expected
    // matrices below can be read off this way.
    matrix x = newmat(4, 5);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 5; ++j) x.data[i * 5 + j] = 10 * i + j;
    return x;
}

}  // namespace

TEST(Submat, Selects) {
    const matrix x = grid45();
    // Indices may come as a row or a column, in any order and with repeats. For {2.9, -0.5} by
    // {4.99} the indices become rows 2 and 0 and column 4, hence 24 and 4; -0.5 becomes 0 and so
    // does not count as negative. An int in place of a matrix takes the whole side, whatever its
    // value.
    check_all({
        {"column R, one C", x.submat(mat(2, 1, {2, 0}), mat(1, 1, {1})), mat(2, 1, {21, 1})},
        {"truncation toward zero", x.submat(mat(1, 2, {2.9, -0.5}), mat(1, 1, {4.99})),
         mat(2, 1, {24, 4})},
        {"repeated, unsorted", x.submat(mat(1, 3, {3, 0, 3}), mat(2, 1, {4, 1})),
         mat(3, 2, {34, 31, 4, 1, 34, 31})},
        {"no row indices", x.submat(newmat(1, 0), mat(1, 2, {0, 1})), newmat(0, 2)},
        {"every row, int ignored", x.submat(7, mat(1, 2, {4, 0})),
         mat(4, 2, {4, 0, 14, 10, 24, 20, 34, 30})},
        {"every row, int 0", x.submat(0, mat(1, 2, {4, 0})), x.submat(7, mat(1, 2, {4, 0}))},
        {"every column", x.submat(mat(1, 1, {2}), -3), mat(1, 5, {20, 21, 22, 23, 24})},
        {"every row of a 0-row matrix", newmat(0, 3).submat(0, mat(1, 1, {2})), newmat(0, 1)},
    });
}

// Shape checks (41, 42) before range checks (43, 44), and those before the
// negative-index checks (54, 55).
TEST(Submat, Codes) {
    const matrix x = grid45();
    const matrix ok = mat(1, 1, {1});
    const matrix sq = newmat(2, 2);
    // The valid rows are 0 to 3 and the valid columns 0 to 4, so 4 and 5 are the first indices out
    // of range. 1e300 fits no int, so its range has to be tested while it is still a double.
    const matrix row4 = mat(1, 1, {4}), col5 = mat(1, 1, {5}), huge = mat(1, 1, {1e300});
    // The bad index comes second, after a valid 0, so a check of the first element alone would
    // miss it.
    const matrix neg = mat(2, 1, {0, -1});
    // Calls with two faults pin the order of the checks, since only the code of the earlier one
    // comes out. With an int on one side, the codes of the other side stay the same.
    check_codes({
        {"R 2 x 2", [&] { x.submat(sq, ok); }, 41},
        {"C 2 x 2", [&] { x.submat(ok, sq); }, 42},
        {"R 2 x 2 before C 2 x 2", [&] { x.submat(sq, sq); }, 41},
        {"C shape before R range", [&] { x.submat(row4, sq); }, 42},
        {"R index = row count", [&] { x.submat(row4, ok); }, 43},
        {"R index huge", [&] { x.submat(huge, ok); }, 43},
        {"C index = column count", [&] { x.submat(ok, col5); }, 44},
        {"R range before C range", [&] { x.submat(row4, col5); }, 43},
        {"R negative", [&] { x.submat(neg, ok); }, 54},
        {"C negative", [&] { x.submat(ok, neg); }, 55},
        {"C range before R negative", [&] { x.submat(neg, col5); }, 44},
        {"R negative before C negative", [&] { x.submat(neg, neg); }, 54},
        {"int, C shape", [&] { x.submat(0, sq); }, 42},
        {"int, C range", [&] { x.submat(0, col5); }, 44},
        {"int, C negative", [&] { x.submat(0, neg); }, 55},
        {"R shape, int", [&] { x.submat(sq, 0); }, 41},
        {"R range, int", [&] { x.submat(row4, 0); }, 43},
        {"R negative, int", [&] { x.submat(neg, 0); }, 54},
    });
}

TEST(Corner, TopLeftPart) {
    const matrix x = grid45();
    // A count of zero is a valid request, and the other count is kept: 4 x 0 still has 4 rows.
    check_all({
        {"2 x 3", corner(x, 2, 3), mat(2, 3, {0, 1, 2, 10, 11, 12})},
        {"whole", corner(x, 4, 5), x},
        {"0 x 0", corner(x, 0, 0), matrix()},
        {"4 x 0", corner(x, 4, 0), newmat(4, 0)},
    });
    check_codes({
        {"too many rows", [&] { corner(x, 5, 1); }, 58},
        {"too many columns", [&] { corner(x, 1, 6); }, 58},
        {"negative rows", [&] { corner(x, -1, 1); }, 58},
        {"negative columns", [&] { corner(x, 1, -1); }, 58},
    });
}

TEST(DeleteRowCol, Removes) {
    const matrix x = mat(3, 2, {1, 2, 3, 4, 5, 6});
    const matrix w = mat(2, 3, {1, 2, 3, 4, 5, 6});
    // An index that matches no row does not fail: the result is still one row shorter and holds
    // the leading rows, so both 5 and -1 drop the last row of the three.
    check_all({
        {"row 0", delete_row(x, 0), mat(2, 2, {3, 4, 5, 6})},
        {"row 1", delete_row(x, 1), mat(2, 2, {1, 2, 5, 6})},
        {"row 2", delete_row(x, 2), mat(2, 2, {1, 2, 3, 4})},
        {"row beyond: first rows kept", delete_row(x, 5), mat(2, 2, {1, 2, 3, 4})},
        {"row negative: first rows kept", delete_row(x, -1), mat(2, 2, {1, 2, 3, 4})},
        {"col 0", delete_col(w, 0), mat(2, 2, {2, 3, 5, 6})},
        {"col 1", delete_col(w, 1), mat(2, 2, {1, 3, 4, 6})},
        {"col beyond: last dropped", delete_col(w, 7), mat(2, 2, {1, 2, 4, 5})},
        {"2 x 0 minus a row", delete_row(newmat(2, 0), 0), newmat(1, 0)},
    });
    // At least two rows, or two columns, are needed, so that one remains. The other dimension may
    // be zero, as in the 2 x 0 case above.
    const matrix one_row = newmat(1, 4), no_rows = newmat(0, 4), one_col = newmat(4, 1);
    check_codes({
        {"delete_row of 1 x 4", [&] { delete_row(one_row, 0); }, 12},
        {"delete_row of 0 x 4", [&] { delete_row(no_rows, 0); }, 12},
        {"delete_col of 4 x 1", [&] { delete_col(one_col, 0); }, 11},
    });
    // Only the column count matters to delete_col.
    expect_equal(delete_col(no_rows, 1), newmat(0, 3));
}

TEST(Join, SideBySideAndStacked) {
    const matrix a23 = mat(2, 3, {1, 2, 3, 4, 5, 6});
    const matrix b33 = mat(3, 3, {7, 8, 9, 10, 11, 12, 13, 14, 15});
    const matrix b21 = mat(2, 1, {-1, -2});
    // A left operand without elements is passed over even when its shape does not match: 0 x 5
    // beside 2 x 1 gives the 2 x 1. The right operand gets no such exception when stacking: 0 x 3
    // passes because its 3 columns match, and 0 x 0 fails below.
    check_all({
        {"|| empty left", matrix() || b33, b33},
        {"|| 0 x 5 left", newmat(0, 5) || b21, b21},
        {"|| 2 x 0 left", newmat(2, 0) || b21, b21},
        {"||", a23 || b21, mat(2, 4, {1, 2, 3, -1, 4, 5, 6, -2})},
        {"/ empty left", matrix() / b21, b21},
        {"/ 3 x 0 left", newmat(3, 0) / b21, b21},
        {"/", a23 / b33,
         mat(5, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})},
        {"/ 0-row right", a23 / newmat(0, 3), a23},
    });
    const matrix b32 = newmat(3, 2);
    // The results are discarded; only the failure counts. As an overloaded operator, || evaluates
    // both operands, with no short circuit.
    check_codes({
        {"|| 2 x 3 with 3 x 3", [&] { a23 || b33; }, 8},
        {"/ 2 x 3 over 3 x 2", [&] { a23 / b32; }, 9},
        {"/ 2 x 3 over 0 x 0", [&] { a23 / matrix(); }, 9},
    });
}

TEST(Plug, PlacesBlock) {
    const matrix p = mat(2, 2, {1, 2, 3, 4});
    matrix t = newmat(3, 3);
    // The block's top left element goes to (1, 1), and its 2 rows and 2 columns just reach the
    // edge of the 3 x 3 target.
    plug(p, t, 1, 1);
    expect_equal(t, mat(3, 3, {0, 0, 0, 0, 1, 2, 0, 3, 4}));
    // Only the covered element changes; the block placed before stays.
    plug(mat(1, 1, {9}), t, 0, 2);
    expect_equal(t, mat(3, 3, {0, 0, 9, 0, 1, 2, 0, 3, 4}));
    const matrix before = t;
    // The fit compares position plus block size with the target: row 2 + 2 = 4 exceeds 3, hence
    // 31. At (-1, 0) the sum is 1, which fits, so the negative position is caught by its own
    // check, 57. At (-1, 2) the columns already fail.
    struct Case {
        int row, col, code;
    } cases[] = {
        {2, 2, 31}, {0, 2, 31}, {2, 0, 31},
        {-1, 0, 57}, {0, -1, 57},
        {-1, 2, 31},  // the fit is tested first
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kelim_code([&] { plug(p, t, c.row, c.col); }), c.code)
            << "at (" << c.row << ", " << c.col << ")";
        // A refused plug must not have written part of the block.
        expect_equal(t, before);
    }
}

TEST(Builders, Col1sAndSeq) {
    // The end is included only when a step lands on it: seq(1, 9, 3) stops at 7 because 10 would
    // pass 9. Equal ends give one element whatever the step, even 0 or one of the wrong sign.
    check_all({
        {"col_1s(3)", col_1s(3), mat(3, 1, {1, 1, 1})},
        {"col_1s(0)", col_1s(0), newmat(0, 1)},
        {"seq(1, 10, 3)", seq(1, 10, 3), mat(1, 4, {1, 4, 7, 10})},
        {"seq(1, 9, 3)", seq(1, 9, 3), mat(1, 3, {1, 4, 7})},
        {"seq(10, 1, -4)", seq(10, 1, -4), mat(1, 3, {10, 6, 2})},
        {"seq(0, 5, 2)", seq(0, 5, 2), mat(1, 3, {0, 2, 4})},
        {"seq(-2, 2, 1)", seq(-2, 2, 1), mat(1, 5, {-2, -1, 0, 1, 2})},
        {"seq(3, 3, 5)", seq(3, 3, 5), mat(1, 1, {3})},
        {"seq(3, 3, -5)", seq(3, 3, -5), mat(1, 1, {3})},
        {"seq(3, 3, 0)", seq(3, 3, 0), mat(1, 1, {3})},
    });
    // With different ends, a step of zero or one that leads away from the end would never arrive,
    // so it is refused.
    check_codes({
        {"seq(1, 5, -1)", [] { seq(1, 5, -1); }, 37},
        {"seq(2, 1, 1)", [] { seq(2, 1, 1); }, 37},
        {"seq(1, 2, 0)", [] { seq(1, 2, 0); }, 37},
        {"seq(2, 1, 0)", [] { seq(2, 1, 0); }, 37},
    });
}

TEST(MsortOnCol, SortsRows) {
    // The second column tags each row, so a sort that moved the keys alone would show.
    const double a = 100, b = 200, c = 300;
    const matrix x = mat(3, 2, {3, a, 1, b, 2, c});
    const matrix before = x;
    check_all({
        {"on column 0", Msort_on_col(x, 0), mat(3, 2, {1, b, 2, c, 3, a})},
        {"on column 1", Msort_on_col(mat(3, 2, {3, 2, 1, -5, 2, 7}), 1),
         mat(3, 2, {1, -5, 3, 2, 2, 7})},
        {"beyond the column count", Msort_on_col(x, 3), matrix()},
        {"one row", Msort_on_col(mat(1, 3, {5, 4, 3}), 2), mat(1, 3, {5, 4, 3})},
    });
    expect_equal(x, before);

    const matrix three = newmat(3, 3), no_rows = newmat(0, 2);
    // The column count itself is refused with 44, while any larger k tried here returns an empty
    // matrix without failing, as the two checks after this list confirm.
    check_codes({
        {"k = column count", [&] { Msort_on_col(three, 3); }, 44},
        {"k negative", [&] { Msort_on_col(three, -1); }, 56},
        // The key column of a matrix without rows has no rows, so the join is
        // the matrix itself and has no last column to keep.
        {"no rows", [&] { Msort_on_col(no_rows, 0); }, 44},
    });
    EXPECT_EQ(Msort_on_col(three, 4).rows, 0);
    EXPECT_EQ(Msort_on_col(three, 4).cols, 0);
}

TEST(MsortOnCol, RandomRowsMoveWhole) {
    std::mt19937 gen(7);
    // There are 41 possible values for 60 rows, so the key column is bound to hold ties.
    std::uniform_int_distribution<int> u(-20, 20);
    const int n = 60, p = 3, k = 1;
    matrix x = newmat(n, p);
    for (int i = 0; i < n * p; ++i) x.data[i] = u(gen);
    matrix s = Msort_on_col(x, k);
    // The loop below reads s through raw pointers, so its size must be right first.
    ASSERT_EQ(s.rows, n);
    ASSERT_EQ(s.cols, p);
    std::vector<std::vector<double>> in, out;
    for (int i = 0; i < n; ++i) {
        in.emplace_back(x.data + i * p, x.data + (i + 1) * p);
        out.emplace_back(s.data + i * p, s.data + (i + 1) * p);
        if (i > 0) {
            EXPECT_LE(s.data[(i - 1) * p + k], s.data[i * p + k]) << i;
        }
    }
    // The order among tied rows is left open, so both sides are sorted as whole rows before they
    // are compared. Equality then means that no row was lost, doubled or mixed with another.
    std::sort(in.begin(), in.end());
    std::sort(out.begin(), out.end());
    EXPECT_EQ(in, out);
}

TEST(Transforms, Elementwise) {
    const double e = std::exp(1.0), nan = std::nan("");
    const matrix x = mat(2, 3, {1, 2, 3, 4, 5, 6});
    const matrix before = x;
    // Here ++ is the transpose: the rows 1 2 3 and 4 5 6 become 1 4, 2 5 and 3 6. A negative
    // square root gives NaN and an exponential too large gives infinity, neither of them a
    // failure, unlike the logarithms below.
    check_all({
        {"++", ++x, mat(3, 2, {1, 4, 2, 5, 3, 6})},
        {"matlog", matlog(mat(1, 3, {1, e, 0.5})), mat(1, 3, {0, 1, std::log(0.5)})},
        {"matexp", matexp(mat(2, 1, {0, 1})), mat(2, 1, {1, e})},
        {"matexp overflow", matexp(mat(1, 1, {1000})), mat(1, 1, {HUGE_VAL})},
        {"matsqrt", matsqrt(mat(1, 3, {4, -4, 0})), mat(1, 3, {2, nan, 0})},
        {"matabs", matabs(mat(1, 3, {-7, 3, -0.0})), mat(1, 3, {7, 3, 0})},
        {"matabs shape", matabs(x), x},
        {"matlog empty", matlog(newmat(0, 2)), newmat(0, 2)},
    });
    // Unlike the built-in ++, the operator must leave its operand alone.
    expect_equal(x, before);
    // The case above cannot tell 0 from -0.0, which compare equal, so the sign is read directly.
    EXPECT_FALSE(std::signbit(matabs(mat(1, 1, {-0.0})).data[0]));

    // The bad element stands first in two of these and last in one. NaN is neither above nor below
    // zero, so a test for x <= 0 would let it through.
    const matrix zero = mat(1, 2, {1, 0}), negative = mat(2, 1, {2, -1}),
                 has_nan = mat(1, 2, {nan, 1});
    check_codes({
        {"matlog of 0", [&] { matlog(zero); }, 24},
        {"matlog of a negative", [&] { matlog(negative); }, 24},
        {"matlog of NaN", [&] { matlog(has_nan); }, 24},
    });
}

TEST(Transforms, InverseOperator) {
    const matrix a = mat(3, 3, {4, 1, 2, 1, 5, 3, 2, 3, 6});
    expect_equal(a ^ -1, sweep(a));
    // The determinant is 4 * 3 - 2 * 2 = 8, so the inverse holds 3/8, -2/8 and 4/8. These are
    // exact in binary, which lets the comparison be exact.
    expect_equal(mat(2, 2, {4, 2, 2, 3}) ^ -1, mat(2, 2, {0.375, -0.25, -0.25, 0.5}));
    // Powers that would have a plain meaning, such as 1 for the matrix itself or 0 for the
    // identity, are refused too.
    check_codes({
        {"exponent 2", [&] { a ^ 2; }, 26},
        {"exponent 1", [&] { a ^ 1; }, 26},
        {"exponent 0", [&] { a ^ 0; }, 26},
    });
}
