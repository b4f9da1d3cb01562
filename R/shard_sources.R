# shard_sources.R -- the data of a fit as an ordered list of shards, each
# holding whole clusters, and where each shard lives.
#
# A shard is a data frame, a file (.rds or .csv) or a function of no
# arguments that returns one (a loading function; orbek_dbi_shards() makes
# one per key range of a database table).  On a `parallel` cluster every
# shard is loaded once by the worker that holds it and stays resident there
# for the passes of a fit (shard i on worker (i - 1) %% length(cluster) + 1);
# without a cluster the shards are read in the driver's process, a loading
# function or a file again at every pass, so that only one shard is in memory
# at a time.

orbek_shards <- function(shards, cluster = NULL) {
  if (is.data.frame(shards) || !is.list(shards) || !length(shards))
    stop("'shards' must be a non-empty list of data frames, file names or loading functions",
         call. = FALSE)
  for (i in seq_along(shards)) {
    s <- shards[[i]]
    ok <- is.data.frame(s) || is.function(s) ||
      (is.character(s) && length(s) == 1L && !is.na(s))
    if (!ok)
      stop(sprintf("shard %d must be a data frame, a file name or a loading function, not %s",
                   i, class(s)[1L]), call. = FALSE)
  }
  if (!is.null(cluster) && !inherits(cluster, "cluster"))
    stop("'cluster' must be a cluster of the 'parallel' package (parallel::makeCluster()) or NULL",
         call. = FALSE)
  # (The shard set's name, under which its workers keep its shards: of
  # this process, its time and its count.)
  shard_counter$n <- shard_counter$n + 1
  set <- sprintf("%d.%.0f.%.0f", Sys.getpid(), 1e6 * as.numeric(Sys.time()), shard_counter$n)
  structure(list(sources = shards, cluster = cluster,
                 worker = if (!is.null(cluster))
                   (seq_along(shards) - 1L) %% length(cluster) + 1L,
                 set = set),
            class = "orbek_shards")
}

print.orbek_shards <- function(x, ...) {
  cat(sprintf("orbek_shards: %d shard(s), %s\n", length(x$sources),
              if (is.null(x$cluster)) "read in this process"
              else sprintf("on a cluster of %d worker(s)", length(x$cluster))))
  invisible(x)
}

# The data frame of a shard's source.
shard_frame <- function(source, i) {
  d <- tryCatch(
    if (is.data.frame(source)) source
    else if (is.function(source)) source()
    else if (grepl("\\.rds$", source, ignore.case = TRUE)) readRDS(source)
    else utils::read.csv(source, stringsAsFactors = FALSE),
    error = function(e) stop(sprintf("shard %d could not be read: %s", i, conditionMessage(e)),
                             call. = FALSE))
  if (!is.data.frame(d))
    stop(sprintf("shard %d: its source gives %s, not a data frame", i, class(d)[1L]),
         call. = FALSE)
  d
}

# Loading functions for the rows of a DBI table in key ranges: shard k holds
# the rows with breaks[k] <= key < breaks[k + 1], in the order of `order`
# (default: the key).  The statement quotes every identifier with
# DBI::dbQuoteIdentifier and binds the bounds as parameters.  `conn` is a
# DBI connection, or a function of no arguments that opens one (each shard
# then opens and closes its own, as a worker of a cluster must).
orbek_dbi_shards <- function(conn, table, key, breaks, columns = NULL, order = key) {
  if (!requireNamespace("DBI", quietly = TRUE))
    stop("orbek_dbi_shards() needs the DBI package", call. = FALSE)
  if (!is.character(table) || length(table) != 1L || is.na(table))
    stop("'table' must be one table name", call. = FALSE)
  if (!is.character(key) || length(key) != 1L || is.na(key))
    stop("'key' must be one column name", call. = FALSE)
  if (!is.numeric(breaks) || length(breaks) < 2L || anyNA(breaks) ||
      is.unsorted(breaks, strictly = TRUE))
    stop("'breaks' must be at least two increasing numbers (the key ranges' bounds)",
         call. = FALSE)
  if (!is.null(columns) && (!is.character(columns) || anyNA(columns)))
    stop("'columns' must be column names or NULL", call. = FALSE)
  if (!is.character(order) || anyNA(order))
    stop("'order' must be column names", call. = FALSE)
  opener <- if (is.function(conn)) conn
  if (is.null(opener) && !inherits(conn, "DBIConnection"))
    stop("'conn' must be a DBI connection or a function that opens one", call. = FALSE)
  lapply(seq_len(length(breaks) - 1L), function(k) {
    lo <- breaks[k]
    hi <- breaks[k + 1L]
    force(opener)
    function() {
      con <- if (is.null(opener)) conn else opener()
      if (!is.null(opener)) on.exit(DBI::dbDisconnect(con))
      q <- function(x) paste(DBI::dbQuoteIdentifier(con, x), collapse = ", ")
      # (RPostgreSQL numbers its placeholders and takes the values as its
      # third argument, as text: they are cast to double precision; the DBI
      # backends of today take `?` and `params`.)
      pg <- inherits(con, "PostgreSQLConnection")
      ph <- if (pg) c("CAST($1 AS double precision)", "CAST($2 AS double precision)")
            else c("?", "?")
      sql <- sprintf("SELECT %s FROM %s WHERE %s >= %s AND %s < %s ORDER BY %s",
                     if (is.null(columns)) "*" else q(columns), q(table),
                     q(key), ph[1L], q(key), ph[2L], q(order))
      # (A backend that reports a failed query by a warning fails here.)
      withCallingHandlers(
        if (pg) DBI::dbGetQuery(con, sql, list(format(lo, digits = 17, scientific = FALSE),
                                                format(hi, digits = 17, scientific = FALSE)))
        else DBI::dbGetQuery(con, sql, params = list(lo, hi)),
        warning = function(w) stop(conditionMessage(w), call. = FALSE))
    }
  })
}
