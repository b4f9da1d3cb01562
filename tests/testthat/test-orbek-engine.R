# orbek() against the raw call of the engine: the front end must hand the
# engine the design, responses, cluster numbers, times, reciprocal prior
# weights, offset, glm() starting values and settings that the documentation
# promises, and return the engine's outputs unchanged.  The raw call is built
# here independently of the front end, from the data and the documented
# defaults, through run_engine(), the .Call entry that gives the fit of the
# .C entry with the front end's relative convergence test.  The fits are
# given the glm() coefficients as 'start', so that both calls start from the
# same values.

trial <- load_trial()

set.seed(2024)
n <- nrow(trial)
trial$w <- sample(1:3, n, replace = TRUE)   # prior weights
# Cluster labels that are neither numbers nor sorted: the engine must still
# receive the run numbers 1, 2, ... of the clusters in data order.
trial$pid <- factor(sprintf("patient-%02d", 81L - trial$id))

families <- list(
  gaussian = list(family = gaussian, formula = fev1 ~ treat * visit + age + sex,
                  off = rnorm(n, sd = 0.1)),
  binomial = list(family = binomial, formula = wheeze ~ treat * visit + age,
                  off = rnorm(n, sd = 0.1)),
  poisson = list(family = poisson, formula = attacks ~ treat * visit + sex,
                 off = log(runif(n, 0.8, 1.2))),
  Gamma = list(family = Gamma, formula = recovery ~ treat * visit,
               off = runif(n, 0, 0.005)))

# The unstructured moment estimates are fitted on the patients seen at all six
# visits; with missed visits they need not form a correlation matrix.
complete <- trial[ave(trial$visit, trial$id, FUN = length) == 6, ]

corstr <- c("independence", "exchangeable", "ar1", "ar1.gaussian", "ar1.quadratic",
            "unstructured", "equicorrelation", "equicorrelation.raw")

# The raw call that orbek(formula, data, id = pid, family, corstr = corstr[code],
# time = visit, weights = w, offset = off) must make, with the settings the
# fit resolved (fit$control: the defaults of orbek.control() for that model,
# which test-orbek-sound.R and the test of the secant tolerance below check).
glm_coef <- function(model, data)
  coef(glm(model$formula, family = model$family, data = data, weights = w, offset = off))

raw_fit <- function(model, data, code, control, fix_scale = 0L, start = NULL) {
  x <- model.matrix(model$formula, data)
  y <- model.response(model.frame(model$formula, data))
  if (is.null(start)) start <- glm_coef(model, data)
  runs <- cumsum(c(TRUE, data$pid[-1L] != data$pid[-nrow(data)]))
  orbek:::run_engine(x = x, y = y, cluster = runs, time = data$visit, beta_start = start,
                     alpha_start = 0,
                     n_alpha_out = if (code == 6L) (1 + max(data$visit))^2 else 1L,
                     var_mult = 1 / data$w, offset = data$off,
                     family_code = match(model$family()$family, names(families)),
                     corr_code = code, control = control, fix_scale = fix_scale == 1L,
                     relative_tol = TRUE)
}

expect_engine_outputs <- function(fit, raw, code, label) {
  p <- length(raw$beta_out)
  expect_identical(unname(fit$coefficients), raw$beta_out, label = label)
  expect_identical(unname(fit$robust.vcov), matrix(raw$robust_var_out, p, p), label = label)
  expect_identical(unname(fit$naive.vcov), matrix(raw$naive_var_out, p, p), label = label)
  expect_identical(fit$scale, raw$scale_out, label = label)
  expect_identical(fit$iterations, raw$max_iter, label = label)
  expect_identical(fit$quad.form, raw$quad_form_out, label = label)
  expect_identical(fit$info.crit, raw$info_crit_out, label = label)
  if (code == 6L) {
    k <- as.integer(sqrt(length(raw$alpha_out)))
    expect_identical(unname(fit$alpha), matrix(raw$alpha_out, k, k), label = label)
    expect_identical(dimnames(fit$alpha), rep(list(as.character(0:(k - 1L))), 2L))
  } else {
    expect_identical(fit$alpha, raw$alpha_out, label = label)
  }
  if (code %in% c(3L, 4L, 7L)) {
    expect_identical(unname(fit$ee), c(raw$ee_out_1, raw$ee_out_2, raw$ee_out_3), label = label)
  } else {
    expect_null(fit$ee, label = label)
  }
}

