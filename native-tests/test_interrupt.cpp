// Tests of the interrupt polls in the long loops of the matrix library and of
// the first-order Markov functions.  The shim answers the host's interrupt
// question: shim_interrupt_after = 0 makes the next look answer "interrupted",
// a large value counts the looks instead.  Under a kelim_scope a pending
// interrupt ends the operation with interrupt_error (the sanitizer build
// checks that nothing leaks on the way out); without one it never throws and
// the host is not even asked.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "console.h"
#include "kelim_test.h"
#include "matrix/kelim.h"
#include "same_bits.h"
#include "support/interrupt.h"

namespace {

// The poll looks at the host once about this many operations have been
// reported since the last look (support/interrupt.cpp).
constexpr double kBudget = 1e7;

// A symmetric, strictly diagonally dominant n x n matrix: every
// factorisation and elimination below runs through with finite pivots.
matrix dominant(int n) {
    matrix a = newmat(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            a.data[static_cast<size_t>(i) * n + j] = i == j ? 2.0 * n : 1.0 / (1 + i + j);
    return a;
}

// Times 0, 1, ..., n-1 as an n x 1 column.
matrix times(int n) {
    matrix t = newmat(n, 1);
    for (int i = 0; i < n; ++i) t.data[i] = i;
    return t;
}

// Residuals, identifiers and times of `clusters` clusters of `size` rows.
struct sample {
    matrix e, id, t;
};
sample clustered(int clusters, int size) {
    const int n = clusters * size;
    sample s{newmat(n, 1), newmat(n, 1), newmat(n, 1)};
    for (int i = 0; i < n; ++i) {
        s.e.data[i] = (i * 7 % 23) / 11.0 - 1.0;
        s.id.data[i] = i / size;
        s.t.data[i] = i % size;
    }
    return s;
}

// Each long operation with the number of floating-point operations it does
// (the leading term), enough for at least four looks at the host.
struct long_op {
    const char* what;
    double work;
    std::function<matrix()> run;
};

class Interrupts : public ::testing::Test {
protected:
    void TearDown() override { shim_reset(); }

    // Orders and a sample size for 4 to 13 looks: 2 n^3 = 1.3e8 at n = 400,
    // n^3 / 3 = 1.1e8 at n = 700, 30 operations a pair for 1.5e6 pairs.
    const matrix A = dominant(400), B = dominant(700), T = times(400);
    const sample S = clustered(150000, 11);
    const double n = 400.0, m = 700.0, pairs = 150000.0 * 10;

    std::vector<long_op> ops() const {
        return {
            {"sweep", 2 * n * n * n, [this] { return sweep(A); }},
            {"isweep", 2 * n * n * n,
             [this] {
                 matrix c = A;
                 isweep(c);
                 return c;
             }},
            {"symdet", 2 * n * n * n, [this] { return symdet(A); }},
            {"operator*", 2 * n * n * n, [this] { return A * A; }},
            {"chol", m * m * m / 3, [this] { return chol(B); }},
            {"LDLt", m * m * m / 3, [this] { return LDLt(B); }},
            {"fominv", 2 * n * n * n, [this] { return fominv(mat11(0.4), 400, T); }},
            {"UJ_fom_eval", 30 * pairs,
             [this] { return UJ_fom_eval(S.e, S.id, S.t, 1.0, 2, mat11(0.4)); }},
            {"UG_fom_eval", 30 * pairs,
             [this] { return UG_fom_eval(S.e, S.id, S.t, 1.0, 2, mat11(0.4)); }},
            {"UQ_fom_eval", 30 * pairs,
             [this] { return UQ_fom_eval(S.e, S.id, S.t, 1.0, 2, mat11(0.4)); }},
        };
    }
};

TEST_F(Interrupts, APendingInterruptEndsEachLongOperationUnderAScope) {
    for (const long_op& op : ops()) {
        shim_interrupt_after = 0;
        bool interrupted = false;
        try {
            kelim_scope scope;
            matrix r = op.run();
        } catch (const interrupt_error&) {
            interrupted = true;
        }
        EXPECT_TRUE(interrupted) << op.what;
        // The answer was consumed by the look that threw.
        EXPECT_EQ(shim_interrupt_after, -1) << op.what;
    }
}

// The work is reported as it is done, not once at the end: a single report
// of the whole work would give one look, however long the operation.  The
// number of looks follows the work to within a factor of two, so an
// interrupt is noticed after about kBudget operations in every one of them.
TEST_F(Interrupts, LooksFollowTheWorkDone) {
    for (const long_op& op : ops()) {
        const long never = 1L << 40;
        shim_interrupt_after = never;
        {
            kelim_scope scope;
            matrix r = op.run();
        }
        const double looks = static_cast<double>(never - shim_interrupt_after);
        const double expected = op.work / kBudget;
        EXPECT_GE(looks, std::floor(expected / 2)) << op.what;
        EXPECT_LE(looks, expected * 2 + 1) << op.what;
    }
}

TEST_F(Interrupts, WithoutAScopeNothingIsThrownAndTheHostIsNotAsked) {
    const matrix want = sweep(A);
    shim_interrupt_after = 0;
    matrix got;
    EXPECT_NO_THROW(got = sweep(A));
    EXPECT_EQ(shim_interrupt_after, 0);
    EXPECT_TRUE(same_bits(got, want));
}

// Small operations report their work too, so that a loop of many of them
// (one per cluster) is polled as often as one large operation.
TEST_F(Interrupts, ManySmallOperationsAddUp) {
    const matrix a = dominant(5);
    const long never = 1L << 40;
    shim_interrupt_after = never;
    {
        kelim_scope scope;
        for (int k = 0; k < 200000; ++k) matrix r = sweep(a);  // 250 operations each
    }
    EXPECT_GE(never - shim_interrupt_after, 2);
}

}  // namespace
