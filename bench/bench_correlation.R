# Times Gaussian fits under the exchangeable (2), first-order Markov (3),
# unstructured (6) and equicorrelation (7) working correlations through
# orbek_engine on the 20,000-cluster data set, interleaving the codes in one
# R process, and prints the medians and their ratios to code 2.
# Target: a code-7 fit costs at most 3 times a code-2 fit.
#
#   Rscript bench/bench_correlation.R [reps] [baseline.so]
#
# With a second argument, the shared object of another build of the package
# (for instance src/orbek.so of a checkout before a change) is loaded beside
# the installed one; every fit then runs in both, the results must be
# identical to the last bit, and the medians of both builds are printed.
library(orbek)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1]) else 15L
baseline <- if (length(args) >= 2L) args[2] else NULL
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "make_data.R"))

# As the front end fits: started from the glm() coefficients, with the
# root-search settings of its defaults: grid 0.02, 0.04, ..., 0.98 (49
# points), second secant point 0.01 away, tolerance 1e-8 (1e-6 for the
# equicorrelation function, whose difference quotients leave rounding noise
# above 1e-8 on this many clusters).
corr_fit <- function(d, code, dll) {
  T <- max(d$time) + 1
  engine_fit(d, corr = code, start = d$start,
             alpha_length = if (code == 6L) T * T else 1L, grid = c(0.02, 1),
             grid_n = 49L, secant_tol = if (code == 7L) 1e-6 else 1e-8, package = dll)
}

d <- make_bench_data()
d$start <- unname(stats::glm.fit(d$X, d$y)$coefficients)
codes <- c(2L, 3L, 6L, 7L)
builds <- "orbek"
if (!is.null(baseline)) {
  # A second copy under its own name, so that both can be loaded at once.
  copy <- file.path(tempdir(), paste0("orbek_baseline", .Platform$dynlib.ext))
  stopifnot(file.copy(baseline, copy, overwrite = TRUE))
  dyn.load(copy)
  builds <- c("orbek_baseline", "orbek")
}

for (code in codes) {
  f <- corr_fit(d, code, "orbek")
  if (f$iter >= 50L || !all(is.finite(f$alpha)) || !all(is.finite(f$beta)))
    stop(sprintf("code %d did not converge (%d iterations, alpha %s)", code, f$iter,
                 format(f$alpha[1])))
  if (!is.null(baseline) && !identical(f, corr_fit(d, code, "orbek_baseline")))
    stop(sprintf("code %d: the two builds give different results", code))
}

labels <- as.vector(outer(paste0("code ", codes), builds, paste, sep = " / "))
times <- matrix(NA_real_, reps, length(labels), dimnames = list(NULL, labels))
for (r in seq_len(reps)) for (code in codes) for (b in builds) {
  gc(FALSE)
  times[r, paste0("code ", code, " / ", b)] <-
    system.time(corr_fit(d, code, b))[["elapsed"]]
}
med <- apply(times, 2, stats::median)

cat(sprintf("data: %d clusters of 5, %d coefficients, %d repetitions\n",
            length(unique(d$id)), ncol(d$X), reps))
for (b in builds) {
  m <- med[paste0("code ", codes, " / ", b)]
  cat(sprintf("%s: median seconds %s\n", if (b == "orbek") "installed" else "baseline",
              paste(sprintf("code %d %.4f", codes, m), collapse = "  ")))
  cat(sprintf("%s: ratio to code 2 %s\n", if (b == "orbek") "installed" else "baseline",
              paste(sprintf("code %d %.2f", codes, m / m[1]), collapse = "  ")))
}
m7 <- med["code 7 / orbek"] / med["code 2 / orbek"]
cat(sprintf("target code 7 <= 3 x code 2: %s (%.2f)\n", if (m7 <= 3) "met" else "NOT met", m7))
