# Leverages, one-step cluster deletions and Cook's distances against their
# definitions and against refits without the cluster; residual types against
# glm(); the working-correlation accessor; the Cook's distance panel; the
# warnings and errors of diagnostics that cannot be trusted or formed.

trial <- load_trial()
complete <- trial[ave(trial$visit, trial$id, FUN = length) == 6, ]

# The fit without cluster `k` (an identifier), from the same start.
refit_without <- function(fit, data, k) {
  update(fit, data = data[data$id != k, ], start = coef(fit))
}

test_that("leverages are the diagonals of P_i = D_i H^-1 D_i' R_i^-1", {
  fit <- orbek(wheeze ~ treat + visit + age, data = trial, id = id, family = binomial,
               corstr = "exchangeable")
  b <- fit$engine.input$beta_cov
  x <- model.matrix(fit)
  eta <- drop(x %*% b)
  mu <- plogis(eta)
  D <- x * sqrt(mu * (1 - mu))
  by <- split(seq_len(nrow(x)), trial$id)
  Rinv <- lapply(names(by), function(k) solve(working.correlation(fit, k)))
  H <- Reduce(`+`, Map(function(i, R) crossprod(D[i, ], R %*% D[i, ]), by, Rinv))
  h <- unlist(Map(function(i, R) diag(D[i, ] %*% solve(H, t(D[i, ])) %*% R), by, Rinv))
  lev <- hatvalues(fit)
  expect_equal(lev, h, tolerance = 1e-8, ignore_attr = TRUE)
  expect_identical(names(lev), rownames(trial))
  # each cluster's leverages sum to trace(P_i); over the clusters to p
  expect_equal(sum(lev), length(coef(fit)), tolerance = 1e-10)
  inf <- influence(fit)
  expect_named(inf, c("hat", "cluster.hat", "coefficients", "cooks.distance"))
  expect_identical(inf$hat, lev)
  expect_equal(inf$cluster.hat, vapply(split(lev, trial$id), sum, 0), tolerance = 1e-12)
  expect_identical(inf$coefficients, dfbeta(fit))
  expect_identical(inf$cooks.distance, cooks.distance(fit))
  expect_identical(dim(dfbeta(fit)), c(fit$nclusters, length(coef(fit))))
  expect_identical(dimnames(dfbeta(fit)), list(names(fit$cluster.sizes), names(coef(fit))))
  expect_identical(names(cooks.distance(fit)), names(fit$cluster.sizes))
})

test_that("under Gaussian independence the one-step deletion is the refit without the cluster", {
  data <- trial[trial$id <= 40, ]
  fit <- orbek(fev1 ~ treat * visit + age, data = data, id = id, control = list(tol = 1e-12))
  db <- dfbeta(fit)
  for (k in c("3", "17", "40")) {
    refit <- refit_without(fit, data, k)
    expect_equal(db[k, ], coef(fit) - coef(refit), tolerance = 1e-8, label = k)
  }
})

test_that("one-step deletions and Cook's distances are close to refits without the cluster", {
  # The one-step values leave the correlation parameter and the scale at the
  # full fit's; refitting re-estimates them and iterates.  For the three most
  # influential clusters, the gap between the one-step deletion and the
  # refit's change, relative to that change in the metric of the
  # information, was 0.4 to 1.5 % (Gaussian, exchangeable) and 3.6 to 8 %
  # (binomial, ar1); the Cook's distances were within 1.5 % and 13 %.
  bound <- list(gaussian = c(gap = 0.03, cook = 0.03), binomial = c(gap = 0.12, cook = 0.2))
  fits <- list(
    gaussian = orbek(fev1 ~ treat * visit + age + sex, data = trial, id = id,
                     corstr = "exchangeable"),
    binomial = orbek(wheeze ~ treat + visit + age, data = trial, id = id,
                     family = binomial, corstr = "ar1", time = visit))
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    cd <- cooks.distance(fit)
    db <- dfbeta(fit)
    info <- solve(vcov(fit, "naive"))
    p <- length(coef(fit))
    for (k in names(sort(cd, decreasing = TRUE))[1:3]) {
      exact <- coef(fit) - coef(refit_without(fit, trial, k))
      gap <- db[k, ] - exact
      rel <- sqrt(drop(t(gap) %*% info %*% gap) / drop(t(exact) %*% info %*% exact))
      expect_lt(rel, bound[[nm]][["gap"]], label = sprintf("%s, cluster %s: relative gap", nm, k))
      cd_exact <- drop(t(exact) %*% info %*% exact) / p
      expect_lt(abs(cd[[k]] / cd_exact - 1), bound[[nm]][["cook"]],
                label = sprintf("%s, cluster %s", nm, k))
    }
  }
})

