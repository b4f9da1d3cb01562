# The fit on several threads against the fit on one, bit for bit, on data
# large enough for every parallel path of the engine to run: more rows than
# the whole-sample pass keeps on one thread, more clusters than the
# estimators do, several chunks of the cluster pass, cluster shapes that
# repeat (one inverse per shape) and shapes that do not (jittered times).
threads_data <- function() {
  set.seed(20261222)
  k <- 17000L
  sizes <- sample(1:5, k, replace = TRUE, prob = c(1, 1, 2, 3, 3))
  id <- rep(seq_len(k), sizes)
  n <- length(id)
  visit <- sequence(sizes) - 1
  jitter <- visit + ifelse(id %% 7 == 0, stats::runif(n, -0.3, 0.3), 0)
  x <- cbind(1, stats::rnorm(n), visit / 5, stats::rbinom(n, 1, 0.4))
  eta <- drop(x %*% c(0.1, 0.3, -0.2, 0.4)) + 0.5 * stats::rnorm(k)[id]
  list(x = x, id = id, visit = visit, times = jitter, weights = stats::runif(n, 0.5, 2),
       offset = stats::runif(n, -0.1, 0.1),
       y = list(stats::rnorm(n, eta), stats::rbinom(n, 1, stats::plogis(eta))))
}

threads_fit <- function(ds, family, corr, threads) {
  control <- list(maxit = 4L, tol = 1e-10, secant.tol = 1e-9, secant.gate = TRUE,
                  grid = c(0.02, 1), grid.n = 49L, secant.step = 0.01,
                  threads = as.integer(threads), exact.threads = TRUE)
  out <- orbek:::run_engine(x = ds$x, y = ds$y[[family]], cluster = ds$id,
                            time = if (corr == 6L) ds$visit else ds$times,
                            beta_start = c(0.1, 0.3, -0.2, 0.4), alpha_start = 0,
                            n_alpha_out = if (corr == 6L) 25L else 1L,
                            var_mult = 1 / ds$weights, offset = ds$offset,
                            family_code = family, corr_code = corr, control = control,
                            fix_scale = FALSE)
  out$status$iter_seconds <- NULL
  out
}

test_that("fits on 2 and 5 threads are those on 1 thread, bit for bit", {
  # (2 threads only where R CMD check limits the cores)
  ds <- threads_data()
  for (family in 1:2) for (corr in 1:8) {
    one <- threads_fit(ds, family, corr, 1L)
    for (threads in test_thread_counts(c(2L, 5L)))
      expect_identical(threads_fit(ds, family, corr, threads), one,
                       label = sprintf("family %d, code %d, %d threads", family, corr, threads))
  }
})
