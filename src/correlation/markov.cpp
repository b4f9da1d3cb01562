// markov.cpp -- the first-order Markov working correlation: three estimating
// functions for its parameter and the inverse of a cluster's correlation.
//
// Two observations of one cluster at times t and t' have correlation
// a^|t - t'|.  The parameter a is the root of an estimating function U(a),
// found by the root search (rootsearch.cpp); the three functions differ in
// the per-pair term.  Each sums over the consecutive pairs of rows of every
// cluster: for rows j-1 and j, x = r_j, y = r_{j-1}, d = t_j - t_{j-1} (signed,
// times used as real numbers), and with the standard pow
//   P1 = a^d = rho,  P2 = a^(2d) = rho^2,   E = a^(d-1), F = a^(2d-1),
//   H = a^(2d-2),   so  d E = rho',  d F = rho rho',  d^2 H = rho'^2.
// Nothing limits a to (-1, 1): equal consecutive times (d = 0), a = +-1, a
// negative a with a non-integer d, or a = 0 with 0 < d < 1 give infinities or
// NaN that pass on to the root search.
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "correlation/clusters.h"
#include "correlation/correlation.h"
#include "correlation/partitioned.h"
#include "support/block_sums.h"
#include "support/interrupt.h"
#include "support/parallel.h"
#include "support/work_meter.h"

namespace {

enum class markov_kind { J, G, Q };

// Rough operation counts for the interrupt poll: one pair of an estimating
// function, one pow of the inverse builder.  The estimating functions report
// their pairs once per run of kClusterRun clusters, outside the loops over the
// clusters and their pairs, which stay as they are: a call inside them costs
// a few per cent there.  In a fit a cluster has at most 46340 rows (its n x n
// inverse must be a matrix), so a run has at most 3e6 pairs, a few tens of
// milliseconds.
constexpr double kPairWork = 30.0;
constexpr double kPowWork = 30.0;
constexpr int kClusterRun = 64;

// The powers of a for one time difference d: P1 = a^d, P2 = a^(2d),
// E = a^(d-1), and H = a^(2d-2) (J) or F = a^(2d-1) (G, Q).
struct powers {
    double d, P1, P2, E, FH;
};

// Entries for the time differences met so far in one evaluation, found again
// by the exact bits of d (the last one found first); a new difference takes
// the place of the oldest of kSize.  Entry has a member d, and fill(entry)
// computes the rest of a new entry.
template <class Entry>
class difference_table {
public:
    template <class Fill>
    const Entry& of(double d, Fill&& fill) {
        if (used_ > 0 && std::memcmp(&table_[last_].d, &d, sizeof d) == 0) return table_[last_];
        for (int k = 0; k < used_; ++k)
            if (std::memcmp(&table_[k].d, &d, sizeof d) == 0) {
                last_ = k;
                return table_[k];
            }
        last_ = next_;
        Entry& p = table_[next_];
        next_ = (next_ + 1) % kSize;
        if (used_ < kSize) ++used_;
        p.d = d;
        fill(p);
        return p;
    }

private:
    static constexpr int kSize = 8;
    Entry table_[kSize];
    int used_ = 0, next_ = 0, last_ = 0;
};

// The powers of the time differences met so far in one evaluation.  They
// depend on a and d alone, and the same few differences recur in every
// cluster (unit steps, mostly), so each is computed with pow once: the
// values are those pow gives.
class power_table {
public:
    power_table(double a, markov_kind kind) : a_(a), kind_(kind) {}

