# What orbek() says about fits that end but are not what they seem, and
# about fits that break down: each fixture below shows one fault, and the
# fit must say so in a warning recorded in fit$warnings (or stop with what is
# known), never return it silently as a valid converged fit.

trial <- load_trial()

# Warnings of a call, and its value.
collect <- function(expr) {
  w <- character()
  value <- withCallingHandlers(expr, warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = w)
}

# Ten clusters of two with nearly equal responses: the exchangeable moment
# estimate is about (N - p) / (P - p) = 18 / 8 / 2 = 1.125, outside (-1, 1).
# The small cosine keeps the robust variance of x clear of zero (without it
# the slope fits exactly and that variance is rounding noise of either sign).
pairs_data <- data.frame(id = rep(1:10, each = 2), x = rep(c(-1, 1), 10) * (1:20) / 10)
pairs_data$y <- rep((-1)^(1:10) * (1:10), each = 2) + 0.01 * pairs_data$x + 0.001 * cos(1:20)

# Three clusters of five where the equicorrelation search from a grid in
# (0, 1) runs off below -1/(n - 1) = -0.25 and never meets its tolerance
# (the default grid, which covers (-0.25, 1), finds the root -0.094; the
# bracketing search over the same grid finds no change of sign and says so).
runaway_grid <- orbek.control(grid = c(0.02, 1), search = "secant")
runaway <- data.frame(
  id = rep(1:3, each = 5),
  x = c(0.18364, -0.83563, 1.59528, 0.32951, -0.82047, 0.48743, 0.73832, 0.57578,
        -0.30539, 1.51178, 0.38984, -0.62124, -2.2147, 1.12493, -0.04493),
  y = c(2.99029, 1.83418, 3.55752, 0.22783, 1.68703, 2.07374, 2.22497, 0.74747,
        0.8589, 3.57217, 2.93633, 0.46377, -0.63923, 2.25893, -0.23419))

test_that("a parameter outside the admissible range is reported and recorded", {
  cases <- list(
    list(data = pairs_data, corstr = "exchangeable",
         pattern = "parameter 1\\.1[0-9]* is outside \\(-1, 1\\).*exchangeable.*independence"),
    list(data = runaway, corstr = "equicorrelation",
         pattern = "parameter -0\\.3[0-9]* is outside \\(-0\\.25, 1\\).*largest cluster \\(5 obs.*grid = c\\(0\\.02, 1\\)"))
  for (cs in cases) {
    got <- collect(orbek(y ~ x, data = cs$data, id = id, corstr = cs$corstr,
                         control = runaway_grid))
    fit <- got$value
    hit <- grepl(cs$pattern, got$warnings)
    expect_true(any(hit), label = paste(cs$corstr, "range warning"))
    expect_identical(fit$warnings, got$warnings)
  }
})

test_that("negative naive variances give a warning and NA standard errors", {
  got <- collect(orbek(y ~ x, data = pairs_data, id = id, corstr = "exchangeable"))
  fit <- got$value
  expect_match(got$warnings, "naive variance\\(s\\) of 'x' are negative .*reported as NA",
               all = FALSE)
  expect_true(is.na(fit$naive.vcov["x", "x"]))
  s <- summary(fit, vcov.type = "naive")$coefficients
  expect_true(is.na(s["x", "Std. Error"]))
  expect_true(is.finite(s["(Intercept)", "Std. Error"]))
  expect_true(all(is.na(confint(fit, "x", type = "naive"))))
  expect_true(all(is.finite(confint(fit, "x"))))
})

test_that("the secant search stopping at its bound is reported, and the fit is not converged", {
  got <- collect(orbek(y ~ x, data = runaway, id = id, corstr = "equicorrelation",
                       control = runaway_grid))
  expect_false(got$value$converged)
  expect_match(got$warnings, "did not converge in 25 iterations \\('maxit'\\): the largest coefficient step",
               all = FALSE)
  expect_match(got$warnings, "in 25 of 25 iterations the root search .* stopped after 1000 secant steps",
               all = FALSE)
})

