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
// How it is computed.  The result is bit for bit that of the plain
// algorithm: every factor built with LDLt, lowutri, Kmat and matrix products
// for each cluster, and each chain multiplied out as operator* does it (each
// element a sum from 0.0 over k = 0, 1, ... of row element times matrix
// element).  It is reached in O(n) per cluster size and O(n^2) per cluster,
// instead of O(n^3), from four facts:
//
//  1. Q has one value d on its diagonal and one value o off it, and LDLt of
//     such a matrix gives in each column k one value l_k below the diagonal:
//     every row i > k is formed from the same operands in the same order.
//     The partial sums of the pivots are shared as well, so the factor comes
//     out of the recursion in constant_ldl() with LDLt's own operations.
//  2. A term x * 0 of a product is +0 or -0 when x is finite, and adding a
//     signed zero to a sum that starts at +0.0 never changes it (a sum in
//     round-to-nearest is -0 only when both operands are, so such a sum is
//     never -0; and s + 0 is s for every other s, infinite and NaN included).
//     So the terms with a zero matrix element may be left out whenever the
//     other operand of each is finite.  With K this makes (K X)[i][j] =
//     0.0 + X[n-1-i][j] (a -0 becomes +0, nothing else changes), so K Q K
//     has the values 0.0 + d and 0.0 + o, and U = K L* K has 0.0 + l*_m
//     above its diagonal (m = n-1-j in column j).
//  3. The triangular factors make the chains short sums: for instance the
//     row r' L. D L' is a running prefix sum, and r' L. needs the products
//     r_k l._j for k > j only; each element still gains its terms in the
//     order of operator*, from k = 0 up.  The remaining O(n^2) sums (r' L.,
//     r' U. and the product with U') are formed eight clusters of one size
//     at a time, or for a single cluster for all its elements at once, k
//     outermost, so that the loops vectorise.
//  4. Everything depends on alpha and n only (exinv does not read the
//     times), so each distinct cluster size is prepared once per evaluation.
//
// Fact 2 needs finite operands.  A cluster whose residuals, or one of whose
// intermediate rows, are not all finite (huge or non-finite residuals) is
// multiplied out with the dense factors and operator* itself, as the plain
// algorithm does (dense_term()).  A cluster size at which Q, or the reversed
// factor L*, has an infinite or NaN element (alpha or alpha + h at a
// singular point of Q, alpha not finite, or a zero pivot) gets its reversed
// factors from dense exchange products with operator*'s bits
// (exchange_product()), and its second term from the dense chain.
//
// Infinities and NaNs.  With a finite alpha every NaN of the factors comes
// from an invalid operation and has one bit pattern, so the factors are the
// plain algorithm's to the last bit; the short chains are used only where
// their rows are finite, and non-finite residuals meet the factors only in
// operator*'s own products.  So each cluster's terms are the plain
// algorithm's, NaNs included, whatever the residuals.  Two NaNs of
// different patterns meet in one operation only where a NaN alpha (which
// the root search reaches after a breakdown) gives them (exinv negates
// one), and in the sum over clusters when two clusters give different
// NaNs; which of the two a commutative operation passes on is the
// compiler's choice of operand order, in the plain algorithm as here.  The
// native tests compare every case, NaN alphas included, bit for bit against
// the plain algorithm built from the library's primitives.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "correlation/clusters.h"
#include "correlation/correlation.h"
#include "correlation/partitioned.h"
#include "support/block_sums.h"
#include "support/interrupt.h"
#include "support/parallel.h"
#include "support/work_meter.h"

