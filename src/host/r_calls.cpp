// r_calls.cpp -- the front end's .Call entry points, and the one place where
// R's vectors become the library's inputs and outputs.
//
// orbek_fit(data, settings, n_alpha_out) runs the fit of orbek_engine on R's
// vectors in place (no copies of the design, responses, weights or offset)
// and returns, beside the outputs of orbek_engine, how the fit ended; with
// settings$start it first finds and checks the start (the independence fit
// of the same data, sharing the fit's per-row storage), and with
// settings$outputs it writes the linear predictors (and residuals) at the
// final coefficients.  `cluster_sums` holds the sums of its last cluster
// pass (H, G, M column by column, then quad; NA without an iteration and
// for a fit of the coefficients only), which spare the influence pass its
// first pass.
//
// R's allocation and error routines may jump, which must never happen over
// C++ frames: every R object of the result is allocated before the fit
// starts (but the per-iteration values, whose number is known at the end:
// iteration_values), the fit writes into them, and an error is raised only
// after every C++ object is gone.  A user interrupt unwinds the fit the same way and is
// returned as `interrupted = TRUE` with R's condition (the interrupt, or the
// error that R raised at the interrupt check, as an expired setTimeLimit()
// does); the R wrapper signals it.
//
// Inputs are read through REAL_RO and INTEGER_RO: R may hand over a wrapper
// of a shared vector (storage.mode<- of a double matrix, for one, returns
// one), whose writable data pointer (REAL) would first make a copy of it.
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <vector>

#ifdef _OPENMP
#include <omp.h>
#endif

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include "correlation/rootsearch.h"
#include "engine/cluster_pass.h"
#include "engine/engine.h"
#include "engine/fit.h"
#include "engine/guarded.h"
#include "engine/influence.h"
#include "engine/models.h"
#include "host/calls.h"
#include "host/r_interrupt.h"
#include "host/r_threads.h"
#include "matrix/kelim.h"
#include "support/block_sums.h"
#include "support/fused.h"
#include "support/interrupt.h"
#include "support/parallel.h"

namespace {

// Element `name` of list `list`, or R_NilValue.
SEXP element(SEXP list, const char* name) {
    SEXP names = Rf_getAttrib(list, R_NamesSymbol);
    for (R_xlen_t i = 0; i < Rf_xlength(list); ++i)
        if (std::strcmp(CHAR(STRING_ELT(names, i)), name) == 0) return VECTOR_ELT(list, i);
    return R_NilValue;
}

// A double vector of `len` elements (len < 0: any length), or an R error.
const double* reals(const char* entry, SEXP list, const char* name, R_xlen_t len) {
    SEXP v = element(list, name);
    if (TYPEOF(v) != REALSXP || (len >= 0 && Rf_xlength(v) != len))
        Rf_error("%s: '%s' must be a double vector of length %lld", entry, name,
                 static_cast<long long>(len));
    return REAL_RO(v);
}

int integer1(const char* entry, SEXP list, const char* name) {
    SEXP v = element(list, name);
    if (TYPEOF(v) != INTSXP || Rf_xlength(v) != 1 || INTEGER(v)[0] == NA_INTEGER)
        Rf_error("%s: '%s' must be one integer", entry, name);
    return INTEGER(v)[0];
}

double real1(const char* entry, SEXP list, const char* name) {
    return reals(entry, list, name, 1)[0];
}

bool flag1(const char* entry, SEXP list, const char* name) {
    SEXP v = element(list, name);
    if (TYPEOF(v) != LGLSXP || Rf_xlength(v) != 1 || LOGICAL(v)[0] == NA_LOGICAL)
        Rf_error("%s: '%s' must be TRUE or FALSE", entry, name);
    return LOGICAL(v)[0] != 0;
}

// The threads of a pass: settings$threads (1 when absent), cut to the
// processors that other tasks leave free now (threads_free) unless
// settings$exact_threads is TRUE, as for a comparison of the results on
// given numbers of threads.
int threads_of(SEXP settings_list, const char* entry) {
    if (element(settings_list, "threads") == R_NilValue) return 1;
    const int threads = integer1(entry, settings_list, "threads");
    if (threads < 1) Rf_error("%s: 'threads' must be at least 1", entry);
    if (element(settings_list, "exact_threads") != R_NilValue &&
        flag1(entry, settings_list, "exact_threads"))
        return threads;
    return threads_free(threads);
}

// A named list of the given R objects.
SEXP named_list(std::initializer_list<std::pair<const char*, SEXP>> items) {
    const int n = static_cast<int>(items.size());
    SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, n));
    int i = 0;
    for (const auto& it : items) {
        SET_VECTOR_ELT(out, i, it.second);
        SET_STRING_ELT(names, i, Rf_mkChar(it.first));
        ++i;
    }
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

// The result of an entry that a user interrupt stopped, unprotected:
// list(interrupted = TRUE, condition = the host's condition), which the
// front end raises once it is back in R.
SEXP interrupted_result() {
    SEXP condition = PROTECT(take_host_condition());
    SEXP result = named_list({{"interrupted", Rf_ScalarLogical(TRUE)}, {"condition", condition}});
    UNPROTECT(1);
    return result;
}

// N doubles of the value `fill`, in storage that R releases when the
// .Call returns (R_alloc).
const double* constant_column(R_xlen_t n, double fill) {
    double* v = reinterpret_cast<double*>(R_alloc(static_cast<size_t>(n), sizeof(double)));
    std::fill(v, v + n, fill);
    return v;
}

// Whether a column of the data is absent: NULL or no elements.
bool absent(SEXP list, const char* name) {
    SEXP v = element(list, name);
    return v == R_NilValue || (TYPEOF(v) == REALSXP && Rf_xlength(v) == 0);
}

// The cluster numbers: N doubles read in place, or N integers converted once.
const double* cluster_numbers(const char* entry, SEXP list, R_xlen_t n) {
    SEXP v = element(list, "id");
    if (TYPEOF(v) != INTSXP) return reals(entry, list, "id", n);
    if (Rf_xlength(v) != n)
        Rf_error("%s: 'id' must be a vector of length %lld", entry, static_cast<long long>(n));
    const int* k = INTEGER_RO(v);
    double* out = reinterpret_cast<double*>(R_alloc(static_cast<size_t>(n), sizeof(double)));
    for (R_xlen_t i = 0; i < n; ++i) {
        if (k[i] == NA_INTEGER) Rf_error("%s: 'id' has missing cluster numbers", entry);
        out[i] = k[i];
    }
    return out;
}

// The data of a fit, read in place from the list `data_list` (x, an N x p
// double matrix; y, times, N doubles each; id, N doubles or integers;
// weights and offset, N doubles, or NULL (or no elements) for unit
// multipliers and a zero offset), for the entry point `entry`.  Integer
// cluster numbers are read in place by a fit (`fit`: run_fit alone reads
// them), else converted once.
fit_data data_of(SEXP data_list, const char* entry, bool fit = false) {
    fit_data d;
    SEXP xs = element(data_list, "x");
    if (TYPEOF(xs) != REALSXP || !Rf_isMatrix(xs))
        Rf_error("%s: 'x' must be a double matrix", entry);
    d.n = Rf_nrows(xs);
    d.p = Rf_ncols(xs);
    if (d.n < 1 || d.p < 1) Rf_error("%s: 'x' must have rows and columns", entry);
    d.x = REAL_RO(xs);
    d.y = reals(entry, data_list, "y", d.n);
    SEXP ids = element(data_list, "id");
    if (fit && TYPEOF(ids) == INTSXP) {
        if (Rf_xlength(ids) != d.n) Rf_error("%s: 'id' must be a vector of length %d", entry, d.n);
        d.id_int = INTEGER_RO(ids);
        for (int i = 0; i < d.n; ++i)
            if (d.id_int[i] == NA_INTEGER) Rf_error("%s: 'id' has missing cluster numbers", entry);
    } else {
        d.id = cluster_numbers(entry, data_list, d.n);
    }
    d.times = reals(entry, data_list, "times", d.n);
    d.weights = absent(data_list, "weights") ? constant_column(d.n, 1.0)
                                             : reals(entry, data_list, "weights", d.n);
    d.offset = absent(data_list, "offset") ? nullptr : reals(entry, data_list, "offset", d.n);
    return d;
}

// The front end's progress function (settings$progress), called by the fit
// at the end of every iteration.  R may jump out of it (an error, an
// interrupt, a message handler that exits): R_UnwindProtect stops the jump
// at its boundary, the cleanup returns here by longjmp, and r_jump ends the
// fit so that its C++ objects are released; orbek_fit then continues the
// jump with R_ContinueUnwind.
struct r_jump {};

