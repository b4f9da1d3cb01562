// cluster_sums.h -- one pass over the clusters: the canonical block sums of
// their terms.
//
// cluster_sums(cl, T, model, param, cache, passes, scratch, with_M, prepare,
// out) forms, over clusters j = 0 ... K - 1 of the partition cl, the sums of
// the clusters' terms (cluster_pass.h) in a record of
// cluster_pass::record_size(p) doubles:
//   out = [H (p x p) | G (p) | M (p x p) | quad | Q],
// each the canonical block sum of support/block_sums.h: a cluster's terms
// are added to its block's sum on the thread that computed them, and the
// block sums to `out` in block order, so the sums are the same bits on any
// number of threads.  prepare(pass, j) sets up cluster j in `pass` (its D
// and e) and returns its term of Q (0.0 where Q is not wanted).  A model
// whose inverse working correlation has a structure (model.form: identity,
// a I + b 1 1', tridiagonal) gets the O(n p^2) products of
// cluster_pass::accumulate_structured, which never form it; the others (and
// a Markov cluster whose times do not increase) multiply by the dense
// inverse, the cache's or, where the cache keeps none, model.inverse(param,
// n, its times).  with_M = false: M stays zero.
// blocks_out non-null: the block sums themselves (upper triangles of H and
// M only) are written there, block b at blocks_out + b record_size(p), and
// `out` is left zero, for a caller that folds them with those of other
// shards of the data.
// The blocks go in chunks of about kChunkWork per thread of the pass (and at
// most kChunkDoubles of block sums), between which the calling thread looks
// for an interrupt: some milliseconds apart on any number of threads, and
// few times per pass, since every chunk's end waits for its slowest thread.
// `passes` holds one cluster_pass per thread that may be used.
#ifndef ORBEK_ENGINE_CLUSTER_SUMS_H
#define ORBEK_ENGINE_CLUSTER_SUMS_H

#include <algorithm>
#include <cstddef>
#include <vector>

#include "correlation/clusters.h"
#include "engine/cluster_pass.h"
#include "engine/inverse_cache.h"
#include "engine/models.h"
#include "support/block_sums.h"
#include "support/interrupt.h"

namespace cluster_sums_limits {
// A chunk with less work than this (rough operation counts; a millisecond
// or so) stays on one thread: starting the threads would cost more than
// they save.
constexpr double kParallelWork = 1e6;
// Work of a chunk per thread (rough operation counts, some milliseconds).
constexpr double kChunkWork = 2e7;
// Doubles of a chunk's piece sums (16 MB), or one block.
constexpr size_t kChunkDoubles = size_t(1) << 21;
}  // namespace cluster_sums_limits

// One cluster_pass per thread that a pass may use, each with scratch of
// its own, and the pointers to them that cluster_sums takes.
class thread_passes {
public:
    thread_passes(const fit_data& data, const family_fns& fam, int threads) {
        passes_.reserve(static_cast<size_t>(threads));
        for (int t = 0; t < threads; ++t) passes_.emplace_back(data, fam);
        for (cluster_pass& pass : passes_) of_.push_back(&pass);
    }
    thread_passes(const thread_passes&) = delete;
    thread_passes& operator=(const thread_passes&) = delete;
    std::vector<cluster_pass*>& of() { return of_; }

private:
    std::vector<cluster_pass> passes_;
    std::vector<cluster_pass*> of_;
};

// Scratch of cluster_sums, kept from one pass to the next.  block_work:
// each block's work (cluster_pass::work), found on the first pass and kept
// while the number of blocks stays the same: a scratch serves the passes of
// one partition (the work only decides where the chunks end).
struct cluster_sums_scratch {
    std::vector<double> slots, totals, block_work;
};

template <class Prepare>
void cluster_sums(const clusters& cl, const matrix& T, const corr_model& model, const matrix& param,
                  const inverse_cache& cache, std::vector<cluster_pass*>& passes,
                  cluster_sums_scratch& scratch, bool with_M, int p, Prepare&& prepare, double* out,
                  double* blocks_out = nullptr) {
    using namespace cluster_sums_limits;
    const int K = cl.count();
    const int* first = cl.first().data();
    const int* size = cl.size().data();
    const size_t stride = cluster_pass::record_size(p);
    const size_t pp = static_cast<size_t>(p) * p;
    const int threads = static_cast<int>(passes.size());
    const size_t per_block = static_cast<size_t>(kBlockItems / kPieceItems);
    const int by_memory =
        static_cast<int>(std::max<size_t>(1, kChunkDoubles / (stride * per_block)));
    for (size_t k = 0; k < stride; ++k) out[k] = 0.0;
    auto term = [&](int j, int thread, double* sum) {
        cluster_pass& pass = *passes[static_cast<size_t>(thread)];
        const double q = prepare(pass, j);
        const size_t t_at = static_cast<size_t>(first[j]) * static_cast<size_t>(T.cols);
        if (model.form != inverse_form::dense &&
            pass.accumulate_structured(model.form, param.data[0], T.data + t_at,
                                       static_cast<size_t>(T.cols), with_M, true, sum)) {
            // the structured products: R is never formed
        } else if (const matrix* R = cache.of(j)) {
            pass.accumulate(*R, cache.identity(j), with_M, true, sum);
        } else {
            const int n = size[j];
            const matrix Rj = model.inverse(param, n, rowseg(T, first[j], n));
            pass.accumulate(Rj, with_M, true, sum);
        }
        sum[stride - 1] = sum[stride - 1] + q;
    };
    const int blocks = block_count(K);
    std::vector<double>& block_work = scratch.block_work;
    if (block_work.size() != static_cast<size_t>(blocks)) {
        block_work.assign(static_cast<size_t>(blocks), 0.0);
        for (int b = 0; b < blocks; ++b)
            for (int j = block_begin(b); j < block_end(b, K); ++j)
                block_work[b] += passes[0]->work(size[j]);
    }
    for (int start = 0; start < blocks;) {
        int end = start;
        double work = 0.0;
        while (end < blocks && work < kChunkWork * threads && end - start < by_memory)
            work += block_work[end++];
        const bool shared = threads > 1 && work >= kParallelWork && piece_count(start, end, K) > 1;
        const size_t chunk = static_cast<size_t>(end - start) * stride;
        if (scratch.totals.size() < chunk) scratch.totals.resize(chunk);
        double* sums =
            blocks_out ? blocks_out + static_cast<size_t>(start) * stride : scratch.totals.data();
        block_sums(start, end, K, stride, shared ? threads : 1, scratch.slots, sums, term);
        if (!blocks_out) fold_blocks(sums, end - start, stride, out);
        poll_interrupt(work);
        start = end;
    }
    if (blocks_out) return;
    pass_terms::mirror_upper(out, p);
    pass_terms::mirror_upper(out + pp + p, p);
}

#endif  // ORBEK_ENGINE_CLUSTER_SUMS_H
