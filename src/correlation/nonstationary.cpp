// nonstationary.cpp -- the non-stationary M-dependent working correlation.
//
// A separate correlation for each pair of times at most M steps apart, 0
// beyond: the unstructured model's moment estimates U (unstructured.cpp)
// with every cell |a - b| > M set to 0.  With M >= T - 1 it is the
// unstructured model, bit for bit.  M comes with the fit's starting
// parameters, as their element 0; the inverse builder is unstrinv.
#include <cstddef>

#include "correlation/clusters.h"
#include "correlation/correlation.h"
#include "correlation/partitioned.h"

namespace {

// The lag bound of the starting parameters; fails with code 30, holding
// nothing, unless it is a whole number >= 0 in the int range.
double band_bound(const matrix& a0) {
    const double M = a0.rows * a0.cols > 0 ? a0.data[0] : -1.0;
    if (!(M >= 0.0) || !whole_int32(M)) kelim_fail(30);
    return M;
}

// U with every cell more than M from the diagonal set to 0.
matrix cut_to_band(matrix U, double M) {
    const int T = U.rows;
    for (int a = 0; a < T; ++a)
        for (int b = 0; b < T; ++b)
            if (a - b > M || b - a > M) U.data[static_cast<size_t>(a) * T + b] = 0.0;
    return U;
}

}  // namespace

matrix nonstationary_part(const matrix& e, const clusters& cl, const matrix& t, double scale, int p,
                          const matrix& a0, int threads) {
    const double M = band_bound(a0);
    return cut_to_band(unstructured_part(e, cl, t, scale, p, threads), M);
}

// (Heidel_unstr holds nothing when it fails.)
matrix Band_unstr(const matrix& e, const matrix& id, const matrix& t, double scale, int p,
                  const matrix& a0, double s, int g) {
    const double M = band_bound(a0);
    return cut_to_band(Heidel_unstr(e, id, t, scale, p, a0, s, g), M);
}
