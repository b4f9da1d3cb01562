// engine.h -- the fitting engine: the mean-model functions, the
// independence model, the scale estimate and the .C entry point.
#ifndef ORBEK_ENGINE_ENGINE_H
#define ORBEK_ENGINE_ENGINE_H

#include "correlation/correlation.h"
#include "matrix/matrix.h"

// ---------------------------------------------------------------------------
// Mean-model functions
// ---------------------------------------------------------------------------

// Declarations laid out by hand, their comments aligned:
// clang-format off
double dident(double x);
double const1(double x);
double alogit(double x);
double alogitxcomp(double x);
double muxcomp(double x);
double recip(double x);
double nqrecip(double x);
double square(double x);
double reciproot(double x);
double qrecip(double x);
double ql_constv(double y, double mu);
double ql_bincomplv(double y, double mu);
double ql_identv(double y, double mu);
double ql_quadrv(double y, double mu);

// Further links, variance function and quasi-likelihoods (codes 5 onwards),
// clamped as R's make.link() and family objects clamp them.
double linkinv_log(double eta);        // max(exp(eta), eps)
double mu_eta_log(double eta);         // max(exp(eta), eps)
double linkinv_logit(double eta);      // exp(eta) / (1 + exp(eta)), eta beyond +-30 clamped
double mu_eta_logit(double eta);       // eps for |eta| > 30
double linkinv_probit(double eta);     // pnorm(eta), eta clamped to +-8.1259
double mu_eta_probit(double eta);      // max(dnorm(eta), eps)
double linkinv_cauchit(double eta);    // pcauchy(eta), eta clamped to +-1.43e15
double mu_eta_cauchit(double eta);     // max(dcauchy(eta), eps)
double linkinv_cloglog(double eta);    // 1 - exp(-exp(eta)) inside [eps, 1 - eps]
double mu_eta_cloglog(double eta);     // max(exp(eta) exp(-exp(eta)), eps)
double mu_eta_sqrt(double eta);        // 2 eta (the inverse link is `square`)
double linkinv_invsquare(double eta);  // 1 / sqrt(eta), link 1/mu^2
double mu_eta_invsquare(double eta);   // -1 / (2 eta^1.5)
double cube(double x);                 // x^3, variance of the inverse Gaussian
double ql_binomial(double y, double mu);  // y log(mu) + (1 - y) log(1 - mu)
double ql_poisson(double y, double mu);   // y log(mu) - mu
double ql_cubev(double y, double mu);     // -y / (2 mu^2) + 1 / mu
double var_negbin(double mu, double theta);            // mu + mu^2 / theta
double ql_negbin(double y, double mu, double theta);   // y log(mu / (mu + theta)) + theta log(theta / (mu + theta))

// ---------------------------------------------------------------------------
// Independence model and the scale estimate
// ---------------------------------------------------------------------------

matrix zeralp(const matrix& e, const matrix& id, const matrix& t, double scale, int p,
              const matrix& a0, double s, int g);
matrix mident(const matrix& a, int n, const matrix& tj);
double LZ_scalefun(const matrix& e, const matrix& id, const matrix& t, int p);

// ---------------------------------------------------------------------------
// The .C entry point: 34 pointers to host arrays (see engine/engine.cpp).
// ---------------------------------------------------------------------------

extern "C" void orbek_engine(
    int* n_obs, int* n_coef, int* n_alpha, double* x, double* y, double* id,
    double* times, double* beta_start, double* beta_out, int* max_iter, double* tol,
    int* family, int* corr_model, double* alpha_start, double* alpha_out,
    double* scale_out, double* naive_var_out, double* robust_var_out,
    double* ee_out_1, double* ee_out_2, double* ee_out_3, double* secant_tol,
    int* secant_gate, int* verbose, double* grid_lo, double* grid_hi, int* grid_n,
    double* secant_step, double* weights, double* quad_form_out,
    double* info_crit_out, void* unused, double* offset, int* fix_scale);
// clang-format on

#endif  // ORBEK_ENGINE_ENGINE_H
