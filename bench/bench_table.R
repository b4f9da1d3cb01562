# The whole benchmark table in one command: orbek() under every working
# correlation against glm() and geepack::geeglm(), at K = 20,000 and 200,000
# clusters of 5 observations (p = 5), Gaussian and binomial, on 1 and 4
# threads; clusters of 100 (K = 2,000); and the peak memory of a fit at
# K = 200,000.  Medians of `reps` fits made in one R process, the fits of a
# table interleaved round by round; ratios are formed from the medians of
# the same run.
#
#   Rscript bench/bench_table.R [reps] [geepack_reps] [scale]
#
# reps (default 3) fits of orbek() and glm() per cell, geepack_reps
# (default 1) of geeglm() at K = 200,000 (3 at K = 20,000), whose fits take
# tens of seconds there.  scale (default 1) divides every number of clusters,
# for a quick trial of the script.  geepack (Debian r-cran-geepack) is optional: its
# rows are left out when it is not installed.  A build of orbek without the
# `threads` setting is timed on one thread only.
#
# Memory: each fit runs once more in a fresh Rscript, which builds the data,
# resets its peak resident set size (writing 5 to /proc/self/clear_refs),
# fits, and reports VmHWM of /proc/self/status less its resident size before
# the fit: the native allocations of the engine count, which gc() does not
# see.
suppressPackageStartupMessages(library(orbek))
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1L) as.integer(args[1]) else 3L
gee_reps_large <- if (length(args) >= 2L) as.integer(args[2]) else 1L
scale <- if (length(args) >= 3L) as.numeric(args[3]) else 1
K <- function(k) as.integer(round(k / scale))
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "make_data.R"))

has_gee <- requireNamespace("geepack", quietly = TRUE)
has_threads <- "threads" %in% names(formals(orbek.control))
thread_counts <- if (has_threads) c(1L, 4L) else 1L
structures <- c("independence", "exchangeable", "ar1", "unstructured", "equicorrelation")
gee_structures <- c("independence", "exchangeable", "ar1", "unstructured")

# The benchmark data as a data frame: the Gaussian response y of
# make_bench_data() and a binary response yb (y above its median).
bench_frame <- function(clusters, size) {
  d <- make_bench_data(clusters = clusters, size = size)
  data.frame(y = d$y, yb = as.numeric(d$y > stats::median(d$y)), x1 = d$X[, 2],
             x2 = d$X[, 3], x3 = d$X[, 4], x4 = d$X[, 5], id = d$id, time = d$time)
}

rhs <- "x1 + x2 + x3 + x4"
formula_of <- function(family) stats::as.formula(paste(if (family == "binomial") "yb" else "y", "~", rhs))
family_of <- function(family) if (family == "binomial") stats::binomial() else stats::gaussian()

# (Warnings, such as those of a fit that does not converge, are not the
# subject here.)
fit_orbek <- function(df, family, corstr, threads) {
  control <- if (has_threads) orbek.control(threads = threads) else orbek.control()
  suppressWarnings(orbek(formula_of(family), data = df, id = id, time = time,
                         family = family_of(family), corstr = corstr, control = control))
}
fit_glm <- function(df, family)
  suppressWarnings(stats::glm(formula_of(family), family = family_of(family), data = df))
fit_gee <- function(df, family, corstr)
  suppressWarnings(geepack::geeglm(formula_of(family), family = family_of(family), data = df,
                                   id = id, waves = time + 1, corstr = corstr))

seconds <- function(expr) {
  gc(FALSE)
  unname(system.time(expr)["elapsed"])
}

# Medians of the fits of one data set: a named list of jobs, each run
# `times[name]` times, round by round.
time_jobs <- function(jobs, times) {
  out <- lapply(jobs, function(j) numeric(0))
  times <- unlist(times)
  for (r in seq_len(max(times)))
    for (name in names(jobs))
      if (r <= times[[name]]) out[[name]] <- c(out[[name]], seconds(jobs[[name]]()))
  vapply(out, stats::median, 0)
}