namespace {

// The double nearest to 1e-6, the step of the forward differences.
constexpr double kStep = 1e-6;

// A+ of the difference quotients: m x 1 with A+(k, 0) = h + A(k, 0).
matrix shifted(const matrix& A, double h) {
    matrix P = newmat(A.rows, 1);
    for (int k = 0; k < A.rows; ++k) P.data[k] = h + A.data[static_cast<size_t>(k) * A.cols];
    return P;
}

inline double& at(matrix& m, int i, int j) {
    return m.data[static_cast<size_t>(i) * static_cast<size_t>(m.cols) + j];
}
inline double at(const matrix& m, int i, int j) {
    return m.data[static_cast<size_t>(i) * static_cast<size_t>(m.cols) + j];
}

double from_bits(std::uint64_t b) {
    double x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// Every element of v[0 .. n-1] finite: an exponent field of all ones (an
// infinity or NaN) is the only one that carries into the sign bit when
// 2^52 is added to it.
bool all_finite(const double* v, int n) {
    std::uint64_t carry = 0;
    for (int k = 0; k < n; ++k) {
        std::uint64_t b;
        std::memcpy(&b, v + k, sizeof b);
        carry |= (b & 0x7ff0000000000000ULL) + 0x0010000000000000ULL;
    }
    return (carry >> 63) == 0;
}

// The diagonal and off-diagonal elements of exinv(alpha, n), with exinv's
// own expressions.
void exinv_elements(double al, int n, double* diag, double* off) {
    const double den = (n - 1) * (al * al) - (n - 2) * al - 1.0;
    *diag = -(1.0 + (n - 2) * al) / den;
    *off = al / den;
}

// LDLt of the n x n matrix with d on its diagonal and o below it (fact 1):
// D[k] = d - s_k and, for k < n-1, l[k] = (o - s_k) / D[k], the value of
// column k of L below the diagonal, where s_k is LDLt's sum
// 0.0 + l_0 v_0 + ... + l_{k-1} v_{k-1} with v_j = D[j] l_j.  Exact for any
// d and o, infinite or NaN included: the operations are LDLt's.
void constant_ldl(double d, double o, int n, double* D, double* l) {
    double s = 0.0;
    for (int k = 0; k < n; ++k) {
        D[k] = d - s;
        if (k == n - 1) break;
        l[k] = (o - s) / D[k];
        const double v = D[k] * l[k];
        s += l[k] * v;
    }
}

// True when M has one value (bit for bit) on its diagonal and one below it;
// they are returned in d and o.
bool constant_structure(const matrix& M, double* d, double* o) {
    const int n = M.rows;
    const double dd = at(M, 0, 0), oo = n > 1 ? at(M, 1, 0) : 0.0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
            const double x = at(M, i, j), want = i == j ? dd : oo;
            if (std::memcmp(&x, &want, sizeof x) != 0) return false;
        }
    *d = dd;
    *o = oo;
    return true;
}

// The NaN that an invalid operation (0 * infinity) gives on this machine,
// computed at run time as the products compute it.
double invalid_nan() {
    volatile double zero = 0.0;
    const double infinity = std::numeric_limits<double>::infinity();
    return zero * infinity;
}

// Whether every NaN that a product of X with the exchange matrix can meet
// has one bit pattern.  Its terms are X's elements times 1 or 0; a NaN
// among them is one of X's NaNs, passed on, or the NaN of 0 * infinity when
// X has an infinity.  So the patterns are one when X's NaNs are quiet and
// all alike and, if X has an infinity, are that of 0 * infinity.
bool one_nan_pattern(const matrix& X) {
    const size_t count = static_cast<size_t>(X.rows) * static_cast<size_t>(X.cols);
    bool infinite = false, nan = false;
    std::uint64_t pattern = 0;
    for (size_t k = 0; k < count; ++k) {
        const double x = X.data[k];
        if (std::isinf(x)) infinite = true;
        if (x != x) {
            std::uint64_t b;
            std::memcpy(&b, &x, sizeof b);
            if ((b & 0x0008000000000000ULL) == 0 || (nan && b != pattern)) return false;
            nan = true;
            pattern = b;
        }
    }
    if (!(infinite && nan)) return true;
    const double generated = invalid_nan();
    std::uint64_t g;
    std::memcpy(&g, &generated, sizeof g);
    return g == pattern;
}

// Whether operator*, as built, keeps the NaN of its running sum when it
// adds a term that is a NaN of another pattern (s + t is s's NaN).  It is
// probed with sums of up to 64 terms that are NaNs of distinct payloads:
// the result must be the first term's NaN each time.
bool sums_keep_first_nan() {
    static const bool keeps = [] {
        for (int len = 2; len <= 64; ++len) {
            matrix row = newmat(1, len), col = newmat(len, 1);
            for (int k = 0; k < len; ++k) {
                row.data[k] = 1.0;
                col.data[k] = from_bits(0x7ff8000000000000ULL | (k + 1) | (k % 2 ? 1ULL << 63 : 0));
            }
            const double s = (row * col).data[0];
            std::uint64_t b;
            std::memcpy(&b, &s, sizeof b);
            if (b != (0x7ff8000000000000ULL | 1)) return false;
        }
        return true;
    }();
    return keeps;
}

// K X (left) or X K (right) for a square X, K = Kmat(n), with the bits of
// operator*.  Element (i, j) is a sum from 0.0 of n terms of which one, at
// position p, is 1 times an element of X and the others 0 times one (the
// summation runs down column j of X on the left, along row i on the right).
// The terms 0 * x with x finite are left out (fact 2), so the sum gains, in
// order, the term at p and the terms at the positions where the line of X
// is not finite.  Each of the latter is a NaN (0 times an infinity or a
// NaN).  Once a sum is NaN, no later term changes it when all NaNs the
// product can meet have one pattern (s + t is then that NaN whatever t is;
// no term is an infinity that could meet one of the other sign), or else
// when operator*'s sums keep their first NaN.  Then the sum is complete
// after its first NaN, so it needs at most the term at p and the first two
// positions f1 < f2 where its line is not finite: a product with a matrix
// full of infinities or NaNs costs O(n^2).  When neither holds, operator*
// with Kmat(n) computes the product.
matrix exchange_product(const matrix& X, bool left) {
    const int n = X.rows;
    if (!one_nan_pattern(X) && !sums_keep_first_nan()) {
        poll_interrupt(2.0 * n * n * n);
        return left ? Kmat(n) * X : X * Kmat(n);
    }
    // The first two positions of each line where X is not finite (n when
    // there is none).
    std::vector<int> f1(static_cast<size_t>(n), n), f2(static_cast<size_t>(n), n);
    for (int i = 0; i < n; ++i)
        for (int k = 0; k < n; ++k)
            if (!std::isfinite(at(X, i, k))) {
                const int line = left ? k : i, pos = left ? i : k;
                if (pos < f1[line]) {
                    f2[line] = f1[line];
                    f1[line] = pos;
                } else if (pos < f2[line]) {
                    f2[line] = pos;
                }
            }
    matrix R = newmat(n, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const int line = left ? j : i;
            const int p = left ? n - 1 - i : n - 1 - j;  // where K has its 1
            // Element `pos` of the line and the term it gives.
            auto element = [&](int pos) { return left ? at(X, pos, j) : at(X, i, pos); };
            auto term = [&](int pos, double kv) {
                return left ? kv * element(pos) : element(pos) * kv;
            };
            double s = 0.0;
            const int a = f1[line], b = f2[line];
            if (a < p) {
                s += term(a, 0.0);  // a NaN
            } else {
                s += term(p, 1.0);
                const int next = a == p ? b : a;  // the first not finite after p
                if (!(s != s) && next < n) s += term(next, 0.0);
            }
            at(R, i, j) = s;
        }
        poll_interrupt(8.0 * n);
    }
    return R;
}

