// symmetric.h -- factorisations of symmetric matrices held in plain
// row-major arrays, for the passes that work on std::vector scratch (the
// influence pass): a Cholesky factor that reports a pivot that is not
// positive instead of failing, and the symmetric eigen decomposition.
#ifndef ORBEK_MATRIX_SYMMETRIC_H
#define ORBEK_MATRIX_SYMMETRIC_H

#include <vector>

// Cholesky factor of the symmetric part of the m x m matrix a (row-major):
// l lower triangular with l l' = (a + a') / 2.  False when a pivot is not
// positive (or not finite).
bool cholesky_lower(const double* a, int m, std::vector<double>& l);

// The eigen decomposition of the symmetric m x m matrix a (row-major;
// destroyed: it becomes the eigenvectors, in its columns), eigenvalues in
// `values`; `sub` is scratch.  A matrix with an element that is not finite
// gives NaN eigenvalues.
void eigen_in_place(std::vector<double>& a, int m, std::vector<double>& values,
                    std::vector<double>& sub);

// Eigenvalues and eigenvectors of the symmetric m x m matrix a (row-major,
// destroyed) by Householder reduction to tridiagonal form and the QL method
// with implicit shifts: a = V diag(values) V', V orthogonal with the
// eigenvectors in its columns (row-major, m x m).
void symmetric_eigen(std::vector<double>& a, int m, std::vector<double>& values,
                     std::vector<double>& vectors);

#endif  // ORBEK_MATRIX_SYMMETRIC_H
