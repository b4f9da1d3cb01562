// family.cpp -- links, variance functions and quasi-likelihoods of the
// engine's family codes.  The functions of the four canonical families (codes
// 1-4) come first: each value is computed exactly as written, left to right;
// no argument is checked, so values outside a function's domain give the IEEE
// results of exp, log and sqrt.  The functions that the further codes add
// follow them.
#include <cfloat>
#include <cmath>

#include "engine/engine.h"

double dident(double x) { return x; }

double const1(double) { return 1.0; }

// e / (1 + e) with e = exp(x) formed first.
double alogit(double x) {
    double e = std::exp(x);
    return e / (1.0 + e);
}

// dmu/deta of the logit link: (1 - a) * a with a = alogit(x) computed once.
double alogitxcomp(double x) {
    double a = alogit(x);
    return (1.0 - a) * a;
}

double muxcomp(double x) { return (1.0 - x) * x; }

double recip(double x) { return 1.0 / x; }

// dmu/deta of the reciprocal link: mu = 1/eta, so dmu/deta = -1/eta^2.
double nqrecip(double x) { return -1.0 / (x * x); }

double square(double x) { return x * x; }

double reciproot(double x) { return 1.0 / std::sqrt(x); }

double qrecip(double x) { return 1.0 / (x * x); }

// Gaussian: -(y - mu)^2 / 2.
double ql_constv(double y, double mu) { return (-(y - mu)) * (y - mu) * 0.5; }

// Binomial: y log(mu / (1 - mu)) + log(1 - mu), with 1 - mu formed once.
double ql_bincomplv(double y, double mu) {
    double c = 1.0 - mu;
    return y * std::log(mu / c) + std::log(c);
}

// Poisson: y log(mu) - mu.
double ql_identv(double y, double mu) { return std::log(mu) * y - mu; }

// Gamma: -y / mu - log(mu).
double ql_quadrv(double y, double mu) { return -y / mu - std::log(mu); }

// ---------------------------------------------------------------------------
// Links, variance functions and quasi-likelihoods of the further family codes.
//
// These follow R's own family objects (make.link(), binomial(), quasi()):
// where an inverse link would leave the range of the mean or a derivative
// would underflow to 0, the value is clamped at the same thresholds, so that
// a fit agrees with glm() and the variance and dmu/deta stay positive.
// Unlike the four functions above they may reorder operations for accuracy;
// none of them is used by family codes 1-4.
// ---------------------------------------------------------------------------