test_that("residuals of every type are glm()'s under independence", {
  for (fam in list(binomial(), poisson(), Gamma("log"))) {
    resp <- switch(fam$family, binomial = "wheeze", poisson = "attacks", Gamma = "recovery")
    f <- reformulate(c("treat", "visit"), resp)
    fit <- orbek(f, data = trial, id = id, family = fam, control = list(tol = 1e-12))
    g <- glm(f, data = trial, family = fam, control = list(epsilon = 1e-14))
    for (type in c("pearson", "response", "working", "deviance"))
      expect_equal(residuals(fit, type), residuals(g, type), tolerance = 1e-7,
                   label = paste(fam$family, type))
  }
  expect_error(residuals(fit, "partial"), "'type' must be one of \"pearson\", \"response\"")
  # under na.exclude residuals and leverages are padded with NA
  data <- trial
  data$fev1[c(2, 10)] <- NA
  fit <- orbek(fev1 ~ visit, data = data, id = id, na.action = na.exclude)
  expect_length(residuals(fit, "deviance"), nrow(data))
  lev <- hatvalues(fit)
  expect_length(lev, nrow(data))
  expect_identical(unname(which(is.na(lev))), c(2L, 10L))
})

test_that("observations of weight 0 have leverage 0 and their clusters no deletion", {
  data <- trial
  data$w <- 1
  data$w[data$id == 5] <- 0
  data$w[c(1, 2)] <- 0
  fit <- orbek(fev1 ~ treat + visit, data = data, id = id, weights = w,
               corstr = "exchangeable")
  lev <- hatvalues(fit)
  expect_true(all(lev[data$w == 0] == 0))
  expect_false("5" %in% rownames(dfbeta(fit)))
  expect_identical(nrow(dfbeta(fit)), fit$nclusters)
})

test_that("working.correlation() returns each model's matrix of a cluster", {
  fit <- orbek(fev1 ~ visit, data = trial, id = id, corstr = "ar1", time = visit)
  times <- trial$visit[trial$id == 2]
  wc <- working.correlation(fit, 2)
  expect_equal(wc, fit$alpha^abs(outer(times, times, "-")), ignore_attr = TRUE)
  expect_identical(rownames(wc), format(times))
  ex <- orbek(fev1 ~ visit, data = trial, id = id, corstr = "exchangeable")
  expect_equal(working.correlation(ex, "2"), {
    m <- matrix(ex$alpha, 3, 3); diag(m) <- 1; m
  }, ignore_attr = TRUE)
  expect_equal(working.correlation(orbek(fev1 ~ visit, data = trial, id = id), 1), diag(6),
               ignore_attr = TRUE)
  # unstructured: fit$alpha is a covariance matrix; the accessor gives the
  # correlations, T x T without a cluster
  un <- orbek(fev1 ~ visit, data = complete, id = id, corstr = "unstructured", time = visit)
  all_times <- working.correlation(un)
  expect_identical(dim(all_times), c(6L, 6L))
  expect_equal(all_times, cov2cor(un$alpha), ignore_attr = TRUE)
  expect_error(working.correlation(fit, "nobody"), "'cluster' must be one of the identifiers")
  expect_error(working.correlation(lm(fev1 ~ visit, data = trial), 1), "class \"orbek\"")
})

test_that("plot() draws the Cook's distances of the clusters", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  fit <- orbek(fev1 ~ treat + visit, data = trial, id = id, corstr = "exchangeable")
  expect_identical(orbek:::cooks_panel(fit), cooks.distance(fit))
  expect_null(plot(fit, which = 3))
  wc <- plot(fit)
  expect_identical(dim(wc), c(6L, 6L))
  expect_error(plot(fit, which = 4), "'which' must select plots among 1")
})

test_that("diagnostics warn on a fit that did not converge and name a cluster of leverage 1", {
  fit <- suppressWarnings(orbek(wheeze ~ treat + visit, data = trial, id = id,
                                family = binomial, corstr = "exchangeable",
                                control = list(maxit = 1)))
  expect_false(fit$converged)
  expect_warning(hatvalues(fit), "did not converge")
  expect_warning(cooks.distance(fit), "did not converge")
  expect_warning(influence(fit), "did not converge")
  # A covariate that only cluster 7 informs: that cluster determines its
  # coefficient, so I - P_7 is singular.
  data <- trial
  data$only7 <- as.numeric(data$id == 7) * data$visit
  one <- orbek(fev1 ~ visit + only7, data = data, id = id, corstr = "exchangeable")
  for (type in c("mancl-derouen", "kauermann-carroll", "jackknife"))
    expect_error(vcov(one, type), "cluster 7 has a leverage of 1", label = type)
  expect_error(dfbeta(one), "dfbeta\\(\\): cluster 7 has a leverage of 1")
  expect_error(summary(one, vcov.type = "mancl"), "cluster 7")
  expect_identical(dim(vcov(one, "fay-graubard")), c(3L, 3L))
  expect_gt(sum(hatvalues(one)[data$id == 7]), 1 - 1e-8)
})