test_that("convergence is decided by the final step, also on the last allowed iteration", {
  free <- orbek(fev1 ~ treat * visit, data = trial, id = id, corstr = "ar1", time = visit)
  k <- free$iterations
  expect_true(free$converged)
  expect_identical(free$warnings, character())
  on_limit <- collect(orbek(fev1 ~ treat * visit, data = trial, id = id, corstr = "ar1",
                            time = visit, control = orbek.control(maxit = k)))
  expect_true(on_limit$value$converged)
  expect_identical(on_limit$warnings, character())
  short <- collect(orbek(fev1 ~ treat * visit, data = trial, id = id, corstr = "ar1",
                         time = visit, control = orbek.control(maxit = k - 1)))
  expect_false(short$value$converged)
  expect_match(short$warnings, sprintf("did not converge in %d iterations", k - 1L), all = FALSE)
})

test_that("residuals zero to rounding say that the correlation is not identified", {
  flat <- data.frame(id = rep(1:20, each = 5), x = sin(1:100))
  flat$y <- 3
  got <- collect(orbek(y ~ x, data = flat, id = id, family = poisson, corstr = "exchangeable"))
  expect_match(got$warnings, "residuals are zero to rounding .*correlation is not identified",
               all = FALSE)
  expect_error(orbek(y ~ x, data = flat, id = id, corstr = "exchangeable"),
               "broke down .*residuals are zero to rounding.*not identified")
  # The estimating functions are 0 at every parameter: the bracketing search
  # takes the first zero, and the fit says where it comes from.
  for (cs in c("ar1", "equicorrelation"))
    expect_warning(orbek(y ~ x, data = flat, id = id, corstr = cs, time = rep(0:4, 20)),
                   "residuals are zero to rounding .*not identified", label = cs)
  # Data with small but real noise on a large level are not flagged.
  noisy <- transform(flat, y = 1e6 + cos(3 * (1:100)))
  expect_identical(orbek(y ~ x, data = noisy, id = id, corstr = "exchangeable")$warnings,
                   character())
  # The bound's two sums from one native pass are R's sums, not finite where
  # a term is not (a mean on the boundary of the binomial range).
  set.seed(3)
  families <- list(binomial("probit"), Gamma("log"), poisson("sqrt"))
  if (requireNamespace("MASS", quietly = TRUE))
    families <- c(families, list(MASS::negative.binomial(1.5, link = "sqrt")))
  for (f in families) {
    fam <- orbek:::resolve_family(f, globalenv())
    eta <- if (f$family != "binomial" && f$link == "sqrt") runif(50, 1, 3) else rnorm(50) / 2
    mu <- f$linkinv(eta)
    y <- mu + rnorm(50) / 10
    w <- runif(50)
    e <- (y - mu) * sqrt(w / f$variance(mu))
    A <- 2.5
    r <- c(sum(e^2), sum(((abs(y) + abs(f$mu.eta(eta)) * A) * sqrt(w / f$variance(mu)))^2))
    sums <- .Call(orbek:::orbek_rounding_sums, e, y, eta, mu, w, fam$code, fam$theta, A,
                  1e-26, 1L)
    expect_equal(sums, r, tolerance = 1e-13, label = f$family)
    mu[7] <- if (f$family == "binomial") 1 else 0
    expect_false(is.finite(.Call(orbek:::orbek_rounding_sums, e, y, eta, mu, w, fam$code,
                                 fam$theta, A, 1e-26, 1L)[2L]), label = f$family)
  }
})

test_that("the exact-fit test's sums on threads decide as the sums of the rows in order", {
  # Enough rows for several blocks.  Far from the comparison's edge the
  # blocked sums agree with those in order to rounding; at the edge (the
  # ratio of the sums in order) they are those in order, bit for bit, on
  # any number of threads; a sum that is not finite is that of the rows in
  # order.
  set.seed(9)
  n <- 300000
  eta <- rnorm(n)
  mu <- plogis(eta)
  y <- mu + runif(n, -0.1, 0.1)
  w <- runif(n)
  e <- (y - mu) * sqrt(w / (mu * (1 - mu)))
  code <- orbek:::resolve_family(binomial(), globalenv())$code
  sums <- function(ratio, threads, m = mu)
    .Call(orbek:::orbek_rounding_sums, e, y, eta, m, w, code, NA_real_, 3, ratio, threads)
  in_order <- sums(1e-26, 1L)
  edge <- in_order[1L] / in_order[2L]
  for (threads in c(1L, 4L)) {
    expect_equal(sums(1e-26, threads), in_order, tolerance = 1e-12)
    expect_identical(sums(edge, threads), in_order)
    expect_identical(sums(edge * (1 + 1e-6), threads), in_order)
    expect_false(is.finite(sums(1e-26, threads, replace(mu, 7, 1))[2L]))
  }
})

