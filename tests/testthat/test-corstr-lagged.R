# The M-dependent working correlations: corstr = "stationary" (a correlation
# alpha_k per lag k <= M, 0 beyond; the Toeplitz model by default) and
# "nonstationary" (one per pair of times at most M apart; the unstructured
# model by default), with moment estimators.

tight <- orbek.control(tol = 1e-13, maxit = 200)

# Four visits 0 ... 3 of 120 subjects; `missed` visits dropped at random.
lagged_data <- function(missed = 60, k = 120) {
  set.seed(4)
  d <- data.frame(id = rep(seq_len(k), each = 4), visit = rep(0:3, k), x = rnorm(4 * k))
  u <- rep(rnorm(k), each = 4)
  d$y <- 1 + 0.5 * d$x + 0.3 * d$visit + u + rnorm(4 * k)
  d$count <- rpois(4 * k, exp(0.2 + 0.3 * d$x + 0.3 * u))
  if (missed > 0) d[-sample(nrow(d), missed), ] else d
}

# Pearson residuals of the model y ~ x + visit (gaussian) at b.
pearson_at <- function(d, b) d$y - drop(cbind(1, d$x, d$visit) %*% b)

test_that("nonstationary with the largest lag is the unstructured fit, bit for bit", {
  d <- lagged_data()
  for (family in list(gaussian(), poisson())) {
    f <- if (family$family == "poisson") count ~ x + visit else y ~ x + visit
    un <- orbek(f, data = d, id = id, time = visit, family = family, corstr = "unstructured",
                control = tight)
    for (M in list(NULL, 3, 10)) {
      ns <- if (is.null(M))
        orbek(f, data = d, id = id, time = visit, family = family, corstr = "nonstationary",
              control = tight)
      else orbek(f, data = d, id = id, time = visit, family = family, corstr = "nonstationary",
                 M = M, control = tight)
      expect_identical(coef(ns), coef(un))
      expect_identical(vcov(ns), vcov(un))
      expect_identical(unname(ns$alpha), unname(un$alpha))
      expect_identical(ns$M, 3)
    }
  }
})

test_that("the moment estimators are the pair sums over their counts less p", {
  d <- lagged_data()
  b <- c(1, 0.4, 0.2)
  one <- function(corstr, M)
    suppressWarnings(orbek(y ~ x + visit, data = d, id = id, time = visit, corstr = corstr,
                           M = M, start = b, control = orbek.control(maxit = 1)))
  e <- pearson_at(d, b)
  phi <- sum(e^2) / (nrow(d) - 3)
  # Every within-cluster pair (i before j): its lag and residual product.
  pairs <- do.call(rbind, lapply(split(seq_len(nrow(d)), d$id), function(r)
    if (length(r) > 1) {
      ij <- utils::combn(r, 2)
      data.frame(a = d$visit[ij[1, ]], b = d$visit[ij[2, ]], prod = e[ij[1, ]] * e[ij[2, ]])
    }))
  pairs$lag <- pairs$b - pairs$a
  for (M in 1:3) {
    st <- one("stationary", M)
    sums <- tapply(pairs$prod, pairs$lag, sum)[as.character(1:M)]
    counts <- table(pairs$lag)[as.character(1:M)]
    expect_equal(unname(st$alpha), unname(c(sums / (phi * (counts - 3)))), tolerance = 1e-12,
                 label = paste("stationary, M =", M))
    expect_identical(names(st$alpha), as.character(1:M))
    # Non-stationary: the unstructured estimates at the same point, 0 beyond lag M.
    ns <- one("nonstationary", M)
    un <- one("unstructured", NULL)
    band <- abs(outer(0:3, 0:3, "-")) <= M
    expect_identical(unname(ns$alpha), unname(ifelse(band, un$alpha, 0)),
                     label = paste("nonstationary, M =", M))
  }
})

test_that("stationary fits agree with statsmodels' Stationary dependence", {
  # statsmodels averages the lag products without the p of the counts and
  # divides by the average square: with every cluster observed at every time,
  # alpha_k (N_k - p) / N_k * N / (N - p) of orbek at the same coefficients.
  d <- lagged_data(missed = 0)
  out <- run_statsmodels(d[c("id", "visit", "x", "y")], c(
    "import statsmodels.formula.api as smf",
    "m = smf.gee('y ~ x + visit', groups='id', time=d['visit'].values, data=d,",
    "            cov_struct=sm.cov_struct.Stationary(max_lag=2, grid=True))",
    "r = m.fit(maxiter=200, ctol=1e-13, ddof_scale=m.exog.shape[1])",
    "for v in (r.params, r.bse, m.cov_struct.dep_params):",
    "    print(' '.join(repr(float(x)) for x in v))"))
  ref <- lapply(strsplit(out, " ", fixed = TRUE), as.numeric)
  at <- suppressWarnings(orbek(y ~ x + visit, data = d, id = id, time = visit,
                               corstr = "stationary", M = 2, start = ref[[1]],
                               control = orbek.control(maxit = 1)))
  n_lag <- 120 * (4 - 1:2)
  expect_equal(unname(at$alpha) * (n_lag - 3) / n_lag * 480 / (480 - 3), ref[[3]][2:3],
               tolerance = 1e-10)
  # The mean model at statsmodels' correlation: coefficients and robust errors.
  R <- matrix(c(ref[[3]], 0)[pmin(abs(outer(0:3, 0:3, "-")), 3) + 1], 4, 4)
  fixed <- orbek(y ~ x + visit, data = d, id = id, time = visit, corstr = "fixed", R = R,
                 control = tight)
  expect_equal(unname(coef(fixed)), ref[[1]], tolerance = 1e-8)
  expect_equal(unname(sqrt(diag(vcov(fixed)))), ref[[2]], tolerance = 1e-8)
})

