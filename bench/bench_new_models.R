# Times orbek() fits under the working correlations "fixed", "stationary"
# and "nested" against "exchangeable", and "nonstationary" against
# "unstructured", on the benchmark data (clusters of 5, times 0..4) with
# K = 20,000 and 200,000 clusters, the models interleaved in one R process;
# prints the medians, the iterations and the ratios to the reference model.
# Targets: ratios at most 1.5.
#
#   Rscript bench/bench_new_models.R [reps] [threads]
#
# Every fit starts from the same coefficients (the glm() fit), so that the
# times are those of the correlated fit.  "fixed" is given the exchangeable
# matrix of the exchangeable fit's alpha; "nested" has two classes (of 2
# and 3 pupils, in either order) or one class of 5 per cluster;
# "stationary" and "nonstationary" have M = 2 (M-dependent) and the
# default M = 4.
library(orbek)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1]) else 5L
threads <- if (length(args) >= 2L) as.integer(args[2]) else 1L
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "make_data.R"))

models <- list(
  exchangeable = list(corstr = "exchangeable"),
  fixed = list(corstr = "fixed"),
  stationary = list(corstr = "stationary"),
  "stationary M = 2" = list(corstr = "stationary", M = 2),
  nested = list(corstr = "nested", nest = quote(class)),
  unstructured = list(corstr = "unstructured"),
  nonstationary = list(corstr = "nonstationary"),
  "nonstationary M = 2" = list(corstr = "nonstationary", M = 2))
reference <- c(fixed = "exchangeable", stationary = "exchangeable",
               "stationary M = 2" = "exchangeable", nested = "exchangeable",
               nonstationary = "unstructured", "nonstationary M = 2" = "unstructured")

for (K in c(20000L, 200000L)) {
  b <- make_bench_data(clusters = K)
  d <- data.frame(y = b$y, x1 = b$X[, 2], x2 = b$X[, 3], x3 = b$X[, 4], x4 = b$X[, 5],
                  id = b$id, time = b$time)
  layout <- rep(sample(3L, K, replace = TRUE), each = 5L)
  first <- ifelse(layout == 1L, d$time < 2, ifelse(layout == 2L, d$time < 3, TRUE))
  d$class <- d$id * 2 + ifelse(first, 0, 1)
  start <- unname(stats::glm.fit(b$X, b$y)$coefficients)
  control <- orbek.control(threads = threads)
  ex <- orbek(y ~ x1 + x2 + x3 + x4, data = d, id = id, time = time,
              corstr = "exchangeable", start = start, control = control)
  R <- matrix(ex$alpha, 5, 5)
  diag(R) <- 1
  fit <- function(m) {
    args <- c(list(y ~ x1 + x2 + x3 + x4, data = d, id = quote(id), time = quote(time),
                   start = start, control = control), m)
    if (identical(m$corstr, "fixed")) args$R <- R
    do.call(orbek, args)
  }
  # Warm up, fail early, and keep the iterations: a model that converges in
  # more iterations costs more for that reason alone, so the table also
  # gives the ratio per iteration.
  iters <- vapply(models, function(m) fit(m)$iterations, 0L)
  times <- matrix(NA_real_, reps, length(models), dimnames = list(NULL, names(models)))
  for (r in seq_len(reps)) for (nm in names(models)) {
    gc(FALSE)
    times[r, nm] <- system.time(fit(models[[nm]]))[["elapsed"]]
  }
  med <- apply(times, 2, stats::median)
  cat(sprintf("\nK = %d clusters of 5, %d thread(s), median of %d fits (seconds):\n", K,
              threads, reps))
  for (nm in names(models)) {
    ref <- reference[nm]
    ratio <- if (is.na(ref)) ""
      else sprintf("   ratio to %s %.2f (per iteration %.2f)", ref, med[[nm]] / med[[ref]],
                   (med[[nm]] / iters[[nm]]) / (med[[ref]] / iters[[ref]]))
    cat(sprintf("  %-22s %7.3f  %2d iterations%s\n", nm, med[[nm]], iters[[nm]], ratio))
  }
}
