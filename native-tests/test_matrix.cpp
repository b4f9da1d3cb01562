// Tests of the matrix value type: lifecycle, arithmetic, summaries, sweep,
// host exchange, cluster partition and the error codes they raise.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "console.h"
#include "kelim_test.h"
#include "matrix/kelim.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// Lists the elements in storage order, which is row after row. A matrix without elements gives an
// empty vector, so the expected value of an empty shape is written {}.
std::vector<double> elements(const matrix& m) {
    return std::vector<double>(m.data, m.data + (length(m) > 0 ? length(m) : 0));
}

// The shape is checked first, because a 2 x 3 and a 3 x 2 matrix can hold the same element list. A
// failed ASSERT returns from this helper only, and the calling test goes on. Elements are compared
// with exact ==, so expected values must be exactly representable results, NaN never matches, and
// -0 matches +0.
void expect_matrix(const matrix& m, int r, int c, std::vector<double> v) {
    ASSERT_EQ(m.rows, r);
    ASSERT_EQ(m.cols, c);
    EXPECT_EQ(elements(m), v);
}

TEST(MatrixLifecycle, ConstructionAndEmptyShapes) {
    matrix e;
    EXPECT_EQ(e.rows, 0);
    EXPECT_EQ(e.cols, 0);
    EXPECT_EQ(e.data, nullptr);

    // An empty matrix keeps the dimension that is not zero, here 5 columns, while owning no
    // storage. Sums over it give 0 instead of raising an error.
    matrix z = newmat(0, 5);
    EXPECT_EQ(z.rows, 0);
    EXPECT_EQ(z.cols, 5);
    EXPECT_EQ(z.data, nullptr);
    EXPECT_EQ(length(z), 0);
    EXPECT_EQ(elsum(z), 0.0);

    expect_matrix(newmat(2, 2), 2, 2, {0, 0, 0, 0});
    expect_matrix(mat11(3), 1, 1, {3.0});
    expect_matrix(mat11(2.5), 1, 1, {2.5});
    expect_matrix(ident(3), 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1});
    EXPECT_EQ(ident(0).data, nullptr);
}

TEST(MatrixLifecycle, CopiesAreDeepAndMovesTransferStorage) {
    matrix a = mat(2, 2, {1, 2, 3, 4});
    matrix b = a;
    // Writing through the copy is what shows a shared buffer: if b pointed at a's storage,
    // a.data[0] would become 9.
    b.data[0] = 9;
    EXPECT_EQ(a.data[0], 1);

    matrix c;
    c = a;
    c.data[1] = 7;
    EXPECT_EQ(a.data[1], 2);

    c = c;  // self-assignment leaves the matrix unchanged
    expect_matrix(c, 2, 2, {1, 7, 3, 4});

    // The address is saved before the move because a.data is null afterwards. Finding the same
    // address in the receiver shows that the buffer changed hands and was not copied.
    double* storage = a.data;
    matrix moved(std::move(a));
    EXPECT_EQ(moved.data, storage);
    EXPECT_EQ(a.data, nullptr);
    EXPECT_EQ(a.rows, 0);

    // The target already holds a 1 x 1 matrix, so this covers move assignment over existing
    // contents as well as the transfer itself.
    matrix target = mat(1, 1, {5});
    target = std::move(moved);
    EXPECT_EQ(target.data, storage);
    expect_matrix(target, 2, 2, {1, 2, 3, 4});

    kill(target);
    EXPECT_EQ(target.rows, 0);
    EXPECT_EQ(target.cols, 0);
    EXPECT_EQ(target.data, nullptr);
}

TEST(MatrixSummaries, MaxMinFollowStrictReplacement) {
    // The results are those of a running value that starts at the first element and changes only
    // on a strict comparison. Every comparison with NaN is false, so a leading NaN stays to the
    // end, while a later one is passed over: in {4, NaN, -2}, NaN < 4 is false and -2 < 4 is true,
    // giving -2.
    EXPECT_TRUE(std::isnan(max(mat(1, 2, {NaN, 5}))));
    EXPECT_EQ(max(mat(1, 2, {5, NaN})), 5);
    EXPECT_EQ(min(mat(1, 3, {4, NaN, -2})), -2);
    EXPECT_EQ(matmaxabs(mat(1, 2, {-7, 3})), 7);
    EXPECT_EQ(trace(mat(2, 2, {1, 2, 3, 4})), 5);
    // A wide matrix has a trace over its rows: the rows are {1, 2, 3} and {4, 5, 6}, so the sum is
    // 1 + 5 = 6. A tall one raises code 50 instead.
    EXPECT_EQ(trace(mat(2, 3, {1, 2, 3, 4, 5, 6})), 6);
    EXPECT_EQ(elsum(mat(2, 2, {1, 2, 3, 4})), 10);
    EXPECT_EQ(is_square(newmat(2, 3)), 0);
    EXPECT_EQ(is_square(newmat(3, 3)), 1);
}

