// r_hooks.cpp -- R's side of poll_interrupt(): is a user interrupt
// pending?
//
// R_CheckUserInterrupt() does not return when an interrupt is pending: it
// jumps to R's top level, which must never happen over C++ frames.  Run
// inside R_ToplevelExec, its jump ends at that call instead, which then
// returns FALSE; R's pending-interrupt flag is consumed, and the caller
// reports the interrupt once its C++ objects are gone.
#include <Rinternals.h>

#include "support/interrupt.h"

namespace {

void check(void*) { R_CheckUserInterrupt(); }

}  // namespace

bool host_interrupt_pending() { return R_ToplevelExec(check, nullptr) == FALSE; }
