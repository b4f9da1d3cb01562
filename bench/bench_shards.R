# Fits over shards against the in-memory fit: Gaussian, clusters of 5 at
# the times 0 ... 4, p = 5, "independence", "exchangeable" and "ar1".
#
#   R_LIBS=build/R-lib Rscript bench/bench_shards.R [rows] [reps] [workers] [db_rows]
#
# (defaults 10^6 rows, 3 repetitions, 4 workers, db_rows = rows; the
# figures of the shard work are quoted for 10^7 rows.)  Prints, in one run:
#   - the in-memory fit on `workers` threads, and the fit over `workers`
#     shards (cut at blocks of 1024 clusters) resident on a localhost PSOCK
#     cluster of `workers` workers: medians of the seconds per iteration
#     (from the progress reports) and of the whole call, and their ratio;
#     the first fit of the shards (which sends them to the workers) apart;
#     the round trips per iteration (requests to each worker);
#   - the time of a pass's round trip beyond the workers' compute: of a
#     residual pass, a cluster pass and the root search's passes of "ar1"
#     (the scan's values at 20 points, one whole evaluation, the screening
#     statistics), the round trip less the slowest worker's own seconds in
#     that trip (median of 20 trips), and the same passes through the fit's
#     own runner
#     (shard_runner(): the requests' bundles, the check of residence, the
#     fold), whose excess over the bare trip is the driver's R overhead;
#   - the round trip of a call that does nothing on the workers (median);
#   - the digits of agreement with the in-memory fit of the coefficients and
#     the robust covariance, for shards at block boundaries and for uneven
#     shards;
#   - a table of db_rows rows in SQLite and in PostgreSQL (a private server
#     on a Unix socket, as the tests start it; skipped without one), fitted
#     "exchangeable" (each fit in a fresh R process, bench_shards_child.R):
#     read into memory, streamed in key ranges of 20,000 clusters in that
#     process, and resident on `workers` PSOCK workers (key ranges of one
#     worker each): seconds per iteration, the whole call, and the peak
#     resident memory (VmHWM) of the process; streamed also at db_rows / 10,
#     which shows the bound independent of the table's size (db_rows = 0:
#     no databases).
library(orbek)
`%||%` <- function(a, b) if (is.null(a)) b else a
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
args <- commandArgs(trailingOnly = TRUE)
rows <- if (length(args) >= 1L) as.numeric(args[1]) else 1e6
reps <- if (length(args) >= 2L) as.integer(args[2]) else 3L
workers <- if (length(args) >= 3L) as.integer(args[3]) else 4L
db_rows <- if (length(args) >= 4L) as.numeric(args[4]) else rows
n <- 5L
K <- as.integer(rows / n)