TEST(MatrixArithmetic, ElementwiseAndProducts) {
    matrix a = mat(2, 2, {1, 2, 3, 4});
    matrix b = mat(2, 2, {10, 20, 30, 40});
    expect_matrix(a + b, 2, 2, {11, 22, 33, 44});
    expect_matrix(b - a, 2, 2, {9, 18, 27, 36});
    expect_matrix(1.5 + a, 2, 2, {2.5, 3.5, 4.5, 5.5});
    expect_matrix(10.0 - a, 2, 2, {9, 8, 7, 6});
    expect_matrix(2.0 * a, 2, 2, {2, 4, 6, 8});
    expect_matrix(a * 2.0, 2, 2, {2, 4, 6, 8});
    expect_matrix(a * mat(2, 1, {1, -1}), 2, 1, {-1, -1});
    expect_matrix(mat(1, 3, {1, 2, 3}) * mat(3, 1, {4, 5, 6}), 1, 1, {32});
    expect_matrix(transp(mat(2, 3, {1, 2, 3, 4, 5, 6})), 3, 2, {1, 4, 2, 5, 3, 6});
    expect_matrix(apply_elwise(a, [](double x) { return x * x; }), 2, 2, {1, 4, 9, 16});
    // Subtraction makes the argument order visible: x comes from a and y from b, so the first
    // element is 10 - 1 = 9. Swapped arguments would give -9.
    expect_matrix(dapply_elwise(a, b, [](double x, double y) { return y - x; }), 2, 2,
                  {9, 18, 27, 36});
}

TEST(MatrixArithmetic, ProductStartsFromZero) {
    // The accumulator starts at +0, so a product whose terms are all -0
    // comes out +0.
    matrix p = mat(1, 1, {-0.0}) * mat(1, 1, {1.0});
    // The sign bit has to be read directly, since -0.0 == 0.0 holds and an equality check would
    // pass for either zero.
    EXPECT_FALSE(std::signbit(p.data[0]));
}

TEST(MatrixArithmetic, InPlaceOperators) {
    // A receiver with no rows takes the shape and values of the right-hand side, even though its 3
    // columns differ from b's 2. Accumulating loops can therefore start from an empty matrix.
    // Between non-empty matrices, += with different shapes raises code 33.
    matrix a = newmat(0, 3);
    matrix b = mat(2, 2, {1, 2, 3, 4});
    a += b;
    expect_matrix(a, 2, 2, {1, 2, 3, 4});
    a += b;
    expect_matrix(a, 2, 2, {2, 4, 6, 8});
    a -= b;
    expect_matrix(a, 2, 2, {1, 2, 3, 4});

    // Unlike +=, a shape mismatch in -= raises no code: it prints a message and leaves the left
    // side as it was. The reset comes first because the whole captured text is compared, so
    // earlier output would make the check fail.
    shim_reset();
    matrix wrong = newmat(3, 2);
    a -= wrong;
    EXPECT_EQ(shim_stderr, "Kelim: -= encounters improp dimensioned args. Die.\n");
    expect_matrix(a, 2, 2, {1, 2, 3, 4});
}

TEST(MatrixArithmetic, MultLikeSRecyclesAColumn) {
    matrix col = mat(2, 1, {1, 2});
    matrix ones = mat(2, 2, {1, 1, 1, 1});
    // Each row of the matrix is multiplied by the column's entry for that row, so the rows become
    // {1, 1} and {2, 2}. The column may be either argument. Two columns of equal length multiply
    // element by element, as in the last case.
    expect_matrix(mult_like_S(col, ones), 2, 2, {1, 1, 2, 2});
    expect_matrix(mult_like_S(ones, col), 2, 2, {1, 1, 2, 2});
    expect_matrix(mult_like_S(col, mat(2, 1, {3, 4})), 2, 1, {3, 8});
}

