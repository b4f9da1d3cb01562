# The cost of threads: orbek() on one thread, on the default number of
# threads and on every processor, on an idle machine, next to one and two
# busy processes that this script starts itself, and in each of 8 PSOCK
# workers fitting at the same time.  Ratios are to the one-thread time of
# the same scenario and size, from medians of `reps` fits interleaved round
# by round.
#
#   Rscript bench/bench_threads.R [reps] [rows ...]
#
# reps (default 5); rows (default 25000 1000000): observations, in clusters
# of 5, Gaussian "exchangeable" with one covariate.  The busy processes are
# shell loops (`while :; do :; done`), killed by their process ids at the
# end of their scenario.  The machine's other load is not controlled: the
# script prints the load average before each scenario.
suppressPackageStartupMessages({ library(orbek); library(parallel) })
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 5L
rows <- if (length(args) >= 2L) as.numeric(args[-1L]) else c(25000, 1e6)
procs <- parallel::detectCores()

make_frame <- function(n) {
  set.seed(1)
  d <- data.frame(id = rep(seq_len(n / 5), each = 5), x = rnorm(n))
  d$y <- d$x + rep(rnorm(n / 5), each = 5) + rnorm(n)
  d
}

# Seconds of each fit, threads = NULL meaning orbek.control()'s default.
# Fits shorter than a tenth of a second are timed in runs of as many fits as
# make one tenth on one thread, and the time of a run divided by its fits.
time_fits <- function(d, settings, reps) {
  inner <- 1L
  fit <- function(th) {
    ctl <- if (is.null(th)) orbek.control() else orbek.control(threads = th)
    system.time(for (i in seq_len(inner))
      orbek(y ~ x, data = d, id = id, corstr = "exchangeable", control = ctl))[["elapsed"]] / inner
  }
  inner <- max(1L, as.integer(ceiling(0.1 / max(fit(1L), 1e-3))))
  t <- matrix(NA_real_, reps, length(settings))
  for (r in seq_len(reps)) for (k in seq_along(settings)) t[r, k] <- fit(settings[[k]])
  apply(t, 2L, median)
}

settings <- list(1L, NULL, procs)
labels <- c("1 thread", "default", sprintf("%d threads", procs))

start_busy <- function(k) {
  vapply(seq_len(k), function(i)
    as.integer(system("sh -c 'while :; do :; done' >/dev/null 2>&1 & echo $!", intern = TRUE)),
    integer(1L))
}

report <- function(scenario, n, med, default_threads) {
  cat(sprintf("%-12s %9.0f rows  default = %2d threads  load %s\n", scenario, n,
              default_threads, paste(readLines("/proc/loadavg"), collapse = "")))
  for (k in seq_along(med))
    cat(sprintf("    %-12s %8.3f s  ratio %6.2f\n", labels[k], med[k], med[k] / med[1L]))
}

for (n in rows) {
  d <- make_frame(n)
  for (busy in 0:2) {
    pids <- start_busy(busy)
    Sys.sleep(0.5)
    med <- time_fits(d, settings, reps)
    for (p in pids) tools::pskill(p)
    report(if (busy == 0L) "idle" else sprintf("%d busy", busy), n, med,
           orbek.control()$threads)
  }
  # 8 workers fit at the same time; each reports its own medians, and the
  # table shows the median over the workers.
  cl <- makePSOCKcluster(8L)
  clusterExport(cl, c("d", "time_fits", "settings", "reps"))
  clusterEvalQ(cl, suppressPackageStartupMessages(library(orbek)))
  worker_default <- clusterEvalQ(cl, orbek.control()$threads)[[1L]]
  per_worker <- clusterEvalQ(cl, time_fits(d, settings, reps))
  stopCluster(cl)
  med <- apply(do.call(rbind, per_worker), 2L, median)
  report("8 PSOCK", n, med, worker_default)
}
