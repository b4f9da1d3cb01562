# Every pair of variance function and link that orbek fits.  Under the
# independence working model each fit is a glm() fit: the same coefficients,
# fitted values and predictions, the Pearson estimate of the dispersion as
# the scale, and glm()'s covariance at that dispersion as the naive
# covariance.  Exchangeable fits with non-canonical links agree with
# statsmodels' GEE.  Links that can leave the family's range have their
# scoring steps halved, as glm.fit() does.

trial <- load_trial()
set.seed(10)
trial$w <- sample(1:3, nrow(trial), replace = TRUE)

# A response in (0, 1) that every variance function and every link can fit:
# the means lie in (0.3, 0.7).
set.seed(11)
sim <- data.frame(id = rep(1:60, each = 5), x1 = runif(300), x2 = rbinom(300, 1, 0.5))
sim$y <- with(sim, rbeta(300, (0.3 + 0.3 * x1 + 0.1 * x2) * 10,
                         (0.7 - 0.3 * x1 - 0.1 * x2) * 10))
sim$w <- sample(1:3, 300, replace = TRUE)

tight <- orbek.control(tol = 1e-13, maxit = 200)

# glm() stops when the deviance stops changing, which for a non-canonical link
# leaves the coefficients about 1e-8 from the root.  The reference carries on
# with glm()'s own iterations (one at a time, from its last coefficients) until
# the coefficients stop changing.
glm_root <- function(formula, family, data, start = NULL) {
  g <- glm(formula, family = family, data = data, weights = w, start = start,
           control = glm.control(epsilon = 1e-14, maxit = 100))
  for (i in 1:500) {
    b <- coef(g)
    g <- suppressWarnings(glm(formula, family = family, data = data, weights = w, start = b,
                              control = glm.control(maxit = 1)))
    if (max(abs(coef(g) - b) / pmax(abs(b), 1e-3)) < 1e-14) break
  }
  g
}

quasi_of <- function(link, variance) do.call(quasi, list(link = link, variance = variance))

named <- list(
  gaussian = list(links = c("identity", "log", "inverse"), formula = fev1 ~ treat + visit + age),
  binomial = list(links = c("logit", "probit", "cauchit", "log", "cloglog"),
                  formula = wheeze ~ treat + visit + age),
  quasibinomial = list(links = c("logit", "probit", "cauchit", "log", "cloglog"),
                       formula = wheeze ~ treat + visit + age),
  poisson = list(links = c("log", "identity", "sqrt"), formula = attacks ~ treat + visit),
  quasipoisson = list(links = c("log", "identity", "sqrt"), formula = attacks ~ treat + visit),
  Gamma = list(links = c("inverse", "identity", "log"), formula = recovery ~ treat + visit),
  inverse.gaussian = list(links = c("1/mu^2", "inverse", "identity", "log"),
                          formula = recovery ~ treat + visit))
cases <- list()
for (f in names(named))
  for (l in named[[f]]$links)
    cases[[length(cases) + 1L]] <- list(family = get(f)(link = l), formula = named[[f]]$formula,
                                        data = trial, label = sprintf("%s(%s)", f, l))
for (v in c("constant", "mu(1-mu)", "mu", "mu^2", "mu^3"))
  for (l in c("identity", "log", "inverse", "logit", "probit", "cauchit", "cloglog", "sqrt",
              "1/mu^2"))
    cases[[length(cases) + 1L]] <- list(family = quasi_of(l, v), formula = y ~ x1 + x2,
                                        data = sim, label = sprintf("quasi(%s, %s)", l, v))

