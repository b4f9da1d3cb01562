// symmetric.h -- factorisations of symmetric matrices held in plain
// row-major arrays, for the passes that work on std::vector scratch (the
// influence pass): the one Cholesky factorisation of the library (the matrix
// library's chol and the influence pass's lower factor are thin wrappers
// over cholesky_upper), and the symmetric eigen decomposition, of one matrix
// or of two at once.
#ifndef ORBEK_MATRIX_SYMMETRIC_H
#define ORBEK_MATRIX_SYMMETRIC_H

#include <vector>

class work_meter;

// cholesky_upper -- the Cholesky factor in place, upper triangular, row by row:
//   A = U' U,  U upper triangular with U[k][k] >= 0,
// for the n x n row-major array a.  Only the diagonal and the upper triangle
// are read; every element below the diagonal becomes exactly 0.  For
// k = 0 .. n-1, with s_0 = 0:
//   t = A[k][k] - s_k;  U[k][k] = sqrt(t);
//   U[k][j] = (A[k][j] - sum_{r<k} U[r][k] U[r][j]) / U[k][k],   j > k;
//   s_{k+1} = sum_{r<=k} U[r][k+1]^2,
// the sums accumulated from 0 in increasing r.
// Result: 0 when done; 3 when a radicand t is negative or NaN (A is not
// positive semi-definite); 4 when U[k][k] is not greater than 0 while rows
// remain below it (a zero radicand at the last step is accepted).  On 3 or 4
// a is left part-way.  The work of each row goes to `meter` when it is not
// null (which may throw interrupt_error; the caller calls meter->finish()).
int cholesky_upper(double* a, int n, work_meter* meter);

// Cholesky factor of the symmetric part of the m x m matrix a (row-major):
// l lower triangular with l l' = (a + a') / 2: the transpose of
// cholesky_upper's factor of (a + a') / 2.  False when a pivot is not
// positive (or not finite), the last one included; l is then unspecified.
bool cholesky_lower(const double* a, int m, std::vector<double>& l);

// The eigen decomposition of the symmetric m x m matrix a (row-major;
// destroyed: it becomes the eigenvectors, in its columns), eigenvalues in
// `values`; `sub` is scratch.  A matrix with an element that is not finite
// gives NaN eigenvalues.
void eigen_in_place(std::vector<double>& a, int m, std::vector<double>& values,
                    std::vector<double>& sub);

// eigen_in_place_pair -- eigen_in_place() of two symmetric m x m matrices of
// the same order m >= 1 at once, their two runs interleaved so that the
// latency of one's chain of square roots and divisions is spent on the other:
// every result -- a1 and a2 (the eigenvectors), values1 and values2, sub1 and
// sub2, sizes and elements -- has exactly the bits of
//   eigen_in_place(a1, m, values1, sub1); eigen_in_place(a2, m, values2, sub2);
// for every input and in every build (each lane performs the same operations
// in the same order).  A matrix with an element that is not finite gets NaN
// eigenvalues as there, the other one is solved.  The six vectors are
// distinct objects.
void eigen_in_place_pair(std::vector<double>& a1, std::vector<double>& a2, int m,
                         std::vector<double>& values1, std::vector<double>& values2,
                         std::vector<double>& sub1, std::vector<double>& sub2);

// Eigenvalues and eigenvectors of the symmetric m x m matrix a (row-major,
// destroyed) by Householder reduction to tridiagonal form and the QL method
// with implicit shifts: a = V diag(values) V', V orthogonal with the
// eigenvectors in its columns (row-major, m x m).
void symmetric_eigen(std::vector<double>& a, int m, std::vector<double>& values,
                     std::vector<double>& vectors);

#endif  // ORBEK_MATRIX_SYMMETRIC_H
