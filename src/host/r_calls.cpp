// r_calls.cpp -- the front end's .Call entry points, and the one place where
// R's vectors become the library's inputs and outputs.
//
// orbek_fit(data, settings, n_alpha_out) runs the fit of orbek_engine on R's
// vectors in place (no copies of the design, responses, weights or offset)
// and returns, beside the outputs of orbek_engine, how the fit ended; with
// settings$start it first finds and checks the start (the independence fit
// of the same data, sharing the fit's per-row storage), and with
// settings$outputs it writes the linear predictors (and residuals) at the
// final coefficients.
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
    SEXP scalars = PROTECT(Rf_allocVector(REALSXP, 9));
    SEXP counts = PROTECT(Rf_allocVector(INTSXP, 6));
    SEXP no_root_scan = PROTECT(Rf_allocVector(REALSXP, 5));
    SEXP flags = PROTECT(Rf_allocVector(LGLSXP, 3));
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
            // The start's fit and the fit share their per-row storage.
            fit_buffers buffers;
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
        SEXP condition = PROTECT(take_host_condition());
        result = named_list({{"interrupted", Rf_ScalarLogical(TRUE)}, {"condition", condition}});
        UNPROTECT(1);
        PROTECT(result);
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
                             {"interrupted", Rf_ScalarLogical(FALSE)}});
        UNPROTECT(1);
        PROTECT(result);
    }
    UNPROTECT(15);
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
//                matrix (whole_parameter) or fixes the scale at 1
//                (unit_scale));
//   family_count the number of family codes;
//   max_halvings, max_secant_steps  the limits of the step halving and of
//                the secant steps;
//   grid_value_cap  the bound below which |U| must be for the grid scan to
//                choose a point.
extern "C" SEXP orbek_native_table() {
    const int n = corr_model_count();
    const char* flags[] = {"root_search", "reports_ee",      "markov",
                           "reads_times", "whole_parameter", "unit_scale"};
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
                              m.unit_scale};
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
// the request are not read.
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
        SEXP condition = PROTECT(take_host_condition());
        result = named_list({{"interrupted", Rf_ScalarLogical(TRUE)}, {"condition", condition}});
        UNPROTECT(1);
        PROTECT(result);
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
    const bool with_qic = element(settings_list, "qic_beta") != R_NilValue;
    const double* qic_beta = with_qic ? reals(entry, settings_list, "qic_beta", p) : nullptr;
    const double* prior = with_qic ? reals(entry, data_list, "prior", d.n) : nullptr;
    SEXP quasi = PROTECT(Rf_allocVector(REALSXP, with_qic ? 1 : 0));
    SEXP omega = PROTECT(with_qic ? Rf_allocMatrix(REALSXP, p, p) : Rf_allocVector(REALSXP, 0));
    INTEGER(singular)[0] = 0;
    LOGICAL(not_pd)[0] = FALSE;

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
            put(r.delta, delta);
            put(r.whitened_x, wx);
            auto put_vec = [&](const std::vector<double>& v, SEXP dst) {
                const bool ok = complete && static_cast<R_xlen_t>(v.size()) == Rf_xlength(dst);
                for (R_xlen_t i = 0; i < Rf_xlength(dst); ++i)
                    REAL(dst)[i] = ok ? v[static_cast<size_t>(i)] : NA_REAL;
            };
            put_vec(r.leverage, lev);
            put_vec(r.cluster_leverage, cluster_lev);
            put_vec(r.whitened_e, we);
            put_vec(r.cooks, cooks);
            if (with_qic) {
                const qic_result q = run_qic(d, from_S(qic_beta, p, 1), prior, fam, req.threads);
                REAL(quasi)[0] = q.quasi;
                to_S(q.omega, REAL(omega));
            }
        });
    }
    // Every C++ object of the pass is gone by now; R may jump.
    if (message[0] != '\0') Rf_error("%s", message);
    SEXP result;
    if (interrupted) {
        SEXP condition = PROTECT(take_host_condition());
        result = named_list({{"interrupted", Rf_ScalarLogical(TRUE)}, {"condition", condition}});
        UNPROTECT(1);
        PROTECT(result);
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

// orbek_shard_pass(data, settings, kind): the additive sums of one pass over
// a shard of whole clusters (engine/fit.h, shard_pass), as a width x blocks
// double matrix, column b the sums of the shard's block b.  data as for
// orbek_fit (id: cluster numbers); settings: family, corr_model, beta (p
// doubles), param (the correlation parameter), threads; kind: 0 residual
// sums, 1 cluster-pass sums, 2 quasi-likelihood, 3 whether every mean is
// valid (a 1 x 1 matrix).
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
    if (!model || model->moment_width < 0)
        Rf_error("orbek_shard_pass: correlation code %d has no additive sums", corr_code);
    if (TYPEOF(kind_s) != INTSXP || Rf_xlength(kind_s) != 1 || INTEGER(kind_s)[0] < 0 ||
        INTEGER(kind_s)[0] > 3)
        Rf_error("orbek_shard_pass: 'kind' must be one integer from 0 to 3");
    const shard_kind kind = static_cast<shard_kind>(INTEGER(kind_s)[0]);
    // The shard's clusters: runs of equal identifiers (cluster numbers).
    int runs = 1;
    for (int i = 1; i < d.n; ++i) runs += d.id[i] != d.id[i - 1];
    const int blocks = kind == shard_valid ? 1 : block_count(runs);
    const int width = kind == shard_residual  ? 1 + model->moment_width
                      : kind == shard_cluster ? static_cast<int>(cluster_pass::record_size(d.p))
                                              : 1;
    SEXP out = PROTECT(Rf_allocMatrix(REALSXP, width, blocks));
    const double* param = REAL_RO(param_s);
    const int n_param = static_cast<int>(Rf_xlength(param_s));
    char message[256] = "";
    bool interrupted = false;
    guarded(message, interrupted, [&] {
        const matrix P = from_S(param, n_param, 1);
        const shard_sums r = shard_pass(d, *fam, *model, kind, beta, P, threads);
        if (r.blocks != blocks || r.width != width) kelim_fail(46);
        std::copy(r.sums.begin(), r.sums.end(), REAL(out));
    });
    UNPROTECT(1);
    if (interrupted) Rf_error("orbek_shard_pass: interrupted by the user");
    if (message[0] != '\0') Rf_error("orbek_shard_pass: %s", message);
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
