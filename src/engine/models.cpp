// models.cpp -- the family and correlation dispatch tables.
#include "engine/models.h"

#include <cmath>

namespace {

double exp_link(double x) { return std::exp(x); }

// The regions of the links (eta) and of the variance functions (mu); a pair
// is valid where both hold, neither value being NaN or infinite.
bool eta_finite(double eta) { return std::isfinite(eta); }
bool eta_nonzero(double eta) { return std::isfinite(eta) && eta != 0.0; }  // inverse
bool eta_positive(double eta) { return std::isfinite(eta) && eta > 0.0; }  // sqrt, 1/mu^2
bool mu_finite(double mu) { return std::isfinite(mu); }                    // constant
bool mu_unit(double mu) { return mu > 0.0 && mu < 1.0; }                   // mu(1 - mu)
bool mu_positive(double mu) { return std::isfinite(mu) && mu > 0.0; }      // mu, mu^2, mu^3

template <bool (*Eta)(double), bool (*Mu)(double)>
bool in_region(double eta, double mu) {
    return Eta(eta) && Mu(mu);
}

// One row per pair (variance function, link).  Codes 1-4 are the canonical
// families with their original functions.  The links of codes 1-3 map every
// finite eta into the region of their variance function, and these rows
// have no region test; the reciprocal link of code 4 gives negative means
// for negative eta, so its row has the test (and a step that leaves the
// region is halved; a step that stays inside is untouched).  The further
// codes take the variance functions in turn (constant, mu(1 - mu), mu, mu^2,
// mu^3), each with the links identity, log, inverse, logit, probit, cauchit,
// cloglog, sqrt and 1/mu^2 that codes 1-4 do not already give it.  The
// quasi-likelihood follows the variance function.  Codes 46-48 are the
// negative binomial variance mu + mu^2 / theta with the links log, identity
// and sqrt.  R/family.R holds the same table.
// clang-format off
#define ROW(h, d, v, q, eta, mu) {h, d, v, q, in_region<eta, mu>}
#define NB_ROW(h, d, eta) \
    {h, d, nullptr, nullptr, in_region<eta, mu_positive>, nullptr, var_negbin, ql_negbin}
const family_fns families[] = {
    {dident, const1, const1, ql_constv, nullptr, const1},          // 1 constant, identity
    {alogit, alogitxcomp, muxcomp, ql_bincomplv, nullptr, muxcomp}, // 2 mu(1-mu), logit
    {exp_link, exp_link, dident, ql_identv, nullptr, dident},      // 3 mu, log
    {recip, nqrecip, square, ql_quadrv, in_region<eta_nonzero, mu_positive>},  // 4 mu^2, inverse
    // variance constant
    ROW(linkinv_log, mu_eta_log, const1, ql_constv, eta_finite, mu_finite),              // 5 log
    ROW(recip, nqrecip, const1, ql_constv, eta_nonzero, mu_finite),                      // 6 inverse
    ROW(linkinv_logit, mu_eta_logit, const1, ql_constv, eta_finite, mu_finite),          // 7 logit
    ROW(linkinv_probit, mu_eta_probit, const1, ql_constv, eta_finite, mu_finite),        // 8 probit
    ROW(linkinv_cauchit, mu_eta_cauchit, const1, ql_constv, eta_finite, mu_finite),      // 9 cauchit
    ROW(linkinv_cloglog, mu_eta_cloglog, const1, ql_constv, eta_finite, mu_finite),      // 10 cloglog
    ROW(square, mu_eta_sqrt, const1, ql_constv, eta_positive, mu_finite),                // 11 sqrt
    ROW(linkinv_invsquare, mu_eta_invsquare, const1, ql_constv, eta_positive, mu_finite),  // 12 1/mu^2
    // variance mu(1 - mu)
    ROW(dident, const1, muxcomp, ql_binomial, eta_finite, mu_unit),                      // 13 identity
    ROW(linkinv_log, mu_eta_log, muxcomp, ql_binomial, eta_finite, mu_unit),             // 14 log
    ROW(recip, nqrecip, muxcomp, ql_binomial, eta_nonzero, mu_unit),                     // 15 inverse
    ROW(linkinv_probit, mu_eta_probit, muxcomp, ql_binomial, eta_finite, mu_unit),       // 16 probit
    ROW(linkinv_cauchit, mu_eta_cauchit, muxcomp, ql_binomial, eta_finite, mu_unit),     // 17 cauchit
    ROW(linkinv_cloglog, mu_eta_cloglog, muxcomp, ql_binomial, eta_finite, mu_unit),     // 18 cloglog
    ROW(square, mu_eta_sqrt, muxcomp, ql_binomial, eta_positive, mu_unit),               // 19 sqrt
    ROW(linkinv_invsquare, mu_eta_invsquare, muxcomp, ql_binomial, eta_positive, mu_unit),  // 20 1/mu^2
    // variance mu
    ROW(dident, const1, dident, ql_poisson, eta_finite, mu_positive),                    // 21 identity
    ROW(recip, nqrecip, dident, ql_poisson, eta_nonzero, mu_positive),                   // 22 inverse
    ROW(linkinv_logit, mu_eta_logit, dident, ql_poisson, eta_finite, mu_positive),       // 23 logit
    ROW(linkinv_probit, mu_eta_probit, dident, ql_poisson, eta_finite, mu_positive),     // 24 probit
    ROW(linkinv_cauchit, mu_eta_cauchit, dident, ql_poisson, eta_finite, mu_positive),   // 25 cauchit
    ROW(linkinv_cloglog, mu_eta_cloglog, dident, ql_poisson, eta_finite, mu_positive),   // 26 cloglog
    ROW(square, mu_eta_sqrt, dident, ql_poisson, eta_positive, mu_positive),             // 27 sqrt
    ROW(linkinv_invsquare, mu_eta_invsquare, dident, ql_poisson, eta_positive, mu_positive),  // 28 1/mu^2
    // variance mu^2
    ROW(dident, const1, square, ql_quadrv, eta_finite, mu_positive),                     // 29 identity
    ROW(linkinv_log, mu_eta_log, square, ql_quadrv, eta_finite, mu_positive),            // 30 log
    ROW(linkinv_logit, mu_eta_logit, square, ql_quadrv, eta_finite, mu_positive),        // 31 logit
    ROW(linkinv_probit, mu_eta_probit, square, ql_quadrv, eta_finite, mu_positive),      // 32 probit
    ROW(linkinv_cauchit, mu_eta_cauchit, square, ql_quadrv, eta_finite, mu_positive),    // 33 cauchit
    ROW(linkinv_cloglog, mu_eta_cloglog, square, ql_quadrv, eta_finite, mu_positive),    // 34 cloglog
    ROW(square, mu_eta_sqrt, square, ql_quadrv, eta_positive, mu_positive),              // 35 sqrt
    ROW(linkinv_invsquare, mu_eta_invsquare, square, ql_quadrv, eta_positive, mu_positive),  // 36 1/mu^2
    // variance mu^3
    ROW(dident, const1, cube, ql_cubev, eta_finite, mu_positive),                        // 37 identity
    ROW(linkinv_log, mu_eta_log, cube, ql_cubev, eta_finite, mu_positive),               // 38 log
    ROW(recip, nqrecip, cube, ql_cubev, eta_nonzero, mu_positive),                       // 39 inverse
    ROW(linkinv_logit, mu_eta_logit, cube, ql_cubev, eta_finite, mu_positive),           // 40 logit
    ROW(linkinv_probit, mu_eta_probit, cube, ql_cubev, eta_finite, mu_positive),         // 41 probit
    ROW(linkinv_cauchit, mu_eta_cauchit, cube, ql_cubev, eta_finite, mu_positive),       // 42 cauchit
    ROW(linkinv_cloglog, mu_eta_cloglog, cube, ql_cubev, eta_finite, mu_positive),       // 43 cloglog
    ROW(square, mu_eta_sqrt, cube, ql_cubev, eta_positive, mu_positive),                 // 44 sqrt
    ROW(linkinv_invsquare, mu_eta_invsquare, cube, ql_cubev, eta_positive, mu_positive),  // 45 1/mu^2
    // variance mu + mu^2 / theta (negative binomial, theta given by the fit)
    NB_ROW(linkinv_log, mu_eta_log, eta_finite),      // 46 log
    NB_ROW(dident, const1, eta_finite),               // 47 identity
    NB_ROW(square, mu_eta_sqrt, eta_positive),        // 48 sqrt
};
#undef ROW
#undef NB_ROW
// clang-format on

// The independence and exchangeable estimators as sums and a finish
// (moment_split): no sums and the parameter 0; the exchangeable (S, M).
int no_sums(int) { return 0; }
int independence_finish(const double*, int, double, int, const matrix&, matrix& P) {
    P = mat11(0.0);
    return 0;
}
const moment_split independence_moments = {no_sums, nullptr, independence_finish, nullptr};

int exchangeable_width(int) { return 2; }
int exchangeable_block_sums(const matrix& e, const clusters& cl, const matrix&, int, int first,
                            int end, int threads, double* out) {
    exchangeable_sums(e, cl, first, end, threads, out);
    return 0;
}
int exchangeable_total(const double* total, int, double scale, int p, const matrix&, matrix& P) {
    P = mat11(exchangeable_finish(total, scale, p));
    return 0;
}
const moment_split exchangeable_moments = {exchangeable_width, exchangeable_block_sums,
                                           exchangeable_total, nullptr};

//                 closed_form estimate inverse  raw    unit   markov aux    whole
//                 closed_form_part  estimate_part  times
// (raw: y - mu to the correlation step; unit: scale fixed at 1; markov:
// alpha = 2a / (a*a + 1) of the root a; aux: rows 1..3 of the root search to
// ee_out_1..3; whole: all of P to the inverse builder and alpha_out; times:
// the inverse builder reads the cluster's times; then the value sums and
// screening forms of the estimating function, the inverse's structure, the
// moment sums of a fit over shards (0 for the root-search models, whose
// residual pass gives the scale alone), the estimating function's sums
// and finish, and the screening values' statistics and finish)
// clang-format off
const corr_model corr_models[] = {
    /* 1 independence */ {zeralp, nullptr, mident, false, false, false, false, false,
                          zeralp_part, nullptr, false, nullptr, nullptr, inverse_form::identity,
                          nullptr, false, false, &independence_moments},
    /* 2 exchangeable */ {LZ_exchalp, nullptr, exinv, false, false, false, false, false,
                          exchangeable_part, nullptr, false, nullptr, nullptr,
                          inverse_form::exchangeable, nullptr, false, false,
                          &exchangeable_moments},
    /* 3 Markov J */ {nullptr, UJ_fom_eval, fominv, false, false, false, true, false,
                      nullptr, markov_J_part, true, markov_J_value_sums,
                      markov_J_screen, inverse_form::markov, nullptr, false, false, nullptr,
                      markov_J_estimate_sums, 3, markov_J_finish, markov_screen_sums,
                      markov_J_screen_values},
    /* 4 Markov G */ {nullptr, UG_fom_eval, fominv, false, false, false, true, false,
                      nullptr, markov_G_part, true, markov_G_value_sums,
                      markov_G_screen, inverse_form::markov, nullptr, false, false, nullptr,
                      markov_G_estimate_sums, 1, markov_GQ_finish, markov_screen_sums,
                      markov_G_screen_values},
    /* 5 Markov Q */ {nullptr, UQ_fom_eval, fominv, false, false, true, false, false,
                      nullptr, markov_Q_part, true, markov_Q_value_sums,
                      markov_Q_screen, inverse_form::markov, nullptr, false, false, nullptr,
                      markov_Q_estimate_sums, 1, markov_GQ_finish, markov_screen_sums,
                      markov_Q_screen_values},
    /* 6 unstructured */ {Heidel_unstr, nullptr, unstrinv, false, false, false, false, true,
                          unstructured_part, nullptr, true, nullptr, nullptr, inverse_form::dense,
                          nullptr, false, false, &unstructured_moments},
    /* 7 equicorr */ {nullptr, UJ_equi_eval, exinv, false, false, false, true, false,
                      nullptr, equi_part, false, nullptr, equi_screen,
                      inverse_form::exchangeable, nullptr, false, false, nullptr,
                      equi_estimate_sums, 1, equi_finish},
    /* 8 equicorr raw */ {nullptr, UJ_equi_eval, exinv, true, true, false, false, false,
                          nullptr, equi_part, false, nullptr, equi_screen,
                          inverse_form::exchangeable, nullptr, false, false, nullptr, equi_estimate_sums, 1, equi_finish},
    /* 9 fixed */ {fixed_corr, nullptr, unstrinv, false, false, false, false, true,
                   nullptr, nullptr, true, nullptr, nullptr, inverse_form::dense, nullptr, false,
                   false, &fixed_moments},
    /* 10 stationary */ {Toep_stat, nullptr, statinv, false, false, false, false, true,
                         nullptr, nullptr, true, nullptr, nullptr, inverse_form::dense,
                         stationary_part, true, false, &stationary_moments},
    /* 11 nonstationary */ {Band_unstr, nullptr, unstrinv, false, false, false, false, true,
                            nullptr, nullptr, true, nullptr, nullptr, inverse_form::dense,
                            nonstationary_part, false, false, &nonstationary_moments},
    /* 12 nested */ {Nest_exch, nullptr, nestinv, false, false, false, false, true,
                     nested_part, nullptr, true, nullptr, nullptr, inverse_form::dense,
                     nullptr, true, true, &nested_moments},
};
// clang-format on

}  // namespace

int family_count() { return static_cast<int>(sizeof families / sizeof families[0]); }

const family_fns* family_for(int code) {
    if (code < 1 || code > family_count()) return nullptr;
    return &families[code - 1];
}

int corr_model_count() { return static_cast<int>(sizeof corr_models / sizeof corr_models[0]); }

const corr_model* corr_model_for(int code) {
    if (code < 1 || code > corr_model_count()) return nullptr;
    return &corr_models[code - 1];
}