struct r_progress {
    SEXP fn = R_NilValue;
    SEXP token = R_NilValue;  // R_MakeUnwindCont(), protected by the entry
    bool jumped = false;
    std::jmp_buf back;
    int iteration = 0;
    double seconds = 0.0, alpha = 0.0, step = 0.0, threshold = 0.0;
};

SEXP call_progress(void* data) {
    const r_progress* p = static_cast<const r_progress*>(data);
    SEXP it = PROTECT(Rf_ScalarInteger(p->iteration));
    SEXP sec = PROTECT(Rf_ScalarReal(p->seconds));
    SEXP alpha = PROTECT(Rf_ScalarReal(p->alpha));
    SEXP step = PROTECT(Rf_ScalarReal(p->step));
    SEXP threshold = PROTECT(Rf_ScalarReal(p->threshold));
    SEXP call = PROTECT(Rf_lang6(p->fn, it, sec, alpha, step, threshold));
    Rf_eval(call, R_GlobalEnv);
    UNPROTECT(6);
    return R_NilValue;
}

void progress_cleanup(void* data, Rboolean jump) {
    if (jump) std::longjmp(static_cast<r_progress*>(data)->back, 1);
}

void report_progress(void* context, int iteration, double seconds, double alpha, double step,
                     double threshold) {
    r_progress* p = static_cast<r_progress*>(context);
    p->iteration = iteration;
    p->seconds = seconds;
    p->alpha = alpha;
    p->step = step;
    p->threshold = threshold;
    // (No C++ object with a destructor lives in this frame.)
    if (setjmp(p->back)) {
        p->jumped = true;
        throw r_jump{};
    }
    R_UnwindProtect(call_progress, p, progress_cleanup, p, p->token);
}

// Per-iteration values (seconds and correlation parameter) between the end
// of a fit and their R vectors, in storage of std::malloc: R's allocator
// may jump, and a jump must neither cross a destructor nor leak the storage
// (iteration_vectors() frees it on the way).
struct iteration_values {
    double* values = nullptr;  // seconds, then alpha: 2 n doubles
    int n = 0;
    void keep(const std::vector<double>& seconds, const std::vector<double>& alpha) {
        const int count = static_cast<int>(seconds.size());
        if (count == 0) return;
        values = static_cast<double*>(std::malloc(sizeof(double) * 2 * count));
        if (!values) throw std::bad_alloc();
        n = count;
        std::memcpy(values, seconds.data(), sizeof(double) * n);
        std::memcpy(values + n, alpha.data(), sizeof(double) * n);
    }
    void release() {
        std::free(values);
        values = nullptr;
        n = 0;
    }
};

SEXP fill_iteration_vectors(void* data) {
    const iteration_values* from = static_cast<const iteration_values*>(data);
    const int n = from->n;
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, n));
    SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, n));
    if (n > 0) {
        std::memcpy(REAL(VECTOR_ELT(out, 0)), from->values, sizeof(double) * n);
        std::memcpy(REAL(VECTOR_ELT(out, 1)), from->values + n, sizeof(double) * n);
    }
    UNPROTECT(1);
    return out;
}

void free_iteration_values(void* data, Rboolean) {
    static_cast<iteration_values*>(data)->release();
}

// list(seconds, alpha) of the kept values, which are freed, also when R's
// allocator jumps.  The result is unprotected.
SEXP iteration_vectors(iteration_values& from) {
    SEXP token = PROTECT(R_MakeUnwindCont());
    SEXP out = R_UnwindProtect(fill_iteration_vectors, &from, free_iteration_values, &from, token);
    UNPROTECT(1);
    return out;
}

// The family row of the settings' code for the entry point `entry`, with
// the settings' `theta` set on the copy when the row has a parameter (the
// negative binomial's); an R error for a code outside the table or a theta
// that such a row lacks or that is not positive and finite.
family_fns family_arg(SEXP settings_list, const char* entry) {
    const int code = integer1(entry, settings_list, "family");
    const family_fns* fam = family_for(code);
    if (!fam)
        Rf_error("%s: 'family' must be a code from 1 to %d, not %d", entry, family_count(), code);
    family_fns f = *fam;
    if (f.needs_theta()) {
        SEXP th = element(settings_list, "theta");
        if (TYPEOF(th) != REALSXP || Rf_xlength(th) != 1 || !std::isfinite(REAL_RO(th)[0]) ||
            REAL_RO(th)[0] <= 0)
            Rf_error("%s: family code %d needs 'theta', one positive finite double", entry, code);
        f.theta = REAL_RO(th)[0];
    }
    return f;
}

}  // namespace

