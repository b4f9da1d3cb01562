# Every method of an orbek fit names the argument it does not use, and the
# covariance type has one name, vcov.type, in every method (type its alias
# where a method has no other type).

trial <- load_trial()
fit <- orbek(wheeze ~ treat * visit + age, data = trial, id = id, family = binomial,
             corstr = "ar1", time = visit)

test_that("no method of an orbek fit swallows an argument it does not use", {
  m <- getNamespaceInfo(asNamespace("orbek"), "S3methods")
  methods <- unique(m[m[, 2L] %in% c("orbek", "summary.orbek"), 3L])
  # emmeans hands its own options to these two, which read theirs by name
  methods <- setdiff(methods, c("recover_data.orbek", "emm_basis.orbek"))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  for (name in methods) {
    f <- get(name, envir = asNamespace("orbek"))
    obj <- if (name == "print.summary.orbek") summary(fit) else fit
    msg <- tryCatch(withCallingHandlers(utils::capture.output(f(obj, zzz.unknown = 1)),
                                        warning = function(w) stop(conditionMessage(w))),
                    error = conditionMessage)
    expect_match(paste(msg, collapse = " "), "zzz.unknown", label = name)
  }
})

test_that("the covariance type is vcov.type everywhere, with type its alias", {
  naive <- sqrt(diag(vcov(fit, type = "naive")))
  expect_identical(vcov(fit, vcov.type = "naive"), vcov(fit, type = "naive"))
  cases <- list(
    summary = function(...) summary(fit, ...)$coefficients[, "Std. Error"],
    confint = function(...) confint(fit, ...)[, 2L] - coef(fit),
    tidy = function(...) stats::setNames(generics::tidy(fit, ...)$std.error, names(coef(fit))),
    anova = function(...) anova(fit, ...)$Chisq,
    drop1 = function(...) drop1(fit, ...)$Chisq)
  for (nm in names(cases)) {
    f <- cases[[nm]]
    expect_identical(f(type = "naive"), f(vcov.type = "naive"), label = nm)
    expect_false(isTRUE(all.equal(f(type = "naive"), f())), label = nm)
    expect_error(f(type = "naive", vcov.type = "robust"), "not both", label = nm)
  }
  expect_equal(summary(fit, type = "naive")$coefficients[, "Std. Error"], naive)
  expect_warning(generics::tidy(fit, conf.int = TRUE, level = 0.9), "'level'")
})
