# Fits that must not depend on how the data are expressed: the unit of
# 'time' (first-order Markov models), the unit of the response (convergence),
# missed visits (unstructured), the sign of the correlation (default grids);
# and the smaller behaviours of weights, messages and methods.

trial <- load_trial()

geepack_data <- function(name) {
  skip_if_not_installed("geepack")
  env <- new.env()
  utils::data(list = name, package = "geepack", envir = env)
  env[[name]]
}

# K clusters of m visits 0, 1, ..., m - 1 with AR(1) errors of lag-one
# correlation rho.
ar1_data <- function(K, m, rho, seed) {
  set.seed(seed)
  e <- matrix(0, K, m)
  e[, 1] <- stats::rnorm(K)
  for (j in 2:m) e[, j] <- rho * e[, j - 1] + sqrt(1 - rho^2) * stats::rnorm(K)
  d <- data.frame(id = rep(seq_len(K), each = m), visit = rep(seq_len(m) - 1, K))
  d$x <- stats::rnorm(nrow(d))
  d$y <- 1 + 0.5 * d$x + as.vector(t(e))
  d
}

markov <- c("ar1", "ar1.gaussian", "ar1.quadratic")

test_that("Markov fits do not depend on the unit of time", {
  d <- ar1_data(300, 6, 0.6, seed = 11)
  for (cs in markov) {
    ref <- orbek(y ~ x, data = d, id = id, corstr = cs, time = visit)
    expect_identical(ref$time.step, 1)
    expect_identical(ref$alpha.step, ref$alpha)
    expect_gt(ref$alpha, 0.5)
    for (step in c(0.5, 2, 3, 7, 30)) {
      d$t <- d$visit * step
      fit <- orbek(y ~ x, data = d, id = id, corstr = cs, time = t)
      label <- sprintf("%s, time in steps of %s", cs, step)
      expect_identical(fit$time.step, step, label = label)
      # alpha is per unit of time: alpha^step is the correlation of two visits.
      expect_equal(fit$alpha^step, ref$alpha, tolerance = 1e-8, label = label)
      expect_equal(fit$alpha.step, ref$alpha, tolerance = 1e-8, label = label)
      expect_equal(coef(fit), coef(ref), tolerance = 1e-8, label = label)
      expect_equal(vcov(fit), vcov(ref), tolerance = 1e-8, label = label)
      expect_equal(vcov(fit, "naive"), vcov(ref, "naive"), tolerance = 1e-8, label = label)
      wc <- orbek:::working_correlation(fit, c(0, 2) * step)
      expect_equal(wc[1, 2], ref$alpha^2, tolerance = 1e-8, label = label)
    }
  }
})

test_that("Markov fits in days and in weeks agree on geepack's dietox", {
  dietox <- geepack_data("dietox")
  for (cs in markov) {
    weeks <- orbek(Weight ~ Time, data = dietox, id = Pig, corstr = cs, time = Time)
    days <- orbek(Weight ~ Time, data = dietox, id = Pig, corstr = cs, time = 7 * Time)
    expect_gt(weeks$alpha, 0.9)
    expect_equal(days$alpha^7, weeks$alpha, tolerance = 1e-8, label = cs)
    expect_equal(coef(days), coef(weeks), tolerance = 1e-8, label = cs)
  }
})

