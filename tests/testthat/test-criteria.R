# QIC from its definition, the one scale of a comparison whatever the order
# of the fits, and geepack's values where both take the scale alike.

trial <- load_trial()

# QIC of a binomial or Poisson fit (scale 1) from the fitted means, the
# design and the robust covariance.
qic_by_hand <- function(fit, q) {
  x <- model.matrix(fit)
  mu <- fitted(fit)
  w <- fit$prior.weights
  ql <- sum(w * q(fit$y, mu))
  omega <- crossprod(x * sqrt(w * fit$family$mu.eta(fit$linear.predictors)^2 /
                                fit$family$variance(mu)))
  cic <- sum(diag(omega %*% vcov(fit)))
  c(QIC = -2 * ql + 2 * cic, QICu = -2 * ql + 2 * ncol(x), CIC = cic, QuasiLik = ql)
}

test_that("QIC of binomial and Poisson fits under independence follows its definition", {
  data <- transform(trial, w = 1 + (id %% 3))
  cases <- list(
    binomial = list(fit = orbek(wheeze ~ treat + visit + age, data = data, id = id,
                                family = binomial, weights = w),
                    q = function(y, mu) y * log(mu) + (1 - y) * log(1 - mu)),
    poisson = list(fit = orbek(attacks ~ treat * visit, data = data, id = id,
                               family = poisson),
                   q = function(y, mu) y * log(mu) - mu))
  for (nm in names(cases)) {
    fit <- cases[[nm]]$fit
    got <- QIC(fit)
    expect_s3_class(got, "data.frame")
    expect_identical(names(got), c("QIC", "QICu", "CIC", "QuasiLik", "p", "scale"))
    expect_identical(got$scale, 1)
    expect_identical(got$p, length(coef(fit)))
    expect_equal(unlist(got[1, 1:4]), qic_by_hand(fit, cases[[nm]]$q), tolerance = 1e-10,
                 label = nm)
  }
})

test_that("QIC of fits with a free scale uses one scale, whatever their order", {
  f1 <- orbek(fev1 ~ treat * visit + age + sex, data = trial, id = id, corstr = "exchangeable")
  f2 <- orbek(fev1 ~ treat * visit, data = trial, id = id, corstr = "exchangeable")
  fa <- orbek(fev1 ~ treat * visit + age + sex, data = trial, id = id, corstr = "ar1",
              time = visit)
  both <- QIC(f2, f1)
  expect_identical(rownames(both), c("f2", "f1"))
  expect_identical(QIC(f1, f2)[c("f2", "f1"), ], both)
  # the scale of the fit with the most coefficients; of two, the smaller
  expect_identical(both$scale, rep(f1$scale, 2))
  three <- QIC(f2, fa, f1)
  expect_identical(three$scale, rep(min(f1$scale, fa$scale), 3))
  expect_identical(QIC(f1, f2, fa)[rownames(three), ], three)
  # each row on that scale: the Gaussian Q is -RSS / (2 phi), Omega_I X'X / phi
  rss2 <- sum(residuals(f2, "response")^2)
  expect_equal(both["f2", "QuasiLik"], -rss2 / (2 * f1$scale))
  x <- model.matrix(f2)
  expect_equal(both["f2", "CIC"], sum(diag(crossprod(x) %*% vcov(f2))) / f1$scale)
  # a stated scale
  s <- QIC(f2, f1, scale = 0.5)
  expect_identical(s$scale, c(0.5, 0.5))
  expect_equal(s["f2", "QuasiLik"], -rss2)
  expect_equal(QIC(f2, scale = 0.5), s["f2", ], ignore_attr = TRUE)
  # one fit at its own estimated scale is refused; a fixed scale is stated
  expect_error(QIC(f1), "free scale.*QIC\\(fit1, fit2, \\.\\.\\.\\)")
  fx <- orbek(fev1 ~ visit, data = trial, id = id, scale.fix = TRUE)
  expect_identical(QIC(fx)$scale, fx$scale)
  # one scale for one variance function only
  g <- orbek(fev1 ~ visit, data = trial, id = id, family = Gamma(link = "log"))
  expect_error(QIC(f1, g), "no common scale")
  expect_error(QIC(f1, f2, scale = -1), "'scale' must be one positive number")
  expect_error(QIC(f1, f2, sacle = 1), "unknown argument\\(s\\) 'sacle'")
  expect_error(QIC(f1, lm(fev1 ~ visit, data = trial)), "must be a fit of class \"orbek\"")
})

