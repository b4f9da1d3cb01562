// cluster_pass.h -- the per-cluster work of one scoring iteration.
//
// For cluster j (rows first .. first + n - 1 of the data, read in place) at
// coefficients beta, with eta = X_j beta + O_j, mu = h(eta), delta = d(eta),
// s = 1/sqrt(V(mu) W_j):
//   D = diag(s) diag(delta) X_j   (n x p),    e = diag(s) (Y_j - mu)   (n),
// and, with R the cluster's inverse working correlation,
//   H += (D' R) D,  G += (D' R) e,  quad += ((e' R) e)(0, 0),
//   M += ((((D' R) e) e') R) D.
// These are computed as the matrix operations compute them: every element of
// a product is a sum that starts at 0.0 and adds its terms in increasing
// order of the inner index, so the results are those of the matrix
// expressions bit for bit.  The loops run over the elements of a row in the
// innermost place (so that several sums advance together), which changes
// the order in which different sums are formed, never the order of the terms
// within one.  Scratch storage is reused from one cluster to the next.
//
// Two more steps leave the bits unchanged:
//   * The elements of a e' are 0.0 + a_i e_k, which differ from a_i e_k
//     only in turning a -0 into +0; a_i e_k is used as it is as the factor
//     of the terms of ((a e') R), whose terms then differ at most in the
//     sign of a zero, and a term +0 or -0 added to a sum that starts at +0.0
//     (and so is never -0) gives the same sum.
//   * When R is the identity up to the signs of its zeros (independence, or
//     an exchangeable R at alpha = 0), every term with a zero element of R
//     is +0 or -0 as long as the factor it multiplies is finite, and is left
//     out; each of those factors also enters some sum multiplied by the
//     diagonal 1, so a factor that is not finite shows in the results, which
//     are then computed again with every term.
//
// A cluster's terms -- the sums above before they are added to H, G, M, quad
// and Q -- depend on nothing but the cluster, so clusters can be prepared on
// several threads (one cluster_pass each) into a contribution record each,
// and the records added to the totals in cluster order afterwards: the
// totals are the bits of the one-cluster-at-a-time loop.
#ifndef ORBEK_ENGINE_CLUSTER_PASS_H
#define ORBEK_ENGINE_CLUSTER_PASS_H

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/fit.h"
#include "engine/models.h"

namespace pass_terms {

// All of v[0 .. count - 1] finite.
inline bool finite(const double* v, size_t count) {
    bool ok = true;
    for (size_t i = 0; i < count; ++i) ok &= std::isfinite(v[i]);
    return ok;
}

// Whether the n x n matrix r is the identity up to the signs of its zeros.
inline bool is_identity(const double* r, int n) {
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            const double v = r[static_cast<size_t>(i) * n + j];
            if (i == j ? v != 1.0 : v != 0.0) return false;
        }
    return true;
}

// The kernels below are instantiated for p = 1 ... kFixed known at compile
// time (P = p), where the operations on the p sums of a row are written out
// one element after the other (so that the sums stay in registers), and for
// any p (P = 0), where they are loops.
constexpr int kFixed = 8;

template <int P, class Seq = std::make_index_sequence<static_cast<size_t>(P)>>
struct row;

template <int P, size_t... I>
struct row<P, std::index_sequence<I...>> {
    static void zero(double* a, int) { ((a[I] = 0.0), ...); }
    // a[i] += x[i] * c (the product with x's element first).
    static void add_times(double* a, const double* x, double c, int) { ((a[I] += x[I] * c), ...); }
    static void copy(double* out, const double* a, int) { ((out[I] = a[I]), ...); }
};

template <>
struct row<0, std::index_sequence<>> {
    static void zero(double* a, int p) {
        for (int i = 0; i < p; ++i) a[i] = 0.0;
    }
    static void add_times(double* a, const double* x, double c, int p) {
        for (int i = 0; i < p; ++i) a[i] += x[i] * c;
    }
    static void copy(double* out, const double* a, int p) {
        for (int i = 0; i < p; ++i) out[i] = a[i];
    }
};