TEST(MatrixSweep, InvertsWithoutPivoting) {
    expect_matrix(sweep(mat(1, 1, {4})), 1, 1, {0.25});
    // The determinant is 4 * 3 - 2 * 2 = 8, so the inverse is {3, -2, -2, 4} / 8. These values and
    // the intermediate steps are exact binary fractions, which is why exact comparison works here.
    expect_matrix(sweep(mat(2, 2, {4, 2, 2, 3})), 2, 2, {0.375, -0.25, -0.25, 0.5});
    matrix z = sweep(mat(1, 1, {0}));
    // A zero pivot is not an error: the division gives infinity, and the caller has to look for it
    // in the result.
    EXPECT_EQ(z.data[0], Inf);
    // A wide argument: only the first n columns take part, the rest stay.
    matrix w = sweep(mat(1, 2, {4, 9}));
    expect_matrix(w, 1, 2, {0.25, 9});
}

TEST(MatrixHost, ColumnMajorExchange) {
    // The host stores column after column, so 1 and 2 form the first column and the matrix holds
    // the rows {1, 3, 5} and {2, 4, 6}. A shape that is not square is used so that mixing up rows
    // and columns would show.
    const double host[] = {1, 2, 3, 4, 5, 6};
    matrix m = from_S(host, 2, 3);
    expect_matrix(m, 2, 3, {1, 3, 5, 2, 4, 6});
    double back[6] = {0};
    to_S(m, back);
    EXPECT_EQ(std::vector<double>(back, back + 6), std::vector<double>(host, host + 6));
}