test_that("every family-link pair under independence is glm()'s fit", {
  for (cs in cases) {
    # binomial and poisson: glm()'s dispersion is 1, so the scale is fixed.
    fixed <- cs$family$family %in% c("binomial", "poisson")
    fit <- orbek(cs$formula, data = cs$data, id = id, family = cs$family, weights = w,
                 scale.fix = fixed, control = tight)
    g <- glm_root(cs$formula, cs$family, cs$data)
    sg <- summary(g)
    expect_equal(coef(fit), coef(g), tolerance = 1e-8, label = cs$label)
    expect_equal(fit$scale, sg$dispersion, tolerance = 1e-8, label = cs$label)
    expect_equal(vcov(fit, type = "naive"), sg$cov.scaled, tolerance = 1e-8, label = cs$label)
    expect_equal(fitted(fit), fitted(g), tolerance = 1e-8, label = cs$label)
    expect_equal(residuals(fit), residuals(g, "pearson"), tolerance = 1e-8, label = cs$label)
    new <- cs$data[1:15, ]
    pg <- predict(g, newdata = new, type = "response", se.fit = TRUE)
    pf <- predict(fit, newdata = new, type = "response", se.fit = TRUE, vcov.type = "naive")
    expect_equal(pf$fit, pg$fit, tolerance = 1e-8, label = cs$label)
    expect_equal(pf$se.fit, pg$se.fit, tolerance = 1e-8, label = cs$label)
  }
})

test_that("families with the same variance function and link fit identically", {
  same <- list(
    list(binomial("probit"), quasibinomial("probit"), wheeze ~ treat + visit),
    list(poisson("sqrt"), quasipoisson("sqrt"), attacks ~ treat + visit),
    list(poisson("sqrt"), poisson(power(0.5)), attacks ~ treat + visit),
    list(Gamma("log"), quasi_of("log", "mu^2"), recovery ~ treat + visit),
    list(inverse.gaussian("log"), quasi_of("log", "mu^3"), recovery ~ treat + visit),
    list(binomial(), quasi_of("logit", "mu(1-mu)"), wheeze ~ treat + visit))
  for (s in same) {
    a <- orbek(s[[3]], data = trial, id = id, family = s[[1]], corstr = "exchangeable")
    b <- orbek(s[[3]], data = trial, id = id, family = s[[2]], corstr = "exchangeable",
               start = a$start)
    what <- sprintf("%s vs %s", orbek:::family_label(s[[1]]), orbek:::family_label(s[[2]]))
    expect_identical(a$family.code, b$family.code, label = what)
    for (k in c("coefficients", "naive.vcov", "robust.vcov", "scale", "alpha", "info.crit"))
      expect_identical(a[[k]], b[[k]], label = paste(what, k))
  }
})

# The quasi-likelihood of each variance function, up to terms free of mu.
ql <- list(constant = function(y, mu) -(y - mu)^2 / 2,
           "mu(1-mu)" = function(y, mu) y * log(mu) + (1 - y) * log1p(-mu),
           mu = function(y, mu) y * log(mu) - mu,
           "mu^2" = function(y, mu) -y / mu - log(mu),
           "mu^3" = function(y, mu) -y / (2 * mu^2) + 1 / mu)

test_that("the information criterion is built from the variance function's quasi-likelihood", {
  for (v in names(ql)) {
    fit <- orbek(y ~ x1 + x2, data = sim, id = id, family = quasi_of("log", v),
                 corstr = "exchangeable", control = tight)
    q <- sum(ql[[v]](sim$y, fitted(fit)))
    t <- fit$scale * sum(diag(solve(fit$naive.vcov, fit$robust.vcov)))
    n <- nrow(sim)
    expected <- if (v == "constant") n * log(-2 * q / n) + 2 * t else -2 * q + 2 * t
    expect_equal(fit$info.crit, expected, tolerance = 1e-8, label = v)
  }
})

# Log-binomial risk ratios.  Data where the maximum likelihood estimate is
# inside the region (largest fitted risk 0.92) and where it is near the
# boundary (0.994): from a start with a zero slope the first scoring steps
# take some risks above 1 and are halved.
log_binomial_data <- function(seed) {
  set.seed(seed)
  d <- data.frame(id = rep(1:60, each = 4), x = runif(240))
  d$y <- rbinom(240, 1, exp(-1.05 + d$x))
  d$w <- 1
  d
}