test_that("irregular times: whole multiples of the smallest gap, or fractional gaps", {
  d <- ar1_data(200, 6, 0.5, seed = 12)
  # Gaps of 1, 2 and 0.5: whole multiples of 0.5.
  d$t <- rep(c(0, 1, 3, 3.5, 4.5, 6.5), 200)
  half <- orbek(y ~ x, data = d, id = id, corstr = "ar1", time = t)
  whole <- orbek(y ~ x, data = d, id = id, corstr = "ar1", time = 2 * t)
  expect_identical(half$time.step, 0.5)
  expect_equal(half$alpha^0.5, whole$alpha, tolerance = 1e-8)
  expect_equal(coef(half), coef(whole), tolerance = 1e-8)
  # Gaps of several lengths, whole multiples of one step: the default grid
  # covers (-1, 1), and a grid below 0 is accepted.
  expect_identical(half$control$grid, c(-0.96, 1))
  wide <- orbek(y ~ x, data = d, id = id, corstr = "ar1", time = t,
                control = orbek.control(grid = c(-0.2, 0.99)))
  expect_equal(wide$alpha, half$alpha, tolerance = 1e-6)
  # Gaps 1, 1.7, 1.3, ...: the parameter must stay positive.
  d$u <- rep(c(0, 1, 2.7, 4, 5, 6.5), 200)
  frac <- orbek(y ~ x, data = d, id = id, corstr = "ar1", time = u)
  expect_identical(frac$control$grid, c(0.02, 1))
  expect_gt(frac$alpha, 0)
  expect_lt(frac$alpha, 1)
  expect_error(orbek(y ~ x, data = d, id = id, corstr = "ar1", time = u,
                     control = orbek.control(grid = c(-0.5, 0.9))),
               paste("'grid' in orbek.control\\(\\) visits -0.5, below 0, .* not all whole",
                     "multiples of its smallest gap 1 \\(cluster 1 has gaps of .*a\\^d is not",
                     "defined for a < 0"))
})

test_that("negative correlations are found with the default grid", {
  # Cluster-mean-centred noise plus independent noise: exchangeable
  # correlation -0.2 / (0.8 + 0.4) = -1/6 within clusters of 5.
  set.seed(13)
  K <- 300
  m <- 5
  e <- matrix(stats::rnorm(K * m), K, m)
  e <- e - rowMeans(e) + matrix(stats::rnorm(K * m, sd = sqrt(0.4)), K, m)
  d <- data.frame(id = rep(seq_len(K), each = m), visit = rep(seq_len(m) - 1, K))
  d$x <- stats::rnorm(K * m)
  d$y <- 2 + d$x + as.vector(t(e))
  exch <- orbek(y ~ x, data = d, id = id, corstr = "exchangeable")
  expect_lt(exch$alpha, -0.1)
  for (cs in c("equicorrelation", "equicorrelation.raw")) {
    fit <- orbek(y ~ x, data = d, id = id, corstr = cs)
    expect_true(fit$converged, label = cs)
    expect_equal(fit$alpha, exch$alpha, tolerance = 0.05, label = cs)
    # 49 interior points of 50 parts of (-1/4, 1).
    expect_equal(fit$control$grid, c(-0.25 + 1.25 / 50, 1), label = cs)
  }
  ar1 <- orbek(y ~ x, data = d, id = id, corstr = "ar1", time = visit)
  expect_lt(ar1$alpha, -0.1)
  expect_equal(ar1$control$grid, c(-0.96, 1))
})

test_that("convergence does not depend on the units of the response", {
  d <- ar1_data(200, 5, 0.5, seed = 14)
  for (cs in c("independence", "exchangeable", "ar1", "unstructured", "equicorrelation")) {
    ref <- orbek(y ~ x, data = d, id = id, corstr = cs, time = visit)
    expect_true(ref$converged, label = cs)
    for (k in c(1e-6, 1e9)) {
      d$ky <- k * d$y
      fit <- orbek(ky ~ x, data = d, id = id, corstr = cs, time = visit)
      label <- sprintf("%s, y times %g", cs, k)
      expect_true(fit$converged, label = label)
      expect_identical(fit$iterations, ref$iterations, label = label)
      expect_equal(coef(fit) / k, coef(ref), tolerance = 1e-8, label = label)
      expect_equal(orbek:::working_correlation(fit, 0:4),
                   orbek:::working_correlation(ref, 0:4), tolerance = 1e-8, label = label)
    }
  }
})

# Every correlation of the working correlation at the observed times in
# [-1, 1], and the matrix positive definite.
expect_correlation_matrix <- function(fit, label) {
  wc <- orbek:::working_correlation(fit, sort(unique(fit$time)))
  expect_true(all(is.finite(wc)), label = label)
  expect_lte(max(abs(wc)), 1 + 1e-12, label = label)
  expect_gt(min(eigen(wc, symmetric = TRUE, only.values = TRUE)$values), 0, label = label)
}

