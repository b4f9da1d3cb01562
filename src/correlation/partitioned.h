// partitioned.h -- the correlation steps of a fit on its cluster partition.
//
// The exported estimators and estimating functions take the identifier
// column and partition it on every call.  A fit partitions once and hands
// the partition to these variants, which do the same arithmetic in the same
// order; each exported function is this variant behind its own partition.
// The residual and time columns are the whole sample's (N x 1, the rows the
// partition describes); `threads` is how many threads the function may use
// (its result is the same on any number).
#ifndef ORBEK_CORRELATION_PARTITIONED_H
#define ORBEK_CORRELATION_PARTITIONED_H

#include <cstddef>
#include <limits>
#include <vector>

#include "correlation/clusters.h"
#include "correlation/correlation.h"
#include "support/block_sums.h"

// Closed-form estimator: (residuals, partition, times, scale, p, threads).
typedef matrix (*closed_form_part_fn)(const matrix& e, const clusters& cl, const matrix& t,
                                      double scale, int p, int threads);
// Closed-form estimator that reads the starting parameters: (residuals,
// partition, times, scale, p, starting parameters, threads).
typedef matrix (*closed_form_a0_part_fn)(const matrix& e, const clusters& cl, const matrix& t,
                                         double scale, int p, const matrix& a0, int threads);
// Estimating function at a: (residuals, partition, times, scale, a, threads).
typedef matrix (*estfun_part_fn)(const matrix& e, const clusters& cl, const matrix& t,
                                 double scale, double a, int threads);

// A closed-form estimator as additive sums over clusters and a finish, so
// that a fit over shards of the data (each shard's block sums folded in
// block order) and the fit in memory run the same arithmetic.  `dim` is the
// size of the sums: the number of times T (the largest last time of a
// cluster, plus 1) for the unstructured and non-stationary models, the lag
// bound M for the stationary one, 0 for the others.  Each function returns 0,
// or a library code with nothing held (its outputs then unset).
//   width(dim)    the sums per block;
//   sums(e, cl, t, dim, first, end, threads, out)  the sums of blocks
//                 first ... end - 1 of the partition (support/block_sums.h:
//                 each block its clusters left to right) at
//                 out + width (b - first), the residuals e and the times t
//                 read in place (column 0); nullptr when width is 0;
//   finish(total, dim, scale, p, a0, P)  the parameter P from the sums'
//                 total (folded from 0.0 in block order) and the starting
//                 parameters a0 (the model's settings);
//   dim(cl, t, a0, dim)  the size of the sums on these data (nullptr: 0); a
//                 fit over shards takes the largest of the shards'.
typedef int (*moment_sums_fn)(const matrix& e, const clusters& cl, const matrix& t, int dim,
                              int first, int end, int threads, double* out);
struct moment_split {
    int (*width)(int dim);
    moment_sums_fn sums;
    int (*finish)(const double* total, int dim, double scale, int p, const matrix& a0, matrix& P);
    int (*dim)(const clusters& cl, const matrix& t, const matrix& a0, int& dim);
};

// Block sums held at a time by moment_estimate: at most this many doubles,
// but one block per thread.
constexpr size_t kMomentBatchDoubles = size_t(1) << 20;

// The estimator of a split on a partition: its dimension, its sums over
// every block, folded in block order from 0.0 (fold_blocks), and its
// finish; 0 or the first failing step's code, with nothing held.
inline int moment_estimate(const moment_split& m, const matrix& e, const clusters& cl,
                           const matrix& t, double scale, int p, const matrix& a0, int threads,
                           matrix& P) {
    int dim = 0;
    if (m.dim)
        if (const int code = m.dim(cl, t, a0, dim)) return code;
    const size_t width = static_cast<size_t>(m.width(dim));
    std::vector<double> total(width, 0.0);
    const int blocks = block_count(cl.count());
    if (width > 0 && blocks > 0) {
        size_t batch = kMomentBatchDoubles / width;
        if (batch < static_cast<size_t>(threads)) batch = static_cast<size_t>(threads);
        if (batch < 1) batch = 1;
        if (batch > static_cast<size_t>(blocks)) batch = static_cast<size_t>(blocks);
        std::vector<double> sums(batch * width);
        for (int b = 0; b < blocks; b += static_cast<int>(batch)) {
            const int end =
                blocks - b > static_cast<int>(batch) ? b + static_cast<int>(batch) : blocks;
            if (const int code = m.sums(e, cl, t, dim, b, end, threads, sums.data())) return code;
            fold_blocks(sums.data(), end - b, width, total.data());
        }
    }
    return m.finish(total.data(), dim, scale, p, a0, P);
}

// moment_estimate on a partition of id of its own, on one thread, for the
// published estimators: the code of a failing step is raised (kelim_fail)
// once the partition is gone.
inline matrix moment_estimate_of(const moment_split& m, const matrix& e, const matrix& id,
                                 const matrix& t, double scale, int p, const matrix& a0) {
    matrix P;
    int code;
    {
        const clusters cl(id, {&e, &t});
        code = moment_estimate(m, e, cl, t, scale, p, a0, 1, P);
    }
    if (code != 0) kelim_fail(code);
    return P;
}

