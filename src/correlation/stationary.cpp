// stationary.cpp -- the M-dependent (stationary) working correlation.
//
// Two observations of a cluster k time steps apart (times are whole numbers
// of steps, ascending within a cluster) have correlation alpha_k for
// 1 <= k <= M and 0 beyond M; M = the largest lag is the Toeplitz model.
// The parameter is the (M + 1) x 1 column (1, alpha_1, ..., alpha_M).
//
// Moment estimator: alpha_k = S_k / (scale (N_k - p)), S_k the sum of
// e_i e_j over the pairs of rows of one cluster at lag k and N_k their
// number; a lag that no pair shows gets alpha_k = 0 (no cluster reads it).
// The sums are the canonical block sums of support/block_sums.h (each block
// its clusters left to right), so that the result has the same bits on any
// number of threads and over shards of whole blocks.  M comes with the
// fit's starting parameters, as their element 0.
#include <cmath>
#include <cstddef>

#include "correlation/clusters.h"
#include "correlation/correlation.h"
#include "correlation/partitioned.h"
#include "support/block_sums.h"

namespace {

// Clusters below which the sums stay on one thread.
constexpr int kParallelClusters = 16384;

// The lag bound M of the starting parameters, the dimension of the sums;
// code 30 unless it is a whole number >= 0 in the int range.
int stationary_dim(const clusters&, const matrix&, const matrix& a0, int& M) {
    const double m = a0.rows * a0.cols > 0 ? a0.data[0] : -1.0;
    if (!(m >= 0.0) || !whole_int32(m)) return 30;
    M = static_cast<int>(m);
    return 0;
}

// The sums of a block: [S_1 ... S_M | N_1 ... N_M], over the block's
// clusters left to right and their pairs of rows i < j in order, the pair
// at lag k = |t_j - t_i| (truncated; 1 <= k <= M) adding e_i e_j to S_k and 1
// to N_k.
int stationary_width(int M) { return 2 * M; }

int stationary_sums(const matrix& e, const clusters& cl, const matrix& t, int M, int first, int end,
                    int threads, double* out) {
    const int* start = cl.first().data();
    const int* size = cl.size().data();
    const size_t ec = static_cast<size_t>(e.cols), tc = static_cast<size_t>(t.cols);
    const double *r = e.data, *tv = t.data;
    const int use = threads > 1 && cl.count() >= kParallelClusters ? threads : 1;
    block_sums_whole(first, end, cl.count(), stationary_width(M), use, out,
                     [=](int c, int, double* acc) {
                         const size_t f = static_cast<size_t>(start[c]);
                         const int n = size[c];
                         for (int i = 0; i < n; ++i)
                             for (int j = i + 1; j < n; ++j) {
                                 const double lag = std::fabs(tv[(f + j) * tc] - tv[(f + i) * tc]);
                                 if (!(lag <= M) || lag < 1.0) continue;
                                 const size_t k = static_cast<size_t>(lag) - 1;
                                 acc[k] = acc[k] + r[(f + i) * ec] * r[(f + j) * ec];
                                 acc[M + k] = acc[M + k] + 1.0;
                             }
                     });
    return 0;
}

// (1, alpha_1, ..., alpha_M), alpha_k = S_k / (scale (N_k - p)), 0 where N_k = 0.
int stationary_finish(const double* total, int M, double scale, int p, const matrix&, matrix& P) {
    P = newmat(M + 1, 1);
    P.data[0] = 1.0;
    for (int k = 1; k <= M; ++k) {
        const double S = total[k - 1], N = total[M + k - 1];
        P.data[k] = N > 0.0 ? S / (scale * (N - p)) : 0.0;
    }
    return 0;
}

}  // namespace

const moment_split stationary_moments = {stationary_width, stationary_sums, stationary_finish,
                                         stationary_dim};

matrix stationary_part(const matrix& e, const clusters& cl, const matrix& t, double scale, int p,
                       const matrix& a0, int threads) {
    matrix P;
    const int code = moment_estimate(stationary_moments, e, cl, t, scale, p, a0, threads, P);
    if (code != 0) kelim_fail(code);
    return P;
}

// (Fails with code 30 before anything is held.)
matrix Toep_stat(const matrix& e, const matrix& id, const matrix& t, double scale, int p,
                 const matrix& a0, double, int) {
    int M = 0;
    if (stationary_dim(clusters::blocks(0, 1), t, a0, M) != 0) kelim_fail(30);
    return moment_estimate_of(stationary_moments, e, id, t, scale, p, a0);
}

matrix statinv(const matrix& a, int n, const matrix& tj) {
    const int M = a.rows * a.cols - 1;
    const size_t tc = static_cast<size_t>(tj.cols);
    matrix R = newmat(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            if (i == j) {
                R.data[i * n + j] = 1.0;
                continue;
            }
            const double lag = std::fabs(tj.data[j * tc] - tj.data[i * tc]);
            R.data[i * n + j] = lag <= M ? a.data[static_cast<size_t>(lag)] : 0.0;
        }
    return sweep(R);
}
