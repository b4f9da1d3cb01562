// console.cpp -- the test build's host hooks, installed before main().
#include "console.h"

#include <cstdarg>
#include <cstdio>

#include "support/hooks.h"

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

void print(const char* fmt, va_list ap) { shim_stdout += format(fmt, ap); }

void print_error(const char* fmt, va_list ap) { shim_stderr += format(fmt, ap); }

// The standalone build has no user to interrupt it; a test may ask for an
// interrupt at the n-th look instead.
bool interrupt_pending() {
    if (shim_interrupt_after < 0) return false;
    if (shim_interrupt_after == 0) {
        shim_interrupt_after = -1;
        return true;
    }
    --shim_interrupt_after;
    return false;
}

void fail(const char* message) {
    shim_error = message;
    longjmp(shim_error_env, 1);
}

const bool installed = [] {
    install_host_hooks(host_hooks{print, print_error, interrupt_pending, fail});
    return true;
}();

}  // namespace

void shim_reset() {
    shim_stdout.clear();
    shim_stderr.clear();
    shim_error.clear();
    shim_interrupt_after = -1;
}