test_that("unstructured fits with missed visits give correlation matrices", {
  fit <- orbek(fev1 ~ treat * visit, data = trial, id = id, corstr = "unstructured",
               time = visit)
  expect_true(fit$converged)
  expect_correlation_matrix(fit, "lungtrial")
  # The GEE fit of statsmodels (python3-statsmodels 0.13.5, Unstructured).
  expect_equal(unname(coef(fit)), c(3.19310842, 0.0652018966, -0.00147748882, 0.047558822),
               tolerance = 1e-7)

  dietox <- geepack_data("dietox")
  fit <- orbek(Weight ~ Time, data = dietox, id = Pig, corstr = "unstructured",
               time = Time - 1, control = orbek.control(maxit = 50))
  expect_true(fit$converged)
  expect_correlation_matrix(fit, "dietox")
  expect_equal(unname(coef(fit)), c(15.65701403, 7.01830626), tolerance = 1e-8)

  muscatine <- geepack_data("muscatine")
  muscatine <- muscatine[order(muscatine$id, muscatine$occasion), ]
  fit <- orbek(numobese ~ gender * poly(age, 2), data = muscatine, id = id,
               family = binomial, corstr = "unstructured", time = occasion - 1)
  expect_true(fit$converged)
  expect_correlation_matrix(fit, "muscatine")
})

test_that("the unstructured variance at a visit is a mean over the patients seen then", {
  # One iteration: the estimator sees the Pearson residuals of the start.
  x <- stats::model.matrix(~ treat * visit, trial)
  start <- stats::lm.fit(x, trial$fev1)$coefficients
  out <- engine_call(x, trial$fev1, trial$id, corr = 6L, times = trial$visit,
                     beta_start = start, max_iter = 1L, alpha_length = 36L)
  e <- trial$fev1 - drop(x %*% start)
  seen <- table(factor(trial$visit, 0:5))
  expect_lt(min(seen), length(unique(trial$id)))  # visits were missed
  u <- matrix(out$alpha_out, 6, 6)
  expect_equal(diag(u), as.vector(tapply(e^2, trial$visit, sum) / (seen - ncol(x))),
               tolerance = 1e-14)
})

test_that("observations of weight 0 enter no sum of the fit", {
  d <- trial
  d$w <- 1
  d$w[c(2, 9, 20)] <- 0          # single visits of three patients
  whole <- d$id == d$id[40]
  d$w[whole] <- 0                # every visit of one patient
  dropped <- d[d$w > 0, ]
  for (cs in c("independence", "exchangeable", "ar1", "unstructured", "equicorrelation")) {
    fit <- orbek(fev1 ~ treat * visit, data = d, id = id, corstr = cs, time = visit,
                 weights = w)
    ref <- orbek(fev1 ~ treat * visit, data = dropped, id = id, corstr = cs, time = visit)
    expect_identical(coef(fit), coef(ref), label = cs)
    expect_identical(fit$alpha, ref$alpha, label = cs)
    expect_identical(fit$scale, ref$scale, label = cs)
    expect_identical(vcov(fit), vcov(ref), label = cs)
    expect_identical(c(nobs(fit), fit$nclusters, fit$df.residual),
                     c(nobs(ref), ref$nclusters, ref$df.residual), label = cs)
    expect_length(fitted(fit), nrow(d))
    expect_equal(unname(fitted(fit)), unname(predict(ref, newdata = d, type = "response")))
    expect_true(all(is.na(fit$cluster[whole])))
  }
  g <- glm(fev1 ~ treat * visit, data = d, weights = w)
  fit <- orbek(fev1 ~ treat * visit, data = d, id = id, weights = w)
  expect_equal(coef(fit), coef(g), tolerance = 1e-10)
  expect_identical(fit$df.residual, g$df.residual)
  expect_equal(fit$scale, suppressWarnings(summary(g))$dispersion, tolerance = 1e-10)
  expect_error(orbek(fev1 ~ visit, data = transform(d, w = 0), id = id, weights = w),
               "'weights' are 0 for all 384 observations")
  expect_error(orbek(fev1 ~ visit, data = transform(d, w = -w), id = id, weights = w),
               "'weights' must be zero or positive .* e.g. row 1 with weight -1")
})