// The factors of the two chains of one cluster size n at alpha:
//   term1 = r' L. D L' r,  L.[i][k] = ld[k] and L[i][k] = l[k] for i > k;
//   term2 = r' U. K D* K U' r,  U.[k][j] = ud[j] and U[k][j] = u[j] for
//           k < j (index 0 of ud and u unused),
// with the unit diagonals of L and U and the diagonals D and D*.  When the
// reversed factors are not all finite (`reversed_dense`), U. and U' are
// kept as dense matrices instead of ud and u.
struct size_factors {
    int n = 0;
    std::vector<double> ld, D, l, ud, Ds, u;
    bool reversed_dense = false;
    matrix Udot, Ut;

    size_factors(const matrix& alpha, int order, const matrix& tj) : n(order) {
        const double c = 1.0 / kStep;
        const double al = alpha.data[0], alp = kStep + al;  // alpha and A+(0, 0)
        double d0, o0, d1, o1;
        exinv_elements(al, n, &d0, &o0);
        exinv_elements(alp, n, &d1, &o1);
        const size_t m = static_cast<size_t>(n);
        std::vector<double> l1(m), D1(m);
        ld.assign(m, 0.0);
        D.assign(m, 0.0);
        l.assign(m, 0.0);
        constant_ldl(d0, o0, n, D.data(), l.data());
        constant_ldl(d1, o1, n, D1.data(), l1.data());
        for (int k = 0; k + 1 < n; ++k) ld[k] = c * (l1[k] - l[k]);

        // K Q K by fact 2 when Q's elements are finite (a 1 x 1 product has
        // no zero terms at all), then U = K L* K when L* is finite.
        bool reduced = n == 1 || (std::isfinite(d0) && std::isfinite(o0) &&
                                  std::isfinite(d1) && std::isfinite(o1));
        std::vector<double> ls0(m, 0.0), ls1(m, 0.0);
        Ds.assign(m, 0.0);
        if (reduced) {
            constant_ldl(0.0 + d0, 0.0 + o0, n, Ds.data(), ls0.data());
            constant_ldl(0.0 + d1, 0.0 + o1, n, D1.data(), ls1.data());
            reduced = all_finite(ls0.data(), n - 1) && all_finite(ls1.data(), n - 1);
        }
        if (reduced) {
            ud.assign(m, 0.0);
            u.assign(m, 0.0);
            for (int j = 1; j < n; ++j) {
                const int col = n - 1 - j;
                u[j] = 0.0 + ls0[col];
                ud[j] = c * ((0.0 + ls1[col]) - (0.0 + ls0[col]));
            }
            poll_interrupt(40.0 * n);
        } else if (n > kStructuredRows) {
            // (No dense factors of a long cluster: its terms are NaN, as
            // those of the dense chains are with factors that are not finite.)
            reversed_dense = true;
        } else {
            reversed_dense = true;
            const matrix U0 = reversed_upper(alpha, tj, &Ds);
            const matrix U1 = reversed_upper(shifted(alpha, kStep), tj, nullptr);
            Udot = (U1 - U0) * (1.0 / kStep);
            Ut = transp(U0);
        }
    }

    // U = (K lowutri(LDLt((K F) K))) K for F = exinv(A, n, tj), with the
    // diagonal of that LDL' form in *diag when asked.
    matrix reversed_upper(const matrix& A, const matrix& tj, std::vector<double>* diag) const {
        const matrix M = exchange_product(exchange_product(exinv(A, n, tj), true), false);
        double d, o;
        matrix Ls;
        std::vector<double> pivots(static_cast<size_t>(n)), below(static_cast<size_t>(n), 0.0);
        if (constant_structure(M, &d, &o)) {
            constant_ldl(d, o, n, pivots.data(), below.data());
            Ls = newmat(n, n);  // lowutri of that compact form
            for (int i = 0; i < n; ++i) {
                for (int k = 0; k < i; ++k) at(Ls, i, k) = below[k];
                at(Ls, i, i) = 1.0;
            }
        } else {
            const matrix W = LDLt(M);
            poll_interrupt(n * (n * (n / 3.0)));
            for (int k = 0; k < n; ++k) pivots[k] = at(W, k, k);
            Ls = lowutri(W);
        }
        if (diag) *diag = pivots;
        return exchange_product(exchange_product(Ls, true), false);
    }
};

// ---------------------------------------------------------------------------
// The dense chains: a row times a factor with operator*, a block of columns
// at a time.  Element j of x F is operator*'s sum over the rows of column j,
// whatever columns come with it, so (x F[:, j0 .. j0+B-1]) gives those
// elements with operator*'s own bits while the block, n x B, is read with a
// short stride.  The factors are made a block at a time from their values.
// ---------------------------------------------------------------------------

constexpr int kSlice = 16;

// Element (k, j) of each factor of the chains.
enum class shape { below, above, lower_t, upper_t, diagonal, exchange, stored };

struct factor_view {
    shape kind;
    const std::vector<double>* v = nullptr;
    const matrix* m = nullptr;

