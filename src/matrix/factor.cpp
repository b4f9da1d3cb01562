// factor.cpp -- triangular factorisations and structured matrices: the
// Cholesky factor, the compact LDL' form and its unit lower factor, the
// exchange matrix, the in-place Gauss-Jordan inverse, the determinant by the
// same elimination, band truncation and the symmetric block-Toeplitz builder.
//
// None of these pivots or tests for singularity: a zero pivot surfaces as
// IEEE infinities or NaN in the result.  The only checks are the numbered
// conditions named in each header comment.  An operation that takes its
// argument by value releases that private copy before it delivers a code, so
// that a longjmp to kelim_env leaves no storage behind.
//
// The cubic ones (LDLt, chol, isweep, symdet) report their work to the
// interrupt poll once per column, row or pivot, so that under a kelim_scope a
// user interrupt ends them between two steps (interrupt_error).
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstddef>
#include <vector>

#include "matrix/matrix.h"
#include "matrix/symmetric.h"
#include "support/work_meter.h"

namespace {

// Element (i, j) of m, row-major with m.cols as the row stride.
inline double& at(matrix& m, int i, int j) {
    return m.data[static_cast<size_t>(i) * static_cast<size_t>(m.cols) + j];
}

// Releases a by-value argument, then delivers `code`.
[[noreturn]] void fail_releasing(matrix& own, int code) {
    kill(own);
    kelim_fail(code);
}

}  // namespace

// LDLt -- the LDL' factorisation of a symmetric matrix, in compact form,
// column by column, without pivoting.
//
//   A = L D L',  L unit lower triangular, D diagonal.
//
// Argument: A, n x n (taken by value; the copy is worked on and returned).
// Only its diagonal and lower triangle are read.
// Result: W, n x n, with
//   W[k][k] = D[k],
//   W[i][k] = L[i][k] for i > k (the unit diagonal of L is not stored),
//   W[i][j] = A[i][j] for i < j (the strictly upper triangle is untouched).
// For k = 0 .. n-1, with the scratch vector v of n-1 doubles holding
// v[j] = D[j] L[k][j] (formed once per column, j < k):
//   D[k]    = A[k][k] - sum_{j<k} L[k][j] v[j],
//   L[i][k] = (A[i][k] - sum_{j<k} L[i][j] v[j]) / D[k],   i > k,
// each sum accumulated from 0 in increasing j before it is subtracted.
// Failure: code 59 when A has more rows than columns (the factorisation would
// index past the storage).  A wider argument is factorised on its leading
// n x n block; its further columns are returned unchanged.  A zero D[k] with
// rows still below it is not detected: column k of L and everything computed
// from it become infinite or NaN.
matrix LDLt(matrix a) {
    if (a.rows > a.cols) fail_releasing(a, 59);
    const int n = a.rows;
    std::vector<double> v(n > 1 ? static_cast<size_t>(n - 1) : 0);
    work_meter meter;
    for (int k = 0; k < n; ++k) {
        for (int j = 0; j < k; ++j) v[j] = at(a, j, j) * at(a, k, j);
        double s = 0.0;
        for (int j = 0; j < k; ++j) s += at(a, k, j) * v[j];
        at(a, k, k) = at(a, k, k) - s;
        if (k == n - 1) break;
        for (int i = k + 1; i < n; ++i) {
            double t = 0.0;
            for (int j = 0; j < k; ++j) t += at(a, i, j) * v[j];
            at(a, i, k) = (at(a, i, k) - t) / at(a, k, k);
        }
        meter.add(2.0 * (k + 1.0) * (n - k));
    }
    meter.finish();
    return a;
}

// lowutri -- the unit lower-triangular factor L of a compact LDL' form.
//
// Argument: X, n x n compact form (see LDLt); only its strictly lower
// triangle is read.
// Result: R, n x n, R[k][k] = 1, R[i][k] = X[i][k] for i > k, 0 above the
// diagonal.  A 1 x 1 argument gives (1) whatever its value.
// Failure: code 60 when X has more rows than columns (the strictly lower
// triangle of the n x n result would be read past the storage).  Further
// columns of a wider argument are ignored.
matrix lowutri(matrix x) {
    if (x.rows > x.cols) fail_releasing(x, 60);
    const int n = x.rows;
    matrix r = newmat(n, n);
    for (int k = 0; k < n; ++k) {
        at(r, k, k) = 1.0;
        for (int i = k + 1; i < n; ++i) at(r, i, k) = at(x, i, k);
    }
    return r;
}

// Kmat -- the n x n exchange matrix K: zero except K[i][n-1-i] = 1.
//
// K A reverses the rows of A, A K its columns; K is symmetric and K K = I.
// Argument: n >= 0.  Kmat(0) is the 0 x 0 matrix.  Fails never.
matrix Kmat(int n) {
    matrix r = newmat(n, n);
    for (int i = 0; i < n; ++i) at(r, i, n - 1 - i) = 1.0;
    return r;
}