test_that("the pass takes the fit's sums of its last cluster pass: the first pass's bits", {
  w <- 1 + seq_len(nrow(trial)) %% 3
  cases <- list(
    list(fev1 ~ treat + visit + age, gaussian, "independence"),
    list(fev1 ~ treat * visit + sex, gaussian, "exchangeable"),
    list(wheeze ~ treat + visit + age, binomial, "ar1"),
    list(attacks ~ treat + visit, poisson, "equicorrelation"),
    list(recovery ~ treat + age, Gamma("log"), "unstructured"),
    list(attacks ~ treat + visit + sex, poisson, "stationary"))
  for (c in cases) for (weighted in c(FALSE, TRUE)) {
    label <- paste(c[[3]], if (weighted) "weighted")
    args <- list(c[[1]], family = c[[2]], data = trial, id = quote(id), corstr = c[[3]],
                 time = quote(visit))
    if (c[[3]] == "stationary") args$M <- 2
    if (weighted) args$weights <- w
    fit <- do.call(orbek, args)
    inp <- fit$engine.input
    expect_identical(inp$cluster_sums$point, inp[c("beta_cov", "alpha", "scale")], label = label)
    pass <- function(...) {
      orbek:::native_pass(orbek:::engine_data(fit), inp$beta_cov, inp$alpha, inp$scale,
                          fit$family.code, fit$corr.code, fit$nclusters, leverage = TRUE,
                          corrected = TRUE, kauermann = TRUE, fay_graubard = TRUE,
                          theta = orbek:::family_theta(fit$family), ...)
    }
    own <- pass()
    taken <- pass(cluster_sums = inp$cluster_sums$sums)
    expect_identical(inp$cluster_sums$sums, c(own$H, own$G, own$M, own$quad), label = label)
    expect_true(is.nan(taken$Q), label = label)
    own$Q <- taken$Q <- NULL
    expect_identical(taken, own, label = label)
  }
})

test_that("every covariance type and diagnostic comes from one pass, with separate passes' bits", {
  fit <- orbek(wheeze ~ treat + visit + age, data = trial, id = id, family = binomial,
               corstr = "ar1", time = visit)
  ns <- asNamespace("orbek")
  calls <- 0L
  trace("native_pass", function() calls <<- calls + 1L, where = ns, print = FALSE)
  on.exit(untrace("native_pass", where = ns))
  types <- c("mancl-derouen", "kauermann-carroll", "fay-graubard", "jackknife")
  got <- lapply(types, function(type) vcov(fit, type))
  for (type in types) summary(fit, vcov.type = type)
  confint(fit, vcov.type = "jackknife")
  inf <- influence(fit)
  hat <- hatvalues(fit)
  expect_identical(cooks.distance(fit), inf$cooks.distance)
  expect_identical(dfbeta(fit), inf$coefficients)
  expect_identical(calls, 1L)
  # QIC's sums came with that pass: those of QIC's own pass.
  alone_qic <- fit
  alone_qic$pass.cache <- new.env()
  expect_identical(QIC(fit), QIC(alone_qic))
  # ... at the final coefficients: a copy with others has its own.
  shifted <- fit
  shifted$coefficients <- coef(fit) + 0.01
  expect_identical(hatvalues(shifted), hat)
  expect_false(isTRUE(all.equal(QIC(shifted), QIC(fit))))
  # Each result is the one of a pass that asks for it alone.
  inp <- fit$engine.input
  alone <- function(...) {
    orbek:::native_pass(orbek:::engine_data(fit), inp$beta_cov, inp$alpha, inp$scale,
                        fit$family.code, fit$corr.code, fit$nclusters, ...)
  }
  p <- length(coef(fit))
  single <- list(alone(corrected = TRUE)$mancl, alone(kauermann = TRUE)$kauermann,
                 alone(fay_graubard = TRUE)$fay, alone(corrected = TRUE)$jackknife)
  for (i in seq_along(types))
    expect_identical(unname(got[[i]]), matrix(single[[i]], p, p), label = types[i])
  lev <- alone(leverage = TRUE)
  expect_identical(unname(hat), lev$leverage)
  expect_identical(unname(inf$cluster.hat), lev$cluster_leverage)
  expect_identical(unname(inf$cooks.distance), alone(corrected = TRUE)$cooks)
  # A copy of the fit at another point forms its own values.
  moved <- fit
  moved$engine.input$beta_cov <- inp$beta_cov + 0.01
  expect_false(isTRUE(all.equal(vcov(moved, "mancl-derouen"), got[[1]])))
  expect_identical(vcov(fit, "mancl-derouen"), got[[1]])
})
