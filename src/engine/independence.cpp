// independence.cpp -- the independence working model and the scale estimate.
#include <cstddef>

#include "correlation/partitioned.h"
#include "engine/engine.h"

// The independence model has no parameter: its estimate is always 0.
matrix zeralp(const matrix&, const matrix&, const matrix&, double, int, const matrix&,
              double, int) {
    return mat11(0.0);
}

matrix zeralp_part(const matrix&, const clusters&, const matrix&, double, int, int) {
    return mat11(0.0);
}

// Inverse working correlation of independence: the n x n identity.
matrix mident(const matrix&, int n, const matrix&) { return ident(n); }

// Moment estimate of the dispersion from the Pearson residuals e:
//   phi = (sum of e_i^2, added in row order from 0) / (N - p),
// the denominator formed in doubles.  N = p gives an infinity or NaN.
double LZ_scalefun(const matrix& e, const matrix&, const matrix&, int p) {
    const int n = e.rows;
    double s = 0.0;
    for (int i = 0; i < n; ++i) {
        double v = e.data[static_cast<size_t>(i) * e.cols];
        s += v * v;
    }
    return s / (static_cast<double>(n) - static_cast<double>(p));
}
