// log_binomial.h -- the log-binomial data of the step-halving tests: twelve
// observations at x = 0, 1/11, ..., 1 in clusters of three, y = 0 0 0 0 1 0
// 0 1 1 1 0 1, repeated `copies` times, with the data and settings of their
// fit from the start log(mean y) = log(5/12) with slope 0, whose first
// scoring step would take risks above 1.
#ifndef ORBEK_LOG_BINOMIAL_H
#define ORBEK_LOG_BINOMIAL_H

#include <cmath>
#include <vector>

#include "engine/fit.h"
#include "fit_view.h"

struct log_binomial_data {
    int n;
    std::vector<double> x, y, id, times, w, off;
    double start[2] = {std::log(5.0 / 12.0), 0.0};
    double alpha0 = 0.0;
    fit_data d;      // reads the vectors above
    fit_settings s;  // max_iter and threads left to the test

    explicit log_binomial_data(int copies)
        : n(12 * copies), x(2 * static_cast<size_t>(n)), y(n), id(n), times(n, 0.0), w(n, 1.0),
          off(n, 0.0) {
        const double y12[12] = {0, 0, 0, 0, 1, 0, 0, 1, 1, 1, 0, 1};
        for (int i = 0; i < n; ++i) {
            x[i] = 1.0;
            x[n + i] = (i % 12) / 11.0;
            y[i] = y12[i % 12];
            id[i] = 1 + i / 3;
        }
        d = fit_view(n, 2, x, y, id, times, w, off);
        s.beta_start = start;
        s.alpha_start = &alpha0;
        s.tol = 1e-13;
        s.secant_tol = 1.0;
        s.grid_hi = 1.0;
        s.grid_n = 1;
        s.secant_step = 0.5;
    }
    // (d and s point into this object.)
    log_binomial_data(const log_binomial_data&) = delete;
    log_binomial_data& operator=(const log_binomial_data&) = delete;
};

#endif  // ORBEK_LOG_BINOMIAL_H
