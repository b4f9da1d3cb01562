// r_scans.cpp -- one-pass scans of the front end's checks: the cluster
// identifiers, the observation times and the exact-fit test.  Each replaces
// a few vector operations of R over the whole sample (copies for x[-1] and
// x[-n], a comparison, which()), every one a fresh vector of the sample's
// length, by one loop, with R's own results.
#include <Rinternals.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "engine/models.h"
#include "host/calls.h"
#include "host/r_threads.h"
#include "support/parallel.h"

namespace {

bool missing(int v) { return v == NA_INTEGER; }
bool missing(double v) { return std::isnan(v); }

// Whether row i (0-based, i >= 1) starts a run of equal identifiers.
template <class T>
bool starts_run(const T* k, R_xlen_t i) {
    return !missing(k[i]) && !missing(k[i - 1]) && k[i] != k[i - 1];
}

// Whether key value b (of a run that starts after the run of a) is
// greater than a, neither missing.
template <class T>
bool increases(T a, T b) {
    return !missing(a) && !missing(b) && b > a;
}

// Whether integer key value v is the run number `run` (1-based), which a
// key of cluster numbers 1, 2, ... in data order is on every row.
bool is_run_number(int v, int run) { return v == run; }
bool is_run_number(double, int) { return false; }

// The runs of key[0 .. n - 1]: list(starts, lengths, index, increasing),
// the runs counted first, then written.  An integer key without attributes
// that holds every row's run number already is returned as the index.
template <class T>
SEXP run_list(SEXP key, const T* k, R_xlen_t n) {
    R_xlen_t count = n > 0;
    bool numbered = n > 0 && ATTRIB(key) == R_NilValue;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (i > 0) count += starts_run(k, i);
        numbered = numbered && is_run_number(k[i], static_cast<int>(count));
    }
    SEXP starts = PROTECT(Rf_allocVector(INTSXP, count));
    SEXP lengths = PROTECT(Rf_allocVector(INTSXP, count));
    SEXP index = PROTECT(numbered ? key : Rf_allocVector(INTSXP, n));
    int* s = INTEGER(starts);
    int* ix = numbered ? nullptr : INTEGER(index);
    bool up = true;
    int run = 0;
    R_xlen_t first = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
        if (i == 0 || starts_run(k, i)) {
            if (i > 0) up = up && increases(k[first], k[i]);
            s[run++] = static_cast<int>(i + 1);
            first = i;
        }
        if (ix) ix[i] = run;
    }
    int* len = INTEGER(lengths);
    for (R_xlen_t r = 0; r < count; ++r)
        len[r] = (r + 1 < count ? s[r + 1] : static_cast<int>(n + 1)) - s[r];
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    SET_VECTOR_ELT(out, 0, starts);
    SET_VECTOR_ELT(out, 1, lengths);
    SET_VECTOR_ELT(out, 2, index);
    SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(up ? TRUE : FALSE));
    SET_STRING_ELT(names, 0, Rf_mkChar("starts"));
    SET_STRING_ELT(names, 1, Rf_mkChar("lengths"));
    SET_STRING_ELT(names, 2, Rf_mkChar("index"));
    SET_STRING_ELT(names, 3, Rf_mkChar("increasing"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(5);
    return out;
}

}  // namespace

// The runs of equal adjacent identifiers of an integer or double key, as R
// finds them (a comparison with NA, or NaN, is NA and starts no run):
// list(starts, lengths, index, increasing), starts the 1-based first row of
// each run (1 and which(key[-1] != key[-n]) + 1), lengths their numbers of
// rows (diff(c(starts, n + 1))), index the run of every row (1, 2, ...; the
// key itself when it holds them, as plain integers), and increasing TRUE when the key strictly increases from the first
// row of one run to that of the next, none of them missing
// (!is.unsorted(key[starts], strictly = TRUE), FALSE for NA).
extern "C" SEXP orbek_runs(SEXP key) {
    const R_xlen_t n = Rf_xlength(key);
    if (n > INT_MAX) Rf_error("orbek_runs: more than %d identifiers", INT_MAX);
    if (TYPEOF(key) == INTSXP) return run_list(key, INTEGER_RO(key), n);
    if (TYPEOF(key) == REALSXP) return run_list(key, REAL_RO(key), n);
    Rf_error("orbek_runs: 'key' must be an integer or double vector");
}