    const powers& of(double d) {
        return table_.of(d, [this](powers& p) {
            const double d = p.d;
            p.P1 = std::pow(a_, d);
            p.P2 = std::pow(a_, 2.0 * d);
            p.E = std::pow(a_, d - 1.0);
            p.FH = kind_ == markov_kind::J ? std::pow(a_, 2.0 * d - 2.0)
                                           : std::pow(a_, 2.0 * d - 1.0);
        });
    }

private:
    double a_;
    markov_kind kind_;
    difference_table<powers> table_;
};

// The terms of the consecutive pairs of one cluster (rows f .. f + n - 1,
// the residual and time columns read in place, column 0) added in order to
// sum: sum[0] = U and, for J, sum[1] = D_J and sum[2] = V_J, which gains the
// square of the cluster's own sum of terms.
template <markov_kind Kind>
inline void add_cluster(const matrix& e, const matrix& t, size_t f, int n, power_table& table,
                        double phi, double* sum) {
    const size_t ec = static_cast<size_t>(e.cols), tc = static_cast<size_t>(t.cols);
    double U = sum[0], DJ = 0.0, Uk = 0.0;
    if (Kind == markov_kind::J) DJ = sum[1];
    for (int j = 1; j < n; ++j) {
        const double x = e.data[(f + j) * ec];
        const double y = e.data[(f + j - 1) * ec];
        const double d = t.data[(f + j) * tc] - t.data[(f + j - 1) * tc];
        const powers& pw = table.of(d);
        const double P1 = pw.P1, P2 = pw.P2, E = pw.E;
        const double termJ = d * E * ((P1 * y - x) * y + (P1 * x - y) * x) / (1.0 - P2);
        U = U + termJ;
        if (Kind == markov_kind::J) {
            const double H = pw.FH;
            Uk = Uk + termJ;
            DJ = DJ + d * d * H / (1.0 - P2);
            continue;
        }
        const double F = pw.FH;
        const double u = x - P1 * y, w = y - P1 * x, c = 1.0 - P2;
        if (Kind == markov_kind::Q)
            U = U + d * F * (u * u + w * w) / (c * c);
        else
            U = U + d * F * (u * u + w * w - 2.0 * phi * c) / (c * c);
    }
    sum[0] = U;
    if (Kind == markov_kind::J) {
        sum[1] = DJ;
        sum[2] = sum[2] + Uk * Uk;
    }
}

// Sums of an evaluation: (U, D_J, V_J) for J, (U) for G and Q.
template <markov_kind Kind>
constexpr int sums_width() {
    return Kind == markov_kind::J ? 3 : 1;
}

// The column of an evaluation from its sums: (U, 2 phi D_J, V_J) or (U, 0, 0).
template <markov_kind Kind>
matrix finish_sums(const double* sum, double phi) {
    if (Kind == markov_kind::J) return transp(make_row(sum[0], 2.0 * phi * sum[1], sum[2]));
    return transp(make_row(sum[0], 0.0, 0.0));
}

// The pairs of clusters c0 .. c1 - 1: their rows less one per cluster.
inline double pairs_of(const clusters& cl, int c0, int c1) {
    if (c1 <= c0) return 0.0;
    const int last = c1 - 1;
    return static_cast<double>(cl.first()[last]) + cl.size()[last] - cl.first()[c0] - (c1 - c0);
}

// The exported functions' frame: the consecutive pairs of every cluster of
// the partition visited in order, every term added to one running sum (a
// flat left fold over the sample).
template <markov_kind Kind>
matrix markov_estfun(const matrix& e, const clusters& cl, const matrix& t, double phi,
                     double a) {
    power_table table(a, Kind);
    const int* first = cl.first().data();
    const int* size = cl.size().data();
    double sum[3] = {0.0, 0.0, 0.0};
    const int count = cl.count();
    for (int k0 = 0; k0 < count; k0 += kClusterRun) {
        const int k1 = count - k0 > kClusterRun ? k0 + kClusterRun : count;
        for (int k = k0; k < k1; ++k)
            add_cluster<Kind>(e, t, static_cast<size_t>(first[k]), size[k], table, phi, sum);
        poll_interrupt(kPairWork * pairs_of(cl, k0, k1));
    }
    return finish_sums<Kind>(sum, phi);
}

// Blocks of the canonical sums handed to the threads between two looks at
// the interrupt flag, per thread.
constexpr int kBlocksPerPoll = 8;

// task(context, b) for every block b of the partition, the blocks shared
// among up to `threads` threads (each block on one) in runs of
// kBlocksPerPoll blocks per thread, the work of each run (`lanes`
// evaluations of its pairs) reported to the interrupt poll on the calling
// thread after it.  One function for every kind of sum, so that its
// parallel loop is built once.
void for_each_block(const clusters& cl, int threads, double lanes,
                    void (*task)(const void* context, int b), const void* context) {
    const int count = cl.count(), blocks = block_count(count);
    const int run = kBlocksPerPoll * (threads > 1 ? threads : 1);
    for (int b0 = 0; b0 < blocks; b0 += run) {
        const int b1 = blocks - b0 > run ? b0 + run : blocks;
        parallel_for(b1 - b0, threads, [&](int i, int) { task(context, b0 + i); });
        poll_interrupt(kPairWork * lanes * pairs_of(cl, block_begin(b0), block_end(b1 - 1, count)));
    }
}

// for_each_block with body(b).
template <class Body>
void blocks_of(const clusters& cl, int threads, double lanes, const Body& body) {
    for_each_block(
        cl, threads, lanes,
        [](const void* context, int b) { (*static_cast<const Body*>(context))(b); }, &body);
}

// The fit's evaluation as canonical block sums (support/block_sums.h): for
// every block of kBlockItems clusters, its clusters' terms added in order
// from 0.0 (sums_width<Kind>() sums), block b at out + b width; the blocks
// are shared among up to `threads` threads, each block on one.
template <markov_kind Kind>
void markov_estimate_sums(const matrix& e, const clusters& cl, const matrix& t, double phi,
                          double a, int threads, double* out) {
    const int count = cl.count();
    const int* first = cl.first().data();
    const int* size = cl.size().data();
    constexpr int width = sums_width<Kind>();
    blocks_of(cl, threads, 1.0, [&](int b) {
        power_table table(a, Kind);
        double* sum = out + static_cast<size_t>(b) * width;
        for (int k = 0; k < width; ++k) sum[k] = 0.0;
        const int to = block_end(b, count);
        for (int k = block_begin(b); k < to; ++k)
            add_cluster<Kind>(e, t, static_cast<size_t>(first[k]), size[k], table, phi, sum);
    });
}

// The fit's evaluation: the block sums folded in block order, then finished.
template <markov_kind Kind>
matrix markov_fit_estfun(const matrix& e, const clusters& cl, const matrix& t, double phi, double a,
                         int threads) {
    constexpr int width = sums_width<Kind>();
    const int blocks = block_count(cl.count());
    std::vector<double> sums(static_cast<size_t>(blocks) * width);
    markov_estimate_sums<Kind>(e, cl, t, phi, a, threads, sums.data());
    double total[3] = {0.0, 0.0, 0.0};
    fold_blocks(sums.data(), blocks, width, total);
    return finish_sums<Kind>(total, phi);
}

// Element 0 (U) of the fit's evaluation at several values of a, formed
// together: a pass over the pairs of a block computes each pair's terms for
// every a of a batch of kLanes (independent operations, which the compiler
// may run side by side; a single value on one lane), each lane adding its
// terms in pair order from 0.0 exactly as markov_estimate_sums adds them
// into the block's U; D_J and V_J are not formed.  The powers of each time
// difference are those of power_table, by pow, once per difference met in
// the block.
constexpr int kLanes = 8;

// One pair's terms added to one lane's sum, as add_cluster adds them.
template <markov_kind Kind>
inline void add_pair(double& U, double P1, double P2, double E, double F, double x, double y,
                     double d, double phi) {
    const double termJ = d * E * ((P1 * y - x) * y + (P1 * x - y) * x) / (1.0 - P2);
    U = U + termJ;
    if (Kind == markov_kind::J) return;
    const double u = x - P1 * y, w = y - P1 * x, c = 1.0 - P2;
    if (Kind == markov_kind::Q)
        U = U + d * F * (u * u + w * w) / (c * c);
    else
        U = U + d * F * (u * u + w * w - 2.0 * phi * c) / (c * c);
}

// The pair added to every lane, the lanes written out one after the other
// (constant indices, so that the sums stay in registers).
template <markov_kind Kind, class Powers, size_t... G>
inline void add_pair_lanes(double* U, const Powers& pw, double x, double y, double d, double phi,
                           std::index_sequence<G...>) {
    (add_pair<Kind>(U[G], pw.P1[G], pw.P2[G], pw.E[G], pw.F[G], x, y, d, phi), ...);
}

// The sums of block b at a[0 .. m - 1] (m <= Lanes) into U[0 .. m - 1].
template <markov_kind Kind, int Lanes>
void block_lanes(const matrix& e, const clusters& cl, const matrix& t, double phi, int b,
                 const double* a, int m, double* U_out) {
    struct lane_powers {
        double d;
        double P1[Lanes], P2[Lanes], E[Lanes], F[Lanes];
    };
    const size_t ec = static_cast<size_t>(e.cols), tc = static_cast<size_t>(t.cols);
    const int* first = cl.first().data();
    const int* size = cl.size().data();
    // Unused lanes repeat the first a; their sums are dropped.
    double as[Lanes];
    for (int g = 0; g < Lanes; ++g) as[g] = a[g < m ? g : 0];
    difference_table<lane_powers> table;
    auto powers_of = [&](double d) -> const lane_powers& {
        return table.of(d, [&](lane_powers& p) {
            for (int g = 0; g < Lanes; ++g) {
                p.P1[g] = std::pow(as[g], d);
                p.P2[g] = std::pow(as[g], 2.0 * d);
                p.E[g] = std::pow(as[g], d - 1.0);
                p.F[g] = Kind == markov_kind::J ? 0.0 : std::pow(as[g], 2.0 * d - 1.0);
            }
        });
    };
    double U[Lanes];
    for (int g = 0; g < Lanes; ++g) U[g] = 0.0;
    const int to = block_end(b, cl.count());
    for (int k = block_begin(b); k < to; ++k) {
        const size_t f = static_cast<size_t>(first[k]);
        const int n = size[k];
        for (int j = 1; j < n; ++j) {
            const double x = e.data[(f + j) * ec];
            const double y = e.data[(f + j - 1) * ec];
            const double d = t.data[(f + j) * tc] - t.data[(f + j - 1) * tc];
            add_pair_lanes<Kind>(U, powers_of(d), x, y, d, phi, std::make_index_sequence<Lanes>());
        }
    }
    for (int g = 0; g < m; ++g) U_out[g] = U[g];
}

// The block sums of U at a[0 .. count - 1] (value_sums_fn): block b's sum
// at a[k] at out + b count + k, the blocks shared among up to `threads`
// threads, each block's batches of kLanes values on one.
template <markov_kind Kind>
void markov_value_sums(const matrix& e, const clusters& cl, const matrix& t, double phi,
                       const double* a, int count, int threads, double* out) {
    blocks_of(cl, threads, count, [&](int b) {
        double* row = out + static_cast<size_t>(b) * count;
        for (int k0 = 0; k0 < count; k0 += kLanes) {
            const int m = count - k0 < kLanes ? count - k0 : kLanes;
            if (m == 1)
                block_lanes<Kind, 1>(e, cl, t, phi, b, a + k0, m, row + k0);
            else
                block_lanes<Kind, kLanes>(e, cl, t, phi, b, a + k0, m, row + k0);
        }
    });
}

// U at a[0 .. count - 1]: the block sums of each value folded in block order.
template <markov_kind Kind>
void markov_values(const matrix& e, const clusters& cl, const matrix& t, double phi,
                   const double* a, int count, double* out, int threads) {
    const int blocks = block_count(cl.count());
    std::vector<double> sums(static_cast<size_t>(blocks) * (count > 0 ? count : 0));
    markov_value_sums<Kind>(e, cl, t, phi, a, count, threads, sums.data());
    for (int k = 0; k < count; ++k) out[k] = 0.0;
    fold_blocks(sums.data(), blocks, static_cast<size_t>(count), out);
}

// Screening values (screen_part_fn).  With the powers of a difference d
// taken as they are (pow's values, as in the evaluation), a pair's J term is
//   d E (P1 (x^2 + y^2) - 2 x y) / c,   c = 1 - P2,
// and the further term of G and Q
//   d F ((1 + P1^2) (x^2 + y^2) - 4 P1 x y [- 2 phi c]) / c^2,
// so U(a) is a sum over the distinct differences d of these factors times
// S_d = sum (x^2 + y^2) and X_d = sum x y over the pairs with difference d
// (and their count n_d), formed once for all a.  Either computation is
// within gamma_m W of the exact sum of the terms, W the same sums with every
// factor and product taken in absolute value (|x y| summed in Xa_d) and m
// below the number of roundings: at most two sums per pair and 24 roundings
// in a pair's terms, for the evaluation; the sums of the statistics and 16
// per difference, for the screening.  Residuals and factors below 1e50 in
// magnitude keep every partial product below 1e250 and every sum finite;
// underflow adds at most 2^-1074 per operation (kScreenRange and
// kUnderflowSlack).  Differences are matched by their bits; beyond
// kScreenDifferences of them (jittered times) there are no screening
// values.
constexpr int kScreenDifferences = 64;

// The statistics of one time difference: S_d, X_d, Xa_d and n_d.
struct difference_sums {
    double d, S = 0.0, X = 0.0, Xa = 0.0, n = 0.0;
};

// The statistics of the pairs of block b, the differences in the order met;
// false when a residual is too large for the bounds or the block has more
// than kScreenDifferences differences.
bool block_statistics(const matrix& e, const clusters& cl, const matrix& t, int b,
                      std::vector<difference_sums>& ds) {
    const size_t ec = static_cast<size_t>(e.cols), tc = static_cast<size_t>(t.cols);
    const int* first = cl.first().data();
    const int* size = cl.size().data();
    size_t last = 0;
    const int to = block_end(b, cl.count());
    for (int k = block_begin(b); k < to; ++k) {
        const size_t f = static_cast<size_t>(first[k]);
        for (int j = 1; j < size[k]; ++j) {
            const double x = e.data[(f + j) * ec];
            const double y = e.data[(f + j - 1) * ec];
            const double d = t.data[(f + j) * tc] - t.data[(f + j - 1) * tc];
            if (!(std::fabs(x) < kScreenRange && std::fabs(y) < kScreenRange)) return false;
            if (ds.empty() || std::memcmp(&ds[last].d, &d, sizeof d) != 0) {
                last = 0;
                while (last < ds.size() && std::memcmp(&ds[last].d, &d, sizeof d) != 0) ++last;
                if (last == ds.size()) {
                    if (ds.size() == static_cast<size_t>(kScreenDifferences)) return false;
                    ds.push_back(difference_sums{d});
                }
            }
            difference_sums& q = ds[last];
            q.S += x * x + y * y;
            q.X += x * y;
            q.Xa += std::fabs(x * y);
            q.n += 1.0;
        }
    }
    return true;
}

// The screening statistics of the partition (screen_sums_fn, the layout of
// partitioned.h): formed per block of the canonical sums on up to `threads`
// threads and written in block order, so they do not depend on the threads.
void screen_statistics(const matrix& e, const clusters& cl, const matrix& t, int threads,
                       std::vector<double>& out) {
    const int blocks = block_count(cl.count());
    std::vector<std::vector<difference_sums>> per_block(static_cast<size_t>(blocks));
    std::vector<char> within(static_cast<size_t>(blocks), 1);
    blocks_of(cl, threads, 1.0,
              [&](int b) { within[b] = block_statistics(e, cl, t, b, per_block[b]); });
    bool ok = true;
    size_t m = 0;
    for (int b = 0; b < blocks; ++b) {
        ok = ok && within[b];
        m += per_block[b].size();
    }
    if (!ok) m = 0;
    out.assign(static_cast<size_t>(kScreenWidth) * (1 + m), 0.0);
    out[0] = ok ? 1.0 : 0.0;
    out[1] = pairs_of(cl, 0, cl.count());
    out[2] = static_cast<double>(m);
    if (!ok) return;
    double* column = out.data() + kScreenWidth;
    for (const std::vector<difference_sums>& block : per_block)
        for (const difference_sums& q : block) {
            column[0] = q.d;
            column[1] = q.S;
            column[2] = q.X;
            column[3] = q.Xa;
            column[4] = q.n;
            column += kScreenWidth;
        }
}

// The screening values and bounds at a[0 .. count - 1] from the statistics
// (screen_finish_fn): the columns joined in their order (a difference where
// it is first met), which is block order for the statistics of a partition
// or of shards cut at block boundaries; any order of their additions keeps
// the bounds, which count one rounding per pair.
template <markov_kind Kind>
void screen_values(const double* stats, double phi, const double* a, int count, double* value,
                   double* bound) {
    screen_unknown(count, value, bound);
    if (stats[0] != 1.0) return;
    const size_t m = static_cast<size_t>(stats[2]);
    std::vector<difference_sums> ds;
    for (size_t i = 0; i < m; ++i) {
        const double* q = stats + kScreenWidth * (1 + i);
        size_t at = 0;
        while (at < ds.size() && std::memcmp(&ds[at].d, &q[0], sizeof q[0]) != 0) ++at;
        if (at == ds.size()) {
            if (ds.size() == static_cast<size_t>(kScreenDifferences)) return;
            ds.push_back(difference_sums{q[0]});
        }
        ds[at].S += q[1];
        ds[at].X += q[2];
        ds[at].Xa += q[3];
        ds[at].n += q[4];
    }
    const double pairs = stats[1];
    const double gamma = 4.0 * (3.0 * pairs + 16.0 * ds.size() + 256.0) * DBL_EPSILON;
    for (int k = 0; k < count; ++k) {
        double U = 0.0, W = 0.0;
        bool ok = true;
        for (const difference_sums& q : ds) {
            const double d = q.d;
            const double P1 = std::pow(a[k], d), P2 = std::pow(a[k], 2.0 * d);
            const double E = std::pow(a[k], d - 1.0);
            const double c = 1.0 - P2;
            const double cJ = d * E / c;
            ok = ok && std::fabs(P1) < kScreenRange && std::fabs(cJ) < kScreenRange &&
                 std::fabs(d * E) < kScreenRange && std::fabs(c) < kScreenRange;
            U += cJ * (P1 * q.S - 2.0 * q.X);
            W += std::fabs(cJ) * (std::fabs(P1) * q.S + 2.0 * q.Xa);
            if (Kind == markov_kind::J) continue;
            const double dF = d * std::pow(a[k], 2.0 * d - 1.0);
            const double cG = dF / (c * c);
            ok = ok && std::fabs(cG) < kScreenRange && std::fabs(dF) < kScreenRange &&
                 std::fabs(phi * c) < kScreenRange;
            const double lead = (1.0 + P1 * P1) * q.S - 4.0 * P1 * q.X;
            const double lead_abs = (1.0 + P1 * P1) * q.S + 4.0 * std::fabs(P1) * q.Xa;
            if (Kind == markov_kind::Q) {
                U += cG * lead;
                W += std::fabs(cG) * lead_abs;
            } else {
                U += cG * (lead - 2.0 * phi * c * q.n);
                W += std::fabs(cG) * (lead_abs + 2.0 * std::fabs(phi * c) * q.n);
            }
        }
        if (!ok || !std::isfinite(U) || !std::isfinite(W)) continue;
        value[k] = U;
        bound[k] = gamma * W + kUnderflowSlack;
    }
}

// The screening values on the partition: its statistics, then the values.
template <markov_kind Kind>
void markov_screen(const matrix& e, const clusters& cl, const matrix& t, double phi,
                   const double* a, int count, double* value, double* bound, int threads) {
    std::vector<double> stats;
    screen_statistics(e, cl, t, threads, stats);
    screen_values<Kind>(stats.data(), phi, a, count, value, bound);
}

// An exported estimating function: the frame on id's partition (a =
// element 0 of `am`).
template <markov_kind Kind>
matrix markov_exported(const matrix& e, const matrix& id, const matrix& t, double phi,
                       const matrix& am) {
    const clusters cl(id, {&e, &t});
    return markov_estfun<Kind>(e, cl, t, phi, am.data[0]);
}

}  // namespace

