// cluster_pass.h -- the per-cluster work of one scoring iteration.
//
// For cluster j (rows first .. first + n - 1 of the data, read in place) at
// coefficients beta, with eta = X_j beta + O_j, mu = h(eta), delta = d(eta),
// s = 1/sqrt(V(mu) W_j):
//   D = diag(s) diag(delta) X_j   (n x p),    e = diag(s) (Y_j - mu)   (n),
// and, with R the cluster's inverse working correlation and a = (D' R) e
// the cluster's score,
//   H += (D' R) D,  G += a,  quad += ((e' R) e)(0, 0),  M += a a'.
// H and M are symmetric; a cluster's terms form their upper triangles only.
// The products are computed as the matrix operations compute them: every
// element of a product is a sum that starts at 0.0 and adds its terms in
// increasing order of the inner index.  The loops run over the elements of a
// row in the innermost place (so that several sums advance together), which
// changes the order in which different sums are formed, never the order of
// the terms within one.  Scratch storage is reused from one cluster to the
// next.
//
// When R is the identity up to the signs of its zeros (independence, or an
// exchangeable R at alpha = 0), every term with a zero element of R is +0 or
// -0 as long as the factor it multiplies is finite, and is left out (a term
// +0 or -0 added to a sum that starts at +0.0, and so is never -0, gives the
// same sum); each of those factors also enters some sum multiplied by the
// diagonal 1, so a factor that is not finite would show in the results, and
// they are then computed again with every term.
//
// A cluster's terms -- the sums above before they are added to H, G, M, quad
// and Q -- depend on nothing but the cluster, so clusters are prepared on
// several threads (one cluster_pass each) and their terms added to the
// canonical block sums of cluster_sums.h.
#ifndef ORBEK_ENGINE_CLUSTER_PASS_H
#define ORBEK_ENGINE_CLUSTER_PASS_H

#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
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