for (code in seq_along(corstr)) {
  test_that(sprintf("orbek(corstr = \"%s\") returns the engine's outputs for every family",
                    corstr[code]), {
    data <- if (code == 6L) complete else trial
    for (fam in names(families)) {
      model <- families[[fam]]
      data$off <- model$off[as.integer(rownames(data))]
      fit <- orbek(model$formula, data = data, id = pid, family = model$family,
                   corstr = corstr[code], time = visit, weights = w, offset = off,
                   start = glm_coef(model, data))
      expect_true(fit$converged, label = fam)
      # Residuals of this size are passed to the engine as they are.
      expect_identical(fit$residual.rescale, 1, label = fam)
      expect_engine_outputs(fit, raw_fit(model, data, code, fit$control), code,
                            label = sprintf("%s, corstr = %s", fam, corstr[code]))
    }
  })
}

test_that("user settings of orbek.control() and scale.fix reach the engine", {
  settings <- list(
    list(code = 3L, control = list(grid = c(-0.5, 0.9), grid.n = 20L, secant.step = 0.05,
                                   secant.tol = 1e-7)),
    list(code = 4L, control = list(secant.gate = FALSE)),
    list(code = 2L, control = list(tol = 1e-4)),
    list(code = 1L, control = list(), fix_scale = 1L))
  model <- families$poisson
  data <- trial
  data$off <- model$off
  for (s in settings) {
    fix <- if (is.null(s$fix_scale)) 0L else s$fix_scale
    fit <- orbek(model$formula, data = data, id = pid, family = poisson, corstr = corstr[s$code],
                 time = visit, weights = w, offset = off, scale.fix = fix == 1L,
                 control = do.call(orbek.control, s$control), start = glm_coef(model, data))
    for (nm in names(s$control))
      expect_equal(fit$control[[nm]], s$control[[nm]], label = paste(corstr[s$code], nm))
    expect_engine_outputs(fit, raw_fit(model, data, s$code, fit$control, fix), s$code,
                          label = corstr[s$code])
  }
})

test_that("the default secant tolerance follows the squared residuals at the start", {
  # b max(1, S): S the sum of the squared Pearson residuals of the glm() start
  # (raw residuals for "equicorrelation.raw"), b = 1e-10 for the Markov
  # models and 1e-8 for the equicorrelation models.
  model <- families$poisson
  data <- trial
  data$off <- model$off
  g <- glm(model$formula, family = poisson, data = data, weights = w, offset = off)
  for (code in c(3L, 4L, 5L, 7L, 8L)) {
    r0 <- residuals(g, type = if (code == 8L) "response" else "pearson")
    fit <- orbek(model$formula, data = data, id = pid, family = poisson, corstr = corstr[code],
                 time = visit, weights = w, offset = off, start = coef(g))
    expect_equal(fit$control$secant.tol, (if (code >= 7L) 1e-8 else 1e-10) * max(1, sum(r0^2)),
                 tolerance = 1e-14, label = corstr[code])
  }
})

test_that("a fit stopped by the iteration limit warns and is marked not converged", {
  data <- trial
  data$off <- 0
  expect_warning(
    fit <- orbek(families$binomial$formula, data = data, id = pid, family = binomial,
                 corstr = "exchangeable", weights = w, offset = off, start = rep(0, 5),
                 control = orbek.control(maxit = 2)),
    "did not converge in 2 iterations \\('maxit'\\)")
  expect_identical(fit$iterations, 2L)
  expect_false(fit$converged)
  expect_engine_outputs(fit, raw_fit(families$binomial, data, 2L, fit$control,
                                     start = rep(0, 5)), 2L, "maxit = 2")
})