    double operator()(int k, int j, int n) const {
        switch (kind) {
            case shape::below: return k > j ? (*v)[j] : 0.0;     // L.: ld[j] below
            case shape::above: return k < j ? (*v)[j] : 0.0;     // U.: ud[j] above
            case shape::lower_t:                                  // L': l[k] above
                return k < j ? (*v)[k] : (k == j ? 1.0 : 0.0);
            case shape::upper_t:                                  // U': u[k] below
                return k > j ? (*v)[k] : (k == j ? 1.0 : 0.0);
            case shape::diagonal: return k == j ? (*v)[j] : 0.0;
            case shape::exchange: return k == n - 1 - j ? 1.0 : 0.0;
            case shape::stored: return at(*m, k, j);
        }
        return 0.0;
    }
};

// x F for the 1 x n row x.
matrix row_times(const matrix& x, const factor_view& F) {
    const int n = x.cols;
    matrix out = newmat(1, n);
    for (int j0 = 0; j0 < n; j0 += kSlice) {
        const int b = std::min(kSlice, n - j0);
        matrix S = newmat(n, b);
        for (int k = 0; k < n; ++k)
            for (int jj = 0; jj < b; ++jj) at(S, k, jj) = F(k, j0 + jj, n);
        const matrix part = x * S;
        for (int jj = 0; jj < b; ++jj) out.data[j0 + jj] = part.data[jj];
        poll_interrupt(4.0 * n * b);
    }
    return out;
}

// One term of the cluster with residuals r[0], r[stride], ... multiplied
// out with the dense factors, as the plain algorithm does.
double dense_term(const double* r, size_t stride, int n, const size_factors& f, int which) {
    matrix ri = newmat(n, 1), x = newmat(1, n);
    for (int k = 0; k < n; ++k) ri.data[k] = x.data[k] = r[k * stride];
    std::vector<factor_view> chain;
    if (which == 1) {
        chain = {{shape::below, &f.ld}, {shape::diagonal, &f.D}, {shape::lower_t, &f.l}};
    } else {
        const factor_view Udot = f.reversed_dense ? factor_view{shape::stored, nullptr, &f.Udot}
                                                  : factor_view{shape::above, &f.ud};
        const factor_view Ut = f.reversed_dense ? factor_view{shape::stored, nullptr, &f.Ut}
                                                : factor_view{shape::upper_t, &f.u};
        chain = {Udot, {shape::exchange}, {shape::diagonal, &f.Ds}, {shape::exchange}, Ut};
    }
    for (const factor_view& F : chain) x = row_times(x, F);
    return (x * ri).data[0];
}

// ---------------------------------------------------------------------------
// The short chains (facts 2 and 3) for L clusters of one size at once.
// Vectors hold element j of lane c at [j * L + c]; every loop over the
// lanes does the same operations as a single cluster would, so each lane's
// results are those of its cluster alone.  For L = 1 the loops over j are
// cut into blocks of kBlock so that they vectorise.
// ---------------------------------------------------------------------------

constexpr int kLanes = 8;
constexpr int kBlock = 8;

// On several threads: at least this many clusters, shared in blocks of
// kBlockClusters of one size.
constexpr int kParallelClusters = 4096;
constexpr int kBlockClusters = 64 * kLanes;

// x[j] += a * b[j] for j0 <= j < j1, and x[j] += a * bk for j < j1, in
// blocks that vectorise (each element gains the one term).
inline void add_products(double* __restrict__ x, double a, const double* __restrict__ b,
                         int j0, int j1) {
    int j = j0;
    for (; j + kBlock <= j1; j += kBlock) {
#pragma GCC unroll 8
        for (int q = 0; q < kBlock; ++q) x[j + q] += a * b[j + q];
    }
    for (; j < j1; ++j) x[j] += a * b[j];
}

inline void add_product(double* __restrict__ x, double a, double bk, int j1) {
    int j = 0;
    for (; j + kBlock <= j1; j += kBlock) {
#pragma GCC unroll 8
        for (int q = 0; q < kBlock; ++q) x[j + q] += a * bk;
    }
    for (; j < j1; ++j) x[j] += a * bk;
}

// ok[c] stays true while every element of lane c of the n x L vector v is
// finite (see all_finite).
template <int L>
inline void keep_finite(const double* v, int n, bool* ok) {
    std::uint64_t carry[L] = {};
    for (int j = 0; j < n; ++j)
#pragma GCC unroll 8
        for (int c = 0; c < L; ++c) {
            std::uint64_t b;
            std::memcpy(&b, v + static_cast<size_t>(j) * L + c, sizeof b);
            carry[c] |= (b & 0x7ff0000000000000ULL) + 0x0010000000000000ULL;
        }
    for (int c = 0; c < L; ++c) ok[c] = ok[c] && (carry[c] >> 63) == 0;
}

