// influence.h -- per-cluster quantities of a fitted GEE model: leverages,
// small-sample corrections of the sandwich, one-step cluster deletions.
//
// Everything is computed where the engine formed its covariances: at the
// coefficients beta of the last iteration (before its step), with that
// iteration's correlation parameter and scale.  For cluster i, with D_i and
// e_i the engine's standardised derivative matrix and residuals
// (cluster_pass::prepare) and R_i the inverse working correlation (the
// model's inverse builder):
//
//   H   = sum_i D_i' R_i D_i,     u_i = D_i' R_i e_i,
//   M   = sum_i u_i u_i'          robust = (H^-1 M) H^-1,  naive = scale H^-1,
//   P_i = D_i H^-1 D_i' R_i       (n_i x n_i; its diagonal: the leverages).
//
// The corrected scores replace e_i by f(I - P_i) e_i:
//   Mancl-DeRouen       f(x) = x^-1,
//   Kauermann-Carroll   f(x) = x^-1/2, the principal inverse square root.
// I - P_i is not symmetric, but with R_i = F F' it is similar to the
// symmetric matrix I - Ht_i, Ht_i = F' D_i H^-1 D_i' F:
//   I - P_i = F'^-1 (I - Ht_i) F',  so  f(I - P_i) = F'^-1 f(I - Ht_i) F'
// for every f defined on the spectrum, and the corrected score is
//   D_i' R_i f(I - P_i) e_i = Dt' f(I - Ht_i) et,   Dt = F' D_i, et = F' e_i.
// The eigenvalues of Ht_i lie in [0, 1] (Ht_i = B B' with B'B <= I since
// H >= D_i' R_i D_i), so the principal f exists unless one of them is 1
// (a leverage of 1: I - P_i is singular).  The result does not depend on
// the factor F.  Ht_i has rank at most p, and its nonzero eigenvalues are
// those of the p x p matrix S_i = L' G_i L, G_i = D_i' R_i D_i, H^-1 = L L'.
// With S_i = W diag(lambda) W' (Woodbury):
//   Dt' f(I - Ht_i) et = u_i + G_i L W diag(g(lambda)) W' L' u_i,
//   g(l) = (f(1 - l) - 1) / l:  1 / (1 - l) for Mancl-DeRouen,
//                               1 / (s (1 + s)), s = sqrt(1 - l), for K-C.
// The eigenproblem is solved in whichever of the two spaces is smaller: the
// p x p S_i (clusters of p or more rows), or the n_i x n_i Ht_i with F the
// Cholesky factor of R_i (smaller clusters).
//
// Whitened rows: with R_i = F F', F lower triangular (Cholesky), the rows of
// Dt = F' D_i and et = F' e_i: Dt' Dt = G_i and Dt' et = u_i, so the
// cluster is an ordinary least-squares block with identity weights.
//
// Fay-Graubard: u_i scaled element-wise by (1 - min(0.75, [G_i H^-1]_jj))^-1/2.
// One-step deletion: Delta_i = H^-1 u_i^MD (beta - beta_(-i) to first order);
// Cook's distance Delta_i' H Delta_i / (p scale); jackknife
// (K - p) / K sum_i (Delta_i - mean)(Delta_i - mean)'.
// Each variance type V = (H^-1 M_type) H^-1, grouped as the robust one.
#ifndef ORBEK_ENGINE_INFLUENCE_H
#define ORBEK_ENGINE_INFLUENCE_H

#include <vector>

#include "engine/engine.h"
#include "engine/fit.h"
#include "engine/models.h"