test_that("verbose = TRUE reports every iteration in a message, which suppressMessages() silences", {
  fit_with <- function(verbose)
    orbek(fev1 ~ visit, data = trial, id = id, corstr = "exchangeable", verbose = verbose)
  out <- capture.output(msgs <- capture_messages(fit <- fit_with(TRUE)))
  expect_identical(out, character())
  k <- seq_len(fit$iterations)
  expect_gt(length(k), 1L)
  pattern <- paste0("^orbek: iteration ([0-9]+): working-correlation parameter ([-0-9.e]+), ",
                    "largest coefficient step ([-0-9.e]+) \\(tolerance [-0-9.e]+\\); [0-9.]+ s\n$")
  expect_match(msgs, pattern)
  expect_identical(sub(pattern, "\\1", msgs), as.character(k))
  expect_equal(as.numeric(sub(pattern, "\\2", msgs[length(k)])), fit$alpha, tolerance = 1e-5)
  quiet <- list(suppressMessages(fit_with(TRUE)), fit_with(FALSE), fit_with(NA))
  for (q in quiet) expect_identical(q[c("coefficients", "alpha", "robust.vcov")],
                                    fit[c("coefficients", "alpha", "robust.vcov")])
  expect_silent(suppressMessages(fit_with(TRUE)))
  # NA, the default: nothing outside an interactive session.
  expect_false(interactive())
  expect_silent(fit_with(NA))
  expect_silent(fit_with(FALSE))
})

test_that("a handler that leaves the progress message ends the fit, and the next fit runs", {
  fit_ar1 <- function(verbose)
    orbek(fev1 ~ visit, data = trial, id = id, corstr = "ar1", time = visit, verbose = verbose)
  expect_identical(tryCatch(fit_ar1(TRUE), message = function(m) "left"), "left")
  expect_error(withCallingHandlers(fit_ar1(TRUE), message = function(m) stop("no messages here")),
               "no messages here")
  expect_identical(coef(suppressMessages(fit_ar1(TRUE))), coef(fit_ar1(FALSE)))
})

test_that("the default reports only fits that have run for the delay, in interactive sessions", {
  now <- proc.time()[["elapsed"]]
  expect_null(orbek:::progress_reporter(FALSE, now, interactive = TRUE))
  expect_null(orbek:::progress_reporter(NA, now, interactive = FALSE))
  report <- function(verbose, started)
    orbek:::progress_reporter(verbose, started, delay = 2, interactive = FALSE)(3L, 0.5, 0.25, 1e-3, 1e-8)
  expect_message(report(TRUE, now), "iteration 3: working-correlation parameter 0.25")
  early <- orbek:::progress_reporter(NA, now, delay = 2, interactive = TRUE)
  late <- orbek:::progress_reporter(NA, now - 3, delay = 2, interactive = TRUE)
  expect_silent(early(1L, 0.5, 0.25, 1e-3, 1e-8))
  expect_message(late(1L, 0.5, 0.25, 1e-3, 1e-8), "^orbek: iteration 1: ")
})

test_that("the engine reads the design and the data vectors in place, without copies", {
  # A copy of any vector that tracemem() marks is reported on the console;
  # R builds without memory profiling have no tracemem().
  skip_if_not(capabilities("profmem"), "R is built without memory profiling")
  model <- families$gaussian
  data <- trial
  data$off <- model$off
  # (x is shared with the list below, so storage.mode<- in run_engine hands
  # the engine a wrapper of it, whose writable data pointer would copy it.)
  x <- model.matrix(model$formula, data)
  y <- as.double(data$fev1)
  var_mult <- 1 / data$w
  off <- data$off
  runs <- cumsum(c(TRUE, data$pid[-1L] != data$pid[-nrow(data)]))
  cluster <- as.double(runs)
  time <- as.double(data$visit)
  traced <- list(x, y, var_mult, off, cluster, time)
  for (v in traced) tracemem(v)
  on.exit(for (v in traced) untracemem(v), add = TRUE)
  out <- capture.output(
    raw <- orbek:::run_engine(x = x, y = y, cluster = cluster, time = time,
                              beta_start = rep(0, ncol(x)), alpha_start = 0, n_alpha_out = 1L,
                              var_mult = var_mult, offset = off, family_code = 1L,
                              corr_code = 2L,
                              control = list(maxit = 25L, tol = 1e-8, grid = c(0.02, 1),
                                             grid.n = 49L, secant.step = 0.01,
                                             secant.tol = 1e-8, secant.gate = TRUE),
                              fix_scale = FALSE))
  expect_identical(grep("^tracemem", out, value = TRUE), character())
  expect_true(all(is.finite(raw$beta_out)))
})