extern "C" SEXP orbek_fit(SEXP data_list, SEXP settings_list, SEXP n_alpha_out_s) {
    const char* const entry = "orbek_fit";
    // Inputs, checked before any C++ object exists.
    const fit_data d = data_of(data_list, "orbek_fit", true);

    fit_settings s;
    s.beta_start = reals(entry, settings_list, "beta_start", d.p);
    SEXP a0 = element(settings_list, "alpha_start");
    if (TYPEOF(a0) != REALSXP || Rf_xlength(a0) < 1)
        Rf_error("orbek_fit: 'alpha_start' must be a double vector of at least one element");
    s.alpha_start = REAL_RO(a0);
    s.n_alpha = static_cast<int>(Rf_xlength(a0));
    s.max_iter = integer1(entry, settings_list, "max_iter");
    s.tol = real1(entry, settings_list, "tol");
    const family_fns fam = family_arg(settings_list, "orbek_fit");
    const int corr_code = integer1(entry, settings_list, "corr_model");
    s.secant_tol = real1(entry, settings_list, "secant_tol");
    s.secant_gate = integer1(entry, settings_list, "secant_gate");
    s.verbose = integer1(entry, settings_list, "verbose");
    s.grid_lo = real1(entry, settings_list, "grid_lo");
    s.grid_hi = real1(entry, settings_list, "grid_hi");
    s.grid_n = integer1(entry, settings_list, "grid_n");
    s.secant_step = real1(entry, settings_list, "secant_step");
    s.fix_scale = integer1(entry, settings_list, "fix_scale");
    if (element(settings_list, "fixed_scale") != R_NilValue) {
        s.fixed_scale = real1(entry, settings_list, "fixed_scale");
        if (!(s.fixed_scale > 0.0) || !std::isfinite(s.fixed_scale))
            Rf_error("orbek_fit: 'fixed_scale' must be a positive finite number");
    }
    if (element(settings_list, "search_points") != R_NilValue) {
        SEXP pts = element(settings_list, "search_points");
        if (TYPEOF(pts) != REALSXP || Rf_xlength(pts) < 2 || Rf_xlength(pts) > 100000)
            Rf_error("orbek_fit: 'search_points' must be 2 to 100000 doubles");
        s.search_points = REAL_RO(pts);
        s.search_n = static_cast<int>(Rf_xlength(pts));
        for (int k = 0; k < s.search_n; ++k)
            if (!std::isfinite(s.search_points[k]) ||
                (k > 0 && !(s.search_points[k] > s.search_points[k - 1])))
                Rf_error("orbek_fit: 'search_points' must be finite and increasing");
    }
    s.relative_tol = flag1(entry, settings_list, "relative_tol");
    r_progress progress;
    progress.fn = element(settings_list, "progress");
    if (progress.fn != R_NilValue) {
        if (!Rf_isFunction(progress.fn))
            Rf_error("orbek_fit: 'progress' must be a function or NULL");
        s.progress = report_progress;
        s.progress_context = &progress;
    }
    if (element(settings_list, "coefficients_only") != R_NilValue)
        s.coefficients_only = flag1(entry, settings_list, "coefficients_only");
    s.threads = threads_of(settings_list, "orbek_fit");

    const corr_model* model = corr_model_for(corr_code);
    if (!model)
        Rf_error("orbek_fit: 'corr_model' must be a code from 1 to %d, not %d", corr_model_count(),
                 corr_code);
    if (TYPEOF(n_alpha_out_s) != INTSXP || Rf_xlength(n_alpha_out_s) != 1 ||
        INTEGER(n_alpha_out_s)[0] < 1)
        Rf_error("orbek_fit: 'n_alpha_out' must be one positive integer");
    const int n_alpha_out = INTEGER(n_alpha_out_s)[0];

    // settings$start (NULL: the fit starts at beta_start as it is):
    // list(fit, max_iter, tol, lo, hi, eta_rule).  With fit = TRUE the
    // start is first the independence fit of the same data from
    // beta_start, for its coefficients alone, with max_iter and tol (the
    // convergence test relative to the coefficients); it must converge to
    // finite coefficients.  Either way the start must put every eta and
    // mean in the region (lo, hi, eta_rule: mean_region); else no fit is
    // made and the result says so (start_info[1] = 0).
    SEXP start_s = element(settings_list, "start");
    const bool has_start = start_s != R_NilValue;
    bool start_fit = false;
    int start_max_iter = 0;
    double start_tol = 0.0;
    mean_region region;
    if (has_start) {
        if (TYPEOF(start_s) != VECSXP) Rf_error("orbek_fit: 'start' must be a list or NULL");
        start_fit = flag1(entry, start_s, "fit");
        start_max_iter = integer1(entry, start_s, "max_iter");
        start_tol = real1(entry, start_s, "tol");
        region.lo = real1(entry, start_s, "lo");
        region.hi = real1(entry, start_s, "hi");
        region.eta_rule = integer1(entry, start_s, "eta_rule");
    }
    // settings$outputs: 0 none; 1 the linear predictors at the final
    // coefficients; 2 also the response residuals y - eta (identity link).
    const int outputs = element(settings_list, "outputs") == R_NilValue
                            ? 0
                            : integer1(entry, settings_list, "outputs");
    if (outputs < 0 || outputs > 2) Rf_error("orbek_fit: 'outputs' must be 0, 1 or 2");
    // settings$row_names: NULL, or the N names of these outputs.
    SEXP row_names = element(settings_list, "row_names");
    if (row_names != R_NilValue && (TYPEOF(row_names) != STRSXP || Rf_xlength(row_names) != d.n))
        Rf_error("orbek_fit: 'row_names' must be NULL or %d strings", d.n);

    // Every output, allocated before the fit.
    const int p = d.p;
    SEXP start_beta = PROTECT(Rf_allocVector(REALSXP, has_start ? p : 0));
    SEXP start_info = PROTECT(Rf_allocVector(REALSXP, 2));
    REAL(start_info)[0] = 1.0;
    REAL(start_info)[1] = NA_REAL;
    SEXP eta_out = PROTECT(Rf_allocVector(REALSXP, outputs >= 1 ? d.n : 0));
    SEXP resid_out = PROTECT(Rf_allocVector(REALSXP, outputs == 2 ? d.n : 0));
    SEXP beta_out = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP beta_cov = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP alpha_out = PROTECT(Rf_allocVector(REALSXP, n_alpha_out));
    SEXP naive = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p) * p));
    SEXP robust = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(p) * p));
    SEXP scalars = PROTECT(Rf_allocVector(REALSXP, 10));
    SEXP counts = PROTECT(Rf_allocVector(INTSXP, 6));
    SEXP no_root_scan = PROTECT(Rf_allocVector(REALSXP, 5));
    SEXP flags = PROTECT(Rf_allocVector(LGLSXP, 3));
    const R_xlen_t sums_length = 2 * static_cast<R_xlen_t>(p) * p + p + 1;
    SEXP cluster_sums = PROTECT(Rf_allocVector(REALSXP, sums_length));
    for (R_xlen_t i = 0; i < sums_length; ++i) REAL(cluster_sums)[i] = NA_REAL;
    progress.token = PROTECT(R_MakeUnwindCont());
    std::memset(REAL(alpha_out), 0, sizeof(double) * n_alpha_out);

    // The per-iteration values, as many as the iterations made (not
    // max_iter): copied out of the fit into malloc'd storage, which
    // iteration_vectors() turns into R vectors once the fit is gone.
    iteration_values iterations;
    char message[256] = "";
    bool interrupted = false;
    {
        guarded(message, interrupted, [&] {
            // The start's fit and the fit share their per-row storage, part
            // of it the outputs' (written at the end by fit_outputs).
            fit_buffers buffers;
            if (outputs >= 1) buffers.lent_delta = REAL(eta_out);
            if (outputs == 2) buffers.lent_s = REAL(resid_out);
            fit_settings main = s;
            main.buffers = &buffers;
            if (has_start) {
                std::copy(s.beta_start, s.beta_start + p, REAL(start_beta));
                bool ok = true;
                if (start_fit) {
                    // The settings of the front end's independence fit: its
                    // search settings are never read under independence.
                    fit_settings t = s;
                    const double zero = 0.0;
                    t.alpha_start = &zero;
                    t.n_alpha = 1;
                    t.max_iter = start_max_iter;
                    t.tol = start_tol;
                    t.secant_tol = 1.0;
                    t.secant_gate = 0;
                    t.grid_lo = 0.0;
                    t.grid_hi = 1.0;
                    t.grid_n = 1;
                    t.secant_step = 0.5;
                    t.fix_scale = 0;
                    t.fixed_scale = std::nan("");
                    t.relative_tol = true;
                    t.progress = nullptr;
                    t.coefficients_only = true;
                    t.buffers = &buffers;
                    // A start's fit that fails (a library error, no memory)
                    // is a start not found, as a converged fit outside the
                    // range is; an interrupt ends the call.
                    try {
                        const fit_result r0 = run_fit(d, t, fam, *corr_model_for(1));
                        ok = r0.status.converged;
                        for (int k = 0; k < p; ++k) ok = ok && std::isfinite(r0.beta.data[k]);
                        to_S(r0.beta, REAL(start_beta));
                    } catch (const kelim_error&) {
                        ok = false;
                    } catch (const std::bad_alloc&) {
                        ok = false;
                    } catch (const std::exception&) {
                        ok = false;
                    }
                }
                if (ok) {
                    // (The linear predictors' storage, written only at the
                    // end, holds the start's residuals meanwhile.)
                    std::vector<double> scratch(outputs >= 1 ? 0 : static_cast<size_t>(d.n));
                    const start_point at =
                        check_start(d, fam, REAL(start_beta), region,
                                    outputs >= 1 ? REAL(eta_out) : scratch.data(), s.threads);
                    ok = at.valid;
                    REAL(start_info)[1] = at.squares;
                }
                REAL(start_info)[0] = ok ? 1.0 : 0.0;
                if (!ok) return;
                main.beta_start = REAL(start_beta);
            }
            fit_result r = run_fit(d, main, fam, *model);
            if (outputs >= 1)
                fit_outputs(d, r.beta.data, REAL(eta_out), outputs == 2 ? REAL(resid_out) : nullptr,
                            s.threads);
            if (model->whole_parameter) {
                if (r.P.rows * r.P.cols != n_alpha_out) kelim_fail(30);
                to_S(r.P, REAL(alpha_out));
            } else {
                REAL(alpha_out)[0] = r.alpha;
            }
            to_S(r.beta, REAL(beta_out));
            to_S(r.beta_cov, REAL(beta_cov));
            to_S(r.naive, REAL(naive));
            to_S(r.robust, REAL(robust));
            const double sc[9] = {r.scale, r.aux1, r.aux2, r.aux3, r.quad, r.info_crit,
                                  r.status.step, r.status.threshold,
                                  static_cast<double>(r.iterations)};
            std::memcpy(REAL(scalars), sc, sizeof sc);
            REAL(scalars)[9] = r.status.corr_seconds;
            INTEGER(counts)[0] = r.iterations;
            INTEGER(counts)[1] = r.status.secant_limit;
            INTEGER(counts)[2] = r.status.grid_miss;
            INTEGER(counts)[3] = r.status.halvings;
            INTEGER(counts)[4] = r.status.no_root;
            INTEGER(counts)[5] = r.status.information_pivot;
            std::memcpy(REAL(no_root_scan), r.status.no_root_scan, sizeof(double) * 5);
            LOGICAL(flags)[0] = r.status.converged;
            LOGICAL(flags)[1] = r.status.halved_last;
            LOGICAL(flags)[2] = r.status.halving_failed;
            if (r.H.rows == p) {
                const size_t pp = static_cast<size_t>(p) * p;
                to_S(r.H, REAL(cluster_sums));
                to_S(r.G, REAL(cluster_sums) + pp);
                to_S(r.M, REAL(cluster_sums) + pp + p);
                REAL(cluster_sums)[2 * pp + p] = r.quad;
            }
            iterations.keep(r.status.iter_seconds, r.status.iter_alpha);
        });
    }
    // Every C++ object of the fit is gone by now; R may jump.
    if (progress.jumped) {
        iterations.release();
        R_ContinueUnwind(progress.token);
    }
    if (message[0] != '\0') {
        iterations.release();
        Rf_error("%s", message);
    }
    SEXP result;
    if (interrupted) {
        iterations.release();
        result = PROTECT(interrupted_result());
    } else {
        if (row_names != R_NilValue) {
            if (outputs >= 1) Rf_setAttrib(eta_out, R_NamesSymbol, row_names);
            if (outputs == 2) Rf_setAttrib(resid_out, R_NamesSymbol, row_names);
        }
        SEXP per_iteration = PROTECT(iteration_vectors(iterations));
        result = named_list({{"beta_out", beta_out},
                             {"beta_cov", beta_cov},
                             {"alpha_out", alpha_out},
                             {"naive_var_out", naive},
                             {"robust_var_out", robust},
                             {"scalars", scalars},
                             {"counts", counts},
                             {"flags", flags},
                             {"iter_seconds", VECTOR_ELT(per_iteration, 0)},
                             {"iter_alpha", VECTOR_ELT(per_iteration, 1)},
                             {"no_root_scan", no_root_scan},
                             {"start_beta", start_beta},
                             {"start_info", start_info},
                             {"eta", eta_out},
                             {"resid", resid_out},
                             {"cluster_sums", cluster_sums},
                             {"interrupted", Rf_ScalarLogical(FALSE)}});
        UNPROTECT(1);
        PROTECT(result);
    }
    UNPROTECT(16);
    return result;
}

