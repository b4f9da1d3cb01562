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
#include <cmath>
#include <cstddef>
#include <vector>

#include "orbek.h"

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
    }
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
