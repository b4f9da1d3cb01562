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
// The sums run over the clusters in order on one thread, so that the result
// has the same bits on any number of threads.  M comes with the fit's
// starting parameters, as their element 0.
#include <cmath>
#include <cstddef>
#include <vector>

#include "correlation/clusters.h"
#include "correlation/correlation.h"
#include "correlation/partitioned.h"

namespace {

// The lag bound of the starting parameters; fails with code 30, holding
// nothing, unless it is a whole number >= 0 in the int range.
int lag_bound(const matrix& a0) {
    const double m = a0.rows * a0.cols > 0 ? a0.data[0] : -1.0;
    if (!(m >= 0.0) || !whole_int32(m)) kelim_fail(30);
    return static_cast<int>(m);
}

}  // namespace

matrix stationary_part(const matrix& e, const clusters& cl, const matrix& t, double scale, int p,
                       const matrix& a0, int) {
    const int M = lag_bound(a0);
    const int* first = cl.first().data();
    const int* size = cl.size().data();
    const size_t ec = static_cast<size_t>(e.cols), tc = static_cast<size_t>(t.cols);
    std::vector<double> S(static_cast<size_t>(M) + 1, 0.0), N(static_cast<size_t>(M) + 1, 0.0);
    for (int c = 0; c < cl.count(); ++c) {
        const size_t f = static_cast<size_t>(first[c]);
        for (int i = 0; i < size[c]; ++i)
            for (int j = i + 1; j < size[c]; ++j) {
                const double lag = std::fabs(t.data[(f + j) * tc] - t.data[(f + i) * tc]);
                if (!(lag <= M) || lag < 1.0) continue;
                const size_t k = static_cast<size_t>(lag);
                S[k] += e.data[(f + i) * ec] * e.data[(f + j) * ec];
                N[k] += 1.0;
            }
    }
    matrix P = newmat(M + 1, 1);
    P.data[0] = 1.0;
    for (int k = 1; k <= M; ++k) P.data[k] = N[k] > 0.0 ? S[k] / (scale * (N[k] - p)) : 0.0;
    return P;
}

matrix Toep_stat(const matrix& e, const matrix& id, const matrix& t, double scale, int p,
                 const matrix& a0, double, int) {
    lag_bound(a0);  // (fails before anything is held)
    const clusters cl(id, {&e, &t});
    return stationary_part(e, cl, t, scale, p, a0, 1);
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
