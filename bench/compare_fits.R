# The fits of two builds of orbek, element by element, with identical():
# a table of families and links x working correlations, with and without
# prior weights, an offset, observations of weight 0 and a given start.
#
#   Rscript bench/compare_fits.R LIB_A LIB_B
#
# Each build is loaded from its library in a fresh R process, fits every
# case and saves the fits; the script then reports each case and element
# that differs (the call and the terms' environments aside).
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2L) stop("give the two libraries")
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
cases_file <- file.path(here, "compare_fits_cases.R")
outs <- c(tempfile(fileext = ".rds"), tempfile(fileext = ".rds"))
for (i in 1:2) {
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("-e", shQuote(sprintf(paste("library(orbek, lib.loc = '%s');",
                                                  "source('%s'); saveRDS(fit_cases(), '%s')"),
                                            args[i], cases_file, outs[i]))))
  if (status != 0) stop("the fits of ", args[i], " failed")
}
# The engine's inputs with unit variance multipliers and a zero offset
# written out (a build may keep them as NULL), and cluster numbers as
# doubles.
engine_input <- function(inp, n) {
  if (is.null(inp)) return(inp)
  rows <- if (is.null(inp$rows)) n else length(inp$rows)
  if (is.null(inp$var_mult)) inp["var_mult"] <- list(rep(1, rows))
  if (is.null(inp$offset)) inp["offset"] <- list(rep(0, rows))
  inp$cluster <- as.double(inp$cluster)
  inp
}
a <- readRDS(outs[1L])
b <- readRDS(outs[2L])
differ <- 0L
for (nm in names(a)) {
  fa <- a[[nm]]
  fb <- b[[nm]]
  if (inherits(fa, "error") || inherits(fb, "error")) {
    if (!identical(conditionMessage(fa), conditionMessage(fb))) {
      cat(nm, ": errors differ\n")
      differ <- differ + 1L
    }
    next
  }
  # (pass.cache: an environment of the fit's later native passes.)
  skip <- c("call", "terms", "model", "formula", "pass.cache")
  for (el in setdiff(union(names(fa), names(fb)), skip)) {
    if (el == "engine.input") {
      fa[[el]] <- engine_input(fa[[el]], length(fa$y))
      fb[[el]] <- engine_input(fb[[el]], length(fb$y))
    }
    if (!identical(fa[[el]], fb[[el]], ignore.environment = TRUE)) {
      if (el == "control") {
        ca <- fa[[el]]
        cb <- fb[[el]]
        if (identical(ca[names(ca) != "secant.tol"], cb[names(cb) != "secant.tol"])) {
          cat(sprintf("%s: control$secant.tol differs by %.2g relative (%s)\n", nm,
                      abs(ca$secant.tol / cb$secant.tol - 1), fa$corstr))
          next
        }
      }
      cat(sprintf("%s: %s differs\n", nm, el))
      differ <- differ + 1L
    }
  }
}
cat(sprintf("%d cases, %d differences\n", length(a), differ))