// chol -- the Cholesky factor, upper triangular, row by row.
//
//   A = U' U,  U upper triangular with U[k][k] >= 0.
//
// Argument: A, n x n (by value; the copy becomes U).  Only its diagonal and
// upper triangle are read, so a non-symmetric A is factorised as the
// symmetric matrix formed from its upper triangle.
// Result: U, n x n; every element below the diagonal is exactly 0.  The
// arithmetic is cholesky_upper's (matrix/symmetric.h).
// For k = 0 .. n-1, with s_0 = 0:
//   t = A[k][k] - s_k;  U[k][k] = sqrt(t);
//   U[k][j] = (A[k][j] - sum_{r<k} U[r][k] U[r][j]) / U[k][k],   j > k;
//   s_{k+1} = sum_{r<=k} U[r][k+1]^2,
// the sums accumulated from 0 in increasing r.
// Failure, in this order: code 2 when A is not square (before any work);
// code 3 when a radicand t is negative or NaN (A is not positive
// semi-definite); code 4 when U[k][k] is not greater than 0 while rows remain
// below it.  A zero radicand at the last step is accepted (U[n-1][n-1] = 0).
matrix chol(matrix a) {
    if (a.rows != a.cols) fail_releasing(a, 2);
    work_meter meter;
    const int code = cholesky_upper(a.data, a.rows, &meter);
    if (code != 0) fail_releasing(a, code);
    meter.finish();
    return a;
}

namespace {

// Pivot step k of the Gauss-Jordan elimination on the leading n x n block of
// a (row stride a.cols): p = a[k][k]; row k /= p; every other row i, in
// increasing order, loses row k times g = a[i][k] (read first) and then gets
// a[i][k] = -g / p.  The last action of the step, a[k][k] = 1 / p, is left to
// the caller, which may look at the matrix in between.  Returns p.
double pivot_rows(matrix& a, int n, int k) {
    double* rk = a.data + static_cast<size_t>(k) * static_cast<size_t>(a.cols);
    const double p = rk[k];
    for (int j = 0; j < n; ++j) rk[j] /= p;
    for (int i = 0; i < n; ++i) {
        if (i == k) continue;
        double* ri = a.data + static_cast<size_t>(i) * static_cast<size_t>(a.cols);
        const double g = ri[k];
        for (int j = 0; j < n; ++j) ri[j] -= rk[j] * g;
        ri[k] = -g / p;
    }
    return p;
}

// The Gauss-Jordan elimination of isweep on the leading n x n block of a,
// n = a.rows <= a.cols.  With `check`, the first pivot that is not greater
// than n DBL_EPSILON times its diagonal element before the elimination (or
// whose diagonal element is not positive) is returned as k + 1; 0 otherwise.
int eliminate(matrix& a, bool check) {
    const int n = a.rows;
    std::vector<double> diag;
    if (check) {
        diag.resize(static_cast<size_t>(n));
        for (int k = 0; k < n; ++k) diag[static_cast<size_t>(k)] = at(a, k, k);
    }
    int bad = 0;
    const double tolerance = n * DBL_EPSILON;
    const double pivot_work = 2.0 * n * n;
    work_meter meter;
    for (int k = 0; k < n; ++k) {
        const double p = pivot_rows(a, n, k);
        if (check && bad == 0) {
            const double d = diag[static_cast<size_t>(k)];
            if (!(d > 0.0) || !(p > tolerance * d)) bad = k + 1;
        }
        at(a, k, k) = 1.0 / p;
        meter.add(pivot_work);
    }
    meter.finish();
    return bad;
}

}  // namespace

// isweep -- in-place inverse by Gauss-Jordan elimination, pivots taken on the
// diagonal in order, no pivoting.
//
// Argument: A, n x n, overwritten by its inverse.  For k = 0 .. n-1 with
// p = A[k][k]: row k is divided by p; every other row i loses A[k][j] g with
// g = A[i][k] read first, then A[i][k] = -g / p; finally A[k][k] = 1 / p.
// Symmetry is not required.  A zero pivot is not detected: it turns the
// affected entries into infinities or NaN (so the 2 x 2 exchange matrix,
// although invertible, comes out with NaN entries).
// Failure: code 61 when A has more rows than columns (the elimination would
// index past the storage); A is then unchanged.  A wider argument is inverted
// in its leading n x n block, its further columns left as they were.  A user
// interrupt (interrupt_error, under a kelim_scope) leaves A part-way through
// the elimination, after a whole pivot step.
void isweep(matrix& a) {
    if (a.rows > a.cols) kelim_fail(61);
    eliminate(a, false);
}

// isweep_pd -- isweep of a symmetric positive definite A that tells whether
// it was one.
//
// The elimination and its result are isweep's, bit for bit.  Pivot k is the
// Schur complement A[k][k] - A[k][0:k] A[0:k][0:k]^-1 A[0:k][k], positive for
// every k exactly when A is positive definite; relative to the diagonal
// element A[k][k] it is 1 - R^2 of column k on the columns before it.  A
// pivot that is not greater than n DBL_EPSILON times that diagonal element
// (the rounding of the elimination), or a diagonal element that is not
// positive, marks A as singular or not positive definite to working
// precision: its inverse has then lost every significant digit.
// Result: 0 when every pivot passes, else k + 1 for the first pivot k that
// fails (the elimination still runs to its end).  Failure: code 61, as isweep.
int isweep_pd(matrix& a) {
    if (a.rows > a.cols) kelim_fail(61);
    return eliminate(a, true);
}