fmt <- function(x) ifelse(is.na(x), "–", sprintf("%.3g s", x))
ratio <- function(x) ifelse(is.na(x), "–", sprintf("%.2f", x))

table_for <- function(clusters, family) {
  df <- bench_frame(clusters, 5L)
  jobs <- list()
  times <- list()
  for (cs in structures) for (t in thread_counts) {
    name <- sprintf("orbek %s %d", cs, t)
    jobs[[name]] <- local({cs <- cs; t <- t; function() fit_orbek(df, family, cs, t)})
    times[[name]] <- reps
  }
  jobs[["glm"]] <- function() fit_glm(df, family)
  times[["glm"]] <- reps
  if (has_gee) for (cs in gee_structures) {
    name <- sprintf("geepack %s", cs)
    jobs[[name]] <- local({cs <- cs; function() fit_gee(df, family, cs)})
    times[[name]] <- if (clusters > K(50000L)) gee_reps_large else reps
  }
  m <- time_jobs(jobs, times)
  orbek_t <- sapply(thread_counts, function(t) m[sprintf("orbek %s %d", structures, t)])
  dim(orbek_t) <- c(length(structures), length(thread_counts))
  gee <- if (has_gee) c(m[sprintf("geepack %s", gee_structures)], NA) else rep(NA, 5)
  list(orbek = orbek_t, glm = m[["glm"]], gee = unname(gee))
}

print_table <- function(res, clusters, family) {
  cat(sprintf("\n### K = %s, n = 5, p = 5, %s\n\n", format(clusters, big.mark = ","), family))
  cat("|", paste(c("", structures, "glm()"), collapse = " | "), "|\n")
  cat("|", paste(rep("---", length(structures) + 2), collapse = " | "), "|\n")
  for (k in seq_along(thread_counts))
    cat("|", paste(c(sprintf("orbek(), %d thread%s", thread_counts[k],
                             if (thread_counts[k] > 1) "s" else ""),
                     fmt(res$orbek[, k]), if (k == 1) fmt(res$glm) else ""), collapse = " | "), "|\n")
  if (has_gee)
    cat("|", paste(c("geepack geeglm", fmt(res$gee), ""), collapse = " | "), "|\n")
  for (k in seq_along(thread_counts)) {
    o <- res$orbek[, k]
    cat(sprintf("\nRatios, %d thread%s: orbek/glm (independence) %s; geepack/orbek %s; equicorrelation/exchangeable %s\n",
                thread_counts[k], if (thread_counts[k] > 1) "s" else "", ratio(o[1] / res$glm),
                paste(sprintf("%s %s", gee_structures[-1], ratio(res$gee[2:4] / o[2:4])),
                      collapse = ", "),
                ratio(o[5] / o[2])))
  }
}

cat(sprintf("# orbek benchmark\n\n%s; %d processors (parallel::detectCores()); R %s; medians of %d fits (geepack at K = 200,000: %d)\n",
            paste(utils::sessionInfo()$running, collapse = " "), parallel::detectCores(),
            getRversion(), reps, gee_reps_large))
if (!has_threads) cat("\nThis build of orbek has no 'threads' setting: one thread only.\n")

results <- list()
for (family in c("gaussian", "binomial")) for (clusters in c(20000L, 200000L)) {
  res <- table_for(K(clusters), family)
  results[[sprintf("%s %d", family, clusters)]] <- res
  print_table(res, K(clusters), family)
}

cat("\n### Growth from K = 20,000 to 200,000 (orbek time ratio)\n\n")
cat("|", paste(c("", structures), collapse = " | "), "|\n")
cat("|", paste(rep("---", length(structures) + 1), collapse = " | "), "|\n")
for (family in c("gaussian", "binomial")) for (k in seq_along(thread_counts)) {
  g <- results[[sprintf("%s 200000", family)]]$orbek[, k] /
    results[[sprintf("%s 20000", family)]]$orbek[, k]
  cat("|", paste(c(sprintf("%s, %d thread%s", family, thread_counts[k],
                           if (thread_counts[k] > 1) "s" else ""), ratio(g)), collapse = " | "),
      "|\n")
}

