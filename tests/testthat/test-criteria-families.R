# QIC of the families with an estimated scale, Gamma and inverse Gaussian:
# the quasi-likelihood from the family's own deviance residuals (R's
# family objects), Q = (-D / 2 + sum_i w_i q(y_i, y_i)) / phi, with
# q(y, y) = -1 - log(y) for the variance mu^2 and 1 / (2 y) for mu^3, and
# the penalty trace(Omega_I V_R) with Omega_I = X' diag(w mu.eta^2 / V) X / phi.
test_that("QIC of Gamma and inverse Gaussian fits divides by the scale as its definition does", {
  trial <- transform(load_trial(), w = 1 + (id %% 3))
  cases <- list(
    Gamma = list(family = Gamma(link = "log"), qyy = function(y) -1 - log(y)),
    inverse.gaussian = list(family = inverse.gaussian(link = "log"),
                            qyy = function(y) 1 / (2 * y)))
  for (nm in names(cases)) {
    cs <- cases[[nm]]
    fit <- orbek(recovery ~ treat + visit, data = trial, id = id, family = cs$family,
                 corstr = "exchangeable", weights = w)
    phi <- fit$scale
    y <- fit$y
    mu <- fitted(fit)
    w <- fit$prior.weights
    dev <- sum(cs$family$dev.resids(y, mu, w))
    ql <- (-dev / 2 + sum(w * cs$qyy(y))) / phi
    x <- model.matrix(fit)
    omega <- crossprod(x * sqrt(w * cs$family$mu.eta(fit$linear.predictors)^2 /
                                  cs$family$variance(mu))) / phi
    cic <- sum(diag(omega %*% vcov(fit, type = "robust")))
    got <- QIC(fit, scale = phi)
    expect_equal(got$QuasiLik, ql, tolerance = 1e-12, label = nm)
    expect_equal(got$CIC, cic, tolerance = 1e-10, label = nm)
    expect_equal(got$QIC, -2 * ql + 2 * cic, tolerance = 1e-12, label = nm)
    expect_equal(got$QICu, -2 * ql + 2 * length(coef(fit)), tolerance = 1e-12, label = nm)
  }
})
