# Covariance types against their definitions computed in R from the fit's
# data, against statsmodels' bias-reduced covariance and the CR2/CR3 variances
# of linear regression; the reference distribution of every inference
# function; the errors of bad requests.

trial <- load_trial()
complete <- trial[ave(trial$visit, trial$id, FUN = length) == 6, ]
types <- c("robust", "naive", "mancl-derouen", "kauermann-carroll", "fay-graubard",
           "jackknife")

# Every covariance type from its definition, at the coefficients where the
# engine formed the fit's covariances, with each cluster's working
# correlation from working.correlation() inverted in R.  The principal
# inverse square root of I - P_i comes from the eigen decomposition of the
# (non-symmetric) I - P_i itself.
direct_vcov <- function(fit) {
  inp <- fit$engine.input
  rows <- if (is.null(inp$rows)) seq_along(fit$y) else inp$rows
  x <- model.matrix(fit)[rows, , drop = FALSE]
  off <- if (is.null(fit$offset)) 0 else fit$offset[rows]
  fam <- fit$family
  eta <- drop(x %*% inp$beta_cov) + off
  mu <- fam$linkinv(eta)
  s <- sqrt(fit$prior.weights[rows] / fam$variance(mu))
  D <- x * (fam$mu.eta(eta) * s)
  e <- (fit$y[rows] - mu) * s
  ids <- names(fit$cluster.sizes)
  by <- split(seq_along(rows), inp$cluster)
  Rinv <- lapply(seq_along(by), function(k) solve(working.correlation(fit, ids[k])))
  H <- Reduce(`+`, lapply(seq_along(by), function(k) {
    i <- by[[k]]
    crossprod(D[i, , drop = FALSE], Rinv[[k]] %*% D[i, , drop = FALSE])
  }))
  Hi <- solve(H)
  p <- ncol(x)
  K <- length(by)
  scores <- lapply(seq_along(by), function(k) {
    i <- by[[k]]
    Di <- D[i, , drop = FALSE]
    A <- crossprod(Di, Rinv[[k]])
    P <- Di %*% Hi %*% A
    ImP <- diag(length(i)) - P
    ev <- eigen(ImP)
    isqrt <- Re(ev$vectors %*% diag(1 / sqrt(Re(ev$values)), length(i)) %*% solve(ev$vectors))
    u <- drop(A %*% e[i])
    f <- 1 / sqrt(1 - pmin(0.75, diag(A %*% Di %*% Hi)))
    list(robust = u, md = drop(A %*% solve(ImP, e[i])), kc = drop(A %*% isqrt %*% e[i]),
         fg = f * u)
  })
  meat <- function(what) Reduce(`+`, lapply(scores, function(s) tcrossprod(s[[what]])))
  sand <- function(what) Hi %*% meat(what) %*% Hi
  delta <- t(vapply(scores, function(s) drop(Hi %*% s$md), numeric(p)))
  centred <- sweep(delta, 2, colMeans(delta))
  list(robust = sand("robust"), naive = fit$scale * Hi, "mancl-derouen" = sand("md"),
       "kauermann-carroll" = sand("kc"), "fay-graubard" = sand("fg"),
       jackknife = (K - p) / K * crossprod(centred), delta = delta)
}

