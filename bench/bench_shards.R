# Fits over shards against the in-memory fit: Gaussian, clusters of 5,
# p = 5, "independence" and "exchangeable".
#
#   R_LIBS=build/R-lib Rscript bench/bench_shards.R [rows] [reps] [workers]
#
# (defaults 10^6 rows, 3 repetitions, 4 workers; the figures of the shard
# work are quoted for 10^7 rows.)  Prints, in one run:
#   - the in-memory fit on `workers` threads, and the fit over `workers`
#     shards (cut at blocks of 1024 clusters) resident on a localhost PSOCK
#     cluster of `workers` workers: medians of the seconds per iteration
#     (from the progress reports) and of the whole call, and their ratio;
#   - the round trip of a pass that does nothing on the workers (median);
#   - the digits of agreement with the in-memory fit of the coefficients and
#     the robust covariance, for shards at block boundaries and for uneven
#     shards;
#   - the same table streamed from SQLite in key-range chunks of 20,000
#     clusters (each fit in a fresh R process): seconds per iteration
#     against the in-memory fit, and the peak resident memory of the process
#     (VmHWM) for the table at `rows` and at rows / 10, which shows the
#     bound independent of the table's size.
library(orbek)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args) >= 1L) as.numeric(args[1]) else 1e6
reps <- if (length(args) >= 2L) as.integer(args[2]) else 3L
workers <- if (length(args) >= 3L) as.integer(args[3]) else 4L
n <- 5L
K <- as.integer(rows / n)

make <- function(K, seed = 1L) {
  set.seed(seed)
  N <- K * n
  d <- data.frame(id = rep(seq_len(K), each = n), x1 = rnorm(N), x2 = rnorm(N),
                  x3 = rnorm(N), x4 = runif(N))
  d$y <- 1 + d$x1 - 0.5 * d$x2 + 0.2 * d$x3 + rep(rnorm(K), each = n) + rnorm(N)
  d$row <- seq_len(N)
  d
}
d <- make(K)
fo <- y ~ x1 + x2 + x3 + x4
b0 <- unname(coef(lm(fo, data = d)))

# Seconds per iteration from the progress messages, and of the whole call.
timed <- function(expr) {
  secs <- numeric()
  t0 <- proc.time()[["elapsed"]]
  fit <- withCallingHandlers(expr, message = function(m) {
    txt <- trimws(conditionMessage(m))
    s <- regmatches(txt, regexpr("[0-9.]+ s$", txt))
    if (length(s)) secs <<- c(secs, as.numeric(sub(" s$", "", s)))
    invokeRestart("muffleMessage")
  })
  list(fit = fit, per_iter = median(secs), total = proc.time()[["elapsed"]] - t0)
}
cut_at <- function(d, starts) unname(split(d, findInterval(d$id, c(-Inf, starts))))
per_shard <- ceiling(K / workers / 1024) * 1024
aligned <- cut_at(d, seq(per_shard + 1, K, by = per_shard))
uneven <- cut_at(d, sort(unique(round(K * c(0.13, 0.5, 0.77)))))
digits <- function(a, b) {
  rel <- max(abs(a - b)) / max(abs(a))
  if (rel == 0) Inf else -log10(rel)
}

cl <- parallel::makePSOCKcluster(workers)
invisible(parallel::clusterEvalQ(cl, library(orbek)))
ctl <- orbek.control(threads = workers)
cat(sprintf("%g rows, %d clusters of %d, p = 5, %d workers / threads, %d reps\n\n",
            rows, K, n, workers, reps))
for (cs in c("independence", "exchangeable")) {
  mem <- lapply(seq_len(reps), function(r)
    timed(orbek(fo, data = d, id = id, corstr = cs, start = b0, control = ctl, verbose = TRUE)))
  sh <- lapply(seq_len(reps), function(r)
    timed(orbek(fo, data = orbek_shards(aligned, cl), id = id, corstr = cs, start = b0,
                verbose = TRUE)))
  med <- function(l, f) median(vapply(l, `[[`, 0, f))
  cat(sprintf(paste("%-13s per iteration: in memory %.3f s, over shards %.3f s (ratio %.2f);",
                    "whole call %.2f s / %.2f s (ratio %.2f, the shards' loading included)\n"),
              cs, med(mem, "per_iter"), med(sh, "per_iter"),
              med(sh, "per_iter") / med(mem, "per_iter"), med(mem, "total"), med(sh, "total"),
              med(sh, "total") / med(mem, "total")))
  m <- mem[[1L]]$fit
  s <- sh[[1L]]$fit
  u <- orbek(fo, data = orbek_shards(uneven), id = id, corstr = cs, start = b0)
  cat(sprintf(paste("%-13s digits of agreement: block boundaries: coef %s, robust vcov %s",
                    "(identical: %s); uneven shards: coef %.1f, robust vcov %.1f\n"),
              cs, format(digits(coef(m), coef(s))), format(digits(m$robust.vcov, s$robust.vcov)),
              identical(coef(m), coef(s)) && identical(m$robust.vcov, s$robust.vcov),
              digits(coef(m), coef(u)), digits(m$robust.vcov, u$robust.vcov)))
}
trip <- vapply(seq_len(50L), function(i)
  system.time(parallel::clusterCall(cl, function() NULL))[["elapsed"]], 0)
cat(sprintf("\nround trip of an empty call to %d workers: median %.2f ms\n", workers,
            1000 * median(trip)))
parallel::stopCluster(cl)

# Streaming from SQLite, each fit in a fresh process; VmHWM of that process.
if (requireNamespace("RSQLite", quietly = TRUE)) {
  db <- tempfile(fileext = ".sqlite")
  fill <- function(path, d) {
    con <- DBI::dbConnect(RSQLite::SQLite(), path)
    DBI::dbWriteTable(con, "t", d, overwrite = TRUE)
    DBI::dbExecute(con, "CREATE INDEX t_id ON t (id)")
    DBI::dbDisconnect(con)
  }
  child <- function(path, K, source) {
    out <- system2(file.path(R.home("bin"), "Rscript"),
                   c(shQuote(file.path(here, "bench_shards_child.R")), shQuote(path), K, source),
                   stdout = TRUE)
    as.numeric(strsplit(trimws(out[length(out)]), " +")[[1L]])
  }
  cat("\nSQLite, exchangeable (each in a fresh R process):\n")
  for (k in c(K %/% 10L, K)) {
    fill(db, make(k))
    m <- child(db, k, "memory")
    s <- child(db, k, "stream")
    cat(sprintf(paste("  %g rows: per iteration in memory %.3f s, streamed %.3f s (ratio %.1f);",
                      "peak RSS in memory %.0f MB, streamed %.0f MB\n"),
                k * n, m[1L], s[1L], s[1L] / m[1L], m[2L], s[2L]))
  }
  unlink(db)
}
