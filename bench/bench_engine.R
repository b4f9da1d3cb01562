# The engine alone: the .Call entry orbek_fit as orbek() makes it, for the
# exchangeable fit of 200,000 clusters of 5 (p = 5; make_data.R), without
# the front end around it.
#
#   Rscript bench/bench_engine.R [part] [reps] [other.so ...]
#
# part: "threads" (the engine on 1 and 4 threads, medians of `reps` calls
# interleaved call by call, for the installed build and for the shared
# object of every other build given, whose results must be the same bits;
# and, interleaved with them, the machine's ceiling: the speed-up of 196
# units of arithmetic alone, handed out as the engine hands out its blocks,
# by bench/ceiling.cpp; needs a C++ compiler with OpenMP),
# "busy" (the engine on 8 threads of CPUs 0-7, or ORBEK_BENCH_CPUS, while
# another process spins on the first of them, against 1 thread on the same
# CPUs; needs taskset), "floor" (the bytes that an iteration must move,
# against the machine's memory bandwidth measured by bench/stream.cpp on 1
# and 4 threads; needs a C++ compiler with OpenMP) or "all" (default).
# reps: default 11.
library(orbek)
args <- commandArgs(trailingOnly = TRUE)
part <- if (length(args) >= 1L) args[1L] else "all"
reps <- if (length(args) >= 2L) as.integer(args[2L]) else 11L
others <- if (length(args) >= 3L) args[-(1:2)] else character()
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "make_data.R"))

d <- make_bench_data(200000L)
df <- data.frame(y = d$y, x1 = d$X[, 2], x2 = d$X[, 3], x3 = d$X[, 4], x4 = d$X[, 5],
                 id = d$id, time = d$time)

# The arguments of orbek()'s engine call, caught once, as the lists that
# run_engine() hands to .Call(orbek_fit).
ns <- asNamespace("orbek")
caught <- NULL
run_engine_orig <- get("run_engine", ns)
unlockBinding("run_engine", ns)
assign("run_engine", function(...) {
  caught <<- list(...)
  run_engine_orig(...)
}, envir = ns)
invisible(orbek(y ~ x1 + x2 + x3 + x4, data = df, id = id, time = time,
                corstr = "exchangeable"))
assign("run_engine", run_engine_orig, envir = ns)
a <- caught
x <- a$x
storage.mode(x) <- "double"
data <- list(x = x, y = as.double(a$y), id = as.double(a$cluster), times = as.double(a$time),
             weights = as.double(a$var_mult), offset = as.double(a$offset))
ctl <- a$control
settings <- list(beta_start = as.double(a$beta_start), alpha_start = as.double(a$alpha_start),
                 max_iter = as.integer(ctl$maxit), tol = as.double(ctl$tol),
                 family = as.integer(a$family_code), theta = NA_real_,
                 corr_model = as.integer(a$corr_code), secant_tol = as.double(ctl$secant.tol),
                 secant_gate = as.integer(ctl$secant.gate), verbose = 0L,
                 grid_lo = ctl$grid[1L], grid_hi = ctl$grid[2L], grid_n = as.integer(ctl$grid.n),
                 secant_step = as.double(ctl$secant.step), fix_scale = as.integer(a$fix_scale),
                 relative_tol = FALSE, coefficients_only = FALSE, threads = 1L,
                 exact_threads = TRUE)
rm(caught, a, x)

# The entry of each build: the installed one, and copies of the others
# (loaded under names of their own, so that each keeps its own symbols).
entries <- list(getNativeSymbolInfo("orbek_fit", "orbek"))
labels <- "installed"
for (k in seq_along(others)) {
  copy <- file.path(tempdir(), sprintf("orbek_other%d.so", k))
  file.copy(others[k], copy, overwrite = TRUE)
  entries[[k + 1L]] <- getNativeSymbolInfo("orbek_fit", dyn.load(copy))
  labels[k + 1L] <- others[k]
}

engine_call <- function(entry, threads) {
  settings$threads <- as.integer(threads)
  gc(FALSE)
  t0 <- proc.time()[["elapsed"]]
  out <- .Call(entry, data, settings, 1L)
  list(seconds = proc.time()[["elapsed"]] - t0, out = out)
}
# (The results; the tenth scalar is the seconds of the correlation steps.)
outputs <- function(o) c(o[c("beta_out", "alpha_out", "naive_var_out", "robust_var_out")],
                         list(o$scalars[1:9]))
# The machine's other load is not controlled: each part prints the load
# average with its results.
load_average <- function() paste(readLines("/proc/loadavg"), collapse = "")

# The shared object of bench/<file>, built with OpenMP in a directory of its
# own under tempdir(), loaded.
load_bench_shlib <- function(file) {
  dir <- file.path(tempdir(), sub("[.]cpp$", "", file))
  dir.create(dir, showWarnings = FALSE)
  file.copy(file.path(here, file), dir, overwrite = TRUE)
  writeLines(c("PKG_CXXFLAGS = $(SHLIB_OPENMP_CXXFLAGS)", "PKG_LIBS = $(SHLIB_OPENMP_CXXFLAGS)"),
             file.path(dir, "Makevars"))
  old <- setwd(dir)
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", file),
                    stdout = FALSE, stderr = FALSE)
  setwd(old)
  if (status != 0L) stop(sprintf("could not build bench/%s", file))
  dyn.load(file.path(dir, paste0(sub("[.]cpp$", "", file), .Platform$dynlib.ext)))
}

