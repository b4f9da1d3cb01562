// fixed.cpp -- the fixed (user-supplied) working correlation.
//
// The parameter is a T x T correlation matrix R indexed by time values, as
// the unstructured model's U is: a cluster's working correlation is the
// submatrix of R at its times.  R is not estimated: it comes with the fit's
// starting parameters (the T * T elements of `alpha_start`, column by
// column), and every correlation step returns it unchanged.  With its unit
// diagonal, `unstrinv` builds the clusters' inverses from it exactly as
// from an unstructured U (U[a][b] / sqrt(U[a][a] U[b][b]) = R[a][b]).
//
// Over shards of the data the model has no sums (width 0): its finish is
// the matrix of the starting parameters.
#include <cmath>

#include "correlation/correlation.h"
#include "correlation/partitioned.h"

namespace {

int no_sums(int) { return 0; }

// The T x T matrix held column by column in the n_alpha = T * T elements of
// a0; code 30 when n_alpha is not a square.
int fixed_finish(const double*, int, double, int, const matrix& a0, matrix& R) {
    const int n = a0.rows * a0.cols;
    const int T = static_cast<int>(std::sqrt(static_cast<double>(n)) + 0.5);
    if (T < 1 || T * T != n) return 30;
    R = newmat(T, T);
    for (int j = 0; j < T; ++j)
        for (int i = 0; i < T; ++i) R.data[i * T + j] = a0.data[j * T + i];
    return 0;
}

}  // namespace

// The matrix of a0 (fixed_finish); fails with code 30 when n_alpha is not a
// square.
matrix fixed_corr(const matrix&, const matrix&, const matrix&, double, int, const matrix& a0,
                  double, int) {
    matrix R;
    if (const int code = fixed_finish(nullptr, 0, 0.0, 0, a0, R)) kelim_fail(code);
    return R;
}

const moment_split fixed_moments = {no_sums, nullptr, fixed_finish, nullptr};
