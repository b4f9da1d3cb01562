// shape.cpp -- selection, joining, placing, sequences, sorting and the
// element-wise transforms of the matrix library.
//
// Every check below is a numbered condition; nothing else is validated.  The
// checks come before any storage is obtained, and an operation that takes its
// argument by value releases that private copy before it delivers a code, so
// that a longjmp to kelim_env leaves no storage behind.
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "matrix/matrix.h"

namespace {

size_t count_of(const matrix& m) {
    if (m.rows <= 0 || m.cols <= 0) return 0;
    return static_cast<size_t>(m.rows) * static_cast<size_t>(m.cols);
}

inline double& at(matrix& m, int i, int j) {
    return m.data[static_cast<size_t>(i) * static_cast<size_t>(m.cols) + j];
}

inline double at(const matrix& m, int i, int j) {
    return m.data[static_cast<size_t>(i) * static_cast<size_t>(m.cols) + j];
}

// ---- index vectors of submat ----

// A single row or a single column; either way its elements, in order, lie
// contiguously in storage.
bool is_index_vector(const matrix& v) { return v.rows == 1 || v.cols == 1; }

// Whether the largest index, truncated toward zero, is not below `count`.
// The comparison is made on the truncated double, so that no value, however
// large, is converted to int before it is known to be in range.  A vector
// without elements has no largest index.
bool largest_not_below(const matrix& v, int count) {
    const size_t n = count_of(v);
    for (size_t i = 0; i < n; ++i)
        if (std::trunc(v.data[i]) >= count) return true;
    return false;
}

// Whether some index, truncated toward zero, is below 0 (-0.5 selects 0).
bool any_negative(const matrix& v) {
    const size_t n = count_of(v);
    for (size_t i = 0; i < n; ++i)
        if (std::trunc(v.data[i]) < 0) return true;
    return false;
}

// The checks of one side of submat with its three codes, in order: shape,
// largest index, negative index.  Used by the overloads with an int, whose
// other side is always valid, before they build that side's index row.
void check_side(const matrix& v, int count, int shape_code, int range_code,
                int negative_code) {
    if (!is_index_vector(v)) kelim_fail(shape_code);
    if (largest_not_below(v, count)) kelim_fail(range_code);
    if (any_negative(v)) kelim_fail(negative_code);
}

// The index row 0, 1, ..., n-1 (1 x 0 when n is 0).
matrix index_row(int n) {
    matrix r = newmat(1, n > 0 ? n : 0);
    for (int i = 0; i < n; ++i) r.data[i] = i;
    return r;
}

// A dimension formed as the sum of two others; code 66 when it leaves the
// int range (the element count would not fit either).
int joined_size(int a, int b) {
    const long long n = static_cast<long long>(a) + b;
    if (n > INT_MAX) kelim_fail(66);
    return static_cast<int>(n);
}

// Releases a by-value argument, then delivers `code`.
[[noreturn]] void fail_releasing(matrix& own, int code) {
    kill(own);
    kelim_fail(code);
}

// Record comparison for Msort_on_col: the first doubles of two records.
// Equal keys, and a NaN on either side, compare as 0.
int by_first_element(const void* l, const void* r) {
    const double a = *static_cast<const double*>(l);
    const double b = *static_cast<const double*>(r);
    if (a < b) return -1;
    if (a > b) return 1;
    return 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Selection and removal
// ---------------------------------------------------------------------------

// Rows R and columns C of the object X: element (i, j) of the len(R) x len(C)
// result is X[R[i]][C[j]].  Each index argument is a single row or a single
// column (its elements in order are the indices; they may repeat and need not
// be sorted); each index is truncated toward zero (2.9 selects 2).
// Codes, in this order: 41 R is neither a single row nor a single column;
// 42 the same for C; 43 the largest row index is not below X's row count;
// 44 the largest column index is not below X's column count; 54 a row index
// is negative; 55 a column index is negative (the last two would read outside
// the storage).
matrix matrix::submat(const matrix& R, const matrix& C) const {
    if (!is_index_vector(R)) kelim_fail(41);
    if (!is_index_vector(C)) kelim_fail(42);
    if (largest_not_below(R, rows)) kelim_fail(43);
    if (largest_not_below(C, cols)) kelim_fail(44);
    if (any_negative(R)) kelim_fail(54);
    if (any_negative(C)) kelim_fail(55);
    const int nr = static_cast<int>(count_of(R));
    const int nc = static_cast<int>(count_of(C));
    matrix out = newmat(nr, nc);
    for (int i = 0; i < nr; ++i) {
        const int ri = static_cast<int>(R.data[i]);
        for (int j = 0; j < nc; ++j) at(out, i, j) = at(*this, ri, static_cast<int>(C.data[j]));
    }
    return out;
}

// Every row of X, the columns C: the two-vector form with the row index
// 0 .. rows-1.  The int is ignored.  Codes 42, 44, 55 (of C), checked before
// the index row is built.
matrix matrix::submat(int, const matrix& C) const {
    check_side(C, cols, 42, 44, 55);
    return submat(index_row(rows), C);
}

// The rows R, every column of X: the two-vector form with the column index
// 0 .. cols-1.  The int is ignored.  Codes 41, 43, 54 (of R), checked before
// the index row is built.
matrix matrix::submat(const matrix& R, int) const {
    check_side(R, rows, 41, 43, 54);
    return submat(R, index_row(cols));
}

// The top-left r x c part of X.  Code 58 when r or c is negative or larger
// than X's row or column count (it would read outside the storage).
matrix corner(const matrix& x, int r, int c) {
    if (r < 0 || c < 0 || r > x.rows || c > x.cols) kelim_fail(58);
    matrix out = newmat(r, c);
    for (int i = 0; i < r; ++i)
        for (int j = 0; j < c; ++j) at(out, i, j) = at(x, i, j);
    return out;
}

// X without row k: (rows-1) x cols, X's elements in storage order with
// exactly row k skipped.  A k outside 0 .. rows-1 skips no row, so the result
// is the first rows-1 rows.  Code 12 when X has fewer than 2 rows.
matrix delete_row(matrix x, int k) {
    if (x.rows < 2) fail_releasing(x, 12);
    matrix out = newmat(x.rows - 1, x.cols);
    const size_t w = x.cols > 0 ? static_cast<size_t>(x.cols) : 0;
    int o = 0;
    for (int i = 0; i < x.rows && o < out.rows; ++i) {
        if (i == k) continue;
        if (w > 0)
            std::memcpy(out.data + static_cast<size_t>(o) * w, x.data + static_cast<size_t>(i) * w,
                        w * sizeof(double));
        ++o;
    }
    return out;
}

// X without column k: the transpose of delete_row of X's transpose with the
// same k, so an out-of-range k drops the last column.  Code 11 when X has
// fewer than 2 columns.
matrix delete_col(matrix x, int k) {
    if (x.cols < 2) fail_releasing(x, 11);
    return transp(delete_row(transp(x), k));
}

// ---------------------------------------------------------------------------
// Joining and placing
// ---------------------------------------------------------------------------

// [A B]: A and B side by side; a copy of B when A has no rows (code 8 when
// A has rows and the row counts differ; code 66 when the joined column count
// or element count leaves the int range).
matrix operator||(const matrix& a, const matrix& b) {
    if (a.rows == 0) return b;
    if (a.rows != b.rows) kelim_fail(8);
    matrix r = newmat(a.rows, joined_size(a.cols, b.cols));
    const size_t ra = a.cols > 0 ? static_cast<size_t>(a.cols) : 0;
    const size_t rb = b.cols > 0 ? static_cast<size_t>(b.cols) : 0;
    const size_t rr = r.cols > 0 ? static_cast<size_t>(r.cols) : 0;
    for (int i = 0; i < a.rows; ++i) {
        const size_t ii = static_cast<size_t>(i);
        for (size_t j = 0; j < ra; ++j) r.data[ii * rr + j] = a.data[ii * ra + j];
        for (size_t j = 0; j < rb; ++j) r.data[ii * rr + ra + j] = b.data[ii * rb + j];
    }
    return r;
}

// A stacked above B: (A.rows + B.rows) x A.cols; a copy of B when A has no
// columns (code 9 when A has columns and the column counts differ; code 66
// when the stacked row count or element count leaves the int range).
matrix operator/(const matrix& a, const matrix& b) {
    if (a.cols == 0) return b;
    if (a.cols != b.cols) kelim_fail(9);
    matrix r = newmat(joined_size(a.rows, b.rows), a.cols);
    const size_t na = count_of(a), nb = count_of(b);
    if (na > 0) std::memcpy(r.data, a.data, na * sizeof(double));
    if (nb > 0) std::memcpy(r.data + na, b.data, nb * sizeof(double));
    return r;
}

// T[row+i][col+j] = P[i][j] for every element of P; the rest of T unchanged.
// Codes, in this order: 31 when col + P.cols exceeds T.cols or row + P.rows
// exceeds T.rows (the column test first); 57 when row or col is negative
// (it would write outside the storage).  T is unchanged on failure.
void plug(const matrix& p, matrix& t, int row, int col) {
    if (static_cast<long long>(col) + p.cols > t.cols ||
        static_cast<long long>(row) + p.rows > t.rows)
        kelim_fail(31);
    if (row < 0 || col < 0) kelim_fail(57);
    for (int i = 0; i < p.rows; ++i)
        for (int j = 0; j < p.cols; ++j) at(t, row + i, col + j) = at(p, i, j);
}

// ---------------------------------------------------------------------------
// Builders and reordering
// ---------------------------------------------------------------------------

// The n x 1 column of ones.
matrix col_1s(int n) {
    matrix r = newmat(n, 1);
    for (int i = 0; i < n; ++i) r.data[i] = 1.0;
    return r;
}

// The row a, a+s, a+2s, ... not passing b: m = |b - a| / |s| + 1 elements
// (integer division), computed in integer arithmetic and stored as doubles.
// seq(1, 10, 3) = (1, 4, 7, 10), seq(10, 1, -4) = (10, 6, 2).  Equal ends
// give the single element a for every step, step 0 included (the length rule
// would divide by 0 there).  Code 37 when the step does not lead from a to b:
// s <= 0 with a < b, or s >= 0 with a > b; code 66 when m exceeds the int
// range (a unit step across nearly all of it).
matrix seq(int a, int b, int s) {
    if ((s <= 0 && a < b) || (s >= 0 && a > b)) kelim_fail(37);
    const long long span = std::llabs(static_cast<long long>(b) - a);
    const long long step = std::llabs(static_cast<long long>(s));
    const long long count = step == 0 ? 1 : span / step + 1;
    if (count > INT_MAX) kelim_fail(66);
    const int m = static_cast<int>(count);
    matrix r = newmat(1, m);
    for (int i = 0; i < m; ++i)
        r.data[i] = static_cast<double>(static_cast<long long>(a) + static_cast<long long>(i) * s);
    return r;
}

// A copy of X with its rows in ascending order of column k.  Column k is
// taken out as a key column (submat with every row), joined before X, the
// rows of cols+1 doubles are sorted as records with the C library's qsort on
// their first element, and the key column is dropped again (columns
// seq(1, cols, 1)).  The sort is not stable: rows with equal keys, or with a
// NaN key, come out in no particular order.  X is not changed.
// k beyond the column count gives the 0 x 0 matrix, without a code.
// Codes: 56 when k is negative (it would read outside the storage); 44 when
// k equals the column count (the key selection's code).  A matrix without
// rows has a key column without rows, so the join is X itself and has no
// column `cols` to keep: the dropping selection fails with code 44.  Both 44s
// are raised before the index they concern is built.
matrix Msort_on_col(const matrix& x, int k) {
    if (k < 0) kelim_fail(56);
    if (k > x.cols) return matrix();
    if (k == x.cols) kelim_fail(44);
    matrix joined = x.submat(0, mat11(k)) || x;
    if (joined.rows > 0)
        std::qsort(joined.data, static_cast<size_t>(joined.rows),
                   static_cast<size_t>(joined.cols) * sizeof(double), by_first_element);
    if (joined.cols <= x.cols) kelim_fail(44);
    return joined.submat(0, seq(1, x.cols, 1));
}

// The transpose of X (as transp).
matrix operator++(matrix x) { return transp(x); }

// ---------------------------------------------------------------------------
// Element-wise transforms and the inverse operator
// ---------------------------------------------------------------------------

// The natural logarithm of every element.  Code 24 at the first element, in
// storage order, that is not greater than 0 (zero, negative or NaN); all
// elements are checked before the result is built.
matrix matlog(const matrix& x) {
    const size_t n = count_of(x);
    for (size_t i = 0; i < n; ++i)
        if (!(x.data[i] > 0.0)) kelim_fail(24);
    return apply_elwise(x, [](double v) { return std::log(v); });
}

// The exponential of every element (IEEE overflow to infinity).
matrix matexp(const matrix& x) {
    return apply_elwise(x, [](double v) { return std::exp(v); });
}

// The square root of every element; a negative element gives NaN.
matrix matsqrt(const matrix& x) {
    return apply_elwise(x, [](double v) { return std::sqrt(v); });
}

// The absolute value of every element.
matrix matabs(const matrix& x) {
    return apply_elwise(x, [](double v) { return std::fabs(v); });
}

// X^-1, by sweep on a copy.  Code 26 for any exponent other than -1, before
// any work.
matrix operator^(const matrix& x, int p) {
    if (p != -1) kelim_fail(26);
    return sweep(x);
}
