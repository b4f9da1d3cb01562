# Times orbek() fits under corstr = "equicorrelation" against the same fits
# under "exchangeable" on data sets whose clusters have many different sizes
# or are large, interleaving the two in one R process, and prints the medians
# and their ratios.  Every fit uses the default control.
# Targets: 20 clusters of sizes 100, ..., 119 and 200 clusters of sizes
# 1, ..., 200 each at most 20 times "exchangeable".  Single clusters of 200,
# 400 and 1000 observations are timed for the record (fewer repetitions).
#
#   Rscript bench/bench_equicorr_sizes.R [reps] [large_reps]
library(orbek)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1]) else 7L
large_reps <- if (length(args) >= 2L) as.integer(args[2]) else 3L

# Gaussian response with a cluster effect (intra-cluster correlation about
# 0.3) and two covariates; cluster k has sizes[k] rows.  A single cluster
# has the effect 1 and is fitted without an intercept, which would absorb it
# (and leave residuals whose correlation is -1/(n - 1), at the edge of the
# range).
sized_data <- function(sizes, seed) {
  set.seed(seed)
  id <- rep(seq_along(sizes), sizes)
  n <- length(id)
  x1 <- stats::rnorm(n)
  x2 <- stats::runif(n)
  effect <- if (length(sizes) > 1L) stats::rnorm(length(sizes), sd = sqrt(0.3)) else 1
  u <- rep(effect, sizes)
  data.frame(id = id, x1 = x1, x2 = x2,
             y = 1 + 0.5 * x1 - 0.3 * x2 + u + stats::rnorm(n, sd = sqrt(0.7)))
}

fit <- function(d, corstr) {
  f <- if (length(unique(d$id)) > 1L) y ~ x1 + x2 else y ~ x1 + x2 - 1
  suppressWarnings(orbek(f, data = d, id = id, corstr = corstr))
}

time_pair <- function(d, reps) {
  t <- matrix(NA_real_, reps, 2L, dimnames = list(NULL, c("exchangeable", "equicorrelation")))
  for (r in seq_len(reps)) for (s in colnames(t)) {
    gc(FALSE)
    t[r, s] <- system.time(fit(d, s))[["elapsed"]]
  }
  apply(t, 2, stats::median)
}

# A fit to a single cluster rests on one draw of its errors and often breaks
# down in the root search; the seed of those sets is one with which the fits
# of all three sizes converge.
sets <- list(
  list(label = "20 clusters of sizes 100-119", sizes = 100:119, seed = 20261242L,
       reps = reps, target = 20),
  list(label = "200 clusters of sizes 1-200", sizes = 1:200, seed = 20261422L,
       reps = reps, target = 20),
  list(label = "one cluster of 200", sizes = 200L, seed = 5L, reps = large_reps, target = NA),
  list(label = "one cluster of 400", sizes = 400L, seed = 5L, reps = large_reps, target = NA),
  list(label = "one cluster of 1000", sizes = 1000L, seed = 5L, reps = large_reps, target = NA))

cat(sprintf("median seconds over the repetitions (orbek %s)\n", utils::packageVersion("orbek")))
for (s in sets) {
  d <- sized_data(s$sizes, s$seed)
  f <- fit(d, "equicorrelation")
  m <- time_pair(d, s$reps)
  ratio <- m[["equicorrelation"]] / m[["exchangeable"]]
  verdict <- if (is.na(s$target)) "" else
    sprintf("  target <= %g: %s", s$target, if (ratio <= s$target) "met" else "NOT met")
  cat(sprintf("%-30s exchangeable %8.4f  equicorrelation %8.4f  ratio %7.2f  (alpha %.4f, %d reps)%s\n",
              s$label, m[["exchangeable"]], m[["equicorrelation"]], ratio, f$alpha,
              s$reps, verdict))
}
