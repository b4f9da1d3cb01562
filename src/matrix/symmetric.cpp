// symmetric.cpp -- the Cholesky factor and the eigen decomposition of
// symmetric.h.
#include "matrix/symmetric.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <type_traits>
#include <vector>

#include "support/work_meter.h"

namespace {

using idx = std::size_t;

// Two doubles as one packed value (SSE2's two lanes, or the target's like):
// each arithmetic operation is the IEEE operation of each lane, the same bits
// as the scalar one.  The helpers below do to each lane of a double2 what
// they do to a double.
typedef double double2 __attribute__((vector_size(2 * sizeof(double))));

template <typename T>
T load(const double* x) {
    T y;
    std::memcpy(&y, x, sizeof y);
    return y;
}
template <typename T>
void store(double* x, const T& y) {
    std::memcpy(x, &y, sizeof y);
}
double lane_sqrt(double x) { return std::sqrt(x); }
double2 lane_sqrt(const double2& x) { return double2{std::sqrt(x[0]), std::sqrt(x[1])}; }
double lane_fabs(double x) { return std::fabs(x); }
double2 lane_fabs(const double2& x) { return double2{std::fabs(x[0]), std::fabs(x[1])}; }
void negate_where_positive(double& g, double f) {
    if (f > 0.0) g = -g;
}
void negate_where_positive(double2& g, const double2& f) {
    for (int q = 0; q < 2; ++q)
        if (f[q] > 0.0) g[q] = -g[q];
}

// Householder reduction (EISPACK's tred2) of L matrices (1 or 2) of the
// same order at once, held interleaved: element k of matrix q of V (n x n),
// d and e at [k * L + q].  Each lane performs the operations of the one-matrix
// algorithm (L = 1) in its order, the L lanes of a step as one packed
// operation, so each lane has the bits of a run of its own.  The branches on
// the data (scale == 0, h != 0 and the sign of f) are taken per lane: a step
// runs packed when every lane goes the same way, lane by lane otherwise.
template <int L>
struct householder_lanes {
    using packed = typename std::conditional<L == 2, double2, double>::type;
    int n;
    double* V;
    double* d;
    double* e;

    double* v(int i, int j, int q) const { return V + (static_cast<idx>(i) * n + j) * L + q; }
    double* dd(int k, int q) const { return d + static_cast<idx>(k) * L + q; }
    double* ee(int k, int q) const { return e + static_cast<idx>(k) * L + q; }

    // Row i of the lanes from q0 that T holds, whose scale is not zero: the
    // Householder vector and the similarity transformation.
    template <typename T>
    void reflect(int i, int q0, const double* scale_, double* h_) const {
        const T scale = load<T>(scale_ + q0);
        T h = load<T>(h_ + q0);
        // The Householder vector of row i, scaled.
        for (int k = 0; k < i; ++k) {
            const T dk = load<T>(dd(k, q0)) / scale;
            store(dd(k, q0), dk);
            h += dk * dk;
        }
        T f = load<T>(dd(i - 1, q0));
        T g = lane_sqrt(h);
        negate_where_positive(g, f);
        store(ee(i, q0), scale * g);
        h -= f * g;
        store(dd(i - 1, q0), f - g);
        const T zero{};
        for (int j = 0; j < i; ++j) store(ee(j, q0), zero);
        // The similarity transformation applied to the remaining rows.
        for (int j = 0; j < i; ++j) {
            f = load<T>(dd(j, q0));
            store(v(j, i, q0), f);
            g = load<T>(ee(j, q0)) + load<T>(v(j, j, q0)) * f;
            for (int k = j + 1; k <= i - 1; ++k) {
                g += load<T>(v(k, j, q0)) * load<T>(dd(k, q0));
                store(ee(k, q0), load<T>(ee(k, q0)) + load<T>(v(k, j, q0)) * f);
            }
            store(ee(j, q0), g);
        }
        f = zero;
        for (int j = 0; j < i; ++j) {
            const T ej = load<T>(ee(j, q0)) / h;
            store(ee(j, q0), ej);
            f += ej * load<T>(dd(j, q0));
        }
        const T hh = f / (h + h);
        for (int j = 0; j < i; ++j) store(ee(j, q0), load<T>(ee(j, q0)) - hh * load<T>(dd(j, q0)));
        for (int j = 0; j < i; ++j) {
            f = load<T>(dd(j, q0));
            g = load<T>(ee(j, q0));
            for (int k = j; k <= i - 1; ++k)
                store(v(k, j, q0),
                      load<T>(v(k, j, q0)) - (f * load<T>(ee(k, q0)) + g * load<T>(dd(k, q0))));
            store(dd(j, q0), load<T>(v(i - 1, j, q0)));
            store(v(i, j, q0), zero);
        }
        store(h_ + q0, h);
    }