// f(std::integral_constant<int, P>()) with P = p for p = 1 ... kFixed and
// P = 0 (the loops) for any other p: the one choice of a kernel's
// instantiation (for the number of coefficients, or for another small
// dimension such as a cluster's rows).
template <class F>
decltype(auto) with_fixed_p(int p, F&& f) {
    static_assert(kFixed == 8, "one case per fixed p");
    switch (p) {
        case 1:
            return f(std::integral_constant<int, 1>());
        case 2:
            return f(std::integral_constant<int, 2>());
        case 3:
            return f(std::integral_constant<int, 3>());
        case 4:
            return f(std::integral_constant<int, 4>());
        case 5:
            return f(std::integral_constant<int, 5>());
        case 6:
            return f(std::integral_constant<int, 6>());
        case 7:
            return f(std::integral_constant<int, 7>());
        case 8:
            return f(std::integral_constant<int, 8>());
        default:
            return f(std::integral_constant<int, 0>());
    }
}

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
// n x p row-major D, e (n) and n x n row-major R.  `t`, `b` (n x p), `er`
// (n), `a` and `scratch` (p) are scratch.
//   t[k][i]  = (D' R)[i][k]     = sum_m D[m][i] R[m][k]
//   H[i][j]  = ((D' R) D)[i][j] = sum_k t[k][i] D[k][j]        (j >= i)
//   a[i]     = ((D' R) e)[i]    = sum_k t[k][i] e[k]           (G = a)
//   er[j]    = (e' R)[j]        = sum_k e[k] R[k][j];   quad = sum_j er[j] e[j]
//   M[i][j]  = a[i] a[j]                                       (j >= i)
// M is the outer product of the cluster's score a = D' R e, which is
// (D' R e)(e' R D) for the symmetric R.  H and M are symmetric: only their
// upper triangles (j >= i) are formed, and the places below the diagonal are
// not written.  Each sum starts at 0.0 and adds its terms for k (or m) = 0,
// 1, ...; the loops advance the sums of a row or column together.  (A
// product of two doubles does not depend on the order of its factors.)
//
// add = false: every place formed is set to the cluster's term; add = true:
// the term is added to it (place = place + term), as a block's sum adds its
// clusters' terms.
//
// with_M = false: M is not formed (its place is not written); H, G and quad
// are the same bits either way.
//
// identity = true: R is the identity up to the signs of its zeros, and the
// terms with a zero of R are left out (see the file comment): t[k][i] =
// 0.0 + D[k][i], er[j] = 0.0 + e[j].  The result is then false, with nothing
// written, when D or e is not finite, and the outputs are to be computed
// again with identity = false.
template <int P>
bool terms(bool identity, bool with_M, bool add, int n, int p_runtime, const double* D,
           const double* e, const double* R, double* t, double* er, double* a, double* scratch,
           double* H, double* G, double* M, double* quad) {
    using ops = row<P>;
    using any = row<0>;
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
    // Places [from, pn) of out set to, or added, acc's.
    auto store = [&](double* out, const double* sums, size_t from) {
        if (add)
            for (size_t j = from; j < pn; ++j) out[j] = out[j] + sums[j];
        else
            for (size_t j = from; j < pn; ++j) out[j] = sums[j];
    };
    // Row i of H from the diagonal on: the rows of D combined with the
    // elements t[k][i] (with p known, the whole row is formed and its upper
    // part kept).
    for (size_t i = 0; i < pn; ++i) {
        if (P > 0) {
            ops::zero(acc, p);
            for (size_t k = 0; k < nn; ++k) ops::add_times(acc, D + k * pn, t[k * pn + i], p);
        } else {
            const int rest = p - static_cast<int>(i);
            any::zero(acc + i, rest);
            for (size_t k = 0; k < nn; ++k)
                any::add_times(acc + i, D + k * pn + i, t[k * pn + i], rest);
        }
        store(H + i * pn, acc, i);
    }
    ops::zero(acc, p);
    for (size_t k = 0; k < nn; ++k) ops::add_times(acc, t + k * pn, e[k], p);
    ops::copy(a, acc, p);
    store(G, a, 0);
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
    *quad = add ? *quad + q : q;
    if (!with_M) return true;
    for (size_t i = 0; i < pn; ++i) {
        double* mi = M + i * pn;
        const double ai = a[i];
        if (add)
            for (size_t j = i; j < pn; ++j) mi[j] = mi[j] + ai * a[j];
        else
            for (size_t j = i; j < pn; ++j) mi[j] = ai * a[j];
    }
    return true;
}

