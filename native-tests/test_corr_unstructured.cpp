// Tests of the unstructured working correlation: Heidel_unstr and unstrinv,
// including the rejection of times that are not indices of the parameter.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kelim_test.h"

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

matrix heidel(const matrix& e, const matrix& id, const matrix& t, int p) {
    return Heidel_unstr(e, id, t, 1.0, p, mat11(0.0), 0.0, 0);
}

void expect_elements(const matrix& m, int r, int c, const std::vector<double>& v) {
    ASSERT_EQ(m.rows, r);
    ASSERT_EQ(m.cols, c);
    for (int k = 0; k < r * c; ++k) {
        if (std::isnan(v[k]))
            EXPECT_TRUE(std::isnan(m.data[k])) << "element " << k;
        else
            EXPECT_EQ(m.data[k], v[k]) << "element " << k;
    }
}

// Clusters with times (0, 1, 2) and (0, 2), residuals (1, 2, 3) and (4, 5).
struct counts_example {
    matrix e = mat(5, 1, {1, 2, 3, 4, 5});
    matrix id = mat(5, 1, {1, 1, 1, 2, 2});
    matrix t = mat(5, 1, {0, 1, 2, 0, 2});
};

TEST(Heidel_unstr, CountsExample) {
    const counts_example x;
    // p = 0: every cell is a plain mean over its terms; the variance at a time
    // divides by the clusters observed there: 2 at times 0 and 2, 1 at time 1.
    expect_elements(heidel(x.e, x.id, x.t, 0), 3, 3,
                    {17.0 / 2, 2.0, 23.0 / 2,  //
                     2.0, 4.0 / 1, 6.0,        //
                     23.0 / 2, 6.0, 34.0 / 2});
    // p = 1: time 1 is observed by one cluster only, no more than p.  (The
    // failure jumps: the call makes no matrix of its own.)
    const matrix a0 = mat11(0.0);
    EXPECT_EQ(kelim_code([&] { Heidel_unstr(x.e, x.id, x.t, 1.0, 1, a0, 0.0, 0); }), 65);
}

TEST(Heidel_unstr, EveryCellDividesByItsOwnClustersLessP) {
    // Three clusters at times (0, 1, 2), (0, 2), (0, 1, 2), p = 1: the cells
    // at times 0 and 2 have three clusters, those at time 1 two.
    const matrix e = mat(8, 1, {1, 2, 3, 4, 5, -1, 1, 2});
    const matrix id = mat(8, 1, {1, 1, 1, 2, 2, 3, 3, 3});
    const matrix t = mat(8, 1, {0, 1, 2, 0, 2, 0, 1, 2});
    expect_elements(heidel(e, id, t, 1), 3, 3,
                    {(1.0 + 16 + 1) / 2, (2.0 - 1) / 1, (3.0 + 20 - 2) / 2,  //
                     (2.0 - 1) / 1, (4.0 + 1) / 1, (6.0 + 2) / 1,           //
                     (3.0 + 20 - 2) / 2, (6.0 + 2) / 1, (9.0 + 25 + 4) / 2});
}

TEST(Heidel_unstr, CompleteDataDivideTheDiagonalByAllClusters) {
    // Every cluster of two or more rows at every time: C_d = C for every d.
    const matrix e = mat(6, 1, {0.5, -1.25, 2, 0.75, -0.5, 1.5});
    const matrix id = mat(6, 1, {7, 7, 8, 8, 9, 9});
    const matrix t = mat(6, 1, {0, 1, 0, 1, 0, 1});
    const matrix U = heidel(e, id, t, 1);
    EXPECT_EQ(U.data[0], (0.25 + 4.0 + 0.25) / (3 - 1));
    EXPECT_EQ(U.data[3], (1.5625 + 0.5625 + 2.25) / (3 - 1));
}

TEST(Heidel_unstr, TooFewClustersAtATimeFailWithCode65) {
    struct thin_case {
        const char* what;
        std::vector<std::vector<double>> clusters;  // the times of each cluster
        int p, code;
    };
    // A time that no cluster of two or more rows observes (time 1 of the
    // fourth case, the time of a single-row cluster) is never read and does
    // not fail.
    const thin_case cases[] = {
        {"one cluster at time 2, p = 1", {{0, 1}, {0, 1}, {0, 2}}, 1, 65},
        {"two at time 2, p = 2", {{0, 1}, {0, 1}, {0, 1}, {0, 2}, {1, 2}}, 2, 65},
        {"two at time 2, p = 1", {{0, 1}, {0, 1}, {0, 1}, {0, 2}, {1, 2}}, 1, 0},
        {"time 1 observed by none", {{0, 2}, {0, 2}}, 1, 0},
        {"time 3 only in a single-row cluster", {{0, 1}, {0, 1}, {3}}, 1, 0},
        {"a single-row cluster does not count", {{0, 1}, {0, 2}, {1}}, 1, 65},
    };
    for (const thin_case& c : cases) {
        std::vector<double> e, id, t;
        for (size_t k = 0; k < c.clusters.size(); ++k)
            for (double time : c.clusters[k]) {
                e.push_back(1.0 + e.size());
                id.push_back(static_cast<double>(k + 1));
                t.push_back(time);
            }
        const int n = static_cast<int>(e.size());
        const matrix em = from_S(e.data(), n, 1), idm = from_S(id.data(), n, 1),
                     tm = from_S(t.data(), n, 1);
        const matrix a0 = mat11(0.0);
        EXPECT_EQ(kelim_code([&] { Heidel_unstr(em, idm, tm, 1.0, c.p, a0, 0.0, 0); }),
                  c.code)
            << c.what;
    }
}

