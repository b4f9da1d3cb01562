// interrupt.cpp -- the work budget between looks at the host's interrupt flag.
#include "support/interrupt.h"

#include "support/hooks.h"
#include "support/scope.h"

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

// About 1e7 floating-point operations, a few milliseconds of work: frequent
// enough to answer within a tenth of a second, rare enough that the look
// (which enters R) costs nothing measurable.
constexpr double kBudget = 1e7;
double spent = 0.0;

void look() {
    spent = 0.0;
    if (kelim_scope_active() && host_interrupt_pending()) throw interrupt_error{};
}

// Inside a parallel region the host may not be asked (its API belongs to
// the main thread) and the counter is not touched (it is not shared safely):
// the loops there are cut into pieces, and the main thread polls between
// them.
bool in_parallel() {
#ifdef _OPENMP
    return omp_in_parallel() != 0;
#else
    return false;
#endif
}

}  // namespace

void poll_interrupt(double work) {
    if (in_parallel()) return;
    spent += work;
    if (spent >= kBudget) look();
}

void poll_interrupt_now() {
    if (in_parallel()) return;
    look();
}