// q[c] = r' L. D L' r for each lane, whose residuals r are finite; ok[c]
// is cleared when an operand of a left-out term is not finite (that lane's
// q is then not the term).  x is n x L scratch.
//
//   x1 = r' L.:   x1[j] = 0.0 + r[j+1] ld[j] + ... + r[n-1] ld[j];
//   x2 = x1 D:    x2[j] = 0.0 + x1[j] D[j], not finite where x1[j] is not
//                 (0 or a NaN times an infinity is NaN), so one test of x2
//                 covers both rows;
//   x3 = x2 L':   x3[j] = 0.0 + x2[0] l[0] + ... + x2[j-1] l[j-1] + x2[j] 1,
//                 a running sum;
//   q = x3 r.
// For L = 1 the sums of x1 are formed together, k outermost (a loop over j
// that vectorises); for L > 1 one x1[j] at a time in registers.
template <int L>
void short_term1(const double* r, int n, const size_factors& f, double* x, bool* ok, double* q,
                 work_meter& work) {
    const double* ld = f.ld.data();
    const double* D = f.D.data();
    const double* l = f.l.data();
    double running[L], total[L];
    for (int c = 0; c < L; ++c) running[c] = total[c] = 0.0;
    if constexpr (L == 1) {
        std::fill(x, x + n, 0.0);
        for (int k = 1; k < n; ++k) {
            add_products(x, r[k], ld, 0, k);
            work.add(2.0 * k);
        }
        for (int j = 0; j < n; ++j) x[j] = 0.0 + x[j] * D[j];
        keep_finite<1>(x, n, ok);
        for (int j = 0; j < n; ++j) {
            const double y = running[0] + x[j] * 1.0;
            if (j + 1 < n) running[0] += x[j] * l[j];
            total[0] += y * r[j];
        }
    } else {
        std::uint64_t carry[L] = {};
        for (int j = 0; j < n; ++j) {
            double acc[L];
#pragma GCC unroll 8
            for (int c = 0; c < L; ++c) acc[c] = 0.0;
            const double ldj = ld[j];
            for (int k = j + 1; k < n; ++k) {
                const double* rk = r + static_cast<size_t>(k) * L;
#pragma GCC unroll 8
                for (int c = 0; c < L; ++c) acc[c] += rk[c] * ldj;
            }
            work.add(2.0 * L * (n - j));
            const double Dj = D[j], lj = j + 1 < n ? l[j] : 0.0;
            const double* rj = r + static_cast<size_t>(j) * L;
#pragma GCC unroll 8
            for (int c = 0; c < L; ++c) {
                const double x2 = 0.0 + acc[c] * Dj;
                std::uint64_t b;
                std::memcpy(&b, &x2, sizeof b);
                carry[c] |= (b & 0x7ff0000000000000ULL) + 0x0010000000000000ULL;
                const double y = running[c] + x2 * 1.0;
                running[c] += x2 * lj;  // not used after the last element
                total[c] += y * rj[c];
            }
        }
        for (int c = 0; c < L; ++c) ok[c] = ok[c] && (carry[c] >> 63) == 0;
    }
    for (int c = 0; c < L; ++c) q[c] = total[c];
}

// q[c] = r' U. K D* K U' r for each lane; as short_term1 (x and y are
// n x L scratch).
//
//   y1 = r' U.:   y1[j] = 0.0 + r[0] ud[j] + ... + r[j-1] ud[j];
//   y2 = y1 K:    y2[m] = 0.0 + y1[n-1-m] 1, finite with y1;
//   y3 = y2 D*:   y3[m] = 0.0 + y2[m] D*[m], not finite where y2[m] is not,
//                 so one test of y3 covers y1, y2 and y3;
//   y4 = y3 K:    y4[j] = 0.0 + y3[n-1-j] 1, all from y1[j];
//   y5 = y4 U':   y5[j] = 0.0 + y4[j] 1 + y4[j+1] u[j+1] + ... + y4[n-1] u[n-1];
//   q = y5 r.
template <int L>
void short_term2(const double* r, int n, const size_factors& f, double* x, double* y, bool* ok,
                 double* q, work_meter& work) {
    const double* ud = f.ud.data();
    const double* Ds = f.Ds.data();
    const double* u = f.u.data();
    double total[L];
    for (int c = 0; c < L; ++c) total[c] = 0.0;
    std::uint64_t carry[L] = {};
    if constexpr (L == 1) {
        std::fill(x, x + n, 0.0);
        for (int k = 0; k + 1 < n; ++k) {
            add_products(x, r[k], ud, k + 1, n);
            work.add(2.0 * (n - k));
        }
    } else {
        for (int j = 0; j < n; ++j) {
            double acc[L];
#pragma GCC unroll 8
            for (int c = 0; c < L; ++c) acc[c] = 0.0;
            const double udj = ud[j];
            for (int k = 0; k < j; ++k) {
                const double* rk = r + static_cast<size_t>(k) * L;
#pragma GCC unroll 8
                for (int c = 0; c < L; ++c) acc[c] += rk[c] * udj;
            }
            work.add(2.0 * L * j);
#pragma GCC unroll 8
            for (int c = 0; c < L; ++c) x[static_cast<size_t>(j) * L + c] = acc[c];
        }
    }
    // y4 from y1, in place.
    for (int j = 0; j < n; ++j) {
        const double Dm = Ds[n - 1 - j];
        double* xj = x + static_cast<size_t>(j) * L;
#pragma GCC unroll 8
        for (int c = 0; c < L; ++c) {
            const double y2 = 0.0 + xj[c] * 1.0;
            const double y3 = 0.0 + y2 * Dm;
            std::uint64_t b;
            std::memcpy(&b, &y3, sizeof b);
            carry[c] |= (b & 0x7ff0000000000000ULL) + 0x0010000000000000ULL;
            xj[c] = 0.0 + y3 * 1.0;
        }
    }
    for (int c = 0; c < L; ++c) ok[c] = ok[c] && (carry[c] >> 63) == 0;
    if constexpr (L == 1) {
        for (int j = 0; j < n; ++j) y[j] = 0.0 + x[j] * 1.0;
        for (int k = 1; k < n; ++k) {
            add_product(y, x[k], u[k], k);
            work.add(2.0 * k);
        }
        for (int j = 0; j < n; ++j) total[0] += y[j] * r[j];
    } else {
        for (int j = 0; j < n; ++j) {
            const double* xj = x + static_cast<size_t>(j) * L;
            double acc[L];
#pragma GCC unroll 8
            for (int c = 0; c < L; ++c) acc[c] = 0.0 + xj[c] * 1.0;
            for (int k = j + 1; k < n; ++k) {
                const double* xk = x + static_cast<size_t>(k) * L;
                const double uk = u[k];
#pragma GCC unroll 8
                for (int c = 0; c < L; ++c) acc[c] += xk[c] * uk;
            }
            work.add(2.0 * L * (n - j));
            const double* rj = r + static_cast<size_t>(j) * L;
#pragma GCC unroll 8
            for (int c = 0; c < L; ++c) total[c] += acc[c] * rj[c];
        }
    }
    for (int c = 0; c < L; ++c) q[c] = total[c];
}

