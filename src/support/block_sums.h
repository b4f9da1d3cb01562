// block_sums.h -- the canonical sums of a pass over clusters.
//
// Items 0 ... count - 1 (clusters, in cluster order) fall into blocks of
// kBlockItems consecutive items: block b holds the items
// [b kBlockItems, min((b + 1) kBlockItems, count)).  Each block falls into
// pieces of kPieceItems consecutive items (the last one shorter).  A
// piece's sum starts at 0.0 and adds the terms of its items left to right;
// a block's sum starts at 0.0 and adds its pieces' sums in piece order; the
// total adds the block sums in block order.  The partition depends on
// nothing but the count, so the total is the same bits on any number of
// threads, and a pass cut at block boundaries (ranges of blocks summed
// apart, each returning its block sums, folded in block order) adds the
// same numbers in the same order.  For at most kBlockItems items the total
// is 0.0 plus the one block's sum, that is the pieces' sums added in order.
//
// block_fold(first, end, count, width, threads, slots, total, term) sums the
// blocks first ... end - 1 of `count` items, each a vector of `width`
// doubles: every piece on one thread (the pieces shared among up to
// `threads` threads as they become free, parallel_for), term(item, thread,
// sum) adding the item's terms to the piece's sum `sum` (width doubles, all
// 0.0 at the start of the piece); then, on the calling thread, the block
// sums from the pieces and, for each block in order and each k,
// total[k] = total[k] + block[k].  `slots` is scratch, resized as needed.
// The cheap passes (the scale, the moment sums of an estimator) add the
// items of a block left to right into the block's sum, without pieces: block_sums_whole(first, end, count, width, threads,
// out, term), every block on one thread, block b - first written at
// out + (b - first) width; for at most kBlockItems items the total is then
// the left-to-right sum of the items.
// block_sums(first, end, ..., out) writes the block sums themselves, block
// b - first at out + (b - first) width, for a caller that folds them later.
// Where there are blocks enough to keep the threads busy (at least
// kBlocksPerThread per thread), the unit of work is a block: one thread
// forms its pieces in order, each from 0.0, and adds each to the block's
// sum as it is done, reading the block's items as one run of memory and
// needing one piece's scratch per thread.  Otherwise the unit is a piece:
// the pieces' sums go to `slots`, and the block sums are formed from them
// on the calling thread.  Both add the same numbers in the same order.
// No thread waits for another before its unit is done, so a thread the
// system sets aside holds up its own unit only.  Failures as in
// parallel_for: the first failing item's exception is thrown once all
// threads are done, and nothing is added to `total` (what block_sums has
// written to `out` by then is not to be read).
#ifndef ORBEK_SUPPORT_BLOCK_SUMS_H
#define ORBEK_SUPPORT_BLOCK_SUMS_H

#include <cstddef>
#include <vector>

#include "support/parallel.h"

// Clusters in a block of the canonical sums.
constexpr int kBlockItems = 1024;
// Clusters in a piece of a block.
constexpr int kPieceItems = 16;
// Blocks per thread from which the unit of work of block_sums is a whole
// block rather than a piece.
constexpr int kBlocksPerThread = 4;

// Blocks of `count` items, and the items [block_begin(b), block_end(b, count)) of block b.
inline int block_count(int count) { return (count + kBlockItems - 1) / kBlockItems; }
inline int block_begin(int b) { return b * kBlockItems; }
inline int block_end(int b, int count) {
    return count - b * kBlockItems > kBlockItems ? (b + 1) * kBlockItems : count;
}

// The pieces of blocks first ... end - 1 of `count` items, numbered from
// the first piece of block `first`.
inline int piece_count(int first, int end, int count) {
    if (end <= first) return 0;
    const int from = block_begin(first), to = block_end(end - 1, count);
    return (to - from + kPieceItems - 1) / kPieceItems;
}

