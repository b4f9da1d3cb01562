// nested.cpp -- the nested exchangeable working correlation.
//
// Two levels of clustering: the engine's clusters (schools) and, within
// each, nests (classes) whose number is the row's time value, the rows of a
// nest adjacent.  Two observations of one nest have correlation alpha_1,
// two of one cluster in different nests alpha_2.  The parameter is the
// 2 x 1 column (alpha_1, alpha_2).
//
// Moment estimators: alpha_1 = S_1 / (scale (N_1 - p)), S_1 the sum of
// e_i e_j over the pairs of rows of one nest and N_1 their number; alpha_2
// the same over the pairs of one cluster in different nests.  Per cluster,
// with s_c and q_c the sum and the sum of squares of the residuals of nest
// c and s = sum_c s_c: S_1 gains sum_c (s_c^2 - q_c) / 2 and S_2 gains
// (s^2 - sum_c s_c^2) / 2, so that a cluster costs one pass over its rows.
// A kind of pair that no cluster has gets 0.  The sums are the canonical
// block sums of support/block_sums.h (each block its clusters left to
// right): the same bits on any number of threads and over shards of whole
// blocks.
#include <cstddef>

#include "correlation/clusters.h"
#include "correlation/correlation.h"
#include "correlation/partitioned.h"
#include "support/block_sums.h"

namespace {

// Clusters below which the sums stay on one thread.
constexpr int kParallelClusters = 16384;

// The sums of a block: [S_1, S_2, N_1, N_2].
int nested_width(int) { return 4; }

int nested_sums(const matrix& e, const clusters& cl, const matrix& t, int, int first, int end,
                int threads, double* out) {
    const int* start = cl.first().data();
    const int* size = cl.size().data();
    const size_t ec = static_cast<size_t>(e.cols), tc = static_cast<size_t>(t.cols);
    const int use = threads > 1 && cl.count() >= kParallelClusters ? threads : 1;
    const double *rv = e.data, *tv = t.data;
    block_sums_whole(first, end, cl.count(), 4, use, out, [=](int c, int, double* acc) {
        const size_t f = static_cast<size_t>(start[c]);
        const size_t n = static_cast<size_t>(size[c]);
        double s = 0.0, within = 0.0, squares = 0.0, pairs1 = 0.0;
        size_t i = 0;
        while (i < n) {
            const double nest = tv[(f + i) * tc];
            double sc = 0.0, qc = 0.0, m = 0.0;
            for (; i < n && tv[(f + i) * tc] == nest; ++i) {
                const double r = rv[(f + i) * ec];
                sc += r;
                qc += r * r;
                m += 1.0;
            }
            s += sc;
            within += sc * sc;
            squares += qc;
            pairs1 += m * (m - 1.0) * 0.5;
        }
        const double nn = static_cast<double>(n);
        acc[0] = acc[0] + (within - squares) * 0.5;
        acc[1] = acc[1] + (s * s - within) * 0.5;
        acc[2] = acc[2] + pairs1;
        acc[3] = acc[3] + (nn * (nn - 1.0) * 0.5 - pairs1);
    });
    return 0;
}

// (alpha_1, alpha_2) = (S_1 / (scale (N_1 - p)), S_2 / (scale (N_2 - p))), 0 where N is 0.
int nested_finish(const double* total, int, double scale, int p, const matrix&, matrix& P) {
    P = newmat(2, 1);
    P.data[0] = total[2] > 0.0 ? total[0] / (scale * (total[2] - p)) : 0.0;
    P.data[1] = total[3] > 0.0 ? total[1] / (scale * (total[3] - p)) : 0.0;
    return 0;
}

}  // namespace

const moment_split nested_moments = {nested_width, nested_sums, nested_finish, nullptr};

matrix nested_part(const matrix& e, const clusters& cl, const matrix& t, double scale, int p,
                   int threads) {
    matrix P;
    moment_estimate(nested_moments, e, cl, t, scale, p, matrix(), threads, P);
    return P;
}

matrix Nest_exch(const matrix& e, const matrix& id, const matrix& t, double scale, int p,
                 const matrix&, double, int) {
    const clusters cl(id, {&e, &t});
    return nested_part(e, cl, t, scale, p, 1);
}

matrix nestinv(const matrix& a, int n, const matrix& tj) {
    const size_t tc = static_cast<size_t>(tj.cols);
    matrix R = newmat(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            R.data[i * n + j] =
                i == j ? 1.0 : (tj.data[i * tc] == tj.data[j * tc] ? a.data[0] : a.data[1]);
    return sweep(R);
}
