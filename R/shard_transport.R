# shard_transport.R -- requests to the workers of a socket cluster and
# their answers, each tagged with the number of its request.
#
# A worker of a socket cluster (parallel's PSOCK and its SOCK0 form) runs
# parallel's worker loop: it reads list(type = "EXEC", data = list(fun,
# args, return, tag)) from its connection, runs fun on args and writes back
# list(type = "VALUE", value, success, time, tag) with the request's tag.
# The driver
#   - writes each request whole, in one write: a message serialized into a
#     socket goes out in pieces of 4 KB, and on a socket that delays small
#     segments (Nagle's algorithm, the default of a PSOCK cluster's sockets)
#     each piece after the first waits for the acknowledgement of the last,
#     which the worker delays by up to 40 ms;
#   - counts, per connection, the requests whose answer it has not read;
#   - reads answers until the one with its request's tag: an answer with
#     another tag is that of a pass stopped by an interrupt, and is dropped.
# Writing and reading a message are not interrupted (suspendInterrupts), so
# a connection always holds whole messages; waiting for an answer is.  A
# pass stopped while its answers are outstanding leaves them counted, and
# the next request on the connection, or the stopped pass's own exit, reads
# them first.

transport <- new.env(parent = emptyenv())
transport$tag <- 0
transport$pending <- list()

socket_cluster <- function(cl) {
  all(vapply(cl, function(node) inherits(node, c("SOCKnode", "SOCK0node")) &&
               !is.null(node$con), NA))
}

node_key <- function(node) format(attr(node$con, "conn_id"))

node_pending <- function(node) transport$pending[[node_key(node)]] %||% 0L

set_pending <- function(node, k) transport$pending[[node_key(node)]] <- as.integer(k)

next_tag <- function() {
  transport$tag <- transport$tag + 1
  sprintf("orbek %d %.0f", Sys.getpid(), transport$tag)
}

# Sends fun(args...) to a socket node under `tag`.
node_send <- function(node, fun, args, tag) {
  msg <- list(type = "EXEC", data = list(fun = fun, args = args, return = TRUE, tag = tag))
  bytes <- serialize(msg, NULL, xdr = inherits(node, "SOCKnode"))
  suspendInterrupts({
    # (A connection whose worker is gone warns and fails: the failure is
    # the pass's.)
    withCallingHandlers(writeBin(bytes, node$con),
                        warning = function(w) stop(conditionMessage(w), call. = FALSE))
    set_pending(node, node_pending(node) + 1L)
  })
  invisible()
}

# The next answer on a socket node's connection (waiting, interruptibly,
# until one begins to arrive).
node_next <- function(node) {
  while (!socketSelect(list(node$con), timeout = 1)) {}
  suspendInterrupts({
    msg <- unserialize(node$con)
    set_pending(node, node_pending(node) - 1L)
  })
  msg
}

# The answer to the request `tag`: its value, or an error condition (the
# worker's error, or a connection that no longer answers).
node_receive <- function(node, tag) {
  repeat {
    msg <- tryCatch(node_next(node), error = function(e) {
      set_pending(node, 0L)
      e
    })
    if (inherits(msg, "error")) return(msg)
    if (identical(msg$tag, tag)) {
      if (!isTRUE(msg$success))
        return(simpleError(paste(as.character(msg$value), collapse = "\n")))
      return(msg$value)
    }
  }
}

# Reads and drops the outstanding answers of a socket node.
node_drain <- function(node) {
  while (node_pending(node) > 0L)
    if (inherits(tryCatch(node_next(node), error = function(e) e), "error")) set_pending(node, 0L)
  invisible()
}