// orbek_thread_limits(): c(processors, limit, openmp, forked) as the native
// library sees them: the processors available to the process, OpenMP's
// limit on the threads of a parallel region (OMP_THREAD_LIMIT; INT_MAX when
// unset), 1 when the library was built with OpenMP (0: it runs on one
// thread, whatever number is asked for), and 1 in a process made by fork()
// (whose fits run on one thread: host/r_threads.cpp).
extern "C" SEXP orbek_thread_limits() {
    SEXP out = PROTECT(Rf_allocVector(INTSXP, 4));
#ifdef _OPENMP
    INTEGER(out)[0] = omp_get_num_procs();
    INTEGER(out)[1] = omp_get_thread_limit();
    INTEGER(out)[2] = 1;
#else
    INTEGER(out)[0] = 1;
    INTEGER(out)[1] = 1;
    INTEGER(out)[2] = 0;
#endif
    INTEGER(out)[3] = forked_child.load(std::memory_order_relaxed) ? 1 : 0;
    UNPROTECT(1);
    return out;
}

// orbek_build_info(): list(fused_multiply_add = TRUE when this build
// contracts x * y + z into one rounding, support/fused.h).
extern "C" SEXP orbek_build_info() {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 1));
    SEXP names = PROTECT(Rf_allocVector(STRSXP, 1));
    SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(build_fuses_multiply_add() ? TRUE : FALSE));
    SET_STRING_ELT(names, 0, Rf_mkChar("fused_multiply_add"));
    Rf_setAttrib(out, R_NamesSymbol, names);
    UNPROTECT(2);
    return out;
}

// orbek_native_table(): the engine's codes and limits, read by the front end
// when the package loads, so that both sides share one source:
//   corr         list(code = 1 .. corr_model_count(), and per code whether
//                the model finds its parameter by the root search
//                (root_search), reports the
//                three values of the estimating function (reports_ee), is a
//                first-order Markov model (markov: its inverse builder reads
//                the times, with one parameter), reads the times at all
//                (reads_times; not the nests that "nested" passes as its
//                times), has a whole parameter
//                matrix (whole_parameter), fixes the scale at 1
//                (unit_scale) or can be fitted over shards (shards: its
//                estimator, or its estimating function, is split into sums
//                and a finish));
//   family_count the number of family codes;
//   max_halvings, max_secant_steps  the limits of the step halving and of
//                the secant steps;
//   grid_value_cap  the bound below which |U| must be for the grid scan to
//                choose a point.
extern "C" SEXP orbek_native_table() {
    const int n = corr_model_count();
    const char* flags[] = {"root_search",     "reports_ee", "markov", "reads_times",
                           "whole_parameter", "unit_scale", "shards"};
    const int nflags = sizeof flags / sizeof flags[0];
    SEXP corr = PROTECT(Rf_allocVector(VECSXP, nflags + 1));
    SEXP corr_names = PROTECT(Rf_allocVector(STRSXP, nflags + 1));
    SEXP code = Rf_allocVector(INTSXP, n);
    SET_VECTOR_ELT(corr, 0, code);
    SET_STRING_ELT(corr_names, 0, Rf_mkChar("code"));
    for (int f = 0; f < nflags; ++f) {
        SET_VECTOR_ELT(corr, f + 1, Rf_allocVector(LGLSXP, n));
        SET_STRING_ELT(corr_names, f + 1, Rf_mkChar(flags[f]));
    }
    Rf_setAttrib(corr, R_NamesSymbol, corr_names);
    for (int k = 0; k < n; ++k) {
        const corr_model& m = *corr_model_for(k + 1);
        INTEGER(code)[k] = k + 1;
        const bool value[] = {m.estimate != nullptr,
                              m.reports_aux,
                              m.inverse_reads_times && !m.whole_parameter,
                              m.inverse_reads_times && !m.nests_in_times,
                              m.whole_parameter,
                              m.unit_scale,
                              m.moments != nullptr || m.estimate_sums != nullptr};
        for (int f = 0; f < nflags; ++f) LOGICAL(VECTOR_ELT(corr, f + 1))[k] = value[f];
    }
    const char* names[] = {"corr", "family_count", "max_halvings", "max_secant_steps",
                           "grid_value_cap"};
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 5));
    SEXP out_names = PROTECT(Rf_allocVector(STRSXP, 5));
    SET_VECTOR_ELT(out, 0, corr);
    SET_VECTOR_ELT(out, 1, Rf_ScalarInteger(family_count()));
    SET_VECTOR_ELT(out, 2, Rf_ScalarInteger(kMaxHalvings));
    SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(kMaxSecantSteps));
    SET_VECTOR_ELT(out, 4, Rf_ScalarReal(kGridValueCap));
    for (int i = 0; i < 5; ++i) SET_STRING_ELT(out_names, i, Rf_mkChar(names[i]));
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    UNPROTECT(4);
    return out;
}

// orbek_influence(data, settings): the per-cluster pass of engine/influence.h
// at a fitted model.  `data` holds the engine's inputs of the fit (x, y, id,
// times, weights = variance multipliers, offset); `settings` the point
// where the fit formed its covariances (beta, alpha: 1 value, or the T x T
// unstructured matrix column by column; scale), the family and correlation
// codes (and theta, for a family that has it), the number of clusters,
// the request (leverage, corrected, kauermann, fay_graubard: TRUE/FALSE;
// whitened optionally) and optionally the threads.  Returns H, G, M, naive,
// robust (column-major), Q, quad, the requested variances (length 0
// otherwise), leverage (N) and cluster_leverage (K: the sum of each
// cluster's leverages), whitened_x (N x p) and whitened_e (N), delta
// (K x p), cooks (K), singular_cluster (the cluster, from 1, whose I - P_i
// is singular; 0 if none), information_not_pd and interrupted.
// With settings$qic_beta (p doubles, the fit's final coefficients) and the
// prior weights data$prior (N), the call also forms QIC's sums there
// (run_qic): quasi and omega (p x p, column-major; length 0 without
// qic_beta).  With settings$qic TRUE the call is QIC's pass alone, at beta:
// it returns quasi, omega and interrupted, and the correlation settings and
// the request are not read.  With settings$cluster_sums (orbek_fit's, of the
// fit at this point) H, G, M and quad are those and the first pass is not
// made; Q is then NaN.
namespace {
SEXP qic_pass(const fit_data& d, SEXP data_list, SEXP settings_list) {
    const char* const entry = "orbek_influence";
    const double* beta = reals(entry, settings_list, "beta", d.p);
    const double* prior = reals(entry, data_list, "prior", d.n);
    const family_fns fam = family_arg(settings_list, entry);
    const int threads = threads_of(settings_list, entry);
    SEXP quasi = PROTECT(Rf_allocVector(REALSXP, 1));
    SEXP omega = PROTECT(Rf_allocMatrix(REALSXP, d.p, d.p));
    char message[256] = "";
    bool interrupted = false;
    guarded(message, interrupted, [&] {
        const qic_result r = run_qic(d, from_S(beta, d.p, 1), prior, fam, threads);
        REAL(quasi)[0] = r.quasi;
        to_S(r.omega, REAL(omega));
    });
    if (message[0] != '\0') Rf_error("%s", message);
    SEXP result;
    if (interrupted) {
        result = PROTECT(interrupted_result());
    } else {
        result = PROTECT(named_list(
            {{"quasi", quasi}, {"omega", omega}, {"interrupted", Rf_ScalarLogical(FALSE)}}));
    }
    UNPROTECT(3);
    return result;
}
}  // namespace