test_that("log-binomial fits equal glm()'s inside the region and near its boundary", {
  for (s in list(list(seed = 5, top = c(0.9, 0.95)), list(seed = 2, top = c(0.99, 1)))) {
    d <- log_binomial_data(s$seed)
    st <- c(log(mean(d$y)), 0)
    g <- suppressWarnings(glm_root(y ~ x, binomial("log"), d, start = st))
    expect_true(g$converged)
    fit <- orbek(y ~ x, data = d, id = id, family = binomial("log"), start = st, control = tight)
    expect_true(fit$converged)
    expect_equal(coef(fit), coef(g), tolerance = 1e-8, label = paste("seed", s$seed))
    expect_equal(fitted(fit), fitted(g), tolerance = 1e-8, label = paste("seed", s$seed))
    top <- max(fitted(fit))
    expect_true(top > s$top[1] && top < s$top[2], label = paste("largest risk", top))
    # Whether the steps were halved: the engine's status.
    control <- orbek:::resolve_control(tight, 1L)
    control$secant.tol <- 1
    raw <- orbek:::run_engine(x = model.matrix(~x, d), y = d$y, cluster = d$id,
                              time = rep(0, nrow(d)), beta_start = st, alpha_start = 0,
                              n_alpha_out = 1L, var_mult = rep(1, nrow(d)),
                              offset = rep(0, nrow(d)), family_code = fit$family.code,
                              corr_code = 1L, control = control, fix_scale = FALSE)
    expect_equal(raw$status$halvings > 0, s$seed == 2, label = paste("halvings, seed", s$seed))
    expect_equal(raw$beta_out, unname(coef(fit)), tolerance = 1e-12)
  }
})

test_that("a fit that ends on the boundary of the region says so", {
  # Here the largest risk of the maximum likelihood estimate is 1: every late
  # step is halved, and the estimate creeps towards the boundary.
  d <- log_binomial_data(7)
  fit <- suppressWarnings(orbek(y ~ x, data = d, id = id, family = binomial("log"),
                                start = c(log(mean(d$y)), 0),
                                control = orbek.control(maxit = 100)))
  expect_match(fit$warnings, paste("the last scoring step was halved to keep every mean inside",
                                   "the range of the binomial family with log link"),
               all = FALSE)
  expect_gt(max(fitted(fit)), 1 - 1e-6)
  # Inside the region no such warning is given.
  inside <- orbek(y ~ x, data = log_binomial_data(2), id = id, family = binomial("log"),
                  start = c(-0.5, 0))
  expect_false(any(grepl("halved", inside$warnings)))
})

# Gamma's inverse link maps eta < 0 to negative means: from this start the
# unhalved first step leaves the range (fitted values down to -2.4).
test_that("steps of Gamma's inverse link are halved into the range, as glm()'s are", {
  set.seed(4)
  n <- 40
  x <- runif(n, 0, 10)
  d <- data.frame(id = rep(1:20, each = 2), x = x, w = 1,
                  y = rgamma(n, shape = 0.7, rate = 0.7 * (0.05 + 0.5 * x)))
  g <- suppressWarnings(glm_root(y ~ x, Gamma(), d, start = c(1, -0.05)))
  for (fam in list(Gamma(), quasi(link = "inverse", variance = "mu^2"))) {
    fit <- orbek(y ~ x, data = d, id = id, family = fam, start = c(1, -0.05), control = tight)
    expect_true(fit$converged)
    expect_equal(coef(fit), coef(g), tolerance = 1e-8, label = fam$family)
    expect_gt(min(fitted(fit)), 0)
    expect_false(any(grepl("halved", fit$warnings)))
  }
})