test_that("print() and summary() show QIC where the family fixes the scale", {
  b <- orbek(wheeze ~ treat + visit, data = trial, id = id, family = binomial,
             corstr = "exchangeable")
  q <- format(signif(QIC(b)$QIC, 6L))
  expect_true(any(capture.output(print(b)) == paste("QIC:", q)))
  expect_true(any(capture.output(print(summary(b))) == paste("QIC:", q)))
  g <- orbek(fev1 ~ visit, data = trial, id = id)
  for (out in list(capture.output(print(g)), capture.output(print(summary(g)))))
    expect_false(any(grepl("QIC|criterion", out)))
})

test_that("orbek's QIC method serves geepack's generic too", {
  skip_on_cran()
  skip_if_not_installed("geepack")
  b <- orbek(wheeze ~ treat + visit, data = trial, id = id, family = binomial)
  expect_identical(geepack::QIC(b), orbek::QIC(b))
})

test_that("QIC agrees with geepack's for a binomial fit under independence", {
  skip_on_cran()
  skip_if_not_installed("geepack")
  env <- new.env()
  utils::data("ohio", package = "geepack", envir = env)
  ohio <- env$ohio
  fit <- orbek(resp ~ age * smoke, data = ohio, id = id, family = binomial,
               control = list(tol = 1e-12))
  g <- geepack::geeglm(resp ~ age * smoke, data = ohio, id = id, family = binomial,
                       corstr = "independence")
  ref <- geepack::QIC(g)
  mine <- orbek::QIC(fit)
  expect_equal(mine$QuasiLik, ref[["Quasi Lik"]], tolerance = 1e-7)
  expect_equal(mine$QICu, ref[["QICu"]], tolerance = 1e-7)
  # geepack divides the penalty by its estimate of the scale, about 1 here.
  expect_equal(mine$CIC, ref[["CIC"]], tolerance = 1e-3)
  expect_equal(mine$QIC, ref[["QIC"]], tolerance = 1e-5)
})

test_that("QIC's native sums follow the definition for weights, offsets and every kind of family", {
  data <- transform(trial, w = c(0, 1, 3)[1 + id %% 3], lage = log(age) / 4)
  data$w[data$id == 2] <- 0   # a cluster that the fit leaves out
  # (family, response, link-specific quasi-likelihood q(y, mu) as R writes it)
  cases <- list(
    "gaussian identity" = list(gaussian(), quote(fev1), function(y, mu) -(y - mu)^2 / 2),
    "binomial probit" = list(binomial("probit"), quote(wheeze),
                             function(y, mu) y * log(mu / (1 - mu)) + log(1 - mu)),
    "quasipoisson sqrt" = list(quasipoisson("sqrt"), quote(attacks),
                               function(y, mu) y * log(mu) - mu),
    "Gamma inverse" = list(Gamma(), quote(recovery), function(y, mu) -y / mu - log(mu)),
    "inverse.gaussian log" = list(inverse.gaussian("log"), quote(recovery),
                                  function(y, mu) -y / (2 * mu^2) + 1 / mu))
  if (requireNamespace("MASS", quietly = TRUE))
    cases[["negative binomial"]] <- list(
      MASS::negative.binomial(2), quote(attacks),
      function(y, mu) ifelse(y == 0, 0, y * log(mu / (mu + 2))) + 2 * log(2 / (mu + 2)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    f <- stats::reformulate(c("treat", "visit"), cs[[2]])
    fit <- orbek(f, family = cs[[1]], data = data, id = id, weights = w, offset = lage / 10,
                 corstr = "exchangeable")
    keep <- fit$prior.weights > 0
    w <- fit$prior.weights[keep]
    mu <- fitted(fit)[keep]
    x <- model.matrix(fit)[keep, ]
    dw <- w * fit$family$mu.eta(fit$linear.predictors[keep])^2 / fit$family$variance(mu)
    ql <- sum(w * cs[[3]](fit$y[keep], mu))
    cic <- sum(diag(crossprod(x * sqrt(dw)) %*% vcov(fit)))
    got <- QIC(fit, scale = 1)
    expect_equal(got$QuasiLik, ql, tolerance = 1e-13, label = nm)
    expect_equal(got$CIC, cic, tolerance = 1e-12, label = nm)
    # The sums are canonical block sums: the same bits on 4 threads.
    four <- fit
    four$pass.cache <- new.env()
    four$control$threads <- 4L
    expect_identical(QIC(four, scale = 1), got, label = nm)
  }
})
