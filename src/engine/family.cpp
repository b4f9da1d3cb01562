// family.cpp -- links, variance functions and quasi-likelihoods of the four
// families.  Each value is computed exactly as written, left to right; no
// argument is checked, so values outside a function's domain give the IEEE
// results of exp, log and sqrt.
#include <cmath>

#include "orbek.h"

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