// Estimating function J of the first-order Markov parameter.
//
//   U_J(a) = sum over consecutive pairs of rho' (rho (x^2 + y^2) - 2 x y) / (1 - rho^2),
// each term computed as d E ((P1 y - x) y + (P1 x - y) x) / (1 - P2);
//   D_J = sum over the pairs of rho'^2 / (1 - rho^2)   (d^2 H / (1 - P2)),
//   V_J = sum over clusters of (the cluster's own sum of terms)^2.
// For residuals with E r^2 = phi and E xy = phi rho at the true a, 2 phi D_J is
// the expected derivative of U_J, and V_J estimates its variance.
//
// Arguments: e, id, t, the N x 1 residuals, cluster identifiers and times of
// the whole sample; phi, the scale; p (not read); a, a 1 x 1 matrix holding a.
// Result: the 3 x 1 column (U_J, 2 phi D_J, V_J); (0, 0, 0) without a cluster
// of two rows.
// Failure: the library's codes for a malformed identifier column (5, 46);
// code 39 when e or t has another row count than id.  Numerical trouble
// gives infinities or NaN.
matrix UJ_fom_eval(const matrix& e, const matrix& id, const matrix& t, double phi, int,
                   const matrix& a) {
    return markov_exported<markov_kind::J>(e, id, t, phi, a);
}

