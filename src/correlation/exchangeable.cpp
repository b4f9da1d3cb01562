// exchangeable.cpp -- the exchangeable working correlation: its moment
// estimator and the closed-form inverse of its correlation matrix.
//
// Under the exchangeable model every pair of observations of one cluster has
// the same correlation alpha; the n x n working correlation is
//   R(alpha) = (1 - alpha) I + alpha 1 1'.
// exinv also serves as the inverse builder of the two equicorrelation models,
// whose alpha is the root of an estimating function (equicorr.cpp).
#include <cstddef>
#include <memory>
#include <vector>

#include "correlation/clusters.h"
#include "correlation/correlation.h"
#include "correlation/partitioned.h"
#include "support/block_sums.h"
#include "support/parallel.h"

namespace {

// Clusters below which the estimator stays on one thread.
constexpr int kParallelClusters = 16384;

}  // namespace

// Moment estimator of the exchangeable correlation.
//
//   alpha = S / (phi * (M - p)),
//   S = sum over clusters k with n_k >= 2 of sum_{i<j} r_ki r_kj,
//   M = sum over the same clusters of n_k (n_k - 1) / 2,
//
// the number of pairs less the number of regression coefficients being the
// degrees of freedom of the pair products.  Per cluster the pair sum is formed
// as (sum of all elements of r_k r_k' - r_k' r_k) / 2 and the pair count as
// (n_k * 0.5) * (n_k - 1); clusters of one row add nothing.
//
// Arguments: e, the N x 1 Pearson residuals of the whole sample; id, the
// N x 1 cluster identifiers (rows of a cluster contiguous); phi, the scale;
// p, the number of regression coefficients.  The time column, the initial
// parameters and the two settings are part of the shared signature and are
// not read.
// Result: the 1 x 1 matrix (alpha).
// Failure: the library's codes for a malformed identifier column (5, 46) and
// code 39 when e has another row count than id.  M = p or
// phi = 0 gives an infinity or NaN, not an error; with no cluster of two rows
// the result is 0 / (phi * -p), a negative zero for phi > 0 and p >= 1.
matrix LZ_exchalp(const matrix& e, const matrix& id, const matrix& t, double phi, int p,
                  const matrix&, double, int) {
    if (e.cols == 1) {
        const clusters cl(id, {&e});
        return exchangeable_part(e, cl, t, phi, p, 1);
    }
    // Residuals of several columns: the products of the cluster blocks.
    const int C = cluscount(id);
    const std::unique_ptr<matrix[]> r(split(e, id));
    double S = 0.0, M = 0.0;
    for (int k = 0; k < C; ++k) {
        const matrix& rk = r[k];
        const int n = rk.rows;
        if (n < 2) continue;
        const matrix rt = transp(rk);
        S = S + 0.5 * (elsum(rk * rt) - (rt * rk).data[0]);
        M = M + (n * 0.5) * (n - 1);
    }
    return mat11(S / (phi * (M - p)));
}

// LZ_exchalp on the fit's partition, the residuals read in place: the
// moment sums (S, M) in the canonical blocks of support/block_sums.h, each
// block adding its clusters left to right, then the finish.  Each cluster's
// pair sum is formed from its sum and its sum of squares (the same quantity
// as LZ_exchalp's elsum(r r') - r' r, rounded differently).
void exchangeable_sums(const matrix& e, const clusters& cl, int first, int end, int threads,
                       double* out) {
    const double* r = e.data;
    const int* start = cl.first().data();
    const int* size = cl.size().data();
    const int C = cl.count();
    const int use = threads > 1 && C >= kParallelClusters ? threads : 1;
    block_sums_whole(first, end, C, 2, use, out, [&](int k, int, double* acc) {
        const int n = size[k];
        if (n < 2) return;
        // The pair sum of cluster k, sum over i < j of r_i r_j = 0.5 * ((sum r)^2
        // - r' r), in O(n) (elsum(r r') = (sum r)^2 up to rounding).
        const double* rk = r + start[k];
        double sum = 0.0, squares = 0.0;
        for (int i = 0; i < n; ++i) {
            sum += rk[i];
            squares += rk[i] * rk[i];
        }
        acc[0] = acc[0] + 0.5 * (sum * sum - squares);
        acc[1] = acc[1] + (n * 0.5) * (n - 1);
    });
}

double exchangeable_finish(const double* sums, double phi, int p) {
    return sums[0] / (phi * (sums[1] - p));
}

matrix exchangeable_part(const matrix& e, const clusters& cl, const matrix&, double phi, int p,
                         int threads) {
    const int blocks = block_count(cl.count());
    std::vector<double> sums(2 * static_cast<size_t>(blocks));
    exchangeable_sums(e, cl, 0, blocks, threads, sums.data());
    double total[2] = {0.0, 0.0};
    fold_blocks(sums.data(), blocks, 2, total);
    return mat11(exchangeable_finish(total, phi, p));
}

// Inverse of the n x n exchangeable correlation matrix, in closed form.
//
// With a = alpha and den = (n-1) a^2 - (n-2) a - 1 = -(1 - a)(1 + (n-1) a):
//   diagonal      -(1 + (n-2) a) / den = (1 + (n-2) a) / ((1-a)(1+(n-1)a)),
//   off-diagonal   a / den             = -a / ((1-a)(1+(n-1)a)).
// No elimination is made; for n = 1 the formula gives (1) (for a != 1).
//
// Arguments: a, whose element 0 is alpha; n >= 0, the cluster size; the
// cluster's time block is part of the inverse-builder signature and not read.
// Result: the n x n inverse (0 x 0 for n = 0).
// Failure: none raised.  a = 1 or a = -1/(n-1) makes den zero and the result
// infinite or NaN.
matrix exinv(const matrix& a, int n, const matrix&) {
    const double al = a.data[0];
    const double den = (n - 1) * (al * al) - (n - 2) * al - 1.0;
    const double diag = -(1.0 + (n - 2) * al) / den;
    const double off = al / den;
    matrix R = newmat(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            R.data[static_cast<size_t>(i) * n + j] = i == j ? diag : off;
    return R;
}