// The terms of one cluster into H (p x p), G (p), M (p x p) and *quad, with
// n x p row-major D, e (n) and n x n row-major R.  `t`, `b` and `c` (n x p),
// `er` (n) and `scratch` (p) are scratch.
//   t[k][i]  = (D' R)[i][k]     = sum_m D[m][i] R[m][k]
//   H[i][j]  = ((D' R) D)[i][j] = sum_k t[k][i] D[k][j]
//   G[i]     = ((D' R) e)[i]    = sum_k t[k][i] e[k]          (a = G)
//   er[j]    = (e' R)[j]        = sum_k e[k] R[k][j];   quad = sum_j er[j] e[j]
//   c[j][i]  = ((a e') R)[i][j] = sum_k (a[i] e[k]) R[k][j]
//   M[i][j]  = (((a e') R) D)[i][j] = sum_k c[k][i] D[k][j]
// Each sum starts at 0.0 and adds its terms for k (or m) = 0, 1, ...; the
// loops advance the p sums of a row or column together.  (A product of two
// doubles does not depend on the order of its factors.)
//
// with_M = false: M is not formed (its place is not written); H, G and quad
// are the same bits either way.
//
// identity = true: R is the identity up to the signs of its zeros, and the
// terms with a zero of R are left out (see the file comment): t[k][i] =
// 0.0 + D[k][i], er[j] = 0.0 + e[j], c[j][i] = 0.0 + a[i] e[j].  The result
// is then false when a factor that meets a zero of R is not finite, and the
// outputs are to be computed again with identity = false.
template <int P>
bool terms(bool identity, bool with_M, int n, int p_runtime, const double* D, const double* e,
           const double* R, double* t, double* er, double* b, double* c, double* scratch, double* H,
           double* G, double* M, double* quad) {
    using ops = row<P>;
    const int p = P > 0 ? P : p_runtime;
    const size_t pn = static_cast<size_t>(p), nn = static_cast<size_t>(n);
    double fixed[P > 0 ? P : 1];
    double* acc = P > 0 ? fixed : scratch;
    if (identity) {
        for (size_t k = 0; k < nn * pn; ++k) t[k] = 0.0 + D[k];
        if (!finite(t, nn * pn) || !finite(e, nn)) return false;
    } else {
        for (size_t k = 0; k < nn; ++k) {
            ops::zero(acc, p);
            for (size_t m = 0; m < nn; ++m) ops::add_times(acc, D + m * pn, R[m * nn + k], p);
            ops::copy(t + k * pn, acc, p);
        }
    }
    // Row i of H: the rows of D combined with the elements t[k][i].
    for (size_t i = 0; i < pn; ++i) {
        ops::zero(acc, p);
        for (size_t k = 0; k < nn; ++k) ops::add_times(acc, D + k * pn, t[k * pn + i], p);
        ops::copy(H + i * pn, acc, p);
    }
    ops::zero(acc, p);
    for (size_t k = 0; k < nn; ++k) ops::add_times(acc, t + k * pn, e[k], p);
    ops::copy(G, acc, p);
    double q = 0.0;
    if (identity) {
        for (size_t j = 0; j < nn; ++j) q += (0.0 + e[j]) * e[j];
    } else {
        for (size_t j = 0; j < nn; ++j) er[j] = 0.0;
        for (size_t k = 0; k < nn; ++k) {
            const double ek = e[k];
            const double* rk = R + k * nn;
            for (size_t j = 0; j < nn; ++j) er[j] += ek * rk[j];
        }
        for (size_t j = 0; j < nn; ++j) q += er[j] * e[j];
    }
    *quad = q;
    if (!with_M) return true;
    if (identity) {
        for (size_t j = 0; j < nn; ++j)
            for (size_t i = 0; i < pn; ++i) c[j * pn + i] = 0.0 + G[i] * e[j];
        if (!finite(c, nn * pn)) return false;
    } else {
        // b[k][i] = a[i] e[k] once, then c[j][i] = sum_k b[k][i] R[k][j].
        for (size_t k = 0; k < nn; ++k)
            for (size_t i = 0; i < pn; ++i) b[k * pn + i] = G[i] * e[k];
        for (size_t j = 0; j < nn; ++j) {
            ops::zero(acc, p);
            for (size_t k = 0; k < nn; ++k) ops::add_times(acc, b + k * pn, R[k * nn + j], p);
            ops::copy(c + j * pn, acc, p);
        }
    }
    for (size_t i = 0; i < pn; ++i) {
        ops::zero(acc, p);
        for (size_t k = 0; k < nn; ++k) ops::add_times(acc, D + k * pn, c[k * pn + i], p);
        ops::copy(M + i * pn, acc, p);
    }
    return true;
}

}  // namespace pass_terms

