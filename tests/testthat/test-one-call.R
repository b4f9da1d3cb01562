# A fit of a model without the root search is one native call: the engine
# runs the independence fit that gives the start, checks the start, fits,
# and writes the linear predictors (and, for an identity link, the
# residuals) at the final coefficients.  Its results are the bits of a start
# from engine_start() and of the outputs formed in R.

one_call_data <- function() {
  set.seed(11)
  K <- 40L
  m <- 4L
  n <- K * m
  d <- data.frame(id = rep(seq_len(K), each = m), visit = rep(0:(m - 1L), K),
                  x = stats::rnorm(n), w = stats::runif(n, 0.5, 2),
                  off = stats::rnorm(n, sd = 0.1))
  eta <- 0.2 + 0.5 * d$x + rep(stats::rnorm(K, sd = 0.4), each = m)
  d$yg <- eta + stats::rnorm(n)
  d$yb <- stats::rbinom(n, 1, stats::plogis(eta))
  d$yp <- stats::rpois(n, exp(eta / 2))
  d$yG <- stats::rgamma(n, shape = 5, rate = 5 / exp(eta / 3))
  d
}

# Identical, or in a build that fuses multiply-adds (which forms X'X, X beta
# and X'y natively with other last bits than R's BLAS) equal to rounding.
same <- function(a, b, label = NULL) {
  if (isTRUE(.Call(orbek:::orbek_build_info)$fused_multiply_add))
    expect_equal(a, b, tolerance = 1e-10, label = label)
  else expect_identical(a, b, label = label)
}

test_that("the start and the outputs of the one call are the bits of the separate steps", {
  d <- one_call_data()
  cases <- list(list(gaussian(), "yg"), list(gaussian("log"), "yG"), list(binomial(), "yb"),
                list(binomial("cloglog"), "yb"), list(poisson(), "yp"),
                list(Gamma("log"), "yG"), list(inverse.gaussian(), "yG"))
  for (cs in cases) for (variant in c("plain", "weights", "offset")) {
    form <- stats::reformulate("x", cs[[2L]])
    label <- paste(cs[[1L]]$family, cs[[1L]]$link, variant)
    args <- list(form, family = cs[[1L]], data = d, id = quote(id), corstr = "exchangeable")
    if (variant == "weights") args$weights <- quote(w)
    if (variant == "offset") args$offset <- quote(off)
    fit <- suppressWarnings(do.call(orbek, args))
    x <- model.matrix(fit)
    prior <- if (variant == "weights") d$w else rep(1, nrow(d))
    off <- if (variant == "offset") d$off
    fam <- orbek:::resolve_family(cs[[1L]], environment())
    start <- suppressWarnings(orbek:::engine_start(
      x, fit$y, prior, off, fam, fit$engine.input$cluster, fit$control,
      xtx = if (variant != "weights") crossprod(x)))
    attributes(start) <- list(names = names(start))
    same(fit$start, start, label = label)
    eta <- drop(x %*% coef(fit)) + (if (is.null(off)) 0 else off)
    mu <- cs[[1L]]$linkinv(eta)
    same(unname(fit$linear.predictors), unname(eta), label = label)
    same(unname(fitted(fit)), unname(mu), label = label)
    same(unname(residuals(fit, type = "response")), unname(fit$y - mu), label = label)
    same(unname(fit$pearson.residuals),
         unname((fit$y - mu) * sqrt(prior) / sqrt(cs[[1L]]$variance(mu))), label = label)
    expect_identical(names(fitted(fit)), rownames(d), label = label)
  }
})

test_that("a start that the engine finds outside the family's range takes the separate start", {
  # A given start with a negative mean is refused; an identity-link Poisson
  # model whose independence fit leaves the range starts where
  # engine_start() finds a start, and the fit from there is the one call's
  # fit from that start.
  d <- data.frame(id = rep(1:10, each = 3), x = rep(c(-1, 0, 1), 10))
  d$y <- c(0, 1, 6)[rep(1:3, 10)]
  expect_error(orbek(y ~ x, family = poisson("identity"), data = d, id = id,
                     start = c(0.5, 1)),
               "'start' gives linear predictors or means outside the range of the poisson family")
  fit <- suppressWarnings(orbek(y ~ x, family = poisson("identity"), data = d, id = id,
                                corstr = "exchangeable"))
  expect_true(all(fitted(fit) > 0))
  again <- suppressWarnings(orbek(y ~ x, family = poisson("identity"), data = d, id = id,
                                  corstr = "exchangeable", start = fit$start))
  expect_identical(coef(again), coef(fit))
  expect_identical(fitted(again), fitted(fit))
})

