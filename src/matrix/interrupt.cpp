// interrupt.cpp -- the work budget between looks at the host's interrupt flag.
#include "matrix/interrupt.h"

#include "matrix/kelim.h"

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

}  // namespace

void poll_interrupt(double work) {
    spent += work;
    if (spent >= kBudget) look();
}

void poll_interrupt_now() { look(); }
