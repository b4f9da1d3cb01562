// engine_call.h -- a host-style call of orbek_engine for the native tests:
// every argument is an array owned by the caller, as R's .C passes them.
#ifndef ORBEK_ENGINE_CALL_H
#define ORBEK_ENGINE_CALL_H

#include <csetjmp>
#include <limits>
#include <string>
#include <vector>

#include "console.h"
#include "orbek.h"

struct engine_call {
    int n_obs = 0, n_coef = 0, n_alpha = 1;
    std::vector<double> x, y, id, times, beta_start, weights, offset;
    int max_iter = 20;
    double tol = 1e-10;
    int family = 1, corr_model = 1;
    std::vector<double> alpha_start{0.0};
    double secant_tol = 1e-8;
    int secant_gate = 1, verbose = 0;
    double grid_lo = 0.0, grid_hi = 1.0;
    int grid_n = 20;
    double secant_step = 0.01;
    int fix_scale = 0;
    int unused = 0;

    // Outputs, pre-filled with a sentinel so that a test can tell what the
    // engine wrote.
    static constexpr double kUnwritten = -12345.0;
    std::vector<double> beta_out, alpha_out, naive_var_out, robust_var_out;
    double scale_out = kUnwritten, ee_out_1 = kUnwritten, ee_out_2 = kUnwritten,
           ee_out_3 = kUnwritten, quad_form_out = kUnwritten, info_crit_out = kUnwritten;

    // A data set of n rows with p columns of design given column by column.
    void set_data(int n, int p, std::vector<double> x_colmajor, std::vector<double> y_,
                  std::vector<double> id_) {
        n_obs = n;
        n_coef = p;
        x = std::move(x_colmajor);
        y = std::move(y_);
        id = std::move(id_);
        times.assign(n, 0.0);
        weights.assign(n, 1.0);
        offset.assign(n, 0.0);
        beta_start.assign(p, 0.0);
    }

    // Runs the call; returns "" on success or the message of the R error.
    std::string run(int alpha_out_length = 1) {
        beta_out.assign(n_coef, kUnwritten);
        alpha_out.assign(alpha_out_length, kUnwritten);
        naive_var_out.assign(n_coef * n_coef, kUnwritten);
        robust_var_out.assign(n_coef * n_coef, kUnwritten);
        shim_reset();
        if (setjmp(shim_error_env) != 0) return shim_error;
        orbek_engine(&n_obs, &n_coef, &n_alpha, x.data(), y.data(), id.data(),
                     times.data(), beta_start.data(), beta_out.data(), &max_iter, &tol,
                     &family, &corr_model, alpha_start.data(), alpha_out.data(),
                     &scale_out, naive_var_out.data(), robust_var_out.data(), &ee_out_1,
                     &ee_out_2, &ee_out_3, &secant_tol, &secant_gate, &verbose, &grid_lo,
                     &grid_hi, &grid_n, &secant_step, weights.data(), &quad_form_out,
                     &info_crit_out, &unused, offset.data(), &fix_scale);
        return "";
    }
};

#endif
