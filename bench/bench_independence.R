# Times a Gaussian independence fit through orbek_engine against glm.fit on
# the same 100,000 rows, alternating the two in one R process, and prints the
# medians and their ratio.  Run: Rscript bench/bench_independence.R [reps]
library(orbek)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args)) as.integer(args[1]) else 15L
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "make_data.R"))

d <- make_bench_data()
fits <- list(
  orbek = function() engine_fit(d, corr = 1L),
  glm.fit = function() stats::glm.fit(d$X, d$y, family = stats::gaussian())
)
# Same answer first: the benchmark compares equal work.
stopifnot(isTRUE(all.equal(engine_fit(d)$beta, unname(fits$glm.fit()$coefficients),
                           tolerance = 1e-8)))
times <- matrix(NA_real_, reps, length(fits), dimnames = list(NULL, names(fits)))
for (r in seq_len(reps)) for (f in names(fits)) {
  gc(FALSE)
  times[r, f] <- system.time(fits[[f]]())[["elapsed"]]
}
med <- apply(times, 2, stats::median)
cat(sprintf("data: %d clusters of 5, %d coefficients, %d repetitions\n",
            length(unique(d$id)), ncol(d$X), reps))
cat(sprintf("median seconds: orbek %.4f  glm.fit %.4f  ratio orbek/glm.fit %.2f\n",
            med["orbek"], med["glm.fit"], med["orbek"] / med["glm.fit"]))
