// kelim.h -- how an error code travels out of the matrix library.
//
// By default kelim_fail(code) does longjmp(kelim_env, code): a C++ caller that
// established the recovery point with setjmp receives the code.  Jumping over
// C++ frames skips their destructors, so the engine instead holds a
// kelim_scope (support/scope.h) while it fits; under it kelim_fail throws
// kelim_error, every matrix on the way is released, and the engine reports
// the code to R only once the stack holds no C++ objects any more.
#ifndef ORBEK_KELIM_H
#define ORBEK_KELIM_H

#include "matrix/matrix.h"
#include "support/scope.h"

struct kelim_error {
    int code;
};

#endif  // ORBEK_KELIM_H
