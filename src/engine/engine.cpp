// engine.cpp -- orbek_engine, the .C entry point: one GEE fit by Fisher
// scoring.
//
// Model.  Cluster j has responses Y_j (n_j x 1), design X_j (n_j x p),
// offset O_j, variance multipliers W_j and times T_j.  With eta = X beta + O,
// mu = h(eta), delta = dmu/deta, v = V(mu) * W and s = 1/sqrt(v):
//   D_j = diag(s) diag(delta) X_j,      e_j = diag(s) (Y_j - mu_j),
//   R_j = inverse working correlation of the cluster,
//   H   = sum_j D_j' R_j D_j            (information),
//   G   = sum_j D_j' R_j e_j            (score),
//   M   = sum_j D_j' R_j e_j e_j' R_j D_j (middle of the sandwich),
// and the step is beta += H^-1 G.  After the last iteration
//   naive = scale * H^-1,   robust = H^-1 M H^-1.
// The grouping of every product below is fixed: it determines the floating-
// point results, which must not change from one build of this code to the
// next.
//
// Failures.  The fit runs under a kelim_scope, so a library error is thrown,
// every matrix is released, and only then is the code reported to R with
// Rf_error.  Nothing is written to the output arrays unless the fit
// completes.
#include <R_ext/Error.h>
#include <R_ext/Print.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <vector>

#include "engine/models.h"
#include "matrix/kelim.h"

namespace {

struct block_array {
    std::unique_ptr<matrix[]> blocks;
    explicit block_array(matrix* b) : blocks(b) {}
    const matrix& operator[](int j) const { return blocks[j]; }
};

// Everything the outputs need, gathered before any output array is written.
struct fit_result {
    matrix beta;
    matrix P;
    double alpha = 0.0, scale = 0.0, quad = 0.0, aux1 = 0.0, aux2 = 0.0, aux3 = 0.0;
    double info_crit = 0.0;
    int iterations = 0;
    matrix naive, robust;
};

struct call_args {
    int n, p, n_alpha;
    const double *x, *y, *id, *times, *beta_start, *alpha_start, *weights, *offset;
    int max_iter;
    double tol;
    int family, corr_code;
    double secant_tol;
    int secant_gate, verbose;
    double grid_lo, grid_hi;
    int grid_n;
    double secant_step;
    int fix_scale;
};

// Per-observation s = 1/sqrt(V(mu) * W).
matrix inverse_sd(const family_fns& fam, const matrix& mu, const matrix& w) {
    return apply_elwise(mult_like_S(apply_elwise(mu, fam.v), w), reciproot);
}

// The per-cluster work of one iteration, written as the loops that the
// matrix operations would run, in the same order, into scratch storage that
// is reused from one cluster to the next.  The results are those of
//   eta = X_j beta + O_j,  mu = h(eta),  delta = d(eta),
//   s = reciproot(V(mu) * W_j),  D = (X_j * delta) * s,  e = (Y_j - mu) * s,
//   H += (D' R) D,  G += (D' R) e,  quad += ((e' R) e)(0, 0),
//   M += ((((D' R) e) e') R) D,
// bit for bit: every sum starts at 0 and adds its terms in increasing order,
// as operator* does.
class cluster_pass {
public:
    explicit cluster_pass(int p) : p_(p), a_(static_cast<size_t>(p)) {}

