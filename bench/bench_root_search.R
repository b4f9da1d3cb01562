# The root search of the first-order Markov and equicorrelation models on
# simulated data: Gaussian responses, 50 clusters of 6 unit-spaced times,
# errors AR(1) (Markov models) or exchangeable (equicorrelation models) with
# correlation rho, `sets` data sets per rho.  For each model, rho and search
# ("bracket", the default, and "secant", the engine's grid scan and secant
# steps): the data sets fitted (converged, no warning), those without a root
# of the estimating function in the range at some iteration (the bracketing
# search's error), other failures, and the largest distance between the
# parameter and uniroot()'s root of the estimating function at the
# coefficients of the last iteration.  Not a timing: one run.
#
#   R_LIBS=build/R-lib Rscript bench/bench_root_search.R [sets]
suppressPackageStartupMessages(library(orbek))
skip_if_not_installed <- function(...) invisible()
source("tests/testthat/helper-root-search.R")

args <- commandArgs(TRUE)
sets <- if (length(args)) as.integer(args[1L]) else 10L
models <- c("ar1", "ar1.gaussian", "ar1.quadratic", "equicorrelation", "equicorrelation.raw")
rhos <- list(markov = c(-0.9, -0.5, 0, 0.5, 0.9, 0.95, 0.96, 0.98, 0.99, 0.995, 0.999),
             equi = c(-0.19, -0.1, 0, 0.5, 0.9, 0.95, 0.96, 0.98, 0.99, 0.995, 0.999))

one <- function(model, rho, search, seed) {
  kind <- if (startsWith(model, "ar1")) "ar" else "exchangeable"
  d <- correlated_data(50, 6, rho, kind, seed = seed)
  fit <- tryCatch(withCallingHandlers(
    orbek(y ~ x, data = d, id = id, time = t, corstr = model,
          control = orbek.control(search = search)),
    warning = function(w) invokeRestart("muffleWarning")), error = function(e) e)
  if (inherits(fit, "error"))
    return(c(ok = 0, no_root = grepl("has no root in the range", conditionMessage(fit)),
             distance = NA))
  ok <- fit$converged && !length(fit$warnings)
  dist <- tryCatch(root_distance(fit, model.matrix(~x, d)), error = function(e) NA)
  c(ok = ok, no_root = 0, distance = if (ok) dist else NA)
}

rows <- list()
for (model in models) {
  for (rho in rhos[[if (startsWith(model, "ar1")) "markov" else "equi"]]) {
    for (search in c("bracket", "secant")) {
      r <- vapply(seq_len(sets), function(s) one(model, rho, search, 1000 + s), numeric(3))
      rows[[length(rows) + 1L]] <- data.frame(
        model = model, rho = rho, search = search, fitted = sum(r["ok", ]),
        no_root = sum(r["no_root", ]), failed = sets - sum(r["ok", ]) - sum(r["no_root", ]),
        worst_distance = if (any(!is.na(r["distance", ])))
          signif(max(r["distance", ], na.rm = TRUE), 2) else NA)
    }
  }
}
out <- do.call(rbind, rows)
print(out, row.names = FALSE)