# Clusters of 100: K = 2,000, Gaussian.
big <- bench_frame(K(2000L), 100L)
jobs <- list(glm = function() fit_glm(big, "gaussian"))
for (cs in c("exchangeable", "ar1", "unstructured", "equicorrelation")) for (t in thread_counts)
  jobs[[sprintf("%s %d", cs, t)]] <- local({cs <- cs; t <- t; function() fit_orbek(big, "gaussian", cs, t)})
m <- time_jobs(jobs, stats::setNames(as.list(rep(reps, length(jobs))), names(jobs)))
cat(sprintf("\n### Clusters of 100 (K = %s, N = %s), Gaussian\n\n",
            format(K(2000L), big.mark = ","), format(100L * K(2000L), big.mark = ",")))
cat("| | exchangeable | ar1 | unstructured | equicorrelation | glm() |\n|---|---|---|---|---|---|\n")
for (t in thread_counts) {
  o <- m[sprintf("%s %d", c("exchangeable", "ar1", "unstructured", "equicorrelation"), t)]
  cat("|", paste(c(sprintf("orbek(), %d thread%s", t, if (t > 1) "s" else ""), fmt(o),
                   if (t == 1) fmt(m[["glm"]]) else ""), collapse = " | "), "|\n")
  cat("|", paste(c(sprintf("ratio to glm(), %d thread%s", t, if (t > 1) "s" else ""),
                   ratio(o / m[["glm"]]), ""), collapse = " | "), "|\n")
}

# Peak memory above the data, each fit in a fresh R process.
child_peak <- function(call) {
  code <- sprintf('
suppressPackageStartupMessages(library(orbek))
source(%s)
d <- make_bench_data(clusters = %dL, size = 5L)
df <- data.frame(y = d$y, x1 = d$X[, 2], x2 = d$X[, 3], x3 = d$X[, 4], x4 = d$X[, 5],
                 id = d$id, time = d$time)
rm(d); invisible(gc())
status <- function(key) {
  s <- readLines("/proc/self/status")
  as.numeric(gsub("[^0-9]", "", s[startsWith(s, key)])) / 1024
}
writeLines("5", "/proc/self/clear_refs")
before <- status("VmRSS:")
fit <- suppressWarnings(%s)
cat(status("VmHWM:") - before, "\\n")', deparse(file.path(normalizePath(here), "make_data.R")),
                  K(200000L), call)
  f <- tempfile(fileext = ".R")
  writeLines(code, f)
  out <- system2(file.path(R.home("bin"), "Rscript"), f, stdout = TRUE, stderr = FALSE)
  as.numeric(utils::tail(out, 1L))
}
mem_threads <- if (has_threads) max(thread_counts) else 1L
calls <- c(glm = "glm(y ~ x1 + x2 + x3 + x4, data = df)")
for (cs in structures)
  calls[[cs]] <- sprintf('orbek(y ~ x1 + x2 + x3 + x4, data = df, id = id, time = time, corstr = "%s"%s)',
                         cs, if (has_threads) sprintf(", control = orbek.control(threads = %dL)", mem_threads) else "")
peaks <- vapply(calls, child_peak, 0)
cat(sprintf("\n### Peak memory above the data, K = %s, Gaussian (fresh R process; the design matrix is %.0f MB)\n\n",
            format(K(200000L), big.mark = ","), K(200000L) * 5 * 5 * 8 / 2^20))
cat("|", paste(c("", structures, "glm()"), collapse = " | "), "|\n")
cat("|", paste(rep("---", length(structures) + 2), collapse = " | "), "|\n")
cat("|", paste(c(sprintf("MB (orbek on %d thread%s)", mem_threads, if (mem_threads > 1) "s" else ""),
                 sprintf("%.0f", peaks[c(structures, "glm")])), collapse = " | "), "|\n")