TEST(Heidel_unstr, ArgumentsItDoesNotRead) {
    const counts_example x;
    const matrix a = heidel(x.e, x.id, x.t, 0);
    const matrix b = Heidel_unstr(x.e, x.id, x.t, 123.0, 0, mat(2, 1, {0.3, 0.4}), 9.0, 4);
    expect_elements(b, 3, 3, std::vector<double>(a.data, a.data + 9));
}

TEST(Heidel_unstr, DimensionComesFromTheLastTimeOfEveryCluster) {
    // A single-row cluster at time 4 makes U 5 x 5; cells no cluster of the
    // sums reaches hold 0 / (0 - p), a negative zero; the single-row cluster
    // at time 0 does not count in the variance there.
    const matrix e = mat(6, 1, {1, 2, 5, 6, 3, 10});
    const matrix id = mat(6, 1, {1, 1, 2, 2, 3, 4});
    const matrix t = mat(6, 1, {0, 1, 0, 1, 0, 4});
    const matrix U = heidel(e, id, t, 1);
    ASSERT_EQ(U.rows, 5);
    ASSERT_EQ(U.cols, 5);
    EXPECT_EQ(U.data[0 * 5 + 0], (1.0 + 25) / (2 - 1));
    EXPECT_EQ(U.data[1 * 5 + 1], (4.0 + 36) / (2 - 1));
    EXPECT_EQ(U.data[0 * 5 + 1], (2.0 + 30) / (2 - 1));
    EXPECT_EQ(U.data[4 * 5 + 4], 0.0);  // only the single-row cluster is at time 4
    EXPECT_TRUE(std::signbit(U.data[4 * 5 + 4]));
    EXPECT_EQ(U.data[2 * 5 + 3], 0.0);
    EXPECT_TRUE(std::signbit(U.data[2 * 5 + 3]));
}

TEST(Heidel_unstr, NoClustersAndSingleRowClusters) {
    const matrix none = newmat(0, 1);
    const matrix U0 = heidel(none, none, none, 1);
    ASSERT_EQ(U0.rows, 1);
    EXPECT_EQ(U0.data[0], 0.0);  // 0 / (0 - p)
    EXPECT_TRUE(std::signbit(U0.data[0]));

    // Single-row clusters enter no sum and no count: every cell is 0 / (0 - 1).
    const matrix e = mat(2, 1, {3, 4});
    const matrix id = mat(2, 1, {1, 2});
    const matrix t = mat(2, 1, {0, 1});
    const matrix U = heidel(e, id, t, 1);
    expect_elements(U, 2, 2, {0.0, 0.0, 0.0, 0.0});
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(std::signbit(U.data[k])) << k;
}

TEST(Heidel_unstr, TimesAreTruncatedAndSharedTimesEnterTheDiagonalOnce) {
    // 2.0 and 2.9 are both index 2.
    const matrix e = mat(4, 1, {1, 2, 3, 4});
    const matrix id = mat(4, 1, {1, 1, 2, 2});
    const matrix a = heidel(e, id, mat(4, 1, {0, 2.0, 0, 2.9}), 0);
    const matrix b = heidel(e, id, mat(4, 1, {0, 2, 0, 2}), 0);
    expect_elements(a, 3, 3, std::vector<double>(b.data, b.data + 9));
    EXPECT_EQ(a.data[0 * 3 + 2], (1.0 * 2 + 3.0 * 4) / 2);

    // Two rows at time 1: r1^2 + r2^2 + r1 r2 enters U[1][1].
    const matrix s = heidel(mat(2, 1, {2, 3}), mat(2, 1, {5, 5}), mat(2, 1, {1, 1}), 0);
    ASSERT_EQ(s.rows, 2);
    EXPECT_EQ(s.data[1 * 2 + 1], 4.0 + 9.0 + 6.0);
}

