# Where the time of one orbek() call goes: the phases of the front end
# (model frame, checks, start, engine, assembly, the checks of the fit)
# timed one by one, and a statement-level profile (Rprof with line
# profiling) of the whole call, on 1 and 4 threads; and the model frame
# with the design matrix alone, the serial part of the floor
# (bench_floor.R).  The package must be installed with its R sources
# kept for the line profile (R CMD INSTALL --with-keep.source).
#
#   Rscript bench/bench_front_end.R [clusters] [reps] [family]
#
# clusters: K clusters of 5 (default 200,000); family: "gaussian"
# (default) or "binomial" (the response y > its median).
library(orbek)
args <- commandArgs(trailingOnly = TRUE)
K <- if (length(args) >= 1L) as.integer(args[1]) else 200000L
reps <- if (length(args) >= 2L) as.integer(args[2]) else 5L
fam_name <- if (length(args) >= 3L) args[3] else "gaussian"
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "make_data.R"))

d <- make_bench_data(K)
df <- data.frame(y = d$y, x1 = d$X[, 2], x2 = d$X[, 3], x3 = d$X[, 4], x4 = d$X[, 5],
                 id = d$id, time = d$time)
if (fam_name == "binomial") df$y <- as.numeric(df$y > stats::median(df$y))
fam <- get(fam_name, mode = "function")
form <- y ~ x1 + x2 + x3 + x4

# The phases: functions of the namespace that orbek() calls, each timed
# where it is called from outside every other timed function (so the
# phases do not overlap); "rest" is the whole call less their sum.
ns <- asNamespace("orbek")
phases <- c("check_variables", "model_frame", "design_scan", "start_point", "check_response",
            "check_weights", "check_offset", "design_matrix", "rows_of", "check_design",
            "scale_range_message", "check_clusters", "times_of", "check_times",
            "fit_clusters", "check_correlation_data", "complete_control",
            "engine_start", "run_engine", "undo_rescale", "assemble_fit", "check_fit")
phases <- phases[vapply(phases, exists, NA, envir = ns, inherits = FALSE)]
spent <- stats::setNames(numeric(length(phases)), phases)
depth <- 0L
for (f in phases) local({
  name <- f
  orig <- get(name, ns)
  timed <- function(...) {
    if (depth > 0L) return(orig(...))
    depth <<- depth + 1L
    t0 <- proc.time()[["elapsed"]]
    on.exit({
      spent[[name]] <<- spent[[name]] + proc.time()[["elapsed"]] - t0
      depth <<- depth - 1L
    })
    orig(...)
  }
  unlockBinding(name, ns)
  assign(name, timed, envir = ns)
})

call_fit <- function(threads)
  orbek(form, family = fam, data = df, id = id, time = time, corstr = "exchangeable",
        control = orbek.control(threads = threads))

# The phases on each number of threads, the calls interleaved (1, 4, 1,
# 4, ...), so that a change of the machine's other load falls on both.
phase_tables <- function(threads) {
  runs <- array(0, c(reps, length(phases) + 1L, length(threads)),
                dimnames = list(NULL, c(phases, "whole"), NULL))
  for (i in seq_len(reps)) for (k in seq_along(threads)) {
    gc(FALSE)
    spent[] <<- 0
    runs[i, "whole", k] <- system.time(call_fit(threads[k]))[["elapsed"]]
    runs[i, phases, k] <- spent
  }
  lapply(seq_along(threads), function(k) {
    med <- apply(runs[, , k, drop = FALSE], 2L, stats::median)
    c(med, rest = med[["whole"]] - sum(med[phases]))
  })
}

# The model frame and design alone: with R's default na.omit(), and as a
# fit needs them (the variables tested for missing values, as orbek() does
# before it would apply na.action).
seconds <- function(f) stats::median(vapply(seq_len(reps), function(i) {
  gc(FALSE)
  system.time(f())[["elapsed"]]
}, 0))
frame_omit <- seconds(function() model.matrix(form, model.frame(form, df)))
frame_alone <- seconds(function() {
  mf <- model.frame(form, df, na.action = na.pass)
  any(vapply(mf, anyNA, NA))
  model.matrix(form, mf)
})

tables <- phase_tables(c(1L, 4L))
one <- tables[[1L]]
four <- tables[[2L]]
tab <- data.frame(phase = names(one), t1 = round(one, 4), t4 = round(four, 4),
                  share4 = sprintf("%.0f %%", 100 * four / four[["whole"]]))
cat(sprintf(paste("K = %d clusters of 5, %s, exchangeable; medians of %d calls on each",
                  "number of threads, interleaved (seconds; load %s)\n"),
            K, fam_name, reps, paste(readLines("/proc/loadavg"), collapse = "")))
print(tab[order(-tab$t4), ], row.names = FALSE)
cat(sprintf(paste("model.frame + model.matrix alone: %.4f s (%.0f %% of the 4-thread call);",
                  "with na.omit(): %.4f s\n"),
            frame_alone, 100 * frame_alone / four[["whole"]], frame_omit))
cat(sprintf(paste("whole-call speed-up at 4 threads: %.2f; Amdahl's bound with the front",
                  "end's serial time (whole 4-thread call less run_engine) as serial part:",
                  "%.2f\n"),
            one[["whole"]] / four[["whole"]],
            one[["whole"]] / (four[["whole"]] - four[["run_engine"]] + one[["run_engine"]] / 4)))

# The statement-level profile of the whole call, 4 threads.
prof <- tempfile()
Rprof(prof, line.profiling = TRUE, interval = 0.002)
for (i in seq_len(reps)) call_fit(4L)
Rprof(NULL)
s <- summaryRprof(prof, lines = "show")
cat("\nRprof, 4 threads, lines by self time:\n")
print(utils::head(s$by.self, 25L))
