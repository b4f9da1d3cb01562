// r_interrupt.h -- the condition that R raised at the last interrupt check
// (kept by R's interrupt hook, host/r_hooks.cpp).
#ifndef ORBEK_HOST_R_INTERRUPT_H
#define ORBEK_HOST_R_INTERRUPT_H

#include <Rinternals.h>

// The condition (an "interrupt", or an error such as the one of
// setTimeLimit()) that ended the last computation through
// host_interrupt_pending(), or R_NilValue; taking it forgets it.  The result
// is unprotected.
SEXP take_host_condition();

#endif  // ORBEK_HOST_R_INTERRUPT_H
