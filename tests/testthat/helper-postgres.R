# A private PostgreSQL server for a test: initdb and pg_ctl from Debian's
# server packages, a data directory and a Unix socket in a fresh directory
# (no TCP port), trust authentication for the one local user.  As root the
# server runs as `nobody`, since PostgreSQL refuses to run as root.  Returns
# NULL when no server can be started; otherwise list(host, user, stop).
start_postgres <- function() {
  bins <- Sys.glob("/usr/lib/postgresql/*/bin")
  bin <- if (length(bins)) bins[length(bins)] else ""
  if (!nzchar(bin) || !file.exists(file.path(bin, "initdb"))) return(NULL)
  root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  user <- if (root) "nobody" else unname(Sys.info()[["effective_user"]])
  dir <- tempfile("orbek-pg-", tmpdir = "/tmp")
  dir.create(dir, mode = "0700")
  run <- function(cmd, args) {
    if (root) {
      system2("chown", c("-R", user, shQuote(dir)))
      system2("runuser", c("-u", user, "--", file.path(bin, cmd), args), stdout = TRUE,
              stderr = TRUE)
    } else system2(file.path(bin, cmd), args, stdout = TRUE, stderr = TRUE)
  }
  data <- file.path(dir, "data")
  out <- run("initdb", c("-D", shQuote(data), "--auth=trust", "-U", user))
  if (!is.null(attr(out, "status"))) return(NULL)
  out <- run("pg_ctl", c("-D", shQuote(data), "-w", "-l", shQuote(file.path(dir, "log")),
                         "-o", shQuote(sprintf("-k %s -c listen_addresses=''", dir)), "start"))
  if (!is.null(attr(out, "status"))) {
    unlink(dir, recursive = TRUE)
    return(NULL)
  }
  list(host = dir, user = user, stop = function() {
    run("pg_ctl", c("-D", shQuote(data), "-w", "-m", "fast", "stop"))
    unlink(dir, recursive = TRUE)
  })
}
