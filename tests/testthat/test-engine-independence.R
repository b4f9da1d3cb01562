# orbek_engine under the independence model, through the real .C call: the
# fit must reduce to glm() and its covariances, scale and information
# criterion must match what R computes from the same fitted values.

trial <- load_trial()
set.seed(42)
X <- stats::model.matrix(~ treat * visit + age + sex, trial)
n <- nrow(X)
prior <- stats::runif(n, 0.5, 2) # glm() prior weights
W <- 1 / prior                   # the engine's variance multipliers

families <- list(
  list(code = 1L, family = stats::gaussian(), y = trial$fev1,
       offset = stats::rnorm(n, sd = 0.1)),
  list(code = 2L, family = stats::binomial(), y = trial$wheeze,
       offset = stats::rnorm(n, sd = 0.1)),
  list(code = 3L, family = stats::poisson(), y = trial$attacks,
       offset = log(stats::runif(n, 0.8, 1.2))),
  list(code = 4L, family = stats::Gamma(), y = trial$recovery,
       offset = stats::runif(n, 0, 0.01))
)

quasi_lik <- function(code, y, mu) {
  switch(code,
         -(y - mu)^2 / 2,
         y * log(mu / (1 - mu)) + log(1 - mu),
         log(mu) * y - mu,
         -y / mu - log(mu))
}

for (f in families) {
  test_that(paste("independence fit of", f$family$family, "agrees with glm()"), {
    # quasibinomial: the same link and variance, without the warning about
    # non-integer successes that prior weights cause.
    glm_family <- if (f$code == 2L) stats::quasibinomial() else f$family
    ref <- stats::glm(f$y ~ X - 1, family = glm_family, weights = prior,
                      offset = f$offset, control = stats::glm.control(epsilon = 1e-14,
                                                                      maxit = 100))
    start <- if (f$code == 4L) c(1 / mean(f$y), rep(0, ncol(X) - 1)) else rep(0, ncol(X))
    r <- engine_call(X, f$y, trial$id, family = f$code, weights = W,
                     offset = f$offset, beta_start = start)
    expect_lt(r$max_iter, 50L)
    expect_equal(r$beta_out, unname(stats::coef(ref)), tolerance = 1e-8)

    # Everything below from the fitted values, computed independently in R.
    eta <- drop(X %*% r$beta_out) + f$offset
    mu <- f$family$linkinv(eta)
    v <- f$family$variance(mu) * W
    D <- X * (f$family$mu.eta(eta) / sqrt(v))
    e <- (f$y - mu) / sqrt(v)
    p <- ncol(X)
    scale <- sum(e^2) / (n - p)
    Hinv <- unname(solve(crossprod(D)))
    U <- rowsum(D * e, trial$id, reorder = FALSE) # cluster score contributions
    M <- unname(crossprod(U))

    expect_equal(r$scale_out, scale, tolerance = 1e-8)
    expect_equal(matrix(r$naive_var_out, p), scale * Hinv, tolerance = 1e-8)
    expect_equal(matrix(r$robust_var_out, p), Hinv %*% M %*% Hinv, tolerance = 1e-7)
    expect_equal(r$quad_form_out, sum(e^2), tolerance = 1e-8)
    Q <- sum(quasi_lik(f$code, f$y, mu))
    t <- sum(diag(M %*% Hinv))
    ic <- if (f$code == 1L) n * log(-2 * Q / n) + 2 * t else -2 * Q + 2 * t
    expect_equal(r$info_crit_out, ic, tolerance = 1e-8)
    expect_identical(r$alpha_out, 0)
    expect_identical(c(r$ee_out_1, r$ee_out_2, r$ee_out_3), c(0, 0, 0))
    expect_identical(r$secant_gate, 0L)
  })
}

test_that("no iteration runs when tol >= 1 or max_iter <= 0", {
  for (args in list(list(tol = 1), list(max_iter = 0L))) {
    r <- do.call(engine_call, c(list(X, trial$fev1, trial$id, beta_start = seq_len(ncol(X)),
                                     alpha_start = 0.4, secant_gate = 7L), args))
    expect_identical(r$beta_out, as.double(seq_len(ncol(X))))
    expect_identical(r$max_iter, 0L)
    expect_identical(c(r$scale_out, r$quad_form_out, r$ee_out_1), c(0, 0, 0))
    expect_identical(r$alpha_out, 0.4)
    expect_identical(r$secant_gate, 0L)
    expect_true(all(is.nan(c(r$naive_var_out, r$robust_var_out, r$info_crit_out))))
  }
})

test_that("verbose prints one progress line per iteration", {
  out <- utils::capture.output(
    r <- engine_call(X, trial$attacks, trial$id, family = 3L, max_iter = 3L, verbose = 1L))
  expect_identical(r$max_iter, 3L)
  expect_identical(out, paste("starting iter", 1:3))
})

test_that("fix_scale = 1 fixes the scale and the naive covariance is H^-1", {
  free <- engine_call(X, trial$fev1, trial$id)
  fixed <- engine_call(X, trial$fev1, trial$id, fix_scale = 1L)
  expect_identical(fixed$scale_out, 1)
  expect_equal(fixed$naive_var_out, free$naive_var_out / free$scale_out, tolerance = 1e-12)
  expect_identical(engine_call(X, trial$fev1, trial$id, fix_scale = 2L)$scale_out,
                   free$scale_out)
})

test_that("bad codes and identifiers are R errors and leave the session sound", {
  before <- engine_call(X, trial$fev1, trial$id)
  expect_error(engine_call(X, trial$fev1, trial$id, family = 49L),
               "'family' must be a code from 1 to 48, not 49", fixed = TRUE)
  expect_error(engine_call(X, trial$fev1, trial$id, family = 46L),
               "family code 46 needs a value of theta", fixed = TRUE)
  expect_error(engine_call(X, trial$fev1, trial$id, corr = 0L),
               "'corr_model' must be a code from 1 to 12, not 0", fixed = TRUE)
  bad_id <- trial$id
  bad_id[10] <- NaN
  expect_error(
    .C("orbek_engine", as.integer(n), as.integer(ncol(X)), 1L, as.double(X),
       as.double(trial$fev1), as.double(bad_id), double(n), double(ncol(X)),
       out = double(ncol(X)), 20L, 1e-8, 1L, 1L, 0, double(1), double(1),
       double(ncol(X)^2), double(ncol(X)^2), double(1), double(1), double(1),
       1e-8, 1L, 0L, 0, 1, 10L, 0.01, rep(1, n), double(1), double(1), 0L,
       double(n), 0L, NAOK = TRUE, PACKAGE = "orbek"),
    "error code 46", fixed = TRUE)
  expect_identical(engine_call(X, trial$fev1, trial$id), before)
})