make <- function(K, seed = 1L) {
  set.seed(seed)
  N <- K * n
  d <- data.frame(id = rep(seq_len(K), each = n), x1 = rnorm(N), x2 = rnorm(N),
                  x3 = rnorm(N), x4 = runif(N))
  d$y <- 1 + d$x1 - 0.5 * d$x2 + 0.2 * d$x3 + rep(rnorm(K), each = n) + rnorm(N)
  d$row <- seq_len(N)
  d$t <- rep(0:(n - 1L), K)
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
med <- function(l, f) median(vapply(l, `[[`, 0, f))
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
# A fit of `cs` (with the times for "ar1"); the call names the data, which
# a fit over shards sends to the workers with its plan.
fit_cs <- function(cs, data, ...) {
  if (cs == "ar1") orbek(fo, data = data, id = id, corstr = cs, start = b0, time = t, ...)
  else orbek(fo, data = data, id = id, corstr = cs, start = b0, ...)
}
# The round trips of the passes of one fit over resident shards (the
# requests "pass" and "probe" sent to each worker, the last quasi-likelihood
# pass included), per iteration.
trips_of <- function(cs, shards) {
  count <- 0L
  ns <- asNamespace("orbek")
  send <- get("node_send", ns)
  unlockBinding("node_send", ns)
  assign("node_send", function(node, fun, args, tag) {
    if (args[[1L]]$what %in% c("pass", "probe")) count <<- count + 1L
    send(node, fun, args, tag)
  }, envir = ns)
  on.exit({
    assign("node_send", send, envir = ns)
    lockBinding("node_send", ns)
  })
  fit <- fit_cs(cs, shards)
  count / length(cl) / fit$iterations
}
for (cs in c("independence", "exchangeable", "ar1")) {
  mem <- lapply(seq_len(reps), function(r)
    timed(fit_cs(cs, d, control = ctl, verbose = TRUE)))
  shards <- orbek_shards(aligned, cl)
  first <- timed(fit_cs(cs, shards, verbose = TRUE))
  sh <- lapply(seq_len(reps), function(r) timed(fit_cs(cs, shards, verbose = TRUE)))
  cat(sprintf(paste("%-13s per iteration: in memory %.3f s, over shards %.3f s (ratio %.2f);",
                    "whole call %.2f s / %.2f s (ratio %.2f); the first fit of the shards",
                    "(sending them) %.2f s; %.1f round trips of passes per iteration\n"),
              cs, med(mem, "per_iter"), med(sh, "per_iter"),
              med(sh, "per_iter") / med(mem, "per_iter"), med(mem, "total"), med(sh, "total"),
              med(sh, "total") / med(mem, "total"), first$total, trips_of(cs, shards)))
  m <- mem[[1L]]$fit
  s <- sh[[1L]]$fit
  u <- fit_cs(cs, orbek_shards(uneven))
  cat(sprintf(paste("%-13s digits of agreement: block boundaries: coef %s, robust vcov %s",
                    "(identical: %s); uneven shards: coef %.1f, robust vcov %.1f\n"),
              cs, format(digits(coef(m), coef(s))), format(digits(m$robust.vcov, s$robust.vcov)),
              identical(coef(m), coef(s)) && identical(m$robust.vcov, s$robust.vcov),
              digits(coef(m), coef(u)), digits(m$robust.vcov, u$robust.vcov)))
}

# A pass's round trip beyond the workers' compute, on the shards that the
# last fit left resident: each worker runs the pass over its shards and
# answers with the sums and its own seconds; the round trip (the request,
# the answers, the driver's fold of the sums) less the slowest worker's
# seconds, per trip, through orbek's own requests.
now <- function() as.numeric(Sys.time())
worker_pass <- function(set, arg) {
  store <- orbek:::shard_store
  slots <- grep(paste0("^shard ", set, " "), ls(store), value = TRUE)
  t0 <- as.numeric(Sys.time())
  sums <- lapply(slots, function(sl) orbek:::shard_compute("pass", arg, store[[sl]]$cols))
  list(sums = sums, seconds = as.numeric(Sys.time()) - t0)
}
# (The shards resident now are those of the "ar1" fit, s; the residual
# pass first, so that the search's passes read its residuals, as in a fit.)
beta <- unname(coef(s))
code <- match("ar1", c("independence", "exchangeable", "ar1"))
passes <- list(residual = list(kind = 0L), cluster = list(kind = 1L, param = s$alpha),
               "search values at 20 points" = list(kind = 4L,
                                                   param = seq(-0.5, 0.9, length.out = 20L)),
               "search, one whole evaluation" = list(kind = 5L, param = 0.3),
               "search, screening statistics" = list(kind = 6L))
for (nm in names(passes)) {
  arg <- c(passes[[nm]], list(beta = beta, family = 1L, corr = code, scale = s$scale,
                              threads = NULL))
  arg$param <- arg$param %||% 0
  join <- if (arg$kind == 6L) orbek:::screen_join else orbek:::fold_blocks
  trips <- t(vapply(seq_len(20L), function(i) {
    tag <- orbek:::next_tag()
    t0 <- now()
    for (node in cl) orbek:::node_send(node, worker_pass, list(shards$set, arg), tag)
    answers <- lapply(cl, orbek:::node_receive, tag)
    join(unlist(lapply(answers, `[[`, "sums"), recursive = FALSE))
    c(now() - t0, max(vapply(answers, `[[`, 0, "seconds")))
  }, numeric(2)))
  settings <- list(kind = arg$kind, beta = beta, param = arg$param, moment_dim = 0L,
                   scale = s$scale, rescale = 1, family = 1L, corr = code, threads = NULL)
  runner <- orbek:::shard_runner(shards)
  via <- vapply(seq_len(20L), function(i) {
    t0 <- now()
    join(runner$call("pass", settings))
    now() - t0
  }, 0)
  cat(sprintf(paste("\n%s pass: round trip %.1f ms, the slowest worker's compute %.1f ms,",
                    "beyond compute %.2f ms; through the fit's runner %.1f ms (medians of 20",
                    "trips)"),
              nm, 1000 * median(trips[, 1L]), 1000 * median(trips[, 2L]),
              1000 * median(trips[, 1L] - trips[, 2L]), 1000 * median(via)))
}
trip <- vapply(seq_len(50L), function(i)
  system.time(parallel::clusterCall(cl, function() NULL))[["elapsed"]], 0)
cat(sprintf("\nround trip of an empty call to %d workers: median %.2f ms\n", workers,
            1000 * median(trip)))
parallel::stopCluster(cl)
rm(d, aligned, uneven, shards, mem, sh, first)
invisible(gc())

# The table in a database, each fit in a fresh process; VmHWM of that process.
child <- function(args) {
  out <- system2(file.path(R.home("bin"), "Rscript"),
                 c(shQuote(file.path(here, "bench_shards_child.R")), shQuote(args)),
                 stdout = TRUE)
  suppressWarnings(as.numeric(strsplit(trimws(out[length(out)]), " +")[[1L]]))
}
report <- function(db, k, m, s, w) {
  cat(sprintf(paste("  %s, %g rows: per iteration in memory %.3f s, streamed %.3f s",
                    "(ratio %.1f), on %d workers %.3f s (ratio %.1f);",
                    "whole call %.1f / %.1f / %.1f s; peak RSS %.0f / %.0f / %.0f MB",
                    "(driver; each worker of the last %.0f MB)\n"),
              db, k * n, m[1L], s[1L], s[1L] / m[1L], workers, w[1L], w[1L] / m[1L],
              m[2L], s[2L], w[2L], m[3L], s[3L], w[3L], w[4L]))
}
small <- function(db, k, s) {
  cat(sprintf("  %s, %g rows: streamed %.3f s per iteration, peak RSS %.0f MB\n",
              db, k * n, s[1L], s[3L]))
}
cat("\nDatabases, exchangeable (each fit in a fresh R process):\n")
Kd <- as.integer(db_rows / n)
if (Kd > 0L && requireNamespace("RSQLite", quietly = TRUE)) {
  db <- tempfile(fileext = ".sqlite")
  fill <- function(path, d) {
    unlink(path)
    con <- DBI::dbConnect(RSQLite::SQLite(), path)
    DBI::dbWriteTable(con, "t", d, overwrite = TRUE)
    DBI::dbExecute(con, "CREATE INDEX t_id ON t (id)")
    DBI::dbDisconnect(con)
  }
  fill(db, make(Kd %/% 10L))
  small("SQLite", Kd %/% 10L, child(c("sqlite", db, Kd %/% 10L, "stream", workers)))
  fill(db, make(Kd))
  report("SQLite", Kd, child(c("sqlite", db, Kd, "memory", workers)),
         child(c("sqlite", db, Kd, "stream", workers)),
         child(c("sqlite", db, Kd, "workers", workers)))
  unlink(db)
}
if (Kd > 0L && requireNamespace("RPostgreSQL", quietly = TRUE)) {
  source(file.path(here, "..", "tests", "testthat", "helper-postgres.R"))
  pg <- start_postgres()
  if (is.null(pg)) {
    cat("  PostgreSQL: no server could be started\n")
  } else {
    fill <- function(d) {
      con <- DBI::dbConnect(RPostgreSQL::PostgreSQL(), host = pg$host, user = pg$user,
                            dbname = "postgres")
      DBI::dbWriteTable(con, "t", d, row.names = FALSE, overwrite = TRUE)
      DBI::dbExecute(con, 'CREATE INDEX t_id ON "t" ("id")')
      DBI::dbDisconnect(con)
    }
    where <- c(pg$host, pg$user)
    fill(make(Kd %/% 10L))
    small("PostgreSQL", Kd %/% 10L, child(c("postgres", where, Kd %/% 10L, "stream", workers)))
    fill(make(Kd))
    report("PostgreSQL", Kd, child(c("postgres", where, Kd, "memory", workers)),
           child(c("postgres", where, Kd, "stream", workers)),
           child(c("postgres", where, Kd, "workers", workers)))
    pg$stop()
  }
}