TEST(MatrixClusters, RunsOfEqualIdentifiers) {
    matrix id = mat(6, 1, {7, 7, 3, 3, 3, 7});
    // A cluster is a run of adjacent equal identifiers, not a distinct value: the 7 in the last
    // row opens a third cluster. Rows of one cluster must therefore be contiguous in the data.
    EXPECT_EQ(cluscount(id), 3);
    matrix data = mat(6, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // This form returns an array that the caller must release with delete[]. The form with a third
    // argument fills the caller's array and returns the number of blocks, so that array needs room
    // for cluscount(id) matrices.
    matrix* blocks = split(data, id);
    expect_matrix(blocks[0], 2, 2, {1, 2, 3, 4});
    expect_matrix(blocks[1], 3, 2, {5, 6, 7, 8, 9, 10});
    expect_matrix(blocks[2], 1, 2, {11, 12});
    delete[] blocks;

    matrix into[3];
    EXPECT_EQ(split(data, id, into), 3);
    expect_matrix(into[2], 1, 2, {11, 12});

    EXPECT_EQ(cluscount(mat(1, 1, {4})), 1);
    EXPECT_EQ(cluscount(newmat(0, 1)), 0);
    EXPECT_EQ(cluscount(mat(4, 1, {1, 1, 2, 1})), 3);
}

TEST(MatrixClusters, IdentifiersAreTruncatedTowardZero) {
    // 1.2 and 1.9 truncate to the same cluster; -0.5 and 0.5 both to 0.
    matrix id = mat(5, 1, {1.2, 1.9, -0.5, 0.5, 2.0});
    // The identifiers become 1, 1, 0, 0, 2, which makes three runs of 2, 2 and 1 rows. Splitting
    // has to truncate in the same way as counting, or the blocks would not agree with the count.
    EXPECT_EQ(cluscount(id), 3);
    matrix data = mat(5, 1, {1, 2, 3, 4, 5});
    matrix* blocks = split(data, id);
    expect_matrix(blocks[0], 2, 1, {1, 2});
    expect_matrix(blocks[1], 2, 1, {3, 4});
    expect_matrix(blocks[2], 1, 1, {5});
    delete[] blocks;
}

TEST(MatrixClusters, RowSegments) {
    matrix m = mat(5, 1, {0, 1, 2, 3, 4});
    // The arguments are a zero-based first row and a row count. A start equal to the number of
    // rows is accepted when the count is 0 and gives an empty result that keeps its columns; a
    // start one further raises code 36.
    expect_matrix(rowseg(m, 2, 3), 3, 1, {2, 3, 4});
    matrix none = rowseg(m, 5, 0);
    EXPECT_EQ(none.rows, 0);
    EXPECT_EQ(none.cols, 1);
}

// Each case: the code expected and an operation that must raise it.  The
// operands live outside the lambdas, so a jump leaks nothing.
TEST(MatrixErrors, EveryConditionRaisesItsCode) {
    matrix a22 = newmat(2, 2), a23 = newmat(2, 3), a32 = newmat(3, 2), e;
    matrix col3 = newmat(3, 1), col2 = newmat(2, 1), id4x2 = newmat(4, 2);
    matrix data5 = newmat(5, 1), id4 = newmat(4, 1), m5 = newmat(5, 2);
    matrix nan_id = mat(2, 1, {1, NaN}), inf_id = mat(2, 1, {Inf, 1});
    // Both values lie outside the int range, where converting a double to int is undefined, so
    // they must be rejected before the conversion. The second is just one below -2^31.
    matrix big_id = mat(1, 1, {3e9}), low_id = mat(1, 1, {-2147483649.0});
    matrix blocks[4];

    struct error_case {
        int code;
        const char* what;
        std::function<void()> op;
    };
    // The order of the checks matters for split: id4x2 has both two columns and the wrong number
    // of rows and must report 38, while id4 breaks only the row rule and reports 39. The delete[]
    // around split runs only if the call returns, so a case that fails to raise its code does not
    // leak the blocks.
    const std::vector<error_case> cases = {
        {5, "cluscount of 2 columns", [&] { cluscount(a32); }},
        {28, "operator- shapes", [&] { a22 - a23; }},
        {30, "operator* inner sizes", [&] { a22 * a32; }},
        {30, "mult_like_S two matrices", [&] { mult_like_S(a22, a22); }},
        {30, "mult_like_S row counts", [&] { mult_like_S(col3, col2); }},
        {32, "operator+ shapes", [&] { a22 + a23; }},
        {33, "operator+= shapes", [&] { a22 += a23; }},
        {36, "rowseg past the end", [&] { rowseg(m5, 3, 3); }},
        {36, "rowseg start past the end", [&] { rowseg(m5, 6, 0); }},
        {38, "split id of 2 columns (before 39)", [&] { delete[] split(data5, id4x2); }},
        {39, "split row counts", [&] { delete[] split(data5, id4); }},
        {38, "split into blocks, id of 2 columns", [&] { split(data5, id4x2, blocks); }},
        {39, "split into blocks, row counts", [&] { split(data5, id4, blocks); }},
        {46, "cluscount NaN id", [&] { cluscount(nan_id); }},
        {46, "cluscount infinite id", [&] { cluscount(inf_id); }},
        {46, "cluscount id above 2^31", [&] { cluscount(big_id); }},
        {46, "cluscount id below -2^31", [&] { cluscount(low_id); }},
        {46, "split NaN id", [&] { delete[] split(col2, nan_id); }},
        {47, "max of empty", [&] { max(e); }},
        {48, "min of empty", [&] { min(e); }},
        {49, "matmaxabs of empty", [&] { matmaxabs(e); }},
        {50, "trace of a tall matrix", [&] { trace(a32); }},
        {51, "sweep of a tall matrix", [&] { sweep(a32); }},
        {52, "dapply_elwise shapes", [&] { dapply_elwise(a22, a23, ql_constv); }},
        {53, "rowseg negative start", [&] { rowseg(m5, -1, 2); }},
        {53, "rowseg negative count", [&] { rowseg(m5, 1, -1); }},
    };
    for (const error_case& c : cases) {
        EXPECT_EQ(kelim_code(c.op), c.code) << c.what;
    }
    // Operands taken by reference are unchanged by a failing operation.
    expect_matrix(a22, 2, 2, {0, 0, 0, 0});
}

// A matrix that claims r x c but owns no storage (the fields are public).
// Only operations that fail before they read an element may be given one.
matrix shell(int r, int c) {
    // The default constructor leaves data null, and setting the sizes afterwards allocates
    // nothing, however large they are.
    matrix m;
    m.rows = r;
    m.cols = c;
    return m;
}

// Every element count is an int: an operation whose result would have more
// than INT_MAX elements fails with code 66 before it allocates (70000^2 is
// 4.9e9 elements, 39 GB; 46341^2 is just above 2^31), and index arithmetic
// whose int form would overflow (start + count in rowseg) is made wide.
TEST(MatrixErrors, ElementCountsBeyondTheIntRange) {
    const int kMax = std::numeric_limits<int>::max();
    const int kMin = std::numeric_limits<int>::min();
    matrix col = newmat(70000, 1), row = newmat(1, 70000), sq_row = newmat(1, 46341);
    matrix sq_col = newmat(46341, 1), m5 = newmat(5, 2), zeros = newmat(1, 70000);
    // The first pair overflows in the column count itself: INT_MAX - 5 + 10. In the second pair
    // the column count 2^30 + 1 still fits, but two such rows make 2^31 + 2 elements. The tall
    // pairs do the same for rows, so both the sum and the product need a check.
    matrix wide1 = shell(1, kMax - 5), narrow1 = newmat(1, 10);
    matrix wide2 = shell(2, 1 << 30), narrow2 = newmat(2, 1);
    matrix tall1 = shell(kMax - 5, 1), short1 = newmat(10, 1);
    matrix tall2 = shell(1 << 30, 2), short2 = newmat(1, 2);

    struct overflow_case {
        int code;
        const char* what;
        std::function<void()> op;
    };
    // In the rowseg case, 2 + INT_MAX wrapped in int would be negative and pass a comparison with
    // the row count. It expects the ordinary code 36, because the segment is past the end and no
    // result is too large.
    const std::vector<overflow_case> cases = {
        {66, "newmat(70000, 70000)", [] { newmat(70000, 70000); }},
        {66, "ident(46341)", [] { ident(46341); }},
        {66, "Kmat(46341)", [] { Kmat(46341); }},
        {66, "from_S of 70000 x 70000 (nothing read)", [] { from_S(nullptr, 70000, 70000); }},
        {66, "column times row, 70000 x 70000 result", [&] { col * row; }},
        {66, "submat selecting 70000 x 70000", [&] { sq_col.submat(zeros, zeros); }},
        {66, "form_diag of 46341 elements", [&] { form_diag(sq_row); }},
        {66, "vec2diag of 46341 elements", [&] { vec2diag(sq_col); }},
        {66, "toeplitz of a 46341 column", [&] { toeplitz(sq_col); }},
        {66, "|| with a column count past INT_MAX", [&] { wide1 || narrow1; }},
        {66, "|| with an element count past INT_MAX", [&] { wide2 || narrow2; }},
        {66, "/ with a row count past INT_MAX", [&] { tall1 / short1; }},
        {66, "/ with an element count past INT_MAX", [&] { tall2 / short2; }},
        {66, "seq(0, INT_MAX, 1): 2^31 elements", [=] { seq(0, kMax, 1); }},
        {66, "seq(INT_MAX, INT_MIN, -1)", [=] { seq(kMax, kMin, -1); }},
        {66, "length of -70000 x 70000 (no storage)", [] { length(newmat(-70000, 70000)); }},
        {36, "rowseg whose start + count wraps in int", [&] { rowseg(m5, 2, kMax); }},
    };
    for (const overflow_case& c : cases) {
        EXPECT_EQ(kelim_code(c.op), c.code) << c.what;
    }
    EXPECT_STRNE(kelim_condition(66), "unknown error code");

    // Under a scope the same code is thrown, and nothing was obtained that
    // could leak (the sanitizer build checks).
    int code = 0;
    // The scope is declared inside the try block, so unwinding has already ended it when the
    // handler runs. Since code starts at 0, an operation that throws nothing fails the check
    // below.
    try {
        kelim_scope scope;
        matrix big = col * row;
    } catch (const kelim_error& e) {
        code = e.code;
    }
    EXPECT_EQ(code, 66);
}

TEST(MatrixErrors, ThrownUnderAScope) {
    matrix a22 = newmat(2, 2), a23 = newmat(2, 3);
    int code = 0;
    try {
        kelim_scope scope;
        matrix s = a22 + a23;
    } catch (const kelim_error& e) {
        code = e.code;
    }
    EXPECT_EQ(code, 32);
    // Outside the scope the default jump is back.
    EXPECT_EQ(kelim_code([&] { a22 + a23; }), 32);
    EXPECT_STRNE(kelim_condition(46), "unknown error code");
    // A number with no condition attached yields the fallback text, which is what the checks on 46
    // and 66 compare against to show that those codes have a message of their own.
    EXPECT_STREQ(kelim_condition(1), "unknown error code");
}

}  // namespace
