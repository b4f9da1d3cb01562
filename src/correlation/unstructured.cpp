// unstructured.cpp -- the unstructured working correlation: its moment
// estimator and the inverse of a cluster's working correlation.
//
// The parameter is a T x T matrix U indexed by time values (whole numbers
// from 0, stored as doubles and truncated toward zero): U[a][b] estimates the
// covariance of residuals at times a and b, on the residuals' own scale.  A
// cluster's working correlation is the submatrix of U at the cluster's
// times, rescaled to unit diagonal.
//
// A time that would index U must be a finite number in 0 ... T-1; it is
// checked before it is truncated (truncating NaN, an infinity or a value out
// of the int range is undefined), and one outside fails with code 63
// (Heidel_unstr) or 64 (unstrinv).  Such times arise when the times of a
// cluster are not ascending or when U was estimated from other times.
// Heidel_unstr also fails, with code 65, when a time is observed by some but
// at most p of the clusters that enter its sums: the variance there would be
// divided by a count less p that is zero or negative.  The checks release
// everything the function holds before they fail, so that a caller
// recovering with setjmp leaks nothing.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <vector>

#include "correlation/clusters.h"
#include "correlation/correlation.h"
#include "correlation/partitioned.h"
#include "support/block_sums.h"

namespace {

// Clusters below which the sums stay on one thread.
constexpr int kParallelClusters = 16384;

// A last time below this bound truncates to at most 2^31 - 2, so that the
// dimension T = trunc + 1 is an int.
constexpr double kDimensionTimeBound = 2147483647.0;

// A time t lies in 0 ... limit - 1 once truncated; false for NaN and infinities.
bool indexes(double t, double limit) { return t >= 0.0 && t < limit; }

// The dimension T of the sums: one more than the largest truncated last
// time of a cluster (1 without clusters); 63 when such a time is not an
// index of a T that is an int.
int unstructured_dim(const clusters& cl, const matrix& t, const matrix&, int& T) {
    const int C = cl.count();
    const int* first = cl.first().data();
    const int* size = cl.size().data();
    const size_t tc = static_cast<size_t>(t.cols);
    int v = 0;
    for (int k = 0; k < C; ++k) {
        const double last = t.data[(static_cast<size_t>(first[k]) + size[k] - 1) * tc];
        if (!indexes(last, kDimensionTimeBound)) return 63;
        const int lv = static_cast<int>(last);
        if (lv > v) v = lv;
    }
    T = v + 1;
    return 0;
}

// The sums of a block: [S | N | C], two T x T matrices row by row and T
// counts.  Over the block's clusters k of two or more rows, left to right,
// and their pairs of rows i <= j in order, with a = trunc(t_ki) and
// b = trunc(t_kj): S[a][b] += r_ki r_kj and N[a][b] += 1; C[d] counts the
// clusters that observe time d (each once).  63 when a time of such a
// cluster is not an index of T.
int unstructured_width(int T) { return 2 * T * T + T; }

int unstructured_sums(const matrix& e, const clusters& cl, const matrix& t, int T, int first,
                      int end, int threads, double* out) {
    const int* start = cl.first().data();
    const int* size = cl.size().data();
    const size_t ec = static_cast<size_t>(e.cols), tc = static_cast<size_t>(t.cols);
    const size_t w = static_cast<size_t>(T), cells = w * w;
    const int use = threads > 1 && cl.count() >= kParallelClusters ? threads : 1;
    std::atomic<bool> outside(false);
    // last[thread][d]: the last cluster of the thread that observed time d.
    std::vector<std::vector<int>> last(static_cast<size_t>(use), std::vector<int>(w, -1));
    const double *r = e.data, *tv = t.data;
    auto term = [&outside, &last, r, tv, ec, tc, w, cells, T, start, size](int k, int thread,
                                                                           double* acc) {
        const int n = size[k];
        if (n < 2) return;
        const size_t f = static_cast<size_t>(start[k]);
        for (int i = 0; i < n; ++i)
            if (!indexes(tv[(f + i) * tc], T)) {
                outside.store(true, std::memory_order_relaxed);
                return;
            }
        double* S = acc;
        double* N = acc + cells;
        double* C = acc + 2 * cells;
        int* seen_by = last[static_cast<size_t>(thread)].data();
        for (int i = 0; i < n; ++i) {
            const size_t a = static_cast<size_t>(tv[(f + i) * tc]);
            if (seen_by[a] != k) {
                seen_by[a] = k;
                C[a] = C[a] + 1.0;
            }
            const double ri = r[(f + i) * ec];
            for (int j = i; j < n; ++j) {
                const size_t b = static_cast<size_t>(tv[(f + j) * tc]);
                S[a * w + b] = S[a * w + b] + ri * r[(f + j) * ec];
                N[a * w + b] = N[a * w + b] + 1.0;
            }
        }
    };
    block_sums_whole(first, end, cl.count(), 2 * cells + w, use, out, term);
    return outside.load() ? 63 : 0;
}

// U from the total [S | N | C]: S + S', the diagonal halved; N + N' off
// the diagonal, the clusters C_d on it; every cell S[a][b] / (N[a][b] - p).  65
// when a time is observed by some but at most p clusters: its variance
// would be divided by a count less p that is zero or negative; a time that
// no cluster of the sums observes keeps 0 / (0 - p) in its cells, which no
// cluster's working correlation reads (unstrinv reads U only at the times
// of clusters of two or more rows).
int unstructured_finish(const double* total, int T, double, int p, const matrix&, matrix& U) {
    const size_t w = static_cast<size_t>(T), cells = w * w;
    const double* seen = total + 2 * cells;
    for (size_t d = 0; d < w; ++d)
        if (seen[d] > 0.0 && seen[d] <= p) return 65;
    matrix S = newmat(T, T), N = newmat(T, T);
    std::copy(total, total + cells, S.data);
    std::copy(total + cells, total + 2 * cells, N.data);
    N = N + transp(N);
    S = S + transp(S);
    for (size_t d = 0; d < w; ++d) {
        N.data[d * w + d] = seen[d];
        S.data[d * w + d] = S.data[d * w + d] * 0.5;
    }
    for (size_t a = 0; a < w; ++a)
        for (size_t b = 0; b < w; ++b)
            S.data[a * w + b] = S.data[a * w + b] / (N.data[a * w + b] - p);
    U = std::move(S);
    return 0;
}

// unstrinv's work, with the time check; false (R left empty) when a time of
// the cluster is not an index of U.
bool unstructured_inverse(const matrix& U, int n, const matrix& tj, matrix& out) {
    if (n >= 2)
        for (int i = 0; i < n; ++i) {
            const double t = tj.data[static_cast<size_t>(i) * tj.cols];
            if (!indexes(t, U.rows) || !indexes(t, U.cols)) return false;
        }
    matrix R = newmat(n, n);
    const size_t w = static_cast<size_t>(U.cols);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            if (i == j) continue;
            const size_t a = static_cast<size_t>(tj.data[static_cast<size_t>(i) * tj.cols]);
            const size_t b = static_cast<size_t>(tj.data[static_cast<size_t>(j) * tj.cols]);
            R.data[static_cast<size_t>(i) * n + j] =
                U.data[a * w + b] / std::sqrt(U.data[a * w + a] * U.data[b * w + b]);
        }
    for (int i = 0; i < n; ++i) R.data[static_cast<size_t>(i) * n + i] = 1.0;
    out = sweep(R);
    return true;
}

}  // namespace

