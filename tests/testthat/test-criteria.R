# QIC from its definition, the common scale of several fits, and geepack's
# values where both take the scale alike.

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
    expect_identical(names(got), c("QIC", "QICu", "CIC", "QuasiLik", "p"))
    expect_identical(got$p, length(coef(fit)))
    expect_equal(unlist(got[1, 1:4]), qic_by_hand(fit, cases[[nm]]$q), tolerance = 1e-10,
                 label = nm)
  }
})

test_that("QIC of several fits uses the first fit's scale for every row", {
  f1 <- orbek(fev1 ~ treat * visit + age + sex, data = trial, id = id, corstr = "exchangeable")
  f2 <- orbek(fev1 ~ treat * visit, data = trial, id = id, corstr = "exchangeable")
  both <- QIC(f1, f2)
  expect_identical(rownames(both), c("f1", "f2"))
  expect_equal(both["f1", ], QIC(f1), ignore_attr = TRUE)
  # The second row with the first fit's scale: its quasi-likelihood is
  # -RSS / (2 phi_1).
  rss2 <- sum(residuals(f2, "response")^2)
  expect_equal(both["f2", "QuasiLik"], -rss2 / (2 * f1$scale))
  expect_equal(QIC(f2)$QuasiLik, -rss2 / (2 * f2$scale))
  # and its penalty: Omega_I is X'X / phi_1
  x <- model.matrix(f2)
  expect_equal(both["f2", "CIC"], sum(diag(crossprod(x) %*% vcov(f2))) / f1$scale)
  expect_error(QIC(f1, lm(fev1 ~ visit, data = trial)), "must be a fit of class \"orbek\"")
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
