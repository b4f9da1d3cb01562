# The engine against its floor, its threads and its cost in cluster size and
# p: the figures of the speed table in bench/README.md, for the installed
# build (run it once per build with R_LIBS pointing at each).
#
#   Rscript bench/bench_floor.R [part] [reps]
#
# part: "floor" (exchangeable, K = 200,000 clusters of 5, p = 5: the whole
# orbek() call and the engine's share on 1 and 4 threads, the floor, and
# the growth from K = 20,000), "size" (clusters of 500 under exchangeable,
# ar1 and equicorrelation against glm()), "p" (p = 300 under independence
# and exchangeable against glm()), "busy" (the engine on 8 threads pinned to
# 8 CPUs while another process spins on one of them, against 1 thread on the
# same CPUs; needs taskset) or "all".
#
# The floor is what any fit of the model must do: the model frame and the
# design matrix, one X'X pass, two passes over X per iteration (X beta and
# X' times a vector, at memory bandwidth), and writing the fitted values and
# residuals.
library(orbek)
args <- commandArgs(trailingOnly = TRUE)
part <- if (length(args) >= 1L) args[1] else "all"
reps <- if (length(args) >= 2L) as.integer(args[2]) else 5L
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "make_data.R"))

median_time <- function(f, n = reps) {
  stats::median(vapply(seq_len(n), function(i) {
    gc(FALSE)
    system.time(f())[["elapsed"]]
  }, 0))
}

frame_of <- function(d) {
  data.frame(y = d$y, x1 = d$X[, 2], x2 = d$X[, 3], x3 = d$X[, 4], x4 = d$X[, 5],
             id = d$id, time = d$time)
}
form <- y ~ x1 + x2 + x3 + x4

# The engine's own seconds: run_engine wrapped to time each of its calls.
ns <- asNamespace("orbek")
engine_seconds <- numeric()
run_engine_orig <- get("run_engine", ns)
timed_run_engine <- function(...) {
  t0 <- proc.time()[["elapsed"]]
  on.exit(engine_seconds <<- c(engine_seconds, proc.time()[["elapsed"]] - t0))
  run_engine_orig(...)
}
unlockBinding("run_engine", ns)
assign("run_engine", timed_run_engine, envir = ns)

fit_times <- function(df, corstr, threads, n = reps) {
  whole <- engine <- numeric(n)
  for (i in seq_len(n)) {
    gc(FALSE)
    engine_seconds <<- numeric()
    whole[i] <- system.time(fit <- orbek(form, data = df, id = id, time = time,
                                         corstr = corstr,
                                         control = orbek.control(threads = threads)))[["elapsed"]]
    engine[i] <- sum(engine_seconds)
  }
  list(whole = stats::median(whole), engine = stats::median(engine), fit = fit)
}

# (The model frame as a fit needs it: the variables, each tested for
# missing values, as orbek() does before it would apply na.action; R's
# default na.omit() on a frame without missing values costs more than the
# frame itself.)
floor_time <- function(df, iterations) {
  frame <- median_time(function() {
    mf <- model.frame(form, df, na.action = na.pass)
    any(vapply(mf, anyNA, NA))
    model.matrix(form, mf)
  })
  X <- model.matrix(form, model.frame(form, df))
  b <- rep(0.1, ncol(X))
  xx <- median_time(function() crossprod(X))
  pass <- median_time(function() {
    eta <- X %*% b
    crossprod(X, eta)
  })
  out <- median_time(function() {
    f <- drop(X %*% b)
    df$y - f
  })
  c(frame = frame, xx = xx, per_iteration = pass, outputs = out,
    total = frame + xx + iterations * pass + out)
}

if (part %in% c("floor", "all")) {
  big <- frame_of(make_bench_data(200000L))
  small <- frame_of(make_bench_data(20000L))
  one <- fit_times(big, "exchangeable", 1L)
  four <- fit_times(big, "exchangeable", 4L)
  fl <- floor_time(big, four$fit$iterations)
  grow <- fit_times(small, "exchangeable", 4L)
  cat(sprintf("K = 200,000 exchangeable: whole 1 thread %.3f s, 4 threads %.3f s (speed-up %.2f)\n",
              one$whole, four$whole, one$whole / four$whole))
  cat(sprintf("  engine 1 thread %.3f s, 4 threads %.3f s (speed-up %.2f)\n",
              one$engine, four$engine, one$engine / four$engine))
  cat(sprintf(paste("  floor %.3f s (frame %.3f, X'X %.3f, %d iterations x %.3f,",
                    "outputs %.3f): whole / floor = %.2f\n"),
              fl[["total"]], fl[["frame"]], fl[["xx"]], four$fit$iterations,
              fl[["per_iteration"]], fl[["outputs"]], four$whole / fl[["total"]]))
  cat(sprintf("  growth K = 20,000 -> 200,000 (4 threads): %.3f s -> %.3f s = %.1f\n",
              grow$whole, four$whole, four$whole / grow$whole))
}

if (part %in% c("size", "all")) {
  d <- frame_of(make_bench_data(400L, 500L))
  g <- median_time(function() glm(form, data = d))
  for (cs in c("exchangeable", "ar1", "equicorrelation")) {
    f <- fit_times(d, cs, 4L)
    cat(sprintf("clusters of 500 (K = 400), %s: %.3f s, glm() %.3f s, ratio %.2f\n", cs,
                f$whole, g, f$whole / g))
  }
}

if (part %in% c("p", "all")) {
  set.seed(25)
  K <- 4000L
  m <- 5L
  p <- 300L
  n <- K * m
  X <- matrix(stats::rnorm(n * (p - 1)), n)
  df <- data.frame(y = drop(X %*% stats::rnorm(p - 1, sd = 0.1)) +
                     rep(stats::rnorm(K), each = m) + stats::rnorm(n),
                   X, id = rep(seq_len(K), each = m), time = rep(seq_len(m) - 1, K))
  pform <- stats::reformulate(colnames(df)[2:p], "y")
  g <- median_time(function() glm(pform, data = df), max(3L, reps %/% 2L))
  for (cs in c("independence", "exchangeable")) {
    t <- median_time(function() orbek(pform, data = df, id = id, corstr = cs,
                                      control = orbek.control(threads = 4L)),
                     max(3L, reps %/% 2L))
    cat(sprintf("p = 300 (n = 20,000), %s: %.3f s, glm() %.3f s, ratio %.2f\n", cs, t, g,
                t / g))
  }
}

if (part %in% c("busy", "all")) {
  cpus <- Sys.getenv("ORBEK_BENCH_CPUS", "0-7")
  self <- Sys.getpid()
  system2("taskset", c("-a", "-p", "-c", cpus, self), stdout = FALSE)
  big <- frame_of(make_bench_data(200000L))
  one <- fit_times(big, "exchangeable", 1L)
  cat(sprintf("CPUs %s: engine 1 thread %.3f s\n", cpus, one$engine))
  first <- sub("[-,].*", "", cpus)
  # (The loop's output goes elsewhere, so that the pipe closes at the echo.)
  spin <- system2("taskset", c("-c", first, "sh", "-c",
                               shQuote("while :; do :; done >/dev/null 2>&1 & echo $!")),
                  stdout = TRUE)
  eight <- tryCatch(fit_times(big, "exchangeable", 8L),
                    finally = tools::pskill(as.integer(spin)))
  cat(sprintf(paste("CPUs %s, one spinning process: engine 8 threads %.3f s, 1 thread %.3f s,",
                    "ratio %.2f\n"),
              cpus, eight$engine, one$engine, eight$engine / one$engine))
}