// The within-cluster pairs of clusters of integer sizes n_1, ..., n_K, as
// R sums them (sum(sizes * (sizes - 1) / 2)): each term n (n - 1) / 2 in
// doubles, added in order in a long double, without the three vectors of
// K doubles.
extern "C" SEXP orbek_within_pairs(SEXP sizes) {
    if (TYPEOF(sizes) != INTSXP) Rf_error("orbek_within_pairs: 'sizes' must be an integer vector");
    const R_xlen_t k = Rf_xlength(sizes);
    const int* v = INTEGER_RO(sizes);
    long double sum = 0.0L;
    for (R_xlen_t i = 0; i < k; ++i) {
        if (v[i] == NA_INTEGER) return Rf_ScalarReal(NA_REAL);
        const double n = v[i];
        sum += n * (n - 1.0) / 2.0;
    }
    return Rf_ScalarReal(sum > DBL_MAX ? R_PosInf : static_cast<double>(sum));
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

// The number of clusters observed at both of two times a < b, for every
// pair: element a * t + b (0-based) of t * t integer counts, from the pairs
// of rows i < j of one cluster (equal `index`, the clusters being runs of
// rows) with tm[i] = a and tm[j] = b.  The times are whole numbers 0 ... t - 1
// that increase strictly within a cluster (the time check has made sure of
// it), so a cluster adds at most one to each count.  The work is the number
// of within-cluster pairs, sum n (n - 1) / 2.
extern "C" SEXP orbek_pair_counts(SEXP index, SEXP tm, SEXP t_s) {
    if (TYPEOF(tm) != REALSXP || TYPEOF(index) != INTSXP || Rf_xlength(tm) != Rf_xlength(index))
        Rf_error("orbek_pair_counts: 'tm' must be a double and 'index' an integer vector of its length");
    if (TYPEOF(t_s) != INTSXP || Rf_xlength(t_s) != 1 || INTEGER_RO(t_s)[0] < 1 ||
        INTEGER_RO(t_s)[0] > 46340)
        Rf_error("orbek_pair_counts: 't' must be one integer from 1 to 46340");
    const R_xlen_t n = Rf_xlength(tm);
    const int t = INTEGER_RO(t_s)[0];
    const double* v = REAL_RO(tm);
    const int* k = INTEGER_RO(index);
    for (R_xlen_t i = 0; i < n; ++i)
        if (!(v[i] >= 0.0 && v[i] < t))
            Rf_error("orbek_pair_counts: time %g at row %lld is outside 0 ... %d", v[i],
                     static_cast<long long>(i + 1), t - 1);
    SEXP out = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(t) * t));
    int* counts = INTEGER(out);
    for (R_xlen_t c = 0; c < static_cast<R_xlen_t>(t) * t; ++c) counts[c] = 0;
    for (R_xlen_t from = 0; from < n;) {
        R_xlen_t to = from + 1;
        while (to < n && k[to] == k[from]) ++to;
        for (R_xlen_t i = from; i < to; ++i) {
            const R_xlen_t row = static_cast<R_xlen_t>(static_cast<int>(v[i])) * t;
            for (R_xlen_t j = i + 1; j < to; ++j) ++counts[row + static_cast<int>(v[j])];
        }
        from = to;
    }
    UNPROTECT(1);
    return out;
}

