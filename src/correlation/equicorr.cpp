// equicorr.cpp -- the equicorrelation estimating function and the forward-
// difference derivatives of triangular factors that it is built from.
//
// For a cluster of n observations with residuals r, the inverse working
// correlation Q = exinv(alpha, n) (exchangeable.cpp) has two LDL'
// factorisations:
//   Q = L D L'                       (L unit lower triangular, D diagonal),
//   K Q K = L* D* L*',  so  Q = U (K D* K) U'  with  U = K L* K
//                                     (U unit upper triangular),
// K being the n x n exchange matrix.  With L. and U. the forward-difference
// derivatives of L and U in alpha (step h = 1e-6),
//   U(alpha) = sum over clusters of  r' L. D L' r  +  r' U. K D* K U' r,
// each product taken from left to right.  Its root is the equicorrelation
// estimate of correlation codes 7 and 8.
//
// Q, its factors and their difference quotients depend on alpha and n only
// (exinv does not read the times), so UJ_equi_eval builds them once per
// distinct cluster size and evaluation, and the per-cluster work is the two
// quadratic forms alone.  Those are the products above computed as
// operator* computes them (each element a sum from 0.0 over k = 0, 1, ...),
// for 64 clusters of one size at a time, except that terms whose matrix
// element is an exact zero are left out when no row vector of the chain can
// be infinite or NaN (see class chain).  Every result is bit for bit that of
// the plain per-cluster products, which the native tests check.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "correlation/clusters.h"
#include "orbek.h"

namespace {

// The double nearest to 1e-6, the step of the forward differences.
constexpr double kStep = 1e-6;

// A+ of the difference quotients: m x 1 with A+(k, 0) = h + A(k, 0).
matrix shifted(const matrix& A, double h) {
    matrix P = newmat(A.rows, 1);
    for (int k = 0; k < A.rows; ++k) P.data[k] = h + A.data[static_cast<size_t>(k) * A.cols];
    return P;
}

// Clusters of one size are processed in blocks of kBlock, their residuals
// laid out side by side: element k of cluster lane c at [k * kBlock + c].
// Sums are formed kChunk lanes at a time in registers.
constexpr int kBlock = 64;
constexpr int kChunk = 8;

// One n x n factor of a chain, kept as the terms of each column: all of them
// (dense) and the nonzero ones (sparse).
class factor {
public:
    explicit factor(const matrix& A) : n_(A.rows), start_(n_ + 1, 0) {
        for (int k = 0; k < n_; ++k) every_row_.push_back(k);
        growth_ = 0.0;
        for (int j = 0; j < n_; ++j) {
            double column_sum = 0.0;
            for (int k = 0; k < n_; ++k) {
                const double a = A.data[static_cast<size_t>(k) * n_ + j];
                columns_.push_back(a);
                finite_ = finite_ && std::isfinite(a);
                column_sum += std::fabs(a);
                if (a != 0.0) {
                    row_.push_back(k);
                    value_.push_back(a);
                }
            }
            if (column_sum > growth_) growth_ = column_sum;
            start_[j + 1] = static_cast<int>(row_.size());
        }
    }