// Each thread has a cluster_pass of its own: the objects, and the scratch
// storage that each of them writes, are kept a cache line apart, so that
// threads never write to one line.
class alignas(64) cluster_pass {
public:
    cluster_pass(const fit_data& data, const family_fns& fam)
        : data_(data), fam_(fam), p_(data.p) {
        fit(acc_, static_cast<size_t>(data.p));
    }

    // Doubles in a contribution record: the cluster's terms of H (p x p),
    // G (p), M (p x p), quad and Q.
    static size_t record_size(int p) { return 2 * static_cast<size_t>(p) * p + p + 2; }

    // Adds a contribution record to the totals, each as `total = total + term`.
    static void add(const double* c, int p, matrix& H, matrix& G, matrix& M, double& quad,
                    double& Q) {
        const size_t pp = static_cast<size_t>(p) * p;
        for (size_t k = 0; k < pp; ++k) H.data[k] = H.data[k] + c[k];
        for (int i = 0; i < p; ++i) G.data[i] = G.data[i] + c[pp + i];
        for (size_t k = 0; k < pp; ++k) M.data[k] = M.data[k] + c[pp + p + k];
        quad = quad + c[2 * pp + p];
        Q = Q + c[2 * pp + p + 1];
    }

    // Fitted values, D and e of the cluster of n rows from row `first`, and
    // its quasi-likelihood (terms in row order from 0) into the Q place of
    // the record `out`.
    void prepare(int first, int n, const matrix& beta, double* out) {
        start(n);
        double qsum = 0.0;
        for (int i = 0; i < n; ++i) {
            const size_t row = static_cast<size_t>(first) + i;
            const double eta = data_.linear_predictor(row, beta.data);
            const double mu = fam_.h(eta);
            const double s = reciproot(data_.weights[row] * fam_.variance(mu));
            set_row(i, row, fam_.d(eta), s, (data_.y[row] - mu) * s);
            qsum += fam_.quasi(data_.y[row], mu);
        }
        out[2 * static_cast<size_t>(p_) * p_ + p_ + 1] = qsum;
    }

    // As prepare(), from the values of the pass over the whole sample at the
    // same beta: for each row, delta = d(eta), s = 1/sqrt(W V(mu)) and
    // e = (Y - mu) s, computed by the same operations, so that D and e are
    // the same bits.  The quasi-likelihood is not formed.
    void prepare(int first, int n, const double* delta, const double* s, const double* e) {
        start(n);
        for (int i = 0; i < n; ++i) {
            const size_t row = static_cast<size_t>(first) + i;
            set_row(i, row, delta[row], s[row], e[row]);
        }
    }

    // The one-cluster-at-a-time forms: prepare() adds the quasi-likelihood
    // to Q, accumulate() the cluster's terms to H, G, M and quad.
    void prepare(int first, int n, const matrix& beta, double& Q) {
        record_.resize(record_size(p_));
        prepare(first, n, beta, record_.data());
        Q = Q + record_[record_.size() - 1];
    }
    void accumulate(const matrix& R, matrix& H, matrix& G, matrix& M, double& quad) {
        record_.resize(record_size(p_));
        accumulate(R, record_.data());
        const size_t pp = static_cast<size_t>(p_) * p_;
        double Q = 0.0;  // prepare() has added it already
        record_[2 * pp + p_ + 1] = 0.0;
        add(record_.data(), p_, H, G, M, quad, Q);
    }

    int size() const { return n_; }
    // D (n x p, row-major) and e (n) of the prepared cluster.
    const double* D() const { return D_.data(); }
    const double* e() const { return e_.data(); }

    // The prepared cluster's terms with inverse working correlation R (n x n;
    // code 30 when it has another shape) into the H, G, M and quad places of
    // the record `out`; with_M = false leaves the place of M as it was.
    void accumulate(const matrix& R, double* out, bool with_M = true) {
        accumulate(R, pass_terms::is_identity(R.data, R.rows == R.cols ? R.rows : 0), out, with_M);
    }

