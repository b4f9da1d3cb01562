// symmetric.cpp -- the Cholesky factor and the eigen decomposition of
// symmetric.h.
#include "matrix/symmetric.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "support/work_meter.h"

namespace {

using idx = std::size_t;

// Householder reduction of the symmetric m x m matrix in V (row-major, read
// from the lower triangle) to tridiagonal form: on return V holds the
// orthogonal transformation, d the diagonal and e the subdiagonal (e[i]
// below d[i], e[0] = 0).  The classical algorithm (EISPACK's tred2).
void householder_tridiagonal(int n, double* V, double* d, double* e) {
    auto v = [V, n](int i, int j) -> double& { return V[static_cast<idx>(i) * n + j]; };
    for (int j = 0; j < n; ++j) d[j] = v(n - 1, j);
    for (int i = n - 1; i > 0; --i) {
        double scale = 0.0, h = 0.0;
        for (int k = 0; k < i; ++k) scale += std::fabs(d[k]);
        if (scale == 0.0) {
            e[i] = d[i - 1];
            for (int j = 0; j < i; ++j) {
                d[j] = v(i - 1, j);
                v(i, j) = 0.0;
                v(j, i) = 0.0;
            }
        } else {
            // The Householder vector of row i, scaled.
            for (int k = 0; k < i; ++k) {
                d[k] /= scale;
                h += d[k] * d[k];
            }
            double f = d[i - 1];
            double g = std::sqrt(h);
            if (f > 0.0) g = -g;
            e[i] = scale * g;
            h -= f * g;
            d[i - 1] = f - g;
            for (int j = 0; j < i; ++j) e[j] = 0.0;
            // The similarity transformation applied to the remaining rows.
            for (int j = 0; j < i; ++j) {
                f = d[j];
                v(j, i) = f;
                g = e[j] + v(j, j) * f;
                for (int k = j + 1; k <= i - 1; ++k) {
                    g += v(k, j) * d[k];
                    e[k] += v(k, j) * f;
                }
                e[j] = g;
            }
            f = 0.0;
            for (int j = 0; j < i; ++j) {
                e[j] /= h;
                f += e[j] * d[j];
            }
            const double hh = f / (h + h);
            for (int j = 0; j < i; ++j) e[j] -= hh * d[j];
            for (int j = 0; j < i; ++j) {
                f = d[j];
                g = e[j];
                for (int k = j; k <= i - 1; ++k) v(k, j) -= (f * e[k] + g * d[k]);
                d[j] = v(i - 1, j);
                v(i, j) = 0.0;
            }
        }
        d[i] = h;
    }
    // Accumulation of the transformations.
    for (int i = 0; i < n - 1; ++i) {
        v(n - 1, i) = v(i, i);
        v(i, i) = 1.0;
        const double h = d[i + 1];
        if (h != 0.0) {
            for (int k = 0; k <= i; ++k) d[k] = v(k, i + 1) / h;
            for (int j = 0; j <= i; ++j) {
                double g = 0.0;
                for (int k = 0; k <= i; ++k) g += v(k, i + 1) * v(k, j);
                for (int k = 0; k <= i; ++k) v(k, j) -= g * d[k];
            }
        }
        for (int k = 0; k <= i; ++k) v(k, i + 1) = 0.0;
    }
    for (int j = 0; j < n; ++j) {
        d[j] = v(n - 1, j);
        v(n - 1, j) = 0.0;
    }
    v(n - 1, n - 1) = 1.0;
    e[0] = 0.0;
}

// Eigenvalues (into d) and eigenvectors (V times the rotations: V's columns)
// of the tridiagonal matrix of householder_tridiagonal(), by the QL method
// with implicit shifts (EISPACK's tql2).  At most 60 iterations per
// eigenvalue.
void implicit_ql(int n, double* V, double* d, double* e) {
    auto v = [V, n](int i, int j) -> double& { return V[static_cast<idx>(i) * n + j]; };
    for (int i = 1; i < n; ++i) e[i - 1] = e[i];
    e[n - 1] = 0.0;
    double f = 0.0, tst1 = 0.0;
    const double eps = 2.220446049250313e-16;
    for (int l = 0; l < n; ++l) {
        // The first negligible subdiagonal element from l on.
        tst1 = std::fmax(tst1, std::fabs(d[l]) + std::fabs(e[l]));
        int m = l;
        while (m < n - 1 && !(std::fabs(e[m]) <= eps * tst1)) ++m;
        if (m > l) {
            for (int iter = 0; iter < 60; ++iter) {
                // The shift from the leading 2 x 2 block.
                double g = d[l];
                double p = (d[l + 1] - g) / (2.0 * e[l]);
                double r = std::sqrt(p * p + 1.0);
                if (p < 0.0) r = -r;
                d[l] = e[l] / (p + r);
                d[l + 1] = e[l] * (p + r);
                const double dl1 = d[l + 1];
                double h = g - d[l];
                for (int i = l + 2; i < n; ++i) d[i] -= h;
                f += h;
                // The implicit QL sweep from m up to l.
                p = d[m];
                double c = 1.0, c2 = 1.0, c3 = 1.0, s = 0.0, s2 = 0.0;
                const double el1 = e[l + 1];
                for (int i = m - 1; i >= l; --i) {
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
                        h = v(k, i + 1);
                        v(k, i + 1) = s * v(k, i) + c * h;
                        v(k, i) = c * v(k, i) - s * h;
                    }
                }
                p = -s * s2 * c3 * el1 * e[l] / dl1;
                e[l] = s * p;
                d[l] = c * p;
                if (!(std::fabs(e[l]) > eps * tst1)) break;
            }
        }
        d[l] = d[l] + f;
        e[l] = 0.0;
    }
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
    for (double x : a)
        if (!std::isfinite(x)) {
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
    eigen_in_place(a1, m, values1, sub1);
    eigen_in_place(a2, m, values2, sub2);
}
