# The negative binomial family with a given theta, MASS::negative.binomial(theta):
# variance mu + mu^2 / theta with the links log, identity and sqrt.  Under
# independence a fit is glm()'s fit of that family; exchangeable fits equal
# statsmodels' GEE with NegativeBinomial(alpha = 1 / theta).

skip_if_not_installed("MASS")

negbin_data <- function(seed = 3, k = 80) {
  set.seed(seed)
  d <- data.frame(id = rep(seq_len(k), each = 4), t = rep(0:3, k), x = runif(4 * k),
                  z = rep(rnorm(k), each = 4))
  u <- rep(rgamma(k, 4, 4), each = 4)
  d$y <- MASS::rnegbin(nrow(d), mu = u * (1 + 2 * d$x + 0.3 * abs(d$z)), theta = 2.5)
  d$w <- sample(1:3, nrow(d), replace = TRUE)
  d$off <- runif(nrow(d), -0.1, 0.1)
  d
}
tight <- orbek.control(tol = 1e-13, maxit = 200)

# glm() stops when the deviance stops changing, about 1e-8 from the root for
# these links; the reference goes on with glm()'s own iterations, one at a
# time, until the coefficients stop changing.
# The prior weights and offset are the columns w and o of `data`.
glm_root <- function(formula, family, data, start) {
  g <- glm(formula, family = family, data = data, start = start, weights = w, offset = o,
           control = glm.control(epsilon = 1e-15, maxit = 200))
  for (i in 1:200) {
    b <- coef(g)
    g <- suppressWarnings(glm(formula, family = family, data = data, start = b, weights = w,
                              offset = o, control = glm.control(maxit = 1)))
    if (max(abs(coef(g) - b) / pmax(abs(b), 1e-3)) < 1e-15) break
  }
  g
}

test_that("negative binomial fits under independence are glm()'s, for every link", {
  d <- negbin_data()
  for (link in c("log", "identity", "sqrt")) {
    fam <- MASS::negative.binomial(2.5, link = link)
    # Offsets on the scale of the link that keep every mean positive.
    d$o <- if (link == "log") d$off else abs(d$off)
    fit <- orbek(y ~ x + abs(z), data = d, id = id, family = fam, weights = w, offset = o,
                 control = tight)
    g <- glm_root(y ~ x + abs(z), fam, d, start = c(1, 1, 0.1))
    dispersion <- sum(residuals(g, "pearson")^2) / df.residual(g)
    expect_true(fit$converged, label = link)
    expect_equal(coef(fit), coef(g), tolerance = 1e-10, label = link)
    expect_equal(fitted(fit), fitted(g), tolerance = 1e-10, label = link)
    expect_equal(fit$scale, dispersion, tolerance = 1e-10, label = link)
    expect_equal(vcov(fit, type = "naive"), summary(g, dispersion = dispersion)$cov.scaled,
                 tolerance = 1e-9, label = link)
    expect_equal(residuals(fit), residuals(g, "pearson"), tolerance = 1e-10, label = link)
    expect_identical(fit$family$family, "Negative Binomial(2.5)")
  }
})

test_that("exchangeable negative binomial fits equal statsmodels' GEE", {
  d <- negbin_data()
  out <- run_statsmodels(d[c("id", "x", "z", "y")], c(
    "import statsmodels.formula.api as smf",
    "L = sm.families.links",
    "for name, link in (('log', L.log()), ('sqrt', L.sqrt())):",
    "    fam = sm.families.NegativeBinomial(link=link, alpha=1 / 2.5)",
    "    m = smf.gee('y ~ x + z', groups='id', data=d, family=fam,",
    "                cov_struct=sm.cov_struct.Exchangeable())",
    "    r = m.fit(maxiter=200, ctol=1e-13, ddof_scale=m.exog.shape[1],",
    "              start_params=[1.0, 0.5, 0.0])",
    "    for key, v in (('coef', r.params), ('se', r.bse), ('alpha', [m.cov_struct.dep_params])):",
    "        print(name, key, ' '.join(repr(float(x)) for x in v))"))
  ref <- list()
  for (p in strsplit(out, " ", fixed = TRUE)) ref[[p[1]]][[p[2]]] <- as.numeric(p[-(1:2)])
  for (link in c("log", "sqrt")) {
    fit <- orbek(y ~ x + z, data = d, id = id, family = MASS::negative.binomial(2.5, link),
                 corstr = "exchangeable", control = tight)
    expect_equal(unname(coef(fit)), ref[[link]]$coef, tolerance = 1e-8, label = link)
    expect_equal(fit$alpha, ref[[link]]$alpha, tolerance = 1e-8, label = link)
    expect_equal(unname(sqrt(diag(vcov(fit)))), ref[[link]]$se, tolerance = 1e-8, label = link)
  }
})

