// test_factor.cpp -- chol, LDLt, lowutri, Kmat, isweep, symdet, band, toeplitz.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "kelim_test.h"

namespace {

void expect_equal(const matrix& got, const matrix& want) {
    ASSERT_EQ(got.rows, want.rows);
    ASSERT_EQ(got.cols, want.cols);
    for (int i = 0; i < length(want); ++i) EXPECT_EQ(got.data[i], want.data[i]) << "element " << i;
}

void expect_near(const matrix& got, const matrix& want, double tol) {
    ASSERT_EQ(got.rows, want.rows);
    ASSERT_EQ(got.cols, want.cols);
    for (int i = 0; i < length(want); ++i) EXPECT_NEAR(got.data[i], want.data[i], tol) << "element " << i;
}

// A random symmetric positive definite n x n matrix B'B + n I (fixed seed).
matrix random_spd(int n, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    matrix b = newmat(n, n);
    for (int i = 0; i < n * n; ++i) b.data[i] = u(gen);
    return transp(b) * b + ident(n) * static_cast<double>(n);
}

const int kSizes[] = {1, 2, 3, 5, 8};

}  // namespace

TEST(LDLt, IdentityAndUpperTriangleKept) {
    expect_equal(LDLt(ident(4)), ident(4));
    // The strictly upper triangle is returned as it was, even when it does
    // not mirror the lower one.
    matrix a = mat(3, 3, {4, 9, 8, 2, 5, 7, 2, 3, 6});
    matrix w = LDLt(a);
    EXPECT_EQ(w.data[1], 9);
    EXPECT_EQ(w.data[2], 8);
    EXPECT_EQ(w.data[5], 7);
    // Hand-derived from the lower triangle: D = (4, 4, 4), L = (1; .5 1; .5 .5 1).
    expect_equal(w, mat(3, 3, {4, 9, 8, 0.5, 4, 7, 0.5, 0.5, 4}));
}

TEST(LDLt, ReproducesRandomSpdMatrices) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        matrix a = random_spd(n, 100 + n);
        matrix w = LDLt(a);
        matrix l = lowutri(w);
        matrix d = form_diag(extract_diag(w));
        expect_near(l * d * transp(l), a, 1e-12 * n);
    }
}

TEST(LDLt, WideArgumentUsesLeadingBlock) {
    matrix a = mat(2, 3, {4, 1, 7, 2, 5, 9});
    expect_equal(LDLt(a), mat(2, 3, {4, 1, 7, 0.5, 4, 9}));
}

TEST(LDLt, ZeroPivotGivesNonFinite) {
    matrix w = LDLt(mat(2, 2, {0, 1, 1, 0}));
    EXPECT_EQ(w.data[0], 0);
    EXPECT_FALSE(std::isfinite(w.data[2]));
}

TEST(Lowutri, UnitLowerPartOnly) {
    expect_equal(lowutri(mat(1, 1, {-7})), mat(1, 1, {1}));
    expect_equal(lowutri(mat(3, 3, {9, 8, 7, 2, 9, 6, 3, 4, 9})),
                 mat(3, 3, {1, 0, 0, 2, 1, 0, 3, 4, 1}));
    expect_equal(lowutri(mat(2, 3, {9, 8, 7, 2, 9, 6})), mat(2, 2, {1, 0, 2, 1}));
    expect_equal(lowutri(matrix()), matrix());
}

TEST(Kmat, ExchangeMatrix) {
    expect_equal(Kmat(0), matrix());
    expect_equal(Kmat(1), mat(1, 1, {1}));
    expect_equal(Kmat(3), mat(3, 3, {0, 0, 1, 0, 1, 0, 1, 0, 0}));
    for (int n : kSizes) expect_equal(Kmat(n) * Kmat(n), ident(n));
    // Left multiplication reverses the rows, right multiplication the columns.
    matrix x = mat(3, 2, {1, 2, 3, 4, 5, 6});
    expect_equal(Kmat(3) * x, mat(3, 2, {5, 6, 3, 4, 1, 2}));
    expect_equal(x * Kmat(2), mat(3, 2, {2, 1, 4, 3, 6, 5}));
}

// Every code of the factorisations, each with an argument kept outside the
// failing call.
TEST(FactorCodes, TallArgumentsRejected) {
    matrix tall = newmat(3, 2);
    EXPECT_EQ(kelim_code([&] { LDLt(tall); }), 59);
    EXPECT_EQ(kelim_code([&] { lowutri(tall); }), 60);
}