// The runs of one nest in one cluster: a run ends where `cluster` (integer)
// or `nest` (integer or double) changes.  Returns list(start, size, index):
// the 1-based first row and the size of each run, and for every row its
// run's number within its cluster (0, 1, 2, ..., as a double).
template <class T>
SEXP nest_runs_of(const int* cl, const T* key, R_xlen_t n) {
    R_xlen_t runs = n > 0;
    for (R_xlen_t i = 1; i < n; ++i) runs += cl[i] != cl[i - 1] || key[i] != key[i - 1];
    SEXP start = PROTECT(Rf_allocVector(INTSXP, runs));
    SEXP size = PROTECT(Rf_allocVector(INTSXP, runs));
    SEXP index = PROTECT(Rf_allocVector(REALSXP, n));
    int *ps = INTEGER(start), *pz = INTEGER(size);
    double* pi = REAL(index);
    R_xlen_t r = -1;
    double within = 0.0;
    for (R_xlen_t i = 0; i < n; ++i) {
        const bool new_cluster = i == 0 || cl[i] != cl[i - 1];
        if (new_cluster || key[i] != key[i - 1]) {
            within = new_cluster ? 0.0 : within + 1.0;
            ps[++r] = static_cast<int>(i + 1);
            pz[r] = 0;
        }
        ++pz[r];
        pi[i] = within;
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
    SET_VECTOR_ELT(out, 0, start);
    SET_VECTOR_ELT(out, 1, size);
    SET_VECTOR_ELT(out, 2, index);
    SET_STRING_ELT(names, 0, Rf_mkChar("start"));
    SET_STRING_ELT(names, 1, Rf_mkChar("size"));
    SET_STRING_ELT(names, 2, Rf_mkChar("index"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(5);
    return out;
}

extern "C" SEXP orbek_nest_runs(SEXP cluster, SEXP nest) {
    const R_xlen_t n = Rf_xlength(cluster);
    if (TYPEOF(cluster) != INTSXP || Rf_xlength(nest) != n || n > INT_MAX)
        Rf_error("orbek_nest_runs: 'cluster' must be an integer vector as long as 'nest'");
    if (TYPEOF(nest) == INTSXP) return nest_runs_of(INTEGER_RO(cluster), INTEGER_RO(nest), n);
    if (TYPEOF(nest) == REALSXP) return nest_runs_of(INTEGER_RO(cluster), REAL_RO(nest), n);
    Rf_error("orbek_nest_runs: 'nest' must be an integer or double vector");
}

// For each lag 1 .. M (whole time steps), the number of pairs of rows of one
// cluster (runs of equal `index`) whose times are that lag apart: a double
// vector of M counts, in one pass over the within-cluster pairs (the work the
// stationary estimator itself does).  Times are whole numbers of steps.
extern "C" SEXP orbek_lag_counts(SEXP index, SEXP tm, SEXP M_s) {
    if (TYPEOF(tm) != REALSXP || TYPEOF(index) != INTSXP || Rf_xlength(tm) != Rf_xlength(index))
        Rf_error("orbek_lag_counts: 'tm' and 'index' must be double and integer, of one length");
    if (TYPEOF(M_s) != INTSXP || Rf_xlength(M_s) != 1 || INTEGER_RO(M_s)[0] < 1)
        Rf_error("orbek_lag_counts: 'M' must be one positive integer");
    const R_xlen_t n = Rf_xlength(tm);
    const int M = INTEGER_RO(M_s)[0];
    const double* v = REAL_RO(tm);
    const int* k = INTEGER_RO(index);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, M));
    double* counts = REAL(out);
    for (int c = 0; c < M; ++c) counts[c] = 0.0;
    for (R_xlen_t from = 0; from < n;) {
        R_xlen_t to = from + 1;
        while (to < n && k[to] == k[from]) ++to;
        for (R_xlen_t i = from; i < to; ++i)
            for (R_xlen_t j = i + 1; j < to; ++j) {
                const double lag = std::fabs(v[j] - v[i]);
                if (lag >= 1.0 && lag <= M) counts[static_cast<int>(lag) - 1] += 1.0;
            }
        from = to;
    }
    UNPROTECT(1);
    return out;
}

// One pass over double times: c(infinite, improper, largest), infinite the
// row (1-based) of the first time that is not finite, improper the row of
// the first finite time that is negative or not a whole number (each 0 when
// there is none), largest the largest finite time (-Inf when none is).
extern "C" SEXP orbek_time_values(SEXP tm) {
    if (TYPEOF(tm) != REALSXP) Rf_error("orbek_time_values: 'tm' must be a double vector");
    const R_xlen_t n = Rf_xlength(tm);
    const double* v = REAL_RO(tm);
    double infinite = 0.0, improper = 0.0, largest = R_NegInf;
    for (R_xlen_t i = 0; i < n; ++i) {
        const double x = v[i];
        if (!std::isfinite(x)) {
            if (infinite == 0.0) infinite = static_cast<double>(i + 1);
            continue;
        }
        if (improper == 0.0 && (x < 0.0 || x != std::floor(x)))
            improper = static_cast<double>(i + 1);
        if (x > largest) largest = x;
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 3));
    REAL(out)[0] = infinite;
    REAL(out)[1] = improper;
    REAL(out)[2] = largest;
    UNPROTECT(1);
    return out;
}

