# A user's starting correlation `alpha` is recorded and passed to the
# engine, but every model re-estimates its parameter before the first use:
# the fit is that of the default start, bit for bit.
test_that("a starting alpha is recorded and leaves every model's fit unchanged", {
  trial <- load_trial()
  cases <- list(
    list(corstr = "exchangeable", alpha = 0.4),
    list(corstr = "ar1", alpha = 0.7),
    list(corstr = "ar1.gaussian", alpha = -0.3),
    list(corstr = "ar1.quadratic", alpha = 0.5),
    list(corstr = "unstructured", alpha = 0.2),
    list(corstr = "equicorrelation", alpha = 0.9),
    list(corstr = "equicorrelation.raw", alpha = 0.1))
  drop_call <- function(f) f[setdiff(names(f), c("call", "alpha.start"))]
  for (cs in cases) {
    base <- orbek(fev1 ~ treat * visit, data = trial, id = id, corstr = cs$corstr,
                  time = visit)
    given <- orbek(fev1 ~ treat * visit, data = trial, id = id, corstr = cs$corstr,
                   time = visit, alpha = cs$alpha)
    expect_identical(given$alpha.start, cs$alpha, label = cs$corstr)
    expect_identical(base$alpha.start, 0, label = cs$corstr)
    expect_identical(drop_call(given), drop_call(base), label = cs$corstr)
  }
})
