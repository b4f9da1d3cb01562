// Tests of the links, variance functions and quasi-likelihoods.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "engine/fit.h"
#include "engine/models.h"
#include "log_binomial.h"
#include "matrix/kelim.h"
#include "orbek.h"

namespace {

// Checks the numerical layer under the model fits, from single functions up to a whole fit. The
// scalar functions are called directly, at known points and outside their domains. The family
// table is then reached by code through family_for: each row's link, derivative, variance and
// quasi-likelihood pointers are held against stored reference values, and its region test against
// hand-picked boundary cases. The last test passes one such row to run_fit, where the region test
// decides whether a step must be halved. The reference maps are keyed by link and variance name,
// so one set of numbers serves many codes.
TEST(MeanModel, ScalarFunctionsAtKnownPoints) {
    // NaN as the argument of const1 shows that the function ignores its input: an implementation
    // that did arithmetic on it, such as x - x + 1, would return NaN instead of 1.
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    struct point {
        const char* name;
        // Both members are filled when the array is built, so the functions have already run
        // before the loop compares anything; name is there to identify a failing row.
        double value, expected;
    };
    // The expected values follow by hand. For example ql_constv(3, 1) is -(3 - 1)^2 / 2 = -2, and
    // swapping the arguments gives the same. ql_quadrv(1, 2) is -1/2 - log(2), while ql_identv(0,
    // 2) is 0 * log(2) - 2 = -2.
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
    // EXPECT_DOUBLE_EQ allows 4 units in the last place, so this test does not fix the order of
    // operations; the exact comparisons in the next test do that.
    for (const point& p : points) EXPECT_DOUBLE_EQ(p.value, p.expected) << p.name;
}

TEST(MeanModel, ComputedInTheStatedOrder) {
    // alogit divides exp(x) by 1 + exp(x): for large x that overflows to NaN,
    // which a rewritten 1 / (1 + exp(-x)) would hide.
    EXPECT_TRUE(std::isnan(alogit(1000)));
    const double x = 0.3;
    // The same quotient as in alogit, with exp(x) computed once, so that a has the rounding the
    // function is expected to produce.
    const double e = std::exp(x), a = e / (1 + e);
    // EXPECT_EQ compares doubles exactly. An algebraically equal form such as e / ((1 + e) * (1 +
    // e)) can differ in the last bit and fail here.
    EXPECT_EQ(alogitxcomp(x), (1 - a) * a);
    const double y = 0.7, mu = 0.35, c = 1 - mu;
    // Mathematically this equals y * log(mu) + (1 - y) * log(1 - mu), but it takes two logarithms
    // of other arguments and so may round differently. The exact comparison ties the function to
    // the quotient form.
    EXPECT_EQ(ql_bincomplv(y, mu), y * std::log(mu / c) + std::log(c));
}

TEST(MeanModel, OutsideTheDomainGivesIeeeValues) {
    // The sign of the result comes from the sign of zero: the literal 0 converts to +0.0, hence
    // +infinity, where -0.0 would give -infinity.
    EXPECT_EQ(recip(0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(reciproot(0), std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(reciproot(-1)));
    // The logarithm of a negative mean is NaN, and it carries through the product and the
    // subtraction.
    EXPECT_TRUE(std::isnan(ql_identv(1, -1)));
    // With mu = 1 the complement is 0, so mu / c is infinite, 0 * log(infinity) is NaN, and log(0)
    // is -infinity. The check asks just for a result that is not finite, not for a particular one.
    EXPECT_FALSE(std::isfinite(ql_bincomplv(0, 1)));
}

// ---------------------------------------------------------------------------
// The family table: codes 5 onwards against R's own family objects.
// ---------------------------------------------------------------------------

// Close to a reference value to a few units in the last place (exact for 0
// and for values that are not finite).
void expect_close(double got, double ref, const std::string& what) {
    // The tolerance below scales with ref, so it would be 0 for a zero reference and infinite for
    // an infinite one, which would let any finite result pass as near. A NaN reference cannot be
    // matched here, since NaN compares unequal to itself.
    if (ref == 0 || !std::isfinite(ref)) {
        EXPECT_EQ(got, ref) << what;
    } else {
        // The bound is relative: for ref = 0.5 it is 4 * 2.2e-16 * 0.5, about 4.4e-16. This keeps
        // the check meaningful for references as small as 2.2e-16 and as large as 1e304, where one
        // absolute bound could not serve.
        EXPECT_NEAR(got, ref, 4 * std::numeric_limits<double>::epsilon() * std::fabs(ref))
            << what;
    }
}

// One reference row for a link: at linear predictor eta, the mean h and the derivative d of the
// mean with respect to eta.
struct link_point {
    double eta, h, d;
};
// One reference row for a variance function: its value v at mean mu.
struct var_point {
    double mu, v;
};
// One reference row for a quasi-likelihood: its value q for response y at mean mu. The
// initializers are positional, so y comes before mu, as in the calls.
struct ql_point {
    double y, mu, q;
};

// Inverse link and dmu/deta of each link: R's make.link(name)$linkinv and
// $mu.eta, printed with 17 digits.  eta = +-30 is where the logit clamping
// starts; the other extremes are beyond every threshold.
const std::map<std::string, std::vector<link_point>> link_refs = {
    {"identity", {
        {-30, -30, 1},
        {-1.25, -1.25, 1},
        {0, 0, 1},
        {0.40000000000000002, 0.40000000000000002, 1},
        {30, 30, 1},
    }},
    {"log", {
        {-800, 2.2204460492503131e-16, 2.2204460492503131e-16},
        {-30, 9.3576229688401748e-14, 9.3576229688401748e-14},
        {-1.25, 0.28650479686019009, 0.28650479686019009},
        {0, 1, 1},
        {0.40000000000000002, 1.4918246976412703, 1.4918246976412703},
        {30, 10686474581524.463, 10686474581524.463},
        {700, 1.0142320547350045e+304, 1.0142320547350045e+304},
    }},
    {"inverse", {
        {-30, -0.033333333333333333, -0.0011111111111111111},
        {-1.25, -0.80000000000000004, -0.64000000000000001},
        {0.40000000000000002, 2.5, -6.2499999999999991},
        {30, 0.033333333333333333, -0.0011111111111111111},
    }},
    {"logit", {
        {-40, 2.2204460492503126e-16, 2.2204460492503131e-16},
        {-30, 9.3576229688393001e-14, 9.3576229688384254e-14},
        {-1.25, 0.22270013882530884, 0.17310478699249701},
        {0, 0.5, 0.25},
        {0.40000000000000002, 0.598687660112452, 0.24026074574152917},
        {30, 0.99999999999990641, 9.3576229688384229e-14},
        {40, 0.99999999999999978, 2.2204460492503131e-16},
    }},
    {"probit", {
        {-40, 2.2204460492503284e-16, 2.2204460492503131e-16},
        {-30, 2.2204460492503284e-16, 2.2204460492503131e-16},
        {-8.1999999999999993, 2.2204460492503284e-16, 9.9983787484972129e-16},
        {-1.25, 0.10564977366685524, 0.18264908538902191},
        {0, 0.5, 0.3989422804014327},
        {0.40000000000000002, 0.65542174161032418, 0.36827014030332333},
        {5.7999999999999998, 0.99999999668425399, 1.9773196406244698e-08},
        {30, 0.99999999999999978, 2.2204460492503131e-16},
        {40, 0.99999999999999978, 2.2204460492503131e-16},
    }},
    {"cauchit", {
        {-10000000000000000, 2.2204460492503131e-16, 2.2204460492503131e-16},
        {-30, 0.010606402405535424, 0.00035328511230165452},
        {-1.25, 0.21477671252272276, 0.12421849216928418},
        {0, 0.5, 0.31830988618379069},
        {0.40000000000000002, 0.62111894159084335, 0.27440507429637123},
        {30, 0.98939359759446455, 0.00035328511230165452},
        {10000000000000000, 0.99999999999999978, 2.2204460492503131e-16},
    }},
    {"cloglog", {
        {-40, 2.2204460492503131e-16, 2.2204460492503131e-16},
        {-30, 9.3576229688397368e-14, 9.3576229688392989e-14},
        {-1.25, 0.24911652336060514, 0.21513171794024311},
        {0, 0.63212055882855767, 0.36787944117144233},
        {0.40000000000000002, 0.77503820645008159, 0.33560355964344502},
        {3.6000000000000001, 0.99999999999999978, 4.6671189365803402e-15},
        {30, 0.99999999999999978, 2.2204460492503131e-16},
        {800, 0.99999999999999978, 2.2204460492503131e-16},
    }},
    {"sqrt", {
        {1e-08, 1.0000000000000001e-16, 2e-08},
        {0.40000000000000002, 0.16000000000000003, 0.80000000000000004},
        {1.25, 1.5625, 2.5},
        {30, 900, 60},
    }},
    {"1/mu^2", {
        {1e-08, 10000, -500000000000},
        {0.40000000000000002, 1.5811388300841895, -1.9764235376052368},
        {1.25, 0.89442719099991586, -0.35777087639996635},
        {30, 0.18257418583505536, -0.003042903097250923},
    }},
};

// Variance functions: quasi(variance = name)$variance.
const std::map<std::string, std::vector<var_point>> variance_refs = {
    {"constant", {{-3, 1}, {0.5, 1}, {10000000000, 1}}},
    {"mu(1-mu)", {{2.2204460492503131e-16, 2.2204460492503126e-16}, {1e-10, 9.9999999989999997e-11}, {0.29999999999999999, 0.20999999999999999}, {0.5, 0.25}, {0.99999999989999999, 1.0000000826403709e-10}, {0.99999999999999978, 2.2204460492503126e-16}}},
    {"mu", {{1e-300, 1e-300}, {1e-10, 1e-10}, {0.29999999999999999, 0.29999999999999999}, {2.5, 2.5}, {10000000000, 10000000000}}},
    {"mu^2", {{1e-300, 0}, {1e-10, 1.0000000000000001e-20}, {0.29999999999999999, 0.089999999999999997}, {2.5, 6.25}, {10000000000, 1e+20}}},
    {"mu^3", {{1e-300, 0}, {1e-10, 1.0000000000000001e-30}, {0.29999999999999999, 0.026999999999999996}, {2.5, 15.625}, {10000000000, 1e+30}}},
};

// Quasi-likelihoods of each variance function, integral of (y - t) / V(t) dt
// up to terms free of mu: -(y - mu)^2 / 2; y log(mu) + (1 - y) log(1 - mu);
// y log(mu) - mu; -y / mu - log(mu); -y / (2 mu^2) + 1 / mu (computed in R
// with log1p(-mu) and with the zero terms at y = 0 and y = 1 left out).
const std::map<std::string, std::vector<ql_point>> ql_refs = {
    {"constant", {{3, 1, -2},
      {-2.5, 0.40000000000000002, -4.2050000000000001},
      {1000, -1000, -2000000}}},
    {"mu(1-mu)", {{0, 2.2204460492503131e-16, -2.2204460492503131e-16},
      {1, 2.2204460492503131e-16, -36.043653389117154},
      {0.29999999999999999, 0.29999999999999999, -0.61086430205489339},
      {0, 0.99999999999999978, -36.043653389117154},
      {1, 0.99999999999999978, -2.2204460492503136e-16},
      {1, 0.5, -0.69314718055994529},
      {0.69999999999999996, 1e-10, -16.11809565098832}}},
    {"mu", {{0, 1e-10, -1e-10},
      {0, 2.5, -2.5},
      {3, 2.5, 0.24887219562246532},
      {7, 1e-10, -161.1809565096832},
      {2, 10000000000, -9999999953.9482975}}},
    {"mu^2", {{0, 2.5, -0.91629073187415511},
      {3, 2.5, -2.1162907318741553},
      {0.001, 1e-10, -9999976.9741490707},
      {5, 10000000000, -23.025850930440455}}},
    {"mu^3", {{0, 2.5, 0.40000000000000002},
      {3, 2.5, 0.16000000000000003},
      {0.001, 1.0000000000000001e-05, -4899999.9999999991},
      {5, 10000000000, 9.9999999975000008e-11}}},
};

// Code -> (variance function, link) of the table.
struct code_pair {
    // The number given to family_for, which counts from 1.
    int code;
    // Both names serve as keys for at() on the reference maps in the test of the further codes, so
    // a misspelt name there throws std::out_of_range rather than skipping the checks. The negative
    // binomial rows look up just the link.
    const char *variance, *link;
};
// Five variances times nine links make 45 pairs. The four missing here belong to codes 1 to 4,
// such as mu(1-mu) with logit, which is code 2. That leaves 41 rows: eight for each of the first
// four variances and nine for mu^3.
const code_pair further_codes[] = {
    {5, "constant", "log"},        {6, "constant", "inverse"},   {7, "constant", "logit"},
    {8, "constant", "probit"},     {9, "constant", "cauchit"},   {10, "constant", "cloglog"},
    {11, "constant", "sqrt"},      {12, "constant", "1/mu^2"},   {13, "mu(1-mu)", "identity"},
    {14, "mu(1-mu)", "log"},       {15, "mu(1-mu)", "inverse"},  {16, "mu(1-mu)", "probit"},
    {17, "mu(1-mu)", "cauchit"},   {18, "mu(1-mu)", "cloglog"},  {19, "mu(1-mu)", "sqrt"},
    {20, "mu(1-mu)", "1/mu^2"},    {21, "mu", "identity"},       {22, "mu", "inverse"},
    {23, "mu", "logit"},           {24, "mu", "probit"},         {25, "mu", "cauchit"},
    {26, "mu", "cloglog"},         {27, "mu", "sqrt"},           {28, "mu", "1/mu^2"},
    {29, "mu^2", "identity"},      {30, "mu^2", "log"},          {31, "mu^2", "logit"},
    {32, "mu^2", "probit"},        {33, "mu^2", "cauchit"},      {34, "mu^2", "cloglog"},
    {35, "mu^2", "sqrt"},          {36, "mu^2", "1/mu^2"},       {37, "mu^3", "identity"},
    {38, "mu^3", "log"},           {39, "mu^3", "inverse"},      {40, "mu^3", "logit"},
    {41, "mu^3", "probit"},        {42, "mu^3", "cauchit"},      {43, "mu^3", "cloglog"},
    {44, "mu^3", "sqrt"},          {45, "mu^3", "1/mu^2"},
};

// Codes are 1-based and both ends are tested: 0 and family_count() + 1 must give a null pointer,
// not a neighbouring row.
TEST(FamilyTable, CodesOneToFamilyCount) {
    // The count is written out on purpose as a number: adding a family makes this fail, and the
    // size check against further_codes then needs its subtracted counts looked at too.
    EXPECT_EQ(family_count(), 48);
    EXPECT_EQ(family_for(0), nullptr);
    EXPECT_EQ(family_for(family_count() + 1), nullptr);
    for (int code = 1; code <= family_count(); ++code) EXPECT_NE(family_for(code), nullptr);
}

// Compares function pointers, not results, so replacing a function by another that returns equal
// values still fails.
TEST(FamilyTable, CanonicalCodesKeepTheirFunctions) {
    const family_fns* f1 = family_for(1);
    const family_fns* f2 = family_for(2);
    const family_fns* f4 = family_for(4);
    EXPECT_TRUE(f1->h == dident && f1->d == const1 && f1->v == const1 && f1->q == ql_constv);
    EXPECT_TRUE(f2->h == alogit && f2->d == alogitxcomp && f2->v == muxcomp &&
                f2->q == ql_bincomplv);
    EXPECT_TRUE(f4->h == recip && f4->d == nqrecip && f4->v == square && f4->q == ql_quadrv);
    // Code 3 uses the unclamped exponential, not the clamped log link.
    EXPECT_EQ(family_for(3)->h(-800), 0.0);
    // Only the quasi-likelihood of code 3 is compared by pointer; its link is identified through
    // its behaviour at -800, where exp underflows to exactly 0.
    EXPECT_EQ(family_for(3)->q, ql_identv);
    // Identity, logit and log map every finite eta into their variance's
    // region; the reciprocal link of code 4 does not, and has the test.
    for (int code = 1; code <= 3; ++code) EXPECT_EQ(family_for(code)->valid, nullptr);
    // A null valid means that no region test is needed, so code that handles any family has to
    // check the pointer before calling it. Code 4 needs one because eta = -0.5 gives mu = -2.
    EXPECT_NE(f4->valid, nullptr);
}

// Where a row gives dmu/deta as a function of mu, it must be the bits of
// d(eta) at mu = h(eta), over the whole line and its overflows.
TEST(FamilyTable, DerivativeFromTheMeanIsTheDerivativeFromEta) {
    // Counts the rows that offer d_mu, so that the test cannot pass by skipping them all.
    int rows = 0;
    for (int code = 1; code <= family_count(); ++code) {
        const family_fns* f = family_for(code);
        // d_mu is optional; a row without it has just the derivative taken from eta.
        if (!f->d_mu) continue;
        ++rows;
        // Steps of 0.37 over 1600 units give 4325 values, reaching far enough on both sides for
        // exp to overflow and underflow.
        for (double eta = -800.0; eta <= 800.0; eta += 0.37) {
            // Three scales for each step: the value itself, a middle range within about 0.8 of
            // zero, and a range within about 0.00008 of zero with the sign turned. The coarse grid
            // alone would place few points where the logit curve bends.
            for (const double x : {eta, eta * 1e-3, -eta * 1e-7}) {
                const double a = f->d_mu(f->h(x)), b = f->d(x);
                // NaN never equals itself, so the case where both are NaN has to be accepted
                // separately. It does occur: alogit overflows to NaN for large eta. One NaN
                // against a number still fails.
                EXPECT_TRUE(a == b || (std::isnan(a) && std::isnan(b)))
                    << "code " << code << " eta " << x << ": " << a << " vs " << b;
            }
        }
    }
    // If a row gains or loses its d_mu this number must change with it.
    EXPECT_EQ(rows, 3);
}

// The size check expects 48 - 4 - 3 = 41 entries, leaving out codes 1 to 4 and 46 to 48, so a
// family added to the engine without a row in further_codes is noticed. Each code is then checked
// in three parts: the link by its link name, and variance and quasi-likelihood by its variance
// name.
TEST(FamilyTable, FurtherCodesAgreeWithRsFamilyFunctions) {
    // (Codes 46-48, whose variance takes theta, have a test of their own.)
    ASSERT_EQ(sizeof further_codes / sizeof further_codes[0],
              static_cast<size_t>(family_count() - 4 - 3));
    for (const code_pair& c : further_codes) {
        const family_fns* f = family_for(c.code);
        // ASSERT rather than EXPECT, because the following lines dereference f and a null pointer
        // would crash the test program.
        ASSERT_NE(f, nullptr);
        ASSERT_NE(f->valid, nullptr) << c.code;
        const std::string tag = "code " + std::to_string(c.code) + " (" + c.variance + ", " +
                                c.link + ")";
        for (const link_point& pt : link_refs.at(c.link)) {
            // std::to_string prints six decimals, so a point such as eta = 1e-08 appears as
            // 0.000000 in a failure message.
            const std::string at = tag + " at eta = " + std::to_string(pt.eta);
            expect_close(f->h(pt.eta), pt.h, "h of " + at);
            expect_close(f->d(pt.eta), pt.d, "dmu/deta of " + at);
        }
        for (const var_point& pt : variance_refs.at(c.variance))
            expect_close(f->v(pt.mu), pt.v, "V of " + tag + " at mu = " + std::to_string(pt.mu));
        for (const ql_point& pt : ql_refs.at(c.variance))
            expect_close(f->q(pt.y, pt.mu), pt.q,
                         "q of " + tag + " at y = " + std::to_string(pt.y) +
                             ", mu = " + std::to_string(pt.mu));
    }
}

// Codes 46-48: the links log, identity and sqrt with the negative binomial
// variance mu + mu^2 / theta and its quasi-likelihood, at the theta that the
// host sets on its copy of the row; references from
// MASS::negative.binomial(2) and y log(mu / (mu + 2)) + 2 log(2 / (mu + 2)).
TEST(FamilyTable, NegativeBinomialRowsTakeTheirTheta) {
    // The variance name is a label here: no reference map has a "negbin" entry, and the variance
    // and quasi-likelihood references are the local arrays below.
    const code_pair nb_codes[] = {
        {46, "negbin", "log"}, {47, "negbin", "identity"}, {48, "negbin", "sqrt"}};
    // For theta = 2 the middle row is 2.5 + 2.5^2 / 2 = 5.625. The values depend on theta, so they
    // hold just for the 2.0 set below.
    const var_point v_refs[] = {
        {1e-10, 1.00000000005e-10}, {2.5, 5.625}, {10000000000, 5.0000000009999999e+19}};
    // For y = 0 and mu = 2.5 the first term vanishes and 2 * log(2 / 4.5) = -1.62186 remains.
    const ql_point q_refs[] = {{0, 2.5, -1.6218604324326575},
                               {3, 2.5, -3.3852204271390143},
                               {7, 1e-10, -166.03298677395281},
                               {2, 10000000000, -44.66540749956102},
                               {0, 1e-10, -1.000000082765371e-10}};
    for (int code = 1; code <= 45; ++code) EXPECT_FALSE(family_for(code)->needs_theta()) << code;
    for (const code_pair& c : nb_codes) {
        ASSERT_NE(family_for(c.code), nullptr);
        // family_for returns a pointer to a const row, so theta is set on a copy; the row in the
        // table stays as it is for other callers.
        family_fns row = *family_for(c.code);
        EXPECT_TRUE(row.needs_theta());
        ASSERT_NE(row.valid, nullptr);
        row.theta = 2.0;
        const std::string tag = "code " + std::to_string(c.code) + " (" + c.link + ")";
        for (const link_point& pt : link_refs.at(c.link)) {
            expect_close(row.h(pt.eta), pt.h, "h of " + tag);
            expect_close(row.d(pt.eta), pt.d, "dmu/deta of " + tag);
        }
        // Goes through the members variance() and quasi() and not the pointers v and q used for
        // codes 5 to 45, since the result has to take in the theta of this row.
        for (const var_point& pt : v_refs) expect_close(row.variance(pt.mu), pt.v, "V of " + tag);
        for (const ql_point& pt : q_refs) expect_close(row.quasi(pt.y, pt.mu), pt.q, "q of " + tag);
    }
}

TEST(FamilyTable, RegionTestMarksTheBoundary) {
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct region_case {
        int code;
        double eta;
        // The answer expected from the region test, not an input to it.
        bool valid;
        const char* why;
    };
    // Cases come in pairs around a boundary where possible, such as code 13 at 0.5 against 0 and
    // 1. Each code listed must have a region test, as the loop calls valid without checking for
    // null; codes 1 to 3 would fail there.
    const region_case cases[] = {
        {14, -0.1, true, "log-binomial: mu = exp(-0.1) < 1"},
        {14, 0.0, false, "log-binomial: mu = 1"},
        {14, 0.1, false, "log-binomial: mu > 1"},
        {14, -800, true, "log-binomial: mu clamped at eps > 0"},
        {13, 0.5, true, "identity, mu(1-mu): inside (0, 1)"},
        {13, 0.0, false, "identity, mu(1-mu): mu = 0"},
        {13, 1.0, false, "identity, mu(1-mu): mu = 1"},
        {16, 40, true, "probit: clamped below 1"},
        {16, -40, true, "probit: clamped above 0"},
        {18, 800, true, "cloglog: clamped at 1 - eps"},
        {21, 0.5, true, "identity-Poisson: mu > 0"},
        {21, 0.0, false, "identity-Poisson: mu = 0"},
        {21, -1.0, false, "identity-Poisson: mu < 0"},
        {29, -1e-300, false, "identity-Gamma: mu < 0"},
        {4, 0.5, true, "Gamma, inverse link: mu = 2 > 0"},
        {4, -0.5, false, "Gamma, inverse link: mu = -2 < 0"},
        {4, 0.0, false, "Gamma, inverse link: eta = 0"},
        {27, 1e-100, true, "sqrt-Poisson: eta > 0, mu > 0"},
        {27, 1e-300, false, "sqrt-Poisson: mu = eta^2 underflows to 0"},
        {27, 0.0, false, "sqrt-Poisson: eta = 0, outside the link's range"},
        {27, -1.0, false, "sqrt-Poisson: eta < 0 though mu = 1 > 0"},
        {6, -2.0, true, "inverse-Gaussian-variance: any finite mu"},
        {6, 0.0, false, "inverse link at eta = 0"},
        {39, -2.0, false, "inverse link, variance mu^3: mu < 0"},
        {39, 2.0, true, "inverse link, variance mu^3: mu > 0"},
        {45, 1.0, true, "1/mu^2: eta > 0"},
        {45, 0.0, false, "1/mu^2: eta = 0"},
        {45, -1.0, false, "1/mu^2: eta < 0, mu NaN"},
        {46, -800, true, "log, negative binomial: mu clamped at eps > 0"},
        {47, 0.0, false, "identity, negative binomial: mu = 0"},
        {48, -1.0, false, "sqrt, negative binomial: eta < 0"},
        {5, 800, false, "log link: exp overflows"},
        {5, -inf, false, "log link: eta infinite, though mu is clamped at eps"},
        {30, NaN, false, "NaN eta"},
        {7, inf, false, "infinite eta"},
    };
    for (const region_case& c : cases) {
        const family_fns* f = family_for(c.code);
        // The test takes eta as well as the mean because the mean can hide a bad eta: for code 27,
        // eta = -1 gives mu = 1, and for code 5, eta = -infinity gives a mean clamped at eps. The
        // reverse also occurs: eta = 1e-300 is positive, but its square underflows to 0.
        EXPECT_EQ(f->valid(c.eta, f->h(c.eta)), c.valid) << "code " << c.code << ": " << c.why;
    }
}

// A log-binomial fit (code 14) whose first scoring step would take risks
// above 1: twelve observations at x = 0, 1/11, ..., 1 in four clusters, from
// the start log(mean y) with slope 0.  The maximum likelihood estimate is
// inside the region (largest risk 0.915); the reference is R's glm() with
// binomial(link = "log"), iterated until its coefficients stop changing.
TEST(FamilyTable, LogBinomialStepsAreHalvedIntoTheRegion) {
    log_binomial_data data(1);
    const int n = data.n;
    // x, d and s are references into data, which therefore has to live as long as the fits below.
    const std::vector<double>& x = data.x;
    const fit_data& d = data.d;
    // Not const: the changes to max_iter below are made in data itself and are seen by the next
    // run_fit.
    fit_settings& s = data.s;
    const family_fns& fam = *family_for(14);
    const corr_model& independence = *corr_model_for(1);
    // Recomputes each row's mean from the returned coefficients, so the check does not rest on the
    // status flags of the fit.
    const auto all_valid = [&](const matrix& beta) {
        for (int i = 0; i < n; ++i) {
            // x is stored by column: the first n values belong to the intercept and x[n + i] is
            // the covariate of row i.
            const double eta = beta.data[0] + beta.data[1] * x[n + i];
            if (!fam.valid(eta, fam.h(eta))) return false;
        }
        return true;
    };
    kelim_scope scope;

    // Stopping after one iteration makes the status describe the first step alone, which is the
    // one that must be halved.
    s.max_iter = 1;
    const fit_result first = run_fit(d, s, fam, independence);
    EXPECT_GE(first.status.halvings, 1);
    EXPECT_TRUE(first.status.halved_last);
    // Halving has to have succeeded, that is, found a shorter step inside the region and not given
    // up.
    EXPECT_FALSE(first.status.halving_failed);
    EXPECT_TRUE(all_valid(first.beta));

    s.max_iter = 200;
    const fit_result fit = run_fit(d, s, fam, independence);
    EXPECT_TRUE(fit.status.converged);
    // At convergence the last step must have been a full one; a fit that stops on a shortened step
    // may have small changes merely because of the halving.
    EXPECT_FALSE(fit.status.halved_last);
    EXPECT_TRUE(all_valid(fit.beta));
    // At x = 1 these coefficients give eta = -2.10596 + 2.01702 = -0.08893, so the largest risk is
    // exp(-0.08893) = 0.915, below 1.
    EXPECT_NEAR(fit.beta.data[0], -2.1059555161001082, 1e-9);
    EXPECT_NEAR(fit.beta.data[1], 2.0170229112110323, 1e-9);
}

}  // namespace
