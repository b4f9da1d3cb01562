# The root search of the first-order Markov and equicorrelation models with
# the default control: a change of sign of the estimating function over the
# range of the parameter, refined by Brent's method.  Where a root lies in
# the range, the fit's parameter is the root of the estimating function at
# the coefficients of the last iteration, as uniroot() finds it; where none
# does, the error says where the search looked.

# (The data and the estimating functions: helper-root-search.R.)

test_that("the parameter is the root of the estimating function, up to a lag-one 0.999", {
  cases <- expand.grid(corstr = c("ar1", "ar1.gaussian", "ar1.quadratic", "equicorrelation",
                                  "equicorrelation.raw"),
                       rho = c(-0.15, 0.5, 0.97, 0.999), stringsAsFactors = FALSE)
  # "ar1.gaussian"'s estimating function has no root below 0 for these
  # data, and the equicorrelation function none near 0.999 (it decreases
  # there; bench/bench_root_search.R counts such data sets).
  cases <- cases[!(cases$corstr == "ar1.gaussian" & cases$rho < 0) &
                   !(startsWith(cases$corstr, "equi") & cases$rho > 0.99), ]
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    kind <- if (startsWith(cs$corstr, "ar1")) "ar" else "exchangeable"
    d <- correlated_data(50, 6, cs$rho, kind, seed = 100 + i)
    fit <- orbek(y ~ x, data = d, id = id, time = t, corstr = cs$corstr)
    what <- sprintf("%s at rho = %s", cs$corstr, cs$rho)
    expect_true(fit$converged, label = what)
    expect_lt(abs(fit$alpha - cs$rho), 0.1 * (1 - cs$rho) + 0.06)
    expect_lt(root_distance(fit, model.matrix(~x, d)), 1e-8, label = what)
  }
})

test_that("irregular times, a large response scale and many clusters find the root", {
  # Gaps of 1 among gaps of 7 (per-step correlation 0.95^(1/7) = 0.9927),
  # the response in units 1e-5 of the data's, and 20000 clusters.
  week <- c(0, 7, 14, 15, 22, 29)
  cases <- list(list(K = 50, times = week, unit = 1, corstr = "ar1"),
                list(K = 50, times = week, unit = 1, corstr = "ar1.gaussian"),
                list(K = 50, times = 0:5, unit = 1e5, corstr = "ar1"),
                list(K = 50, times = 0:5, unit = 1e5, corstr = "equicorrelation.raw"),
                list(K = 20000, times = 0:5, unit = 1, corstr = "ar1.gaussian"),
                list(K = 20, times = 0:5, unit = 1, corstr = "equicorrelation"))
  for (cs in cases) {
    kind <- if (startsWith(cs$corstr, "ar1")) "ar" else "exchangeable"
    rho <- if (identical(cs$times, week)) 0.95^(1 / 7) else 0.95
    d <- correlated_data(cs$K, 6, rho, kind, seed = 7, unit = cs$unit, times = cs$times)
    fit <- orbek(y ~ x, data = d, id = id, time = t, corstr = cs$corstr)
    what <- sprintf("%s, %d clusters, unit %g", cs$corstr, cs$K, cs$unit)
    expect_true(fit$converged, label = what)
    expect_identical(fit$warnings, character(), label = what)
    expect_lt(root_distance(fit, model.matrix(~x, d)), 1e-8, label = what)
  }
})

test_that("growth curves with lag-one correlations above 0.99 are fitted", {
  ox <- package_data("Oxboys", "nlme")
  ox$occasion <- as.numeric(ox$Occasion)
  bw <- package_data("BodyWeight", "nlme")
  bw$Rat <- factor(bw$Rat, levels = unique(bw$Rat))
  for (cs in c("ar1", "ar1.gaussian", "ar1.quadratic")) {
    fit <- orbek(height ~ age + I(age^2), data = ox, id = Subject, time = occasion,
                 corstr = cs)
    expect_true(fit$converged && fit$alpha > 0.99 && fit$alpha < 1, label = cs)
    expect_lt(root_distance(fit, model.matrix(~ age + I(age^2), ox)), 1e-8, label = cs)
  }
  # (A 1-day gap among weekly gaps: the engine's step is a day.)
  fit <- orbek(weight ~ Time + Diet, data = bw, id = Rat, time = Time, corstr = "ar1")
  expect_true(fit$converged && fit$alpha > 0.99 && fit$alpha < 1)
  expect_identical(fit$warnings, character())
})

test_that("a failed search is an error that says where it looked, never a fit of NaN", {
  # BodyWeight, Gamma(log), "ar1": before, alpha and the standard errors
  # were NaN with warnings about step halving and 'maxit'.
  bw <- package_data("BodyWeight", "nlme")
  bw$Rat <- factor(bw$Rat, levels = unique(bw$Rat))
  fit <- orbek(weight ~ Time + Diet, data = bw, id = Rat, time = Time,
               family = Gamma("log"), corstr = "ar1")
  expect_true(is.finite(fit$alpha) && all(is.finite(fit$robust.vcov)))
  expect_false(any(grepl("halv|maxit", fit$warnings)))
  # Negatively correlated residuals (exchangeable, -0.19) with fractional
  # gaps, where the parameter must be positive.
  d <- correlated_data(40, 6, -0.19, "exchangeable", seed = 3, times = c(0, 1, 2.5, 3.5, 5, 6))
  expect_error(orbek(y ~ x, data = d, id = id, time = t, corstr = "ar1"),
               paste0("no root in the range it searched: the estimating function is positive",
                      ".*lies below 1e-10.*67 points from 1e-10 to .*negative correlation"))
})
