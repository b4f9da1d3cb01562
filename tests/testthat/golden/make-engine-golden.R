# Writes golden/engine.txt from the installed engine.  Run from
# tests/testthat:  Rscript golden/make-engine-golden.R
# The file pins the engine's outputs bit for bit; regenerate it only for a
# deliberate change of the engine's results, and say which cases moved.
library(orbek)
source("helper-data.R")
source("helper-engine.R")
source("helper-golden.R")
data <- golden_data()
cases <- golden_cases()
lines <- character()
for (i in seq_len(nrow(cases))) {
  cs <- cases[i, ]
  ds <- data[[cs$data]]
  start <- golden_start(ds, cs$family)
  out <- tryCatch(golden_run(ds, cs$family, cs$corr, start), error = function(e) e)
  lines <- c(lines, sprintf("%s start %d %s", cs$case, seq_along(start),
                            sprintf("%.17g", start)))
  if (inherits(out, "error")) {
    lines <- c(lines, sprintf("%s error 1 %s", cs$case, conditionMessage(out)))
  } else {
    lines <- c(lines, golden_lines(cs$case, out))
  }
}
writeLines(lines, "golden/engine.txt")
