# default_threads(): the option, then OMP_NUM_THREADS, then half the
# processors; OpenMP's thread limit caps it, and so does R CMD check's core
# limit (2) when _R_CHECK_LIMIT_CORES_ is set and not "false".
with_env <- function(vars, code) {
  old <- Sys.getenv(names(vars), unset = NA, names = TRUE)
  on.exit({
    for (nm in names(old))
      if (is.na(old[[nm]])) Sys.unsetenv(nm) else do.call(Sys.setenv, as.list(old[nm]))
  })
  for (nm in names(vars))
    if (is.na(vars[[nm]])) Sys.unsetenv(nm) else do.call(Sys.setenv, as.list(vars[nm]))
  force(code)
}

test_that("the default thread count follows the option, OMP_NUM_THREADS and the core limit", {
  limits <- .Call(orbek:::orbek_thread_limits)
  skip_if(limits[3L] == 0L, "built without OpenMP: one thread whatever is asked")
  half <- max(1L, limits[1L] %/% 2L)
  cap <- function(n) min(n, limits[2L])
  cases <- list(
    list(opt = NULL, omp = NA, check = NA, want = cap(half)),
    list(opt = NULL, omp = "3", check = NA, want = cap(3L)),
    list(opt = NULL, omp = "not a number", check = NA, want = cap(half)),
    list(opt = NULL, omp = "0", check = NA, want = cap(half)),
    list(opt = NULL, omp = "7", check = "TRUE", want = min(cap(7L), 2L)),
    list(opt = NULL, omp = "7", check = "false", want = cap(7L)),
    list(opt = NULL, omp = "7", check = "", want = cap(7L)),
    list(opt = 5L, omp = "3", check = "TRUE", want = 5L),
    list(opt = "x", omp = "3", check = NA, want = cap(3L)))
  for (cs in cases) {
    label <- sprintf("option %s, OMP_NUM_THREADS %s, _R_CHECK_LIMIT_CORES_ %s",
                     format(cs$opt), cs$omp, cs$check)
    old <- options(orbek.threads = cs$opt)
    got <- with_env(c(OMP_NUM_THREADS = cs$omp, `_R_CHECK_LIMIT_CORES_` = cs$check),
                    orbek:::default_threads())
    options(old)
    expect_identical(got, as.integer(cs$want), label = label)
  }
})

test_that("the default thread count reaches the fit's control", {
  old <- options(orbek.threads = 3L)
  on.exit(options(old))
  fit <- orbek(fev1 ~ visit, data = load_trial(), id = id)
  expect_identical(fit$control$threads, 3L)
})
