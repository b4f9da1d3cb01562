# corstr = "fixed": the user's working correlation R on the times 0 ... T - 1,
# not estimated.  At the correlation that another model estimated, the fit
# is that model's fit at its estimate: the estimating equations of the
# coefficients are the same.

trial <- load_trial()
tight <- orbek.control(tol = 1e-13, maxit = 200)
lags <- abs(outer(0:5, 0:5, "-"))

# Four visits 0 ... 3 of 120 subjects, 60 visits missed at random.
fixed_data <- function() {
  set.seed(4)
  k <- 120
  d <- data.frame(id = rep(1:k, each = 4), visit = rep(0:3, k), x = rnorm(4 * k),
                  g = rep(rbinom(k, 1, 0.5), each = 4))
  u <- rep(rnorm(k), each = 4)
  d$y <- 1 + 0.5 * d$x + 0.3 * d$visit + u + rnorm(4 * k)
  d$count <- rpois(4 * k, exp(0.2 + 0.3 * d$x + 0.3 * u))
  d[-sample(nrow(d), 60), ]
}

test_that("a fixed R equal to a fitted correlation gives that fit", {
  d <- fixed_data()
  lag4 <- abs(outer(0:3, 0:3, "-"))
  cases <- list(
    list(corstr = "exchangeable", R = function(f) orbek:::exchangeable_matrix(f$alpha, 4)),
    list(corstr = "ar1", R = function(f) f$alpha^lag4),
    list(corstr = "unstructured", R = function(f) cov2cor(f$alpha)))
  for (family in list(gaussian(), poisson()))
    for (cs in cases) {
      y <- if (family$family == "poisson") "count" else "y"
      formula <- stats::reformulate(c("x", "visit", "g"), y)
      ref <- orbek(formula, data = d, id = id, time = visit, family = family,
                   corstr = cs$corstr, control = tight)
      fit <- orbek(formula, data = d, id = id, time = visit, family = family,
                   corstr = "fixed", R = cs$R(ref), control = tight)
      what <- paste(family$family, cs$corstr)
      expect_true(ref$converged && fit$converged, label = what)
      expect_equal(coef(fit), coef(ref), tolerance = 1e-10, label = what)
      expect_equal(vcov(fit), vcov(ref), tolerance = 1e-10, label = what)
      expect_equal(vcov(fit, "naive"), vcov(ref, "naive"), tolerance = 1e-10, label = what)
      expect_equal(vcov(fit, "mancl-derouen"), vcov(ref, "mancl-derouen"), tolerance = 1e-10,
                   label = what)
      expect_equal(working.correlation(fit, 2), working.correlation(ref, 2), tolerance = 1e-12,
                   label = what)
      expect_equal(unname(fit$alpha), unname(cs$R(ref)), tolerance = 1e-15, label = what)
    }
})

test_that("a fixed R is used as given: no estimate, the same bits on several threads", {
  R <- 0.3^lags
  fit <- orbek(fev1 ~ treat + visit, data = trial, id = id, time = visit, corstr = "fixed",
               R = R, control = orbek.control(threads = 1L))
  expect_identical(unname(fit$alpha), R)
  expect_match(format(fit$call), "R = R", all = FALSE)
  for (threads in test_thread_counts(c(2L, 4L))) {
    many <- orbek(fev1 ~ treat + visit, data = trial, id = id, time = visit, corstr = "fixed",
                  R = R, control = orbek.control(threads = threads))
    expect_identical(coef(many), coef(fit))
    expect_identical(vcov(many), vcov(fit))
  }
  # The identity is the independence fit.
  ind <- orbek(fev1 ~ treat + visit, data = trial, id = id, control = tight)
  eye <- orbek(fev1 ~ treat + visit, data = trial, id = id, time = visit, corstr = "fixed",
               R = diag(6), control = tight)
  expect_equal(coef(eye), coef(ind), tolerance = 1e-12)
  expect_equal(vcov(eye), vcov(ind), tolerance = 1e-12)
  expect_equal(QIC(eye, scale = 1)$QuasiLik, QIC(ind, scale = 1)$QuasiLik, tolerance = 1e-12)
  # Times may leave rows of R unused; the cluster's correlation is R at its times.
  wc <- working.correlation(fit, 2)
  expect_equal(unname(wc), R[trial$visit[trial$id == 2] + 1, trial$visit[trial$id == 2] + 1])
  expect_equal(broom::tidy(fit)$std.error, unname(sqrt(diag(vcov(fit)))))
  expect_true(all(is.finite(cooks.distance(fit))))
})

test_that("bad R is refused with the condition and the place", {
  R <- 0.3^lags
  bad <- function(i, j, v) {
    R[i, j] <- v
    R
  }
  cases <- list(
    list(NULL, "corstr = \"fixed\" needs 'R'"),
    list(1:6, "'R' must be a numeric matrix .* not a vector of length 6"),
    list(matrix("a", 6, 6), "'R' must be a numeric matrix .* not matrix"),
    list(R[, 1:5], "'R' must be a square matrix, .* not 6 x 5"),
    list(bad(2, 3, NA), "'R' must be finite, but R\\[2, 3\\] is NA"),
    list(bad(2, 3, 0.5), "'R' must be symmetric, but R\\[3, 2\\] = 0.3 and R\\[2, 3\\] = 0.5"),
    list(bad(4, 4, 0.9), "'R' must have 1 on its diagonal .* R\\[4, 4\\] = 0.9"),
    list(orbek:::exchangeable_matrix(-0.5, 6),
         "'R' must be positive definite, but its smallest eigenvalue is -1.5"),
    list(0.3^abs(outer(0:4, 0:4, "-")),
         "'R' is 5 x 5, for the times 0 to 4, but cluster 1 has time 5"))
  for (cs in cases) {
    args <- list(fev1 ~ visit, data = trial, id = quote(id), time = quote(visit),
                 corstr = "fixed")
    if (!is.null(cs[[1]])) args$R <- cs[[1]]
    expect_error(do.call(orbek, args), cs[[2]])
  }
  expect_error(orbek(fev1 ~ visit, data = trial, id = id, corstr = "exchangeable", R = R),
               "'R' is the working correlation of corstr = \"fixed\"; corstr = \"exchangeable\"")
  expect_error(orbek(fev1 ~ visit, data = trial, id = id, time = visit + 0.5, corstr = "fixed",
                     R = R), "'time' must hold whole numbers 0, 1, 2, ... for corstr = \"fixed\"")
  # Rounding asymmetry is accepted, and removed.
  wobble <- R
  wobble[1, 2] <- R[1, 2] * (1 + 4 * .Machine$double.eps)
  fit <- orbek(fev1 ~ visit, data = trial, id = id, time = visit, corstr = "fixed", R = wobble)
  expect_identical(unname(fit$alpha), unname(t(fit$alpha)))
})
