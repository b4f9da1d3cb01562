// models.cpp -- the family and correlation dispatch tables.
#include "engine/models.h"

#include <cmath>

namespace {

double exp_link(double x) { return std::exp(x); }

const family_fns families[4] = {
    {dident, const1, const1, ql_constv},          // 1 Gaussian, identity link
    {alogit, alogitxcomp, muxcomp, ql_bincomplv}, // 2 binomial, logit link
    {exp_link, exp_link, dident, ql_identv},      // 3 Poisson, log link
    {recip, nqrecip, square, ql_quadrv},          // 4 Gamma, reciprocal link
};

//                 closed_form estimate inverse  raw    unit   markov aux    whole
const corr_model corr_models[8] = {
    /* 1 independence */ {zeralp, nullptr, mident, false, false, false, false, false},
    /* 2 */ {nullptr, nullptr, nullptr, false, false, false, false, false},
    /* 3 */ {nullptr, nullptr, nullptr, false, false, false, false, false},
    /* 4 */ {nullptr, nullptr, nullptr, false, false, false, false, false},
    /* 5 */ {nullptr, nullptr, nullptr, false, false, false, false, false},
    /* 6 */ {nullptr, nullptr, nullptr, false, false, false, false, false},
    /* 7 */ {nullptr, nullptr, nullptr, false, false, false, false, false},
    /* 8 */ {nullptr, nullptr, nullptr, false, false, false, false, false},
};

}  // namespace

const family_fns* family_for(int code) {
    if (code < 1 || code > 4) return nullptr;
    return &families[code - 1];
}

const corr_model* corr_model_for(int code) {
    if (code < 1 || code > 8) return nullptr;
    const corr_model* m = &corr_models[code - 1];
    if (!m->inverse || (!m->closed_form && !m->estimate)) return nullptr;
    return m;
}