template <class Term>
void block_sums(int first, int end, int count, size_t width, int threads,
                std::vector<double>& slots, double* out, Term&& term) {
    const int blocks = end - first;
    if (blocks <= 0) return;
    // Piece sums a whole number of cache lines apart.
    const size_t line = 64 / sizeof(double), stride = (width + line - 1) / line * line;
    const int use = threads_available(threads);
    if (blocks >= kBlocksPerThread * use) {
        // Per thread a piece's sum and the block's running sum.
        const size_t need = static_cast<size_t>(use) * 2 * stride;
        if (slots.size() < need) slots.resize(need);
        parallel_for(blocks, use, [&](int b, int thread) {
            double* piece = slots.data() + static_cast<size_t>(thread) * 2 * stride;
            double* block = piece + stride;
            for (size_t k = 0; k < width; ++k) block[k] = 0.0;
            const int to = block_end(first + b, count);
            for (int begin = block_begin(first + b); begin < to; begin += kPieceItems) {
                for (size_t k = 0; k < width; ++k) piece[k] = 0.0;
                const int stop = to - begin > kPieceItems ? begin + kPieceItems : to;
                for (int i = begin; i < stop; ++i) term(i, thread, piece);
                for (size_t k = 0; k < width; ++k) block[k] = block[k] + piece[k];
            }
            double* dest = out + static_cast<size_t>(b) * width;
            for (size_t k = 0; k < width; ++k) dest[k] = block[k];
        });
        return;
    }
    const int from = block_begin(first), to = block_end(end - 1, count);
    const int pieces = piece_count(first, end, count);
    const size_t need = static_cast<size_t>(pieces) * stride;
    if (slots.size() < need) slots.resize(need);
    parallel_for(pieces, threads, [&](int q, int thread) {
        double* sum = slots.data() + static_cast<size_t>(q) * stride;
        for (size_t k = 0; k < width; ++k) sum[k] = 0.0;
        const int begin = from + q * kPieceItems;
        const int stop = to - begin > kPieceItems ? begin + kPieceItems : to;
        for (int i = begin; i < stop; ++i) term(i, thread, sum);
    });
    constexpr int per_block = kBlockItems / kPieceItems;
    for (int b = 0; b < blocks; ++b) {
        double* block = out + static_cast<size_t>(b) * width;
        for (size_t k = 0; k < width; ++k) block[k] = 0.0;
        const int q_end = b + 1 < blocks ? (b + 1) * per_block : pieces;
        for (int q = b * per_block; q < q_end; ++q) {
            const double* sum = slots.data() + static_cast<size_t>(q) * stride;
            for (size_t k = 0; k < width; ++k) block[k] = block[k] + sum[k];
        }
    }
}

template <class Term>
void block_sums_whole(int first, int end, int count, size_t width, int threads, double* out,
                      Term&& term) {
    const int blocks = end - first;
    if (blocks <= 0) return;
    // A block's running sum in a place of its thread's own, whole cache
    // lines apart from the others' (neighbouring blocks' places in `out`
    // share lines), copied to `out` when the block is done.
    const size_t line = 64 / sizeof(double), stride = (width + line - 1) / line * line;
    const int use = threads_available(threads);
    std::vector<double> running(static_cast<size_t>(use) * stride);
    parallel_for(blocks, use, [&](int b, int thread) {
        double* sum = running.data() + static_cast<size_t>(thread) * stride;
        for (size_t k = 0; k < width; ++k) sum[k] = 0.0;
        const int to = block_end(first + b, count);
        for (int i = block_begin(first + b); i < to; ++i) term(i, thread, sum);
        double* dest = out + static_cast<size_t>(b) * width;
        for (size_t k = 0; k < width; ++k) dest[k] = sum[k];
    });
}

// total[k] = total[k] + sums[b width + k] for blocks b = 0 ... blocks - 1 in order.
inline void fold_blocks(const double* sums, int blocks, size_t width, double* total) {
    for (int b = 0; b < blocks; ++b)
        for (size_t k = 0; k < width; ++k)
            total[k] = total[k] + sums[static_cast<size_t>(b) * width + k];
}

template <class Term>
void block_fold(int first, int end, int count, size_t width, int threads,
                std::vector<double>& slots, double* total, Term&& term) {
    const int blocks = end - first;
    if (blocks <= 0) return;
    std::vector<double> sums(static_cast<size_t>(blocks) * width);
    block_sums(first, end, count, width, threads, slots, sums.data(), term);
    fold_blocks(sums.data(), blocks, width, total);
}

#endif  // ORBEK_SUPPORT_BLOCK_SUMS_H