if (part %in% c("threads", "all")) {
  threads <- c(1L, 4L)
  t <- it <- array(NA_real_, c(reps, length(entries), length(threads)))
  ceiling_ratio <- rep(NA_real_, reps)
  load_bench_shlib("ceiling.cpp")
  first <- NULL
  same <- TRUE
  for (r in seq_len(reps)) {
    for (k in seq_along(entries)) for (i in seq_along(threads)) {
      run <- engine_call(entries[[k]], threads[i])
      t[r, k, i] <- run$seconds
      it[r, k, i] <- sum(run$out$iter_seconds)
      if (is.null(first)) first <- outputs(run$out)
      same <- same && identical(outputs(run$out), first)
    }
    # (196 units, the blocks of 1024 of 200,000 clusters, of about 60 ms on
    # one thread, about an iteration.)
    s <- .C("compute_ceiling", 4L, 196L, 1e6, seconds = double(2))$seconds
    ceiling_ratio[r] <- s[1L] / s[2L]
  }
  med <- apply(t, c(2L, 3L), stats::median)
  med_it <- apply(it, c(2L, 3L), stats::median)
  cat(sprintf(paste("engine, exchangeable, K = 200,000 clusters of 5, p = 5: medians of %d calls",
                    "(load %s)\n"), reps, load_average()))
  for (k in seq_along(entries))
    cat(sprintf(paste("  %-28s 1 thread %.4f s, 4 threads %.4f s, speed-up %.2f;",
                      "its iterations alone %.4f s, %.4f s, speed-up %.2f\n"), labels[k],
                med[k, 1L], med[k, 2L], med[k, 1L] / med[k, 2L], med_it[k, 1L], med_it[k, 2L],
                med_it[k, 1L] / med_it[k, 2L]))
  cat(sprintf("  results the same bits in every build and on 1 and 4 threads: %s\n", same))
  cat(sprintf(paste("  the machine's ceiling (arithmetic alone, 196 units): speed-up %.2f",
                    "(median; %.2f-%.2f); the iterations reach %.0f %% of it\n"),
              stats::median(ceiling_ratio), min(ceiling_ratio), max(ceiling_ratio),
              100 * (med_it[1L, 1L] / med_it[1L, 2L]) / stats::median(ceiling_ratio)))
}

if (part %in% c("busy", "all")) {
  cpus <- Sys.getenv("ORBEK_BENCH_CPUS", "0-7")
  system2("taskset", c("-a", "-p", "-c", cpus, Sys.getpid()), stdout = FALSE)
  spin_on <- sub("[-,].*", "", cpus)
  # Medians of each build on `threads` threads, the builds interleaved.
  timing <- function(threads) {
    t <- matrix(NA_real_, reps, length(entries))
    for (r in seq_len(reps)) for (k in seq_along(entries))
      t[r, k] <- engine_call(entries[[k]], threads)$seconds
    apply(t, 2L, stats::median)
  }
  one <- timing(1L)
  # (The loop's output goes elsewhere, so that the pipe closes at the echo.)
  spin <- system2("taskset", c("-c", spin_on, "sh", "-c",
                               shQuote("while :; do :; done >/dev/null 2>&1 & echo $!")),
                  stdout = TRUE)
  eight <- tryCatch(timing(8L), finally = tools::pskill(as.integer(spin)))
  cat(sprintf("CPUs %s, one process spinning on CPU %s (medians of %d calls; load %s):\n", cpus,
              spin_on, reps, load_average()))
  for (k in seq_along(entries))
    cat(sprintf(paste("  %-28s engine on 8 threads %.4f s, on 1 thread (no spinning) %.4f s,",
                      "ratio %.2f\n"), labels[k], eight[k], one[k], eight[k] / one[k]))
}

if (part %in% c("floor", "all")) {
  dir <- file.path(tempdir(), "stream")
  dir.create(dir, showWarnings = FALSE)
  file.copy(file.path(here, "stream.cpp"), dir, overwrite = TRUE)
  writeLines(c("PKG_CXXFLAGS = $(SHLIB_OPENMP_CXXFLAGS)", "PKG_LIBS = $(SHLIB_OPENMP_CXXFLAGS)"),
             file.path(dir, "Makevars"))
  old <- setwd(dir)
  status <- system2(file.path(R.home("bin"), "R"), c("CMD", "SHLIB", "stream.cpp"),
                    stdout = FALSE, stderr = FALSE)
  setwd(old)
  if (status != 0L) stop("could not build bench/stream.cpp")
  dyn.load(file.path(dir, paste0("stream", .Platform$dynlib.ext)))
  N <- nrow(data$x)
  p <- ncol(data$x)
  # One iteration: the whole-sample pass reads X, y, the weights and the
  # offset and writes e, delta, s and mu (the scale's and the moments'
  # sums read e in the same sweep); the cluster pass reads X, delta, s and
  # e.
  read_bytes <- 8 * (2 * N * p + 6 * N)
  write_bytes <- 8 * 4 * N
  for (threads in c(1L, 4L)) {
    bw <- .C("stream_bandwidth", as.integer(threads), 5L, read = 0, write = 0)
    floor_s <- read_bytes / (bw$read * 1e9) + write_bytes / (bw$write * 1e9)
    iter <- stats::median(unlist(lapply(seq_len(reps), function(r)
      engine_call(entries[[1L]], threads)$out$iter_seconds)))
    cat(sprintf(paste("%d thread(s): bandwidth read %.1f GB/s, write %.1f GB/s; an iteration",
                      "moves %.0f MB read + %.0f MB written: floor %.2f ms, measured %.2f ms",
                      "(%.1f x the floor)\n"),
                threads, bw$read, bw$write, read_bytes / 1e6, write_bytes / 1e6, 1e3 * floor_s,
                1e3 * iter, iter / floor_s))
  }
}
