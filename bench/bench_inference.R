# Times every covariance type and diagnostic of a fit against the fit
# itself (orbek()), on 200,000 clusters of 5 with 5 coefficients,
# alternating them in one R process; prints the medians and their ratios
# for each working correlation:
#   pass        the one native pass that forms every corrected covariance
#               and diagnostic (leverages, the four corrected covariances,
#               one-step deletions, Cook's distances);
#   user calls  what a user asks of a fresh fit, call by call: vcov() of
#               every type, summary(), confint(), QIC(), influence(),
#               hatvalues(), cooks.distance(), dfbeta();
#   anova       the nested Wald anova(small, fit) of a fit with two fewer
#               terms (both fitted before the timing).
# Each repetition starts from a fit whose kept results are cleared (its
# pass.cache emptied), so every figure includes the pass.  It runs against
# builds with or without the kept results (R_LIBS pointing at each).
# Run: Rscript bench/bench_inference.R [reps] [clusters] [threads]
# (threads: option "orbek.threads", the default of orbek.control(threads = )).
library(orbek)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1]) else 5L
clusters <- if (length(args) >= 2L) as.integer(args[2]) else 200000L
if (length(args) >= 3L) options(orbek.threads = as.integer(args[3]))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "make_data.R"))

d <- make_bench_data(clusters)
df <- data.frame(y = d$y, x1 = d$X[, 2], x2 = d$X[, 3], x3 = d$X[, 4], x4 = d$X[, 5],
                 id = d$id, time = d$time)
f <- y ~ x1 + x2 + x3 + x4
types <- c("robust", "naive", "mancl-derouen", "kauermann-carroll", "fay-graubard",
           "jackknife")

fresh <- function(fit) {
  fit$pass.cache <- new.env(parent = emptyenv())
  fit
}
pass <- function(fit) {
  orbek:::fit_pass(fresh(fit), "bench", leverage = TRUE, corrected = TRUE, kauermann = TRUE,
                   fay_graubard = TRUE)
}
user_calls <- function(fit) {
  fit <- fresh(fit)
  for (type in types) {
    vcov(fit, type)
    summary(fit, vcov.type = type)
    confint(fit, vcov.type = type)
  }
  QIC(fit, scale = 1)
  influence(fit)
  hatvalues(fit)
  cooks.distance(fit)
  dfbeta(fit)
}

cat(sprintf("data: %d clusters of 5, %d coefficients, %d repetitions, %d thread(s)\n",
            clusters, ncol(d$X), reps, orbek.control()$threads))
for (cs in c("independence", "exchangeable")) {
  fit <- orbek(f, data = df, id = id, corstr = cs)
  small <- orbek(y ~ x1 + x2, data = df, id = id, corstr = cs)
  # Same answer first: the pass gives the fit's robust covariance exactly.
  p <- ncol(d$X)
  stopifnot(identical(matrix(pass(fit)$robust, p, p), unname(fit$robust.vcov)))
  times <- matrix(NA_real_, reps, 4L,
                  dimnames = list(NULL, c("fit", "pass", "user.calls", "anova")))
  for (r in seq_len(reps)) {
    gc(FALSE)
    times[r, "fit"] <- system.time(fit <- orbek(f, data = df, id = id, corstr = cs))[["elapsed"]]
    gc(FALSE)
    times[r, "pass"] <- system.time(pass(fit))[["elapsed"]]
    gc(FALSE)
    times[r, "user.calls"] <- system.time(user_calls(fit))[["elapsed"]]
    gc(FALSE)
    times[r, "anova"] <- system.time(anova(small, fit))[["elapsed"]]
  }
  med <- apply(times, 2, stats::median)
  cat(sprintf(paste("%-13s median seconds: fit %.3f  pass %.3f (ratio %.2f)",
                    " user calls %.3f (ratio %.2f)  anova %.3f\n"),
              cs, med["fit"], med["pass"], med["pass"] / med["fit"], med["user.calls"],
              med["user.calls"] / med["fit"], med["anova"]))
}