    // Row i of lane q when its scale is zero.
    void skip_row(int i, int q) const {
        *ee(i, q) = *dd(i - 1, q);
        for (int j = 0; j < i; ++j) {
            *dd(j, q) = *v(i - 1, j, q);
            *v(i, j, q) = 0.0;
            *v(j, i, q) = 0.0;
        }
    }

    // Step i of the accumulation for the lanes from q0 that T holds, whose
    // h is not zero.
    template <typename T>
    void accumulate(int i, int q0, const double* h_) const {
        const T h = load<T>(h_ + q0);
        for (int k = 0; k <= i; ++k) store(dd(k, q0), load<T>(v(k, i + 1, q0)) / h);
        for (int j = 0; j <= i; ++j) {
            T g{};
            for (int k = 0; k <= i; ++k) g += load<T>(v(k, i + 1, q0)) * load<T>(v(k, j, q0));
            for (int k = 0; k <= i; ++k)
                store(v(k, j, q0), load<T>(v(k, j, q0)) - g * load<T>(dd(k, q0)));
        }
    }

    void run() const {
        for (int j = 0; j < n; ++j) store(dd(j, 0), load<packed>(v(n - 1, j, 0)));
        for (int i = n - 1; i > 0; --i) {
            double scale[L], h[L];
            packed sum{};
            for (int k = 0; k < i; ++k) sum += lane_fabs(load<packed>(dd(k, 0)));
            store(scale, sum);
            int zero = 0;
            for (int q = 0; q < L; ++q) {
                h[q] = 0.0;
                zero += scale[q] == 0.0;
            }
            if (zero == 0) {
                reflect<packed>(i, 0, scale, h);
            } else {
                for (int q = 0; q < L; ++q)
                    if (scale[q] == 0.0)
                        skip_row(i, q);
                    else
                        reflect<double>(i, q, scale, h);
            }
            for (int q = 0; q < L; ++q) *dd(i, q) = h[q];
        }
        // Accumulation of the transformations.
        for (int i = 0; i < n - 1; ++i) {
            store(v(n - 1, i, 0), load<packed>(v(i, i, 0)));
            double h[L];
            int nonzero = 0;
            for (int q = 0; q < L; ++q) {
                *v(i, i, q) = 1.0;
                h[q] = *dd(i + 1, q);
                nonzero += h[q] != 0.0;
            }
            if (nonzero == L) {
                accumulate<packed>(i, 0, h);
            } else {
                for (int q = 0; q < L; ++q)
                    if (h[q] != 0.0) accumulate<double>(i, q, h);
            }
            for (int k = 0; k <= i; ++k) store(v(k, i + 1, 0), packed{});
        }
        for (int j = 0; j < n; ++j) {
            store(dd(j, 0), load<packed>(v(n - 1, j, 0)));
            store(v(n - 1, j, 0), packed{});
        }
        for (int q = 0; q < L; ++q) {
            *v(n - 1, n - 1, q) = 1.0;
            *ee(0, q) = 0.0;
        }
    }
};

// Householder reduction of the symmetric m x m matrix in V (row-major, read
// from the lower triangle) to tridiagonal form: on return V holds the
// orthogonal transformation, d the diagonal and e the subdiagonal (e[i]
// below d[i], e[0] = 0).  The classical algorithm (EISPACK's tred2).
void householder_tridiagonal(int n, double* V, double* d, double* e) {
    householder_lanes<1>{n, V, d, e}.run();
}

// householder_tridiagonal() of two matrices of the same order in lockstep:
// the same bits as two calls.
void householder_tridiagonal_pair(int n, double* V1, double* d1, double* e1, double* V2, double* d2,
                                  double* e2) {
    // The two interleaved (V, then d, then e), on the stack when small.
    const idx nn = static_cast<idx>(n) * n, nd = static_cast<idx>(n);
    constexpr idx kLocal = 2 * (16 * 16 + 2 * 16);
    const idx need = 2 * (nn + 2 * nd);
    double local[kLocal];
    std::vector<double> heap;
    if (need > kLocal) heap.resize(need);
    double* z = need > kLocal ? heap.data() : local;
    double *V = z, *d = z + 2 * nn, *e = d + 2 * nd;
    for (idx k = 0; k < nn; ++k) {
        V[2 * k] = V1[k];
        V[2 * k + 1] = V2[k];
    }
    householder_lanes<2>{n, V, d, e}.run();
    for (idx k = 0; k < nn; ++k) {
        V1[k] = V[2 * k];
        V2[k] = V[2 * k + 1];
    }
    for (idx k = 0; k < nd; ++k) {
        d1[k] = d[2 * k];
        d2[k] = d[2 * k + 1];
        e1[k] = e[2 * k];
        e2[k] = e[2 * k + 1];
    }
}

// The QL method with implicit shifts (EISPACK's tql2) as a sequence of
// steps (start of an eigenvalue, shift, rotation, end of a sweep): run alone
// it is implicit_ql(); two runs alternating step by step spend the latency of
// one's chain of square roots and divisions (each rotation needs the p of the
// one before) on the other's.  The steps are always inlined, so that both
// runs' scalars stay in registers; each statement of the method lies whole
// within one step (a product and the sum that uses it meet in the same
// block, so a build that fuses multiply-adds fuses the same ones whether a
// run is alone or alternates).
struct ql_run {
    enum phase_t { start, shift, rotate, end_sweep, done };
    static constexpr double eps = 2.220446049250313e-16;
    int n = 0, l = 0, m = 0, iter = 0, i = 0;
    phase_t phase = done;
    double *V = nullptr, *d = nullptr, *e = nullptr;
    double f = 0.0, tst1 = 0.0, g = 0.0, p = 0.0, r = 0.0, h = 0.0, c = 0.0, c2 = 0.0, c3 = 0.0,
           s = 0.0, s2 = 0.0, el1 = 0.0, dl1 = 0.0;

