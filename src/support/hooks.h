// hooks.h -- the services the library takes from its host, as hooks that
// the host installs.
//
// The library never includes the host's headers.  It prints the engine's
// progress lines through host_print, the message of operator-= through
// host_print_error, asks host_interrupt_pending whether the user wants to
// stop, ends a call that failed with host_fail, and ends a call that
// host_interrupt_pending stopped with host_report_stop.  The package's host
// layer installs R's routines (Rvprintf, REvprintf, R_CheckUserInterrupt
// inside R_tryCatch inside R_ToplevelExec, Rf_error, and the error or
// interrupt that R raised at the check) when R loads the shared object; the
// standalone test build installs a shim that captures what is printed.
// Until a host installs its hooks, printing does nothing, no interrupt is
// ever pending, host_fail throws std::runtime_error with the message, and
// host_report_stop fails with "ENTRY: interrupted by the user".
//
// Hooks are installed once, before any computation, and read from the
// host's thread only (never inside a parallel region).
#ifndef ORBEK_SUPPORT_HOOKS_H
#define ORBEK_SUPPORT_HOOKS_H

#include <cstdarg>

struct host_hooks {
    void (*print)(const char* format, va_list values);
    void (*print_error)(const char* format, va_list values);
    bool (*interrupt_pending)();
    // Reports the message and does not return (it jumps into the host).
    void (*fail)(const char* message);
    // Reports, for the entry point `entry`, the stop that interrupt_pending
    // answered (an error the host raised at its check, as that error, else a
    // user interrupt); does not return.
    void (*report_stop)(const char* entry);
};

// Installs `hooks`; a null member keeps the default of that service.
void install_host_hooks(const host_hooks& hooks);

void host_print(const char* format, ...);
void host_print_error(const char* format, ...);
bool host_interrupt_pending();
// Formats the message (at most 1023 characters are kept) and hands it to the
// host's fail hook; no C++ object with a destructor may be alive on the
// caller's stack, since the hook jumps over it.
[[noreturn]] void host_fail(const char* format, ...);
// Hands the stop of the last host_interrupt_pending() to the host's
// report_stop hook, under the same rule as host_fail: called once the
// computation's C++ frames are gone.
[[noreturn]] void host_report_stop(const char* entry);

#endif  // ORBEK_SUPPORT_HOOKS_H