test_that("the quasi-likelihood of QIC is the negative binomial log-likelihood up to a constant", {
  # For one theta, the log-likelihood less the quasi-likelihood depends on
  # y and theta only: the same for two mean models.
  d <- negbin_data()
  fam <- MASS::negative.binomial(2.5)
  fits <- list(orbek(y ~ x + z, data = d, id = id, family = fam),
               orbek(y ~ x, data = d, id = id, family = fam))
  diffs <- vapply(fits, function(f)
    sum(dnbinom(d$y, size = 2.5, mu = fitted(f), log = TRUE)) - QIC(f)$QuasiLik, 0)
  expect_equal(diffs[1], diffs[2], tolerance = 1e-12)
  # The quasi-likelihood is not divided by the scale, as for the Poisson.
  expect_false(isTRUE(all.equal(fits[[1]]$scale, 1)))
  expect_equal(QIC(fits[[1]])$QuasiLik,
               sum(dnbinom(d$y, size = 2.5, mu = fitted(fits[[1]]), log = TRUE)) - diffs[1],
               tolerance = 1e-12)
})

test_that("identity-link steps that leave the range are halved, and the fit is glm()'s", {
  # Counts whose mean is near 0 at x = 0: from a start that falls with x,
  # the first steps take some means below 0.
  set.seed(1)
  d <- data.frame(id = rep(1:50, each = 4), x = runif(200), w = 1, o = 0)
  d$y <- MASS::rnegbin(200, mu = 0.02 + 4 * d$x, theta = 3)
  fam <- MASS::negative.binomial(3, link = "identity")
  st <- c(3, -2.9)
  control <- orbek:::resolve_control(tight, 1L)
  control$secant.tol <- 1
  raw <- orbek:::run_engine(x = model.matrix(~x, d), y = d$y, cluster = d$id,
                            time = rep(0, 200), beta_start = st, alpha_start = 0,
                            n_alpha_out = 1L, var_mult = rep(1, 200), offset = rep(0, 200),
                            family_code = orbek:::resolve_family(fam, globalenv())$code,
                            theta = 3, corr_code = 1L, control = control, fix_scale = FALSE)
  expect_gt(raw$status$halvings, 0)
  expect_true(raw$status$converged)
  g <- suppressWarnings(glm_root(y ~ x, fam, d, start = st))
  expect_equal(raw$beta_out, unname(coef(g)), tolerance = 1e-10)
  fit <- orbek(y ~ x, data = d, id = id, family = fam, start = st, control = tight)
  expect_equal(coef(fit), coef(g), tolerance = 1e-10)
})

test_that("negative binomial fits are the same bits on several threads", {
  d <- negbin_data(k = 3000)
  fit_on <- function(threads, corstr)
    orbek(y ~ x + z, data = d, id = id, time = t, family = MASS::negative.binomial(2.5),
          corstr = corstr, control = orbek.control(threads = threads))
  for (corstr in c("exchangeable", "ar1")) {
    one <- fit_on(1L, corstr)
    for (threads in test_thread_counts(c(2L, 4L))) {
      many <- fit_on(threads, corstr)
      expect_identical(coef(many), coef(one), label = corstr)
      expect_identical(vcov(many), vcov(one), label = corstr)
      expect_identical(many$alpha, one$alpha, label = corstr)
    }
  }
})

test_that("a glm.nb() fit's theta carries over, with diagnostics, tidiers and emmeans", {
  d <- negbin_data()
  nb <- MASS::glm.nb(y ~ x + z, data = d)
  fit <- orbek(y ~ x + z, data = d, id = id, family = nb$family, corstr = "exchangeable")
  expect_equal(orbek:::family_theta(fit$family), nb$theta)
  for (type in c("robust", "naive", "mancl-derouen", "kauermann-carroll", "fay-graubard"))
    expect_true(all(is.finite(vcov(fit, type = type))), label = type)
  expect_length(hatvalues(fit), nrow(d))
  expect_true(all(is.finite(cooks.distance(fit))))
  expect_equal(dim(working.correlation(fit, 1)), c(4L, 4L))
  expect_equal(broom::tidy(fit)$estimate, unname(coef(fit)))
  skip_if_not_installed("emmeans")
  em <- summary(emmeans::emmeans(fit, ~ 1, type = "response", at = list(x = 0.5, z = 0)))
  expect_equal(em$response, exp(sum(coef(fit) * c(1, 0.5, 0))), tolerance = 1e-10)
})

test_that("negative binomial input is refused with the argument named", {
  d <- negbin_data()
  d$neg <- d$y - 1
  refused <- list(
    list(MASS::negative.binomial(0), y ~ x,
         "'family' Negative Binomial\\(0\\): theta must be one positive"),
    list(MASS::negative.binomial(-2), y ~ x, "theta must be one positive finite number, not -2"),
    list(MASS::negative.binomial(Inf), y ~ x, "theta must be one positive finite number, not Inf"),
    list(MASS::negative.binomial(2, link = "inverse"), y ~ x,
         "'family' negative.binomial with link \"inverse\" is not supported"),
    list(MASS::negative.binomial(2), neg ~ x,
         paste("the response 'neg' of 'formula' must be non-negative for the",
               "Negative Binomial\\(2\\) family")))
  for (r in refused)
    expect_error(orbek(r[[2]], data = d, id = id, family = r[[1]]), r[[3]])
})