# With the scale fixed, the correlation is still estimated from the Pearson
# residuals over the estimated dispersion: on overdispersed counts (cbpp's
# dispersion is 2.2) dividing by 1 instead gave about dispersion * alpha.
test_that("a fixed scale fixes the naive covariance, not the working correlation", {
  cases <- list(
    list(data = "cbpp", package = "lme4", corstr = "exchangeable", family = binomial(),
         formula = cbind(incidence, size - incidence) ~ period, id = "herd"),
    list(data = "grouseticks", package = "lme4", corstr = "exchangeable", family = poisson(),
         formula = TICKS ~ YEAR + cHEIGHT, id = "BROOD"),
    list(data = "lungtrial", package = "orbek", corstr = "ar1.gaussian", family = poisson(),
         formula = attacks ~ treat + visit, id = "id"))
  for (cs in cases) {
    d <- package_data(cs$data, cs$package)
    d$cluster <- d[[cs$id]]
    fit <- function(fix) suppressWarnings(
      orbek(cs$formula, data = d, id = cluster, family = cs$family, corstr = cs$corstr,
            scale.fix = fix))
    free <- fit(FALSE)
    fixed <- fit(TRUE)
    expect_gt(free$scale, 1.5)
    expect_identical(fixed$scale, 1)
    expect_equal(coef(fixed), coef(free), tolerance = 1e-12, label = cs$data)
    expect_equal(fixed$alpha, free$alpha, tolerance = 1e-12, label = cs$data)
    expect_equal(fixed$robust.vcov, free$robust.vcov, tolerance = 1e-12, label = cs$data)
    expect_equal(fixed$naive.vcov, free$naive.vcov / free$scale, tolerance = 1e-12,
                 label = cs$data)
  }
})

# Without 'time' the rows are the times: a missed visit coded as an NA row
# keeps its place, as a row of weight 0 does (before, the NA row was removed
# first and the later visits moved up, which changed the "ar1" estimate in
# the third digit).
test_that("a missed visit as an NA row and as a weight-0 row give one fit", {
  set.seed(5)
  miss <- sample(nrow(trial), 40)
  na_rows <- trial
  na_rows$fev1[miss] <- NA
  zero <- trial
  zero$w <- 1
  zero$w[miss] <- 0
  for (cs in c("ar1", "unstructured")) {
    a <- suppressMessages(orbek(fev1 ~ visit, data = na_rows, id = id, corstr = cs))
    b <- suppressMessages(orbek(fev1 ~ visit, data = zero, id = id, weights = w, corstr = cs))
    expect_equal(coef(a), coef(b), tolerance = 1e-12, label = cs)
    expect_equal(a$alpha, b$alpha, tolerance = 1e-12, label = cs)
  }
})

test_that("weights() gives the prior weights and sigma() the root of the scale", {
  d <- trial
  d$w <- seq(0.5, 2, length.out = nrow(d))
  d$fev1[3] <- NA
  fit <- orbek(fev1 ~ treat * visit, data = d, id = id, corstr = "exchangeable",
               weights = w, na.action = na.exclude)
  expect_identical(weights(fit), stats::setNames(c(d$w[1:2], NA, d$w[-(1:3)]),
                                                 rownames(d)))
  expect_error(weights(fit, type = "working"), "has no working weights")
  expect_error(weights(fit, type = "rows"), "'type' must be one of \"prior\"")
  expect_identical(sigma(fit), sqrt(fit$scale))
  # Binomial successes and failures: the numbers of trials are the weights.
  d$n <- rep(c(3, 5), length.out = nrow(d))
  d$s <- pmin(d$n, d$attacks)
  bin <- orbek(cbind(s, n - s) ~ visit, data = d, id = id, family = binomial)
  expect_identical(unname(weights(bin)), d$n)
})

