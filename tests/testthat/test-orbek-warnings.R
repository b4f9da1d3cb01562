# Warnings of fits whose estimates are not what they seem: Poisson rates at
# zero, an unstructured working correlation that is not positive definite,
# covariances that are not finite; and the score test's refusal where the
# robust covariance is not of full rank.
test_that("Poisson rates driven to zero are named", {
  set.seed(7)
  d <- data.frame(id = rep(1:20, each = 4), g = rep(0:1, 40))
  d$y <- ifelse(d$g == 1, 0, rpois(80, 3) + 1)
  for (cs in c("independence", "exchangeable")) {
    fit <- suppressWarnings(orbek(y ~ g, data = d, id = id, family = poisson, corstr = cs,
                                  control = orbek.control(maxit = 50L)))
    expect_match(fit$warnings, "fitted rates numerically 0 occurred \\(40 observation\\(s\\)\\)",
                 all = FALSE, label = cs)
  }
})

test_that("an unstructured working correlation that is not positive definite is named", {
  sim <- golden_data()$simulated
  d <- data.frame(y = sim$y[[1]], x1 = sim$x[, 2], x2 = sim$x[, 3], id = sim$id,
                  visit = sim$visit)
  fit <- suppressWarnings(orbek(y ~ x1 + x2, data = d, id = id, corstr = "unstructured",
                                time = visit))
  expect_match(fit$warnings,
               "unstructured working correlation at the observed times is not positive definite",
               all = FALSE)
  wc <- orbek:::working_correlation(fit, sort(unique(d$visit)))
  expect_lt(min(eigen(wc, symmetric = TRUE, only.values = TRUE)$values), 0)
})

test_that("residuals whose squares overflow are refused, never returned as a fit", {
  # Residuals of 1e160: their squares, and with them the scale and the
  # middle of the sandwich, leave double precision.
  set.seed(3)
  d <- data.frame(id = rep(1:10, each = 4), x = rnorm(40))
  d$y <- 1e160 * (d$x + rnorm(40))
  expect_error(orbek(y ~ x, data = d, id = id),
               "the size of the response \\(largest 2.52e\\+160\\) is out of the range")
})

test_that("the score test refuses a larger model with no more clusters than coefficients", {
  d <- data.frame(id = rep(1:3, each = 10), x = sin(1:30), z = cos(3 * (1:30)))
  d$y <- d$x + cos(7 * (1:30))
  small <- suppressWarnings(orbek(y ~ x, data = d, id = id))
  big <- suppressWarnings(orbek(y ~ x + z + I(x * z), data = d, id = id))
  expect_error(anova(small, big, test = "score"),
               paste("anova\\(test = \"score\"\\): with 3 cluster\\(s\\) for 4 coefficients",
                     "the robust covariance has rank at most 3"))
  expect_s3_class(anova(small, big, vcov.type = "naive"), "anova")
})

test_that("the native scan of column magnitudes is max(abs()) over the finite nonzero elements", {
  cols <- list(c(0, 0, 0), c(1, -3, 0), c(NaN, Inf, -2e160), c(NA, 1e-170, 0, -Inf),
               c(-Inf, NaN), 5)
  want <- vapply(cols, function(v) {
    a <- abs(v[is.finite(v) & v != 0])
    if (length(a)) max(a) else 0
  }, 0)
  got <- vapply(cols, function(v) .Call(orbek:::orbek_magnitudes, v), 0)
  expect_identical(got, want)
  m <- cbind(c(1, 2, -7), c(0, 1e-200, 0))
  expect_identical(.Call(orbek:::orbek_magnitudes, m), c(7, 1e-200))
})
