# Under the independence working model a GEE fit is a glm() fit: the same
# coefficients, fitted values and residuals; the scale is the Pearson
# estimate of the dispersion; the naive covariance is glm()'s covariance at
# that dispersion; and the robust covariance is the cluster sandwich built
# from glm()'s working quantities.  Checked through orbek() for the four
# families, with prior weights and an offset.

trial <- load_trial()

set.seed(99)
n <- nrow(trial)
trial$w <- sample(1:3, n, replace = TRUE)

cases <- list(
  list(family = gaussian(), formula = fev1 ~ treat * visit + age + sex, off = rnorm(n, sd = 0.1)),
  list(family = binomial(), formula = wheeze ~ treat * visit + age, off = rnorm(n, sd = 0.1)),
  list(family = poisson(), formula = attacks ~ treat * visit + sex, off = log(runif(n, 0.8, 1.2))),
  list(family = Gamma(), formula = recovery ~ treat * visit + age, off = runif(n, 0, 0.005)))

# The cluster sandwich (X'WX)^-1 (sum_j u_j u_j') (X'WX)^-1 of a glm() fit,
# u_j the cluster's sum of the score contributions x_i w_i mu'_i (y_i - mu_i) / V(mu_i).
sandwich <- function(g, cluster) {
  x <- model.matrix(g)
  eta <- g$linear.predictors
  mu <- fitted(g)
  d <- g$family$mu.eta(eta)
  v <- g$family$variance(mu)
  w <- g$prior.weights
  bread <- solve(crossprod(x * sqrt(w * d^2 / v)))
  u <- rowsum(x * (w * d * (g$y - mu) / v), cluster)
  bread %*% crossprod(u) %*% bread
}

for (cs in cases) {
  test_that(sprintf("orbek() under independence agrees with glm() for the %s family",
                    cs$family$family), {
    data <- trial
    data$off <- cs$off
    fit <- orbek(cs$formula, data = data, id = id, family = cs$family, weights = w, offset = off)
    g <- glm(cs$formula, family = cs$family, data = data, weights = w, offset = off,
             control = glm.control(epsilon = 1e-12, maxit = 50))
    dispersion <- sum(residuals(g, "pearson")^2) / df.residual(g)

    expect_equal(coef(fit), coef(g), tolerance = 1e-8)
    expect_equal(fit$scale, dispersion, tolerance = 1e-8)
    expect_equal(vcov(fit, type = "naive"), summary(g, dispersion = dispersion)$cov.scaled,
                 tolerance = 1e-7)
    expect_equal(vcov(fit), sandwich(g, data$id), tolerance = 1e-7)
    expect_equal(fitted(fit), fitted(g), tolerance = 1e-8)
    expect_equal(residuals(fit), residuals(g, "pearson"), tolerance = 1e-8)
    expect_equal(residuals(fit, type = "response"), residuals(g, "response"), tolerance = 1e-8)
    expect_equal(predict(fit), predict(g), tolerance = 1e-8)
    expect_equal(fit$df.residual, df.residual(g))

    pg <- predict(g, newdata = data[1:20, ], type = "response", se.fit = TRUE,
                  dispersion = dispersion)
    pf <- predict(fit, newdata = data[1:20, ], type = "response", se.fit = TRUE,
                  vcov.type = "naive")
    expect_equal(pf$fit, pg$fit, tolerance = 1e-8)
    expect_equal(pf$se.fit, pg$se.fit, tolerance = 1e-7)

    if (cs$family$family %in% c("binomial", "poisson")) {
      # With the scale fixed at 1 the naive covariance is glm()'s own.
      fixed <- orbek(cs$formula, data = data, id = id, family = cs$family, weights = w,
                     offset = off, scale.fix = TRUE)
      expect_identical(fixed$scale, 1)
      expect_equal(vcov(fixed, "naive"), vcov(g), tolerance = 1e-7)
      expect_equal(coef(fixed), coef(g), tolerance = 1e-8)
    }
  })
}

test_that("the start of a correlated fit is glm()'s fit, with an intercept or without one", {
  # With an intercept the engine's independence fit starts from the mean
  # response; without one, from glm()'s own first step.
  for (cs in cases) for (formula in list(cs$formula, update(cs$formula, . ~ . - 1))) {
    data <- trial
    data$off <- cs$off
    fit <- orbek(formula, data = data, id = id, family = cs$family, weights = w, offset = off,
                 corstr = "exchangeable")
    g <- glm(formula, family = cs$family, data = data, weights = w, offset = off,
             control = glm.control(epsilon = 1e-12, maxit = 50))
    expect_equal(fit$start, coef(g), tolerance = 1e-8,
                 label = paste(cs$family$family, deparse(formula)))
  }
})