// symdet -- the determinant as the product of the Gauss-Jordan pivots.
//
// Argument: A, n x n; not modified (the elimination runs on a copy).
// Result: the 1 x 1 matrix holding d = p_0 p_1 ... p_{n-1}, the pivots of the
// isweep elimination, multiplied in that order: d starts as A[0][0], and in
// step k, after the rows are updated and before the pivot is replaced by its
// reciprocal, d is multiplied by the next pivot T[k+1][k+1] (k < n-1).  This
// is det A when no pivot but possibly the last is zero; a zero last pivot
// gives 0, a zero earlier pivot gives NaN.  The inverse left in the copy is
// discarded.
// An argument without rows (n = 0) gives (1), the empty product, the
// determinant of the 0 x 0 matrix.
// Failure: code 62 when A has more rows than columns (the elimination would
// index past the storage).  A wider argument gives the determinant of its
// leading n x n block.
matrix symdet(const matrix& a) {
    if (a.rows > a.cols) kelim_fail(62);
    const int n = a.rows;
    if (n <= 0) return mat11(1.0);
    matrix t = a;
    double d = at(t, 0, 0);
    const double pivot_work = 2.0 * n * n;
    work_meter meter;
    for (int k = 0; k < n; ++k) {
        const double p = pivot_rows(t, n, k);
        if (k < n - 1) d = d * at(t, k + 1, k + 1);
        at(t, k, k) = 1.0 / p;
        meter.add(pivot_work);
    }
    meter.finish();
    return mat11(d);
}

// band -- band truncation: a copy of X with the elements far from the
// diagonal set to 0.
//
// Arguments: X, r x c (not modified); k, the band width.
// For every row i and every column j with i + k <= j <= c-1, R[i][j] = 0, and
// also its mirror R[j][i] = 0 when that lies inside the matrix (i < c and
// j < r).  For a square X this keeps exactly the elements with |i - j| < k:
// k = 1 keeps the diagonal, k = 0 clears everything, k >= n returns X.  In a
// tall X, elements below the diagonal whose mirror lies outside the matrix
// (rows j >= c) keep their values.
// A negative k keeps no band: it gives the result of k = 0.  Fails never.
matrix band(const matrix& x, int k) {
    matrix r = x;
    const long long w = k < 0 ? 0 : k;
    for (int i = 0; i < r.rows; ++i) {
        for (long long jj = i + w; jj < r.cols; ++jj) {
            const int j = static_cast<int>(jj);
            at(r, i, j) = 0.0;
            if (i < r.cols && j < r.rows) at(r, j, i) = 0.0;
        }
    }
    return r;
}

// toeplitz -- the symmetric block-Toeplitz matrix whose first block column
// (tall X) or first block row (wide or square X) is X.
//
// Argument: X, r x c (by value).
//   r > c:  p = c, q = r / c, blocks B_m = rows m p .. m p + p-1 of X
//           (m < q, each p x p); block (a, b) of the result is B_(a-b) for
//           a >= b and B_(b-a)' for a < b.
//   r <= c: p = r, q = c / r, blocks C_m = columns m p .. m p + p-1 of X;
//           block (a, b) is C_(b-a) for b >= a and C_(a-b)' for a > b.
// Result: (q p) x (q p).  The diagonal blocks are X's first block unchanged
// (not symmetrised).  A square X gives X back; a column or row vector gives
// the ordinary symmetric Toeplitz matrix with that first column (row).
// An argument without elements (r = 0 or c = 0) has blocks of order p = 0
// and gives the 0 x 0 matrix.
// Failure: code 45 when the larger dimension is not a whole multiple of the
// smaller, tested before any other work; code 66 when the result would have
// more elements than an int counts.
matrix toeplitz(matrix x) {
    const int r = x.rows, c = x.cols;
    if (r <= 0 || c <= 0) return matrix();
    if (r > c ? r % c != 0 : c % r != 0) fail_releasing(x, 45);
    const bool tall = r > c;
    const int p = tall ? c : r;
    const int q = tall ? r / c : c / r;
    const int n = p * q;
    if (static_cast<long long>(n) * n > INT_MAX) fail_releasing(x, 66);
    matrix t = newmat(n, n);
    for (int a = 0; a < q; ++a)
        for (int b = 0; b < q; ++b)
            for (int u = 0; u < p; ++u)
                for (int v = 0; v < p; ++v) {
                    double e;
                    if (tall)
                        e = a >= b ? at(x, (a - b) * p + u, v) : at(x, (b - a) * p + v, u);
                    else
                        e = b >= a ? at(x, u, (b - a) * p + v) : at(x, v, (a - b) * p + u);
                    at(t, a * p + u, b * p + v) = e;
                }
    return t;
}
