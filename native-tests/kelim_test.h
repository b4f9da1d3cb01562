// kelim_test.h -- helpers shared by the native tests.
#ifndef ORBEK_KELIM_TEST_H
#define ORBEK_KELIM_TEST_H

#include <csetjmp>
#include <initializer_list>

#include "orbek.h"

// Runs f with the recovery point established; returns the error code that
// reached kelim_env, or 0 when f finished.  Keep matrices that f uses
// outside it: a jump skips the destructors of f's own locals.
template <class F>
int kelim_code(F&& f) {
    if (int code = setjmp(kelim_env)) return code;
    f();
    return 0;
}

// An r x c matrix from its elements given row by row.
inline matrix mat(int r, int c, std::initializer_list<double> v) {
    matrix m = newmat(r, c);
    int k = 0;
    for (double x : v) m.data[k++] = x;
    return m;
}

#endif