test_that("M-dependent fits read time in its own units, on any number of threads", {
  d <- lagged_data()
  for (corstr in c("stationary", "nonstationary")) {
    steps <- orbek(y ~ x + visit, data = d, id = id, time = visit, corstr = corstr, M = 2,
                   control = orbek.control(threads = 1L))
    days <- orbek(y ~ x + visit, data = transform(d, day = 7 * visit + 3), id = id, time = day,
                  corstr = corstr, M = 2, control = orbek.control(threads = 1L))
    expect_identical(coef(days), coef(steps), label = corstr)
    expect_identical(unname(days$alpha), unname(steps$alpha), label = corstr)
    expect_identical(days$time.step, 7)
    wc <- working.correlation(days, 2)
    expect_identical(rownames(wc), format(7 * d$visit[d$id == 2] + 3))
    expect_equal(unname(wc), unname(working.correlation(steps, 2)))
    for (threads in test_thread_counts(c(2L, 4L))) {
      many <- orbek(y ~ x + visit, data = d, id = id, time = visit, corstr = corstr, M = 2,
                    control = orbek.control(threads = threads))
      expect_identical(coef(many), coef(steps), label = corstr)
      expect_identical(vcov(many), vcov(steps), label = corstr)
    }
    expect_named(days$alpha, if (corstr == "stationary") c("7", "14")
                 else NULL)
    for (type in c("robust", "naive", "mancl-derouen", "kauermann-carroll", "fay-graubard"))
      expect_true(all(is.finite(vcov(steps, type = type))), label = paste(corstr, type))
    expect_true(all(is.finite(cooks.distance(steps))), label = corstr)
    expect_true(is.finite(QIC(steps, scale = steps$scale)$QIC), label = corstr)
    expect_equal(broom::tidy(steps)$estimate, unname(coef(steps)))
  }
})

test_that("a working correlation that is not positive definite is a warning", {
  # Lag-one correlation near 0.8 in clusters of 8: the tridiagonal Toeplitz
  # matrix of M = 1 is not positive definite beyond 1 / (2 cos(pi / 9)).
  set.seed(2)
  k <- 80
  d <- data.frame(id = rep(seq_len(k), each = 8), t = rep(0:7, k), x = rnorm(8 * k))
  d$y <- d$x + rep(rnorm(k, sd = 3), each = 8) + rnorm(8 * k)
  expect_warning(fit <- orbek(y ~ x, data = d, id = id, time = t, corstr = "stationary", M = 1),
                 "stationary working correlation \\(lags up to M = 1\\) .* not positive definite")
  expect_match(fit$warnings, "smallest eigenvalue -", all = FALSE)
  expect_match(fit$warnings, "the fit used the moment estimates as they are", all = FALSE)
})

test_that("bad M and times are refused with the argument named", {
  d <- lagged_data()
  d$frac <- d$visit + ifelse(d$id == 5 & d$visit == 3, 0.5, 0)
  d$off <- d$visit * 2 + ifelse(d$id <= 60, 0, 1)
  cases <- list(
    list("stationary", quote(visit), 1.5, "'M' must be a whole number of at least 1, not 1.5"),
    list("stationary", quote(visit), 0, "'M' must be a whole number of at least 1, not 0"),
    list("nonstationary", quote(visit), "2", "'M' must be a whole number of at least 1"),
    list("nonstationary", quote(visit), c(1, 2), "'M' must be a whole number of at least 1"),
    list("exchangeable", quote(visit), 2, "'M' is the lag bound of corstr = \"stationary\""),
    list("stationary", quote(frac), 2,
         "'time' for corstr = \"stationary\" must have gaps that are whole multiples"),
    list("nonstationary", quote(off), 2,
         "'time' for corstr = \"nonstationary\" must lie on the grid of its earliest time 0"))
  for (cs in cases)
    expect_error(do.call(orbek, list(y ~ x, data = d, id = quote(id), time = cs[[2]],
                                     corstr = cs[[1]], M = cs[[3]])), cs[[4]], label = cs[[4]])
  few <- lagged_data(k = 6, missed = 0)
  few <- few[few$id == 1 | few$visit < 3, ]
  expect_error(orbek(y ~ x + visit, data = few, id = id, time = visit, corstr = "stationary"),
               "lag 3 of 'time' occurs in only 1 pair")
  expect_error(orbek(y ~ x + visit, data = few, id = id, time = visit, corstr = "nonstationary"),
               "times 0 and 3 of 'time' occur together in only 1 cluster")
})
