# One fit of bench_shards.R's database table in a fresh R process: read into
# memory, streamed in key ranges of 20,000 clusters in this process, or
# resident on `workers` PSOCK workers (one key range each).  Prints the
# median seconds per iteration, the seconds of the whole call, the peak
# resident memory (MB) of this process and the largest of the workers'.
#
#   Rscript bench/bench_shards_child.R sqlite path clusters memory|stream|workers workers
#   Rscript bench/bench_shards_child.R postgres host user clusters memory|stream|workers workers
library(orbek)
args <- commandArgs(trailingOnly = TRUE)
pg <- args[1] == "postgres"
at <- if (pg) 4L else 3L
K <- as.integer(args[at])
how <- args[at + 1L]
workers <- as.integer(args[at + 2L])
fo <- y ~ x1 + x2 + x3 + x4
# (The coefficients of bench_shards.R's data: every way of reading the
# table makes the same iterations.)
b0 <- c(1, 1, -0.5, 0.2, 0)
# (The opener carries its arguments: a worker of a cluster calls it too.)
open <- if (pg) {
  local({
    host <- args[2]
    user <- args[3]
    function() DBI::dbConnect(RPostgreSQL::PostgreSQL(), host = host, user = user,
                              dbname = "postgres")
  })
} else {
  local({
    path <- args[2]
    function() DBI::dbConnect(RSQLite::SQLite(), path)
  })
}
secs <- numeric()
keep <- function(m) {
  txt <- trimws(conditionMessage(m))
  s <- regmatches(txt, regexpr("[0-9.]+ s$", txt))
  if (length(s)) secs <<- c(secs, as.numeric(sub(" s$", "", s)))
  invokeRestart("muffleMessage")
}
hwm <- function() {
  status <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", grep("^VmHWM", status, value = TRUE))) / 1024
}
cl <- NULL
t0 <- proc.time()[["elapsed"]]
data <- switch(how,
  memory = {
    con <- open()
    d <- DBI::dbGetQuery(con, 'SELECT * FROM "t" ORDER BY "id", "row"')
    DBI::dbDisconnect(con)
    d
  },
  stream = orbek_shards(orbek_dbi_shards(open, "t", "id", c(seq(1, K, by = 20000), K + 1),
                                         order = c("id", "row"))),
  workers = {
    cl <- parallel::makePSOCKcluster(workers)
    invisible(parallel::clusterEvalQ(cl, library(orbek)))
    t0 <- proc.time()[["elapsed"]]
    orbek_shards(orbek_dbi_shards(open, "t", "id",
                                  unique(round(seq(1, K + 1, length.out = workers + 1L))),
                                  order = c("id", "row")), cl)
  })
fit <- withCallingHandlers(orbek(fo, data = data, id = id, corstr = "exchangeable", start = b0,
                                 verbose = TRUE), message = keep)
total <- proc.time()[["elapsed"]] - t0
worker_hwm <- if (!is.null(cl)) max(unlist(parallel::clusterCall(cl, hwm))) else NA
if (!is.null(cl)) parallel::stopCluster(cl)
cat(median(secs), total, hwm(), worker_hwm, "\n")
