// Tests of eigen_in_place_pair (matrix/symmetric.h): for every pair of
// matrices of one order its results -- the eigenvectors in a1 and a2, the
// eigenvalues, the scratch vectors -- are the bits of eigen_in_place() called
// on each, whatever the two matrices: of the influence pass's kind, indefinite,
// already diagonal (no rotation) or tridiagonal (nothing to reduce), with a
// zero row (a reflection skipped), a repeated eigenvalue (one QL sweep),
// elements over many decades, close pairs of eigenvalues, not finite, and two
// of very different work side by side (no rotation beside a hundred).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "matrix/symmetric.h"

namespace {

enum class kind {
    influence,    // B B' scaled to eigenvalues in (0, 1)
    indefinite,   // standard normal elements
    diagonal,     // nothing to reduce, nothing to rotate
    tridiagonal,  // nothing to reduce
    zero_row,     // one row and column of zeros
    repeated,     // 1 + 0.3 (J - I): one eigenvalue repeated m - 1 times
    graded,       // 10^-(i+j) times normal elements: elements over many decades
    wilkinson,    // tridiagonal, |m/2 - i| on the diagonal, ones beside: close pairs
    not_a_number,
    infinite,
};

const char* name(kind k) {
    static const char* names[] = {"influence",    "indefinite", "diagonal", "tridiagonal",
                                  "zero_row",     "repeated",   "graded",   "wilkinson",
                                  "not_a_number", "infinite"};
    return names[static_cast<int>(k)];
}

std::vector<double> make(kind k, int m, std::mt19937_64& gen) {
    std::normal_distribution<double> normal;
    const std::size_t mm = static_cast<std::size_t>(m) * m;
    std::vector<double> a(mm, 0.0);
    auto set = [&](int i, int j, double x) { a[i * m + j] = a[j * m + i] = x; };
    switch (k) {
        case kind::influence: {
            std::vector<double> b(mm);
            for (double& x : b) x = normal(gen);
            double trace = 0.0;
            for (int i = 0; i < m; ++i)
                for (int j = 0; j <= i; ++j) {
                    double s = 0.0;
                    for (int r = 0; r < m; ++r) s += b[i * m + r] * b[j * m + r];
                    set(i, j, s);
                    if (i == j) trace += s;
                }
            for (double& x : a) x *= 0.9 / trace;
            break;
        }
        case kind::indefinite:
        case kind::zero_row:
        case kind::not_a_number:
        case kind::infinite:
        case kind::graded:
            for (int i = 0; i < m; ++i)
                for (int j = 0; j <= i; ++j)
                    set(i, j, normal(gen) * (k == kind::graded ? std::pow(10.0, -(i + j)) : 1.0));
            if (k == kind::zero_row)
                for (int j = 0; j < m; ++j) set(m / 2, j, 0.0);
            if (k == kind::not_a_number) set(m - 1, 0, std::nan(""));
            if (k == kind::infinite)
                a[(m / 2) * m + m / 2] = -std::numeric_limits<double>::infinity();
            break;
        case kind::diagonal:
            for (int i = 0; i < m; ++i) set(i, i, normal(gen));
            break;
        case kind::tridiagonal:
            for (int i = 0; i < m; ++i) {
                set(i, i, normal(gen));
                if (i > 0) set(i, i - 1, normal(gen));
            }
            break;
        case kind::repeated:
            for (int i = 0; i < m; ++i)
                for (int j = 0; j <= i; ++j) set(i, j, i == j ? 1.0 : 0.3);
            break;
        case kind::wilkinson:
            for (int i = 0; i < m; ++i) {
                set(i, i, std::fabs(m / 2 - i) + 1e-3 * normal(gen));
                if (i > 0) set(i, i - 1, 1.0);
            }
            break;
    }
    return a;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

// One side's vectors before and after a call.
struct side {
    std::vector<double> a, values, sub;
};

// The pair's results against two single calls on copies, from the same
// starting contents (values and sub of another size, filled with a mark, so
// that what a call leaves unwritten is compared too).
void expect_pair_is_two_singles(const std::vector<double>& a1, const std::vector<double>& a2,
                                int m) {
    side one1{a1, std::vector<double>(3, 7.0), std::vector<double>(12, -7.0)};
    side one2{a2, std::vector<double>(12, 5.0), {}};
    side two1 = one1, two2 = one2;
    eigen_in_place(one1.a, m, one1.values, one1.sub);
    eigen_in_place(one2.a, m, one2.values, one2.sub);
    eigen_in_place_pair(two1.a, two2.a, m, two1.values, two2.values, two1.sub, two2.sub);
    EXPECT_TRUE(same_bits(one1.a, two1.a)) << "vectors of the first";
    EXPECT_TRUE(same_bits(one2.a, two2.a)) << "vectors of the second";
    EXPECT_TRUE(same_bits(one1.values, two1.values)) << "values of the first";
    EXPECT_TRUE(same_bits(one2.values, two2.values)) << "values of the second";
    EXPECT_TRUE(same_bits(one1.sub, two1.sub)) << "scratch of the first";
    EXPECT_TRUE(same_bits(one2.sub, two2.sub)) << "scratch of the second";
}

}  // namespace

TEST(SymmetricPair, TheSameBitsAsTwoSingleCalls) {
    const std::vector<std::pair<kind, kind>> pairs = {
        {kind::influence, kind::influence},
        {kind::indefinite, kind::indefinite},
        {kind::diagonal, kind::diagonal},
        {kind::tridiagonal, kind::tridiagonal},
        {kind::zero_row, kind::zero_row},
        {kind::zero_row, kind::indefinite},  // one lane skips a reflection
        {kind::repeated, kind::influence},
        {kind::graded, kind::graded},
        {kind::wilkinson, kind::indefinite},
        {kind::diagonal, kind::indefinite},  // no rotation beside many
        {kind::indefinite, kind::repeated},  // many beside one sweep
        {kind::not_a_number, kind::influence},
        {kind::indefinite, kind::infinite},
        {kind::not_a_number, kind::infinite},
    };
    std::mt19937_64 gen(20261225);
    for (int m = 1; m <= 10; ++m)
        for (const auto& p : pairs)
            for (int draw = 0; draw < 25; ++draw) {
                SCOPED_TRACE(std::string(name(p.first)) + " with " + name(p.second) +
                             ", m = " + std::to_string(m) + ", draw " + std::to_string(draw));
                const std::vector<double> a1 = make(p.first, m, gen), a2 = make(p.second, m, gen);
                expect_pair_is_two_singles(a1, a2, m);
                if (HasFailure()) return;
            }
}

// The matrix that is not finite gets NaN eigenvalues and keeps its elements;
// the other one is solved: a V' = V diag(values).
TEST(SymmetricPair, ANonFiniteMatrixLeavesTheOtherSolved) {
    const int m = 4;
    std::mt19937_64 gen(3);
    const std::vector<double> bad = make(kind::not_a_number, m, gen);
    const std::vector<double> good = make(kind::indefinite, m, gen);
    std::vector<double> a1 = bad, a2 = good, v1, v2, s1, s2;
    eigen_in_place_pair(a1, a2, m, v1, v2, s1, s2);
    ASSERT_EQ(v1.size(), 4u);
    for (double x : v1) EXPECT_TRUE(std::isnan(x));
    EXPECT_TRUE(same_bits(a1, bad));
    for (int i = 0; i < m; ++i)
        for (int k = 0; k < m; ++k) {
            double av = 0.0;
            for (int j = 0; j < m; ++j) av += good[i * m + j] * a2[j * m + k];
            EXPECT_NEAR(av, a2[i * m + k] * v2[k], 1e-13);
        }
}

// Pairs wider than the stack's interleaved scratch take the same path.
TEST(SymmetricPair, LargeOrdersToo) {
    std::mt19937_64 gen(11);
    for (int m : {16, 17, 40}) {
        SCOPED_TRACE(m);
        expect_pair_is_two_singles(make(kind::influence, m, gen), make(kind::indefinite, m, gen),
                                   m);
        expect_pair_is_two_singles(make(kind::zero_row, m, gen), make(kind::graded, m, gen), m);
    }
}
