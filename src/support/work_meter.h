// work_meter.h -- the work of a loop, passed on to poll_interrupt() in chunks.
//
// A loop of many cheap steps (a product of small matrices, the pairs of an
// estimating function) would spend more on calls of poll_interrupt() than on
// its arithmetic if every step reported its work.  A work_meter adds the
// steps' work up in a local counter and passes it on whenever it reaches
// about 1e5 floating-point operations (tens of microseconds), far below the
// budget between two looks at the host; finish() passes on the rest.  A loop
// whose single step is larger than that reports every step, so the budget is
// met at step granularity; a call with little work in all costs one call of
// poll_interrupt().
//
// add() and finish() may throw interrupt_error (under a kelim_scope), so
// finish() is called at the end of the loop, never from a destructor.  Like
// poll_interrupt(), it reaches the host from the host's thread only: inside a
// parallel region its polls return at once.
#ifndef ORBEK_WORK_METER_H
#define ORBEK_WORK_METER_H

#include "support/interrupt.h"

class work_meter {
public:
    void add(double work) {
        pending_ += work;
        if (pending_ >= kChunk) finish();
    }

    void finish() {
        const double w = pending_;
        pending_ = 0.0;
        poll_interrupt(w);
    }

private:
    static constexpr double kChunk = 1e5;
    double pending_ = 0.0;
};

#endif  // ORBEK_WORK_METER_H
