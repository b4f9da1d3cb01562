// Tests of the links, variance functions and quasi-likelihoods.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "orbek.h"

namespace {

TEST(MeanModel, ScalarFunctionsAtKnownPoints) {
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    struct point {
        const char* name;
        double value, expected;
    };
    const point points[] = {
        {"alogit(0)", alogit(0), 0.5},
        {"alogitxcomp(0)", alogitxcomp(0), 0.25},
        {"muxcomp(0.25)", muxcomp(0.25), 0.1875},
        {"recip(4)", recip(4), 0.25},
        {"nqrecip(2)", nqrecip(2), -0.25},
        {"qrecip(2)", qrecip(2), 0.25},
        {"reciproot(4)", reciproot(4), 0.5},
        {"square(-3)", square(-3), 9},
        {"const1(NaN)", const1(NaN), 1},
        {"dident(-2.5)", dident(-2.5), -2.5},
        {"ql_constv(3, 1)", ql_constv(3, 1), -2},
        {"ql_constv(1, 3)", ql_constv(1, 3), -2},
        {"ql_bincomplv(1, 0.5)", ql_bincomplv(1, 0.5), std::log(0.5)},
        {"ql_bincomplv(0, 0.5)", ql_bincomplv(0, 0.5), std::log(0.5)},
        {"ql_identv(2, 1)", ql_identv(2, 1), -1},
        {"ql_identv(0, 2)", ql_identv(0, 2), -2},
        {"ql_quadrv(2, 1)", ql_quadrv(2, 1), -2},
        {"ql_quadrv(1, 2)", ql_quadrv(1, 2), -0.5 - std::log(2.0)},
    };
    for (const point& p : points) EXPECT_DOUBLE_EQ(p.value, p.expected) << p.name;
}

TEST(MeanModel, ComputedInTheStatedOrder) {
    // alogit divides exp(x) by 1 + exp(x): for large x that overflows to NaN,
    // which a rewritten 1 / (1 + exp(-x)) would hide.
    EXPECT_TRUE(std::isnan(alogit(1000)));
    const double x = 0.3;
    const double e = std::exp(x), a = e / (1 + e);
    EXPECT_EQ(alogitxcomp(x), (1 - a) * a);
    const double y = 0.7, mu = 0.35, c = 1 - mu;
    EXPECT_EQ(ql_bincomplv(y, mu), y * std::log(mu / c) + std::log(c));
}

TEST(MeanModel, OutsideTheDomainGivesIeeeValues) {
    EXPECT_EQ(recip(0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(reciproot(0), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(reciproot(-1)));
    EXPECT_TRUE(std::isnan(ql_identv(1, -1)));
    EXPECT_FALSE(std::isfinite(ql_bincomplv(0, 1)));
}

}  // namespace
