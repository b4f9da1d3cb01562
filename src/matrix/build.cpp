// build.cpp -- the row builder make_row and the diagonal operations.
#include <climits>
#include <cstddef>
#include <cstdio>
#include <initializer_list>

#include "matrix/matrix.h"

namespace {

// One 1 x n row filled from n values in order.
matrix row_of(std::initializer_list<double> values) {
    matrix r = newmat(1, static_cast<int>(values.size()));
    int j = 0;
    for (double v : values) r.data[j++] = v;
    return r;
}

}  // namespace

// Rows of up to seven values are filled directly; longer rows are joined side
// by side from pieces of at most six values (8..11: 6 + rest, 12: 6 + 6,
// 13..16: 6 + 6 + rest).  Either way the row holds the arguments in order.
matrix make_row(double a1) { return row_of({a1}); }
matrix make_row(double a1, double a2) { return row_of({a1, a2}); }
matrix make_row(double a1, double a2, double a3) { return row_of({a1, a2, a3}); }
matrix make_row(double a1, double a2, double a3, double a4) {
    return row_of({a1, a2, a3, a4});
}
matrix make_row(double a1, double a2, double a3, double a4, double a5) {
    return row_of({a1, a2, a3, a4, a5});
}
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6) {
    return row_of({a1, a2, a3, a4, a5, a6});
}
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7) {
    return row_of({a1, a2, a3, a4, a5, a6, a7});
}
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8) {
    return make_row(a1, a2, a3, a4, a5, a6) || make_row(a7, a8);
}
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9) {
    return make_row(a1, a2, a3, a4, a5, a6) || make_row(a7, a8, a9);
}
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10) {
    return make_row(a1, a2, a3, a4, a5, a6) || make_row(a7, a8, a9, a10);
}
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10, double a11) {
    return make_row(a1, a2, a3, a4, a5, a6) || make_row(a7, a8, a9, a10, a11);
}
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10, double a11, double a12) {
    return make_row(a1, a2, a3, a4, a5, a6) || make_row(a7, a8, a9, a10, a11, a12);
}
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10, double a11, double a12,
                double a13) {
    return (make_row(a1, a2, a3, a4, a5, a6) || make_row(a7, a8, a9, a10, a11, a12)) ||
           make_row(a13);
}
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10, double a11, double a12,
                double a13, double a14) {
    return (make_row(a1, a2, a3, a4, a5, a6) || make_row(a7, a8, a9, a10, a11, a12)) ||
           make_row(a13, a14);
}
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10, double a11, double a12,
                double a13, double a14, double a15) {
    return (make_row(a1, a2, a3, a4, a5, a6) || make_row(a7, a8, a9, a10, a11, a12)) ||
           make_row(a13, a14, a15);
}
matrix make_row(double a1, double a2, double a3, double a4, double a5, double a6,
                double a7, double a8, double a9, double a10, double a11, double a12,
                double a13, double a14, double a15, double a16) {
    return (make_row(a1, a2, a3, a4, a5, a6) || make_row(a7, a8, a9, a10, a11, a12)) ||
           make_row(a13, a14, a15, a16);
}

// The n x 1 column of X[i][i]; X must be square (code 14).  Here and in
// form_diag the by-value argument is released before the code is delivered,
// so that a longjmp to kelim_env leaves no storage behind.
matrix extract_diag(matrix x) {
    if (x.rows != x.cols) {
        kill(x);
        kelim_fail(14);
    }
    matrix d = newmat(x.rows, 1);
    for (int i = 0; i < x.rows; ++i) d.data[i] = x.data[static_cast<size_t>(i) * x.cols + i];
    return d;
}

// The m x m diagonal matrix of a vector's m elements in storage order; a
// matrix with several rows and several columns fails with code 15, a vector
// whose m x m square has more elements than an int counts with code 66.
matrix form_diag(matrix v) {
    if (v.rows > 1 && v.cols > 1) {
        kill(v);
        kelim_fail(15);
    }
    const int m = length(v) > 0 ? length(v) : 0;
    if (static_cast<long long>(m) * m > INT_MAX) {
        kill(v);
        kelim_fail(66);
    }
    matrix r = newmat(m, m);
    for (int i = 0; i < m; ++i) r.data[static_cast<size_t>(i) * m + i] = v.data[i];
    return r;
}

// As form_diag, but a row argument is first turned into a column in the
// caller's matrix, and any other non-vector shape is reported on the process's
// standard error stream (not R's console) with a 0 x 0 result, no code.
matrix vec2diag(matrix& v) {
    if (v.cols != 1) {
        if (v.rows != 1) {
            std::fputs("Kelim: vec2diag: need arg with 1 row or 1 col\n", stderr);
            return matrix();
        }
        v = transp(v);
    }
    return form_diag(v);
}