extern "C" SEXP orbek_influence(SEXP data_list, SEXP settings_list) {
    const char* const entry = "orbek_influence";
    const fit_data d = data_of(data_list, "orbek_influence");
    if (element(settings_list, "qic") != R_NilValue && flag1(entry, settings_list, "qic"))
        return qic_pass(d, data_list, settings_list);

    const int p = d.p;
    const double* beta = reals(entry, settings_list, "beta", p);
    SEXP alpha_s = element(settings_list, "alpha");
    if (TYPEOF(alpha_s) != REALSXP || Rf_xlength(alpha_s) < 1)
        Rf_error("orbek_influence: 'alpha' must be a double vector of at least one element");
    const R_xlen_t n_alpha = Rf_xlength(alpha_s);
    const double scale = real1(entry, settings_list, "scale");
    const family_fns fam = family_arg(settings_list, "orbek_influence");
    const int corr_code = integer1(entry, settings_list, "corr_model");
    const int K = integer1(entry, settings_list, "n_clusters");
    influence_request req;
    req.leverage = flag1(entry, settings_list, "leverage");
    req.corrected = flag1(entry, settings_list, "corrected");
    req.kauermann = flag1(entry, settings_list, "kauermann");
    req.fay_graubard = flag1(entry, settings_list, "fay_graubard");
    if (element(settings_list, "whitened") != R_NilValue)
        req.whitened = flag1(entry, settings_list, "whitened");
    req.threads = threads_of(settings_list, "orbek_influence");
    const corr_model* model = corr_model_for(corr_code);
    if (!model)
        Rf_error("orbek_influence: 'corr_model' must be a code from 1 to %d, not %d",
                 corr_model_count(), corr_code);
    int dim = 1;
    if (model->column_parameter) {
        dim = -1;
    } else if (model->whole_parameter) {
        dim = static_cast<int>(std::sqrt(static_cast<double>(n_alpha)) + 0.5);
        if (static_cast<R_xlen_t>(dim) * dim != n_alpha)
            Rf_error("orbek_influence: 'alpha' of the unstructured model must be a square matrix");
    } else if (n_alpha != 1) {
        Rf_error("orbek_influence: 'alpha' must be one number for this correlation model");
    }
    if (K < 1) Rf_error("orbek_influence: 'n_clusters' must be positive");

    // Every output, allocated before the pass.
    const R_xlen_t pp = static_cast<R_xlen_t>(p) * p;
    const bool corr = req.corrected, kc = req.kauermann, fg = req.fay_graubard;
    SEXP H = PROTECT(Rf_allocVector(REALSXP, pp));
    SEXP G = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP M = PROTECT(Rf_allocVector(REALSXP, pp));
    SEXP naive = PROTECT(Rf_allocVector(REALSXP, pp));
    SEXP robust = PROTECT(Rf_allocVector(REALSXP, pp));
    SEXP mancl = PROTECT(Rf_allocVector(REALSXP, corr ? pp : 0));
    SEXP jack = PROTECT(Rf_allocVector(REALSXP, corr ? pp : 0));
    SEXP kauer = PROTECT(Rf_allocVector(REALSXP, kc ? pp : 0));
    SEXP fay = PROTECT(Rf_allocVector(REALSXP, fg ? pp : 0));
    SEXP lev = PROTECT(Rf_allocVector(REALSXP, req.leverage ? d.n : 0));
    SEXP cluster_lev = PROTECT(Rf_allocVector(REALSXP, req.leverage ? K : 0));
    SEXP wx = PROTECT(Rf_allocVector(
        REALSXP, req.whitened ? static_cast<R_xlen_t>(d.n) * p : 0));
    SEXP we = PROTECT(Rf_allocVector(REALSXP, req.whitened ? d.n : 0));
    SEXP delta = PROTECT(Rf_allocVector(REALSXP, corr ? static_cast<R_xlen_t>(K) * p : 0));
    SEXP cooks = PROTECT(Rf_allocVector(REALSXP, corr ? K : 0));
    SEXP Qs = PROTECT(Rf_allocVector(REALSXP, 1));
    SEXP quads = PROTECT(Rf_allocVector(REALSXP, 1));
    SEXP singular = PROTECT(Rf_allocVector(INTSXP, 1));
    SEXP not_pd = PROTECT(Rf_allocVector(LGLSXP, 1));
    if (element(settings_list, "cluster_sums") != R_NilValue)
        req.fit_sums = reals(entry, settings_list, "cluster_sums", 2 * p * p + p + 1);
    const bool with_qic = element(settings_list, "qic_beta") != R_NilValue;
    const double* qic_beta = with_qic ? reals(entry, settings_list, "qic_beta", p) : nullptr;
    const double* prior = with_qic ? reals(entry, data_list, "prior", d.n) : nullptr;
    SEXP quasi = PROTECT(Rf_allocVector(REALSXP, with_qic ? 1 : 0));
    SEXP omega = PROTECT(with_qic ? Rf_allocMatrix(REALSXP, p, p) : Rf_allocVector(REALSXP, 0));
    INTEGER(singular)[0] = 0;
    LOGICAL(not_pd)[0] = FALSE;
    // The per-observation and per-cluster outputs are written in place.
    const auto into = [](SEXP v) { return Rf_xlength(v) > 0 ? REAL(v) : nullptr; };
    req.into.leverage = into(lev);
    req.into.cluster_leverage = into(cluster_lev);
    req.into.delta = into(delta);
    req.into.cooks = into(cooks);
    req.qic_beta = qic_beta;
    req.qic_prior = prior;

    char message[256] = "";
    bool interrupted = false;
    {
        guarded(message, interrupted, [&] {
            const matrix b = from_S(beta, p, 1);
            const matrix param = model->column_parameter
                                     ? from_S(REAL_RO(alpha_s), static_cast<int>(n_alpha), 1)
                                     : (model->whole_parameter ? from_S(REAL_RO(alpha_s), dim, dim)
                                                               : mat11(REAL_RO(alpha_s)[0]));
            influence_result r = run_influence(d, b, param, scale, fam, *model, req);
            if (r.clusters != K)
                throw std::runtime_error("'n_clusters' is not the number of clusters of 'id'");
            to_S(r.H, REAL(H));
            to_S(r.G, REAL(G));
            to_S(r.M, REAL(M));
            to_S(r.naive, REAL(naive));
            to_S(r.robust, REAL(robust));
            REAL(Qs)[0] = r.Q;
            REAL(quads)[0] = r.quad;
            INTEGER(singular)[0] = r.singular_cluster + 1;
            LOGICAL(not_pd)[0] = r.information_not_pd;
            const bool complete = r.singular_cluster < 0 && !r.information_not_pd;
            // A request that could not be met leaves its outputs as NA.
            auto put = [&](const matrix& m, SEXP dst) {
                if (complete && m.rows * m.cols == Rf_xlength(dst))
                    to_S(m, REAL(dst));
                else
                    for (R_xlen_t i = 0; i < Rf_xlength(dst); ++i) REAL(dst)[i] = NA_REAL;
            };
            put(r.mancl, mancl);
            put(r.jackknife, jack);
            put(r.kauermann, kauer);
            put(r.fay, fay);
            put(r.whitened_x, wx);
            auto put_vec = [&](const std::vector<double>& v, SEXP dst) {
                const bool ok = complete && static_cast<R_xlen_t>(v.size()) == Rf_xlength(dst);
                for (R_xlen_t i = 0; i < Rf_xlength(dst); ++i)
                    REAL(dst)[i] = ok ? v[static_cast<size_t>(i)] : NA_REAL;
            };
            put_vec(r.whitened_e, we);
            if (!complete)
                for (SEXP v : {lev, cluster_lev, delta, cooks})
                    for (R_xlen_t i = 0; i < Rf_xlength(v); ++i) REAL(v)[i] = NA_REAL;
            if (with_qic) {
                REAL(quasi)[0] = r.qic.quasi;
                to_S(r.qic.omega, REAL(omega));
            }
        });
    }
    // Every C++ object of the pass is gone by now; R may jump.
    if (message[0] != '\0') Rf_error("%s", message);
    SEXP result;
    if (interrupted) {
        result = PROTECT(interrupted_result());
    } else {
        result = PROTECT(named_list({{"H", H},
                                     {"G", G},
                                     {"M", M},
                                     {"naive", naive},
                                     {"robust", robust},
                                     {"Q", Qs},
                                     {"quad", quads},
                                     {"mancl", mancl},
                                     {"jackknife", jack},
                                     {"kauermann", kauer},
                                     {"fay", fay},
                                     {"leverage", lev},
                                     {"cluster_leverage", cluster_lev},
                                     {"whitened_x", wx},
                                     {"whitened_e", we},
                                     {"delta", delta},
                                     {"cooks", cooks},
                                     {"quasi", quasi},
                                     {"omega", omega},
                                     {"singular_cluster", singular},
                                     {"information_not_pd", not_pd},
                                     {"interrupted", Rf_ScalarLogical(FALSE)}}));
    }
    UNPROTECT(22);
    return result;
}

