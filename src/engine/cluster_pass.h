// cluster_pass.h -- the per-cluster work of one scoring iteration.
//
// For cluster j (rows first .. first + n - 1 of the data, read in place) at
// coefficients beta, with eta = X_j beta + O_j, mu = h(eta), delta = d(eta),
// s = 1/sqrt(V(mu) W_j):
//   D = diag(s) diag(delta) X_j   (n x p),    e = diag(s) (Y_j - mu)   (n),
// and, with R the cluster's inverse working correlation,
//   H += (D' R) D,  G += (D' R) e,  quad += ((e' R) e)(0, 0),
//   M += ((((D' R) e) e') R) D.
// These are written as the loops that the matrix operations would run, in the
// same order, into scratch storage reused from one cluster to the next: every
// sum starts at 0 and adds its terms in increasing order, as operator* does,
// so the results are those of the matrix expressions bit for bit.
#ifndef ORBEK_ENGINE_CLUSTER_PASS_H
#define ORBEK_ENGINE_CLUSTER_PASS_H

#include <cstddef>
#include <vector>

#include "engine/fit.h"
#include "engine/models.h"
#include "orbek.h"

class cluster_pass {
public:
    cluster_pass(const fit_data& data, const family_fns& fam)
        : data_(data), fam_(fam), p_(data.p), a_(static_cast<size_t>(data.p)) {}

    // Fitted values, D and e of the cluster of n rows from row `first`; adds
    // its quasi-likelihood (terms in row order from 0) to Q.
    void prepare(int first, int n, const matrix& beta, double& Q) {
        const int p = p_;
        const size_t N = static_cast<size_t>(data_.n);
        n_ = n;
        D_.resize(static_cast<size_t>(n) * p);
        e_.resize(static_cast<size_t>(n));
        double qsum = 0.0;
        for (int i = 0; i < n; ++i) {
            const size_t row = static_cast<size_t>(first) + i;
            const double* xr = data_.x + row;  // column k at xr[k * N]
            double acc = 0.0;
            for (int k = 0; k < p; ++k) acc += xr[k * N] * beta.data[k];
            const double eta = acc + data_.offset[row];
            const double mu = fam_.h(eta);
            const double delta = fam_.d(eta);
            const double s = reciproot(data_.weights[row] * fam_.v(mu));
            double* di = D_.data() + static_cast<size_t>(i) * p;
            for (int k = 0; k < p; ++k) di[k] = (xr[k * N] * delta) * s;
            e_[i] = (data_.y[row] - mu) * s;
            qsum += fam_.q(data_.y[row], mu);
        }
        Q = Q + qsum;
    }

    int size() const { return n_; }
    // D (n x p, row-major) and e (n) of the prepared cluster.
    const double* D() const { return D_.data(); }
    const double* e() const { return e_.data(); }

    // Adds the prepared cluster's terms with inverse working correlation R
    // (n x n; code 30 when it has another shape).
    void accumulate(const matrix& R, matrix& H, matrix& G, matrix& M, double& quad) {
        const int n = n_, p = p_;
        if (R.rows != n || R.cols != n) kelim_fail(30);
        const double* D = D_.data();
        const double* e = e_.data();
        const double* r = R.data;
        // DtR = D' R (p x n).
        DtR_.resize(static_cast<size_t>(p) * n);
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < n; ++j) {
                double acc = 0.0;
                for (int k = 0; k < n; ++k)
                    acc += D[static_cast<size_t>(k) * p + i] * r[static_cast<size_t>(k) * n + j];
                DtR_[static_cast<size_t>(i) * n + j] = acc;
            }
        const double* dtr = DtR_.data();
        // H += DtR D;  a = DtR e;  G += a.
        for (int i = 0; i < p; ++i) {
            const double* row = dtr + static_cast<size_t>(i) * n;
            for (int j = 0; j < p; ++j) {
                double acc = 0.0;
                for (int k = 0; k < n; ++k) acc += row[k] * D[static_cast<size_t>(k) * p + j];
                H.data[static_cast<size_t>(i) * p + j] = H.data[static_cast<size_t>(i) * p + j] + acc;
            }
            double acc = 0.0;
            for (int k = 0; k < n; ++k) acc += row[k] * e[k];
            a_[i] = acc;
            G.data[i] = G.data[i] + acc;
        }
        // quad += (e' R) e.
        double q = 0.0;
        for (int j = 0; j < n; ++j) {
            double acc = 0.0;
            for (int k = 0; k < n; ++k) acc += e[k] * r[static_cast<size_t>(k) * n + j];
            q += acc * e[j];
        }
        quad = quad + q;
        // M += ((a e') R) D, with a e' formed as a one-term product sum.
        B_.resize(static_cast<size_t>(p) * n);
        C_.resize(static_cast<size_t>(p) * n);
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < n; ++j) B_[static_cast<size_t>(i) * n + j] = 0.0 + a_[i] * e[j];
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < n; ++j) {
                double acc = 0.0;
                for (int k = 0; k < n; ++k)
                    acc += B_[static_cast<size_t>(i) * n + k] * r[static_cast<size_t>(k) * n + j];
                C_[static_cast<size_t>(i) * n + j] = acc;
            }
        for (int i = 0; i < p; ++i)
            for (int j = 0; j < p; ++j) {
                double acc = 0.0;
                for (int k = 0; k < n; ++k)
                    acc += C_[static_cast<size_t>(i) * n + k] * D[static_cast<size_t>(k) * p + j];
                M.data[static_cast<size_t>(i) * p + j] = M.data[static_cast<size_t>(i) * p + j] + acc;
            }
    }

    // A rough count of the floating-point work of accumulate() for a cluster
    // of n rows, for the interrupt budget.
    double work(int n) const {
        const double nn = static_cast<double>(n), pp = static_cast<double>(p_);
        return 2.0 * nn * nn * pp + 2.0 * nn * pp * pp + nn * nn;
    }

private:
    const fit_data& data_;
    const family_fns& fam_;
    int p_, n_ = 0;
    std::vector<double> D_, e_, DtR_, B_, C_, a_;
};

#endif  // ORBEK_ENGINE_CLUSTER_PASS_H