    void begin(int n_, double* V_, double* d_, double* e_) {
        n = n_;
        V = V_;
        d = d_;
        e = e_;
        for (int k = 1; k < n; ++k) e[k - 1] = e[k];
        e[n - 1] = 0.0;
        f = 0.0;
        tst1 = 0.0;
        l = 0;
        phase = n > 0 ? start : done;
    }
    __attribute__((always_inline)) void finish_eigenvalue() {
        d[l] = d[l] + f;
        e[l] = 0.0;
        ++l;
        phase = l < n ? start : done;
    }
    __attribute__((always_inline)) void step() {
        switch (phase) {
            case start:
                // The first negligible subdiagonal element from l on.
                tst1 = std::fmax(tst1, std::fabs(d[l]) + std::fabs(e[l]));
                m = l;
                while (m < n - 1 && !(std::fabs(e[m]) <= eps * tst1)) ++m;
                if (m > l) {
                    iter = 0;
                    phase = shift;
                } else {
                    finish_eigenvalue();
                }
                break;
            case shift:
                // The shift from the leading 2 x 2 block.
                g = d[l];
                p = (d[l + 1] - g) / (2.0 * e[l]);
                r = std::sqrt(p * p + 1.0);
                if (p < 0.0) r = -r;
                d[l] = e[l] / (p + r);
                d[l + 1] = e[l] * (p + r);
                dl1 = d[l + 1];
                h = g - d[l];
                for (int k = l + 2; k < n; ++k) d[k] -= h;
                f += h;
                p = d[m];
                c = 1.0;
                c2 = 1.0;
                c3 = 1.0;
                s = 0.0;
                s2 = 0.0;
                el1 = e[l + 1];
                i = m - 1;
                phase = rotate;
                break;
            case rotate:
                // One rotation of the implicit QL sweep from m up to l.
                c3 = c2;
                c2 = c;
                s2 = s;
                g = c * e[i];
                h = c * p;
                r = std::sqrt(p * p + e[i] * e[i]);
                e[i + 1] = s * r;
                s = e[i] / r;
                c = p / r;
                p = c * d[i] - s * g;
                d[i + 1] = h + s * (c * g + s * d[i]);
                for (int k = 0; k < n; ++k) {
                    double* vk = V + static_cast<idx>(k) * n;
                    h = vk[i + 1];
                    vk[i + 1] = s * vk[i] + c * h;
                    vk[i] = c * vk[i] - s * h;
                }
                if (--i < l) phase = end_sweep;
                break;
            case end_sweep:
                p = -s * s2 * c3 * el1 * e[l] / dl1;
                e[l] = s * p;
                d[l] = c * p;
                if (!(std::fabs(e[l]) > eps * tst1) || ++iter == 60)
                    finish_eigenvalue();
                else
                    phase = shift;
                break;
            case done:
                break;
        }
    }
};

// Eigenvalues (into d) and eigenvectors (V times the rotations: V's columns)
// of the tridiagonal matrix of householder_tridiagonal(), by the QL method
// with implicit shifts (EISPACK's tql2).  At most 60 iterations per
// eigenvalue.
void implicit_ql(int n, double* V, double* d, double* e) {
    ql_run a;
    a.begin(n, V, d, e);
    while (a.phase != ql_run::done) a.step();
}

// implicit_ql() of two tridiagonal matrices of the same order, their runs
// alternating step by step: the same bits as two calls.
void implicit_ql_pair(int n, double* V1, double* d1, double* e1, double* V2, double* d2,
                      double* e2) {
    ql_run a, b;
    a.begin(n, V1, d1, e1);
    b.begin(n, V2, d2, e2);
    while (a.phase != ql_run::done && b.phase != ql_run::done) {
        a.step();
        b.step();
    }
    while (a.phase != ql_run::done) a.step();
    while (b.phase != ql_run::done) b.step();
}

// Every element of a finite.
bool all_finite(const std::vector<double>& a) {
    for (double x : a)
        if (!std::isfinite(x)) return false;
    return true;
}

}  // namespace