// Estimating function G of the first-order Markov parameter: one half of the
// derivative in a of
//   sum over consecutive pairs of ((x - rho y)^2 + (y - rho x)^2) / (1 - rho^2)
//                                 + 2 phi ln(1 - rho^2),
// i.e. each pair adds the J term and then
//   d F ((x - P1 y)^2 + (y - P1 x)^2 - 2 phi (1 - P2)) / (1 - P2)^2.
// This is the only one of the three in which phi enters U.
//
// Arguments and failures as UJ_fom_eval (p not read).
// Result: the 3 x 1 column (U_G, 0, 0).
matrix UG_fom_eval(const matrix& e, const matrix& id, const matrix& t, double phi, int,
                   const matrix& a) {
    return markov_exported<markov_kind::G>(e, id, t, phi, a);
}

// Estimating function Q of the first-order Markov parameter: one half of the
// derivative in a of
//   sum over consecutive pairs of ((x - rho y)^2 + (y - rho x)^2) / (1 - rho^2),
// i.e. each pair adds the J term (the derivative of the numerators) and then
//   d F ((x - P1 y)^2 + (y - P1 x)^2) / (1 - P2)^2
// (the derivative of the common factor 1 / (1 - rho^2)).
//
// Arguments and failures as UJ_fom_eval; neither phi nor p is read.
// Result: the 3 x 1 column (U_Q, 0, 0).
matrix UQ_fom_eval(const matrix& e, const matrix& id, const matrix& t, double, int,
                   const matrix& a) {
    return markov_exported<markov_kind::Q>(e, id, t, 0.0, a);
}