# Risk differences: binomial's identity link is the row of
# quasi(link = "identity", variance = "mu(1-mu)"), with step halving.
test_that("binomial(\"identity\") fits risk differences as glm() does", {
  d <- log_binomial_data(5)
  st <- c(mean(d$y), 0)
  g <- suppressWarnings(glm_root(y ~ x, binomial("identity"), d, start = st))
  fit <- orbek(y ~ x, data = d, id = id, family = binomial("identity"), start = st,
               control = tight)
  expect_equal(coef(fit), coef(g), tolerance = 1e-8)
  q <- orbek(y ~ x, data = d, id = id, family = quasi_of("identity", "mu(1-mu)"), start = st,
             control = tight, corstr = "exchangeable")
  b <- orbek(y ~ x, data = d, id = id, family = binomial("identity"), start = st,
             control = tight, corstr = "exchangeable")
  expect_identical(coef(b), coef(q))
  expect_identical(b$alpha, q$alpha)
})

test_that("non-integer binomial successes get glm()'s warning", {
  d <- log_binomial_data(5)
  d$p <- d$y * 0.5 + 0.25
  expect_warning(orbek(p ~ x, data = d, id = id, family = binomial),
                 "non-integer #successes in a binomial glm!")
  expect_no_warning(orbek(p ~ x, data = d, id = id, family = quasibinomial))
  expect_no_warning(orbek(p ~ x, data = d, id = id, family = binomial, weights = rep(4, nrow(d))))
})

test_that("where glm() needs starting values, the fit starts from the mean response", {
  # Counts with zeros: glm(family = poisson("identity")) finds no valid
  # coefficients from its own start.
  set.seed(3)
  d <- data.frame(id = rep(1:25, each = 4), x = runif(100))
  d$y <- rpois(100, 0.2 + 2 * d$x)
  d$w <- 1
  expect_error(suppressWarnings(glm(y ~ x, family = poisson("identity"), data = d)),
               "no valid set of coefficients")
  fit <- orbek(y ~ x, data = d, id = id, family = poisson("identity"), control = tight)
  g <- glm_root(y ~ x, poisson("identity"), d, start = c(mean(d$y), 0))
  # The start is the engine's independence fit from there, which is glm()'s.
  expect_equal(unname(fit$start), unname(coef(g)), tolerance = 1e-8)
  expect_equal(coef(fit), coef(g), tolerance = 1e-8)
})

test_that("a start outside the family's region is an error that asks for another 'start'", {
  d <- log_binomial_data(5)
  expect_error(orbek(y ~ x, data = d, id = id, family = binomial("log"), start = c(-0.5, 1)),
               paste("'start' gives linear predictors or means outside the range of the",
                     "binomial family with log link at [0-9]+ observation\\(s\\).*give",
                     "starting values inside it in 'start'"))
  expect_error(orbek(attacks ~ visit, data = trial, id = id, family = poisson("identity"),
                     start = c(-1, 0)),
               "outside the range of the poisson family with identity link at 384 observation")
  expect_error(orbek(recovery ~ visit, data = trial, id = id, family = inverse.gaussian(),
                     start = c(-1, 0)),
               "outside the range of the inverse.gaussian family with 1/mu\\^2 link")
})

# The GEE score sum_j D_j' V_j^-1 (y_j - mu_j) at the fitted coefficients,
# V_j = A_j^1/2 R_j A_j^1/2, A_j = diag(V(mu) / w), R_j = (1 - a) I + a 11'
# (exchangeable) or a^|t - s| (ar1), relative to the size of its terms.
gee_score <- function(fit, x, corstr) {
  fam <- fit$family
  eta <- fit$linear.predictors
  mu <- fitted(fit)
  s <- sqrt(fam$variance(mu) / fit$prior.weights)
  u <- 0
  size <- 0
  for (j in unique(fit$cluster)) {
    k <- fit$cluster == j
    tm <- fit$time[k]
    r <- if (corstr == "exchangeable") {
      m <- matrix(fit$alpha, sum(k), sum(k))
      diag(m) <- 1
      m
    } else fit$alpha^abs(outer(tm, tm, "-"))
    d <- x[k, , drop = FALSE] * fam$mu.eta(eta[k]) / s[k]
    e <- (fit$y[k] - mu[k]) / s[k]
    u <- u + crossprod(d, solve(r, e))
    size <- size + abs(crossprod(d, solve(r, abs(e))))
  }
  max(abs(u) / size)
}

