// r_hooks.cpp -- R's services, installed as the library's host hooks when R
// loads the shared object (init.cpp).
//
// R_CheckUserInterrupt() does not return when an interrupt is pending, nor
// when R raises an error there (an expired setTimeLimit(), an error of an
// event handler): it jumps, which must never happen over C++ frames.  The
// check runs inside R_tryCatch, whose handlers for "interrupt" and "error"
// keep the condition and return; and that inside R_ToplevelExec, which hides
// the caller's handlers and restarts (none of them may jump out of the
// check) and ends any other jump at that call.  R prints nothing and runs no
// options(error = ) there.  The caller unwinds its C++ frames and then takes
// the condition (take_host_condition()) and hands it to R, or has it raised
// (host_report_stop()): an interrupt is signalled as an interrupt, an error
// is raised again as that error.
#include <R_ext/Print.h>
#include <Rinternals.h>

#include "host/r_hooks.h"
#include "host/r_interrupt.h"
#include "support/hooks.h"

namespace {

// The kept condition, protected by R_PreserveObject while kept.
SEXP kept = nullptr;

void keep(SEXP condition) {
    if (kept) R_ReleaseObject(kept);
    kept = condition;
    if (kept) R_PreserveObject(kept);
}

SEXP check_body(void*) {
    R_CheckUserInterrupt();
    return R_NilValue;
}

SEXP caught(SEXP condition, void* flag) {
    keep(condition);
    *static_cast<bool*>(flag) = true;
    return R_NilValue;
}

void check(void* flag) {
    SEXP classes = PROTECT(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(classes, 0, Rf_mkChar("interrupt"));
    SET_STRING_ELT(classes, 1, Rf_mkChar("error"));
    R_tryCatch(check_body, nullptr, classes, caught, flag, nullptr, nullptr);
    UNPROTECT(1);
}

bool interrupt_pending() {
    bool stop = false;
    if (R_ToplevelExec(check, &stop) == FALSE) {
        keep(nullptr);
        return true;
    }
    return stop;
}

void fail(const char* message) { Rf_error("%s", message); }

void report_stop(const char* entry) {
    SEXP condition = PROTECT(take_host_condition());
    if (Rf_inherits(condition, "error")) {
        SEXP call = PROTECT(Rf_lang2(Rf_install("stop"), condition));
        Rf_eval(call, R_BaseEnv);
        UNPROTECT(1);
    }
    UNPROTECT(1);
    Rf_error("%s: interrupted by the user", entry);
}

}  // namespace

SEXP take_host_condition() {
    SEXP condition = kept ? kept : R_NilValue;
    if (kept) {
        R_ReleaseObject(kept);
        kept = nullptr;
    }
    return condition;
}

void install_r_hooks() {
    install_host_hooks(host_hooks{Rvprintf, REvprintf, interrupt_pending, fail, report_stop});
}