// The splits of the unstructured, fixed, stationary, non-stationary and
// nested estimators (their files hold the layouts of their sums).
extern const moment_split unstructured_moments, fixed_moments, stationary_moments,
    nonstationary_moments, nested_moments;

// Element 0 of an estimating function at `count` values a[0 .. count - 1]
// into U[0 .. count - 1]: (residuals, partition, times, scale, a, count, U,
// threads).  Each U[k] is the bits of element 0 of the estimating function
// at a[k]; the values are formed together in one pass over the data (the
// root search's scan needs no more than them), on up to `threads` threads.
typedef void (*values_part_fn)(const matrix& e, const clusters& cl, const matrix& t, double scale,
                               const double* a, int count, double* U, int threads);

// The root-search models' estimating functions split into additive sums
// over the clusters and a finish, for the fit and for a fit over shards of
// the data.  The sums are canonical block sums (support/block_sums.h): for
// each block of the partition's clusters, its clusters' terms added in
// order from 0.0, on up to `threads` threads (each block on one), block b
// at out + b width; folded in block order (fold_blocks), and finished, they
// give the estimating function of the fit (estfun_part_fn), bit for bit.
//   value_sums_fn (residuals, partition, times, scale, a, count, threads,
//     out): width count, the sums of element 0 at a[0 .. count - 1];
//   estimate_sums_fn (residuals, partition, times, scale, a, threads, out):
//     width estimate_width of the model (corr_model), the sums of the
//     whole evaluation at a;
//   estimate_finish_fn (total, scale): the evaluation's column (at least
//     three rows) from the folded sums of estimate_sums_fn.
typedef void (*value_sums_fn)(const matrix& e, const clusters& cl, const matrix& t, double scale,
                              const double* a, int count, int threads, double* out);
typedef void (*estimate_sums_fn)(const matrix& e, const clusters& cl, const matrix& t, double scale,
                                 double a, int threads, double* out);
typedef matrix (*estimate_finish_fn)(const double* total, double scale);

// Values near element 0 of an estimating function at a[0 .. count - 1], each
// with a bound on its distance from the bits that the function computes:
// |U(a[k]) - value[k]| <= bound[k], bound[k] = +infinity where no bound is
// known.  (residuals, partition, times, scale, a, count, value, bound,
// threads).  They cost far less than the values themselves, and serve a
// search that only compares values, evaluating exactly where the bounds
// leave the comparison open.
typedef void (*screen_part_fn)(const matrix& e, const clusters& cl, const matrix& t, double scale,
                               const double* a, int count, double* value, double* bound,
                               int threads);

// The screening values split, for a fit over shards of the data, into
// statistics of the residuals that do not depend on a (screen_sums_fn:
// residuals, partition, times, threads, out) and the values and bounds from
// them (screen_finish_fn: statistics, scale, a, count, value, bound).  The
// statistics are a fixed layout of columns of kScreenWidth doubles: column 0
// (within, pairs, m, 0, 0) -- within 1, or 0 when the residuals give no
// screening values (then m = 0); pairs, the number of consecutive pairs;
// m, the number of further columns -- then m columns (d, S_d, X_d, Xa_d,
// n_d), block after block of the canonical sums, each block's time
// differences in the order met.  The statistics of shards joined in shard
// order (within: all 1; pairs: added; the columns one after the other) are
// statistics of the concatenated data, and for shards cut at block
// boundaries those of the concatenation, bit for bit.
constexpr int kScreenWidth = 5;
typedef void (*screen_sums_fn)(const matrix& e, const clusters& cl, const matrix& t, int threads,
                               std::vector<double>& out);
typedef void (*screen_finish_fn)(const double* stats, double scale, const double* a, int count,
                                 double* value, double* bound);

// For the screening functions' bounds: residuals and factors below
// kScreenRange in magnitude keep every partial product of their terms below
// 1e250 and every sum finite, and kUnderflowSlack, added to every bound, is
// far more than 2^-1074 times any count of operations.
constexpr double kScreenRange = 1e50;
constexpr double kUnderflowSlack = 1e-290;

// Clusters of more than kStructuredRows rows.  Their n x n working
// correlation (and its inverse, n^2 doubles: 32 MB at this size, more than
// 2^31 - 1 elements from 46,341 rows on) is never formed by the
// equicorrelation estimating function, whose terms come from prefix and
// suffix sums of the residuals instead; smaller clusters keep its dense
// chains (and the screening sums that the root search compares).  The
// cluster pass and the exchangeable pair sums use their O(n) forms for
// clusters of every size.
constexpr int kStructuredRows = 2048;

// Every screening value unknown: value 0 with an infinite bound.
inline void screen_unknown(int count, double* value, double* bound) {
    for (int k = 0; k < count; ++k) {
        value[k] = 0.0;
        bound[k] = std::numeric_limits<double>::infinity();
    }
}