// Moment estimator of the unstructured parameter matrix.
//
// T = 1 + the largest truncated time of the last row of a cluster (T = 1
// without clusters).  Over every cluster k with n_k >= 2 and every pair of
// rows i <= j (each row also with itself), with a = trunc(t_ki) and
// b = trunc(t_kj):
//   S[a][b] += r_ki r_kj,   N[a][b] += 1.
// Then N = N + N', S = S + S'; on the diagonal N[d][d] = C_d, the number of
// clusters of two or more rows with an observation at time d (the clusters
// whose terms S[d][d] holds, each counted once), and S[d][d] is halved;
// finally every cell S[a][b] /= N[a][b] - p.  With distinct ascending times
// this is, for a != b,
//   U[a][b] = (sum of r_a r_b over pairs at times a, b) / (#pairs - p),
// and U[d][d] = (sum of r^2 at time d in clusters of two or more rows) / (C_d - p):
// every cell is a sum over the clusters that observe its times, divided by
// their number less p.  When every cluster has two or more rows and observes
// every time, C_d is the number of all clusters.
//
// Arguments: e, the N x 1 Pearson residuals; id, the N x 1 cluster
// identifiers; t, the N x 1 times (whole numbers from 0, ascending within a
// cluster); p, the number of regression coefficients.  The scale, the initial
// parameters and the two settings are not read.
// Result: the T x T matrix U.
// Failure: code 63 when the last time of a cluster, or any time of a cluster
// of two or more rows, is negative, NaN, infinite or not below T (or too
// large for T to be an int); code 65 when 1 <= C_d <= p at some time d; the
// library's codes for a malformed identifier column (5, 46), and code 39 when
// e or t has another row count than id.  An off-diagonal
// cell whose count equals p is an infinity or NaN, not an error.
matrix Heidel_unstr(const matrix& e, const matrix& id, const matrix& t, double, int p,
                    const matrix& a0, double, int) {
    return moment_estimate_of(unstructured_moments, e, id, t, 0.0, p, a0);
}

// Heidel_unstr on the fit's partition.
matrix unstructured_part(const matrix& e, const clusters& cl, const matrix& t, double, int p,
                         int threads) {
    matrix U;
    const int code = moment_estimate(unstructured_moments, e, cl, t, 0.0, p, matrix(), threads, U);
    if (code != 0) kelim_fail(code);
    return U;
}

const moment_split unstructured_moments = {unstructured_width, unstructured_sums,
                                           unstructured_finish, unstructured_dim};

// Inverse of a cluster's unstructured working correlation.
//
//   R[i][j] = U[a][b] / sqrt(U[a][a] U[b][b])  (i != j, a = trunc(t_i),
//   b = trunc(t_j)),  R[i][i] = 1,  result = sweep(R),
// the inverse by the sweep operator without pivoting.
//
// Arguments: U, the parameter matrix of Heidel_unstr; n, the cluster size;
// tj, the cluster's n x 1 time block.
// Result: the n x n inverse; (1) for n = 1, whose time is not read.
// Failure: code 64 when n >= 2 and a time of the block is negative, NaN,
// infinite or not below U's row or column count.  A zero diagonal of U at a
// cluster time, a negative product under the root or a singular R (two rows
// at one time) give infinities or NaN, not an error.
matrix unstrinv(const matrix& u, int n, const matrix& tj) {
    matrix R;
    if (!unstructured_inverse(u, n, tj, R)) kelim_fail(64);
    return R;
}