test_that("the new links work with every working-correlation model", {
  models <- list(
    list(family = Gamma("log"), formula = recovery ~ treat * visit),
    list(family = binomial("cloglog"), formula = wheeze ~ treat + visit + age),
    list(family = quasipoisson("identity"), formula = attacks ~ treat + visit),
    list(family = quasi_of("sqrt", "mu^3"), formula = recovery ~ treat + visit))
  for (m in models) {
    x <- model.matrix(m$formula, trial)
    for (cs in c("independence", "exchangeable", "ar1", "ar1.gaussian", "ar1.quadratic",
                 "unstructured", "equicorrelation", "equicorrelation.raw")) {
      what <- sprintf("%s with corstr = \"%s\"", orbek:::family_label(m$family), cs)
      fit <- orbek(m$formula, data = trial, id = id, family = m$family, corstr = cs,
                   time = visit, control = orbek.control(tol = 1e-10, maxit = 100))
      expect_true(fit$converged, label = what)
      expect_true(all(is.finite(fit$robust.vcov)) && all(diag(fit$robust.vcov) > 0),
                  label = what)
      if (cs %in% c("exchangeable", "ar1"))
        expect_lt(gee_score(fit, x, cs), 1e-8, label = what)
    }
  }
})

# statsmodels' GEE, with the scale's degrees of freedom N - p (ddof_scale),
# estimates the exchangeable correlation as orbek does.  Its naive covariance
# fixes the binomial scale at 1, so only the robust standard errors are
# compared.
statsmodels_gee <- function(data) {
  out <- run_statsmodels(data, c(
    "import statsmodels.formula.api as smf",
    "L = sm.families.links",
    "cases = {'gamma_log': ('recovery ~ active + visit + age', sm.families.Gamma(link=L.log())),",
    "         'binomial_probit': ('wheeze ~ active + visit + age',",
    "                             sm.families.Binomial(link=L.probit()))}",
    "for name, (f, fam) in cases.items():",
    "    m = smf.gee(f, groups='id', data=d, family=fam, cov_struct=sm.cov_struct.Exchangeable())",
    "    r = m.fit(maxiter=100, ctol=1e-12, ddof_scale=m.exog.shape[1])",
    "    for key, v in (('coef', r.params), ('se', r.bse), ('alpha', [m.cov_struct.dep_params])):",
    "        print(name, key, ' '.join(repr(float(x)) for x in v))"))
  parts <- strsplit(out, " ", fixed = TRUE)
  ref <- list()
  for (p in parts) ref[[p[1]]][[p[2]]] <- as.numeric(p[-(1:2)])
  ref
}

test_that("exchangeable Gamma(log) and binomial(probit) fits equal statsmodels' GEE", {
  data <- trial
  data$active <- as.numeric(data$treat == "active")
  ref <- statsmodels_gee(data[c("id", "active", "visit", "age", "recovery", "wheeze")])
  fits <- list(
    gamma_log = orbek(recovery ~ active + visit + age, data = data, id = id,
                      family = Gamma("log"), corstr = "exchangeable", control = tight),
    binomial_probit = orbek(wheeze ~ active + visit + age, data = data, id = id,
                            family = binomial("probit"), corstr = "exchangeable",
                            control = tight))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    expect_equal(unname(coef(fit)), ref[[nm]]$coef, tolerance = 1e-10, label = nm)
    expect_equal(fit$alpha, ref[[nm]]$alpha, tolerance = 1e-10, label = nm)
    expect_equal(unname(sqrt(diag(vcov(fit)))), ref[[nm]]$se, tolerance = 1e-10, label = nm)
  }
})

