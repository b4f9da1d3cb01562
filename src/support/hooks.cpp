// hooks.cpp -- the host's hooks and their defaults.
#include "support/hooks.h"

#include <cstdio>
#include <stdexcept>

namespace {

void print_nothing(const char*, va_list) {}
bool never_pending() { return false; }
[[noreturn]] void throw_message(const char* message) { throw std::runtime_error(message); }
// Goes through host_fail, so a host that installs only a fail hook still receives the stop, as an
// ordinary failure message.
[[noreturn]] void fail_interrupted(const char* entry) {
    host_fail("%s: interrupted by the user", entry);
}

// Every member starts non-null and install_host_hooks never stores a null, so the calls below need
// no check.
host_hooks installed = {print_nothing, print_nothing, never_pending, throw_message,
                        fail_interrupted};

}  // namespace

void install_host_hooks(const host_hooks& hooks) {
    // A null member leaves the current hook in place, so a later call can replace some services
    // and keep the others.
    if (hooks.print != nullptr) installed.print = hooks.print;
    if (hooks.print_error != nullptr) installed.print_error = hooks.print_error;
    if (hooks.interrupt_pending != nullptr) installed.interrupt_pending = hooks.interrupt_pending;
    if (hooks.fail != nullptr) installed.fail = hooks.fail;
    if (hooks.report_stop != nullptr) installed.report_stop = hooks.report_stop;
}

void host_print(const char* format, ...) {
    va_list values;
    va_start(values, format);
    installed.print(format, values);
    va_end(values);
}

void host_print_error(const char* format, ...) {
    va_list values;
    va_start(values, format);
    installed.print_error(format, values);
    va_end(values);
}

bool host_interrupt_pending() { return installed.interrupt_pending(); }

void host_fail(const char* format, ...) {
    char message[1024];
    va_list values;
    va_start(values, format);
    std::vsnprintf(message, sizeof message, format, values);
    // The list is closed before the hook runs, because the hook may jump away and never come back
    // here.
    va_end(values);
    installed.fail(message);
    // Keeps the [[noreturn]] promise, since returning from such a function is undefined behaviour.
    throw_message(message);  // a hook that returned
}

void host_report_stop(const char* entry) {
    installed.report_stop(entry);
    fail_interrupted(entry);  // a hook that returned
}
