# Times every covariance type and diagnostic of a fit, computed together in
# one native pass at the fitted model, against the fit itself (orbek()), on
# 200,000 clusters of 5 with 5 coefficients, alternating the two in one R
# process; prints the medians and their ratio for each working correlation.
# Also times the user-level calls that give the same results one by one
# (vcov() of the four corrected types and influence()).
# Run: Rscript bench/bench_inference.R [reps] [clusters] [threads]
# (threads: option "orbek.threads", the default of orbek.control(threads = )).
library(orbek)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1]) else 5L
clusters <- if (length(args) >= 2L) as.integer(args[2]) else 200000L
if (length(args) >= 3L) options(orbek.threads = as.integer(args[3]))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "make_data.R"))

d <- make_bench_data(clusters)
df <- data.frame(y = d$y, x1 = d$X[, 2], x2 = d$X[, 3], x3 = d$X[, 4], x4 = d$X[, 5],
                 id = d$id, time = d$time)
f <- y ~ x1 + x2 + x3 + x4
corrected <- c("mancl-derouen", "kauermann-carroll", "fay-graubard", "jackknife")

# Every variance type and diagnostic in one pass: leverages, the four
# corrected covariances, one-step deletions and Cook's distances.
everything <- function(fit) {
  orbek:::fit_pass(fit, "bench", leverage = TRUE, corrected = TRUE, kauermann = TRUE,
                   fay_graubard = TRUE)
}
one_by_one <- function(fit) {
  for (type in corrected) vcov(fit, type)
  influence(fit)
}

cat(sprintf("data: %d clusters of 5, %d coefficients, %d repetitions, %d thread(s)\n",
            clusters, ncol(d$X), reps, orbek.control()$threads))
for (cs in c("independence", "exchangeable")) {
  fit <- orbek(f, data = df, id = id, corstr = cs)
  # Same answer first: the pass gives the fit's robust covariance exactly.
  p <- ncol(d$X)
  stopifnot(identical(matrix(everything(fit)$robust, p, p), unname(fit$robust.vcov)))
  times <- matrix(NA_real_, reps, 3L, dimnames = list(NULL, c("fit", "all", "one.by.one")))
  for (r in seq_len(reps)) {
    gc(FALSE)
    times[r, "fit"] <- system.time(fit <- orbek(f, data = df, id = id, corstr = cs))[["elapsed"]]
    gc(FALSE)
    times[r, "all"] <- system.time(everything(fit))[["elapsed"]]
    gc(FALSE)
    times[r, "one.by.one"] <- system.time(one_by_one(fit))[["elapsed"]]
  }
  med <- apply(times, 2, stats::median)
  cat(sprintf(paste("%-13s median seconds: fit %.3f  every type and diagnostic %.3f",
                    "(ratio %.2f)  one by one %.3f (ratio %.2f)\n"),
              cs, med["fit"], med["all"], med["all"] / med["fit"], med["one.by.one"],
              med["one.by.one"] / med["fit"]))
}
