# The root search of the first-order Markov and equicorrelation models on
# the fit's threads: an "ar1" fit of K = 200,000 clusters of 5 (p = 5) on 1
# and 4 threads, the seconds of its root searches (the correlation steps of
# all iterations, the status' corr_seconds) and of the whole engine call,
# medians of `reps` fits; "equicorrelation" on the same data as a second
# line.  Run it once per build, with R_LIBS pointing at each.
#
#   R_LIBS=build/R-lib Rscript bench/bench_markov_threads.R [reps] [K]
library(orbek)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1]) else 5L
K <- if (length(args) >= 2L) as.integer(args[2]) else 200000L
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "make_data.R"))

d <- make_bench_data(K)
df <- data.frame(y = d$y, x1 = d$X[, 2], x2 = d$X[, 3], x3 = d$X[, 4], x4 = d$X[, 5],
                 id = d$id, time = d$time)
form <- y ~ x1 + x2 + x3 + x4

# run_engine wrapped to keep, for the main fit, its engine seconds and the
# seconds of its correlation steps.
ns <- asNamespace("orbek")
seen <- list()
run_engine_orig <- get("run_engine", ns)
unlockBinding("run_engine", ns)
assign("run_engine", function(...) {
  t0 <- proc.time()[["elapsed"]]
  raw <- run_engine_orig(...)
  seen[[length(seen) + 1L]] <<- c(engine = proc.time()[["elapsed"]] - t0,
                                  search = raw$status$corr_seconds %||% NA_real_)
  raw
}, envir = ns)
`%||%` <- function(a, b) if (is.null(a)) b else a

timed <- function(corstr, threads) {
  r <- vapply(seq_len(reps), function(i) {
    gc(FALSE)
    seen <<- list()
    fit <- orbek(form, data = df, id = id, time = time, corstr = corstr,
                 control = orbek.control(threads = threads))
    seen[[length(seen)]]
  }, c(engine = 0, search = 0))
  apply(r, 1L, stats::median)
}

for (corstr in c("ar1", "equicorrelation")) {
  one <- timed(corstr, 1L)
  four <- timed(corstr, 4L)
  cat(sprintf(paste("%s, K = %d: root search 1 thread %.3f s, 4 threads %.3f s (speed-up %.2f);",
                    "engine 1 thread %.3f s, 4 threads %.3f s (speed-up %.2f)\n"),
              corstr, K, one[["search"]], four[["search"]], one[["search"]] / four[["search"]],
              one[["engine"]], four[["engine"]], one[["engine"]] / four[["engine"]]))
}
