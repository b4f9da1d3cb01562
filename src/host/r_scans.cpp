// r_scans.cpp -- one-pass scans of the front end's checks of the cluster
// identifiers and the observation times.  Each replaces a few vector
// operations of R over the whole sample (copies for x[-1] and x[-n], a
// comparison, which()) by one loop, with R's own results.
#include <Rinternals.h>

#include <climits>
#include <cmath>

#include "orbek.h"

// The rows i (1-based, i >= 2) where a run of equal identifiers starts:
// which(key[-1] != key[-n]) + 1 for an integer or double key, whose
// comparisons with NA (or NaN) are NA and start no run, as in R.
extern "C" SEXP orbek_runs(SEXP key) {
    const R_xlen_t n = Rf_xlength(key);
    if (n > INT_MAX) Rf_error("orbek_runs: more than %d identifiers", INT_MAX);
    R_xlen_t count = 0;
    if (TYPEOF(key) == INTSXP) {
        const int* k = INTEGER_RO(key);
        for (R_xlen_t i = 1; i < n; ++i)
            count += k[i] != NA_INTEGER && k[i - 1] != NA_INTEGER && k[i] != k[i - 1];
    } else if (TYPEOF(key) == REALSXP) {
        const double* k = REAL_RO(key);
        for (R_xlen_t i = 1; i < n; ++i)
            count += !std::isnan(k[i]) && !std::isnan(k[i - 1]) && k[i] != k[i - 1];
    } else {
        Rf_error("orbek_runs: 'key' must be an integer or double vector");
    }
    SEXP out = PROTECT(Rf_allocVector(INTSXP, count));
    int* o = INTEGER(out);
    R_xlen_t m = 0;
    if (TYPEOF(key) == INTSXP) {
        const int* k = INTEGER_RO(key);
        for (R_xlen_t i = 1; i < n; ++i)
            if (k[i] != NA_INTEGER && k[i - 1] != NA_INTEGER && k[i] != k[i - 1])
                o[m++] = static_cast<int>(i + 1);
    } else {
        const double* k = REAL_RO(key);
        for (R_xlen_t i = 1; i < n; ++i)
            if (!std::isnan(k[i]) && !std::isnan(k[i - 1]) && k[i] != k[i - 1])
                o[m++] = static_cast<int>(i + 1);
    }
    UNPROTECT(1);
    return out;
}

// The gaps tm[i + 1] - tm[i] between consecutive rows of one cluster (equal
// `index`), for finite double times and integer cluster numbers:
// c(pairs, first, unit), pairs the number of such gaps, first the row i
// (1-based) of the first gap <= 0 (0 when none), unit 1 when every gap is
// exactly 1, else 0.
extern "C" SEXP orbek_gaps(SEXP tm, SEXP index) {
    if (TYPEOF(tm) != REALSXP || TYPEOF(index) != INTSXP || Rf_xlength(tm) != Rf_xlength(index))
        Rf_error("orbek_gaps: 'tm' must be a double and 'index' an integer vector of its length");
    const R_xlen_t n = Rf_xlength(tm);
    const double* t = REAL_RO(tm);
    const int* k = INTEGER_RO(index);
    double pairs = 0.0, first = 0.0;
    bool unit = true;
    for (R_xlen_t i = 1; i < n; ++i) {
        if (k[i] != k[i - 1]) continue;
        const double gap = t[i] - t[i - 1];
        pairs += 1.0;
        unit = unit && gap == 1.0;
        if (first == 0.0 && gap <= 0.0) first = static_cast<double>(i);
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
    REAL(out)[0] = pairs;
    REAL(out)[1] = first;
    REAL(out)[2] = unit ? 1.0 : 0.0;
    UNPROTECT(1);
    return out;
}
