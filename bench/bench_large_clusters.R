# One cluster of n = 1e4, 1e5 and 1e6 rows under every working correlation
# whose inverse has a closed form or a band: time of the orbek() fit (median
# of `reps` runs in one process) and its peak memory, each size and model in
# a fresh Rscript that builds the data, resets its peak resident set size
# (writing 5 to /proc/self/clear_refs), fits, and reports VmHWM less its
# resident size before the fit (MB).  glm() on the same data for scale.
# The data: y = x + AR(1) errors of lag-one correlation 0.5 (times 0, 1, ...),
# fitted without an intercept (y ~ x - 1 with mean 1 + x), so that the
# residuals of the one cluster share a mean and every model has a
# correlation to estimate.  (The equicorrelation estimating function of
# one such cluster has no root in the range: those fits stop with that
# error, alpha NaN below, after a search of 67 evaluations, whose time and
# memory are reported.)  Clusters of more than 2048 rows take the
# structured products of the cluster pass (see kStructuredRows in
# src/correlation/partitioned.h), linear in n.
#
#   R_LIBS=build/R-lib Rscript bench/bench_large_clusters.R [reps] [sizes]
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1L]) else 3L
sizes <- if (length(args) >= 2L) as.numeric(strsplit(args[2L], ",")[[1L]]) else c(1e4, 1e5, 1e6)
models <- c("glm", "independence", "exchangeable", "ar1", "ar1.gaussian", "ar1.quadratic",
            "equicorrelation", "equicorrelation.raw")

child <- function(n, model, reps) {
  code <- sprintf('
suppressPackageStartupMessages(library(orbek))
set.seed(1)
n <- %.0f
d <- data.frame(id = 1, t = seq_len(n) - 1, x = rnorm(n))
d$y <- 1 + d$x + as.numeric(stats::filter(rnorm(n), 0.5, method = "recursive"))
model <- "%s"
fit <- function() if (model == "glm") stats::glm(y ~ x - 1, data = d) else
  tryCatch(suppressWarnings(orbek(y ~ x - 1, data = d, id = id, time = t, corstr = model,
                                  control = orbek.control(threads = 1))),
           error = function(e) list(alpha = NaN))
status <- function(key) {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", s[startsWith(s, key)])) / 1024
}
invisible(gc())
writeLines("5", "/proc/self/clear_refs")
before <- status("VmRSS:")
f <- fit()
peak <- status("VmHWM:") - before
times <- replicate(%d, system.time(fit())[["elapsed"]])
a <- if (model == "glm") NA else f$alpha
cat(median(times), peak, a, "\\n")', n, model, reps)
  file <- tempfile(fileext = ".R")
  writeLines(code, file)
  on.exit(unlink(file))
  out <- system2(file.path(R.home("bin"), "Rscript"), file, stdout = TRUE, stderr = FALSE)
  v <- suppressWarnings(as.numeric(strsplit(utils::tail(out, 1L), " ")[[1L]]))
  if (length(v) != 3L) v <- c(NA, NA, NA)
  v
}

rows <- list()
for (model in models) for (n in sizes) {
  v <- child(n, model, reps)
  rows[[length(rows) + 1L]] <- data.frame(model = model, n = format(n, scientific = TRUE),
                                          seconds = signif(v[1L], 3), peak_MB = round(v[2L]),
                                          alpha = signif(v[3L], 4))
}
out <- do.call(rbind, rows)
print(out, row.names = FALSE)
