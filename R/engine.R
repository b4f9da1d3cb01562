# engine.R -- the one call of the native fitting engine.
#
# orbek_engine takes 34 host arrays in a fixed order: sizes, data, starting
# values, settings and output arrays.  Matrices travel column-major, as R
# stores them, so the design matrix and the two covariance matrices are passed
# and read back without transposition.  The inputs are checked by orbek()
# before this call, so .C's refusal of NA, NaN and infinite inputs
# (NAOK = FALSE) never fires on user data; the outputs may hold NaN.
#
# Conversions made here:
#   cluster    cluster numbers 1, 2, ... (contiguous runs), carried in doubles;
#   var_mult   the engine's per-observation multiplier of the variance
#              function, the reciprocal of glm()'s prior weight;
#   alpha_out  n_alpha_out elements: 1, or T * T for the unstructured model;
#   secant.gate  TRUE/FALSE -> 1/0;
#   position 32  carries nothing the engine reads; an integer 0 is passed.
run_engine <- function(x, y, cluster, time, beta_start, alpha_start, n_alpha_out,
                       var_mult, offset, family_code, corr_code, control,
                       fix_scale, verbose) {
  n <- nrow(x)
  p <- ncol(x)
  tryCatch(
    .C(orbek_engine,
       n_obs = as.integer(n), n_coef = as.integer(p), n_alpha = 1L,
       x = as.double(x), y = as.double(y), id = as.double(cluster),
       times = as.double(time), beta_start = as.double(beta_start),
       beta_out = double(p), max_iter = as.integer(control$maxit),
       tol = as.double(control$tol), family = as.integer(family_code),
       corr_model = as.integer(corr_code), alpha_start = as.double(alpha_start),
       alpha_out = double(n_alpha_out), scale_out = double(1),
       naive_var_out = double(p * p), robust_var_out = double(p * p),
       ee_out_1 = double(1), ee_out_2 = double(1), ee_out_3 = double(1),
       secant_tol = as.double(control$secant.tol),
       secant_gate = as.integer(control$secant.gate), verbose = as.integer(verbose),
       grid_lo = as.double(control$grid[1L]), grid_hi = as.double(control$grid[2L]),
       grid_n = as.integer(control$grid.n), secant_step = as.double(control$secant.step),
       weights = as.double(var_mult), quad_form_out = double(1),
       info_crit_out = double(1), unused = 0L, offset = as.double(offset),
       fix_scale = as.integer(fix_scale)),
    error = function(e)
      stop(sprintf("the fitting engine failed: %s", conditionMessage(e)), call. = FALSE))
}