namespace {

constexpr double kEps = DBL_EPSILON;
constexpr double kInvSqrt2Pi = 0.398942280401432677939946059934;  // 1/sqrt(2 pi)
constexpr double kPi = 3.141592653589793238462643383280;
const double kDensityZero =
    std::sqrt(-2.0 * 0.693147180559945309417232121458 * (DBL_MIN_EXP + 1 - DBL_MANT_DIG));

// Standard normal distribution function by Cody's rational Chebyshev
// approximations (W. J. Cody, "Rational Chebyshev approximation for the
// error function", Math. Comp. 1969), in three ranges of |x|, with exp(-x^2/2)
// formed as exp(-xs^2/2) exp(-(x - xs)(x + xs)/2), xs = x rounded down to a
// multiple of 1/16, so that the large argument x^2 carries no rounding error.
// Accurate to a few units in the last place for |x| < 37.5.
double std_normal_cdf(double x) {
    static const double a[5] = {2.2352520354606839287, 161.02823106855587881,
                                1067.6894854603709582, 18154.981253343561249,
                                0.065682337918207449113};
    static const double b[4] = {47.20258190468824187, 976.09855173777669322,
                                10260.932208618978205, 45507.789335026729956};
    static const double c[9] = {0.39894151208813466764, 8.8831497943883759412,
                                93.506656132177855979,  597.27027639480026226,
                                2494.5375852903726711,  6848.1904505362823326,
                                11602.651437647350124,  9842.7148383839780218,
                                1.0765576773720192317e-8};
    static const double d[8] = {22.266688044328115691, 235.38790178262499861,
                                1519.377599407554805,  6485.558298266760755,
                                18615.571640885098091, 34900.952721145977266,
                                38912.003286093271411, 19685.429676859990727};
    static const double p[6] = {0.21589853405795699,     0.1274011611602473639,
                                0.022235277870649807,    0.001421619193227893466,
                                2.9112874951168792e-5,   0.02307344176494017303};
    static const double q[5] = {1.28426009614491121, 0.468238212480865118,
                                0.0659881378689285515, 0.00378239633202758244,
                                7.29751555083966205e-5};
    if (std::isnan(x)) return x;
    const double y = std::fabs(x);
    double cum, ccum;
    if (y <= 0.67448975) {  // |x| <= qnorm(3/4)
        double xnum = 0.0, xden = 0.0;
        if (y > kEps * 0.5) {
            const double xsq = x * x;
            xnum = a[4] * xsq;
            xden = xsq;
            for (int i = 0; i < 3; ++i) {
                xnum = (xnum + a[i]) * xsq;
                xden = (xden + b[i]) * xsq;
            }
        }
        const double temp = x * (xnum + a[3]) / (xden + b[3]);
        return 0.5 + temp;
    }
    double temp;
    if (y <= 5.656854249492380195206754896838) {  // sqrt(32)
        double xnum = c[8] * y, xden = y;
        for (int i = 0; i < 7; ++i) {
            xnum = (xnum + c[i]) * y;
            xden = (xden + d[i]) * y;
        }
        temp = (xnum + c[7]) / (xden + d[7]);
    } else if (y < 37.5193) {
        const double xsq = 1.0 / (x * x);
        double xnum = p[5] * xsq, xden = xsq;
        for (int i = 0; i < 4; ++i) {
            xnum = (xnum + p[i]) * xsq;
            xden = (xden + q[i]) * xsq;
        }
        temp = xsq * (xnum + p[4]) / (xden + q[4]);
        temp = (kInvSqrt2Pi - temp) / y;
    } else {
        return x > 0 ? 1.0 : 0.0;
    }
    const double xs = std::trunc(y * 16.0) / 16.0;
    const double del = (y - xs) * (y + xs);
    cum = std::exp(-xs * xs * 0.5) * std::exp(-del * 0.5) * temp;  // upper tail of y
    ccum = 1.0 - cum;
    return x > 0 ? ccum : cum;
}

// Standard normal density; for |x| >= 5, exp(-x^2/2) is formed from x split
// into a 16-bit head x1 and the rest x2, x^2/2 = x1^2/2 + (x2/2 + x1) x2, so
// that no rounding error of x^2 is magnified by exp.
double std_normal_density(double x) {
    x = std::fabs(x);
    if (std::isnan(x)) return x;
    // Beyond sqrt(-2 log(2) (DBL_MIN_EXP + 1 - DBL_MANT_DIG)) the density is
    // below the smallest subnormal.
    if (x > kDensityZero) return 0.0;
    if (x < 5) return kInvSqrt2Pi * std::exp(-0.5 * x * x);
    const double x1 = std::ldexp(std::nearbyint(std::ldexp(x, 16)), -16);
    const double x2 = x - x1;
    return kInvSqrt2Pi * (std::exp(-0.5 * x1 * x1) * std::exp((-0.5 * x2 - x1) * x2));
}

// Clamping thresholds of the probit and cauchit inverse links: the eta at
// which the mean is within DBL_EPSILON of 0, -qnorm(eps) and -qcauchy(eps).
constexpr double kProbitThresh = 8.125890664701906;
constexpr double kCauchitThresh = 1433540284805664.8;

double clamp(double x, double lo, double hi) { return x < lo ? lo : (x > hi ? hi : x); }

}  // namespace

// Log link: mu = dmu/deta = max(exp(eta), eps), never 0.
double linkinv_log(double eta) { return std::fmax(std::exp(eta), kEps); }
double mu_eta_log(double eta) { return std::fmax(std::exp(eta), kEps); }

