# Fits over shards of the closed-form working correlations against the
# in-memory fit: Gaussian, clusters of 5 at the times 0 ... 4 (every fifth
# cluster missing its third visit), p = 3, "unstructured", "fixed",
# "stationary", "nonstationary" and "nested" (two nests of 2 and 3 rows),
# with "exchangeable" as the reference.
#
#   R_LIBS=build/R-lib Rscript bench/bench_shards_models.R [rows] [reps] [workers]
#
# (defaults 10^6 rows, 3 repetitions, 4 workers.)  Prints, in one run, for
# each model: the in-memory fit on `workers` threads and the fit over
# `workers` shards (cut at blocks of 1024 clusters) resident on a localhost
# PSOCK cluster, medians of the seconds per iteration (from the progress
# reports) and their ratio; and the digits of agreement with the in-memory
# fit of the coefficients, the correlation parameter and the robust
# covariance, for shards at block boundaries and for uneven shards (one of
# a single cluster among them).
library(orbek)
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args) >= 1L) as.numeric(args[1]) else 1e6
reps <- if (length(args) >= 2L) as.integer(args[2]) else 3L
workers <- if (length(args) >= 3L) as.integer(args[3]) else 4L
n <- 5L
K <- as.integer(rows / n)

set.seed(1L)
N <- K * n
d <- data.frame(id = rep(seq_len(K), each = n), t = rep(0:(n - 1L), K), x1 = rnorm(N),
                x2 = rnorm(N))
d$y <- 1 + d$x1 - 0.5 * d$x2 + rep(rnorm(K), each = n) + rnorm(N)
d$nest <- 2L * d$id + rep(c(0L, 0L, 1L, 1L, 1L), K)
d <- d[!(d$id %% 5L == 0L & d$t == 2L), ]
fo <- y ~ x1 + x2
b0 <- unname(coef(lm(fo, data = d)))
models <- list(exchangeable = list(), unstructured = list(time = quote(t)),
               fixed = list(time = quote(t), R = 0.5^abs(outer(0:4, 0:4, "-"))),
               stationary = list(time = quote(t)), nonstationary = list(time = quote(t), M = 2),
               nested = list(nest = quote(nest)))

timed <- function(expr) {
  secs <- numeric()
  fit <- withCallingHandlers(expr, message = function(m) {
    s <- regmatches(conditionMessage(m), regexpr("[0-9.]+ s", conditionMessage(m)))
    if (length(s)) secs <<- c(secs, as.numeric(sub(" s$", "", s)))
    invokeRestart("muffleMessage")
  })
  list(fit = fit, per_iter = median(secs))
}
cut_at <- function(d, starts) unname(split(d, findInterval(d$id, c(-Inf, starts))))
per_shard <- ceiling(K / workers / 1024) * 1024
aligned <- cut_at(d, seq(per_shard + 1, K, by = per_shard))
u <- sort(unique(round(K * c(0.13, 0.5, 0.77))))
uneven <- cut_at(d, sort(c(u, u[2L] + 1L)))
digits <- function(a, b) {
  rel <- max(abs(a - b)) / max(abs(a))
  if (rel == 0) Inf else -log10(rel)
}

cl <- parallel::makePSOCKcluster(workers)
invisible(parallel::clusterEvalQ(cl, library(orbek)))
ctl <- orbek.control(threads = workers)
cat(sprintf("%d rows, %d clusters of at most %d, p = 3, %d workers / threads, %d reps\n\n",
            nrow(d), K, n, workers, reps))
cat(sprintf("%-14s %9s %9s %6s   %s\n", "", "memory", "shards", "ratio",
            "digits (coef, alpha, robust): block shards | uneven shards"))
for (cs in names(models)) {
  fit <- function(data, verbose = TRUE, ...)
    do.call(orbek, c(list(fo, data = data, id = quote(id), corstr = cs, start = b0,
                          verbose = verbose, ...), models[[cs]]))
  mem <- lapply(seq_len(reps), function(r) timed(fit(d, control = ctl)))
  sh <- lapply(seq_len(reps), function(r) timed(fit(orbek_shards(aligned, cl))))
  un <- suppressMessages(fit(orbek_shards(uneven, cl), verbose = FALSE))
  med <- function(l) median(vapply(l, `[[`, 0, "per_iter"))
  m <- mem[[1L]]$fit
  agree <- function(s) sprintf("%5.1f %5.1f %5.1f", digits(coef(m), coef(s)),
                               digits(unlist(m$alpha), unlist(s$alpha)),
                               digits(m$robust.vcov, s$robust.vcov))
  cat(sprintf("%-14s %8.3fs %8.3fs %6.2f   %s | %s\n", cs, med(mem), med(sh), med(sh) / med(mem),
              agree(sh[[1L]]$fit), agree(un)))
}
parallel::stopCluster(cl)