// The three estimating functions on the fit's partition, as canonical block
// sums over its clusters on up to `threads` threads (UQ does not read the
// scale): for at most kBlockItems clusters the bits of the exported
// functions.
matrix markov_J_part(const matrix& e, const clusters& cl, const matrix& t, double phi, double a,
                     int threads) {
    return markov_fit_estfun<markov_kind::J>(e, cl, t, phi, a, threads);
}
matrix markov_G_part(const matrix& e, const clusters& cl, const matrix& t, double phi, double a,
                     int threads) {
    return markov_fit_estfun<markov_kind::G>(e, cl, t, phi, a, threads);
}
matrix markov_Q_part(const matrix& e, const clusters& cl, const matrix& t, double, double a,
                     int threads) {
    return markov_fit_estfun<markov_kind::Q>(e, cl, t, 0.0, a, threads);
}

void markov_J_values(const matrix& e, const clusters& cl, const matrix& t, double phi,
                     const double* a, int count, double* U, int threads) {
    markov_values<markov_kind::J>(e, cl, t, phi, a, count, U, threads);
}
void markov_G_values(const matrix& e, const clusters& cl, const matrix& t, double phi,
                     const double* a, int count, double* U, int threads) {
    markov_values<markov_kind::G>(e, cl, t, phi, a, count, U, threads);
}
void markov_Q_values(const matrix& e, const clusters& cl, const matrix& t, double, const double* a,
                     int count, double* U, int threads) {
    markov_values<markov_kind::Q>(e, cl, t, 0.0, a, count, U, threads);
}

