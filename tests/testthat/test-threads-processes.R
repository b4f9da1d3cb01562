# The threads of fits in the processes of package parallel: forked children
# (which must never hang and give the parent's bits), PSOCK workers (one
# thread by default) and requests beyond the processors.

test_that("fits in forked children after a threaded fit in the parent return the parent's bits", {
  skip_on_cran()
  skip_on_os("windows")
  rscript <- file.path(R.home("bin"), "Rscript")
  skip_if_not(file.exists(rscript), "no Rscript to start a child R process")
  script <- tempfile(fileext = ".R")
  result <- tempfile(fileext = ".rds")
  on.exit(unlink(c(script, result)), add = TRUE)
  # The parent fits on 2 threads first, so that the OpenMP runtime has its
  # thread pool when mclapply forks; each child fits with the default and
  # with threads = 2.
  writeLines(c(
    "suppressPackageStartupMessages({ library(orbek); library(parallel) })",
    "set.seed(1); d <- data.frame(id = rep(1:5000, each = 5), x = rnorm(25000))",
    "d$y <- d$x + rnorm(25000)",
    "f <- orbek(y ~ x, data = d, id = id, control = orbek.control(threads = 2))",
    "r <- mclapply(1:2, function(i) list(",
    "  default = orbek.control()$threads,",
    "  coef = coef(orbek(y ~ x, data = d, id = id)),",
    "  coef2 = coef(orbek(y ~ x, data = d, id = id, control = orbek.control(threads = 2)))),",
    "  mc.cores = 2)",
    sprintf("saveRDS(list(parent = coef(f), children = r), %s)", deparse(result))), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  status <- system2(rscript, c("--vanilla", shQuote(script)), stdout = FALSE, stderr = FALSE,
                    env = sprintf("R_LIBS=%s", shQuote(libs)), timeout = 120)
  expect_identical(status, 0L, label = "exit status of the child R process (124: timed out)")
  skip_if_not(file.exists(result))
  got <- readRDS(result)
  for (child in got$children) {
    expect_identical(child$default, 1L)
    expect_identical(child$coef, got$parent)
    expect_identical(child$coef2, got$parent)
  }
})

test_that("a PSOCK worker fits on one thread unless the option orbek.threads says otherwise", {
  skip_on_cran()
  lim <- .Call(orbek:::orbek_thread_limits)
  skip_if(lim[3L] == 0L, "built without OpenMP")
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  got <- parallel::clusterCall(cl, function(libs) {
    .libPaths(libs)
    suppressPackageStartupMessages(library(orbek))
    default <- orbek.control()$threads
    options(orbek.threads = 2L)
    c(default = default, option = orbek.control()$threads)
  }, .libPaths())[[1L]]
  expect_identical(got, c(default = 1L, option = min(2L, lim[1L], lim[2L])))
})

test_that("a request for more threads than the processors is capped with a message", {
  lim <- .Call(orbek:::orbek_thread_limits)
  skip_if(lim[3L] == 0L, "built without OpenMP")
  cap <- min(lim[1L], lim[2L])
  expect_message(ctl <- orbek.control(threads = 10000),
                 sprintf("threads = 10000 is more than the %d processors available; using %d",
                         cap, cap), fixed = TRUE)
  expect_identical(ctl$threads, cap)
  expect_silent(ctl <- orbek.control(threads = cap))
  expect_identical(ctl$threads, cap)
})

test_that("a request for 1000 threads under a 4 GB address-space limit fits and R goes on", {
  skip_on_cran()
  skip_if_not(Sys.info()[["sysname"]] == "Linux", "ulimit -v of a Linux shell")
  rscript <- file.path(R.home("bin"), "Rscript")
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "suppressPackageStartupMessages(library(orbek))",
    "set.seed(1); d <- data.frame(id = rep(1:5000, each = 5), x = rnorm(25000))",
    "d$y <- d$x + rnorm(25000)",
    "f <- suppressMessages(orbek(y ~ x, data = d, id = id, control = orbek.control(threads = 1000)))",
    "cat('fitted', all(is.finite(coef(f))), '\\n')"), script)
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  out <- suppressWarnings(system2("sh", c("-c", shQuote(sprintf(
    "ulimit -v 4000000 && R_LIBS=%s %s --vanilla %s 2>&1", shQuote(libs), shQuote(rscript),
    shQuote(script)))), stdout = TRUE))
  expect_identical(attr(out, "status"), NULL)
  expect_true("fitted TRUE " %in% out)
})