test_that("without 'time', the models that read times say so once per session", {
  notes <- orbek:::session_notes
  rm(list = ls(notes), envir = notes)
  expect_silent(orbek(fev1 ~ visit, data = trial, id = id, corstr = "exchangeable"))
  expect_silent(orbek(fev1 ~ visit, data = trial, id = id, corstr = "ar1", time = visit))
  expect_message(orbek(fev1 ~ visit, data = trial, id = id, corstr = "ar1"),
                 "no 'time' given, so corstr = \"ar1\" takes the rows of each cluster as the times 0, 1, 2")
  expect_silent(orbek(fev1 ~ visit, data = trial, id = id, corstr = "ar1"))
  rm(list = ls(notes), envir = notes)
  full <- trial[ave(trial$visit, trial$id, FUN = length) == 6, ]
  expect_message(orbek(fev1 ~ visit, data = full, id = id, corstr = "unstructured"),
                 "once per session")
})

test_that("split clusters: the message warns of identifiers reused across groups", {
  # Patients numbered from 1 in each of two centres.
  d <- data.frame(center = rep(1:2, each = 6), id = rep(rep(1:2, each = 3), 2),
                  y = stats::rnorm(12))
  expect_error(orbek(y ~ 1, data = d, id = id),
               paste("sort the data first, .*sorting merges them into one: give every",
                     "cluster its own identifier, e.g. id = interaction\\(center, id\\)"))
  fit <- orbek(y ~ 1, data = d, id = interaction(center, id))
  expect_identical(fit$nclusters, 4L)
})

test_that("the README's comparison of working correlations runs", {
  readme <- test_path("..", "..", "README.md")
  skip_if_not(file.exists(readme), "README.md is not beside the tests")
  lines <- readLines(readme)
  starts <- which(lines == "```r")
  ends <- which(lines == "```")
  blocks <- lapply(starts, function(s) lines[(s + 1L):(ends[ends > s][1L] - 1L)])
  block <- Filter(function(b) any(grepl("robust.se", b, fixed = TRUE)), blocks)
  expect_length(block, 1L)
  env <- new.env()
  env$lungtrial <- trial
  table <- eval(parse(text = block[[1L]]), env)
  expect_identical(dim(table), c(7L, 5L))
  expect_true(all(is.finite(table$robust.se)))
})

test_that("an information matrix that is not positive definite is reported, naming the coefficient", {
  # z is nonzero only on the three rows of infinite variance multiplier
  # (weight 0): its column of the information is 0 and pivot 3 fails.
  set.seed(2)
  d <- data.frame(id = rep(1:20, each = 3), x = stats::rnorm(60),
                  z = c(rep(0, 57), 1, 2, 3))
  d$y <- d$x + stats::rnorm(60)
  x <- stats::model.matrix(~ x + z, d)
  control <- orbek:::resolve_control(orbek.control(), 1L)
  control$secant.tol <- 1
  run <- function(var_mult)
    orbek:::run_engine(x = x, y = d$y, cluster = d$id, time = rep(0, 60),
                       beta_start = c(0, 1, 0), alpha_start = 0, n_alpha_out = 1L,
                       var_mult = var_mult, offset = rep(0, 60), family_code = 1L,
                       corr_code = 2L, control = control, fix_scale = FALSE)
  expect_identical(run(ifelse(d$z != 0, Inf, 1))$status$information_pivot, 3L)
  fine <- run(rep(1, 60))
  expect_identical(fine$status$information_pivot, 0L)
  # The front end's warning for a fit whose engine reports that pivot.
  fit <- orbek(y ~ x + z, data = d, id = id, corstr = "exchangeable")
  expect_equal(unname(coef(fit)), fine$beta_out, tolerance = 1e-7)
  expect_length(fit$warnings, 0)
  fine$status$information_pivot <- 3L
  expect_warning(orbek:::check_fit(fit, fine, x, 1),
                 "singular or not positive definite: at coefficient 3 (z)", fixed = TRUE)
})