// The rows of a block of the exact-fit test's sums.
constexpr R_xlen_t kRoundingBlock = 65536;

// The two sums of the exact-fit test's bound (see residuals_at_rounding()
// in R): c(ee, bb), ee = sum e_i^2 and bb = sum ((|y_i| + |d_i| A) s_i)^2
// over every row, with d_i = dmu/deta at eta_i and s_i = sqrt(w_i / V(mu_i))
// of the family of engine code `code` (with `theta` for a family that has
// it).  A term that is not finite makes its sum not finite, as in R; the
// caller then looks at the rows one by one.  The test compares ee with
// `ratio` * bb.  The rows are added in blocks of kRoundingBlock on up to
// `threads` threads, the block sums in block order (the same bits on any
// number of threads); the terms are never negative, so these sums and
// those of the rows in order are both within (N - 1) eps of the exact sums,
// relative.  Where that could decide the comparison (ee / (ratio bb)
// within `margin` of 1, or a sum not finite) the result is the sums of the
// rows in order, one thread.
extern "C" SEXP orbek_rounding_sums(SEXP e, SEXP y, SEXP eta, SEXP mu, SEXP w, SEXP code,
                                    SEXP theta, SEXP A_s, SEXP ratio_s, SEXP threads_s) {
    const R_xlen_t n = Rf_xlength(e);
    for (SEXP v : {e, y, eta, mu, w})
        if (TYPEOF(v) != REALSXP || Rf_xlength(v) != n)
            Rf_error("orbek_rounding_sums: 'e', 'y', 'eta', 'mu' and 'w' must be double vectors "
                     "of one length");
    if (TYPEOF(code) != INTSXP || Rf_xlength(code) != 1 || TYPEOF(A_s) != REALSXP ||
        Rf_xlength(A_s) != 1 || TYPEOF(ratio_s) != REALSXP || Rf_xlength(ratio_s) != 1 ||
        TYPEOF(threads_s) != INTSXP || Rf_xlength(threads_s) != 1 || INTEGER_RO(threads_s)[0] < 1)
        Rf_error(
            "orbek_rounding_sums: 'code' must be one integer, 'A' and 'ratio' one double each "
            "and 'threads' a positive integer");
    const family_fns* row = family_for(INTEGER_RO(code)[0]);
    if (!row) Rf_error("orbek_rounding_sums: no family of code %d", INTEGER_RO(code)[0]);
    family_fns fam = *row;
    if (fam.needs_theta()) {
        if (TYPEOF(theta) != REALSXP || Rf_xlength(theta) != 1 || !(REAL_RO(theta)[0] > 0))
            Rf_error("orbek_rounding_sums: family code %d needs 'theta' > 0", INTEGER_RO(code)[0]);
        fam.theta = REAL_RO(theta)[0];
    }
    const double A = REAL_RO(A_s)[0];
    const double ratio = REAL_RO(ratio_s)[0];
    const double *pe = REAL_RO(e), *py = REAL_RO(y), *peta = REAL_RO(eta), *pmu = REAL_RO(mu),
                 *pw = REAL_RO(w);
    // (The sums run in locals: the caller's places may share a cache line
    // with another thread's.)
    const auto add_rows = [&](R_xlen_t from, R_xlen_t to, double& ee_out, double& bb_out) {
        double ee = ee_out, bb = bb_out;
        for (R_xlen_t i = from; i < to; ++i) {
            ee += pe[i] * pe[i];
            const double b = (std::fabs(py[i]) + std::fabs(fam.d(peta[i])) * A) *
                             std::sqrt(pw[i] / fam.variance(pmu[i]));
            bb += b * b;
        }
        ee_out = ee;
        bb_out = bb;
    };
    double ee = 0.0, bb = 0.0;
    const R_xlen_t blocks = (n + kRoundingBlock - 1) / kRoundingBlock;
    const int threads = blocks >= 4 ? threads_free(INTEGER_RO(threads_s)[0]) : 1;
    bool in_order = threads == 1;
    if (!in_order) {
        std::vector<double> sums(static_cast<size_t>(2 * blocks), 0.0);
        parallel_for(static_cast<int>(blocks), threads, [&](int k, int) {
            const R_xlen_t from = static_cast<R_xlen_t>(k) * kRoundingBlock;
            add_rows(from, std::min(n, from + kRoundingBlock), sums[2 * static_cast<size_t>(k)],
                     sums[2 * static_cast<size_t>(k) + 1]);
        });
        for (R_xlen_t k = 0; k < blocks; ++k) {
            ee += sums[2 * static_cast<size_t>(k)];
            bb += sums[2 * static_cast<size_t>(k) + 1];
        }
        // Both orders' ratios ee / bb are within 4 (N - 1) eps of the exact
        // one (to first order); the margin is 4 times that, and at least 1e-4.
        const double margin = std::max(1e-4, 16.0 * static_cast<double>(n) * DBL_EPSILON);
        const double q = ee / (ratio * bb);
        in_order = !(std::isfinite(ee) && std::isfinite(bb) && ee <= DBL_MAX / 4 &&
                     bb <= DBL_MAX / 4 && (q > 1.0 + margin || q < 1.0 - margin));
    }
    if (in_order) {
        ee = 0.0;
        bb = 0.0;
        add_rows(0, n, ee, bb);
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(out)[0] = ee;
    REAL(out)[1] = bb;
    UNPROTECT(1);
    return out;
}

// The largest magnitude of the finite elements of each column of a double
// vector (one column) or matrix, 0 where a column has none but zeros: what
// max(abs(v[is.finite(v) & v != 0])) gives for a column with such elements,
// in one pass and without copies of the columns.
extern "C" SEXP orbek_magnitudes(SEXP x) {
    if (TYPEOF(x) != REALSXP) Rf_error("orbek_magnitudes: 'x' must be a double vector or matrix");
    SEXP dim = Rf_getAttrib(x, R_DimSymbol);
    const R_xlen_t rows = Rf_isNull(dim) ? Rf_xlength(x) : INTEGER(dim)[0];
    const R_xlen_t cols = Rf_isNull(dim) ? 1 : INTEGER(dim)[1];
    const double* v = REAL_RO(x);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, cols));
    double* o = REAL(out);
    for (R_xlen_t j = 0; j < cols; ++j) {
        const double* c = v + j * rows;
        double largest = 0.0;
        for (R_xlen_t i = 0; i < rows; ++i) {
            const double a = std::fabs(c[i]);
            if (a > largest && std::isfinite(a)) largest = a;
        }
        o[j] = largest;
    }
    UNPROTECT(1);
    return out;
}

