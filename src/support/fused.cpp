// fused.cpp -- the probe of fused.h, compiled with the library's flags.
#include "support/fused.h"

bool build_fuses_multiply_add() {
    // volatile: the compiler must not fold the expression at compile time.
    volatile double vx = 1.0 + 0x1p-30, vy = 1.0 - 0x1p-30, vz = -1.0;
    const double x = vx, y = vy, z = vz;
    return x * y + z != 0.0;
}