// The correlation parameter of a pass, as the inverse builder takes it: a
// column (column_parameter), the square matrix of n values column by column
// (whole_parameter), or its first value.
namespace {
matrix parameter_of(const corr_model& model, const double* param, int n) {
    if (model.column_parameter) return from_S(param, n, 1);
    if (model.whole_parameter) {
        const int d = static_cast<int>(std::sqrt(static_cast<double>(n)) + 0.5);
        if (d * d != n) kelim_fail(30);
        return from_S(param, d, d);
    }
    return mat11(param[0]);
}
}  // namespace
// The workspace of a resident shard (engine/fit.h), held by an external
// pointer that deletes it when R collects the pointer.
void free_workspace(SEXP ptr) {
    delete static_cast<shard_workspace*>(R_ExternalPtrAddr(ptr));
    R_ClearExternalPtr(ptr);
}

extern "C" SEXP orbek_shard_workspace() {
    SEXP ptr = PROTECT(R_MakeExternalPtr(new shard_workspace(), R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(ptr, free_workspace, TRUE);
    UNPROTECT(1);
    return ptr;
}

// orbek_shard_pass(data, settings, kind): the additive sums of one pass over
// a shard of whole clusters (engine/fit.h, shard_pass and
// shard_search_pass), as a width x blocks double matrix, column b the sums
// of the shard's block b.  data as for orbek_fit (id: cluster numbers);
// settings: family, corr_model, beta (p doubles), param (the correlation
// parameter: one value, the column of a column parameter, or a whole
// parameter matrix column by column; for kinds 4 and 5 the values of a),
// threads, optionally moment_dim (the size of the moment sums, 0 when
// absent) and workspace (orbek_shard_workspace(), kept with the shard's
// data, which must not change while it is used: a pass at the coefficients
// of the last sweep over the same vectors reads its residuals), and for kinds 4 to 6
// scale; kind: 0 residual sums, 1 cluster-pass sums, 2 quasi-likelihood, 3
// whether every mean is valid (a 1 x 1 matrix), 4 the estimating function's
// values at the values of param, 5 its whole evaluation at param[1], 6 the
// screening statistics of a model with them (kScreenWidth rows, one column
// more than the shard's blocks' time differences; param not read).
extern "C" SEXP orbek_shard_pass(SEXP data_list, SEXP settings_list, SEXP kind_s) {
    const char* entry = "orbek_shard_pass";
    const fit_data d = data_of(data_list, "orbek_shard_pass");
    const int family_code = integer1(entry, settings_list, "family");
    const int corr_code = integer1(entry, settings_list, "corr_model");
    const double* beta = reals(entry, settings_list, "beta", d.p);
    SEXP param_s = element(settings_list, "param");
    if (TYPEOF(param_s) != REALSXP || Rf_xlength(param_s) < 1)
        Rf_error("orbek_shard_pass: 'param' must be a double vector of at least one element");
    const int threads = threads_of(settings_list, entry);
    const family_fns* fam = family_for(family_code);
    if (!fam) Rf_error("orbek_shard_pass: 'family' must be a code from 1 to %d", family_count());
    const corr_model* model = corr_model_for(corr_code);
    if (!model || !(model->moments || model->estimate_sums))
        Rf_error("orbek_shard_pass: correlation code %d has no additive sums", corr_code);
    const int moment_dim = element(settings_list, "moment_dim") == R_NilValue
                               ? 0
                               : integer1(entry, settings_list, "moment_dim");
    if (moment_dim < 0 || moment_dim > 46340)
        Rf_error("orbek_shard_pass: 'moment_dim' must be from 0 to 46340");
    if (TYPEOF(kind_s) != INTSXP || Rf_xlength(kind_s) != 1 || INTEGER(kind_s)[0] < 0 ||
        INTEGER(kind_s)[0] > 6)
        Rf_error("orbek_shard_pass: 'kind' must be one integer from 0 to 6");
    const shard_kind kind = static_cast<shard_kind>(INTEGER(kind_s)[0]);
    SEXP ws_s = element(settings_list, "workspace");
    shard_workspace* workspace = nullptr;
    if (ws_s != R_NilValue) {
        if (TYPEOF(ws_s) != EXTPTRSXP || !R_ExternalPtrAddr(ws_s))
            Rf_error("orbek_shard_pass: 'workspace' must be made by orbek_shard_workspace()");
        workspace = static_cast<shard_workspace*>(R_ExternalPtrAddr(ws_s));
    }
    const bool search = kind == shard_values || kind == shard_estimate || kind == shard_screen;
    if (search && !model->estimate_sums)
        Rf_error("orbek_shard_pass: correlation code %d has no root search", corr_code);
    if (kind == shard_screen && !model->screen_sums)
        Rf_error("orbek_shard_pass: correlation code %d has no screening statistics", corr_code);
    const double scale = search ? real1(entry, settings_list, "scale") : 0.0;
    // The shard's clusters: runs of equal identifiers (cluster numbers).
    int runs = 1;
    for (int i = 1; i < d.n; ++i) runs += d.id[i] != d.id[i - 1];
    const int blocks = kind == shard_valid ? 1 : block_count(runs);
    const double* param = REAL_RO(param_s);
    const int n_param = static_cast<int>(Rf_xlength(param_s));
    const int width = kind == shard_residual
                          ? 1 + (model->moments ? model->moments->width(moment_dim) : 0)
                      : kind == shard_cluster  ? static_cast<int>(cluster_pass::record_size(d.p))
                      : kind == shard_values   ? n_param
                      : kind == shard_estimate ? model->estimate_width
                      : kind == shard_screen   ? kScreenWidth
                                               : 1;
    shard_sums r;
    char message[256] = "";
    bool interrupted = false;
    guarded(message, interrupted, [&] {
        r = search ? shard_search_pass(d, *fam, *model, kind, beta, param, n_param, scale, threads,
                                       workspace)
                   : shard_pass(d, *fam, *model, kind, beta, parameter_of(*model, param, n_param),
                                threads, moment_dim, workspace);
        if ((kind != shard_screen && r.blocks != blocks) || r.width != width) kelim_fail(46);
    });
    // (r's storage freed before R may jump past its destructor.)
    if (interrupted || message[0] != '\0') {
        std::vector<double>().swap(r.sums);
        Rf_error("orbek_shard_pass: %s", interrupted ? "interrupted by the user" : message);
    }
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, r.width, r.blocks));
    std::copy(r.sums.begin(), r.sums.end(), REAL(out));
    UNPROTECT(1);
    return out;
}

// orbek_shard_moments(total, settings): the correlation parameter from the
// folded moment sums of all shards (the residual pass less its first row),
// by the model's finish (correlation/partitioned.h), as a double vector
// (a matrix column by column).  settings: corr_model, moment_dim, scale, p,
// alpha_start (the model's settings, as the fit in memory takes them).
extern "C" SEXP orbek_shard_moments(SEXP total_s, SEXP settings_list) {
    const char* entry = "orbek_shard_moments";
    const int corr_code = integer1(entry, settings_list, "corr_model");
    const corr_model* model = corr_model_for(corr_code);
    if (!model || !model->moments)
        Rf_error("orbek_shard_moments: correlation code %d has no additive sums", corr_code);
    const int dim = integer1(entry, settings_list, "moment_dim");
    if (dim < 0 || dim > 46340)
        Rf_error("orbek_shard_moments: 'moment_dim' must be from 0 to 46340");
    const int p = integer1(entry, settings_list, "p");
    const double scale = real1(entry, settings_list, "scale");
    const double* a0 = reals(entry, settings_list, "alpha_start", -1);
    const int n_a0 = static_cast<int>(Rf_xlength(element(settings_list, "alpha_start")));
    const int width = model->moments->width(dim);
    if (TYPEOF(total_s) != REALSXP || Rf_xlength(total_s) != width)
        Rf_error("orbek_shard_moments: 'total' must be a double vector of %d elements", width);
    const double* total = REAL_RO(total_s);
    std::vector<double> value;
    char message[256] = "";
    bool interrupted = false;
    guarded(message, interrupted, [&] {
        matrix P;
        const int code = model->moments->finish(total, dim, scale, p, from_S(a0, n_a0, 1), P);
        if (code != 0) kelim_fail(code);
        value.resize(static_cast<size_t>(P.rows) * P.cols);
        to_S(P, value.data());
    });
    if (interrupted || message[0] != '\0')
        Rf_error("orbek_shard_moments: %s", interrupted ? "interrupted by the user" : message);
    SEXP out = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(value.size())));
    std::copy(value.begin(), value.end(), REAL(out));
    UNPROTECT(1);
    return out;
}

