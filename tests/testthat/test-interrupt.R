# A user interrupt (SIGINT, as Ctrl-C sends it) during a fit, in each phase
# of the engine: a child R process starts a long fit through the front end's
# native call, the test sends SIGINT while the engine runs, and the child
# must see the call end with an interrupt condition caught by
# tryCatch(..., interrupt = ), not with a completed fit; the same session
# must then fit a small model with results identical to its fit before the
# interrupt.  Each fit below runs for many seconds uninterrupted; the signal
# comes one second after the native call starts.
#
# The seconds from the signal to the handler are measured per phase; with
# ORBEK_INTERRUPT_LOG set to a file name they are written there as a table.

skip_on_cran()
skip_on_os("windows")
rscript <- file.path(R.home("bin"), "Rscript")
skip_if_not(file.exists(rscript), "no Rscript to start a child R process")

child <- r"---(
args <- commandArgs(TRUE)
phase <- args[1L]
dir <- args[2L]
# "limit": no signal comes; an elapsed-time limit of one second ends the fit
# (through the .C entry with "limit-c").
via_c <- identical(args[3L], "limit-c")
limit <- identical(args[3L], "limit") || via_c
if (limit) options(error = function() cat("options(error) ran\n"))
suppressPackageStartupMessages(library(orbek))
set.seed(1)

# k clusters of the given sizes, times 0, 1, ... within each, p columns.
clustered <- function(sizes, p = 2L) {
  n <- sum(sizes)
  x <- cbind(1, matrix(rnorm(n * (p - 1L)), n, p - 1L))
  cluster <- rep(seq_along(sizes), sizes)
  u <- rnorm(length(sizes))[cluster]
  list(x = x, y = drop(x %*% rep(0.5, p)) + u + rnorm(n), cluster = cluster,
       time = as.double(sequence(sizes) - 1L))
}
# Settings of a fit that does not stop by itself: iterations until maxit.
settings <- function(grid.n = 49L) {
  list(maxit = 1000L, tol = 1e-300, grid = c(0.02, 1), grid.n = as.integer(grid.n),
       secant.step = 0.01, secant.tol = 1e-10, secant.gate = TRUE)
}
case <- switch(phase,
  "cluster pass" = c(clustered(rep(4L, 5e5), p = 8L), code = 1L,
                     list(control = settings())),
  "root search (ar1)" = c(clustered(rep(5L, 2e4)), code = 3L,
                          list(control = settings(grid.n = 10000L))),
  "root search (equicorrelation)" = c(clustered(rep(5L, 2e4)), code = 7L,
                                      list(control = settings(grid.n = 4000000L))),
  "equicorrelation factors" = c(clustered(200:399), code = 7L,
                                list(control = settings())),
  "unstructured (50 x 1000)" = c(clustered(rep(1000L, 50)), code = 6L,
                                 list(control = settings())),
  # Times that decrease within the cluster: the tridiagonal products do not
  # apply, and the inverse is the dense one, swept (n^3) on every iteration.
  "one sweep (ar1, n = 2048)" = within(c(clustered(2048L), code = 3L,
                                         list(control = settings())), time <- rev(time)))
corstr <- c("independence", "exchangeable", "ar1", "ar1.gaussian", "ar1.quadratic",
            "unstructured", "equicorrelation", "equicorrelation.raw")[case$code]

# A small fit of the same model, before and after the interrupt.
small <- clustered(rep(4L, 40))
small <- data.frame(y = small$y, x = small$x[, 2L], id = small$cluster, t = small$time)
form <- y ~ x
before <- orbek(form, data = small, id = id, time = t, corstr = corstr)

n_alpha <- if (case$code == 6L) (max(case$time) + 1)^2 else 1L
writeLines(as.character(Sys.getpid()), file.path(dir, "ready.tmp"))
file.rename(file.path(dir, "ready.tmp"), file.path(dir, "ready"))
outcome <- tryCatch({
  if (limit) setTimeLimit(elapsed = 1, transient = TRUE)
  p <- ncol(case$x)
  n <- length(case$y)
  if (via_c)
    .C("orbek_engine", n, p, 1L, as.double(case$x), case$y, as.double(case$cluster),
       case$time, double(p), double(p), case$control$maxit, case$control$tol, 1L,
       as.integer(case$code), 0, double(n_alpha), 0, double(p * p), double(p * p), 0, 0, 0,
       case$control$secant.tol, 1L, 0L, 0.02, 1, case$control$grid.n, 0.01, rep(1, n), 0, 0,
       0L, rep(0, n), 0L, PACKAGE = "orbek")
  else orbek:::run_engine(x = case$x, y = case$y, cluster = case$cluster, time = case$time,
                     beta_start = rep(0, ncol(case$x)), alpha_start = 0,
                     n_alpha_out = as.integer(n_alpha), var_mult = rep(1, length(case$y)),
                     offset = rep(0, length(case$y)), family_code = 1L,
                     corr_code = case$code, control = case$control, fix_scale = FALSE)
  list(kind = "completed", at = as.numeric(Sys.time()))
}, interrupt = function(c) list(kind = "interrupt", at = as.numeric(Sys.time())),
   error = function(e) list(kind = paste("error:", conditionMessage(e)),
                            at = as.numeric(Sys.time())))