namespace {

// Sums of products side by side: for g < G, acc[g] = acc[g] + a[g][r] b[g][r]
// for r = from ... to - 1 in order, each sum in a running value of its own
// (the pack I = 0 ... G - 1 spells the G sums out, so that they stay in
// registers).
constexpr int kProductGroup = 4;

template <size_t... I>
void products_side_by_side(std::index_sequence<I...>, const double* const* a,
                           const double* const* b, R_xlen_t from, R_xlen_t to, double* acc) {
    const double* const pa[] = {a[I]...};
    const double* const pb[] = {b[I]...};
    double s[] = {acc[I]...};
    for (R_xlen_t r = from; r < to; ++r) ((s[I] += pa[I][r] * pb[I][r]), ...);
    ((acc[I] = s[I]), ...);
}

void products_in_order(int G, const double* const* a, const double* const* b, R_xlen_t from,
                       R_xlen_t to, double* acc) {
    switch (G) {
        case 1:
            products_side_by_side(std::make_index_sequence<1>(), a, b, from, to, acc);
            break;
        case 2:
            products_side_by_side(std::make_index_sequence<2>(), a, b, from, to, acc);
            break;
        case 3:
            products_side_by_side(std::make_index_sequence<3>(), a, b, from, to, acc);
            break;
        default:
            products_side_by_side(std::make_index_sequence<kProductGroup>(), a, b, from, to, acc);
            break;
    }
}

}  // namespace