    int order() const { return n_; }
    // Every element finite.
    bool finite() const { return finite_; }
    // max over columns j of sum_k |A[k][j]|: |v' A| <= growth * max |v|, up
    // to rounding.
    double growth() const { return growth_; }
    // Exactly one nonzero element in every column.
    bool monomial() const {
        for (int j = 0; j < n_; ++j)
            if (start_[j + 1] - start_[j] != 1) return false;
        return true;
    }
    // The terms of column j: rows and elements, all of them or the nonzero.
    int terms(int j, bool sparse) const { return sparse ? start_[j + 1] - start_[j] : n_; }
    const int* rows(int j, bool sparse) const {
        return sparse ? row_.data() + start_[j] : every_row_.data();
    }
    const double* values(int j, bool sparse) const {
        return sparse ? value_.data() + start_[j] : columns_.data() + static_cast<size_t>(j) * n_;
    }

private:
    int n_;
    bool finite_ = true;
    double growth_;
    std::vector<double> columns_;  // the dense factor, column by column
    std::vector<int> every_row_;   // 0, 1, ..., n-1
    std::vector<int> start_, row_;
    std::vector<double> value_;
};

// Element j of the row u' F for every lane of a block (in and out hold
// n * kBlock doubles): 0.0 + u[k0] F[k0][j] + u[k1] F[k1][j] + ..., k
// increasing over the given terms; a sum without terms is 0.0.  Then the
// multipliers m are applied in order, y = 0.0 + y * m each, and the result
// is stored in `out`.  The lanes are unrolled so that the kChunk sums stay in
// registers.
void column_times(const double* __restrict__ in, int terms, const int* rows,
                  const double* values, const double* mult, int mults,
                  double* __restrict__ out) {
    for (int c0 = 0; c0 < kBlock; c0 += kChunk) {
        double acc[kChunk];
        if (terms == 0) {
#pragma GCC unroll 8
            for (int c = 0; c < kChunk; ++c) acc[c] = 0.0;
        } else {
            const double a0 = values[0];
            const double* __restrict__ x0 = in + static_cast<size_t>(rows[0]) * kBlock + c0;
#pragma GCC unroll 8
            for (int c = 0; c < kChunk; ++c) acc[c] = 0.0 + x0[c] * a0;
            for (int q = 1; q < terms; ++q) {
                const double a = values[q];
                const double* __restrict__ x = in + static_cast<size_t>(rows[q]) * kBlock + c0;
#pragma GCC unroll 8
                for (int c = 0; c < kChunk; ++c) acc[c] += x[c] * a;
            }
        }
        for (int l = 0; l < mults; ++l) {
            const double m = mult[l];
#pragma GCC unroll 8
            for (int c = 0; c < kChunk; ++c) acc[c] = 0.0 + acc[c] * m;
        }
#pragma GCC unroll 8
        for (int c = 0; c < kChunk; ++c) out[c0 + c] = acc[c];
    }
}

// r' F1 F2 ... Fm r, the product taken from left to right.
//
// Leaving out the terms with a zero matrix element is exact when every row
// vector met on the way is finite: such a term is then +0 or -0, and adding
// a signed zero to a sum that starts at +0.0 never changes it (in round-to-
// nearest a sum is -0 only when both operands are, so the sum is never -0).
// The vectors are finite when the factors are and max |r| <= limit(), which
// bounds every vector of the chain by DBL_MAX / 4 (growth of each factor
// times the bound of its input, with room for rounding).  Otherwise every
// term of every factor is taken, one factor after the other.
//
// With the zero terms left out, a factor with one nonzero element per
// column (the exchange and diagonal matrices) maps element p(j) of its input
// to element j of its output as 0.0 + u[p(j)] * a_j.  A run of such factors
// is therefore applied while the output of the factor before it is still in
// registers: output j takes its source element and the multipliers of the
// run, in the order of the factors.
class chain {
public:
    explicit chain(std::vector<factor> factors) : factors_(std::move(factors)) {
        double bound = 4.0;
        bool finite = true;
        for (const factor& f : factors_) {
            finite = finite && f.finite();
            bound *= f.growth();
        }
        const double big = std::numeric_limits<double>::max();
        limit_ = finite && bound <= big ? (bound > 1.0 ? big / bound : big) : -1.0;
        fuse();
    }

    double limit() const { return limit_; }

