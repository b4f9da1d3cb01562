// models.cpp -- the family and correlation dispatch tables.
#include "engine/models.h"

#include <cmath>

namespace {

double exp_link(double x) { return std::exp(x); }

const family_fns families[] = {
    {dident, const1, const1, ql_constv, nullptr},          // 1 Gaussian, identity link
    {alogit, alogitxcomp, muxcomp, ql_bincomplv, nullptr}, // 2 binomial, logit link
    {exp_link, exp_link, dident, ql_identv, nullptr},      // 3 Poisson, log link
    {recip, nqrecip, square, ql_quadrv, nullptr},          // 4 Gamma, reciprocal link
};

//                 closed_form estimate inverse  raw    unit   markov aux    whole
// (raw: y - mu to the correlation step; unit: scale fixed at 1; markov:
// alpha = 2a / (a*a + 1) of the root a; aux: rows 1..3 of the root search to
// ee_out_1..3; whole: all of P to the inverse builder and alpha_out)
const corr_model corr_models[8] = {
    /* 1 independence */ {zeralp, nullptr, mident, false, false, false, false, false},
    /* 2 exchangeable */ {LZ_exchalp, nullptr, exinv, false, false, false, false, false},
    /* 3 Markov J */ {nullptr, UJ_fom_eval, fominv, false, false, false, true, false},
    /* 4 Markov G */ {nullptr, UG_fom_eval, fominv, false, false, false, true, false},
    /* 5 Markov Q */ {nullptr, UQ_fom_eval, fominv, false, false, true, false, false},
    /* 6 unstructured */ {Heidel_unstr, nullptr, unstrinv, false, false, false, false, true},
    /* 7 equicorr */ {nullptr, UJ_equi_eval, exinv, false, false, false, true, false},
    /* 8 equicorr raw */ {nullptr, UJ_equi_eval, exinv, true, true, false, false, false},
};

}  // namespace

int family_count() { return static_cast<int>(sizeof families / sizeof families[0]); }

const family_fns* family_for(int code) {
    if (code < 1 || code > family_count()) return nullptr;
    return &families[code - 1];
}

const corr_model* corr_model_for(int code) {
    if (code < 1 || code > 8) return nullptr;
    return &corr_models[code - 1];
}
