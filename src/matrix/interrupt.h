// interrupt.h -- noticing a user interrupt during a long computation.
//
// Long loops of the library report the work they have done (a rough count
// of floating-point operations) to poll_interrupt().  Once the work since the
// last look exceeds a budget of about a hundredth of a second, it asks the
// host whether the user has asked to interrupt; if so, and a kelim_scope is
// active (the engine is fitting), it throws interrupt_error, so that every
// matrix on the way out is released and the entry point can report the
// interrupt to R after the C++ stack is gone.  Outside a kelim_scope (a plain
// C++ caller of the library) it never throws.
//
// poll_interrupt() must be called from the host's thread only, never from
// inside a parallel region.
#ifndef ORBEK_INTERRUPT_H
#define ORBEK_INTERRUPT_H

struct interrupt_error {};

// Adds `work` to the budget counter; looks at the host's interrupt flag when
// the counter passes the budget.
void poll_interrupt(double work);

// Looks at the host's interrupt flag now (at most once per call of the loop
// that calls it: use it between phases).
void poll_interrupt_now();

// The host's answer: true when the user has asked to interrupt.  Defined by
// the host layer (R's, or the test build's shim), not by the library.
bool host_interrupt_pending();

// Reports to the host, for the entry point `entry` and once the
// computation's C++ frames are gone, the stop that host_interrupt_pending()
// answered: an error that the host raised at its check (R's time limit) as
// that error, else a user interrupt.  Does not return.  Defined by the host
// layer.
void host_report_stop(const char* entry);

#endif  // ORBEK_INTERRUPT_H