    // For every lane of a block, q[c] = r' F1 ... Fm r; r and the two work
    // areas hold n * kBlock doubles.
    void quadratic_forms(const double* __restrict__ r, int n, bool sparse, double* v,
                         double* w, double* __restrict__ q) const {
        const double* in = r;
        if (sparse) {
            for (const stage& s : stages_) {
                const factor& f = factors_[s.base];
                for (const output& o : s.outputs)
                    column_times(in, f.terms(o.source, true), f.rows(o.source, true),
                                 f.values(o.source, true), s.mult.data() + o.mult, s.run,
                                 v + static_cast<size_t>(o.target) * kBlock);
                in = v;
                std::swap(v, w);
            }
        } else {
            for (const factor& f : factors_) {
                for (int j = 0; j < n; ++j)
                    column_times(in, f.terms(j, false), f.rows(j, false), f.values(j, false),
                                 nullptr, 0, v + static_cast<size_t>(j) * kBlock);
                in = v;
                std::swap(v, w);
            }
        }
        // q = 0.0 + in[0] r[0] + in[1] r[1] + ..., kChunk lanes at a time.
        for (int c0 = 0; c0 < kBlock; c0 += kChunk) {
            double acc[kChunk];
#pragma GCC unroll 8
            for (int c = 0; c < kChunk; ++c) acc[c] = 0.0 + in[c0 + c] * r[c0 + c];
            for (int k = 1; k < n; ++k) {
                const double* __restrict__ x = in + static_cast<size_t>(k) * kBlock + c0;
                const double* __restrict__ y = r + static_cast<size_t>(k) * kBlock + c0;
#pragma GCC unroll 8
                for (int c = 0; c < kChunk; ++c) acc[c] += x[c] * y[c];
            }
#pragma GCC unroll 8
            for (int c = 0; c < kChunk; ++c) q[c0 + c] = acc[c];
        }
    }

private:
    struct output {
        int target;  // element of the stage's output
        int source;  // column of the base factor it comes from
        int mult;    // its multipliers: mult[mult ... mult + run - 1]
    };
    // A factor followed by a run of one-nonzero-per-column factors.
    struct stage {
        int base = 0, run = 0;
        std::vector<output> outputs;
        std::vector<double> mult;
    };

    void fuse() {
        const int m = static_cast<int>(factors_.size());
        for (int b = 0; b < m;) {
            int end = b + 1;
            while (end < m && factors_[end].monomial()) ++end;
            stage s;
            s.base = b;
            s.run = end - b - 1;
            const int n = factors_[b].order();
            for (int j = 0; j < n; ++j) {
                // Back from output j through the run to the base column,
                // collecting the multipliers last factor first.
                std::vector<double> mult;
                int at = j;
                for (int f = end - 1; f > b; --f) {
                    mult.push_back(factors_[f].values(at, true)[0]);
                    at = factors_[f].rows(at, true)[0];
                }
                s.outputs.push_back({j, at, static_cast<int>(s.mult.size())});
                s.mult.insert(s.mult.end(), mult.rbegin(), mult.rend());
            }
            stages_.push_back(std::move(s));
            b = end;
        }
    }

    std::vector<factor> factors_;
    std::vector<stage> stages_;
    double limit_;
};

// True when every value of the n rows of a block has |value| <= limit (so is
// not NaN); false for a negative limit.  On the bit patterns of absolute
// values, which order as the values do (NaN above infinity), |x| > limit
// exactly when adding 2^63 - 1 - bits(limit) carries into the sign bit; the
// carries are gathered per lane with integer operations (a loop that
// vectorises) and combined at the end.
bool block_within(const double* __restrict__ v, int n, double limit) {
    if (!(limit >= 0.0)) return false;
    std::uint64_t lb;
    std::memcpy(&lb, &limit, sizeof lb);
    const std::uint64_t magnitude = 0x7fffffffffffffffULL, offset = magnitude - lb;
    std::uint64_t lane[kBlock] = {};
    for (int k = 0; k < n; ++k) {
        const double* __restrict__ row = v + static_cast<size_t>(k) * kBlock;
        for (int c = 0; c < kBlock; ++c) {
            std::uint64_t b;
            std::memcpy(&b, row + c, sizeof b);
            lane[c] |= (b & magnitude) + offset;
        }
    }
    std::uint64_t carry = 0;
    for (int c = 0; c < kBlock; ++c) carry |= lane[c];
    return (carry >> 63) == 0;
}

// The two chains of one cluster size at one alpha, built as for a single
// cluster of that size with time block tj (which exinv does not read):
// term1 = r' L. D L' r and term2 = r' U. K D* K U' r.
struct size_factors {
    chain first, second;