void markov_J_value_sums(const matrix& e, const clusters& cl, const matrix& t, double phi,
                         const double* a, int count, int threads, double* out) {
    markov_value_sums<markov_kind::J>(e, cl, t, phi, a, count, threads, out);
}
void markov_G_value_sums(const matrix& e, const clusters& cl, const matrix& t, double phi,
                         const double* a, int count, int threads, double* out) {
    markov_value_sums<markov_kind::G>(e, cl, t, phi, a, count, threads, out);
}
void markov_Q_value_sums(const matrix& e, const clusters& cl, const matrix& t, double,
                         const double* a, int count, int threads, double* out) {
    markov_value_sums<markov_kind::Q>(e, cl, t, 0.0, a, count, threads, out);
}

void markov_J_estimate_sums(const matrix& e, const clusters& cl, const matrix& t, double phi,
                            double a, int threads, double* out) {
    markov_estimate_sums<markov_kind::J>(e, cl, t, phi, a, threads, out);
}
void markov_G_estimate_sums(const matrix& e, const clusters& cl, const matrix& t, double phi,
                            double a, int threads, double* out) {
    markov_estimate_sums<markov_kind::G>(e, cl, t, phi, a, threads, out);
}
void markov_Q_estimate_sums(const matrix& e, const clusters& cl, const matrix& t, double, double a,
                            int threads, double* out) {
    markov_estimate_sums<markov_kind::Q>(e, cl, t, 0.0, a, threads, out);
}

