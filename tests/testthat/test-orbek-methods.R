# The methods of class "orbek": shapes, names and the relations between them
# (predict() on the training data is fitted(); summary()'s z statistics are
# the estimates over their standard errors; confint() is the Wald interval of
# the chosen covariance), for a fit of every correlation model.

trial <- load_trial()
complete <- trial[ave(trial$visit, trial$id, FUN = length) == 6, ]

corstr <- c("independence", "exchangeable", "ar1", "ar1.gaussian", "ar1.quadratic",
            "unstructured", "equicorrelation", "equicorrelation.raw")
coef_names <- c("(Intercept)", "treatactive", "visit", "age", "sexmale", "treatactive:visit")

fit_of <- function(cs) {
  data <- if (cs == "unstructured") complete else trial
  orbek(fev1 ~ treat * visit + age + sex, data = data, id = id, corstr = cs, time = visit)
}

for (cs in corstr) {
  test_that(sprintf("methods of a corstr = \"%s\" fit have the right shapes and names", cs), {
    fit <- fit_of(cs)
    n <- nobs(fit)
    p <- length(coef_names)
    expect_s3_class(fit, "orbek")
    expect_identical(fit$corstr, cs)
    expect_true(fit$converged)

    expect_named(coef(fit), coef_names)
    for (type in c("robust", "naive")) {
      v <- vcov(fit, type = type)
      expect_identical(dimnames(v), list(coef_names, coef_names))
      expect_equal(v, t(v), tolerance = 1e-10)
    }
    expect_identical(vcov(fit), vcov(fit, "robust"))
    expect_false(identical(vcov(fit, "robust"), vcov(fit, "naive")))

    ci <- confint(fit, level = 0.9, type = "naive")
    expect_identical(dimnames(ci), list(coef_names, c("5 %", "95 %")))
    half <- qnorm(0.95) * sqrt(diag(vcov(fit, "naive")))
    expect_equal(ci[, 2] - ci[, 1], 2 * half)
    expect_equal(rowMeans(ci), coef(fit))
    expect_identical(confint(fit, parm = "age"), confint(fit)["age", , drop = FALSE])
    expect_identical(confint(fit, parm = 2:3), confint(fit)[2:3, ])

    expect_length(fitted(fit), n)
    expect_identical(names(fitted(fit)), rownames(fit$model))
    expect_equal(residuals(fit, "response"), fit$y - fitted(fit))
    expect_identical(residuals(fit), residuals(fit, "pearson"))
    expect_equal(residuals(fit, "pearson"),
                 (fit$y - fitted(fit)) / sqrt(fit$family$variance(fitted(fit))))

    # predict() on the training data is fitted(), with and without newdata.
    expect_identical(predict(fit, type = "response"), fitted(fit))
    expect_identical(predict(fit), fit$linear.predictors)
    expect_equal(predict(fit, newdata = fit$model, type = "response"), fitted(fit),
                 tolerance = 1e-12)
    se_old <- predict(fit, se.fit = TRUE)
    se_new <- predict(fit, newdata = fit$model, se.fit = TRUE)
    expect_named(se_new, c("fit", "se.fit", "df"))
    expect_equal(se_new$se.fit, se_old$se.fit, tolerance = 1e-12)
    x <- model.matrix(fit)
    expect_equal(se_old$se.fit[1:5], sqrt(diag(x[1:5, ] %*% vcov(fit) %*% t(x[1:5, ]))),
                 tolerance = 1e-12, ignore_attr = TRUE)

    expect_identical(dim(model.matrix(fit)), c(n, p))
    expect_identical(colnames(model.matrix(fit)), coef_names)
    expect_identical(formula(fit), fev1 ~ treat * visit + age + sex, ignore_formula_env = TRUE)
    expect_identical(family(fit)$family, "gaussian")

    s <- summary(fit)
    expect_s3_class(s, "summary.orbek")
    tab <- s$coefficients
    expect_identical(dimnames(tab), list(coef_names, c("Estimate", "Std. Error", "z value",
                                                       "Pr(>|z|)")))
    expect_equal(tab[, "z value"], coef(fit) / sqrt(diag(vcov(fit))))
    expect_equal(tab[, "Pr(>|z|)"], 2 * pnorm(-abs(tab[, "z value"])))
    naive <- summary(fit, vcov.type = "naive")$coefficients
    expect_equal(naive[, "z value"], coef(fit) / sqrt(diag(vcov(fit, "naive"))))
    out <- capture.output(print(s))
    expect_true(any(grepl(sprintf("Working correlation: %s", cs), out, fixed = TRUE)))
    expect_true(any(grepl("standard errors: robust sandwich", out, fixed = TRUE)))
    # (Clusters of equal size are given one size: "clusters of 6".)
    sizes <- if (cs == "unstructured") "6" else "3 to 6"
    expect_true(sprintf("Observations: %d in %d clusters of %s", n, fit$nclusters, sizes) %in% out)
    expect_output(expect_identical(print(fit), fit), "Coefficients:")

    if (cs == "unstructured") {
      expect_true(is.matrix(fit$alpha))
      expect_identical(dimnames(fit$alpha), rep(list(as.character(0:5)), 2L))
      expect_equal(diag(s$working.correlation), rep(1, 6), ignore_attr = TRUE)
    } else {
      expect_length(fit$alpha, 1L)
    }
    expect_identical(sum(fit$cluster.sizes), n)
    expect_identical(fit$nclusters, length(unique(fit$id)))
  })
}