    // As above, with `identity` = pass_terms::is_identity(R) known already
    // (from the cache of the iteration's inverses).
    void accumulate(const matrix& R, bool identity, double* out, bool with_M) {
        const int n = n_, p = p_;
        if (R.rows != n || R.cols != n) kelim_fail(30);
        const size_t pp = static_cast<size_t>(p) * p;
        fit(t_, static_cast<size_t>(n) * p);
        fit(b_, static_cast<size_t>(n) * p);
        fit(c_, static_cast<size_t>(n) * p);
        fit(er_, static_cast<size_t>(n));
        double* H = out;
        double* G = out + pp;
        double* M = out + pp + p;
        double* quad = out + 2 * pp + p;
        if (identity && kernel(true, with_M, R, H, G, M, quad)) return;
        kernel(false, with_M, R, H, G, M, quad);
    }

    // The prepared cluster's terms into the record `out` as accumulate()
    // forms them, for a cluster of more than kStructuredRows rows whose
    // inverse working correlation R has the structure `form` (not dense) at
    // the parameter a, without forming R: with W = R D and u = R e, row by
    // row,
    //   H = sum_i D_i' W_i,  G = sum_i W_i' e_i,  quad = sum_i u_i e_i,
    //   M = G G'  (((D' R) e) e' R D, R symmetric),
    // where for exchangeable R = (diag - off) I + off 1 1' (exinv's elements)
    // and for markov R is tridiagonal, the inverse of a^|t_i - t_j| for the
    // cluster's increasing times t (rho_i = a^(t_{i+1} - t_i), c_i =
    // 1 / (1 - rho_i^2)):
    //   R_00 = c_0,  R_ii = c_{i-1} + rho_i^2 c_i,  R_{n-1,n-1} = c_{n-2},
    //   R_{i,i+1} = R_{i+1,i} = -rho_i c_i.
    // O(n p^2) time and O(n) extra memory; the sums are not the dense
    // products' (see kStructuredRows).
    void accumulate_structured(inverse_form form, double a, const double* t, double* out,
                               bool with_M) {
        const int n = n_, p = p_;
        const size_t pn = static_cast<size_t>(p), nn = static_cast<size_t>(n);
        const double* D = D_.data();
        const double* e = e_.data();
        double* H = out;
        double* G = out + pn * pn;
        double* M = out + pn * pn + pn;
        for (size_t k = 0; k < pn * pn; ++k) H[k] = 0.0;
        for (size_t k = 0; k < pn; ++k) G[k] = 0.0;
        double quad = 0.0;
        fit(t_, pn);  // W_i
        double* W = t_.data();
        // The tridiagonal R's elements of row i: below, diagonal, above.
        std::vector<double>& rho = er_;
        double diag = 1.0, off = 0.0, sum_e = 0.0;
        std::vector<double>& sum_D = acc_;
        if (form == inverse_form::exchangeable) {
            const double dn = static_cast<double>(n);
            const double den = (dn - 1.0) * (a * a) - (dn - 2.0) * a - 1.0;
            diag = -(1.0 + (dn - 2.0) * a) / den;
            off = a / den;
            for (size_t k = 0; k < pn; ++k) sum_D[k] = 0.0;
            for (size_t i = 0; i < nn; ++i) {
                for (size_t k = 0; k < pn; ++k) sum_D[k] += D[i * pn + k];
                sum_e += e[i];
            }
        } else if (form == inverse_form::markov) {
            fit(rho, nn);
            for (size_t i = 0; i + 1 < nn; ++i) rho[i] = std::pow(a, std::fabs(t[i + 1] - t[i]));
        }
        for (size_t i = 0; i < nn; ++i) {
            const double* Di = D + i * pn;
            double u;
            if (form == inverse_form::identity) {
                for (size_t k = 0; k < pn; ++k) W[k] = Di[k];
                u = e[i];
            } else if (form == inverse_form::exchangeable) {
                const double c = diag - off;
                for (size_t k = 0; k < pn; ++k) W[k] = c * Di[k] + off * sum_D[k];
                u = c * e[i] + off * sum_e;
            } else {
                double below = 0.0, above = 0.0, d = 0.0;
                if (i > 0) {
                    const double c = 1.0 / (1.0 - rho[i - 1] * rho[i - 1]);
                    below = -rho[i - 1] * c;
                    d += c;
                } else {
                    d += 1.0;
                }
                if (i + 1 < nn) {
                    const double c = 1.0 / (1.0 - rho[i] * rho[i]);
                    above = -rho[i] * c;
                    d += rho[i] * rho[i] * c;
                }
                if (nn == 1) d = 1.0;
                for (size_t k = 0; k < pn; ++k) W[k] = d * Di[k];
                u = d * e[i];
                if (i > 0) {
                    const double* prev = Di - pn;
                    for (size_t k = 0; k < pn; ++k) W[k] += below * prev[k];
                    u += below * e[i - 1];
                }
                if (i + 1 < nn) {
                    const double* next = Di + pn;
                    for (size_t k = 0; k < pn; ++k) W[k] += above * next[k];
                    u += above * e[i + 1];
                }
            }
            for (size_t r = 0; r < pn; ++r) {
                const double dr = Di[r];
                for (size_t k = 0; k < pn; ++k) H[r * pn + k] += dr * W[k];
            }
            for (size_t k = 0; k < pn; ++k) G[k] += W[k] * e[i];
            quad += u * e[i];
        }
        out[2 * pn * pn + pn] = quad;
        if (with_M)
            for (size_t r = 0; r < pn; ++r)
                for (size_t k = 0; k < pn; ++k) M[r * pn + k] = G[r] * G[k];
    }