test_that("separation in a binomial fit is named as glm() names it", {
  sep <- data.frame(id = rep(1:20, each = 5), x = sin(1:100))
  sep$b <- as.numeric(sep$x > 0)
  for (cs in c("independence", "exchangeable", "ar1"))
    expect_error(suppressWarnings(orbek(b ~ x, data = sep, id = id, family = binomial,
                                        corstr = cs)),
                 "fitted probabilities numerically 0 or 1 occurred", label = cs)
})

test_that("with K <= p clusters robust tests and intervals are refused, naive ones given", {
  one <- data.frame(id = 1, x = sin(1:30))
  one$y <- one$x + cos(7 * (1:30))
  got <- collect(orbek(y ~ x, data = one, id = id, corstr = "ar1"))
  fit <- got$value
  expect_match(got$warnings, "1 cluster\\(s\\) for 2 coefficients: the robust covariance has rank at most 1",
               all = FALSE)
  s <- summary(fit)$coefficients
  expect_true(all(is.na(s[, c("z value", "Pr(>|z|)")])))
  naive <- summary(fit, vcov.type = "naive")$coefficients
  expect_true(all(is.finite(naive[, c("Std. Error", "z value")])))
  expect_error(confint(fit), "confint\\(\\): with 1 cluster\\(s\\) for 2 coefficients.*type = \"naive\"")
  expect_error(predict(fit, se.fit = TRUE), "predict\\(se.fit = TRUE\\)")
  expect_true(all(is.finite(confint(fit, type = "naive"))))
  expect_true(all(is.finite(predict(fit, se.fit = TRUE, vcov.type = "naive")$se.fit)))
})

test_that("a grid scan without a usable point is reported with the settings used", {
  big <- trial
  big$fev1 <- big$fev1 * 1e4
  secant <- orbek.control(search = "secant")
  got <- collect(orbek(fev1 ~ treat * visit, data = big, id = id, corstr = "equicorrelation.raw",
                       control = secant))
  expect_match(got$warnings,
               "grid scan .* found no grid point .*grid = c\\(-0\\.176, 1\\), grid\\.n = 49.*smaller units",
               all = FALSE)
  # The bracketing search compares signs alone: the units do not matter.
  a <- orbek(fev1 ~ treat * visit, data = big, id = id, corstr = "equicorrelation.raw")
  b <- orbek(fev1 ~ treat * visit, data = trial, id = id, corstr = "equicorrelation.raw")
  expect_equal(a$alpha, b$alpha, tolerance = 1e-10)
  expect_identical(a$warnings, character())
})

test_that("breakdown messages name the estimator, the iteration and the grid", {
  # Negative within-cluster correlation (about -0.2: noise less 0.6 times
  # its cluster mean) outside the default grid of the equicorrelation search.
  neg <- data.frame(id = rep(1:60, each = 5), x = sin(1:300))
  e <- cos(11 * (1:300))
  neg$y <- neg$x + e - 0.6 * ave(e, neg$id)
  positive <- orbek.control(grid = c(0.02, 1), search = "secant")
  msg <- tryCatch(orbek(y ~ x, data = neg, id = id, corstr = "equicorrelation",
                        control = positive), error = conditionMessage)
  expect_match(msg, paste0("broke down after [0-9]+ iteration.*root search of the ",
                           "\"equicorrelation\" estimating function .* at iteration [0-9]+",
                           ".*grid = c\\(0\\.02, 1\\), grid\\.n = 49",
                           ".*\\(-0\\.25, 1\\).*negative correlation needs a grid below 0"))
  expect_false(grepl("smaller units", msg))
  # The bracketing search over that grid finds no change of sign, says where
  # it looked and that the default grid covers the root's side.
  msg <- tryCatch(orbek(y ~ x, data = neg, id = id, corstr = "equicorrelation",
                        control = orbek.control(grid = c(0.02, 1))), error = conditionMessage)
  expect_match(msg, paste0("\"equicorrelation\" estimating function has no root in the range",
                           ".*positive at every point.*lies below 0\\.02",
                           ".*67 points from 0\\.02 to .*'grid' in orbek\\.control\\(\\) that covers",
                           " \\(-0\\.25, 1\\)"))
  # Over the whole range it has none either (it decreases from +Inf at -0.25
  # to about 130 at 0.5): the advice is the moment estimator.
  expect_error(orbek(y ~ x, data = neg, id = id, corstr = "equicorrelation"),
               "no root in the range .*lies below -0\\.25.*Try corstr = \"exchangeable\"")
})