struct influence_request {
    bool leverage = false;      // diag(P_i) per observation
    bool whitened = false;      // F' D_i and F' e_i per observation
    bool corrected = false;     // Mancl-DeRouen, jackknife, Delta_i, Cook's distances
    bool kauermann = false;     // Kauermann-Carroll
    bool fay_graubard = false;  // Fay-Graubard
    // A leverage (eigenvalue of Ht_i) above 1 - singular_tol makes I - P_i
    // singular for the corrections that need its inverse or inverse root.
    double singular_tol = 1e-10;
    // Threads of the two passes; the results are the same bits on any number.
    int threads = 1;
    // Storage of the caller (the host's vectors) for the leverages (N), the
    // clusters' leverage sums (K), the one-step deletions (K x p column by
    // column: element a of Delta_j at delta[a K + j]) and Cook's distances
    // (K) of the request: each written once, by the thread that forms it.
    // Null: the result's own vectors hold them.  After a singular cluster
    // the caller's storage holds part of the values.
    struct storage {
        double* leverage = nullptr;
        double* cluster_leverage = nullptr;
        double* delta = nullptr;
        double* cooks = nullptr;
    } into;
    // With qic_beta (p; the fit's final coefficients) and qic_prior (N, the
    // prior weights), QIC's sums at qic_beta too (run_qic), over the same
    // partition of the clusters, whatever else the pass could form.
    const double* qic_beta = nullptr;
    const double* qic_prior = nullptr;
    // The fit's sums of its last cluster pass at beta (fit_result's H, G, M
    // and quad; H, G and M column by column, as the host holds them), when
    // the caller has them: the first pass, which would form the same bits,
    // is not made, and Q is NaN.
    const double* fit_sums = nullptr;
};

// The sums of QIC at the coefficients beta (p x 1; the fit's final ones),
// over the rows of `data` with the prior weights w (N):
//   quasi = sum_r w_r q(y_r, mu_r),
//   omega = sum_r w_r h'(eta_r)^2 / V(mu_r) x_r x_r'   (p x p),
// the quasi-likelihood and the information under independence at unit
// scale, mu_r = h(eta_r) with the family's functions.  Each is a canonical
// block sum over the clusters of data.id (support/block_sums.h; a cluster's
// rows added in order), so the same bits on any number of threads.
struct qic_result {
    double quasi = 0.0;
    matrix omega;
};

struct influence_result {
    matrix H, G, M;        // information, score, middle matrix (as the engine's)
    double Q = 0.0, quad = 0.0;
    int clusters = 0;      // K
    matrix naive, robust;  // scale H^-1 and (H^-1 M) H^-1
    matrix mancl, kauermann, fay, jackknife;  // p x p, when requested
    // N, when requested (and not into the caller's storage, as the next three).
    std::vector<double> leverage;
    // K, with the leverages: each cluster's leverages added in row order from 0.
    std::vector<double> cluster_leverage;
    // N x p and N, when requested; NaN in the rows of a cluster whose inverse
    // working correlation is not positive definite.
    matrix whitened_x;
    std::vector<double> whitened_e;
    matrix delta;                  // K x p one-step deletions, with `corrected`
    std::vector<double> cooks;     // K, with `corrected`
    qic_result qic;                // with request.qic_beta
    // The first cluster (from 0) with a leverage of 1 when a correction that
    // needs (I - P_i)^-1 was requested; -1 otherwise.  When set, only H, G,
    // M, Q, quad, naive, robust and qic are filled.
    int singular_cluster = -1;
    // The information matrix is singular or not positive definite (a pivot
    // of its inverse not positive relative to its diagonal, isweep_pd): no
    // leverage or correction could be formed (only H, G, M, Q, quad, naive,
    // robust and qic are filled).
    bool information_not_pd = false;
};

// The pass over the clusters at beta (p x 1) with the correlation parameter
// `param` (the whole parameter matrix for models with whole_parameter,
// else 1 x 1) and the scale.  With an empty request only the first pass
// runs (H, G, M at beta: what a score test needs).  Throws as run_fit does;
// the caller holds the kelim_scope.
influence_result run_influence(const fit_data& data, const matrix& beta, const matrix& param,
                               double scale, const family_fns& fam, const corr_model& model,
                               const influence_request& request);

// QIC's sums alone (above).
qic_result run_qic(const fit_data& data, const matrix& beta, const double* prior,
                   const family_fns& fam, int threads);

#endif  // ORBEK_ENGINE_INFLUENCE_H