// orbek_shard_finish(record, settings): from the folded cluster-pass record
// of all shards (upper triangles of H and M; engine/cluster_pass.h), the
// step H^-1 G and, with settings$covariances, the covariances and the
// information criterion of fit_finish, and its information_pivot (0 when H
// is positive definite).  settings: p, family, scale, Q, N, covariances.
extern "C" SEXP orbek_shard_finish(SEXP record_s, SEXP settings_list) {
    const char* entry = "orbek_shard_finish";
    const int p = integer1(entry, settings_list, "p");
    if (p < 1) Rf_error("orbek_shard_finish: 'p' must be positive");
    const size_t pp = static_cast<size_t>(p) * p;
    if (TYPEOF(record_s) != REALSXP ||
        Rf_xlength(record_s) != static_cast<R_xlen_t>(cluster_pass::record_size(p)))
        Rf_error("orbek_shard_finish: 'record' must be a double vector of %d elements",
                 static_cast<int>(cluster_pass::record_size(p)));
    const double* rec = REAL_RO(record_s);
    const family_fns* fam = family_for(integer1(entry, settings_list, "family"));
    if (!fam) Rf_error("orbek_shard_finish: 'family' must be a family code");
    const double scale = real1(entry, settings_list, "scale"), Q = real1(entry, settings_list, "Q"),
                 N = real1(entry, settings_list, "N");
    const bool cov = flag1(entry, settings_list, "covariances");
    SEXP step = PROTECT(Rf_allocVector(REALSXP, p));
    SEXP naive = PROTECT(Rf_allocVector(REALSXP, cov ? static_cast<R_xlen_t>(pp) : 0));
    SEXP robust = PROTECT(Rf_allocVector(REALSXP, cov ? static_cast<R_xlen_t>(pp) : 0));
    SEXP ic = PROTECT(Rf_allocVector(REALSXP, 1));
    REAL(ic)[0] = NA_REAL;
    SEXP pivot = PROTECT(Rf_allocVector(INTSXP, 1));
    INTEGER(pivot)[0] = 0;
    char message[256] = "";
    bool interrupted = false;
    guarded(message, interrupted, [&] {
        std::vector<double> r(rec, rec + cluster_pass::record_size(p));
        pass_terms::mirror_upper(r.data(), p);
        pass_terms::mirror_upper(r.data() + pp + p, p);
        matrix H = newmat(p, p), G = newmat(p, 1), M = newmat(p, p);
        std::copy(r.begin(), r.begin() + pp, H.data);
        std::copy(r.begin() + pp, r.begin() + pp + p, G.data);
        std::copy(r.begin() + pp + p, r.begin() + 2 * pp + p, M.data);
        to_S(fit_step(H, G), REAL(step));
        if (cov) {
            fit_result out;
            fit_finish(H, M, scale, Q, N, *fam, out);
            to_S(out.naive, REAL(naive));
            to_S(out.robust, REAL(robust));
            REAL(ic)[0] = out.info_crit;
            INTEGER(pivot)[0] = out.status.information_pivot;
        }
    });
    if (interrupted || message[0] != '\0') {
        UNPROTECT(5);
        Rf_error("orbek_shard_finish: %s", interrupted ? "interrupted by the user" : message);
    }
    SEXP result =
        named_list({{"step", step}, {"naive", naive}, {"robust", robust}, {"info_crit", ic},
                    {"information_pivot", pivot}});
    UNPROTECT(5);
    return result;
}

// orbek_shard_fold(parts): the sum of the shards' block sums, each part a
// width x blocks double matrix (orbek_shard_pass), added from 0 column after
// column, part after part: the canonical order of the blocks.
extern "C" SEXP orbek_shard_fold(SEXP parts) {
    if (TYPEOF(parts) != VECSXP || Rf_xlength(parts) < 1)
        Rf_error("orbek_shard_fold: 'parts' must be a non-empty list of double matrices");
    const R_xlen_t n_parts = Rf_xlength(parts);
    int width = -1;
    for (R_xlen_t k = 0; k < n_parts; ++k) {
        SEXP m = VECTOR_ELT(parts, k);
        if (TYPEOF(m) != REALSXP || !Rf_isMatrix(m) || (width >= 0 && Rf_nrows(m) != width))
            Rf_error("orbek_shard_fold: part %d is not a double matrix of %d rows",
                     static_cast<int>(k + 1), width);
        width = Rf_nrows(m);
    }
    SEXP out = PROTECT(Rf_allocVector(REALSXP, width));
    double* total = REAL(out);
    std::fill(total, total + width, 0.0);
    for (R_xlen_t k = 0; k < n_parts; ++k) {
        SEXP m = VECTOR_ELT(parts, k);
        const double* v = REAL_RO(m);
        const R_xlen_t blocks = Rf_ncols(m);
        for (R_xlen_t b = 0; b < blocks; ++b)
            for (int i = 0; i < width; ++i) total[i] += v[b * width + i];
    }
    UNPROTECT(1);
    return out;
}

// orbek_socket_nodelay(port): sends every small segment at once (TCP_NODELAY)
// on this process's TCP sockets whose peer is at `port` (a worker of a
// socket cluster: the driver's port); returns how many.  An answer of a
// worker is written in pieces of 4 KB, and with the delay of small segments
// each piece after the first waits for the driver's acknowledgement, which
// the driver delays by up to 40 ms.
extern "C" SEXP orbek_socket_nodelay(SEXP port_s) {
    if (TYPEOF(port_s) != INTSXP || Rf_xlength(port_s) != 1 || INTEGER(port_s)[0] == NA_INTEGER)
        Rf_error("orbek_socket_nodelay: 'port' must be one integer");
    int count = 0;
#ifndef _WIN32
    const int port = INTEGER(port_s)[0];
    const long open_max = sysconf(_SC_OPEN_MAX);
    const int last = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;
    for (int fd = 0; fd < last; ++fd) {
        int type = 0;
        socklen_t len = sizeof type;
        if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) continue;
        sockaddr_storage peer{};
        socklen_t plen = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) continue;
        int peer_port = -1;
        if (peer.ss_family == AF_INET)
            peer_port = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
        else if (peer.ss_family == AF_INET6)
            peer_port = ntohs(reinterpret_cast<sockaddr_in6*>(&peer)->sin6_port);
        if (peer_port != port) continue;
        int one = 1;
        if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0) ++count;
    }
#endif
    return Rf_ScalarInteger(count);
}

