# Data and estimating functions for the checks of the root search
# (test-root-search.R, bench/bench_root_search.R).

# K clusters of m Gaussian responses whose errors have lag-one correlation
# rho at unit steps of `times` (AR(1); "ar") or correlation rho between any
# two ("exchangeable"), on a response scale `unit`.
correlated_data <- function(K, m, rho, kind, seed, unit = 1, times = seq_len(m) - 1) {
  set.seed(seed)
  r <- if (kind == "ar") rho^abs(outer(times, times, "-")) else {
    r <- matrix(rho, m, m)
    diag(r) <- 1
    r
  }
  e <- matrix(stats::rnorm(K * m), K, m) %*% chol(r)
  d <- data.frame(id = rep(seq_len(K), each = m), t = rep(times, K))
  d$x <- stats::rnorm(nrow(d))
  d$y <- unit * (1 + 0.5 * d$x + as.vector(t(e)))
  d
}

# The Markov estimating functions U_J, U_G and U_Q at a, from the Pearson
# residuals e, the engine's times and the scale phi: sums over consecutive
# pairs (x = e_j, y = e_{j-1}, gap d) with rho = a^d and rho' = d a^(d - 1).
markov_U <- function(code, a, e, cluster, time, phi) {
  n <- length(e)
  k <- which(cluster[-1L] == cluster[-n])
  x <- e[k + 1L]
  y <- e[k]
  d <- time[k + 1L] - time[k]
  rho <- a^d
  drho <- d * a^(d - 1)
  term <- drho * (rho * (x^2 + y^2) - 2 * x * y) / (1 - rho^2)
  sq <- (x - rho * y)^2 + (y - rho * x)^2
  sum(switch(as.character(code),
             "3" = term,
             "4" = term + rho * drho * (sq - 2 * phi * (1 - rho^2)) / (1 - rho^2)^2,
             "5" = term + rho * drho * sq / (1 - rho^2)^2))
}

# The equicorrelation estimating function of the engine at a and the
# coefficients of the last iteration of a Gaussian fit (Pearson and raw
# residuals are one), divided by the residuals' sum of squares S: one
# iteration whose only secant step evaluates it at a (the variance
# multipliers times S keep the value below the grid's bound of 1e5).
equi_U <- function(a, fit, x) {
  inp <- fit$engine.input
  S <- sum((fit$y - drop(x %*% inp$beta_cov))^2)
  ctl <- list(maxit = 1L, tol = 1e-8, secant.tol = 1e300, secant.gate = TRUE,
              grid = c(a, 1), grid.n = 1L, secant.step = 1e-300)
  orbek:::run_engine(x = x, y = fit$y, cluster = inp$cluster, time = inp$time,
                     beta_start = inp$beta_cov, alpha_start = 0, n_alpha_out = 1L,
                     var_mult = inp$var_mult * S, offset = rep(0, length(fit$y)),
                     family_code = 1L, corr_code = 7L, control = ctl,
                     fix_scale = FALSE)$ee_out_1
}

# The distance of the fit's parameter from uniroot()'s root of the estimating
# function at the coefficients of the last iteration, in a bracket of width
# 2e-4 around it (Markov: the engine's parameter per time step; for
# "ar1.quadratic" the a with 2a / (a^2 + 1) = alpha).
root_distance <- function(fit, x) {
  code <- fit$corr.code
  inp <- fit$engine.input
  e <- fit$y - drop(x %*% inp$beta_cov)
  a <- if (code %in% 3:5) fit$alpha.step else fit$alpha
  if (code == 5L) a <- (1 - sqrt(1 - a^2)) / a
  U <- if (code %in% 3:5)
    function(b) markov_U(code, b, e, inp$cluster, inp$time, sum(e^2) / (length(e) - ncol(x)))
  else function(b) equi_U(b, fit, x)
  lo <- max(a - 1e-4, if (code %in% 3:5) -1 + 1e-12 else -1 / (max(fit$cluster.sizes) - 1))
  hi <- min(a + 1e-4, 1 - 1e-12)
  abs(stats::uniroot(U, c(lo, hi), tol = 1e-14)$root - a)
}