test_that("a nearly singular unstructured working correlation is reported", {
  # BodyWeight: 16 rats at 11 times; the moment estimate's smallest
  # eigenvalue is about 3e-5, and the coefficients are unlike every other
  # structure's.
  bw <- package_data("BodyWeight", "nlme")
  bw$Rat <- factor(bw$Rat, levels = unique(bw$Rat))
  bw$visit <- match(bw$Time, sort(unique(bw$Time))) - 1
  got <- collect(orbek(weight ~ Time + Diet, data = bw, id = Rat, time = visit,
                       corstr = "unstructured"))
  expect_match(got$warnings, "unstructured working correlation .* nearly singular .*16 clusters for 11 times",
               all = FALSE)
  # Orthodont's (smallest eigenvalue 0.2) is not.
  o <- package_data("Orthodont", "nlme")
  o$t <- (o$age - 8) / 2
  fit <- orbek(distance ~ age + Sex, data = o, id = Subject, time = t, corstr = "unstructured")
  expect_identical(fit$warnings, character())
})

test_that("ordinary fits of every family and model give no warnings", {
  complete <- trial[ave(trial$visit, trial$id, FUN = length) == 6, ]
  responses <- c(gaussian = "fev1", binomial = "wheeze", poisson = "attacks", Gamma = "recovery")
  for (cs in c("independence", "exchangeable", "ar1", "ar1.gaussian", "ar1.quadratic",
               "unstructured", "equicorrelation", "equicorrelation.raw"))
    for (fam in names(responses)) {
      if (cs == "equicorrelation.raw" && fam == "Gamma") next
      data <- if (cs == "unstructured") complete else trial
      got <- collect(orbek(stats::reformulate(c("treat", "visit"), responses[[fam]]),
                           data = data, id = id, family = fam, corstr = cs, time = visit))
      expect_identical(got$warnings, character(), label = paste(cs, fam))
      expect_identical(got$value$warnings, character(), label = paste(cs, fam))
    }
})

test_that("the root-search settings are bounded with messages naming the setting", {
  cases <- list(
    list(quote(orbek.control(grid.n = 1e7)), "'grid.n' in orbek.control\\(\\) must be at most 10000"),
    list(quote(orbek.control(secant.step = 1)), "'secant.step' .* less than 1 in size, not 1"),
    list(quote(orbek.control(secant.step = -2.5)), "'secant.step' .* less than 1 in size, not -2.5"),
    list(quote(orbek(fev1 ~ visit, data = trial, id = id, corstr = "ar1", control = list(grid = c(-2, 0.5)))),
         "'grid' .* inside \\(-1, 1\\) for corstr = \"ar1\".*not c\\(-2, 0.5\\)"),
    list(quote(orbek(fev1 ~ visit, data = trial, id = id, corstr = "equicorrelation",
                     control = list(grid = c(0.5, 1.5)))),
         "'grid' .* inside \\(-1, 1\\) for corstr = \"equicorrelation\""),
    list(quote(orbek(fev1 ~ visit, data = trial, id = id, corstr = "ar1.quadratic",
                     control = list(grid = c(1, 0)))),
         "'grid' .* lo must be\\s+inside \\(-1, 1\\)"))
  for (cs in cases) expect_error(eval(cs[[1]]), cs[[2]], label = deparse1(cs[[1]]))
  # The grid is checked only where a root search reads it; hi = 1 itself is
  # never visited and is allowed.
  expect_s3_class(orbek(fev1 ~ visit, data = trial, id = id, corstr = "exchangeable",
                        control = list(grid = c(-2, 0.5))), "orbek")
  expect_s3_class(orbek(fev1 ~ visit, data = trial, id = id, corstr = "ar1",
                        control = list(grid = c(-0.99, 1), grid.n = 10000)), "orbek")
})

test_that("the unstructured pair counts agree with the clusters x times indicator", {
  set.seed(5)
  for (rep in 1:25) {
    k <- sample(1:40, 1)
    t <- sample(2:15, 1)
    sizes <- sample(1:t, k, replace = TRUE)
    index <- rep(seq_len(k), sizes)
    tm <- unlist(lapply(sizes, function(n) sort(sample(0:(t - 1), n))))
    z <- matrix(0, k, t)
    z[cbind(index, tm + 1)] <- 1
    full <- crossprod(z)
    full[row(full) >= col(full)] <- 0
    expect_identical(orbek:::pair_counts(index, tm, t), as.integer(t(full)))
  }
})
