// guarded.h -- running a native computation for R without letting a C++
// exception or a jump cross into R.
#ifndef ORBEK_ENGINE_GUARDED_H
#define ORBEK_ENGINE_GUARDED_H

#include <cstdio>
#include <exception>
#include <new>

#include "matrix/kelim.h"
#include "support/interrupt.h"

// Runs body() under a kelim_scope.  A library error, a user interrupt or any
// other exception ends it; what happened is left in `message` (empty when
// nothing failed) and `interrupted`, for the caller to report to R once the
// body's C++ objects are gone.
template <class Body>
void guarded(char (&message)[256], bool& interrupted, Body body) {
    try {
        kelim_scope throwing;
        body();
    } catch (const kelim_error& e) {
        std::snprintf(message, sizeof message, "error code %d (%s)", e.code,
                      kelim_condition(e.code));
    } catch (const interrupt_error&) {
        interrupted = true;
    } catch (const std::bad_alloc&) {
        std::snprintf(message, sizeof message, "out of memory");
    } catch (const std::exception& e) {
        std::snprintf(message, sizeof message, "%s", e.what());
    } catch (...) {
        std::snprintf(message, sizeof message, "unexpected failure");
    }
}

#endif  // ORBEK_ENGINE_GUARDED_H
