// fit_view.h -- the engine's view (fit_data) of a test's own columns: n
// rows, the design x column-major with p columns, the other columns of n
// values each.  The view reads the vectors, which must outlive it.
#ifndef ORBEK_FIT_VIEW_H
#define ORBEK_FIT_VIEW_H

#include <vector>

#include "engine/fit.h"

inline fit_data fit_view(int n, int p, const std::vector<double>& x, const std::vector<double>& y,
                         const std::vector<double>& id, const std::vector<double>& times,
                         const std::vector<double>& weights, const std::vector<double>& offset) {
    fit_data d;
    d.n = n;
    d.p = p;
    d.x = x.data();
    d.y = y.data();
    d.id = id.data();
    d.times = times.data();
    d.weights = weights.data();
    d.offset = offset.data();
    return d;
}

#endif