    // Fitted values, D and e of one cluster; adds its quasi-likelihood to Q
    // and returns the cluster's inverse working correlation.
    matrix prepare(const family_fns& fam, const matrix& Xj, const matrix& Yj,
                   const matrix& Wj, const matrix& Oj, const matrix& beta, double& Q,
                   invbuild_fn inverse, const matrix& param, const matrix& Tj) {
        const int n = Yj.rows, p = p_;
        n_ = n;
        D_.resize(static_cast<size_t>(n) * p);
        e_.resize(n);
        double qsum = 0.0;
        for (int i = 0; i < n; ++i) {
            const double* xi = Xj.data + static_cast<size_t>(i) * p;
            double acc = 0.0;
            for (int k = 0; k < p; ++k) acc += xi[k] * beta.data[k];
            const double eta = acc + Oj.data[i];
            const double mu = fam.h(eta);
            const double delta = fam.d(eta);
            const double s = reciproot(Wj.data[i] * fam.v(mu));
            double* di = D_.data() + static_cast<size_t>(i) * p;
            for (int k = 0; k < p; ++k) di[k] = (xi[k] * delta) * s;
            e_[i] = (Yj.data[i] - mu) * s;
            qsum += fam.q(Yj.data[i], mu);
        }
        Q = Q + qsum;
        return inverse(param, n, Tj);
    }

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

private:
    int p_, n_ = 0;
    std::vector<double> D_, e_, DtR_, B_, C_, a_;
};

fit_result fit(const call_args& a, const family_fns& fam, const corr_model& model) {
    const int p = a.p;
    fit_result out;

    // Set-up.
    matrix X = from_S(a.x, a.n, p);
    matrix Y = from_S(a.y, a.n, 1);
    matrix ID = from_S(a.id, a.n, 1);
    matrix T = from_S(a.times, a.n, 1);
    matrix W = from_S(a.weights, a.n, 1);
    matrix O = from_S(a.offset, a.n, 1);
    matrix beta = from_S(a.beta_start, p, 1);
    matrix A0 = from_S(a.alpha_start, a.n_alpha, 1);
    double alpha = A0.data[0];

    const int K = cluscount(ID);
    block_array Xb(split(X, ID));
    block_array Yb(split(Y, ID));
    block_array Tb(split(T, ID));
    block_array Wb(split(W, ID));
    block_array Ob(split(O, ID));

    matrix H = newmat(p, p), G = newmat(p, 1), M = newmat(p, p);
    matrix P;
    double scale = 0.0, Q = 0.0, quad = 0.0, aux1 = 0.0, aux2 = 0.0, aux3 = 0.0;
    int iter = 0;

    // The loop test with a starting convergence value of 1.0: no iteration at
    // all when tol >= 1 or max_iter <= 0.
    double conv = 1.0;
    while (conv > a.tol && iter < a.max_iter) {
        // Whole sample: residuals for the scale and the correlation step.
        matrix eta = X * beta + O;
        matrix mu = apply_elwise(eta, fam.h);
        matrix r = Y - mu;
        matrix e = mult_like_S(r, inverse_sd(fam, mu, W));

        scale = LZ_scalefun(e, ID, T, p);
        if (a.fix_scale == 1 || model.unit_scale) scale = 1.0;

        const matrix& resid = model.raw_residuals ? r : e;
        if (model.closed_form) {
            P = model.closed_form(resid, ID, T, scale, p, A0, a.secant_tol, a.secant_gate);
        } else {
            P = vra_secant_solve(model.estimate, resid, ID, T, scale, p, mat11(alpha),
                                 a.grid_lo, a.grid_hi, a.grid_n, a.secant_step,
                                 a.secant_tol, a.secant_gate);
        }
        alpha = P.data[0];
        if (model.markov_transform) alpha = 2.0 * alpha / (alpha * alpha + 1.0);
        if (model.reports_aux) {
            aux1 = P.data[1 * P.cols];
            aux2 = P.data[2 * P.cols];
            aux3 = P.data[3 * P.cols];
        }

        H = newmat(p, p);
        G = newmat(p, 1);
        M = newmat(p, p);
        Q = 0.0;
        quad = 0.0;
        ++iter;
        if (a.verbose != 0) Rprintf("starting iter %d\n", iter);

        const matrix alpha11 = mat11(alpha);
        const matrix& param = model.whole_parameter ? P : alpha11;
        cluster_pass pass(p);
        for (int j = 0; j < K; ++j) {
            const matrix Rj = pass.prepare(fam, Xb[j], Yb[j], Wb[j], Ob[j], beta, Q,
                                           model.inverse, param, Tb[j]);
            pass.accumulate(Rj, H, G, M, quad);
        }

        matrix delta = sweep(H) * G;
        conv = matmaxabs(delta);
        beta = beta + delta;
    }

    // Outputs.
    matrix Hinv = sweep(H);
    const double t = trace(M * Hinv);
    const double N = static_cast<double>(a.n);
    out.info_crit = a.family == 1 ? N * std::log(-2.0 * Q / N) + 2.0 * t
                                  : -2.0 * Q + 2.0 * t;
    out.naive = scale * Hinv;
    out.robust = (Hinv * M) * Hinv;
    out.beta = std::move(beta);
    out.P = std::move(P);
    out.alpha = alpha;
    out.scale = scale;
    out.quad = quad;
    out.aux1 = aux1;
    out.aux2 = aux2;
    out.aux3 = aux3;
    out.iterations = iter;
    return out;
}

}  // namespace