test_that("the fit reads integer cluster numbers and a missing offset as the doubles and zeros", {
  d <- one_call_data()
  x <- cbind(1, d$x)
  ctl <- orbek(yp ~ x, family = poisson, data = d, id = id, corstr = "exchangeable")$control
  fit_with <- function(cluster, offset)
    orbek:::run_engine(x = x, y = d$yp, cluster = cluster, time = as.double(d$visit),
                       beta_start = c(0, 0), alpha_start = 0, n_alpha_out = 1L,
                       var_mult = 1 / d$w, offset = offset, family_code = 3L, corr_code = 2L,
                       control = ctl, fix_scale = FALSE, relative_tol = TRUE, outputs = 1L)
  # (The seconds of the iterations and of the correlation steps aside.)
  results <- function(r) {
    r$status$iter_seconds <- r$status$corr_seconds <- NULL
    r
  }
  doubles <- fit_with(as.double(d$id), rep(0, nrow(d)))
  ints <- fit_with(d$id, NULL)
  expect_identical(results(ints), results(doubles))
  same(ints$eta, drop(x %*% ints$beta_out) + 0)
})

test_that("the design scan gives the cross-products and magnitudes on any number of threads", {
  set.seed(12)
  cases <- list(list(n = 7L, p = 1L, extra = 0L), list(n = 3000L, p = 4L, extra = 0L),
                list(n = 5000L, p = 9L, extra = 5L))
  for (cs in cases) {
    x <- matrix(stats::rnorm(cs$n * cs$p) * 10^stats::runif(cs$n * cs$p, -3, 3), cs$n)
    y <- stats::rnorm(cs$n + cs$extra, sd = 100)
    one <- orbek:::design_scan(x, y, xty = TRUE, threads = 1L)
    expect_identical(orbek:::design_scan(x, y, xty = TRUE, threads = 4L), one)
    expect_equal(one$xtx, crossprod(x), tolerance = 1e-14)
    if (cs$extra == 0L) expect_equal(one$xty, crossprod(x, y), tolerance = 1e-14)
    else expect_null(one$xty)
    # Every sum from 0 over the rows in order: a left fold of the products
    # (which R rounds before it adds them, as a build without fused
    # multiply-adds does).
    if (!isTRUE(.Call(orbek:::orbek_build_info)$fused_multiply_add)) {
      fold <- function(a, b) Reduce(`+`, a * b, 0)
      expect_identical(one$xtx, outer(seq_len(cs$p), seq_len(cs$p), Vectorize(function(i, j)
        fold(x[, i], x[, j]))))
      if (cs$extra == 0L)
        expect_identical(drop(one$xty), vapply(seq_len(cs$p), function(j) fold(x[, j], y), 0))
    }
    expect_identical(one$magnitudes, .Call(orbek:::orbek_magnitudes, x))
    expect_identical(one$y_magnitude, max(abs(y)))
  }
  x <- cbind(1, c(1, Inf, 3))
  expect_false(all(is.finite(orbek:::design_scan(x, c(1, NA, 2))$xtx)))
  expect_identical(orbek:::design_scan(x, c(1, NA, 2))$y_magnitude, 2)
})

test_that("a design of numeric variables filled natively is model.matrix()'s on any threads", {
  set.seed(13)
  n <- 70000L
  d <- data.frame(y = stats::rnorm(n), a = stats::rnorm(n), b = sample(1:5, n, TRUE),
                  f = factor(sample(letters[1:3], n, TRUE)), l = sample(c(TRUE, FALSE), n, TRUE),
                  o = stats::runif(n))
  d$a[3] <- NA
  d$b[7] <- NA_integer_
  rownames(d)[1:3] <- c("r1", "r2", "r3")
  # (formula, whether the native fill serves it)
  cases <- list(list(y ~ a, TRUE), list(y ~ a + b, TRUE), list(y ~ b + a - 1, TRUE),
                list(y ~ log(abs(a)) + b, TRUE), list(y ~ a + offset(o), TRUE),
                list(y ~ a + I(a^2), FALSE), list(y ~ a * b, FALSE), list(y ~ f + a, FALSE),
                list(y ~ l + a, FALSE), list(y ~ 1, FALSE))
  for (cs in cases) {
    for (rows in list(seq_len(n), seq(1L, n, by = 3L))) {
      mf <- stats::model.frame(cs[[1L]], d[rows, ], na.action = stats::na.pass)
      mt <- attr(mf, "terms")
      vf <- mf[seq_len(length(attr(mt, "variables")) - 1L)]
      attr(vf, "terms") <- mt
      expected <- stats::model.matrix(mt, vf)
      for (threads in c(1L, 4L))
        expect_identical(orbek:::design_matrix(mt, mf, threads = threads), expected,
                         label = paste(deparse(cs[[1L]]), length(rows), threads))
      expect_identical(!is.null(orbek:::numeric_design(mt, vf, NULL, 4L)), cs[[2L]],
                       label = deparse(cs[[1L]]))
    }
  }
})