cases <- list(
  "gaussian exchangeable" = function()
    orbek(fev1 ~ treat * visit + age + sex, data = trial, id = id, corstr = "exchangeable"),
  "gaussian independence, weights and offset" = function()
    orbek(fev1 ~ treat + visit + age, data = transform(trial, w = 1 + (visit %% 3)), id = id,
          weights = w, offset = 0.01 * age),
  "binomial ar1" = function()
    orbek(wheeze ~ treat + visit + age, data = trial, id = id, family = binomial,
          corstr = "ar1", time = visit),
  "binomial(probit) ar1.quadratic" = function()
    orbek(wheeze ~ treat + visit, data = trial, id = id, family = binomial("probit"),
          corstr = "ar1.quadratic", time = visit),
  "poisson equicorrelation" = function()
    orbek(attacks ~ treat * visit + sex, data = trial, id = id, family = poisson,
          corstr = "equicorrelation"),
  "poisson ar1.gaussian, times in half visits" = function()
    orbek(attacks ~ treat + visit, data = transform(trial, half = visit / 2), id = id,
          family = poisson, corstr = "ar1.gaussian", time = half),
  "Gamma unstructured" = function()
    orbek(recovery ~ treat + visit, data = complete, id = id, family = Gamma,
          corstr = "unstructured", time = visit),
  "gaussian equicorrelation.raw" = function()
    orbek(fev1 ~ treat + age, data = trial, id = id, corstr = "equicorrelation.raw"),
  "gaussian ar1 in millilitres, variance multipliers rescaled" = function()
    orbek(ml ~ treat * visit + age, data = transform(trial, ml = 1000 * fev1), id = id,
          corstr = "ar1", time = visit))

for (nm in names(cases)) {
  test_that(sprintf("every covariance type follows its definition: %s", nm), {
    fit <- cases[[nm]]()
    ref <- direct_vcov(fit)
    for (type in types)
      expect_equal(vcov(fit, type = type), ref[[type]], tolerance = 1e-8,
                   ignore_attr = TRUE, label = sprintf("%s, %s", nm, type))
    expect_equal(dfbeta(fit), ref$delta, tolerance = 1e-8, ignore_attr = TRUE, label = nm)
  })
}

test_that("the native pass gives the fit's robust and naive covariances bit for bit", {
  expect_gt(cases[["gaussian ar1 in millilitres, variance multipliers rescaled"]]()$
              residual.rescale, 1)
  for (nm in names(cases)) {
    fit <- cases[[nm]]()
    out <- orbek:::fit_pass(fit, "test", corrected = TRUE)
    p <- length(coef(fit))
    expect_identical(matrix(out$robust, p, p), unname(fit$robust.vcov), label = nm)
    expect_identical(matrix(out$naive, p, p), unname(fit$naive.vcov), label = nm)
  }
})

test_that("type names match partially and dimnames are the coefficients'", {
  fit <- cases[["binomial ar1"]]()
  expect_identical(vcov(fit, "kauer"), vcov(fit, "kauermann-carroll"))
  expect_identical(vcov(fit, type = "j"), vcov(fit, "jackknife"))
  expect_identical(vcov(fit, "n"), fit$naive.vcov)
  expect_identical(vcov(fit), fit$robust.vcov)
  v <- vcov(fit, "fay")
  expect_identical(dimnames(v), dimnames(fit$robust.vcov))
  expect_error(vcov(fit, "sandwich"), "'vcov.type' must be one of \"robust\", \"naive\"")
  expect_error(vcov(fit, type = "sandwich"), "'type' must be one of \"robust\", \"naive\"")
  expect_error(summary(fit, vcov.type = "hc3"), "'vcov.type' must be one of")
  expect_error(summary(fit, dist = "f"), "'dist' must be one of \"normal\", \"t\"")
})

test_that("Mancl-DeRouen is statsmodels' bias-reduced covariance on geepack's ohio data", {
  skip_if_not_installed("geepack")
  env <- new.env()
  utils::data("ohio", package = "geepack", envir = env)
  out <- lapply(strsplit(run_statsmodels(env$ohio, c(
    "m = sm.GEE.from_formula('resp ~ age * smoke', groups='id', data=d,",
    "    family=sm.families.Binomial(), cov_struct=sm.cov_struct.Exchangeable())",
    "r = m.fit(cov_type='bias_reduced', ddof_scale=m.exog.shape[1])",
    "print(' '.join(repr(float(x)) for x in r.params))",
    "print(' '.join(repr(float(x)) for x in r.cov_params().values.flatten()))",
    "print(' '.join(repr(float(x)) for x in r.cov_robust.flatten()))")), " "),
                as.numeric)
  ohio <- env$ohio
  fit <- orbek(resp ~ age * smoke, data = ohio, id = id, family = binomial,
               corstr = "exchangeable")
  expect_equal(unname(coef(fit)), out[[1]], tolerance = 1e-10)
  expect_equal(unname(vcov(fit, "mancl-derouen")), matrix(out[[2]], 4, 4), tolerance = 1e-8)
  expect_equal(unname(vcov(fit)), matrix(out[[3]], 4, 4), tolerance = 1e-8)
})

