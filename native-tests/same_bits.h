// same_bits.h -- bit-for-bit comparison for the native tests: two results
// are the same when their shapes and every byte of their elements agree
// (so 0.0 and -0.0 differ, and a NaN equals only the NaN of its own bits).
#ifndef ORBEK_SAME_BITS_H
#define ORBEK_SAME_BITS_H

#include <cstddef>
#include <cstring>

#include "orbek.h"

inline bool same_bits(const matrix& a, const matrix& b) {
    return a.rows == b.rows && a.cols == b.cols &&
           std::memcmp(a.data, b.data,
                       sizeof(double) * static_cast<size_t>(a.rows) * static_cast<size_t>(a.cols)) ==
               0;
}

inline bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

#endif  // ORBEK_SAME_BITS_H
