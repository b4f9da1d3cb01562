// shape.cpp -- selection, joining, placing, sequences, sorting and the
// element-wise transforms of the matrix library.
#include "orbek.h"

// [A B]: A and B side by side; a copy of B when A has no rows (code 8 when
// A has rows and the row counts differ).
matrix operator||(const matrix& a, const matrix& b) {
    if (a.rows == 0) return b;
    if (a.rows != b.rows) kelim_fail(8);
    matrix r = newmat(a.rows, a.cols + b.cols);
    for (int i = 0; i < a.rows; ++i) {
        for (int j = 0; j < a.cols; ++j)
            r.data[static_cast<long>(i) * r.cols + j] = a.data[static_cast<long>(i) * a.cols + j];
        for (int j = 0; j < b.cols; ++j)
            r.data[static_cast<long>(i) * r.cols + a.cols + j] =
                b.data[static_cast<long>(i) * b.cols + j];
    }
    return r;
}
