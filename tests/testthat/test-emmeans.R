# emmeans on orbek fits: every point of a reference grid is predict() there,
# with the standard error of the chosen variance type, on the link and the
# response scale; "t" gives K - p degrees of freedom; marginal means and
# their contrasts are the averages and differences of those predictions.

skip_if_not_installed("emmeans")

trial <- load_trial()
fits <- list(
  gaussian = orbek(fev1 ~ treat * visit + age + sex, data = trial, id = id,
                   corstr = "exchangeable"),
  binomial = orbek(wheeze ~ treat * visit + age, data = trial, id = id,
                   family = binomial, corstr = "ar1", time = visit),
  # offsets of the formula and of the 'offset' argument, evaluated on the grid
  poisson = orbek(attacks ~ treat + visit + sex + offset(log(age)), data = trial,
                  id = id, family = poisson, corstr = "exchangeable"),
  poisson.arg = orbek(attacks ~ treat + visit, offset = log(age / 10), data = trial,
                      id = id, family = poisson, corstr = "independence")
)
cases <- expand.grid(fit = names(fits),
                     vcov.type = c("robust", "naive", "mancl-derouen", "jackknife"),
                     dist = c("normal", "t"), stringsAsFactors = FALSE)

for (i in seq_len(nrow(cases))) {
  cs <- cases[i, ]
  test_that(sprintf("reference grid of the %s fit is predict() there (%s, %s)",
                    cs$fit, cs$vcov.type, cs$dist), {
    fit <- fits[[cs$fit]]
    rg <- emmeans::ref_grid(fit, at = list(visit = c(0, 2.5, 5)),
                            vcov.type = cs$vcov.type, dist = cs$dist)
    grid <- rg@grid
    # emmeans sets an offset to its mean over the data (as for glm()), not
    # to the offset at the mean age: predict() at the age that gives it
    if (cs$fit == "poisson") grid$age <- exp(grid$.offset.)
    if (cs$fit == "poisson.arg") grid$age <- 10 * exp(grid$.offset.)
    df <- if (cs$dist == "t") fit$nclusters - length(coef(fit)) else Inf
    for (scale in c("link", "response")) {
      s <- summary(rg, type = scale)
      p <- predict(fit, newdata = grid, type = scale, se.fit = TRUE,
                   vcov.type = cs$vcov.type, dist = cs$dist)
      est <- if (scale == "link") s$prediction else s[[setdiff(names(s),
        c(names(grid), "SE", "df"))[1L]]]
      expect_equal(est, unname(p$fit), tolerance = 1e-10)
      expect_equal(s$SE, unname(p$se.fit), tolerance = 1e-10)
      expect_equal(s$df, rep(df, nrow(grid)))
    }
    # regrid() carries the response-scale standard errors over
    expect_equal(summary(emmeans::regrid(rg))$SE,
                 unname(predict(fit, newdata = grid, type = "response", se.fit = TRUE,
                                vcov.type = cs$vcov.type)$se.fit), tolerance = 1e-10)
  })
}

test_that("marginal means average the grid's predictions; pairs() differences them", {
  fit <- fits$gaussian
  em <- suppressMessages(emmeans::emmeans(fit, ~ treat, at = list(visit = 3)))
  grid <- emmeans::ref_grid(fit, at = list(visit = 3))@grid
  tt <- stats::delete.response(fit$terms)
  x <- model.matrix(tt, model.frame(tt, grid, xlev = fit$xlevels))
  # rows of the grid: treat varies fastest, averaged over sex with equal weights
  w <- sapply(levels(trial$treat), function(l) (grid$treat == l) / sum(grid$treat == l))
  s <- summary(em)
  expect_equal(s$emmean, unname(drop(t(w) %*% x %*% coef(fit))), tolerance = 1e-12)
  expect_equal(s$SE, sqrt(diag(t(w) %*% x %*% vcov(fit) %*% t(x) %*% w)),
               ignore_attr = TRUE, tolerance = 1e-12)

  pr <- summary(pairs(em))
  l <- drop(t(x) %*% (w[, 1] - w[, 2]))
  expect_equal(pr$estimate, s$emmean[1] - s$emmean[2], tolerance = 1e-12)
  expect_equal(pr$SE, sqrt(sum(l * (vcov(fit) %*% l))), tolerance = 1e-12)
  expect_equal(pr$z.ratio, pr$estimate / pr$SE)
})

test_that("response-scale pairs of a logit model are odds ratios", {
  fit <- fits$binomial
  em <- emmeans::emmeans(fit, ~ treat | visit, at = list(visit = c(0, 5)))
  link <- summary(pairs(em))
  resp <- summary(pairs(em), type = "response")
  expect_equal(resp$odds.ratio, exp(link$estimate), tolerance = 1e-12)
  expect_equal(resp$p.value, link$p.value)
})

test_that("vcov. given to emmeans replaces the fit's covariance", {
  fit <- fits$gaussian
  v <- 4 * vcov(fit)
  a <- summary(emmeans::emmeans(fit, ~ sex, vcov. = v))
  b <- summary(emmeans::emmeans(fit, ~ sex))
  expect_equal(a$SE, 2 * b$SE, tolerance = 1e-12)
  expect_equal(a$emmean, b$emmean)
})

test_that("bad variance types and distributions name their argument", {
  fit <- fits$gaussian
  expect_error(emmeans::ref_grid(fit, dist = "cauchy"), "'dist'")
  expect_error(emmeans::ref_grid(fit, vcov.type = "sandwich"), "'vcov.type'")
  few <- suppressWarnings(orbek(fev1 ~ treat * visit + age + sex, id = id,
                                data = trial[trial$id <= 6, ], corstr = "independence"))
  expect_error(emmeans::ref_grid(few, dist = "t"), "more clusters")
  expect_error(emmeans::ref_grid(few), "robust")
  expect_identical(emmeans::ref_grid(few, vcov.type = "naive")@V, vcov(few, "naive"))
})

test_that("offset = 0 gives rates per unit of the offset's variable, and the summary names the covariance", {
  d <- trial
  d$weeks <- 1 + d$id %% 3
  fit <- orbek(attacks ~ treat + visit + offset(log(weeks)), data = d, id = id,
               family = poisson, corstr = "exchangeable")
  em <- emmeans::emmeans(fit, ~ treat, offset = 0, type = "response",
                         vcov.type = "mancl-derouen")
  nd <- data.frame(treat = levels(d$treat), visit = mean(d$visit), weeks = 1)
  p <- predict(fit, newdata = nd, type = "response", se.fit = TRUE,
               vcov.type = "mancl-derouen")
  s <- summary(em)
  expect_equal(s$rate, unname(p$fit), tolerance = 1e-10)
  expect_equal(s$SE, unname(p$se.fit), tolerance = 1e-10)
  expect_true(any(grepl("Covariance of the coefficients: Mancl-DeRouen",
                        utils::capture.output(print(em)), fixed = TRUE)))
  expect_true(any(grepl("Covariance of the coefficients: robust sandwich",
                        utils::capture.output(print(emmeans::emmeans(fit, ~ treat))),
                        fixed = TRUE)))
})