after <- orbek(form, data = small, id = id, time = t, corstr = corstr)
# Everything but the family object, whose functions are made afresh by each
# call of gaussian() (new environments), and the environment of each fit's
# kept results.
same <- function(fit) unclass(fit)[setdiff(names(fit), c("family", "pass.cache"))]
outcome$same_refit <- identical(same(before), same(after))
saveRDS(outcome, file.path(dir, "outcome.tmp"))
file.rename(file.path(dir, "outcome.tmp"), file.path(dir, "outcome.rds"))
)---"

script <- tempfile(fileext = ".R")
writeLines(child, script)
libs <- paste(.libPaths(), collapse = .Platform$path.sep)

wait_for <- function(path, seconds) {
  end <- Sys.time() + seconds
  while (!file.exists(path) && Sys.time() < end) Sys.sleep(0.01)
  file.exists(path)
}

# Runs one phase: returns the child's outcome and the seconds from the signal
# to its handler.
interrupt_phase <- function(phase) {
  dir <- tempfile("interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  system2(rscript, c("--vanilla", shQuote(script), shQuote(phase), shQuote(dir)),
          wait = FALSE, stdout = file.path(dir, "stdout"), stderr = file.path(dir, "stderr"),
          env = sprintf("R_LIBS=%s", shQuote(libs)))
  if (!wait_for(file.path(dir, "ready"), 120))
    stop(sprintf("the child of phase '%s' did not start: %s", phase,
                 paste(readLines(file.path(dir, "stderr")), collapse = "\n")))
  pid <- as.integer(readLines(file.path(dir, "ready")))
  Sys.sleep(1)
  sent <- as.numeric(Sys.time())
  tools::pskill(pid, tools::SIGINT)
  if (!wait_for(file.path(dir, "outcome.rds"), 60)) {
    tools::pskill(pid, tools::SIGKILL)
    return(list(kind = "no answer within 60 s of the signal", latency = NA_real_,
                same_refit = NA))
  }
  out <- readRDS(file.path(dir, "outcome.rds"))
  out$latency <- out$at - sent
  out$stderr <- readLines(file.path(dir, "stderr"))
  out
}

phases <- c("cluster pass", "root search (ar1)", "root search (equicorrelation)",
            "equicorrelation factors", "unstructured (50 x 1000)",
            "one sweep (ar1, n = 2048)")
latency <- stats::setNames(rep(NA_real_, length(phases)), phases)

for (phase in phases) {
  test_that(sprintf("an interrupt in the engine's %s ends the call and leaves R sound", phase), {
    out <- interrupt_phase(phase)
    expect_identical(out$kind, "interrupt")
    expect_true(isTRUE(out$same_refit))
    expect_identical(out$stderr, character(0))
    latency[[phase]] <<- out$latency
  })
}

for (mode in c("limit", "limit-c")) {
  test_that(sprintf("a time limit that expires in the engine (%s) is R's error, caught by tryCatch(error = )",
                    if (mode == "limit") ".Call" else ".C"), {
    dir <- tempfile("limit")
    dir.create(dir)
    on.exit(unlink(dir, recursive = TRUE), add = TRUE)
    status <- system2(rscript, c("--vanilla", shQuote(script), shQuote("cluster pass"),
                                 shQuote(dir), mode),
                      stdout = file.path(dir, "stdout"), stderr = file.path(dir, "stderr"),
                      env = sprintf("R_LIBS=%s", shQuote(libs)), timeout = 120)
    expect_identical(status, 0L)
    skip_if_not(file.exists(file.path(dir, "outcome.rds")))
    out <- readRDS(file.path(dir, "outcome.rds"))
    expect_identical(out$kind, "error: reached elapsed time limit")
    expect_true(isTRUE(out$same_refit))
    # R's default error handling (its message, options(error = )) did not run
    # inside the native call.
    expect_identical(readLines(file.path(dir, "stderr")), character(0))
    expect_false(any(grepl("options(error) ran", readLines(file.path(dir, "stdout")), fixed = TRUE)))
  })
}

log <- Sys.getenv("ORBEK_INTERRUPT_LOG")
if (nzchar(log))
  utils::write.table(data.frame(phase = phases, seconds = signif(latency, 3)), log,
                     sep = "\t", quote = FALSE, row.names = FALSE)
