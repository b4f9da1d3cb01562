# A fit over shards on a cluster of MPI ranks (Rmpi, snow's MPI nodes):
# orbek's tagged round trip of an empty request against parallel's
# clusterCall(), and a small exchangeable fit over two shards against the
# same fit in memory.  (snow's MPI worker collects garbage after every
# answer it sends, before it takes the next request: a pass costs that
# collection on top of its compute.)  Run as
#
#   R_LIBS=build/R-lib Rscript bench/bench_shards_mpi.R [reps]
#
# (the ranks are spawned on this machine; as root OpenMPI needs
# OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1, and on a
# machine without a network OMPI_MCA_btl=self,vader,tcp
# OMPI_MCA_btl_tcp_if_include=lo OMPI_MCA_oob_tcp_if_include=lo).
suppressPackageStartupMessages(library(orbek))
args <- commandArgs(TRUE)
reps <- if (length(args)) as.integer(args[1L]) else 20L
set.seed(1)
K <- 3000L
d <- data.frame(id = rep(seq_len(K), each = 4L), x = rnorm(4L * K))
d$y <- 1 + d$x + rep(rnorm(K), each = 4L) + rnorm(4L * K)
cl <- parallel::makeCluster(2, type = "MPI")
shards <- orbek_shards(unname(split(d, d$id > 2048L)), cl)
fit <- function(data) orbek(y ~ x, data = data, id = id, corstr = "exchangeable", start = c(1, 1))
invisible(fit(shards))
med <- function(f, n) 1000 * median(replicate(n, system.time(f())[["elapsed"]]))
trip <- med(function() orbek:::node_exchange(cl, function(x) NULL, list(NULL, NULL)), 10L * reps)
call <- med(function() parallel::clusterCall(cl, function() NULL), 10L * reps)
sh <- med(function() fit(shards), reps)
mem <- med(function() fit(d), reps)
cat(sprintf(paste("empty round trip to 2 ranks: orbek %.2f ms, clusterCall() %.2f ms (ratio %.1f)",
                  "\nexchangeable fit of %d clusters: over 2 shards %.0f ms, in memory %.0f ms",
                  "(ratio %.1f)\n"),
            trip, call, call / trip, K, sh, mem, sh / mem))
Rmpi::mpi.close.Rslaves(dellog = FALSE)
Rmpi::mpi.quit()