// Matrices with more elements than this (8 MB) are taken not to stay in the
// caches: the factor's sums read U by columns, so every term is then a miss,
// about ten times its two operations.
constexpr double kCachedElements = 1 << 20;

int cholesky_upper(double* a, int n, work_meter* meter) {
    auto u = [a, n](int i, int j) -> double& { return a[static_cast<idx>(i) * n + j]; };
    const double term_work = static_cast<double>(n) * n > kCachedElements ? 20.0 : 2.0;
    double s = 0.0;
    for (int k = 0; k < n; ++k) {
        const double t = u(k, k) - s;
        if (t < 0.0 || std::isnan(t)) return 3;
        u(k, k) = std::sqrt(t);
        if (k == n - 1) break;
        for (int j = k + 1; j < n; ++j) {
            if (!(u(k, k) > 0.0)) return 4;
            double p = 0.0;
            for (int r = 0; r < k; ++r) p += u(r, k) * u(r, j);
            u(k, j) = (u(k, j) - p) / u(k, k);
            u(j, k) = 0.0;
        }
        s = 0.0;
        for (int r = 0; r <= k; ++r) s += u(r, k + 1) * u(r, k + 1);
        if (meter) meter->add(term_work * (k + 1.0) * (n - k));
    }
    return 0;
}

bool cholesky_lower(const double* a, int m, std::vector<double>& l) {
    const idx mm = static_cast<idx>(m);
    std::vector<double> u(mm * mm, 0.0);
    for (idx i = 0; i < mm; ++i)
        for (idx j = i; j < mm; ++j) u[i * mm + j] = 0.5 * (a[i * mm + j] + a[j * mm + i]);
    if (cholesky_upper(u.data(), m, nullptr) != 0) return false;
    l.assign(mm * mm, 0.0);
    for (idx i = 0; i < mm; ++i) {
        const double d = u[i * mm + i];
        if (!(d > 0.0) || !std::isfinite(d)) return false;
        for (idx j = i; j < mm; ++j) l[j * mm + i] = u[i * mm + j];
    }
    return true;
}

// The eigen decomposition of the symmetric m x m matrix a (row-major;
// destroyed: it becomes the eigenvectors, in its columns), eigenvalues in
// `values`.  A matrix with an element that is not finite gives NaN
// eigenvalues.
void eigen_in_place(std::vector<double>& a, int m, std::vector<double>& values,
                    std::vector<double>& sub) {
    values.resize(static_cast<idx>(m));
    sub.resize(static_cast<idx>(m));
    if (!all_finite(a)) {
        std::fill(values.begin(), values.end(), std::nan(""));
        return;
    }
    householder_tridiagonal(m, a.data(), values.data(), sub.data());
    implicit_ql(m, a.data(), values.data(), sub.data());
}

void symmetric_eigen(std::vector<double>& a, int m, std::vector<double>& values,
                     std::vector<double>& vectors) {
    std::vector<double> sub;
    eigen_in_place(a, m, values, sub);
    vectors = a;
}

void eigen_in_place_pair(std::vector<double>& a1, std::vector<double>& a2, int m,
                         std::vector<double>& values1, std::vector<double>& values2,
                         std::vector<double>& sub1, std::vector<double>& sub2) {
    if (!all_finite(a1) || !all_finite(a2)) {
        eigen_in_place(a1, m, values1, sub1);
        eigen_in_place(a2, m, values2, sub2);
        return;
    }
    const idx n = static_cast<idx>(m);
    values1.resize(n);
    sub1.resize(n);
    values2.resize(n);
    sub2.resize(n);
    householder_tridiagonal_pair(m, a1.data(), values1.data(), sub1.data(), a2.data(),
                                 values2.data(), sub2.data());
    implicit_ql_pair(m, a1.data(), values1.data(), sub1.data(), a2.data(), values2.data(),
                     sub2.data());
}
