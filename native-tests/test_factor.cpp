// test_factor.cpp -- chol, LDLt, lowutri, Kmat, isweep, isweep_pd, symdet, band,
// toeplitz.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "kelim_test.h"

namespace {

// Exact comparison, so a NaN in either matrix fails. The shape assertions guard the indexing
// below, but being fatal only inside this helper they return to the caller, which goes on with its
// next check.
void expect_equal(const matrix& got, const matrix& want) {
    ASSERT_EQ(got.rows, want.rows);
    ASSERT_EQ(got.cols, want.cols);
    for (int i = 0; i < length(want); ++i) EXPECT_EQ(got.data[i], want.data[i]) << "element " << i;
}

// The tolerance is absolute and applies to single elements, so callers scale it with the size of
// the problem.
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
    // The result packs D on the diagonal and the multipliers of L below it. Here L21 = 2 / 4 =
    // 0.5, D2 = 5 - 0.25 * 4 = 4, L32 = (3 - 0.5 * 0.5 * 4) / 4 = 0.5 and D3 = 6 - 1 - 1 = 4.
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
        // Unpacks the two factors from the one matrix: lowutri puts ones on the diagonal, where w
        // holds the pivots, and zeros above it.
        matrix l = lowutri(w);
        matrix d = form_diag(extract_diag(w));
        expect_near(l * d * transp(l), a, 1e-12 * n);
    }
}

TEST(LDLt, WideArgumentUsesLeadingBlock) {
    matrix a = mat(2, 3, {4, 1, 7, 2, 5, 9});
    // The leading block gives L21 = 2 / 4 = 0.5 and D2 = 5 - 0.25 * 4 = 4; the third column, 7 and
    // 9, comes back untouched.
    expect_equal(LDLt(a), mat(2, 3, {4, 1, 7, 0.5, 4, 9}));
}

TEST(LDLt, ZeroPivotGivesNonFinite) {
    // No error is raised for a zero pivot: the multiplier 1 / 0 goes into the result, and callers
    // have to look for non-finite values themselves.
    matrix w = LDLt(mat(2, 2, {0, 1, 1, 0}));
    EXPECT_EQ(w.data[0], 0);
    EXPECT_FALSE(std::isfinite(w.data[2]));
}

TEST(Lowutri, UnitLowerPartOnly) {
    expect_equal(lowutri(mat(1, 1, {-7})), mat(1, 1, {1}));
    expect_equal(lowutri(mat(3, 3, {9, 8, 7, 2, 9, 6, 3, 4, 9})),
                 mat(3, 3, {1, 0, 0, 2, 1, 0, 3, 4, 1}));
    // A wide argument gives a square result: the columns past the leading block are dropped,
    // whereas LDLt keeps them.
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

TEST(Chol, HandValues) {
    const double nan = std::nan("");
    // The calls to chol run while this table is built, before the loop sets a trace, so an error
    // thrown by one of them is not labelled with its case.
    struct Case {
        const char* what;
        matrix got, want;
    } cases[] = {
        {"(4)", chol(mat(1, 1, {4})), mat(1, 1, {2})},
        {"(0)", chol(mat(1, 1, {0})), mat(1, 1, {0})},
        {"empty", chol(matrix()), matrix()},
        {"3 x 3", chol(mat(3, 3, {4, 2, 2, 2, 5, 3, 2, 3, 6})),
         mat(3, 3, {2, 1, 1, 0, 2, 1, 0, 0, 2})},
        // Only the upper triangle is read; the lower comes back as zeros.
        {"non-symmetric", chol(mat(2, 2, {4, 2, 99, 5})), mat(2, 2, {2, 1, 0, 2})},
        {"lower NaN ignored", chol(mat(2, 2, {4, 2, nan, 5})), mat(2, 2, {2, 1, 0, 2})},
        // Positive semi-definite, the only zero pivot last.
        {"last pivot zero", chol(mat(2, 2, {1, 1, 1, 1})), mat(2, 2, {1, 1, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exact equality works because the hand values meet perfect squares: in the 3 x 3 case the
        // radicands are 4, 5 - 1 = 4 and 6 - 1 - 1 = 4.
        expect_equal(c.got, c.want);
    }
}

TEST(Chol, ReproducesRandomSpdMatrices) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        matrix a = random_spd(n, 200 + n);
        matrix u = chol(a);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < i; ++j) EXPECT_EQ(u.data[i * n + j], 0.0);
        expect_near(transp(u) * u, a, 1e-12 * n);
    }
}

TEST(Isweep, InvertsInPlace) {
    matrix a = mat(1, 1, {4});
    isweep(a);
    expect_equal(a, mat(1, 1, {0.25}));
    matrix d = mat(3, 3, {2, 0, 0, 0, -4, 0, 0, 0, 0.5});
    isweep(d);
    expect_equal(d, mat(3, 3, {0.5, 0, 0, 0, -0.25, 0, 0, 0, 2}));
    // The pivots are the diagonal in order: a zero top-left pivot is not
    // avoided, even though the exchange matrix is invertible.
    matrix k = Kmat(2);
    isweep(k);
    // Hand-derived: step 0 divides by 0, step 1 by -inf.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(std::isnan(k.data[i])) << i;
    EXPECT_EQ(k.data[3], 0.0);
    // Negative zero compares equal to 0.0, so the sign needs its own check.
    EXPECT_TRUE(std::signbit(k.data[3]));
    // A wider argument is inverted in its leading square block.
    matrix w = mat(2, 3, {4, 2, 7, 2, 3, 9});
    isweep(w);
    // The leading block (4 2; 2 3) has determinant 8, so its inverse is (3 -2; -2 4) / 8, exact in
    // binary; the third column keeps 7 and 9.
    expect_equal(w, mat(2, 3, {0.375, -0.25, 7, -0.25, 0.5, 9}));
}

TEST(Isweep, RandomMatrices) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        matrix a = random_spd(n, 300 + n);
        matrix b = a;
        isweep(b);
        // The same elimination as sweep, step for step.
        expect_equal(b, sweep(a));
        expect_near(a * b, ident(n), 1e-12 * n);
        // Inverting twice must return the start. The second pass works on the rounded result of
        // the first, and its tolerance has a further factor n.
        isweep(b);
        expect_near(b, a, 1e-12 * n * n);
    }
}