// The upper triangle of the p x p row-major m copied into its lower one.
inline void mirror_upper(double* m, int p) {
    const size_t pn = static_cast<size_t>(p);
    for (size_t i = 0; i < pn; ++i)
        for (size_t j = i + 1; j < pn; ++j) m[j * pn + i] = m[i * pn + j];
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
        fit(a_, static_cast<size_t>(data.p));
    }

    // Doubles in a contribution record: the cluster's terms of H (p x p),
    // G (p), M (p x p), quad and Q.
    static size_t record_size(int p) { return 2 * static_cast<size_t>(p) * p + p + 2; }

    // Fitted values, D and e of the cluster of n rows from row `first`; the
    // result is its quasi-likelihood (terms in row order from 0.0), or 0.0
    // with quasi = false (a pass that does not use it).
    double prepare(int first, int n, const matrix& beta, bool quasi = true) {
        start(n);
        double qsum = 0.0;
        for (int i = 0; i < n; ++i) {
            const size_t row = static_cast<size_t>(first) + i;
            const double eta = data_.linear_predictor(row, beta.data);
            const double mu = fam_.h(eta);
            const double s = reciproot(data_.weights[row] * fam_.variance(mu));
            set_row(i, row, fam_.d(eta), s, (data_.y[row] - mu) * s);
            if (quasi) qsum += fam_.quasi(data_.y[row], mu);
        }
        return qsum;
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

    int size() const { return n_; }
    // D (n x p, row-major) and e (n) of the prepared cluster.
    const double* D() const { return D_.data(); }
    const double* e() const { return e_.data(); }

    // The prepared cluster's terms with inverse working correlation R (n x n;
    // code 30 when it has another shape) into the H, G, M and quad places of
    // the record `out` (pass_terms::terms: the upper triangles of H and M;
    // set, or with add = true added to what is there); with_M = false
    // leaves the place of M as it was.
    void accumulate(const matrix& R, bool with_M, bool add, double* out) {
        accumulate(R, pass_terms::is_identity(R.data, R.rows == R.cols ? R.rows : 0), with_M, add,
                   out);
    }

    // As above, with `identity` = pass_terms::is_identity(R) known already
    // (from the cache of the iteration's inverses).
    void accumulate(const matrix& R, bool identity, bool with_M, bool add, double* out) {
        const int n = n_, p = p_;
        if (R.rows != n || R.cols != n) kelim_fail(30);
        const size_t pp = static_cast<size_t>(p) * p;
        fit(t_, static_cast<size_t>(n) * p);
        fit(er_, static_cast<size_t>(n));
        double* H = out;
        double* G = out + pp;
        double* M = out + pp + p;
        double* quad = out + 2 * pp + p;
        if (identity && kernel(true, with_M, add, R, H, G, M, quad)) return;
        kernel(false, with_M, add, R, H, G, M, quad);
    }

    // The prepared cluster's terms into the H, G, M and quad places of the
    // record `out`, as accumulate() places them (upper triangles of H and M;
    // set, or with add = true added to what is there), for a model whose
    // inverse working correlation R has the structure `form` (not dense) at
    // the parameter a, without forming R: with W = R D and u = R e, row by
    // row,
    //   H = sum_i D_i' W_i,  G = a = sum_i W_i' e_i,  quad = sum_i u_i e_i,
    //   M = a a',
    // where for exchangeable R = (diag - off) I + off 1 1' (exinv's elements)
    // and for markov R is tridiagonal, the inverse of a^|t_i - t_j| for the
    // cluster's increasing times t (rho_i = a^(t_{i+1} - t_i), c_i =
    // 1 / (1 - rho_i^2)):
    //   R_00 = c_0,  R_ii = c_{i-1} + rho_i^2 c_i,  R_{n-1,n-1} = c_{n-2},
    //   R_{i,i+1} = R_{i+1,i} = -rho_i c_i.
    // H's terms go to its place row after row (from 0.0 when add is false),
    // G and quad are the cluster's sums from 0.0.  O(n p^2) time and O(n)
    // extra memory.  `t` is the cluster's times (read by markov only, at
    // stride t_stride).  Returns false, with nothing written, when a markov
    // cluster's times do not increase: the tridiagonal form does not hold.
    bool accumulate_structured(inverse_form form, double a, const double* t, size_t t_stride,
                               bool with_M, bool add, double* out) {
        return pass_terms::with_fixed_p(p_, [&](auto P) {
            return this->template structured<decltype(P)::value>(form, a, t, t_stride, with_M, add,
                                                                 out);
        });
    }

    // A rough count of the floating-point work of accumulate() for a cluster
    // of n rows, for the interrupt budget.
    double work(int n) const {
        const double nn = static_cast<double>(n), pp = static_cast<double>(p_);
        return nn * nn * pp + nn * pp * pp + nn * nn + pp * pp;
    }

private:
    // accumulate_structured() for p = P (P = 0: any p, p_), the same operations
    // in the same order either way.
    template <int P>
    bool structured(inverse_form form, double a, const double* t, size_t t_stride, bool with_M,
                    bool add, double* out) {
        const int n = n_, p = P > 0 ? P : p_;
        const size_t pn = static_cast<size_t>(p), nn = static_cast<size_t>(n);
        const double* D = D_.data();
        const double* e = e_.data();
        if (form == inverse_form::markov)
            for (size_t i = 0; i + 1 < nn; ++i)
                if (!(t[(i + 1) * t_stride] > t[i * t_stride])) return false;
        double* H = out;
        double* G = out + pn * pn;
        double* M = out + pn * pn + pn;
        if (!add)
            for (size_t r = 0; r < pn; ++r)
                for (size_t k = r; k < pn; ++k) H[r * pn + k] = 0.0;
        fit(t_, pn);  // W_i
        double* W = t_.data();
        double* g = a_.data();
        for (size_t k = 0; k < pn; ++k) g[k] = 0.0;
        double quad = 0.0;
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
            fit(c_, nn);
            for (size_t i = 0; i + 1 < nn; ++i) {
                gap(a, t[(i + 1) * t_stride] - t[i * t_stride]);
                rho[i] = gap_.rho;
                c_[i] = gap_.c;
            }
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
                    const double c = c_[i - 1];
                    below = -rho[i - 1] * c;
                    d += c;
                } else {
                    d += 1.0;
                }
                if (i + 1 < nn) {
                    const double c = c_[i];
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
                double* Hr = H + r * pn;
                for (size_t k = r; k < pn; ++k) Hr[k] += dr * W[k];
            }
            const double ei = e[i];
            for (size_t k = 0; k < pn; ++k) g[k] += W[k] * ei;
            quad += u * ei;
        }
        double* q = out + 2 * pn * pn + pn;
        *q = add ? *q + quad : quad;
        for (size_t k = 0; k < pn; ++k) G[k] = add ? G[k] + g[k] : g[k];
        if (with_M)
            for (size_t r = 0; r < pn; ++r) {
                double* Mr = M + r * pn;
                const double gr = g[r];
                if (add)
                    for (size_t k = r; k < pn; ++k) Mr[k] = Mr[k] + gr * g[k];
                else
                    for (size_t k = r; k < pn; ++k) Mr[k] = gr * g[k];
            }
        return true;
    }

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

    // gap_ for the parameter a and the time difference dt: rho = a^dt and
    // c = 1 / (1 - rho^2), formed again only where a or dt differs in its
    // bits from the last gap's (a function of its bits alone: the same
    // results either way; the times of most clusters repeat the same few
    // differences).
    void gap(double a, double dt) {
        if (gap_.held && std::memcmp(&gap_.a, &a, sizeof a) == 0 &&
            std::memcmp(&gap_.dt, &dt, sizeof dt) == 0)
            return;
        gap_.a = a;
        gap_.dt = dt;
        gap_.rho = std::pow(a, dt);
        gap_.c = 1.0 / (1.0 - gap_.rho * gap_.rho);
        gap_.held = true;
    }

    // v.size() = count, with storage for at least a cache line more, never
    // written, after the elements.
    static void fit(std::vector<double>& v, size_t count) {
        constexpr size_t kLine = 64 / sizeof(double);
        if (v.capacity() < count + kLine) v.reserve(count + 2 * kLine);
        v.resize(count);
    }

    template <int P>
    bool terms(bool identity, bool with_M, bool add, const matrix& R, double* H, double* G,
               double* M, double* quad) {
        return pass_terms::terms<P>(identity, with_M, add, n_, p_, D_.data(), e_.data(), R.data,
                                    t_.data(), er_.data(), a_.data(), acc_.data(), H, G, M, quad);
    }

    bool kernel(bool identity, bool with_M, bool add, const matrix& R, double* H, double* G,
                double* M, double* quad) {
        return pass_terms::with_fixed_p(p_, [&](auto P) {
            return this->template terms<decltype(P)::value>(identity, with_M, add, R, H, G, M,
                                                            quad);
        });
    }

    const fit_data& data_;
    const family_fns& fam_;
    int p_, n_ = 0;
    std::vector<double> D_, e_, t_, er_, a_, acc_, c_;
    // The last gap of a Markov cluster: a, dt, and a^dt, 1 / (1 - (a^dt)^2).
    struct {
        bool held = false;
        double a = 0.0, dt = 0.0, rho = 0.0, c = 0.0;
    } gap_;
};

#endif  // ORBEK_ENGINE_CLUSTER_PASS_H
