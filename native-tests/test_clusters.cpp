// Tests of the cluster partition of identifiers read in place
// (correlation/clusters.h): the same first rows and sizes as the partition
// of the identifier column, for doubles and integers, and the column's
// codes where the identifiers are not whole numbers in the 32-bit range.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "correlation/clusters.h"
#include "matrix/kelim.h"
#include "orbek.h"
#include "support/scope.h"

namespace {

matrix column(const std::vector<double>& v) {
    matrix m = newmat(static_cast<int>(v.size()), 1);
    for (size_t i = 0; i < v.size(); ++i) m.data[i] = v[i];
    return m;
}

// Clusters of 1 to 7 rows whose identifiers come back (a run of 3s after
// a run of 1s after a run of 3s is a cluster of its own).
std::vector<int> identifiers(int n) {
    std::vector<int> id;
    int value = 1;
    for (int j = 0; static_cast<int>(id.size()) < n; ++j) {
        const int size = 1 + (j * 5) % 7;
        for (int i = 0; i < size && static_cast<int>(id.size()) < n; ++i) id.push_back(value);
        value = j % 3 == 2 ? value - 2 : value + 1;
    }
    return id;
}

TEST(ClustersInPlace, SamePartitionAsTheColumn) {
    for (int n : {0, 1, 2, 1000, 30001}) {
        const std::vector<int> id_int = identifiers(n);
        const std::vector<double> id(id_int.begin(), id_int.end());
        const clusters whole(column(id), {});
        const clusters from_doubles(id.data(), nullptr, n);
        const clusters from_ints(nullptr, id_int.data(), n);
        EXPECT_GE(whole.count(), n / 7) << n << " rows";
        EXPECT_EQ(from_doubles.first(), whole.first()) << n << " rows";
        EXPECT_EQ(from_doubles.size(), whole.size()) << n << " rows";
        EXPECT_EQ(from_ints.first(), whole.first()) << n << " rows";
        EXPECT_EQ(from_ints.size(), whole.size()) << n << " rows";
    }
}

TEST(ClustersInPlace, IdentifiersThatAreNotWholeNumbersGoToTheLibraryPartition) {
    // 2.5 and 2.7 truncate to 2: one cluster, as cluscount counts them.
    const std::vector<double> fractions = {1, 1, 2.5, 2.7, 3, 3, 3};
    const clusters whole(column(fractions), {});
    const clusters in_place(fractions.data(), nullptr, 7);
    EXPECT_EQ(in_place.first(), whole.first());
    EXPECT_EQ(in_place.size(), whole.size());
    EXPECT_EQ(in_place.count(), 3);
    // A sample whose one fraction is among its last runs.
    std::vector<double> many(30001);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i / 4);
    many[29000] = 7250.5;
    const clusters many_whole(column(many), {});
    const clusters many_in_place(many.data(), nullptr, static_cast<int>(many.size()));
    EXPECT_EQ(many_in_place.first(), many_whole.first());
    EXPECT_EQ(many_in_place.size(), many_whole.size());

    // (Thrown under a scope, so that the partition's storage is released.)
    auto code_of = [](auto&& make) {
        try {
            kelim_scope throwing;
            make();
        } catch (const kelim_error& e) {
            return e.code;
        }
        return 0;
    };
    for (double bad : {std::nan(""), HUGE_VAL, 4294967296.0}) {
        const std::vector<double> id = {1, 1, bad, 2};
        const matrix col = column(id);
        EXPECT_EQ(code_of([&] { clusters c(col, {}); }), 46) << bad;
        EXPECT_EQ(code_of([&] { clusters c(id.data(), nullptr, 4); }), 46) << bad;
    }
}

}  // namespace
