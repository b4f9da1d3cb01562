# One fit of bench_shards.R's SQLite table in a fresh R process: read into
# memory, or streamed in key ranges of 20,000 clusters.  Prints the median
# seconds per iteration and the peak resident memory (MB) of the process.
#
#   Rscript bench/bench_shards_child.R path clusters memory|stream
library(orbek)
args <- commandArgs(trailingOnly = TRUE)
path <- args[1]
K <- as.integer(args[2])
source <- args[3]
fo <- y ~ x1 + x2 + x3 + x4
open <- function() DBI::dbConnect(RSQLite::SQLite(), path)
secs <- numeric()
keep <- function(m) {
  txt <- trimws(conditionMessage(m))
  s <- regmatches(txt, regexpr("[0-9.]+ s$", txt))
  if (length(s)) secs <<- c(secs, as.numeric(sub(" s$", "", s)))
  invokeRestart("muffleMessage")
}
data <- if (source == "memory") {
  con <- open()
  d <- DBI::dbGetQuery(con, "SELECT * FROM t ORDER BY id, row")
  DBI::dbDisconnect(con)
  d
} else {
  orbek_shards(orbek_dbi_shards(open, "t", "id", c(seq(1, K, by = 20000), K + 1),
                                order = c("id", "row")))
}
fit <- withCallingHandlers(orbek(fo, data = data, id = id, corstr = "exchangeable",
                                 verbose = TRUE), message = keep)
status <- readLines("/proc/self/status")
hwm <- as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE)))
cat(median(secs), hwm / 1024, "\n")