// One cluster's two terms.
struct terms {
    double term1, term2;
};

// The terms of L clusters of size n, whose first rows are rows[0 .. L-1].
// r, x and y are n x L scratch.
template <int L>
void cluster_terms(const matrix& e, const int* rows, int n, const size_factors& f, double* r,
                   double* x, double* y, terms* out, work_meter& work) {
    const size_t stride = static_cast<size_t>(e.cols);
    for (int c = 0; c < L; ++c)
        for (int k = 0; k < n; ++k)
            r[static_cast<size_t>(k) * L + c] = e.data[(static_cast<size_t>(rows[c]) + k) * stride];
    bool ok1[L], ok2[L];
    double q1[L], q2[L];
    for (int c = 0; c < L; ++c) ok1[c] = true;
    keep_finite<L>(r, n, ok1);
    for (int c = 0; c < L; ++c) ok2[c] = ok1[c] && !f.reversed_dense;
    short_term1<L>(r, n, f, x, ok1, q1, work);
    if (!f.reversed_dense) short_term2<L>(r, n, f, x, y, ok2, q2, work);
    for (int c = 0; c < L; ++c) {
        const double* rc = e.data + static_cast<size_t>(rows[c]) * stride;
        out[c].term1 = ok1[c] ? q1[c] : dense_term(rc, stride, n, f, 1);
        out[c].term2 = ok2[c] ? q2[c] : dense_term(rc, stride, n, f, 2);
    }
}

// Clusters of more than kChainRows rows (whose compact factors are finite)
// take the O(n) terms below instead of the O(n^2) dense chains, and the grid
// of a sample with such clusters evaluates every point instead of comparing
// screening values (whose n x n sums cost more than the evaluations).
constexpr int kChainRows = 64;

// The two terms of a cluster of more than kChainRows rows, from the
// compact factors in O(n): with the suffix sums S_j = r_j + ... + r_{n-1} and
// the prefix sums P_j = r_0 + ... + r_j,
//   r' L. = (ld[k] S_{k+1})_k,        L' r = (r_k + l[k] S_{k+1})_k,
//   r' U. = (ud[j] P_{j-1})_j,        U' r = (r_j + u[j] P_{j-1})_j,
// and each term is the sum over the diagonal of D (of K D* K) of their
// products.  (The dense chains add the same products in other orders.)
double long_cluster_terms(const double* r, size_t stride, int n, const size_factors& f) {
    if (f.reversed_dense) return std::numeric_limits<double>::quiet_NaN();
    const size_t m = static_cast<size_t>(n);
    std::vector<double> suffix(m + 1, 0.0);
    for (size_t k = m; k-- > 0;) suffix[k] = suffix[k + 1] + r[k * stride];
    double term1 = 0.0, term2 = 0.0, prefix = 0.0;
    for (size_t k = 0; k + 1 < m; ++k) {
        const double s = suffix[k + 1];
        term1 += (f.ld[k] * s) * f.D[k] * (r[k * stride] + f.l[k] * s);
    }
    for (size_t j = 0; j < m; ++j) {
        if (j > 0)
            term2 += (f.ud[j] * prefix) * f.Ds[m - 1 - j] * (r[j * stride] + f.u[j] * prefix);
        prefix += r[j * stride];
    }
    poll_interrupt(20.0 * n);
    return term1 + term2;
}

// The terms of UJ_equi_eval's clusters (term1 + term2, one number each) on
// a partition grouped by size.  They are independent of one another; on
// several threads the factors of every size are made first and the
// clusters of a size are shared among the threads in blocks, each thread
// with scratch of its own.
std::vector<double> equi_terms(const matrix& e, const clusters& cl, const matrix& t,
                               const matrix& a, int threads) {
    const int c = cl.count();
    const std::vector<int>& first = cl.first();
    const int largest = cl.largest();
    const std::vector<int>& offset = cl.size_start();
    const std::vector<int>& order = cl.by_size();

    std::vector<double> parts(static_cast<size_t>(c));  // term1 + term2 per cluster
    // (Scratch of the dense chains, which serve sizes up to kStructuredRows.)
    const size_t area = static_cast<size_t>(std::min(largest, kStructuredRows)) * kLanes;
    // The terms of clusters order[q0 .. q1 - 1], all of size n.
    auto block = [&](const size_factors& f, int n, int q0, int q1, double* r, double* x, double* y,
                     work_meter& work) {
        int q = q0;
        if (n > kStructuredRows || (n > kChainRows && !f.reversed_dense)) {
            for (; q < q1; ++q)
                parts[order[q]] = long_cluster_terms(
                    e.data + static_cast<size_t>(first[order[q]]) * e.cols, e.cols, n, f);
            return;
        }
        int rows[kLanes];
        terms out[kLanes];
        for (; q + kLanes <= q1; q += kLanes) {
            for (int l = 0; l < kLanes; ++l) rows[l] = first[order[q + l]];
            cluster_terms<kLanes>(e, rows, n, f, r, x, y, out, work);
            for (int l = 0; l < kLanes; ++l) parts[order[q + l]] = out[l].term1 + out[l].term2;
        }
        for (; q < q1; ++q) {
            rows[0] = first[order[q]];
            cluster_terms<1>(e, rows, n, f, r, x, y, out, work);
            parts[order[q]] = out[0].term1 + out[0].term2;
        }
    };
    if (threads > 1 && c >= kParallelClusters) {
        std::vector<std::unique_ptr<size_factors>> factors(static_cast<size_t>(largest) + 1);
        struct piece {
            int n, q0, q1;
        };
        std::vector<piece> pieces;
        for (int n = 1; n <= largest; ++n) {
            if (offset[n] == offset[n + 1]) continue;
            factors[n].reset(new size_factors(a, n, rowseg(t, first[order[offset[n]]], n)));
            for (int q = offset[n]; q < offset[n + 1]; q += kBlockClusters)
                pieces.push_back({n, q, std::min(q + kBlockClusters, offset[n + 1])});
        }
        std::vector<std::vector<double>> scratch(static_cast<size_t>(threads));
        parallel_for(static_cast<int>(pieces.size()), threads, [&](int i, int thread) {
            std::vector<double>& s = scratch[thread];
            if (s.size() < 3 * area) s.resize(3 * area);
            work_meter work;  // its polls do nothing inside the parallel region
            const piece& pc = pieces[i];
            block(*factors[pc.n], pc.n, pc.q0, pc.q1, s.data(), s.data() + area,
                  s.data() + 2 * area, work);
        });
        poll_interrupt_now();
    } else {
        std::vector<double> r(area), x(area), y(area);
        work_meter work;
        for (int n = 1; n <= largest; ++n) {
            if (offset[n] == offset[n + 1]) continue;
            const size_factors f(a, n, rowseg(t, first[order[offset[n]]], n));
            block(f, n, offset[n], offset[n + 1], r.data(), x.data(), y.data(), work);
        }
        work.finish();
    }
    return parts;
}