test_that("under Gaussian independence the corrections are CR3 and CR2 of least squares", {
  data <- trial[trial$id <= 30, ]
  fit <- orbek(fev1 ~ treat + visit + age, data = data, id = id)
  # From lm(): its design, residuals and hat-matrix blocks.
  l <- lm(fev1 ~ treat + visit + age, data = data)
  X <- model.matrix(l)
  r <- residuals(l)
  XtXi <- solve(crossprod(X))
  cr <- function(f) {
    meat <- Reduce(`+`, lapply(split(seq_len(nrow(X)), data$id), function(i) {
      Xi <- X[i, , drop = FALSE]
      Hii <- Xi %*% XtXi %*% t(Xi)
      ev <- eigen(diag(length(i)) - Hii, symmetric = TRUE)
      adj <- ev$vectors %*% diag(f(ev$values), length(i)) %*% t(ev$vectors)
      tcrossprod(t(Xi) %*% adj %*% r[i])
    }))
    XtXi %*% meat %*% XtXi
  }
  expect_equal(vcov(fit, "mancl-derouen"), cr(function(l) 1 / l), tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_equal(vcov(fit, "kauermann-carroll"), cr(function(l) 1 / sqrt(l)), tolerance = 1e-8,
               ignore_attr = TRUE)
  expect_equal(vcov(fit), cr(function(l) rep(1, length(l))), tolerance = 1e-8,
               ignore_attr = TRUE)
})

test_that("summary(), confint() and predict() use the chosen type and reference", {
  fit <- cases[["gaussian exchangeable"]]()
  K <- fit$nclusters
  p <- length(coef(fit))
  for (type in types) for (dist in c("normal", "t")) {
    s <- summary(fit, vcov.type = type, dist = dist)
    tab <- s$coefficients
    se <- sqrt(diag(vcov(fit, type)))
    stat <- if (dist == "normal") c("z value", "Pr(>|z|)") else c("t value", "Pr(>|t|)")
    expect_identical(colnames(tab), c("Estimate", "Std. Error", stat))
    expect_equal(tab[, "Std. Error"], se)
    expect_equal(tab[, 3], coef(fit) / se)
    pv <- if (dist == "normal") 2 * pnorm(-abs(tab[, 3])) else 2 * pt(-abs(tab[, 3]), K - p)
    expect_equal(tab[, 4], pv)
    q <- if (dist == "normal") qnorm(0.95) else qt(0.95, K - p)
    ci <- confint(fit, level = 0.9, vcov.type = type, dist = dist)
    expect_equal(unname(ci[, 2] - coef(fit)), unname(q * se), label = paste(type, dist))
    pr <- predict(fit, newdata = trial[1:4, ], se.fit = TRUE, vcov.type = type, dist = dist)
    x <- model.matrix(fit)[1:4, ]
    expect_equal(pr$se.fit, sqrt(diag(x %*% vcov(fit, type) %*% t(x))), ignore_attr = TRUE)
    expect_identical(pr$df, if (dist == "normal") Inf else K - p)
  }
  # confint()'s 'type' is an alias of 'vcov.type'
  expect_identical(confint(fit, type = "naive"), confint(fit, vcov.type = "naive"))
  expect_error(confint(fit, type = "naive", vcov.type = "robust"), "not both")
  expect_identical(df.residual(fit), Inf)
  expect_identical(df.residual(fit, dist = "t"), K - p)
})

test_that("the summary table states its type and reference and fits 80 columns", {
  data <- trial
  data$treatment_group_indicator <- as.numeric(data$treat == "active")
  data$long_name_of_the_age_var <- data$age
  fit <- orbek(fev1 ~ treatment_group_indicator + long_name_of_the_age_var + visit,
               data = data, id = id, corstr = "exchangeable")
  expect_identical(max(nchar(names(coef(fit)))), 25L)
  old <- options(width = 80)
  on.exit(options(old))
  for (args in list(list(), list(vcov.type = "kauermann-carroll", dist = "t"))) {
    out <- capture.output(print(do.call(summary, c(list(fit), args))))
    expect_true(all(nchar(out, type = "width") <= 80), label = paste(out, collapse = "\n"))
    head <- grep("^Coefficients", out, value = TRUE)
    expect_length(head, 1L)
    expect_match(head, if (length(args)) sprintf("Kauermann-Carroll; reference: t, %d df",
                                                 fit$nclusters - 4L)
                       else "robust sandwich; reference: normal")
    # one row per coefficient: the table is not split into blocks
    expect_length(grep("^long_name_of_the_age_var ", out), 1L)
    out <- capture.output(print(fit))
    expect_true(all(nchar(out, type = "width") <= 80))
  }
})

test_that("anova() adds the terms in order: row j is the fit of terms 1..j against 1..j-1", {
  fit <- cases[["gaussian exchangeable"]]()
  terms <- c("treat", "visit", "age", "sex", "treat:visit")
  rhs <- c("1", "treat", "treat + visit", "treat + visit + age", "treat + visit + age + sex")
  smaller <- lapply(rhs, function(r)
    orbek(as.formula(paste("fev1 ~", r)), data = trial, id = id, corstr = "exchangeable"))
  larger <- c(smaller[-1L], list(fit))
  for (test in c("wald", "score")) {
    for (dist in c("normal", "t")) {
      a <- anova(fit, test = test, vcov.type = "mancl", dist = dist)
      expect_s3_class(a, "anova")
      expect_identical(rownames(a), terms)
      expect_identical(names(a), if (dist == "normal") c("Df", "Chisq", "Pr(>Chisq)")
                                 else c("Df", "Df.res", "F", "Pr(>F)"))
      for (j in seq_along(terms)) {
        ref <- anova(smaller[[j]], larger[[j]], test = test, vcov.type = "mancl", dist = dist)
        expect_equal(unlist(a[j, ]), unlist(ref[2L, names(a)]), label = paste(test, dist, j))
      }
    }
  }
  # a missing value of a later term: the earlier models are refitted on the
  # fit's observations
  d <- trial
  d$sex[3] <- NA
  fna <- orbek(fev1 ~ treat + age + sex, data = d, id = id, corstr = "exchangeable")
  f1 <- orbek(fev1 ~ treat + age, data = d[-3, ], id = id, corstr = "exchangeable")
  f0 <- orbek(fev1 ~ treat, data = d[-3, ], id = id, corstr = "exchangeable")
  expect_equal(anova(fna)["age", "Chisq"], anova(f0, f1)$Chisq[2])
  # the last term is tested in the full fit: one coefficient gives z squared
  z <- summary(fit, vcov.type = "jackknife")$coefficients[, "z value"]
  expect_equal(anova(fit, vcov.type = "jack")["treat:visit", "Chisq"],
               z[["treatactive:visit"]]^2)
  # A term of two coefficients against the quadratic form by hand, in the
  # fit of the first term alone.
  f2 <- orbek(fev1 ~ factor(visit %/% 2) + age, data = trial, id = id, corstr = "exchangeable")
  f1 <- orbek(fev1 ~ factor(visit %/% 2), data = trial, id = id, corstr = "exchangeable")
  b <- coef(f1)[2:3]
  v <- vcov(f1, "fay")[2:3, 2:3]
  a2 <- anova(f2, vcov.type = "fay")
  expect_identical(a2$Df, c(2, 1))
  expect_equal(a2$Chisq[1], drop(t(b) %*% solve(v) %*% b))
  # drop1() tests the terms that marginality allows, each in the full fit
  d <- drop1(fit)
  expect_identical(rownames(d), c("age", "sex", "treat:visit"))
  zr <- summary(fit)$coefficients[, "z value"]
  expect_equal(d[, "Chisq"], unname(zr[c("age", "sexmale", "treatactive:visit")]^2))
  expect_identical(rownames(drop1(fit, ~ age)), "age")
  expect_error(drop1(fit, "weight"), "'scope' must name terms")
})

test_that("anova() is geepack's sequential Wald table (Orthodont, distance ~ age * Sex)", {
  skip_on_cran()
  skip_if_not_installed("geepack")
  skip_if_not_installed("nlme")
  od <- as.data.frame(nlme::Orthodont)
  od$Subject <- factor(as.character(od$Subject))
  for (cs in c("independence", "exchangeable")) {
    fit <- orbek(distance ~ age * Sex, data = od, id = Subject, corstr = cs)
    g <- geepack::geeglm(distance ~ age * Sex, data = od, id = Subject, corstr = cs)
    # geepack's anova() looks its fitter up in the caller's frame
    ref <- local({
      geese.fit <- geepack::geese.fit
      anova(g)
    })
    a <- anova(fit)
    expect_equal(a$Chisq, ref$X2, tolerance = 1e-8, label = cs)
    expect_equal(a[["Pr(>Chisq)"]], ref[["P(>|Chi|)"]], tolerance = 1e-6, label = cs)
  }
})

test_that("anova() of nested fits: Wald of the extra coefficients, and the score test", {
  big <- cases[["gaussian exchangeable"]]()
  small <- orbek(fev1 ~ treat * visit, data = trial, id = id, corstr = "exchangeable")
  a <- anova(small, big)
  expect_identical(names(a), c("Coefs", "Df", "Chisq", "Pr(>Chisq)"))
  expect_identical(a$Coefs, c(4L, 6L))
  extra <- c("age", "sexmale")
  b <- coef(big)[extra]
  expect_equal(a$Chisq[2], drop(t(b) %*% solve(vcov(big)[extra, extra]) %*% b))
  expect_identical(anova(big, small)$Chisq[2], a$Chisq[2])
  sc <- anova(small, big, test = "score")
  expect_gt(sc$Chisq[2], 0)
  # the score statistic by hand from the larger model's score, information
  # and middle matrix at the smaller model's estimates
  inp <- small$engine.input
  b0 <- setNames(numeric(6), names(coef(big)))
  b0[names(coef(small))] <- coef(small)
  out <- orbek:::native_pass(orbek:::engine_data(small, model.matrix(big)), b0, inp$alpha,
                             inp$scale, 1L, 2L, small$nclusters)
  H <- matrix(out$H, 6, 6)
  g <- solve(H, out$G)
  V <- solve(H) %*% matrix(out$M, 6, 6) %*% solve(H)
  ex <- match(c("age", "sexmale"), names(coef(big)))
  expect_equal(sc$Chisq[2], drop(t(g[ex]) %*% solve(V[ex, ex]) %*% g[ex]))
  st <- anova(small, big, test = "score", dist = "t")
  expect_identical(names(st), c("Coefs", "Df", "Df.res", "F", "Pr(>F)"))
  expect_equal(st$F[2], sc$Chisq[2] / 2)
  expect_identical(st$Df.res[2], big$nclusters - 6)
})

test_that("score and Wald tests agree closely on a large sample under the null", {
  set.seed(11)
  K <- 3000
  d <- data.frame(id = rep(seq_len(K), each = 4), x1 = rnorm(4 * K), x2 = rnorm(4 * K),
                  x3 = runif(4 * K))
  u <- rep(rnorm(K, sd = 0.8), each = 4)
  d$y <- rbinom(nrow(d), 1, plogis(-0.3 + 0.5 * d$x1 + u))
  small <- orbek(y ~ x1, data = d, id = id, family = binomial, corstr = "exchangeable")
  big <- orbek(y ~ x1 + x2 + x3, data = d, id = id, family = binomial, corstr = "exchangeable")
  w <- anova(small, big)$Chisq[2]
  s <- anova(small, big, test = "score")$Chisq[2]
  expect_lt(abs(w - s), 0.02 * max(1, w))
})

test_that("nesting is read from the terms where it can be, and otherwise from the columns", {
  a <- orbek(fev1 ~ treat + age, data = trial, id = id, corstr = "exchangeable")
  big <- function(data, ...) orbek(fev1 ~ treat + age + sex, data = data, id = id,
                                  corstr = "exchangeable", ...)
  nudged <- transform(trial, age = age * (1 + 1e-14))
  helmert <- orbek(fev1 ~ treat + age, data = trial, id = id, corstr = "exchangeable",
                   contrasts = list(treat = "contr.helmert"))
  # (larger fit, whether the terms decide, the error of anova(); NA: none)
  cases <- list(
    "same data" = list(big(trial), TRUE, NA),
    "a copy of the ages" = list(big(transform(trial, age = age + 0)), TRUE, NA),
    "ages that differ by 1e-14" = list(big(nudged), FALSE, NA),
    "other ages" = list(big(transform(trial, age = log(age))), FALSE,
                        "design columns of the shared coefficients differ"),
    "other contrasts, the same names" = list(
      orbek(fev1 ~ treat + age + sex, data = trial, id = id, corstr = "exchangeable",
            contrasts = list(treat = "contr.sum")), FALSE,
      "design columns of the shared coefficients differ"))
  for (nm in names(cases)) {
    large <- cases[[nm]][[1]]
    small <- if (grepl("contrasts", nm)) helmert else a
    shared <- names(coef(small))
    fast <- orbek:::same_columns(small, large, shared)
    expect_identical(fast, cases[[nm]][[2]], label = nm)
    if (fast)
      expect_identical(unname(model.matrix(small)[, shared]),
                       unname(model.matrix(large)[, shared]), label = nm)
    if (is.na(cases[[nm]][[3]])) {
      expect_equal(anova(small, large)$Chisq[2],
                   unname(coef(large)["sexmale"]^2 / vcov(large)["sexmale", "sexmale"]),
                   tolerance = 1e-12, label = nm)
    } else {
      expect_error(anova(small, large), cases[[nm]][[3]], label = nm)
    }
  }
})

test_that("bad requests give clear errors", {
  fit <- cases[["gaussian exchangeable"]]()
  few <- suppressWarnings(orbek(fev1 ~ treat * visit + age + sex,
                               data = trial[trial$id <= 6, ], id = id, corstr = "exchangeable"))
  expect_error(summary(few, dist = "t"), "K - p = 0 degrees of freedom \\(6 cluster")
  expect_error(confint(few, vcov.type = "naive", dist = "t"), "needs more clusters")
  expect_error(anova(few, dist = "t"), "needs more clusters")
  expect_error(summary(few, dist = "t", vcov.type = "naive"), "degrees of freedom")
  # Non-nested fits, different data, different working correlations.
  a <- orbek(fev1 ~ treat + age, data = trial, id = id, corstr = "exchangeable")
  b <- orbek(fev1 ~ treat + sex + visit, data = trial, id = id, corstr = "exchangeable")
  expect_error(anova(a, b), "not nested .*'age' of the smaller model")
  c2 <- orbek(fev1 ~ treat + age + sex, data = trial[-1, ], id = id, corstr = "exchangeable")
  expect_error(anova(a, c2), "not fitted to the same observations")
  c3 <- orbek(fev1 ~ treat + age + sex, data = trial, id = id, corstr = "independence")
  expect_error(anova(a, c3), "working correlations differ")
  # The same names, other columns.
  logged <- orbek(fev1 ~ treat + age + sex, data = transform(trial, age = log(age)), id = id,
                  corstr = "exchangeable")
  expect_error(anova(a, logged), "design columns of the shared coefficients differ")
  expect_error(anova(a, a), "both have 3 coefficients")
  expect_error(anova(a, lm(fev1 ~ age, data = trial)), "must be a fit of class \"orbek\"")
  expect_error(anova(update(fit, . ~ . - 1), test = "score"), "model without an intercept")
  expect_error(anova(orbek(fev1 ~ 1, data = trial, id = id)), "no terms to test")
  expect_error(anova(fit, test = "lr"), "'test' must be one of \"wald\", \"score\"")
})
