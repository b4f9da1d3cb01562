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

#include <limits>

#include "correlation/clusters.h"
#include "correlation/correlation.h"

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

// Additive moment sums of a closed-form estimator: (residuals, partition,
// first block, end block, threads, out), the sums of blocks first ... end - 1
// of the partition (support/block_sums.h) at out + width (b - first).
typedef void (*moment_sums_fn)(const matrix& e, const clusters& cl, int first, int end, int threads,
                               double* out);

// Element 0 of an estimating function at `count` values a[0 .. count - 1]
// into U[0 .. count - 1]: (residuals, partition, times, scale, a, count, U).
// Each U[k] is the bits of element 0 of the estimating function at a[k]; the
// values are formed together in one pass over the data (the root search's
// grid needs no more than them).
typedef void (*values_part_fn)(const matrix& e, const clusters& cl, const matrix& t,
                               double scale, const double* a, int count, double* U);

// Values near element 0 of an estimating function at a[0 .. count - 1], each
// with a bound on its distance from the bits that the function computes:
// |U(a[k]) - value[k]| <= bound[k], bound[k] = +infinity where no bound is
// known.  (residuals, partition, times, scale, a, count, value, bound).
// They cost far less than the values themselves, and serve a search that
// only compares values, evaluating exactly where the bounds leave the
// comparison open.
typedef void (*screen_part_fn)(const matrix& e, const clusters& cl, const matrix& t,
                               double scale, const double* a, int count, double* value,
                               double* bound);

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

// UJ_fom_eval, UG_fom_eval and UQ_fom_eval on a partition.
matrix markov_J_part(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     double a, int threads);
matrix markov_G_part(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     double a, int threads);
matrix markov_Q_part(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     double a, int threads);
// Their values at several a (values_part_fn).
void markov_J_values(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     const double* a, int count, double* U);
void markov_G_values(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     const double* a, int count, double* U);
void markov_Q_values(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     const double* a, int count, double* U);
// Their screening values (screen_part_fn).
void markov_J_screen(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     const double* a, int count, double* value, double* bound);
void markov_G_screen(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     const double* a, int count, double* value, double* bound);
void markov_Q_screen(const matrix& e, const clusters& cl, const matrix& t, double scale,
                     const double* a, int count, double* value, double* bound);

// UJ_equi_eval on a partition grouped by size (clusters::group_by_size()).
matrix equi_part(const matrix& e, const clusters& cl, const matrix& t, double scale, double a,
                 int threads);
// Its screening values (screen_part_fn).
void equi_screen(const matrix& e, const clusters& cl, const matrix& t, double scale,
                 const double* a, int count, double* value, double* bound);

#endif  // ORBEK_CORRELATION_PARTITIONED_H
