// block_sums.h -- the canonical sums of a pass over clusters.
//
// Items 0 ... count - 1 (clusters, in cluster order) fall into blocks of
// kBlockItems consecutive items: block b holds the items
// [b kBlockItems, min((b + 1) kBlockItems, count)).  A block's sum starts at
// 0.0 and adds the terms of its items left to right; the total adds the
// block sums in block order.  The partition depends on nothing but the
// count, so the total is the same bits on any number of threads, and a pass
// cut at block boundaries (ranges of blocks summed apart, each returning its
// block sums) adds the same numbers in the same order.
//
// block_fold(first, end, count, width, threads, slots, total, term) sums the
// blocks first ... end - 1 of `count` items, each a vector of `width`
// doubles: every block on one thread (the blocks shared among up to
// `threads` threads as they become free, parallel_for), term(item, thread,
// sum) adding the item's terms to the block's sum `sum` (width doubles, all
// 0.0 at the start of the block); then, on the calling thread, for each
// block in order and each k, total[k] = total[k] + sum[k].  `slots` is
// scratch, resized as needed.  No thread
// waits for another before the blocks are done, so a thread the system sets
// aside holds up its own block only.  Failures as in parallel_for: the
// first failing item's exception is thrown once all threads are done, and
// nothing is added to `total`.
#ifndef ORBEK_SUPPORT_BLOCK_SUMS_H
#define ORBEK_SUPPORT_BLOCK_SUMS_H

#include <cstddef>
#include <vector>

#include "support/parallel.h"

// Clusters in a block of the canonical sums.
constexpr int kBlockItems = 16;

// Blocks of `count` items, and the items [block_begin(b), block_end(b, count)) of block b.
inline int block_count(int count) { return (count + kBlockItems - 1) / kBlockItems; }
inline int block_begin(int b) { return b * kBlockItems; }
inline int block_end(int b, int count) {
    return count - b * kBlockItems > kBlockItems ? (b + 1) * kBlockItems : count;
}

template <class Term>
void block_fold(int first, int end, int count, size_t width, int threads,
                std::vector<double>& slots, double* total, Term&& term) {
    const int blocks = end - first;
    if (blocks <= 0) return;
    // Block sums a whole number of cache lines apart.
    const size_t line = 64 / sizeof(double), stride = (width + line - 1) / line * line;
    const size_t need = static_cast<size_t>(blocks) * stride;
    if (slots.size() < need) slots.resize(need);
    parallel_for(blocks, threads, [&](int b, int thread) {
        double* sum = slots.data() + static_cast<size_t>(b) * stride;
        for (size_t k = 0; k < width; ++k) sum[k] = 0.0;
        const int to = block_end(first + b, count);
        for (int i = block_begin(first + b); i < to; ++i) term(i, thread, sum);
    });
    for (int b = 0; b < blocks; ++b) {
        const double* sum = slots.data() + static_cast<size_t>(b) * stride;
        for (size_t k = 0; k < width; ++k) total[k] = total[k] + sum[k];
    }
}

#endif  // ORBEK_SUPPORT_BLOCK_SUMS_H