matrix markov_J_finish(const double* total, double phi) {
    return finish_sums<markov_kind::J>(total, phi);
}
matrix markov_GQ_finish(const double* total, double) {
    return finish_sums<markov_kind::G>(total, 0.0);
}

void markov_J_screen(const matrix& e, const clusters& cl, const matrix& t, double phi,
                     const double* a, int count, double* value, double* bound, int threads) {
    markov_screen<markov_kind::J>(e, cl, t, phi, a, count, value, bound, threads);
}
void markov_G_screen(const matrix& e, const clusters& cl, const matrix& t, double phi,
                     const double* a, int count, double* value, double* bound, int threads) {
    markov_screen<markov_kind::G>(e, cl, t, phi, a, count, value, bound, threads);
}
void markov_Q_screen(const matrix& e, const clusters& cl, const matrix& t, double, const double* a,
                     int count, double* value, double* bound, int threads) {
    markov_screen<markov_kind::Q>(e, cl, t, 0.0, a, count, value, bound, threads);
}

void markov_screen_sums(const matrix& e, const clusters& cl, const matrix& t, int threads,
                        std::vector<double>& out) {
    screen_statistics(e, cl, t, threads, out);
}
void markov_J_screen_values(const double* stats, double phi, const double* a, int count,
                            double* value, double* bound) {
    screen_values<markov_kind::J>(stats, phi, a, count, value, bound);
}
void markov_G_screen_values(const double* stats, double phi, const double* a, int count,
                            double* value, double* bound) {
    screen_values<markov_kind::G>(stats, phi, a, count, value, bound);
}
void markov_Q_screen_values(const double* stats, double, const double* a, int count, double* value,
                            double* bound) {
    screen_values<markov_kind::Q>(stats, 0.0, a, count, value, bound);
}