// zeralp, LZ_exchalp and Heidel_unstr on a partition.
matrix zeralp_part(const matrix& e, const clusters& cl, const matrix& t, double scale, int p,
                   int threads);
matrix exchangeable_part(const matrix& e, const clusters& cl, const matrix& t, double scale,
                         int p, int threads);
matrix unstructured_part(const matrix& e, const clusters& cl, const matrix& t, double scale,
                         int p, int threads);

// Toep_stat and Band_unstr on a partition (closed_form_a0_part_fn).
matrix stationary_part(const matrix& e, const clusters& cl, const matrix& t, double scale, int p,
                       const matrix& a0, int threads);
matrix nonstationary_part(const matrix& e, const clusters& cl, const matrix& t, double scale, int p,
                          const matrix& a0, int threads);

// Nest_exch on a partition.
matrix nested_part(const matrix& e, const clusters& cl, const matrix& t, double scale, int p,
                   int threads);

// The exchangeable estimator's additive sums and its finish: for blocks
// first ... end - 1 of the partition's clusters (support/block_sums.h), the
// block sums (S, M) at out + 2 (b - first); exchangeable_finish(total, phi,
// p) = S / (phi (M - p)) from the folded (S, M).
void exchangeable_sums(const matrix& e, const clusters& cl, int first, int end, int threads,
                       double* out);
double exchangeable_finish(const double* sums, double phi, int p);

// UJ_fom_eval, UG_fom_eval and UQ_fom_eval on a partition, as canonical
// block sums (for at most kBlockItems clusters the exported functions' bits).
matrix markov_J_part(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     double a, int threads);
matrix markov_G_part(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     double a, int threads);
matrix markov_Q_part(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     double a, int threads);
// Their values at several a (values_part_fn).
void markov_J_values(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     const double* a, int count, double* U, int threads);
void markov_G_values(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     const double* a, int count, double* U, int threads);
void markov_Q_values(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     const double* a, int count, double* U, int threads);
// Their sums and finishes: value sums (value_sums_fn); estimate sums
// (estimate_sums_fn) of width 3 (U, D_J, V_J) for J, 1 (U) for G and Q;
// markov_J_finish gives (U, 2 scale D_J, V_J), markov_GQ_finish (U, 0, 0).
void markov_J_value_sums(const matrix& e, const clusters& cl, const matrix& t, double scale,
                         const double* a, int count, int threads, double* out);
void markov_G_value_sums(const matrix& e, const clusters& cl, const matrix& t, double scale,
                         const double* a, int count, int threads, double* out);
void markov_Q_value_sums(const matrix& e, const clusters& cl, const matrix& t, double scale,
                         const double* a, int count, int threads, double* out);
void markov_J_estimate_sums(const matrix& e, const clusters& cl, const matrix& t, double scale,
                            double a, int threads, double* out);
void markov_G_estimate_sums(const matrix& e, const clusters& cl, const matrix& t, double scale,
                            double a, int threads, double* out);
void markov_Q_estimate_sums(const matrix& e, const clusters& cl, const matrix& t, double scale,
                            double a, int threads, double* out);
matrix markov_J_finish(const double* total, double scale);
matrix markov_GQ_finish(const double* total, double scale);
// Their screening values (screen_part_fn).
void markov_J_screen(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     const double* a, int count, double* value, double* bound, int threads);
void markov_G_screen(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     const double* a, int count, double* value, double* bound, int threads);
void markov_Q_screen(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     const double* a, int count, double* value, double* bound, int threads);
// Their screening statistics (screen_sums_fn, the same for the three) and
// the values and bounds from them (screen_finish_fn): markov_J_screen is
// markov_screen_sums then markov_J_screen_values, and so on.
void markov_screen_sums(const matrix& e, const clusters& cl, const matrix& t, int threads,
                        std::vector<double>& out);
void markov_J_screen_values(const double* stats, double scale, const double* a, int count,
                            double* value, double* bound);
void markov_G_screen_values(const double* stats, double scale, const double* a, int count,
                            double* value, double* bound);
void markov_Q_screen_values(const double* stats, double scale, const double* a, int count,
                            double* value, double* bound);

// UJ_equi_eval on a partition grouped by size (clusters::group_by_size()),
// as a canonical block sum of the clusters' terms (for at most kBlockItems
// clusters UJ_equi_eval's bits).
matrix equi_part(const matrix& e, const clusters& cl, const matrix& t, double scale, double a,
                 int threads);
// Its sums (estimate_sums_fn, width 1: U) and finish (U, 0, 0).
void equi_estimate_sums(const matrix& e, const clusters& cl, const matrix& t, double scale,
                        double a, int threads, double* out);
matrix equi_finish(const double* total, double scale);
// Its screening values (screen_part_fn).
void equi_screen(const matrix& e, const clusters& cl, const matrix& t, double scale,
                 const double* a, int count, double* value, double* bound, int threads);

#endif  // ORBEK_CORRELATION_PARTITIONED_H