// The design matrix of numeric columns: an N x (intercept + k) double
// matrix, a column of ones first when `intercept` is TRUE, then the k
// columns of the list `columns` (integer or double vectors of N elements)
// in order, an integer NA as NA_real_, every double's bits as they are
// (what model.matrix() makes of such variables, without its attributes).
// The columns are filled in ranges of rows on up to `threads` threads, so
// that the matrix's pages are first touched on all of them.
extern "C" SEXP orbek_numeric_design(SEXP columns, SEXP intercept, SEXP threads_s) {
    if (TYPEOF(columns) != VECSXP || TYPEOF(intercept) != LGLSXP || Rf_xlength(intercept) != 1 ||
        LOGICAL_RO(intercept)[0] == NA_LOGICAL || TYPEOF(threads_s) != INTSXP ||
        Rf_xlength(threads_s) != 1 || INTEGER_RO(threads_s)[0] < 1)
        Rf_error(
            "orbek_numeric_design: 'columns' must be a list, 'intercept' TRUE or FALSE and "
            "'threads' a positive integer");
    const int k = static_cast<int>(Rf_xlength(columns));
    const int first = LOGICAL_RO(intercept)[0] ? 1 : 0;
    if (k == 0) Rf_error("orbek_numeric_design: 'columns' must hold at least one vector");
    const R_xlen_t n = Rf_xlength(VECTOR_ELT(columns, 0));
    for (int j = 0; j < k; ++j) {
        SEXP v = VECTOR_ELT(columns, j);
        if ((TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP) || Rf_xlength(v) != n)
            Rf_error(
                "orbek_numeric_design: every column must be an integer or double vector "
                "of %lld elements",
                static_cast<long long>(n));
    }
    if (n > INT_MAX) Rf_error("orbek_numeric_design: more than %d rows", INT_MAX);
    SEXP x = PROTECT(Rf_allocMatrix(REALSXP, static_cast<int>(n), k + first));
    double* out = REAL(x);
    std::vector<const double*> reals(static_cast<size_t>(k), nullptr);
    std::vector<const int*> ints(static_cast<size_t>(k), nullptr);
    for (int j = 0; j < k; ++j) {
        SEXP v = VECTOR_ELT(columns, j);
        if (TYPEOF(v) == REALSXP)
            reals[static_cast<size_t>(j)] = REAL_RO(v);
        else
            ints[static_cast<size_t>(j)] = INTEGER_RO(v);
    }
    const int rows = static_cast<int>(n);
    const int threads = rows >= 65536 ? threads_free(INTEGER_RO(threads_s)[0]) : 1;
    const int pieces = threads > 1 ? 4 * threads : 1;
    parallel_for(pieces, threads, [&](int piece, int) {
        const R_xlen_t from = range_bound(rows, pieces, piece);
        const R_xlen_t to = range_bound(rows, pieces, piece + 1);
        if (first) std::fill(out + from, out + to, 1.0);
        for (int j = 0; j < k; ++j) {
            double* c = out + static_cast<R_xlen_t>(j + first) * n;
            if (const double* v = reals[static_cast<size_t>(j)]) {
                std::copy(v + from, v + to, c + from);
            } else {
                const int* w = ints[static_cast<size_t>(j)];
                for (R_xlen_t r = from; r < to; ++r) c[r] = w[r] == NA_INTEGER ? NA_REAL : w[r];
            }
        }
    });
    UNPROTECT(1);
    return x;
}

