# shard_transport.R -- requests to the workers of a socket or MPI cluster
# and their answers, each tagged with the number of its request.
#
# A worker of a socket cluster (parallel's PSOCK and its SOCK0 form) and a
# worker of an MPI cluster (snow's MPI nodes, through Rmpi) run the same
# worker loop: it reads list(type = "EXEC", data = list(fun, args, return,
# tag)), runs fun on args and sends back list(type = "VALUE", value,
# success, time, tag) with the request's tag.  A socket worker reads from
# its connection; an MPI worker receives from rank 0 of the node's
# communicator under the node's SENDTAG and answers under its RECVTAG.
# Both channels deliver a worker's messages in the order they were sent.
# The driver
#   - writes each request whole, in one write: a message serialized into a
#     socket goes out in pieces of 4 KB, and on a socket that delays small
#     segments (Nagle's algorithm, the default of a PSOCK cluster's sockets)
#     each piece after the first waits for the acknowledgement of the last,
#     which the worker delays by up to 40 ms;
#   - reads answers until the one with its request's tag: an answer with
#     another tag is that of a pass stopped by an interrupt, and is dropped;
#   - on the way out of a pass that did not come back whole, reads and drops
#     the answers still owed to it, waiting for each worker at most
#     getOption("orbek.shard.drain", 60) seconds, so that the workers are in
#     step again for the next pass and for parallel's own functions.
# Writing and reading a message are not interrupted (suspendInterrupts), so
# a channel always holds whole messages; waiting for an answer is.

transport <- new.env(parent = emptyenv())
transport$tag <- 0

next_tag <- function() {
  transport$tag <- transport$tag + 1
  sprintf("orbek %d %.0f", Sys.getpid(), transport$tag)
}

# A function of Rmpi, found when an MPI node needs it.  Loading Rmpi starts
# MPI in this process (MPI_Init, with its session directory), so it is
# looked up at the call rather than named with `::`, which R CMD check's
# test of the functions a package uses would resolve by loading Rmpi.
rmpi <- function(name) getExportedValue("Rmpi", name)

# The kind of channel of a cluster's nodes: "socket", "mpi", or NA for
# nodes of another kind (which cannot skip an answer).
cluster_channel <- function(cl) {
  socket <- function(node) inherits(node, c("SOCKnode", "SOCK0node")) && !is.null(node$con)
  mpi <- function(node) inherits(node, "MPInode") && !is.null(node$rank)
  if (all(vapply(cl, socket, NA))) return("socket")
  if (all(vapply(cl, mpi, NA)) && requireNamespace("Rmpi", quietly = TRUE)) return("mpi")
  NA_character_
}

# Sends fun(args...) to a node under `tag`, whole.
node_send <- function(node, fun, args, tag) {
  msg <- list(type = "EXEC", data = list(fun = fun, args = args, return = TRUE, tag = tag))
  if (inherits(node, "MPInode")) {
    bytes <- serialize(msg, NULL)
    # (As snow's own sends, raw bytes that the worker unserializes; a send
    # of more than the transport's eager limit waits until the worker takes
    # it.)
    suspendInterrupts(rmpi("mpi.send")(bytes, 4L, node$rank, node$SENDTAG, node$comm))
    return(invisible())
  }
  bytes <- serialize(msg, NULL, xdr = inherits(node, "SOCKnode"))
  suspendInterrupts({
    # (A connection whose worker is gone warns and fails: the failure is
    # the pass's.)
    withCallingHandlers(writeBin(bytes, node$con),
                        warning = function(w) stop(conditionMessage(w), call. = FALSE))
  })
  invisible()
}

# Whether an answer of the node begins to arrive within `seconds`
# (waiting interruptibly).
node_ready <- function(node, seconds) {
  end <- proc.time()[["elapsed"]] + seconds
  left <- function() end - proc.time()[["elapsed"]]
  if (inherits(node, "MPInode")) {
    # (MPI's probe blocks where R cannot be interrupted: the driver polls,
    # at intervals growing from 20 microseconds to 1 ms.)
    pause <- 2e-5
    repeat {
      if (rmpi("mpi.iprobe")(node$rank, node$RECVTAG, node$comm)) return(TRUE)
      if (left() <= 0) return(FALSE)
      Sys.sleep(min(pause, max(left(), 0)))
      pause <- min(2 * pause, 1e-3)
    }
  }
  repeat {
    if (socketSelect(list(node$con), timeout = max(0, min(1, left())))) return(TRUE)
    if (left() <= 0) return(FALSE)
  }
}

node_read <- function(node) {
  if (inherits(node, "MPInode")) rmpi("mpi.recv.Robj")(node$rank, node$RECVTAG, node$comm)
  else unserialize(node$con)
}

# Reads the node's answers until the one of `tag`, dropping the others; the
# answer, or NULL if none begins to arrive within `seconds`.  `done()` runs
# as the answer of `tag` is read (with the read, not interrupted).
node_await <- function(node, tag, seconds = Inf, done = function() NULL) {
  repeat {
    if (!node_ready(node, seconds)) return(NULL)
    suspendInterrupts({
      msg <- node_read(node)
      if (identical(msg$tag, tag)) done()
    })
    if (identical(msg$tag, tag)) return(msg)
  }
}

# The answer to the request `tag`: its value, or an error condition (the
# worker's error, of class "worker_error", or a channel that no longer
# answers).
node_receive <- function(node, tag, done = function() NULL) {
  msg <- tryCatch(node_await(node, tag, Inf, done), error = function(e) {
    done()
    e
  })
  if (inherits(msg, "error")) return(msg)
  if (!isTRUE(msg$success))
    return(structure(class = c("worker_error", "error", "condition"),
                     list(message = paste(as.character(msg$value), collapse = "\n"), call = NULL)))
  msg$value
}

# Runs fun(args[[w]]) on node w of the cluster cl, for every node, under one
# tag: the values, or error conditions, in node order.  A run that does not
# come back whole (an interrupt, or an error of the driver) reads and drops
# the answers still owed on its way out.
node_exchange <- function(cl, fun, args) {
  tag <- next_tag()
  owed <- logical(length(cl))
  on.exit(node_drain(cl, tag, owed))
  res <- vector("list", length(cl))
  for (w in seq_along(cl))
    res[w] <- list(tryCatch(suspendInterrupts({
      node_send(cl[[w]], fun, list(args[[w]]), tag)
      owed[w] <- TRUE
    }), error = function(e) e))
  for (w in which(owed))
    res[w] <- list(node_receive(cl[[w]], tag, function() owed[w] <<- FALSE))
  res
}

# Reads and drops the answers of `tag` owed by the nodes where `owed` is
# TRUE; a node that does not answer within the bound is named.
node_drain <- function(cl, tag, owed) {
  seconds <- getOption("orbek.shard.drain", 60)
  silent <- integer()
  for (w in which(owed)) {
    msg <- tryCatch(node_await(cl[[w]], tag, seconds), error = function(e) e)
    if (is.null(msg)) silent <- c(silent, w)
  }
  if (length(silent))
    stop(sprintf(paste("worker%s %s of the cluster did not finish the stopped pass within %g s",
                       "(option \"orbek.shard.drain\"): the next fit over shards drops its",
                       "answer, but parallel's own functions would read it"),
                 if (length(silent) > 1L) "s" else "", paste(silent, collapse = ", "), seconds),
         call. = FALSE)
  invisible()
}