test_that("update() refits with changed arguments and formula", {
  fit <- orbek(fev1 ~ treat * visit + age + sex, data = trial, id = id, time = visit)
  ex <- update(fit, corstr = "exchangeable")
  expect_identical(ex$corstr, "exchangeable")
  expect_identical(coef(ex), coef(fit_of("exchangeable")))
  small <- update(fit, . ~ . - sex)
  expect_identical(names(coef(small)), setdiff(coef_names, "sexmale"))
})

test_that("plot() shows the residuals and the working correlation of a typical cluster", {
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  # The most frequent cluster size in lungtrial is 6 (visits 0 to 5).
  expected <- list(
    exchangeable = function(a, lag) ifelse(lag == 0, 1, a),
    ar1 = function(a, lag) a^lag,
    ar1.quadratic = function(a, lag) a^lag,
    equicorrelation = function(a, lag) ifelse(lag == 0, 1, a))
  lag <- abs(outer(0:5, 0:5, "-"))
  for (cs in names(expected)) {
    fit <- fit_of(cs)
    wc <- plot(fit)
    expect_identical(dimnames(wc), rep(list(as.character(0:5)), 2L))
    expect_equal(wc, expected[[cs]](fit$alpha, lag), ignore_attr = TRUE, label = cs)
  }
  # A cluster chosen by its identifier, with the times it was seen at.
  fit <- fit_of("ar1")
  wc <- plot(fit, which = 2, cluster = 2)
  expect_equal(wc, fit$alpha^abs(outer(c(0, 3, 5), c(0, 3, 5), "-")), ignore_attr = TRUE)
  expect_null(plot(fit, which = 1))
  wc <- plot(fit_of("independence"), which = 2)
  expect_equal(wc, diag(6), ignore_attr = TRUE)
  un <- fit_of("unstructured")
  u <- un$alpha
  expect_equal(plot(un, which = 2), cov2cor(u), ignore_attr = TRUE)
  expect_error(plot(fit, which = 4), "'which' must select")
  expect_error(plot(fit, cluster = "nobody"), "'cluster' must be one of the identifiers")
})

test_that("cluster identifiers of any type give the same fit", {
  data <- trial
  ids <- list(integer = data$id, double = data$id + 0.5,
              character = sprintf("P%02d", 81L - data$id),
              factor = factor(sprintf("P%02d", data$id), levels = sprintf("P%02d", 80:1)))
  fits <- lapply(ids, function(i) {
    data$cl <- i
    orbek(fev1 ~ treat + visit, data = data, id = cl, corstr = "exchangeable")
  })
  for (nm in names(ids)) {
    expect_identical(coef(fits[[nm]]), coef(fits$integer), label = nm)
    expect_identical(vcov(fits[[nm]]), vcov(fits$integer), label = nm)
    expect_identical(names(fits[[nm]]$cluster.sizes), as.character(unique(ids[[nm]])))
  }
})

test_that("variables may come from the formula's environment instead of 'data'", {
  y <- trial$fev1
  v <- trial$visit
  cl <- trial$id
  fit <- orbek(y ~ v, id = cl, corstr = "ar1")
  ref <- orbek(fev1 ~ visit, data = trial, id = id, corstr = "ar1")
  expect_equal(unname(coef(fit)), unname(coef(ref)))
})

test_that("predict() evaluates orbek()'s offset argument in newdata", {
  data <- trial
  data$expo <- seq(0.5, 1.5, length.out = nrow(data))
  fit <- orbek(attacks ~ treat + visit, data = data, id = id, family = poisson,
               offset = log(expo), corstr = "exchangeable")
  expect_equal(predict(fit, newdata = data), predict(fit), tolerance = 1e-12)
  new <- data.frame(treat = factor("active", levels = c("placebo", "active")), visit = 2,
                    expo = c(1, 2))
  p <- predict(fit, newdata = new, type = "response")
  expect_equal(p[[2]] / p[[1]], 2)
})