    size_factors(const matrix& alpha, int n, const matrix& tj)
        : first(first_chain(alpha, n, tj)), second(second_chain(alpha, n, tj)) {}

    static std::vector<factor> first_chain(const matrix& alpha, int n, const matrix& tj) {
        const matrix Ldot = diffL(exinv, alpha, n, tj, kStep);
        const matrix W = LDLt(exinv(alpha, n, tj));
        const matrix L = lowutri(W);
        const matrix D = form_diag(extract_diag(W));
        return {factor(Ldot), factor(D), factor(transp(L))};
    }

    static std::vector<factor> second_chain(const matrix& alpha, int n, const matrix& tj) {
        const matrix K = Kmat(n);
        const matrix Udot = diffLK(exinv, alpha, n, tj, kStep);
        const matrix Ws = LDLt((K * exinv(alpha, n, tj)) * K);
        const matrix Ls = lowutri(Ws);
        const matrix Ds = form_diag(extract_diag(Ws));
        const matrix U = (K * Ls) * K;
        return {factor(Udot), factor(K), factor(Ds), factor(K), factor(transp(U))};
    }
};

}  // namespace

// Forward-difference derivative of the unit lower LDL' factor of g(A).
//
//   (lowutri(LDLt(g(A+, n, X))) - lowutri(LDLt(g(A, n, X)))) * (1/h),
// A+ the m x 1 column h + A(k, 0) (m = rows of A; further columns of A are
// dropped); the reciprocal 1/h is formed once and multiplies every element.
//
// Arguments: g, a matrix-valued function of the inverse-builder signature;
// A, its parameter (at least one row); n and X, passed to g; h, the step.
// Result: a matrix of g's order, zero on and above the diagonal.
// Failure: none of its own; zero pivots of LDLt give infinities or NaN.
matrix diffL(invbuild_fn g, const matrix& A, int n, const matrix& X, double h) {
    const matrix Ap = shifted(A, h);
    const matrix F0 = g(A, n, X);
    const matrix F1 = g(Ap, n, X);
    const matrix L0 = lowutri(LDLt(F0));
    const matrix L1 = lowutri(LDLt(F1));
    return (L1 - L0) * (1.0 / h);
}

// Forward-difference derivative of the unit upper factor of the reversed
// LDL' factorisation of g(A).
//
//   (U~(g(A+, n, X)) - U~(g(A, n, X))) * (1/h),
//   U~(F) = (K lowutri(LDLt((K F) K))) K,   K = Kmat(n),
// A+ as for diffL.  U~(F) is the unit upper-triangular U of F = U E U' with E
// diagonal: the LDL' factorisation of F with rows and columns reversed.
//
// Arguments: as diffL; n is also the order of K.
// Result: a matrix of order n, zero on and below the diagonal.
// Failure: none of its own; zero pivots give infinities or NaN.
matrix diffLK(invbuild_fn g, const matrix& A, int n, const matrix& X, double h) {
    const matrix K = Kmat(n);
    const matrix F0 = g(A, n, X);
    const matrix M0 = (K * F0) * K;
    const matrix Ap = shifted(A, h);
    const matrix F1 = g(Ap, n, X);
    const matrix M1 = (K * F1) * K;
    const matrix U0 = (K * lowutri(LDLt(M0))) * K;
    const matrix U1 = (K * lowutri(LDLt(M1))) * K;
    return (U1 - U0) * (1.0 / h);
}

