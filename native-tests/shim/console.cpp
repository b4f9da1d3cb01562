// console.cpp -- Rprintf, REprintf and Rf_error for the test build.
#include "console.h"

#include <R_ext/Error.h>
#include <R_ext/Print.h>

#include <cstdarg>
#include <cstdio>

#include "matrix/interrupt.h"

std::string shim_stdout;
std::string shim_stderr;
std::string shim_error;
jmp_buf shim_error_env;
long shim_interrupt_after = -1;

namespace {

std::string format(const char* fmt, va_list ap) {
    char buf[4096];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    return buf;
}

}  // namespace

void shim_reset() {
    shim_stdout.clear();
    shim_stderr.clear();
    shim_error.clear();
    shim_interrupt_after = -1;
}

// The standalone build's only stop is the interrupt that a test asks for.
void host_report_stop(const char* entry) { Rf_error("%s: interrupted by the user", entry); }

// The standalone build has no user to interrupt it; a test may ask for an
// interrupt at the n-th look instead.
bool host_interrupt_pending() {
    if (shim_interrupt_after < 0) return false;
    if (shim_interrupt_after == 0) {
        shim_interrupt_after = -1;
        return true;
    }
    --shim_interrupt_after;
    return false;
}

extern "C" void Rprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    shim_stdout += format(fmt, ap);
    va_end(ap);
}

extern "C" void REprintf(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    shim_stderr += format(fmt, ap);
    va_end(ap);
}

extern "C" void Rf_error(const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    shim_error = format(fmt, ap);
    va_end(ap);
    longjmp(shim_error_env, 1);
}