extern "C" void orbek_engine(
    int* n_obs, int* n_coef, int* n_alpha, double* x, double* y, double* id,
    double* times, double* beta_start, double* beta_out, int* max_iter, double* tol,
    int* family, int* corr_model_code, double* alpha_start, double* alpha_out,
    double* scale_out, double* naive_var_out, double* robust_var_out,
    double* ee_out_1, double* ee_out_2, double* ee_out_3, double* secant_tol,
    int* secant_gate, int* verbose, double* grid_lo, double* grid_hi, int* grid_n,
    double* secant_step, double* weights, double* quad_form_out,
    double* info_crit_out, void* /* position 32: never used */, double* offset,
    int* fix_scale) {
    // Reject unserved codes before any work; nothing is written.
    const family_fns* fam = family_for(*family);
    if (!fam)
        Rf_error("orbek_engine: 'family' must be a code from 1 to 4, not %d", *family);
    const corr_model* model = corr_model_for(*corr_model_code);
    if (!model)
        Rf_error("orbek_engine: 'corr_model' must be a code from 1 to 8, not %d",
                 *corr_model_code);

    char message[256] = "";
    {
        const call_args args{*n_obs,      *n_coef,    *n_alpha,   x,
                             y,           id,         times,      beta_start,
                             alpha_start, weights,    offset,     *max_iter,
                             *tol,        *family,    *corr_model_code, *secant_tol,
                             *secant_gate, *verbose,  *grid_lo,   *grid_hi,
                             *grid_n,     *secant_step, *fix_scale};
        try {
            kelim_scope throwing;
            fit_result r = fit(args, *fam, *model);

            to_S(r.beta, beta_out);
            if (model->whole_parameter)
                to_S(r.P, alpha_out);
            else
                *alpha_out = r.alpha;
            *scale_out = r.scale;
            to_S(r.naive, naive_var_out);
            to_S(r.robust, robust_var_out);
            *max_iter = r.iterations;
            *ee_out_1 = r.aux1;
            *ee_out_2 = r.aux2;
            *ee_out_3 = r.aux3;
            *secant_gate = 0;
            *quad_form_out = r.quad;
            *info_crit_out = r.info_crit;
        } catch (const kelim_error& e) {
            std::snprintf(message, sizeof message, "orbek_engine: error code %d (%s)",
                          e.code, kelim_condition(e.code));
        } catch (const std::bad_alloc&) {
            std::snprintf(message, sizeof message, "orbek_engine: out of memory");
        } catch (const std::exception& e) {
            std::snprintf(message, sizeof message, "orbek_engine: %s", e.what());
        } catch (...) {
            std::snprintf(message, sizeof message, "orbek_engine: unexpected failure");
        }
    }
    // Every C++ object of the fit is gone by now; Rf_error may jump.
    if (message[0] != '\0') Rf_error("%s", message);
}
