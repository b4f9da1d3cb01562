// r_threads.h -- how many threads a fit started from R may use.
#ifndef ORBEK_HOST_R_THREADS_H
#define ORBEK_HOST_R_THREADS_H

// Registers the handler that marks a forked child (forked_child of
// support/parallel.h), so that its fits run on one thread.  Called once, when
// R loads the library.
void register_fork_handler();

// The threads for a pass asked to use `wanted` (>= 1): no more than the
// processors that other runnable tasks leave free at this moment, at least 1.
// A thread that shares its processor with another busy task is stopped for
// whole time slices while the other threads wait for its share of the work,
// which can make a fit slower than on one thread.
int threads_free(int wanted);

#endif  // ORBEK_HOST_R_THREADS_H
