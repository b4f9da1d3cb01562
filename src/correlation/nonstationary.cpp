// nonstationary.cpp -- the non-stationary M-dependent working correlation.
//
// A separate correlation for each pair of times at most M steps apart, 0
// beyond: the unstructured model's moment estimates U (unstructured.cpp)
// with every cell |a - b| > M set to 0.  With M >= T - 1 it is the
// unstructured model, bit for bit.  M comes with the fit's starting
// parameters, as their element 0; the inverse builder is unstrinv.
//
// Its sums are the unstructured model's (the layout of unstructured.cpp);
// its finish cuts their estimate to the band.
#include <cstddef>

#include "correlation/clusters.h"
#include "correlation/correlation.h"
#include "correlation/partitioned.h"

namespace {

// The lag bound of the starting parameters; code 30 unless it is a whole
// number >= 0 in the int range.
int band_bound(const matrix& a0, double& M) {
    M = a0.rows * a0.cols > 0 ? a0.data[0] : -1.0;
    return !(M >= 0.0) || !whole_int32(M) ? 30 : 0;
}

// U with every cell more than M from the diagonal set to 0.
void cut_to_band(matrix& U, double M) {
    const int T = U.rows;
    for (int a = 0; a < T; ++a)
        for (int b = 0; b < T; ++b)
            if (a - b > M || b - a > M) U.data[static_cast<size_t>(a) * T + b] = 0.0;
}

// The lag bound is checked first, then the unstructured dimension.
int band_dim(const clusters& cl, const matrix& t, const matrix& a0, int& T) {
    double M;
    if (const int code = band_bound(a0, M)) return code;
    return unstructured_moments.dim(cl, t, a0, T);
}

int band_finish(const double* total, int T, double scale, int p, const matrix& a0, matrix& U) {
    double M;
    if (const int code = band_bound(a0, M)) return code;
    if (const int code = unstructured_moments.finish(total, T, scale, p, a0, U)) return code;
    cut_to_band(U, M);
    return 0;
}

int band_width(int T) { return unstructured_moments.width(T); }

int band_sums(const matrix& e, const clusters& cl, const matrix& t, int T, int first, int end,
              int threads, double* out) {
    return unstructured_moments.sums(e, cl, t, T, first, end, threads, out);
}

}  // namespace

const moment_split nonstationary_moments = {band_width, band_sums, band_finish, band_dim};

matrix nonstationary_part(const matrix& e, const clusters& cl, const matrix& t, double scale, int p,
                          const matrix& a0, int threads) {
    matrix U;
    const int code = moment_estimate(nonstationary_moments, e, cl, t, scale, p, a0, threads, U);
    if (code != 0) kelim_fail(code);
    return U;
}

// (Fails with code 30 before anything is held.)
matrix Band_unstr(const matrix& e, const matrix& id, const matrix& t, double scale, int p,
                  const matrix& a0, double, int) {
    double M;
    if (band_bound(a0, M) != 0) kelim_fail(30);
    return moment_estimate_of(nonstationary_moments, e, id, t, scale, p, a0);
}