namespace {

// The root search of a fit over shards (orbek_shard_search): the
// estimating function whose values and evaluations are sums that R folds
// from the shards.  evaluate(kind, alphas, scale) is an R function: kind 4
// returns U at each of the alphas, kind 5 the model's estimate_width folded
// sums of the whole evaluation at alphas[1], which estimate_finish turns
// into its column, kind 6 the shards' screening statistics joined in shard
// order (the layout of correlation/partitioned.h), which screen_finish
// turns into screening values; scale is the scale of the correlation step.  R may
// jump out of it (a failed shard, an interrupt): as for the progress
// function, R_UnwindProtect stops the jump, the cleanup returns by longjmp,
// r_jump ends the search, and orbek_shard_search continues the jump once
// the search's C++ objects are gone.  Every evaluation runs on R's thread
// (the search is given one thread).
struct r_evaluation {
    SEXP fn = R_NilValue;
    SEXP token = R_NilValue;  // R_MakeUnwindCont(), protected by the entry
    bool jumped = false;
    std::jmp_buf back;
    int kind = 0, count = 0, want = 0;  // want < 0: a screening layout, into `layout`
    double scale = 0.0;
    const double* alphas = nullptr;
    double* out = nullptr;
    std::vector<double>* layout = nullptr;
};

SEXP call_evaluation(void* data) {
    const r_evaluation* c = static_cast<const r_evaluation*>(data);
    SEXP kind = PROTECT(Rf_ScalarInteger(c->kind));
    SEXP alphas = PROTECT(Rf_allocVector(REALSXP, c->count));
    std::copy(c->alphas, c->alphas + c->count, REAL(alphas));
    SEXP scale = PROTECT(Rf_ScalarReal(c->scale));
    SEXP call = PROTECT(Rf_lang4(c->fn, kind, alphas, scale));
    SEXP res = PROTECT(Rf_eval(call, R_GlobalEnv));
    if (c->want < 0) {
        const R_xlen_t n = TYPEOF(res) == REALSXP ? Rf_xlength(res) : 0;
        const double* v = n > 0 ? REAL_RO(res) : nullptr;
        if (n < kScreenWidth || n % kScreenWidth != 0 ||
            v[2] != static_cast<double>(n / kScreenWidth - 1))
            Rf_error(
                "orbek_shard_search: the screening statistics are not columns of %d values "
                "whose first counts the others",
                kScreenWidth);
        bool copied = true;
        try {
            c->layout->assign(v, v + n);
        } catch (const std::bad_alloc&) {
            copied = false;
        }
        if (!copied) Rf_error("orbek_shard_search: out of memory");
        UNPROTECT(5);
        return R_NilValue;
    }
    if (TYPEOF(res) != REALSXP || Rf_xlength(res) != c->want)
        Rf_error("orbek_shard_search: the evaluation of kind %d gave %lld values, not %d", c->kind,
                 static_cast<long long>(Rf_xlength(res)), c->want);
    std::copy(REAL_RO(res), REAL_RO(res) + c->want, c->out);
    UNPROTECT(5);
    return R_NilValue;
}

void evaluation_cleanup(void* data, Rboolean jump) {
    if (jump) std::longjmp(static_cast<r_evaluation*>(data)->back, 1);
}

// (No C++ object with a destructor lives in this frame.)
void evaluate_in_r(r_evaluation* c) {
    if (setjmp(c->back)) {
        c->jumped = true;
        throw r_jump{};
    }
    R_UnwindProtect(call_evaluation, c, evaluation_cleanup, c, c->token);
}

class shard_estimating_function : public estimating_function {
public:
    shard_estimating_function(const corr_model& m, double scale, r_evaluation& c)
        : m_(m), scale_(scale), c_(c) {}
    matrix at(double a, int) const override {
        std::vector<double> total(static_cast<size_t>(m_.estimate_width));
        run(shard_estimate, &a, 1, m_.estimate_width, total.data());
        return m_.estimate_finish(total.data(), scale_);
    }
    bool block_values(const double* a, int count, double* v, int) const override {
        if (count > 0) run(shard_values, a, count, count, v);
        return true;
    }
    void values(const double* a, int count, double* v) const override {
        block_values(a, count, v, 1);
    }
    double value(double a, int) const override {
        double v;
        block_values(&a, 1, &v, 1);
        return v;
    }
    // One pass over the shards for the statistics, which do not depend on
    // a; the values at every a from them, as in memory.
    bool screen(const double* a, int count, double* v, double* bound, int) const override {
        if (!m_.screen_finish) return false;
        std::vector<double> stats;
        const double unread = 0.0;
        c_.layout = &stats;
        run(shard_screen, &unread, 1, -1, nullptr);
        c_.layout = nullptr;
        m_.screen_finish(stats.data(), scale_, a, count, v, bound);
        return true;
    }

private:
    void run(int kind, const double* a, int count, int want, double* out) const {
        c_.kind = kind;
        c_.alphas = a;
        c_.count = count;
        c_.want = want;
        c_.out = out;
        evaluate_in_r(&c_);
    }
    const corr_model& m_;
    double scale_;
    r_evaluation& c_;
};

}  // namespace

// orbek_shard_search(settings, evaluate): the correlation step of a
// root-search model in a fit over shards, by the in-memory fit's own search
// (bracket_search, or secant_search where settings$search_points is NULL)
// on the estimating function that evaluate() folds from the shards.
// settings: corr_model, scale (the scale estimate of the iteration), near
// (the root of the last iteration), search_points or grid_lo, grid_hi,
// grid_n, secant_step, secant_tol, secant_gate.  Result: list(P = the
// search's column (root, U, U rows 1, 2), alpha (the root, or 2a / (a^2 +
// 1) of it for a model with that transform), aux (P's rows 2 to 4 for a
// model that reports them, else 0), scale (the scale of the correlation
// step: 1 for a model whose scale is fixed at 1), grid_miss, step_limit,
// no_root, no_root_scan (as orbek_fit's)), as run_fit's correlation step.
extern "C" SEXP orbek_shard_search(SEXP settings_list, SEXP evaluate) {
    const char* entry = "orbek_shard_search";
    const int corr_code = integer1(entry, settings_list, "corr_model");
    const corr_model* model = corr_model_for(corr_code);
    if (!model || !model->estimate_sums)
        Rf_error("orbek_shard_search: correlation code %d has no root search", corr_code);
    if (!Rf_isFunction(evaluate)) Rf_error("orbek_shard_search: 'evaluate' must be a function");
    const double scale = model->unit_scale ? 1.0 : real1(entry, settings_list, "scale");
    const double near = real1(entry, settings_list, "near");
    SEXP pts = element(settings_list, "search_points");
    const bool bracket = pts != R_NilValue;
    if (bracket && (TYPEOF(pts) != REALSXP || Rf_xlength(pts) < 1))
        Rf_error("orbek_shard_search: 'search_points' must be a double vector");
    double lo = 0.0, hi = 0.0, step = 0.0, tol = 0.0;
    int n = 0, gate = 0;
    if (!bracket) {
        lo = real1(entry, settings_list, "grid_lo");
        hi = real1(entry, settings_list, "grid_hi");
        n = integer1(entry, settings_list, "grid_n");
        step = real1(entry, settings_list, "secant_step");
        tol = real1(entry, settings_list, "secant_tol");
        gate = integer1(entry, settings_list, "secant_gate");
    }
    SEXP P = PROTECT(Rf_allocVector(REALSXP, 4));
    SEXP scan = PROTECT(Rf_allocVector(REALSXP, 5));
    SEXP counts = PROTECT(Rf_allocVector(INTSXP, 3));
    r_evaluation c;
    c.fn = evaluate;
    c.scale = scale;
    c.token = PROTECT(R_MakeUnwindCont());
    char message[256] = "";
    bool interrupted = false;
    guarded(message, interrupted, [&] {
        const shard_estimating_function U(*model, scale, c);
        search_report report;
        const matrix R = bracket
                             ? bracket_search(U, REAL_RO(pts), static_cast<int>(Rf_xlength(pts)),
                                              near, 1, &report)
                             : secant_search(U, lo, hi, n, step, tol, gate, 1, &report);
        std::copy(R.data, R.data + 4, REAL(P));
        const double s[5] = {report.lowest, report.lowest_value, report.highest,
                             report.highest_value, static_cast<double>(report.poles)};
        std::copy(s, s + 5, REAL(scan));
        INTEGER(counts)[0] = report.grid_miss;
        INTEGER(counts)[1] = report.step_limit;
        INTEGER(counts)[2] = report.no_root;
    });
    // Every C++ object of the search is gone by now; R may jump.
    if (c.jumped) R_ContinueUnwind(c.token);
    if (interrupted || message[0] != '\0') {
        UNPROTECT(4);
        Rf_error("orbek_shard_search: %s", interrupted ? "interrupted by the user" : message);
    }
    double alpha = REAL(P)[0];
    if (model->markov_transform) alpha = 2.0 * alpha / (alpha * alpha + 1.0);
    SEXP alpha_s = PROTECT(Rf_ScalarReal(alpha));
    SEXP aux = PROTECT(Rf_allocVector(REALSXP, 3));
    for (int k = 0; k < 3; ++k) REAL(aux)[k] = model->reports_aux ? REAL(P)[k + 1] : 0.0;
    SEXP scale_s = PROTECT(Rf_ScalarReal(scale));
    SEXP grid_miss = PROTECT(Rf_ScalarInteger(INTEGER(counts)[0]));
    SEXP step_limit = PROTECT(Rf_ScalarInteger(INTEGER(counts)[1]));
    SEXP no_root = PROTECT(Rf_ScalarInteger(INTEGER(counts)[2]));
    SEXP result = named_list({{"P", P},
                              {"alpha", alpha_s},
                              {"aux", aux},
                              {"scale", scale_s},
                              {"grid_miss", grid_miss},
                              {"step_limit", step_limit},
                              {"no_root", no_root},
                              {"no_root_scan", scan}});
    UNPROTECT(10);
    return result;
}
