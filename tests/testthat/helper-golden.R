# The engine's golden cases: every family code 1-4 with every correlation code
# 1-8, on the shipped lungtrial data (all of it, and the patients seen at all
# six visits), and on a simulated unbalanced data set
# with jittered observation times, weights and an offset.  Every input is
# explicit (start, grid, tolerances), so the outputs depend on the engine
# alone.  golden/engine.txt holds the outputs with 17 significant digits;
# golden/make-engine-golden.R writes it.

golden_data <- function() {
  lt <- load_trial()
  lt_x <- stats::model.matrix(~ treat * visit + age, lt)
  set.seed(8101)
  k <- 60
  sizes <- sample(1:7, k, replace = TRUE)
  id <- rep(seq_len(k), sizes)
  n <- length(id)
  visit <- unlist(lapply(sizes, function(m) sort(sample(0:7, m))))
  jitter <- visit + stats::runif(n, -0.2, 0.2)
  x <- cbind(1, stats::rnorm(n), visit / 7, stats::rbinom(n, 1, 0.4))
  u <- stats::rnorm(k)[id]
  eta <- drop(x %*% c(0.2, 0.3, -0.4, 0.5)) + 0.5 * u
  sim <- list(
    x = x, id = id, visit = visit, times = jitter,
    weights = stats::runif(n, 0.5, 2), offset = stats::runif(n, -0.1, 0.1),
    y = list(
      stats::rnorm(n, eta),
      stats::rbinom(n, 1, stats::plogis(eta)),
      stats::rpois(n, exp(eta)),
      stats::rgamma(n, shape = 3, rate = 3 * (1.5 + 0.3 * tanh(eta)))))
  full <- lt[stats::ave(lt$visit, lt$id, FUN = length) == 6, ]
  full_x <- stats::model.matrix(~ treat * visit + age, full)
  list(
    lungfull = list(x = full_x, id = full$id, visit = full$visit, times = full$visit,
                    weights = rep(1, nrow(full)), offset = rep(0, nrow(full)),
                    y = list(full$fev1, full$wheeze, full$attacks, full$recovery)),
    lungtrial = list(x = lt_x, id = lt$id, visit = lt$visit, times = lt$visit,
                     weights = rep(1, nrow(lt)), offset = rep(0, nrow(lt)),
                     y = list(lt$fev1, lt$wheeze, lt$attacks, lt$recovery)),
    simulated = sim)
}

# The case list: data set, family and correlation code.  Code 6 reads the
# whole-number visits; the Markov codes read the jittered times.  Without
# `unconverged`, the cases whose fit converges: golden/engine.txt holds
# those.  The four unstructured fits that stop at the iteration limit are no
# golden cases: their outputs are those of an arbitrary last iterate, which
# another rounding of the same arithmetic moves far (test-engine-golden.R
# checks that they warn instead).
golden_cases <- function(unconverged = FALSE) {
  d <- expand.grid(corr = 1:8, family = 1:4, data = c("lungfull", "lungtrial", "simulated"),
                   stringsAsFactors = FALSE)
  d$case <- sprintf("%s-f%d-c%d", d$data, d$family, d$corr)
  stops <- d$case %in% c("lungtrial-f1-c6", "simulated-f1-c6", "simulated-f3-c6",
                         "simulated-f4-c6")
  d[if (unconverged) stops else !stops, ]
}

# Starting coefficients of a case: the glm fit, rounded to 6 digits (the
# generator stores them, so the test does not depend on glm.fit).
golden_start <- function(ds, family) {
  fam <- list(stats::gaussian(), stats::binomial(), stats::poisson(),
              stats::Gamma())[[family]]
  fit <- suppressWarnings(stats::glm.fit(ds$x, ds$y[[family]], weights = ds$weights,
                                         offset = ds$offset, family = fam))
  signif(fit$coefficients, 6)
}

golden_run <- function(ds, family, corr, start) {
  times <- if (corr == 6L) ds$visit else ds$times
  alpha_length <- if (corr == 6L) (max(ds$visit) + 1L)^2 else 1L
  engine_call(ds$x, ds$y[[family]], ds$id, family = family, corr = corr,
              times = times, weights = 1 / ds$weights, offset = ds$offset,
              beta_start = start, max_iter = 30L, tol = 1e-8,
              secant_tol = 1e-9, grid_lo = 0.02, grid_hi = 1, grid_n = 49L,
              secant_step = 0.01, alpha_length = alpha_length)
}

# The same case through the front end's .Call entry (run_engine), on the
# given number of threads.  secant_gate is 0 after every .C call, which the
# .Call entry does not return.
golden_run_call <- function(ds, family, corr, start, threads) {
  times <- if (corr == 6L) ds$visit else ds$times
  alpha_length <- if (corr == 6L) (max(ds$visit) + 1L)^2 else 1L
  control <- list(maxit = 30L, tol = 1e-8, secant.tol = 1e-9, secant.gate = TRUE,
                  grid = c(0.02, 1), grid.n = 49L, secant.step = 0.01,
                  threads = as.integer(threads), exact.threads = TRUE)
  out <- orbek:::run_engine(x = ds$x, y = ds$y[[family]], cluster = ds$id, time = times,
                            beta_start = start, alpha_start = 0,
                            n_alpha_out = alpha_length, var_mult = 1 / ds$weights,
                            offset = ds$offset, family_code = family, corr_code = corr,
                            control = control, fix_scale = FALSE)
  out$secant_gate <- 0L
  out
}

golden_outputs <- c("beta_out", "max_iter", "alpha_out", "scale_out", "naive_var_out",
                    "robust_var_out", "ee_out_1", "ee_out_2", "ee_out_3", "secant_gate",
                    "quad_form_out", "info_crit_out")

# One case's outputs as lines "case output index value" (17 significant digits).
golden_lines <- function(case, out) {
  unlist(lapply(golden_outputs, function(nm) {
    v <- out[[nm]]
    sprintf("%s %s %d %s", case, nm, seq_along(v), sprintf("%.17g", as.double(v)))
  }))
}

# The thread counts of a test: at most 2 where R CMD check limits the cores
# (_R_CHECK_LIMIT_CORES_ set and not "false").
test_thread_counts <- function(counts) {
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(limit) && !identical(tolower(limit), "false")) counts[counts <= 2L] else counts
}

# The tolerance of a case's outputs in a build other than the one that wrote
# them (another compiler, FMA contraction): 64 units of rounding, amplified
# by the condition number of the information matrix (the outputs solve
# linear systems in it; the naive covariance is a multiple of its inverse)
# and, for the equicorrelation codes 7 and 8, by 1 / h = 1e6, the reciprocal
# of the step of their forward-difference derivatives.  A case whose
# information matrix is not finite (a fit that broke down) counts as
# conditioned 1.
golden_tolerance <- function(corr, naive) {
  p <- round(sqrt(length(naive)))
  kappa <- if (all(is.finite(naive))) kappa(matrix(naive, p), exact = TRUE) else 1
  64 * .Machine$double.eps * max(kappa, if (corr %in% 7:8) 1e6 else 1)
}

# TRUE when `got` is `want` within the tolerance: the same non-finite
# elements, and the finite ones within tol times the largest |element| of
# `want` (or within `tol * scale` when `scale` is given: for a residual that
# is near 0 by construction).
golden_close <- function(got, want, tol, scale = max(abs(want[is.finite(want)]), 0)) {
  length(got) == length(want) &&
    identical(is.finite(got), is.finite(want)) &&
    identical(got[!is.finite(got)], want[!is.finite(want)]) &&
    all(abs(got - want)[is.finite(want)] <= tol * scale)
}