test_that("a Gaussian identity fit with unit weights starts at the least-squares coefficients", {
  data <- transform(trial, off = visit / 10)
  cases <- list(list(formula = fev1 ~ treat * visit + age, offset = NULL),
                list(formula = fev1 ~ treat + age - 1, offset = data$off))
  for (cs in cases) {
    fit <- orbek(cs$formula, data = data, id = id, offset = cs$offset, corstr = "exchangeable")
    ls <- lm(cs$formula, data = data, offset = cs$offset)
    expect_equal(fit$start, coef(ls), tolerance = 1e-12, label = deparse(cs$formula))
    # The fit from there is the fit from the coefficients of the engine's
    # own independence fit (the same point but for rounding).
    ind <- orbek(cs$formula, data = data, id = id, offset = cs$offset,
                 control = orbek.control(tol = 1e-14))
    again <- orbek(cs$formula, data = data, id = id, offset = cs$offset, corstr = "exchangeable",
                   start = coef(ind))
    expect_equal(coef(fit), coef(again), tolerance = 1e-10, label = deparse(cs$formula))
  }
})

test_that("binomial responses in glm()'s other forms give glm()'s fit", {
  data <- trial
  data$succ <- pmin(data$attacks, 3)
  forms <- list(
    factor = list(orbek = factor(wheeze, labels = c("no", "yes")) ~ treat + visit,
                  glm = wheeze ~ treat + visit),
    logical = list(orbek = I(wheeze == 1) ~ treat + visit, glm = wheeze ~ treat + visit),
    matrix = list(orbek = cbind(succ, 3 - succ) ~ treat + visit,
                  glm = cbind(succ, 3 - succ) ~ treat + visit))
  for (nm in names(forms)) {
    fit <- orbek(forms[[nm]]$orbek, data = data, id = id, family = binomial)
    g <- glm(forms[[nm]]$glm, family = binomial, data = data,
             control = glm.control(epsilon = 1e-12))
    expect_equal(unname(coef(fit)), unname(coef(g)), tolerance = 1e-8, label = nm)
    expect_equal(unname(fitted(fit)), unname(fitted(g)), tolerance = 1e-8, label = nm)
    expect_equal(unname(fit$prior.weights), unname(g$prior.weights), label = nm)
  }
})

test_that("na.exclude pads fitted values, residuals and predictions as glm() does", {
  data <- trial
  data$fev1[c(3, 50, 51)] <- NA
  fit <- orbek(fev1 ~ treat + visit, data = data, id = id, na.action = na.exclude)
  g <- glm(fev1 ~ treat + visit, data = data, na.action = na.exclude)
  expect_identical(nobs(fit), n - 3L)
  for (r in list(fitted(fit), residuals(fit), residuals(fit, "response"), predict(fit))) {
    expect_length(r, n)
    expect_identical(unname(which(is.na(r))), c(3L, 50L, 51L))
  }
  expect_equal(residuals(fit, "response"), residuals(g, "response"), tolerance = 1e-8)
  # Default times count the observations that remain: cluster 1 lost its
  # third row, so its times are 0, 1, ..., 4.
  expect_identical(fit$time[fit$cluster == 1L], as.double(0:4))
})

test_that("orbek() takes glm()'s arguments in glm()'s order", {
  # Each pair: a call written as for glm() (positional family, data, weights,
  # and settings of orbek.control() among the arguments) and the same model
  # with every argument named.
  d <- transform(trial, w = 1 + (id %% 3))
  pairs <- list(
    list(orbek(wheeze ~ treat + visit, binomial, d, w, id = id, corstr = "exchangeable"),
         orbek(wheeze ~ treat + visit, data = d, id = id, family = binomial, weights = w,
               corstr = "exchangeable")),
    list(orbek(attacks ~ treat, "poisson", d, subset = visit > 0, id = id, maxit = 3),
         orbek(attacks ~ treat, data = d, id = id, family = poisson, subset = visit > 0,
               control = orbek.control(maxit = 3))),
    list(orbek(fev1 ~ treat + visit, data = d, id = id, corstr = "ar1", waves = visit + 1),
         orbek(fev1 ~ treat + visit, data = d, id = id, corstr = "ar1", time = visit)))
  for (p in pairs)
    expect_identical(p[[1]][c("coefficients", "alpha", "robust.vcov", "iterations")],
                     p[[2]][c("coefficients", "alpha", "robust.vcov", "iterations")])
  # contrasts as in glm(): coefficients, and predictions on new data.
  ct <- list(treat = "contr.sum")
  fit <- orbek(fev1 ~ treat + visit, data = d, id = id, contrasts = ct)
  g <- glm(fev1 ~ treat + visit, data = d, contrasts = ct)
  expect_equal(coef(fit), coef(g), tolerance = 1e-10)
  expect_identical(names(coef(fit)), c("(Intercept)", "treat1", "visit"))
  expect_equal(predict(fit, newdata = d[1:4, ]), predict(g, newdata = d[1:4, ]), tolerance = 1e-10)
})