    // A rough count of the floating-point work of accumulate() for a cluster
    // of n rows, for the interrupt budget.
    double work(int n) const {
        const double nn = static_cast<double>(n), pp = static_cast<double>(p_);
        return 2.0 * nn * nn * pp + 2.0 * nn * pp * pp + nn * nn;
    }

private:
    // Scratch for a cluster of n rows.
    void start(int n) {
        n_ = n;
        fit(D_, static_cast<size_t>(n) * p_);
        fit(e_, static_cast<size_t>(n));
    }

    // Row i of D, (x * delta) * s for the data row `row`, and e[i].
    void set_row(int i, size_t row, double delta, double s, double e) {
        const size_t N = static_cast<size_t>(data_.n);
        const double* xr = data_.x + row;  // column k at xr[k * N]
        double* di = D_.data() + static_cast<size_t>(i) * p_;
        for (int k = 0; k < p_; ++k) di[k] = (xr[k * N] * delta) * s;
        e_[i] = e;
    }

    // v.size() = count, with storage for at least a cache line more, never
    // written, after the elements.
    static void fit(std::vector<double>& v, size_t count) {
        constexpr size_t kLine = 64 / sizeof(double);
        if (v.capacity() < count + kLine) v.reserve(count + 2 * kLine);
        v.resize(count);
    }

    template <int P>
    bool terms(bool identity, bool with_M, const matrix& R, double* H, double* G, double* M,
               double* quad) {
        return pass_terms::terms<P>(identity, with_M, n_, p_, D_.data(), e_.data(), R.data, t_.data(),
                                    er_.data(), b_.data(), c_.data(), acc_.data(), H, G, M, quad);
    }

    bool kernel(bool identity, bool with_M, const matrix& R, double* H, double* G, double* M,
                double* quad) {
        static_assert(pass_terms::kFixed == 8, "one case per fixed p");
        switch (p_) {
        case 1: return terms<1>(identity, with_M, R, H, G, M, quad);
        case 2: return terms<2>(identity, with_M, R, H, G, M, quad);
        case 3: return terms<3>(identity, with_M, R, H, G, M, quad);
        case 4: return terms<4>(identity, with_M, R, H, G, M, quad);
        case 5: return terms<5>(identity, with_M, R, H, G, M, quad);
        case 6: return terms<6>(identity, with_M, R, H, G, M, quad);
        case 7: return terms<7>(identity, with_M, R, H, G, M, quad);
        case 8: return terms<8>(identity, with_M, R, H, G, M, quad);
        default: return terms<0>(identity, with_M, R, H, G, M, quad);
        }
    }

    const fit_data& data_;
    const family_fns& fam_;
    int p_, n_ = 0;
    std::vector<double> D_, e_, t_, er_, b_, c_, acc_, record_;
};

#endif  // ORBEK_ENGINE_CLUSTER_PASS_H
