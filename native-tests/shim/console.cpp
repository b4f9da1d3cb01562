// console.cpp -- Rprintf, REprintf and Rf_error for the test build.
#include "console.h"

#include <R_ext/Error.h>
#include <R_ext/Print.h>

#include <cstdarg>
#include <cstdio>

std::string shim_stdout;
std::string shim_stderr;
std::string shim_error;
jmp_buf shim_error_env;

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