// UJ_equi_eval's sum: the clusters' terms added in cluster order,
// total = term + total.
matrix equi_estfun(const matrix& e, const clusters& cl, const matrix& t, const matrix& a) {
    const std::vector<double> parts = equi_terms(e, cl, t, a, 1);
    double total = 0.0;
    for (double term : parts) total = term + total;
    return transp(make_row(total, 0.0, 0.0));
}

// The canonical block sums of the clusters' terms (estimate_sums_fn):
// block b from 0.0, its clusters' terms added in order as term + sum.
void equi_block_sums(const matrix& e, const clusters& cl, const matrix& t, double a, int threads,
                     double* out) {
    const std::vector<double> parts = equi_terms(e, cl, t, mat11(a), threads);
    const int c = cl.count();
    for (int b = 0; b < block_count(c); ++b) {
        double sum = 0.0;
        for (int i = block_begin(b); i < block_end(b, c); ++i) sum = parts[i] + sum;
        out[b] = sum;
    }
}

// ---------------------------------------------------------------------------
// Screening values (equi_screen).  The two chains of a cluster are the
// quadratic form r' A r with A = L. D L' + U. K D* K U', which depends on
// alpha and n alone:
//   A[i][j] = P[min(i, j)] + (j < i ? ld[j] D[j] : 0)
//           + S[max(i, j) + 1] + (j > i ? ud[j] D*[n-1-j] : 0),
//   P[m] = sum over k < m of ld[k] D[k] l[k],
//   S[m] = sum over k >= m (k >= 1) of ud[k] D*[n-1-k] u[k],
// from the factors of size_factors (the same bits as the evaluation's).  So
//   U(alpha) = sum over sizes n of sum_ij A_n[i][j] C_n[i][j],
// C_n the sum of r r' over the clusters of size n, formed once for all
// alphas.  The evaluation rounds differently; with |A| the same sums of
// absolute values and T_n the sums of |r| |r|', each computation is within
// gamma_m sum_n sum_ij |A_n|[i][j] T_n[i][j] of the exact sum of the
// clusters' r' A r (standard bounds for products and sums, m below the
// number of roundings in the longest chain: at most the clusters, 3n + 5 in
// a cluster's chains, n^2 per size in the screening sum).  Rows and factors
// below 1e50 in magnitude keep every partial product below 1e250 and every
// sum finite; underflow adds at most 2^-1074 per operation.
// ---------------------------------------------------------------------------

}  // namespace

