// Tests of the canonical block sums (support/block_sums.h): the partition,
// the order of the additions on any number of threads and for any cut of
// the blocks into ranges, and failures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "matrix/kelim.h"
#include "orbek.h"
#include "support/block_sums.h"

namespace {

TEST(BlockSums, PartitionIsConsecutiveBlocksOfFixedSize) {
    struct tc {
        int count, blocks, last_begin, last_end;
    };
    const int B = kBlockItems;
    for (const tc& c : {tc{1, 1, 0, 1}, tc{B - 1, 1, 0, B - 1}, tc{B, 1, 0, B},
                        tc{B + 1, 2, B, B + 1}, tc{5 * B + 3, 6, 5 * B, 5 * B + 3}}) {
        EXPECT_EQ(block_count(c.count), c.blocks) << c.count;
        EXPECT_EQ(block_begin(c.blocks - 1), c.last_begin) << c.count;
        EXPECT_EQ(block_end(c.blocks - 1, c.count), c.last_end) << c.count;
        for (int b = 0; b + 1 < c.blocks; ++b) EXPECT_EQ(block_end(b, c.count), block_begin(b + 1));
    }
    EXPECT_EQ(block_count(0), 0);
}

// Terms of widely varying magnitude, so that the order of the additions
// shows in the bits.
double item_term(int i, size_t k) {
    return std::ldexp(1.0 + 0.37 * static_cast<double>((i * 7 + k * 3) % 11), (i * 13) % 60 - 30);
}

// The canonical sums written out: each piece from 0.0 left to right, each
// block from 0.0 adding its pieces in order, the block sums added in block
// order.
std::vector<double> canonical(int count, size_t width) {
    std::vector<double> total(width, 0.0);
    for (int b = 0; b < block_count(count); ++b)
        for (size_t k = 0; k < width; ++k) {
            double s = 0.0;
            for (int q = block_begin(b); q < block_end(b, count); q += kPieceItems) {
                double piece = 0.0;
                for (int i = q; i < block_end(b, count) && i < q + kPieceItems; ++i)
                    piece = piece + item_term(i, k);
                s = s + piece;
            }
            total[k] = total[k] + s;
        }
    return total;
}

// With few blocks per thread the unit of work is a piece, with many a
// block (kBlocksPerThread): 6 blocks on 2 or more threads, or a cut of one
// block, go by pieces; 6 blocks on one thread and 40 on up to 8 by blocks.
TEST(BlockSums, FoldAddsInCanonicalOrderOnAnyThreadsAndAnyCut) {
    for (const int count : {5 * kBlockItems + 5, 40 * kBlockItems - 3}) {
        const size_t width = 3;
        const std::vector<double> want = canonical(count, width);
        // The data are such that the left-to-right sum of all items, and the
        // pieces' sums added in order without blocks, differ.
        double serial = 0.0, pieces = 0.0;
        for (int i = 0; i < count; ++i) serial = serial + item_term(i, 0);
        for (int q = 0; q < count; q += kPieceItems) {
            double piece = 0.0;
            for (int i = q; i < count && i < q + kPieceItems; ++i) piece = piece + item_term(i, 0);
            pieces = pieces + piece;
        }
        ASSERT_NE(serial, want[0]);
        ASSERT_NE(pieces, want[0]);
        const int blocks = block_count(count);
        for (int threads : {1, 2, 3, 8})
            for (int cut : {0, 1, 3, blocks}) {
                std::vector<double> total(width, 0.0), slots;
                auto term = [&](int i, int, double* sum) {
                    for (size_t k = 0; k < width; ++k) sum[k] = sum[k] + item_term(i, k);
                };
                block_fold(0, cut, count, width, threads, slots, total.data(), term);
                block_fold(cut, blocks, count, width, threads, slots, total.data(), term);
                EXPECT_EQ(std::memcmp(total.data(), want.data(), width * sizeof(double)), 0)
                    << count << " items, " << threads << " threads, cut at block " << cut;
            }
    }
}

TEST(BlockSums, FailureOfTheFirstFailingItemAndNothingAdded) {
    for (int threads : {1, 2, 4}) {
        std::vector<double> total(1, 5.0), slots;
        int code = 0;
        try {
            kelim_scope throwing;
            block_fold(0, 10, 10 * kBlockItems, 1, threads, slots, total.data(),
                       [&](int i, int, double* sum) {
                           if (i == 3 * kBlockItems + 2 || i == 7 * kBlockItems) kelim_fail(i % 50);
                           sum[0] = sum[0] + 1.0;
                       });
        } catch (const kelim_error& e) {
            code = e.code;
        }
        EXPECT_EQ(code, (3 * kBlockItems + 2) % 50) << threads << " threads";
        EXPECT_EQ(total[0], 5.0);
    }
}

}  // namespace