// Logit link: exp(eta) is replaced by eps below eta = -30 and by 1/eps above
// 30; dmu/deta is eps outside [-30, 30].
double linkinv_logit(double eta) {
    const double t = eta < -30.0 ? kEps : (eta > 30.0 ? 1.0 / kEps : std::exp(eta));
    return t / (1.0 + t);
}
double mu_eta_logit(double eta) {
    const double opexp = 1.0 + std::exp(eta);
    return (eta > 30.0 || eta < -30.0) ? kEps : std::exp(eta) / (opexp * opexp);
}

// Probit link: eta clamped to +-8.1259, where pnorm is within eps of 0 or 1.
double linkinv_probit(double eta) {
    return std_normal_cdf(clamp(eta, -kProbitThresh, kProbitThresh));
}
double mu_eta_probit(double eta) { return std::fmax(std_normal_density(eta), kEps); }

// Cauchit link: mu = 1/2 + atan(eta)/pi, for |eta| > 1 through atan(1/eta)
// to keep the small tail probabilities accurate.
double linkinv_cauchit(double eta) {
    const double x = clamp(eta, -kCauchitThresh, kCauchitThresh);
    if (std::isnan(x)) return x;
    if (std::fabs(x) > 1) {
        const double y = std::atan(1.0 / x) / kPi;
        return x > 0 ? (0.5 - y + 0.5) : -y;
    }
    return 0.5 + std::atan(x) / kPi;
}
double mu_eta_cauchit(double eta) {
    return std::fmax(1.0 / (kPi * (1.0 + eta * eta)), kEps);
}

// Complementary log-log link: mu = 1 - exp(-exp(eta)) kept inside
// [eps, 1 - eps]; dmu/deta = exp(eta) exp(-exp(eta)), eta capped at 700.
double linkinv_cloglog(double eta) {
    return std::fmax(std::fmin(-std::expm1(-std::exp(eta)), 1.0 - kEps), kEps);
}
double mu_eta_cloglog(double eta) {
    const double e = std::fmin(eta, 700.0);
    return std::fmax(std::exp(e) * std::exp(-std::exp(e)), kEps);
}

// Square-root link: mu = eta^2 (that is `square`), dmu/deta = 2 eta.
double mu_eta_sqrt(double eta) { return 2.0 * eta; }

// Link 1/mu^2: mu = 1/sqrt(eta), dmu/deta = -1 / (2 eta^1.5).
double linkinv_invsquare(double eta) { return 1.0 / std::sqrt(eta); }
double mu_eta_invsquare(double eta) { return -1.0 / (2.0 * std::pow(eta, 1.5)); }

// Variance function of the inverse Gaussian family.
double cube(double x) { return x * x * x; }

// Quasi-likelihood of the variance mu(1 - mu): y log(mu) + (1 - y) log(1 - mu),
// each term left out where its factor is 0 (so 0 log 0 never arises) and
// log(1 - mu) computed as log1p(-mu).
double ql_binomial(double y, double mu) {
    const double a = y > 0 ? y * std::log(mu) : 0.0;
    const double b = y < 1 ? (1.0 - y) * std::log1p(-mu) : 0.0;
    return a + b;
}

// Quasi-likelihood of the variance mu: y log(mu) - mu, and -mu at y = 0.
double ql_poisson(double y, double mu) { return y == 0 ? -mu : y * std::log(mu) - mu; }

// Quasi-likelihood of the variance mu^3: -y / (2 mu^2) + 1/mu, formed as
// (1 - y / (2 mu)) / mu.
double ql_cubev(double y, double mu) { return (1.0 - y / (2.0 * mu)) / mu; }

// Negative binomial variance with a given theta: mu + mu^2 / theta, as
// MASS::negative.binomial(theta) computes it.
double var_negbin(double mu, double theta) { return mu + mu * mu / theta; }

// Its quasi-likelihood, the integral of (y - t) / (t + t^2 / theta):
// y log(mu / (mu + theta)) + theta log(theta / (mu + theta)), the first term
// left out at y = 0 (so that 0 log 0 never arises).  It is the negative
// binomial log-likelihood without the terms in y and theta alone.
double ql_negbin(double y, double mu, double theta) {
    const double s = mu + theta;
    const double a = y == 0 ? 0.0 : y * std::log(mu / s);
    return a + theta * std::log(theta / s);
}