void equi_screen(const matrix& e, const clusters& cl, const matrix& t, double, const double* a,
                 int count, double* value, double* bound, int) {
    screen_unknown(count, value, bound);
    const int K = cl.count();
    const int largest = cl.largest();
    // (The n x n sums C_n of a cluster longer than kChainRows are not
    // formed: every point is evaluated, each in O(n) per cluster.)
    if (largest > kChainRows) return;
    const std::vector<int>& first = cl.first();
    const std::vector<int>& offset = cl.size_start();
    const std::vector<int>& order = cl.by_size();
    const size_t stride = static_cast<size_t>(e.cols);
    // C_n and T_n, row-major n x n, for every size present; any residual not
    // below kScreenRange leaves every bound infinite.
    std::vector<std::vector<double>> C(static_cast<size_t>(largest) + 1),
        T(static_cast<size_t>(largest) + 1);
    double sizes_squared = 0.0;
    for (int n = 1; n <= largest; ++n) {
        if (offset[n] == offset[n + 1]) continue;
        const size_t nn = static_cast<size_t>(n);
        std::vector<double>& c = C[n];
        std::vector<double>& w = T[n];
        c.assign(nn * nn, 0.0);
        w.assign(nn * nn, 0.0);
        sizes_squared += static_cast<double>(n) * n;
        for (int q = offset[n]; q < offset[n + 1]; ++q) {
            const double* r = e.data + static_cast<size_t>(first[order[q]]) * stride;
            for (size_t i = 0; i < nn; ++i) {
                const double ri = r[i * stride];
                if (!(std::fabs(ri) < kScreenRange)) return;
                for (size_t j = 0; j < nn; ++j) {
                    const double rj = r[j * stride];
                    c[i * nn + j] += ri * rj;
                    w[i * nn + j] += std::fabs(ri) * std::fabs(rj);
                }
            }
        }
        poll_interrupt(4.0 * (offset[n + 1] - offset[n]) * n * n);
    }
    const double roundings = 2.0 * K + 2.0 * sizes_squared + 16.0 * largest + 64.0;
    const double gamma = 4.0 * roundings * DBL_EPSILON;
    for (int k = 0; k < count; ++k) {
        double U = 0.0, W = 0.0;
        bool ok = true;
        for (int n = 1; n <= largest && ok; ++n) {
            if (offset[n] == offset[n + 1]) continue;
            const size_factors f(mat11(a[k]), n, rowseg(t, first[order[offset[n]]], n));
            if (f.reversed_dense) {
                ok = false;
                break;
            }
            const size_t nn = static_cast<size_t>(n);
            for (size_t i = 0; i < nn && ok; ++i)
                ok = std::fabs(f.ld[i]) < kScreenRange && std::fabs(f.D[i]) < kScreenRange &&
                     std::fabs(f.l[i]) < kScreenRange && std::fabs(f.ud[i]) < kScreenRange &&
                     std::fabs(f.Ds[i]) < kScreenRange && std::fabs(f.u[i]) < kScreenRange;
            if (!ok) break;
            // P and S with their absolute forms; dl[j] = ld[j] D[j] and
            // du[j] = ud[j] D*[n-1-j].
            std::vector<double> P(nn + 1, 0.0), Pa(nn + 1, 0.0), S(nn + 2, 0.0),
                Sa(nn + 2, 0.0), dl(nn, 0.0), du(nn, 0.0);
            for (size_t m = 0; m + 1 < nn; ++m) {
                dl[m] = f.ld[m] * f.D[m];
                P[m + 1] = P[m] + dl[m] * f.l[m];
                Pa[m + 1] = Pa[m] + std::fabs(dl[m]) * std::fabs(f.l[m]);
            }
            for (size_t m = nn - 1; m >= 1; --m) {
                du[m] = f.ud[m] * f.Ds[nn - 1 - m];
                S[m] = S[m + 1] + du[m] * f.u[m];
                Sa[m] = Sa[m + 1] + std::fabs(du[m]) * std::fabs(f.u[m]);
            }
            const std::vector<double>& c = C[n];
            const std::vector<double>& w = T[n];
            for (size_t i = 0; i < nn; ++i)
                for (size_t j = 0; j < nn; ++j) {
                    const size_t lo = i < j ? i : j, hi = i < j ? j : i;
                    const double below = j < i ? dl[j] : 0.0, above = j > i ? du[j] : 0.0;
                    const double A = (P[lo] + below) + (S[hi + 1] + above);
                    const double Aa = (Pa[lo] + std::fabs(below)) + (Sa[hi + 1] + std::fabs(above));
                    U += A * c[i * nn + j];
                    W += Aa * w[i * nn + j];
                }
        }
        poll_interrupt(2.0 * sizes_squared + 40.0 * largest);
        if (!ok || !std::isfinite(U) || !std::isfinite(W)) continue;
        value[k] = U;
        bound[k] = gamma * W + kUnderflowSlack;
    }
}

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
// The clusters are visited by size, the factors of a size prepared once
// (for the first cluster of that size; O(n), or O(n^2) where they are not
// finite), its clusters eight at a time and the rest one by one; the terms
// are kept per cluster and added in cluster order at the end.  The work is
// reported to the interrupt poll per size, per row of the O(n^2) sums and, in
// the dense products, per row or block of columns.
//
// Arguments: e, the N x 1 residuals (Pearson, or raw for code 8; column 0
// is read); id, the N x 1 cluster identifiers; t, the N x 1 times (only
// partitioned: exinv ignores them, so they do not change the result);
// scale and p are not read; a, 1 x 1 holding alpha.
// Result: the 3 x 1 column (U, 0, 0).
// Failure: the library's codes for a malformed id (5, 46); code 39 when e or
// t has another row count than id.  alpha = 1 or -1/(n-1), and zero pivots,
// give infinities or NaN, not an error.  Under a kelim_scope a user
// interrupt ends it with interrupt_error.
matrix UJ_equi_eval(const matrix& e, const matrix& id, const matrix& t, double, int,
                    const matrix& a) {
    clusters cl(id, {&e, &t});
    cl.group_by_size();
    return equi_estfun(e, cl, t, a);
}

// UJ_equi_eval on the fit's partition (grouped by size): the block sums
// folded in block order.
matrix equi_part(const matrix& e, const clusters& cl, const matrix& t, double, double a,
                 int threads) {
    const int blocks = block_count(cl.count());
    std::vector<double> sums(static_cast<size_t>(blocks));
    equi_block_sums(e, cl, t, a, threads, sums.data());
    double total = 0.0;
    fold_blocks(sums.data(), blocks, 1, &total);
    return equi_finish(&total, 0.0);
}

void equi_estimate_sums(const matrix& e, const clusters& cl, const matrix& t, double, double a,
                        int threads, double* out) {
    equi_block_sums(e, cl, t, a, threads, out);
}

matrix equi_finish(const double* total, double) { return transp(make_row(total[0], 0.0, 0.0)); }