test_that("links and variance functions outside the table are refused by name", {
  mylogit <- make.link("logit")
  mylogit$name <- "mylogit"
  fake_logit <- make.link("probit")
  fake_logit$name <- "logit"
  v15 <- list(name = "mu^1.5", varfun = function(mu) mu^1.5, validmu = function(mu) all(mu > 0),
              dev.resids = function(y, mu, wt) wt * (y - mu)^2, initialize = expression(mustart <- y))
  refused <- list(
    list(binomial(power(2)), "'family' binomial with link \"mu\\^2\" is not supported"),
    list(poisson(power(1 / 3)), "'family' poisson with link \"mu\\^0.333\" is not supported"),
    list(Gamma(power(2)), "'family' Gamma with link \"mu\\^2\" is not supported"),
    list(binomial(mylogit), "'family' binomial with link \"mylogit\" is not supported"),
    list(binomial(fake_logit), "binomial with link \"logit\": its inverse link.*not R's own"),
    list(quasi(link = "log", variance = v15),
         "quasi with variance \"mu\\^1.5\" is not supported.*\"constant\", \"mu\\(1-mu\\)\""),
    list(quasi(link = power(1 / 3), variance = "mu"),
         "quasi with variance \"mu\" and link \"mu\\^0.333\" is not supported"))
  for (r in refused) {
    expect_error(orbek(wheeze ~ visit, data = trial, id = id, family = r[[1]]), r[[2]])
    expect_error(orbek(wheeze ~ visit, data = trial, id = id, family = r[[1]]),
                 "gaussian \\(identity, log, inverse\\); binomial and quasibinomial \\(logit")
  }
})

test_that("the response must lie in the range of the family's variance function", {
  bad <- list(
    list(inverse.gaussian(), fev1 - 3 ~ visit, "must be positive for the inverse.gaussian family"),
    list(quasipoisson(), I(attacks - 1) ~ visit,
         "must be non-negative counts for the quasipoisson family"),
    list(quasibinomial(), attacks ~ visit, "must lie in \\[0, 1\\] for the quasibinomial family"),
    list(quasi_of("logit", "mu(1-mu)"), attacks ~ visit,
         "must lie in \\[0, 1\\] for the quasi family with variance \"mu\\(1-mu\\)\""),
    list(quasi_of("log", "mu^2"), I(fev1 - 3) ~ visit,
         "must be non-negative for the quasi family with variance \"mu\\^2\""))
  for (b in bad)
    expect_error(orbek(b[[2]], data = trial, id = id, family = b[[1]]), b[[3]])
  # A quasibinomial response may be given in binomial's other forms.
  for (f in list(factor(wheeze) ~ visit, cbind(pmin(attacks, 3), 3 - pmin(attacks, 3)) ~ visit)) {
    a <- orbek(f, data = trial, id = id, family = binomial("cloglog"))
    b <- orbek(f, data = trial, id = id, family = quasibinomial("cloglog"))
    expect_identical(coef(a), coef(b))
  }
})

test_that("print and summary name the variance function of a quasi family", {
  fit <- orbek(recovery ~ visit, data = trial, id = id, family = quasi_of("log", "mu^3"))
  expect_output(print(fit), "Family: quasi \\(variance mu\\^3\\), link: log")
  expect_output(print(summary(fit)), "Family: quasi \\(variance mu\\^3\\), link: log")
})

test_that("the region test of a whole sample, by extremes, is the test of every row", {
  fams <- list(binomial(), binomial("log"), poisson("identity"), poisson("sqrt"), Gamma(),
               inverse.gaussian(), gaussian("inverse"), quasi(link = "log", variance = "mu^2"))
  cases <- list(c(0.2, 0.5), c(0, 0.5), c(0.5, 1), c(-1, 2), c(NA, 0.3), c(NaN, 0.3),
                c(Inf, 0.3), c(1e-300, 0.999), c(0.3, -0))
  for (f in fams) {
    fam <- orbek:::resolve_family(f, globalenv())
    for (mu in cases) for (eta in list(c(0.5, 2), c(0, 1), c(-1, 1), c(NaN, 1), -Inf)) {
      label <- sprintf("%s(%s), eta = %s, mu = %s", f$family, f$link, deparse(eta), deparse(mu))
      expect_identical(orbek:::family_valid(fam, eta, mu, all = TRUE),
                       all(orbek:::family_valid(fam, eta, mu)), label = label)
    }
  }
})