// The equicorrelation estimating function.
//
//   U(alpha) = sum over clusters i, in order, of (term1_i + term2_i), added as
//   total = (term1 + term2) + total, with
//     term1 = r_i' L._i D_i L_i' r_i,   term2 = r_i' U._i K D*_i K U_i' r_i,
// the factors as in the file comment (L. = diffL(exinv, alpha, n, t, h),
// U. = diffLK(exinv, alpha, n, t, h)).  For one cluster of two observations
// U = (alpha (r1^2 + r2^2) - 2 r1 r2) / (1 - alpha^2) up to the rounding of
// the difference quotients, with root 2 r1 r2 / (r1^2 + r2^2); a cluster of
// one observation adds 0 (unless alpha or alpha + h is 1).
//
// The clusters are visited by size, kBlock of one size at a time, the
// factors of a size built once (for the first cluster of that size); the
// terms are kept per cluster and added in cluster order at the end.
//
// Arguments: e, the N x 1 residuals (Pearson, or raw for code 8; column 0
// is read); id, the N x 1 cluster identifiers; t, the N x 1 times (only
// partitioned: exinv ignores them, so they do not change the result);
// scale and p are not read; a, 1 x 1 holding alpha.
// Result: the 3 x 1 column (U, 0, 0).
// Failure: the library's codes for a malformed id (5, 46); code 39 when e or
// t has another row count than id.  alpha = 1 or -1/(n-1), and zero pivots,
// give infinities or NaN, not an error.
matrix UJ_equi_eval(const matrix& e, const matrix& id, const matrix& t, double, int,
                    const matrix& a) {
    const clusters cl(id, {&e, &t});
    const int c = cl.count();
    const std::vector<int>& first = cl.first();
    const std::vector<int>& size = cl.size();

    // Clusters grouped by size (counting sort, cluster order within a size).
    int largest = 0;
    for (int n : size) largest = n > largest ? n : largest;
    std::vector<int> offset(static_cast<size_t>(largest) + 2, 0), order(static_cast<size_t>(c));
    for (int n : size) ++offset[n + 1];
    for (int n = 1; n <= largest + 1; ++n) offset[n] += offset[n - 1];
    {
        // Runs of clusters of one size are placed with a position held
        // locally rather than through next[].
        std::vector<int> next(offset.begin(), offset.end() - 1);
        int current = -1, at = 0;
        for (int i = 0; i < c; ++i) {
            if (size[i] != current) {
                if (current >= 0) next[current] = at;
                current = size[i];
                at = next[current];
            }
            order[at++] = i;
        }
    }

    std::vector<double> terms(static_cast<size_t>(c));
    const size_t area = static_cast<size_t>(largest) * kBlock;
    std::vector<double> r(area), v(area), w(area), q1(kBlock), q2(kBlock);
    int row_of[kBlock];
    for (int n = 1; n <= largest; ++n) {
        if (offset[n] == offset[n + 1]) continue;
        const size_factors f(a, n, rowseg(t, first[order[offset[n]]], n));
        const double limit = std::min(f.first.limit(), f.second.limit());
        for (int q0 = offset[n]; q0 < offset[n + 1]; q0 += kBlock) {
            const int lanes = std::min(offset[n + 1] - q0, kBlock);
            if (lanes < kBlock) std::fill(r.begin(), r.end(), 0.0);
            for (int l = 0; l < lanes; ++l) row_of[l] = first[order[q0 + l]];
            for (int k = 0; k < n; ++k) {
                double* __restrict__ rk = r.data() + static_cast<size_t>(k) * kBlock;
                for (int l = 0; l < lanes; ++l)
                    rk[l] = e.data[static_cast<size_t>(row_of[l] + k) * e.cols];
            }
            const bool sparse = block_within(r.data(), n, limit);
            f.first.quadratic_forms(r.data(), n, sparse, v.data(), w.data(), q1.data());
            f.second.quadratic_forms(r.data(), n, sparse, v.data(), w.data(), q2.data());
            for (int l = 0; l < lanes; ++l) terms[order[q0 + l]] = q1[l] + q2[l];
        }
    }
    double total = 0.0;
    for (int i = 0; i < c; ++i) total = terms[i] + total;
    return transp(make_row(total, 0.0, 0.0));
}