// The design check's pass over the design x (N x p doubles, p >= 0) and the
// response y (doubles): list(xtx, xty, magnitudes, y_magnitude).
//   xtx         X'X (p x p), element (i, j) the sum over the rows in order
//               of x_ri x_rj, started at 0: the bits of crossprod(x) through
//               a reference BLAS (dsyrk), the lower triangle the upper's copy;
//   xty         X'y (p x 1) in the same way (crossprod(x, y), dgemv) when `xty`
//               is TRUE and y has N elements, else NULL;
//   magnitudes  the largest finite |x_rj| of each column, 0 for none but
//               zeros (orbek_magnitudes), and y_magnitude that of y.
// Every sum runs over the rows in order on one thread, whatever the number of
// threads, which share the sums among them: the results are the same bits on
// any number.  The rows are visited in chunks, each chunk's columns read by
// every sum that needs them while they are in cache.
extern "C" SEXP orbek_design_scan(SEXP x, SEXP y, SEXP xty_s, SEXP threads_s) {
    if (TYPEOF(x) != REALSXP || !Rf_isMatrix(x) || TYPEOF(y) != REALSXP)
        Rf_error("orbek_design_scan: 'x' must be a double matrix and 'y' a double vector");
    if (TYPEOF(xty_s) != LGLSXP || Rf_xlength(xty_s) != 1 || TYPEOF(threads_s) != INTSXP ||
        Rf_xlength(threads_s) != 1 || INTEGER_RO(threads_s)[0] < 1)
        Rf_error("orbek_design_scan: 'xty' must be TRUE or FALSE and 'threads' a positive integer");
    const R_xlen_t n = Rf_nrows(x);
    const int p = Rf_ncols(x);
    const R_xlen_t ny = Rf_xlength(y);
    const bool want_xty = LOGICAL_RO(xty_s)[0] == TRUE && ny == n;
    const double* xv = REAL_RO(x);
    const double* yv = REAL_RO(y);
    // The sums: pairs (i, j), i <= j, of X'X; columns of X'y; magnitudes of
    // the columns and of y.
    enum kind { cross, response, magnitude, response_magnitude };
    struct task {
        kind what;
        int i, j;
        double value;
    };
    std::vector<task> tasks;
    for (int j = 0; j < p; ++j)
        for (int i = 0; i <= j; ++i) tasks.push_back({cross, i, j, 0.0});
    if (want_xty)
        for (int j = 0; j < p; ++j) tasks.push_back({response, j, j, 0.0});
    for (int j = 0; j < p; ++j) tasks.push_back({magnitude, j, j, 0.0});
    tasks.push_back({response_magnitude, 0, 0, 0.0});
    const int count = static_cast<int>(tasks.size());
    // The units of work: the sums of products (the first `products` tasks)
    // in fixed groups of kProductGroup consecutive tasks, each group's sums
    // going through each chunk side by side (products_in_order: the
    // additions of one sum wait for one another, those of different sums do
    // not), then each magnitude.  A sum is always formed in the same group,
    // whatever the threads, so that a build that fuses multiply-adds gives
    // it the same bits on any number.
    const int products = p * (p + 1) / 2 + (want_xty ? p : 0);
    const int groups = (products + kProductGroup - 1) / kProductGroup;
    const int units = groups + (count - products);
    const int threads = std::min(threads_free(INTEGER_RO(threads_s)[0]), units);
    constexpr R_xlen_t kChunk = 2048;
    const auto column = [&](int j) { return xv + static_cast<R_xlen_t>(j) * n; };
    parallel_for(threads, threads, [&](int t, int) {
        const double* a[kProductGroup];
        const double* b[kProductGroup];
        double acc[kProductGroup];
        for (R_xlen_t from = 0; from < n; from += kChunk) {
            const R_xlen_t to = std::min(n, from + kChunk);
            for (int u = t; u < units; u += threads) {
                if (u < groups) {
                    const int k0 = u * kProductGroup;
                    const int g_n = std::min(products - k0, kProductGroup);
                    for (int g = 0; g < g_n; ++g) {
                        const task& tk = tasks[static_cast<size_t>(k0 + g)];
                        a[g] = column(tk.i);
                        b[g] = tk.what == cross ? column(tk.j) : yv;
                        acc[g] = tk.value;
                    }
                    products_in_order(g_n, a, b, from, to, acc);
                    for (int g = 0; g < g_n; ++g) tasks[static_cast<size_t>(k0 + g)].value = acc[g];
                    continue;
                }
                task& tk = tasks[static_cast<size_t>(products + u - groups)];
                double m_acc = tk.value;
                const double* v = tk.what == magnitude ? column(tk.j) : yv;
                const R_xlen_t end = tk.what == magnitude ? to : std::min(ny, to);
                for (R_xlen_t r = from; r < end; ++r) {
                    const double m = std::fabs(v[r]);
                    if (m > m_acc && std::isfinite(m)) m_acc = m;
                }
                tk.value = m_acc;
            }
        }
        // y may be longer than x (the response of every row, the design of
        // those fitted).
        if (t == (units - 1) % threads)
            for (R_xlen_t r = n; r < ny; ++r) {
                task& tk = tasks.back();
                const double m = std::fabs(yv[r]);
                if (m > tk.value && std::isfinite(m)) tk.value = m;
            }
    });
    SEXP xtx = PROTECT(Rf_allocMatrix(REALSXP, p, p));
    SEXP xty = PROTECT(want_xty ? Rf_allocMatrix(REALSXP, p, 1) : R_NilValue);
    SEXP mags = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP ymag = PROTECT(Rf_allocVector(REALSXP, 1));
    double* c = REAL(xtx);
    for (const task& tk : tasks) {
        switch (tk.what) {
            case cross:
                c[tk.i + static_cast<R_xlen_t>(tk.j) * p] = tk.value;
                c[tk.j + static_cast<R_xlen_t>(tk.i) * p] = tk.value;
                break;
            case response:
                REAL(xty)[tk.i] = tk.value;
                break;
            case magnitude:
                REAL(mags)[tk.j] = tk.value;
                break;
            case response_magnitude:
                REAL(ymag)[0] = tk.value;
                break;
        }
    }
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 4));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 4));
    const char* labels[] = {"xtx", "xty", "magnitudes", "y_magnitude"};
    SEXP parts[] = {xtx, xty, mags, ymag};
    for (int k = 0; k < 4; ++k) {
        SET_VECTOR_ELT(out, k, parts[k]);
        SET_STRING_ELT(names, k, Rf_mkChar(labels[k]));
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(6);
    return out;
}
