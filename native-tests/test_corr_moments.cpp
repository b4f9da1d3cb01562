// Tests of the closed-form estimators as sums and a finish (moment_split,
// correlation/partitioned.h): the data cut into two shards at a block
// boundary, each shard's block sums on its own partition folded in order and
// finished, give the estimate of the whole data bit for bit, as a fit over
// shards needs; and the estimate has the same bits on any number of threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "correlation/partitioned.h"
#include "kelim_test.h"
#include "same_bits.h"

namespace {

// 20000 clusters of 1 to 5 rows (20 blocks of 1024, enough for several
// threads), rows at times 0 ... 9 ascending with gaps, residuals of both
// signs; each cluster's rows in two nests (the first half and the rest),
// numbered within the cluster.
struct sample {
    std::vector<double> e, id, t, nest;
    std::vector<int> cluster_start;  // first row of every cluster
    sample() {
        for (int k = 0; k < 20000; ++k) {
            cluster_start.push_back(static_cast<int>(e.size()));
            const int n = 1 + k % 5;
            double time = k % 3 == 0 ? 1.0 : 0.0;
            for (int i = 0; i < n; ++i) {
                // (Residuals of full precision: their sums round.)
                e.push_back(std::sin(0.37 * static_cast<double>(e.size()) + 0.1));
                id.push_back(k + 1);
                t.push_back(time);
                nest.push_back(2 * i < n ? 0.0 : 1.0);
                time += k % 4 == 0 ? 2.0 : 1.0;
            }
        }
    }
};

matrix column(const std::vector<double>& v, size_t from, size_t to) {
    matrix m = newmat(static_cast<int>(to - from), 1);
    std::memcpy(m.data, v.data() + from, (to - from) * sizeof(double));
    return m;
}

struct model_case {
    const char* name;
    const moment_split* split;
    bool nests;  // the time column holds the nests
    matrix a0;   // the model's settings
};

}  // namespace

TEST(MomentSplit, ShardsAtABlockBoundaryGiveTheWholeDataBitForBit) {
    const sample x;
    const double scale = 1.3;
    const int p = 2;
    const model_case cases[] = {
        {"unstructured", &unstructured_moments, false, mat11(0.0)},
        {"stationary", &stationary_moments, false, mat11(3.0)},
        {"nonstationary", &nonstationary_moments, false, mat11(2.0)},
        {"nested", &nested_moments, true, mat11(0.0)},
        {"fixed", &fixed_moments, false, mat(4, 1, {1, 0.5, 0.5, 1})},
    };
    const size_t cut = static_cast<size_t>(x.cluster_start[2048]), rows = x.e.size();
    for (const model_case& c : cases) {
        const std::vector<double>& tv = c.nests ? x.nest : x.t;
        const matrix e = column(x.e, 0, rows), id = column(x.id, 0, rows), t = column(tv, 0, rows);
        const clusters whole(id, {&e, &t});
        matrix one, four;
        ASSERT_EQ(moment_estimate(*c.split, e, whole, t, scale, p, c.a0, 1, one), 0) << c.name;
        ASSERT_EQ(moment_estimate(*c.split, e, whole, t, scale, p, c.a0, 4, four), 0) << c.name;
        EXPECT_TRUE(same_bits(one, four)) << c.name;

        // Two shards, rows [0, cut) and [cut, rows), each on its own partition;
        // the dimension is the larger of theirs.
        const size_t bounds[] = {0, cut, rows};
        std::vector<matrix> es, ids, ts;
        for (int s = 0; s < 2; ++s) {
            es.push_back(column(x.e, bounds[s], bounds[s + 1]));
            ids.push_back(column(x.id, bounds[s], bounds[s + 1]));
            ts.push_back(column(tv, bounds[s], bounds[s + 1]));
        }
        int dim = 0;
        for (int s = 0; s < 2; ++s) {
            const clusters part(ids[s], {&es[s], &ts[s]});
            int d = 0;
            if (c.split->dim) ASSERT_EQ(c.split->dim(part, ts[s], c.a0, d), 0) << c.name;
            dim = d > dim ? d : dim;
        }
        const size_t width = static_cast<size_t>(c.split->width(dim));
        std::vector<double> total(width, 0.0);
        for (int s = 0; s < 2; ++s) {
            const clusters part(ids[s], {&es[s], &ts[s]});
            const int blocks = block_count(part.count());
            std::vector<double> sums(width * blocks);
            if (width > 0)
                ASSERT_EQ(c.split->sums(es[s], part, ts[s], dim, 0, blocks, 2, sums.data()), 0);
            fold_blocks(sums.data(), blocks, width, total.data());
        }
        matrix sharded;
        ASSERT_EQ(c.split->finish(total.data(), dim, scale, p, c.a0, sharded), 0) << c.name;
        EXPECT_TRUE(same_bits(sharded, one)) << c.name;
    }
}

TEST(MomentSplit, TheUnstructuredSumsCountEachClusterOnceAtATime) {
    // Clusters (times 0, 1, 1 with residuals 1, 2, 3) and (0, 1: 4, 5): N
    // counts the pairs of rows (each row with itself too), C the clusters
    // that observe a time, each once.
    const matrix e = mat(5, 1, {1, 2, 3, 4, 5}), id = mat(5, 1, {1, 1, 1, 2, 2}),
                 t = mat(5, 1, {0, 1, 1, 0, 1});
    const clusters cl(id, {&e, &t});
    int T = 0;
    ASSERT_EQ(unstructured_moments.dim(cl, t, matrix(), T), 0);
    ASSERT_EQ(T, 2);
    std::vector<double> sums(static_cast<size_t>(unstructured_moments.width(T)));
    ASSERT_EQ(unstructured_moments.sums(e, cl, t, T, 0, 1, 1, sums.data()), 0);
    // S = [1 + 16, 2 + 3 + 20; 0, 4 + 6 + 9 + 25], N = [1 + 1, 2 + 1; 0, 3 + 1],
    // C = (2, 2).
    const std::vector<double> want = {17, 25, 0, 44, 2, 3, 0, 4, 2, 2};
    EXPECT_EQ(sums, want);
    // A time outside 0 ... T - 1: code 63, as Heidel_unstr gives it.
    EXPECT_EQ(unstructured_moments.sums(e, cl, t, 1, 0, 1, 1, sums.data()), 63);
}
