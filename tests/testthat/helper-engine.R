# engine_call(): the raw .C call of orbek_engine from named arguments, with
# the host arrays laid out as the engine expects.  Returns the list that .C
# returns, with the outputs under their own names.
engine_call <- function(x, y, id, family = 1L, corr = 1L,
                        times = NULL, weights = NULL, offset = NULL,
                        beta_start = NULL, alpha_start = 0, max_iter = 50L,
                        tol = 1e-10, secant_tol = 1e-8, secant_gate = 1L,
                        verbose = 0L, grid_lo = 0, grid_hi = 1, grid_n = 20L,
                        secant_step = 0.01, fix_scale = 0L, alpha_length = 1L) {
  x <- as.matrix(x)
  n <- nrow(x)
  p <- ncol(x)
  if (is.null(times)) times <- stats::ave(seq_len(n), id, FUN = seq_along) - 1
  if (is.null(weights)) weights <- rep(1, n)
  if (is.null(offset)) offset <- rep(0, n)
  if (is.null(beta_start)) beta_start <- rep(0, p)
  .C("orbek_engine",
     n_obs = as.integer(n), n_coef = as.integer(p),
     n_alpha = as.integer(length(alpha_start)),
     x = as.double(x), y = as.double(y), id = as.double(id),
     times = as.double(times), beta_start = as.double(beta_start),
     beta_out = double(p), max_iter = as.integer(max_iter), tol = as.double(tol),
     family = as.integer(family), corr_model = as.integer(corr),
     alpha_start = as.double(alpha_start), alpha_out = double(alpha_length),
     scale_out = double(1), naive_var_out = double(p * p),
     robust_var_out = double(p * p), ee_out_1 = double(1), ee_out_2 = double(1),
     ee_out_3 = double(1), secant_tol = as.double(secant_tol),
     secant_gate = as.integer(secant_gate), verbose = as.integer(verbose),
     grid_lo = as.double(grid_lo), grid_hi = as.double(grid_hi),
     grid_n = as.integer(grid_n), secant_step = as.double(secant_step),
     weights = as.double(weights), quad_form_out = double(1),
     info_crit_out = double(1), unused = 0L, offset = as.double(offset),
     fix_scale = as.integer(fix_scale), PACKAGE = "orbek")
}
