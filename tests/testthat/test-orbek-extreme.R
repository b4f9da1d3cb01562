# Extreme data that the fit must either fit right or refuse with a true
# message: near-collinear designs, constant prior weights far from 1, times
# on a huge scale.

extreme_data <- function() {
  set.seed(1)
  d <- data.frame(id = rep(1:30, each = 5), visit = rep(0:4, 30), x = rnorm(150))
  d$y <- 1 + d$x + rep(rnorm(30), each = 5) + rnorm(150)
  d
}

test_that("near-collinear designs that qr() accepts are fitted as glm() fits them", {
  d <- extreme_data()
  for (sd in c(1e-6, 3e-7, 1e-7)) {
    set.seed(2)
    d$x2 <- d$x + rnorm(150, sd = sd)
    fit <- orbek(y ~ x + x2, data = d, id = id)
    expect_equal(coef(fit), coef(glm(y ~ x + x2, data = d)), tolerance = 1e-6,
                 label = sprintf("noise sd %g", sd))
    expect_true(all(is.finite(coef(orbek(y ~ x + x2, data = d, id = id, corstr = "exchangeable")))))
  }
  d$x2 <- 2 * d$x
  expect_error(orbek(y ~ x + x2, data = d, id = id), "column(s) 'x2' are linear combinations",
               fixed = TRUE)
})

test_that("a constant prior weight changes only the scale", {
  d <- extreme_data()
  for (corstr in c("independence", "exchangeable", "ar1", "unstructured", "equicorrelation")) {
    one <- orbek(y ~ x, data = d, id = id, time = visit, corstr = corstr)
    for (w in c(1e-300, 1e-170, 1e170)) {
      label <- sprintf("%s, weight %g", corstr, w)
      fit <- expect_silent(orbek(y ~ x, data = d, id = id, time = visit, corstr = corstr,
                                 weights = rep(w, 150)))
      expect_equal(summary(fit)$coefficients, summary(one)$coefficients, tolerance = 1e-8,
                   label = label)
      expect_equal(fit$scale / w, one$scale, tolerance = 1e-8, label = label)
      crit <- c("QIC", "QICu", "CIC", "QuasiLik")
      expect_equal(QIC(fit, scale = fit$scale)[crit], QIC(one, scale = one$scale)[crit],
                   tolerance = 1e-8, label = label)
    }
  }
  one <- orbek(y ~ x, data = d, id = id, corstr = "exchangeable")
  fit <- orbek(y ~ x, data = d, id = id, corstr = "exchangeable", weights = rep(1e-200, 150))
  expect_equal(vcov(fit, type = "kauermann"), vcov(one, type = "kauermann"), tolerance = 1e-8)
})

test_that("times on a huge scale give the fit of their gaps without a range warning", {
  d <- extreme_data()
  one <- orbek(y ~ x, data = d, id = id, time = visit, corstr = "ar1")
  huge <- expect_silent(orbek(y ~ x, data = d, id = id, time = visit * 1e300, corstr = "ar1"))
  expect_identical(coef(huge), coef(one))
  expect_identical(huge$alpha.step, one$alpha.step)
})

test_that("a missing time removes the row only under the models that read times", {
  d <- extreme_data()
  d$t <- d$visit
  d$t[c(3, 50)] <- NA
  for (corstr in c("independence", "exchangeable", "equicorrelation", "ar1", "unstructured")) {
    reads <- corstr %in% c("ar1", "unstructured")
    fit <- orbek(y ~ x, data = d, id = id, time = t, corstr = corstr)
    expect_identical(nobs(fit), if (reads) 148L else 150L, label = corstr)
    if (!reads)
      expect_identical(coef(fit), coef(orbek(y ~ x, data = d, id = id, corstr = corstr)),
                       label = corstr)
  }
})

test_that("a response or design beyond sizes of 1e150 is refused with its scale", {
  d <- extreme_data()
  d$yb <- d$y * 1e200
  d$ys <- d$y * 1e-200
  d$xb <- d$x * 1e200
  d$xs <- d$x * 1e-200
  # Squares of these values leave the range of double precision, so no fit
  # of them can be right, whatever the last bits of its arithmetic: they are
  # refused before the fit (on a build that fuses multiply-adds, y ~ xb
  # otherwise returned a slope of 0 without a word).
  cases <- list(list(f = yb ~ x, msg = "the size of the response (largest 5.17e+200)"),
                list(f = ys ~ x, msg = "the size of the response (largest 5.17e-200)"),
                list(f = y ~ xb, msg = "the size of column(s) 'xb' of the design (largest 2.4e+200)"),
                list(f = y ~ xs, msg = "the size of column(s) 'xs' of the design (largest 2.4e-200)"))
  for (corstr in c("independence", "exchangeable", "ar1"))
    for (cs in cases)
      expect_error(orbek(cs$f, data = d, id = id, time = visit, corstr = corstr), cs$msg,
                   fixed = TRUE, label = paste(corstr, deparse(cs$f)))
  # Within range the fit follows the units.
  fit <- orbek(I(y * 1e150) ~ x, data = d, id = id, corstr = "exchangeable")
  expect_equal(coef(fit) / 1e150, coef(orbek(y ~ x, data = d, id = id, corstr = "exchangeable")),
               tolerance = 1e-10)
})

test_that("unstructured fits at more times than clusters blame the singular working correlation", {
  set.seed(50)
  d <- data.frame(id = rep(1:5, each = 10), t = rep(0:9, 5), x = rnorm(50))
  d$y <- rbinom(50, 1, 0.5)
  err <- tryCatch(orbek(y ~ x, data = d, id = id, time = t, family = binomial,
                        corstr = "unstructured"), error = conditionMessage)
  expect_match(err, "the estimated unstructured working correlation is singular", fixed = TRUE)
  expect_match(err, "estimated at 10 times from 5 cluster(s)", fixed = TRUE)
  expect_no_match(err, "separates the responses", fixed = TRUE)
})