// Inverse of a cluster's first-order Markov correlation matrix.
//
//   R[i][i] = 1,  R[i][j] = R[j][i] = pow(a, |t_i - t_j|)  (every pair, i < j),
//   result = sweep(R), the inverse by the sweep operator without pivoting.
//
// Arguments: a, whose element 0 is the parameter; n, the cluster size; tj,
// the cluster's n x 1 time block (real times).
// Result: the n x n inverse; (1) for n = 1.
// Failure: none raised; equal times at two rows make R singular and the
// result infinite or NaN.  Building R (n^2 / 2 pows) and the sweep (O(n^3))
// report their work to the interrupt poll row by row and pivot by pivot.
matrix fominv(const matrix& a, int n, const matrix& tj) {
    const double al = a.data[0];
    matrix R = newmat(n, n);
    work_meter meter;
    for (int i = 0; i < n; ++i) {
        R.data[static_cast<size_t>(i) * n + i] = 1.0;
        const double ti = tj.data[static_cast<size_t>(i) * tj.cols];
        for (int j = i + 1; j < n; ++j) {
            const double v = std::pow(al, std::fabs(ti - tj.data[static_cast<size_t>(j) * tj.cols]));
            R.data[static_cast<size_t>(i) * n + j] = v;
            R.data[static_cast<size_t>(j) * n + i] = v;
        }
        meter.add(kPowWork * (n - 1 - i));
    }
    meter.finish();
    return sweep(R);
}