TEST(Heidel_unstr, TimesThatAreNotIndicesFailWithCode63) {
    struct bad_case {
        const char* what;
        std::vector<double> times;
    };
    // Two clusters of two rows and a single-row cluster (rows 4).
    const bad_case cases[] = {
        {"negative", {-1, 1, 0, 1, 2}},
        {"negative fraction truncating to 0", {-0.5, 1, 0, 1, 2}},
        {"NaN inside a cluster", {NaN, 1, 0, 1, 2}},
        {"infinite", {0, 1, 0, Inf, 2}},
        {"minus infinity", {-Inf, 1, 0, 1, 2}},
        {"descending: 3 is not below T = 3", {3, 1, 0, 1, 2}},
        {"NaN last time of a single-row cluster", {0, 1, 0, 1, NaN}},
        {"negative time of a single-row cluster", {0, 1, 0, 1, -2}},
        {"last time too large for a dimension", {0, 1, 0, 1, 3e9}},
    };
    const matrix e = mat(5, 1, {1, 2, 3, 4, 5});
    const matrix id = mat(5, 1, {1, 1, 2, 2, 3});
    const matrix a0 = mat11(0.0);
    for (const bad_case& c : cases) {
        const matrix t = mat(5, 1, {c.times[0], c.times[1], c.times[2], c.times[3], c.times[4]});
        EXPECT_EQ(kelim_code([&] { Heidel_unstr(e, id, t, 1.0, 1, a0, 0.0, 0); }), 63)
            << c.what;
    }
    const matrix good = mat(5, 1, {0, 1, 0, 1, 2});
    EXPECT_EQ(kelim_code([&] { Heidel_unstr(e, id, good, 1.0, 1, a0, 0.0, 0); }), 0);
}

// The correlation matrix whose inverse unstrinv returns, built independently.
matrix unstructured_correlation(const matrix& U, const std::vector<int>& times) {
    const int n = static_cast<int>(times.size());
    matrix R = newmat(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const int a = times[i], b = times[j];
            R.data[i * n + j] = i == j ? 1.0
                                       : U.data[a * U.cols + b] /
                                             std::sqrt(U.data[a * U.cols + a] *
                                                       U.data[b * U.cols + b]);
        }
    return R;
}

TEST(unstrinv, InvertsTheRescaledSubmatrixAtTheClusterTimes) {
    // Not symmetric on purpose: R[i][j] reads U[t_i][t_j].
    const matrix U = mat(4, 4, {4, 1, 0.5, 0.2,  //
                                1.2, 2, 0.3, 0.1,  //
                                0.6, 0.4, 1, 0.3,  //
                                0.2, 0.1, 0.2, 3});
    const std::vector<int> times = {0, 1, 3};
    const matrix Rinv = unstrinv(U, 3, mat(3, 1, {0, 1.7, 3}));
    const matrix I = Rinv * unstructured_correlation(U, times);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) EXPECT_NEAR(I.data[i * 3 + j], i == j ? 1.0 : 0.0, 1e-12);
}

TEST(unstrinv, UsesOnlyTheCellsAtTheClusterTimes) {
    // Times (0, 2) read U[0][0], U[0][2], U[2][0], U[2][2] only.
    const matrix U = mat(3, 3, {4, NaN, 1, NaN, NaN, NaN, 1, NaN, 1});
    const matrix Rinv = unstrinv(U, 2, mat(2, 1, {0, 2}));
    const double c = 0.5, d = 1.0 - c * c;
    const double expected[] = {1.0 / d, -c / d, -c / d, 1.0 / d};
    ASSERT_EQ(Rinv.rows, 2);
    ASSERT_EQ(Rinv.cols, 2);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(Rinv.data[k], expected[k], 1e-15) << k;
}

TEST(unstrinv, OneRowIsOneWithoutReadingItsTime) {
    const matrix one = unstrinv(mat(2, 2, {1, 0, 0, 1}), 1, mat(1, 1, {NaN}));
    expect_elements(one, 1, 1, {1.0});
}

TEST(unstrinv, TimesThatAreNotIndicesFailWithCode64) {
    struct bad_case {
        const char* what;
        double t0, t1;
    };
    const bad_case cases[] = {
        {"negative", -1, 1},     {"negative fraction", -0.25, 1},
        {"NaN", 0, NaN},         {"infinite", Inf, 1},
        {"equal to the order", 0, 3}, {"beyond the order", 0, 7.5},
    };
    const matrix U = mat(3, 3, {1, 0.2, 0.1, 0.2, 1, 0.2, 0.1, 0.2, 1});
    for (const bad_case& c : cases) {
        const matrix t = mat(2, 1, {c.t0, c.t1});
        EXPECT_EQ(kelim_code([&] { unstrinv(U, 2, t); }), 64) << c.what;
    }
    // A parameter matrix that is not square: an index must fit both sides.
    const matrix wide = mat(2, 3, {1, 0, 0, 0, 1, 0});
    const matrix t2 = mat(2, 1, {0, 2});
    EXPECT_EQ(kelim_code([&] { unstrinv(wide, 2, t2); }), 64);
    const matrix t_ok = mat(2, 1, {0, 2.99});
    EXPECT_EQ(kelim_code([&] { unstrinv(U, 2, t_ok); }), 0);
}

}  // namespace
