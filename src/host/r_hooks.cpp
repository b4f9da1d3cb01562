// r_hooks.cpp -- R's services, installed as the library's host hooks when R
// loads the shared object (init.cpp).
//
// R_CheckUserInterrupt() does not return when an interrupt is pending: it
// jumps to R's top level, which must never happen over C++ frames.  Run
// inside R_ToplevelExec, its jump ends at that call instead, which then
// returns FALSE; R's pending-interrupt flag is consumed, and the caller
// reports the interrupt once its C++ objects are gone.
#include <R_ext/Print.h>
#include <Rinternals.h>

#include "host/r_hooks.h"
#include "support/hooks.h"

namespace {

void check(void*) { R_CheckUserInterrupt(); }

bool interrupt_pending() { return R_ToplevelExec(check, nullptr) == FALSE; }

void fail(const char* message) { Rf_error("%s", message); }

}  // namespace

void install_r_hooks() {
    install_host_hooks(host_hooks{Rvprintf, REvprintf, interrupt_pending, fail});
}