test_that("the root-search models fit a response alike in any units", {
  # The same response in millilitres: the same correlation, coefficients 1000
  # times and scale and covariances 1e6 times larger.  (Left to the engine as
  # they are, the large residuals would put every value of the estimating
  # function beyond the bound of the grid scan.)
  data <- trial
  data$ml <- data$fev1 * 1000
  for (cs in c("ar1", "ar1.gaussian", "ar1.quadratic", "equicorrelation")) {
    litres <- orbek(fev1 ~ treat * visit, data = data, id = id, corstr = cs, time = visit)
    ml <- orbek(ml ~ treat * visit, data = data, id = id, corstr = cs, time = visit)
    expect_identical(litres$residual.rescale, 1, label = cs)
    expect_gt(ml$residual.rescale, 1e4)
    expect_equal(ml$alpha, litres$alpha, tolerance = 1e-7, label = cs)
    expect_equal(coef(ml), 1000 * coef(litres), tolerance = 1e-7, label = cs)
    expect_equal(ml$scale, 1e6 * litres$scale, tolerance = 1e-7, label = cs)
    expect_equal(vcov(ml), 1e6 * vcov(litres), tolerance = 1e-7, label = cs)
    expect_equal(vcov(ml, "naive"), 1e6 * vcov(litres, "naive"), tolerance = 1e-7, label = cs)
    expect_equal(ml$quad.form, litres$quad.form * 1e6, tolerance = 1e-6, label = cs)
  }
})

test_that("results of a rescaled fit are those of the engine on the data as given", {
  # For this model the engine's grid scan copes with the millilitres, so the
  # fit without rescaling is available to compare with: every output,
  # the information criterion and the values of the estimating function
  # included, must be the engine's for the data as given.
  data <- trial
  data$ml <- data$fev1 * 1000
  f <- ml ~ treat * visit + age + sex
  fit <- orbek(f, data = data, id = id, corstr = "ar1", time = visit)
  k <- fit$residual.rescale
  expect_gt(k, 1)
  n <- nrow(data)
  raw <- engine_call(x = model.matrix(f, data), y = data$ml, id = data$id, family = 1L,
                     corr = 3L, times = data$visit, weights = rep(1, n), offset = rep(0, n),
                     beta_start = fit$start, alpha_start = 0, max_iter = 25L, tol = 1e-8,
                     secant_tol = fit$control$secant.tol * k, secant_gate = 1L,
                     grid_lo = 0.02, grid_hi = 1, grid_n = 49L, secant_step = 0.01,
                     fix_scale = 0L, verbose = 0L)
  p <- length(coef(fit))
  expect_equal(unname(coef(fit)), raw$beta_out, tolerance = 1e-9)
  expect_equal(unname(vcov(fit)), matrix(raw$robust_var_out, p, p), tolerance = 1e-7)
  expect_equal(unname(vcov(fit, "naive")), matrix(raw$naive_var_out, p, p), tolerance = 1e-7)
  expect_equal(fit$alpha, raw$alpha_out, tolerance = 1e-9)
  expect_equal(fit$scale, raw$scale_out, tolerance = 1e-9)
  expect_equal(fit$quad.form, raw$quad_form_out, tolerance = 1e-7)
  expect_equal(fit$info.crit, raw$info_crit_out, tolerance = 1e-7)
  expect_equal(unname(fit$ee[2:3]), c(raw$ee_out_2, raw$ee_out_3), tolerance = 1e-6)
})

test_that("orbek.control() fills each model's root-search defaults", {
  expect_identical(orbek.control(threads = 1), list(maxit = 25L, tol = 1e-8, grid = NULL,
                                                    grid.n = NULL, secant.step = NULL,
                                                    secant.tol = NULL, secant.gate = NULL,
                                                    threads = 1L, search = "bracket"))
  # 49 interior points of 50 parts of (-1, 1) for "ar1" (the visits' gaps
  # are whole numbers) and of (-1/(6 - 1), 1) for "equicorrelation".
  for (cs in c("ar1", "equicorrelation")) {
    ctl <- fit_of(cs)$control
    lower <- if (cs == "ar1") -1 else -1 / 5
    expect_identical(ctl[c("grid", "grid.n", "secant.step", "secant.gate")],
                     list(grid = c(lower + (1 - lower) / 50, 1), grid.n = 49L,
                          secant.step = 0.01, secant.gate = TRUE))
  }
  ctl <- orbek(fev1 ~ visit, data = trial, id = id, corstr = "ar1",
               control = list(grid = c(-0.9, 0.9), secant.tol = 1e-6))$control
  expect_identical(ctl$grid, c(-0.9, 0.9))
  expect_identical(ctl$secant.tol, 1e-6)
})