TEST(IsweepPd, SameInverseAndTheFirstPivotThatFails) {
    const double nan = std::nan("");
    struct Case {
        const char* name;
        matrix a;
        // Position, counted from 1, of the first pivot that is not positive, or 0 if there is
        // none. For (1 2; 2 1) the second pivot is 1 - 4 = -3, which gives 2; a NaN pivot counts
        // as failing too.
        int first_bad;
    };
    const Case cases[] = {
        {"positive definite", random_spd(5, 400), 0},
        {"diagonal", mat(3, 3, {2, 0, 0, 0, 3, 0, 0, 0, 0.5}), 0},
        // X'X with the third column of X twice the first: pivot 3 is 0.
        {"singular", mat(3, 3, {2, 1, 4, 1, 2, 2, 4, 2, 8}), 3},
        // 1 - r^2 = 1e-14, the least that a design of full rank by qr() gives.
        {"nearly singular", mat(2, 2, {1, 1 - 5e-15, 1 - 5e-15, 1}), 0},
        {"indefinite", mat(2, 2, {1, 2, 2, 1}), 2},
        {"negative diagonal", mat(2, 2, {-1, 0, 0, 1}), 1},
        {"zero diagonal", mat(2, 2, {0, 0, 0, 1}), 1},
        {"NaN", mat(2, 2, {1, 0, 0, nan}), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        matrix a = c.a, b = c.a;
        EXPECT_EQ(isweep_pd(a), c.first_bad);
        // isweep_pd carries the elimination through even after a bad pivot, so its matrix must
        // match that of isweep in the failing cases as well. NaN is unequal to itself, hence the
        // separate test for a pair of NaNs.
        isweep(b);
        for (int i = 0; i < length(b); ++i)
            EXPECT_TRUE(a.data[i] == b.data[i] || (std::isnan(a.data[i]) && std::isnan(b.data[i])))
                << "element " << i;
    }
    matrix tall = newmat(3, 2);
    EXPECT_EQ(kelim_code([&] { isweep_pd(tall); }), 61);
}

TEST(Symdet, PivotProducts) {
    const matrix args[] = {
        mat(3, 3, {2, 0, 0, 0, -3, 0, 0, 0, 5}),  // diagonal: the product, -30
        mat(2, 2, {1, 2, 3, 4}),                  // -2
        mat(2, 2, {1, 1, 1, 1}),                  // only the last pivot zero: 0
        mat(2, 3, {1, 2, 99, 3, 4, 99}),          // leading 2 x 2 block: -2
        mat(1, 1, {-7}),
        matrix(),                                 // no rows: the empty product
        newmat(0, 3),
    };
    // In the order of args. For (1 2; 3 4) the pivots are 1 and 4 - 3 * 2 = -2, so symmetry is not
    // required; without rows the product is empty and equals 1.
    const double want[] = {-30, -2, 0, -2, -7, 1, 1};
    for (size_t c = 0; c < sizeof want / sizeof *want; ++c) {
        SCOPED_TRACE(c);
        matrix before = args[c];
        expect_equal(symdet(args[c]), mat(1, 1, {want[c]}));
        expect_equal(args[c], before);
    }
    // A zero top-left pivot before the last makes the product NaN.
    EXPECT_TRUE(std::isnan(symdet(Kmat(2)).data[0]));
    // The true determinant is 0, but eliminating with the zero pivot makes the second one NaN, and
    // 0 times NaN stays NaN.
    EXPECT_TRUE(std::isnan(symdet(mat(2, 2, {0, 0, 0, 2})).data[0]));
}

TEST(Symdet, RandomMatricesMatchCholesky) {
    for (int n : kSizes) {
        SCOPED_TRACE(n);
        matrix a = random_spd(n, 400 + n);
        matrix u = chol(a);
        double det = 1.0;
        // With A = U'U the determinant is the squared product of the diagonal of U. It is at least
        // n^n, about 1.7e7 for n = 8, so the check below uses a relative tolerance.
        for (int i = 0; i < n; ++i) det *= u.data[i * n + i] * u.data[i * n + i];
        EXPECT_NEAR(symdet(a).data[0], det, 1e-11 * std::fabs(det));
    }
}

TEST(Band, Truncation) {
    const matrix sq = mat(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const matrix tall = mat(3, 2, {1, 2, 3, 4, 5, 6});
    const matrix wide = mat(2, 3, {1, 2, 3, 4, 5, 6});
    // An element (i, j) survives when |i - j| < k, and a negative k acts as 0. Rows of a tall
    // matrix beyond its number of columns are kept whatever k is. The largest int as k would
    // overflow if an index were added to it.
    struct Case {
        const char* what;
        const matrix& x;
        int k;
        matrix want;
    } cases[] = {
        {"square k=0", sq, 0, newmat(3, 3)},
        {"square k=1", sq, 1, mat(3, 3, {1, 0, 0, 0, 5, 0, 0, 0, 9})},
        {"square k=2", sq, 2, mat(3, 3, {1, 2, 0, 4, 5, 6, 0, 8, 9})},
        {"square k=3", sq, 3, sq},
        {"square k=-2", sq, -2, newmat(3, 3)},
        {"square huge k", sq, 2147483647, sq},
        // The last row of a tall X has no mirror inside the matrix.
        {"tall k=0", tall, 0, mat(3, 2, {0, 0, 0, 0, 5, 6})},
        {"tall k=1", tall, 1, mat(3, 2, {1, 0, 0, 4, 5, 6})},
        {"tall k=-1", tall, -1, mat(3, 2, {0, 0, 0, 0, 5, 6})},
        {"tall k=3", tall, 3, tall},
        {"wide k=1", wide, 1, mat(2, 3, {1, 0, 0, 0, 5, 0})},
        {"wide k=2", wide, 2, mat(2, 3, {1, 2, 0, 4, 5, 6})},
        {"wide k=3", wide, 3, wide},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        matrix before = c.x;
        expect_equal(band(c.x, c.k), c.want);
        expect_equal(c.x, before);
    }
}

TEST(Toeplitz, Builds) {
    const double a = 1, b = 2, c = 3;
    const matrix sym3 = mat(3, 3, {a, b, c, b, a, b, c, b, a});
    // B0 = (1 2; 3 4), B1 = (5 6; 7 8).
    const matrix blocks_down = mat(4, 2, {1, 2, 3, 4, 5, 6, 7, 8});
    // C0 = (1 2; 3 4), C1 = (5 6; 7 8), C2 = (9 10; 11 12).
    const matrix blocks_across = mat(2, 6, {1, 2, 5, 6, 9, 10, 3, 4, 7, 8, 11, 12});
    // The longer side must be a multiple of the shorter one. The given blocks fill the side they
    // were listed along, and their transposes the other: B1 = (5 6; 7 8) stands below the diagonal
    // and (5 7; 6 8) above it. The first block is repeated on the diagonal as it is, symmetric or
    // not.
    struct Case {
        const char* what;
        matrix got, want;
    } cases[] = {
        {"column", toeplitz(mat(3, 1, {a, b, c})), sym3},
        {"row", toeplitz(mat(1, 3, {a, b, c})), sym3},
        {"scalar", toeplitz(mat(1, 1, {5})), mat(1, 1, {5})},
        {"square, not symmetrised", toeplitz(mat(2, 2, {1, 2, 3, 4})), mat(2, 2, {1, 2, 3, 4})},
        {"4 x 2", toeplitz(blocks_down),
         mat(4, 4, {1, 2, 5, 7,
                    3, 4, 6, 8,
                    5, 6, 1, 2,
                    7, 8, 3, 4})},
        {"2 x 6", toeplitz(blocks_across),
         mat(6, 6, {1, 2, 5, 6, 9, 10,
                    3, 4, 7, 8, 11, 12,
                    5, 7, 1, 2, 5, 6,
                    6, 8, 3, 4, 7, 8,
                    9, 11, 5, 7, 1, 2,
                    10, 12, 6, 8, 3, 4})},
        {"0 x 0", toeplitz(matrix()), matrix()},
        {"0 x 3", toeplitz(newmat(0, 3)), matrix()},
        {"3 x 0", toeplitz(newmat(3, 0)), matrix()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_equal(c.got, c.want);
    }
}

// Every code of these operations, in the order of the checks where several
// conditions meet.  The arguments live outside the failing calls.
TEST(FactorCodes, EachCondition) {
    const double nan = std::nan("");
    // Not square and negative at once: the shape is checked first, so the code is 2 and not 3.
    const matrix not_square = mat(1, 2, {-1, 0});
    const matrix negative = mat(1, 1, {-1});
    const matrix nan11 = mat(1, 1, {nan});
    const matrix zero_top = mat(2, 2, {0, 1, 1, 1});
    const matrix zero_then_negative = mat(2, 2, {0, 0, 0, -1});
    // The first step passes with a root of 1; the second radicand is 3 - 2 * 2 = -1, so the check
    // is needed at later steps too.
    const matrix negative_later = mat(2, 2, {1, 2, 2, 3});
    const matrix tall = newmat(3, 2);
    const matrix t32 = newmat(3, 2), t23 = newmat(2, 3), t56 = newmat(5, 6);
    // Calls are stored unrun and handed to kelim_code one by one, which reports the error code.
    // They capture the matrices above by reference, so a plain function pointer would not do.
    struct Case {
        const char* what;
        std::function<void()> call;
        int code;
    } cases[] = {
        {"chol not square, before the radicand", [&] { chol(not_square); }, 2},
        {"chol negative radicand", [&] { chol(negative); }, 3},
        {"chol NaN radicand", [&] { chol(nan11); }, 3},
        {"chol negative radicand later", [&] { chol(negative_later); }, 3},
        {"chol zero pivot with rows below", [&] { chol(zero_top); }, 4},
        {"chol zero pivot before a negative radicand", [&] { chol(zero_then_negative); }, 4},
        {"LDLt tall", [&] { LDLt(tall); }, 59},
        {"lowutri tall", [&] { lowutri(tall); }, 60},
        {"symdet tall", [&] { symdet(tall); }, 62},
        {"toeplitz 3 x 2", [&] { toeplitz(t32); }, 45},
        {"toeplitz 2 x 3", [&] { toeplitz(t23); }, 45},
        {"toeplitz 5 x 6", [&] { toeplitz(t56); }, 45},
    };
    for (const Case& c : cases) EXPECT_EQ(kelim_code(c.call), c.code) << c.what;
}

TEST(FactorCodes, IsweepTallLeavesArgument) {
    matrix tall = mat(3, 2, {1, 2, 3, 4, 5, 6});
    EXPECT_EQ(kelim_code([&] { isweep(tall); }), 61);
    // The shape has to be checked before the first write, since isweep works in its argument and a
    // late error would leave it half changed.
    expect_equal(tall, mat(3, 2, {1, 2, 3, 4, 5, 6}));
}
