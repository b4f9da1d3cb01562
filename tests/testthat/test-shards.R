# Fits over shards of the data against the in-memory fit of their
# concatenation: bit for bit where the shards hold whole blocks of 1024
# clusters, to rounding otherwise; the distributed checks; a parallel
# cluster of two workers, one of them killed; a database streamed in key
# ranges.

shard_data <- function(K = 2100L, n = 3L, seed = 24L) {
  set.seed(seed)
  d <- data.frame(id = rep(seq_len(K), each = n), x = rnorm(K * n),
                  g = sample(c("a", "b", "c"), K * n, TRUE))
  u <- rep(rnorm(K, sd = 0.5), each = n)
  d$yg <- 1 + d$x + u + rnorm(K * n)
  d$yb <- rbinom(K * n, 1, plogis(0.3 * d$x + u))
  d$yp <- rpois(K * n, exp(0.2 + 0.3 * d$x + u))
  d$ygam <- rgamma(K * n, 2, 2 / exp(0.5 + 0.2 * d$x))
  # Visit times, every fifth cluster missing its second visit, and nests of
  # rows within a cluster (the first two rows and the rest).
  d$t <- rep(0:(n - 1L), K) + (rep(seq_len(K) %% 5L == 0L, each = n) & rep(seq_len(n) > 1L, K))
  d$nest <- 2L * d$id + rep(seq_len(n) > 2L, K)
  d
}

# The data cut into shards at the given clusters (the first cluster of each
# shard after the first).
cut_shards <- function(d, starts) {
  k <- findInterval(d$id, c(-Inf, starts))
  unname(split(d, k))
}

same_fit <- function(a, b) {
  for (f in c("coefficients", "robust.vcov", "naive.vcov", "scale", "alpha", "info.crit",
              "quad.form", "iterations", "ee", "alpha.step", "time.step"))
    expect_identical(unname(b[[f]]), unname(a[[f]]), label = f)
}

close_fit <- function(a, b, tol = 1e-11) {
  rel <- function(u, v) max(abs(u - v)) / max(abs(u))
  expect_lt(rel(coef(a), coef(b)), tol)
  expect_lt(rel(a$robust.vcov, b$robust.vcov), tol)
  expect_lt(rel(a$alpha + 1, b$alpha + 1), tol)
}

d <- shard_data()
models <- list(list(y = "yg", family = gaussian()), list(y = "yb", family = binomial()),
               list(y = "yp", family = poisson()), list(y = "ygam", family = Gamma("log")))
layouts <- list(blocks = c(1025L, 2049L), one = integer(), uneven = c(701L, 702L, 1500L))
# The working correlations and the arguments that they take beside corstr.
structures <- list(independence = list(), exchangeable = list(),
                   unstructured = list(time = quote(t)),
                   fixed = list(time = quote(t), R = 0.4^abs(outer(0:3, 0:3, "-"))),
                   stationary = list(time = quote(t), M = 2), nonstationary = list(time = quote(t)),
                   nested = list(nest = ~ nest), ar1 = list(time = quote(t)),
                   ar1.gaussian = list(time = quote(t)), ar1.quadratic = list(time = quote(t)),
                   equicorrelation = list(), equicorrelation.raw = list())

test_that("shards give the in-memory fit: identical at block boundaries, to 1e-11 otherwise", {
  for (m in models) for (cs in names(structures)) {
    fo <- stats::as.formula(paste(m$y, "~ x + g"))
    b0 <- coef(glm(fo, family = m$family, data = d))
    fit <- function(data)
      do.call(orbek, c(list(fo, family = m$family, data = data, id = quote(id), corstr = cs,
                            start = b0), structures[[cs]]))
    mem <- fit(d)
    for (lay in names(layouts)) {
      sh <- fit(orbek_shards(cut_shards(d, layouts[[lay]])))
      info <- paste(m$y, cs, lay)
      expect_s3_class(sh, "orbek_sharded")
      if (lay == "uneven") close_fit(mem, sh) else same_fit(mem, sh)
      expect_identical(sh$nobs, mem$nobs, label = info)
      expect_identical(sh$nclusters, mem$nclusters, label = info)
      expect_identical(attributes(sh$alpha), attributes(mem$alpha), label = info)
    }
  }
})

test_that("rescaled residuals of the root-search models give the in-memory bits over shards", {
  # (A response in thousandths: the squared Pearson residuals at the start sum
  # to far more than 1e4, and the fit rescales its variance multipliers.)
  e <- d
  e$yg <- 1000 * d$yg
  b0 <- coef(glm(yg ~ x + g, data = e))
  for (cs in c("ar1", "equicorrelation")) {
    fit <- function(data) orbek(yg ~ x + g, data = data, id = id, corstr = cs, time = t,
                                start = b0)
    mem <- fit(e)
    sh <- fit(orbek_shards(cut_shards(e, layouts$blocks)))
    expect_gt(mem$residual.rescale, 1)
    expect_identical(sh$residual.rescale, mem$residual.rescale, label = cs)
    same_fit(mem, sh)
  }
})

test_that("the default start over shards leads to the in-memory fit", {
  mem <- orbek(yp ~ x + g, family = poisson, data = d, id = id, corstr = "exchangeable")
  sh <- orbek(yp ~ x + g, family = poisson, data = orbek_shards(cut_shards(d, 1025L)), id = id,
              corstr = "exchangeable")
  close_fit(mem, sh, 1e-8)
})

test_that("factor levels are global, and zero weights and missing values drop rows as in memory", {
  e <- d[d$id <= 1200L, ]
  e$g[e$id <= 1024L & e$g == "c"] <- "a"     # level "c" absent from shard 1
  e$f <- factor(e$g, levels = c("c", "b", "a"))
  e$w <- rep(c(1, 2, 0), length.out = nrow(e))
  e$w[e$id == 1100L] <- 0                      # a cluster without weight
  e$x[c(5L, 900L)] <- NA
  b0 <- c(1, 1, 0, 0)
  mem <- orbek(yg ~ x + f, data = e, id = id, weights = w, corstr = "exchangeable", start = b0)
  sh <- orbek(yg ~ x + f, data = orbek_shards(cut_shards(e, 1025L)), id = id, weights = w,
              corstr = "exchangeable", start = b0)
  expect_identical(names(coef(sh)), names(coef(mem)))
  expect_identical(sh$nobs, mem$nobs)
  expect_identical(sh$nclusters, mem$nclusters)
  same_fit(mem, sh)
})

test_that("the Markov models' searches over shards screen the scan's points as in memory", {
  # Times of two differences: the shards' screening statistics decide every
  # point of the scan, and only single points (the bracket, Brent's steps)
  # are evaluated; times jittered into more than 64 differences: no
  # screening values, and the scan's points evaluated in one pass.  The
  # in-memory bits either way.
  e <- d
  b0 <- c(1, 1, 0, 0)
  ns <- asNamespace("orbek")
  points <- list()
  record <- function(what, arg)
    if (what == "pass" && arg$kind %in% 4:6)
      points[[length(points) + 1L]] <<- c(arg$kind, length(arg$param))
  trace("shard_compute", substitute(record(what, arg), list(record = record)), where = ns,
        print = FALSE)
  on.exit(untrace("shard_compute", where = ns))
  jittered <- e$t + (e$id %% 97L) / 1000 * rep(0:2, 2100L)
  for (screened in c(TRUE, FALSE)) for (cs in c("ar1", "ar1.gaussian", "ar1.quadratic")) {
    e$tt <- if (screened) e$t else jittered
    fit <- function(data) orbek(yg ~ x + g, data = data, id = id, time = tt, corstr = cs,
                                start = b0)
    mem <- fit(e)
    points <- list()
    sh <- fit(orbek_shards(cut_shards(e, layouts$blocks)))
    same_fit(mem, sh)
    passes <- do.call(rbind, points)
    info <- paste(cs, if (screened) "screened" else "jittered")
    expect_true(any(passes[, 1L] == 6L), label = info)
    expect_identical(max(passes[passes[, 1L] == 4L, 2L]) > 1L, !screened, label = info)
  }
})

test_that("a Markov model's time unit and time checks over shards are those in memory", {
  e <- d[d$id <= 2100L, ]
  b0 <- c(1, 1, 0, 0)
  fit <- function(time_values, control = orbek.control(), shards = TRUE) {
    e$tt <- time_values
    orbek(yg ~ x + g, data = if (shards) orbek_shards(cut_shards(e, c(1025L, 2049L))) else e,
          id = id, time = tt, corstr = "ar1", start = b0, control = control)
  }
  # Gaps of 0.5 and 1 (whole steps of 0.5), of 0.3 and 0.7 (no whole step),
  # and the secant search.
  cases <- list(list(tt = e$t / 2 + (e$id %% 3L == 0L) * e$t / 2),
                list(tt = e$t * ifelse(e$id %% 2L == 0L, 0.3, 0.7)),
                list(tt = e$t, control = orbek.control(search = "secant")))
  for (c in cases) {
    control <- if (is.null(c$control)) orbek.control() else c$control
    same_fit(fit(c$tt, control, shards = FALSE), fit(c$tt, control))
  }
  bad <- e$t
  bad[e$id == 1500L][2L] <- 0
  expect_error(fit(bad), "shard 2: 'time' must increase strictly within each cluster.*cluster 1500")
  expect_error(fit(e$t * ifelse(e$id %% 2L == 0L, 0.3, 0.7), orbek.control(grid = c(-0.5, 0.5))),
               "cannot have a negative parameter with these times")
})

test_that("shards that split a cluster and bad shards are refused", {
  cases <- list(
    list(data = orbek_shards(list(d[1:10, ], d[11:30, ])), cs = "exchangeable",
         msg = "cluster 4 straddles shards 1 and 2"),
    list(data = orbek_shards(list(d[1:30, ], d[31:60, -4L])), cs = "exchangeable",
         msg = "shard 2: .*yg"))
  for (c in cases)
    expect_error(orbek(yg ~ x, data = c$data, id = id, corstr = c$cs), c$msg)
  expect_error(orbek_shards(list(d, 3)), "shard 2 must be a data frame")
  expect_error(orbek_shards(d), "non-empty list")
})

test_that("'waves' over shards: time 0 is the smallest wave of all the shards", {
  e <- d
  e$w <- e$t + 3
  e$w[e$id <= 1024L] <- e$w[e$id <= 1024L] + 1   # the first shard starts later
  for (cs in c("unstructured", "nonstationary")) {
    fit <- function(data) orbek(yg ~ x, data = data, id = id, waves = w, corstr = cs,
                                start = c(1, 1))
    same_fit(fit(e), fit(orbek_shards(cut_shards(e, 1025L))))
  }
})

test_that("the checks of times and nests over shards give the errors of the fit in memory", {
  # Shards of 20 clusters each.  A check of one cluster names its shard
  # (shard: 2, or 1 where the first shard's clusters are at fault); a check
  # of all the data gives the message of the fit in memory itself.
  e <- d[d$id <= 40L, ]
  at <- function(k) e$id == k
  cases <- list(
    list(cs = "unstructured", shard = 2L, f = function(e) {
      e$t[at(30L)] <- c(0, 2, 1)
      e
    }),
    list(cs = "unstructured", shard = 1L, f = function(e) {
      e$t[at(3L)] <- c(0, 1.5, 2)
      e
    }),
    list(cs = "unstructured", f = function(e) e[e$id <= 2L, ]),
    list(cs = "unstructured", f = function(e) {
      e$t[at(30L)] <- c(0, 1, 6)
      e
    }),
    list(cs = "fixed", shard = 2L, f = function(e) {
      e$t[at(30L)] <- c(0, 1, 5)
      e
    }),
    list(cs = "stationary", args = list(time = quote(t)), f = function(e) {
      e$t[at(30L)] <- c(0, 1, 9)
      e
    }),
    list(cs = "nonstationary", shard = 2L, f = function(e) {
      e$t <- 2 * e$t
      e$t[at(30L)] <- c(0, 2, 5)
      e
    }),
    list(cs = "nonstationary", f = function(e) {
      e$t[at(30L)] <- c(0, 1, 2000)
      e
    }),
    list(cs = "nested", shard = 2L, f = function(e) {
      e$nest[at(30L)] <- c(60, 61, 60)
      e
    }),
    list(cs = "nested", f = function(e) {
      e$nest[at(30L)] <- e$nest[at(1L)]
      e
    }),
    list(cs = "exchangeable", f = function(e) e[!duplicated(e$id) | e$id == 30L & e$t < 3, ]))
  msg <- function(data, c)
    tryCatch(do.call(orbek, c(list(yg ~ x, data = data, id = quote(id), corstr = c$cs),
                              c$args %||% structures[[c$cs]])), error = conditionMessage)
  for (c in cases) {
    bad <- c$f(e)
    mem <- msg(bad, c)
    expect_type(mem, "character")
    want <- if (is.null(c$shard)) mem else sprintf("shard %d: %s", c$shard, mem)
    expect_identical(msg(orbek_shards(cut_shards(bad, 21L)), c), want, label = c$cs)
  }
})

test_that("a fit over shards answers the usual questions and refuses what needs every row", {
  e <- d[d$id <= 300L, ]
  sh <- orbek_shards(cut_shards(e, 151L))
  mem <- orbek(yg ~ x + g, data = e, id = id, corstr = "exchangeable", start = c(1, 1, 0, 0))
  s1 <- orbek(yg ~ x + g, data = sh, id = id, corstr = "exchangeable", start = c(1, 1, 0, 0))
  s0 <- orbek(yg ~ x, data = sh, id = id, corstr = "exchangeable", start = c(1, 1))
  m0 <- orbek(yg ~ x, data = e, id = id, corstr = "exchangeable", start = c(1, 1))
  # (Shards of 150 clusters are not whole blocks: the sums agree to rounding.)
  expect_equal(summary(s1)$coefficients, summary(mem)$coefficients, tolerance = 1e-12)
  expect_equal(confint(s1), confint(mem), tolerance = 1e-12)
  expect_equal(unname(as.matrix(QIC(s0, s1))), unname(as.matrix(QIC(m0, mem))),
               tolerance = 1e-12)
  expect_equal(predict(s1, newdata = e[1:5, ]), predict(mem, newdata = e[1:5, ]),
               tolerance = 1e-12)
  expect_equal(generics::tidy(s1), generics::tidy(mem), tolerance = 1e-12)
  expect_equal(generics::glance(s1), generics::glance(mem), tolerance = 1e-12)
  expect_equal(anova(s0, s1)$Chisq, anova(m0, mem)$Chisq, tolerance = 1e-12)
  expect_equal(anova(s1)$Chisq, anova(mem)$Chisq, tolerance = 1e-12)
  expect_error(anova(s0, mem), "over shards and the other in memory")
  for (f in list(residuals, fitted, hatvalues, plot, model.matrix,
                 function(x) vcov(x, type = "jackknife")))
    expect_error(f(s1), "not available for a fit over shards")
})

test_that("a cluster of two workers gives the bits of one, and a killed worker names its shards", {
  skip_on_cran()
  skip_if_not(capabilities("sockets"))
  shards <- cut_shards(d, c(1025L, 2049L))
  b0 <- c(0, 0.3, 0, 0)
  mem <- orbek(yb ~ x + g, family = binomial, data = d, id = id, corstr = "exchangeable",
               start = b0)
  fit_on <- function(cl) orbek(yb ~ x + g, family = binomial, data = orbek_shards(shards, cl),
                               id = id, corstr = "exchangeable", start = b0)
  one <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(one), add = TRUE)
  same_fit(mem, fit_on(one))
  two <- parallel::makePSOCKcluster(2L)
  same_fit(mem, fit_on(two))
  # The root search's passes on the workers.
  same_fit(orbek(yb ~ x + g, family = binomial, data = d, id = id, corstr = "ar1", start = b0,
                 time = t),
           orbek(yb ~ x + g, family = binomial, data = orbek_shards(shards, two), id = id,
                 corstr = "ar1", start = b0, time = t))
  pid <- parallel::clusterCall(two[2L], Sys.getpid)[[1L]]
  tools::pskill(pid)
  Sys.sleep(0.5)
  expect_error(fit_on(two), "shard 2 failed: worker 2")
  # The surviving worker's answer of the failed pass was read and dropped:
  # it answers parallel's own calls, and the fit names the dead worker again.
  expect_identical(parallel::clusterCall(two[1L], function() "here")[[1L]], "here")
  expect_error(fit_on(two), "shard 2 failed: worker 2")
  try(parallel::stopCluster(two), silent = TRUE)
  for (node in two) try(close(node$con), silent = TRUE)
  two <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(two), add = TRUE)
  same_fit(mem, fit_on(two))
  # The models that read times and nests, their checks and sums on the workers.
  for (cs in c("unstructured", "stationary", "nested")) {
    fit <- function(data)
      do.call(orbek, c(list(yb ~ x + g, family = binomial, data = data, id = quote(id),
                            corstr = cs, start = b0), structures[[cs]]))
    same_fit(fit(d), fit(orbek_shards(shards, two)))
  }
})

test_that("shards stay resident on the workers between fits, read again when the model changes", {
  skip_on_cran()
  skip_if_not(capabilities("sockets"))
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  log <- tempfile()
  on.exit(unlink(log), add = TRUE)
  # Loading functions that note each read in `log`.
  reader <- function(s) {
    e <- new.env(parent = globalenv())
    e$s <- s
    e$log <- log
    f <- function() {
      cat("read\n", file = log, append = TRUE)
      s
    }
    environment(f) <- e
    f
  }
  reads <- function() if (file.exists(log)) length(readLines(log)) else 0L
  shards <- orbek_shards(lapply(cut_shards(d, 1025L), reader), cl)
  other <- orbek_shards(cut_shards(d[d$id <= 1500L, ], 1025L), cl)
  # (yg ~ x + g has four coefficients, yg ~ x two.)
  start <- function(fo) if (length(all.vars(fo)) == 3L) c(1, 1, 0, 0) else c(1, 1)
  fit <- function(fo, data = shards, cs = "exchangeable")
    orbek(fo, data = data, id = id, corstr = cs, time = t, start = start(fo))
  mem <- function(fo, data = d, cs = "exchangeable")
    orbek(fo, data = data, id = id, corstr = cs, time = t, start = start(fo))
  clear <- function() parallel::clusterCall(cl, function() {
    rm(list = ls(orbek:::shard_store), envir = orbek:::shard_store)
    NULL
  })
  # Each step: what is done first, the fit, and the reads it takes (each
  # shard is read once to describe it and once to build its columns; for a
  # Markov model's time unit, on its first fit, twice more for its gaps).
  steps <- list(
    list(fo = yg ~ x + g, reads = 4L),
    list(fo = yg ~ x + g, reads = 0L),
    list(fo = yg ~ x, reads = 4L),
    list(fo = yg ~ x, before = clear, reads = 4L),
    list(fo = yg ~ x, before = function() fit(yg ~ x, other), reads = 4L),
    list(fo = yg ~ x, cs = "ar1", reads = 8L),
    list(fo = yg ~ x, cs = "ar1", reads = 0L))
  for (k in seq_along(steps)) {
    st <- steps[[k]]
    if (!is.null(st$before)) st$before()
    r0 <- reads()
    cs <- st$cs %||% "exchangeable"
    same_fit(mem(st$fo, cs = cs), fit(st$fo, cs = cs))
    expect_identical(reads() - r0, st$reads, label = sprintf("reads of step %d", k))
  }
  same_fit(mem(yg ~ x, d[d$id <= 1500L, ]), fit(yg ~ x, other))
})

test_that("Ctrl-C stops a fit over shards on a socket cluster and leaves its workers usable", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not(capabilities("sockets"))
  rscript <- file.path(R.home("bin"), "Rscript")
  dir <- tempfile("shard-interrupt")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  # The child fits once, then starts a fit that runs until it is stopped
  # (its first progress message says it runs), and after the interrupt fits
  # again on the same cluster.
  writeLines(c(
    "suppressPackageStartupMessages(library(orbek))",
    "args <- commandArgs(TRUE)",
    "set.seed(1)",
    "K <- 40000L",
    "d <- data.frame(id = rep(seq_len(K), each = 5L), x = rnorm(5L * K))",
    "d$y <- 1 + d$x + rep(rnorm(K), each = 5L) + rnorm(5L * K)",
    "cl <- parallel::makePSOCKcluster(2L)",
    "shards <- orbek_shards(unname(split(d, d$id > 20480L)), cl)",
    "fit <- function(...) orbek(y ~ x, data = shards, id = id, corstr = 'exchangeable',",
    "                           start = c(1, 1), ...)",
    "before <- fit()",
    "running <- function(m) {",
    "  if (!file.exists(args[2L])) {",
    "    writeLines(format(Sys.getpid()), args[1L])",
    "    file.rename(args[1L], args[2L])",
    "  }",
    "  invokeRestart('muffleMessage')",
    "}",
    "stopped <- tryCatch(withCallingHandlers(",
    "  fit(control = orbek.control(maxit = 1e6, tol = 1e-300), verbose = TRUE),",
    "  message = running), interrupt = function(e) 'interrupted')",
    "after <- fit()",
    "out <- list(stopped = stopped, here = parallel::clusterCall(cl, function() 'here'),",
    "            same = identical(coef(after), coef(before)) &&",
    "              identical(after$robust.vcov, before$robust.vcov))",
    "saveRDS(out, args[3L])",
    "parallel::stopCluster(cl)"), script)
  files <- file.path(dir, c("ready.tmp", "ready", "outcome.rds"))
  libs <- paste(.libPaths(), collapse = .Platform$path.sep)
  system2(rscript, c("--vanilla", shQuote(script), shQuote(files)), wait = FALSE,
          stdout = file.path(dir, "stdout"), stderr = file.path(dir, "stderr"),
          env = sprintf("R_LIBS=%s", shQuote(libs)))
  wait_for <- function(path, seconds) {
    end <- Sys.time() + seconds
    while (!file.exists(path) && Sys.time() < end) Sys.sleep(0.01)
    file.exists(path)
  }
  if (!wait_for(files[2L], 120))
    fail(paste(c("the child did not start its fit:", readLines(file.path(dir, "stderr"))),
               collapse = "\n"))
  pid <- as.integer(readLines(files[2L]))
  Sys.sleep(0.5)
  tools::pskill(pid, tools::SIGINT)
  if (!wait_for(files[3L], 60)) {
    tools::pskill(pid, tools::SIGKILL)
    fail(paste(c("no outcome within 60 s of the interrupt:", readLines(file.path(dir, "stderr"))),
               collapse = "\n"))
  }
  out <- readRDS(files[3L])
  expect_identical(out$stopped, "interrupted")
  expect_identical(out$here, list("here", "here"))
  expect_true(out$same)
})

test_that("an answer left in a worker's connection is not read as one of the next pass", {
  skip_on_cran()
  skip_if_not(capabilities("sockets"))
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  shards <- orbek_shards(cut_shards(d, 1025L), cl)
  fit <- function() orbek(yg ~ x + g, data = shards, id = id, corstr = "exchangeable",
                          start = c(1, 1, 0, 0))
  before <- fit()
  # (As a pass stopped while its answers were outstanding leaves them.)
  for (node in cl) orbek:::node_send(node, function() stop("a stale answer"), list(), "stale")
  same_fit(before, fit())
  expect_identical(parallel::clusterCall(cl, function() "here"), list("here", "here"))
})

test_that("a SQLite table streamed in key ranges gives the in-memory fit", {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  path <- tempfile(fileext = ".sqlite")
  on.exit(unlink(path), add = TRUE)
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  DBI::dbWriteTable(con, "visits; drop", cbind(d, row = seq_len(nrow(d))))
  DBI::dbDisconnect(con)
  open <- function() DBI::dbConnect(RSQLite::SQLite(), path)
  b0 <- c(0.2, 0.3, 0, 0)
  mem <- orbek(yp ~ x + g, family = poisson, data = d, id = id, corstr = "exchangeable",
               start = b0)
  src <- orbek_dbi_shards(open, "visits; drop", "id", c(1, 1025, 2049, Inf),
                          order = c("id", "row"))
  sh <- orbek(yp ~ x + g, family = poisson, data = orbek_shards(src), id = id,
              corstr = "exchangeable", start = b0)
  same_fit(mem, sh)
})

test_that("a table of a PostgreSQL server streamed in key ranges gives the in-memory fit", {
  skip_on_cran()
  skip_if_not_installed("DBI")
  skip_if_not_installed("RPostgreSQL")
  pg <- start_postgres()
  skip_if(is.null(pg), "no PostgreSQL server could be started")
  on.exit(pg$stop(), add = TRUE)
  open <- function() DBI::dbConnect(RPostgreSQL::PostgreSQL(), host = pg$host, user = pg$user,
                                    dbname = "postgres")
  con <- open()
  DBI::dbWriteTable(con, "visits", cbind(d, row = seq_len(nrow(d))), row.names = FALSE)
  # (RPostgreSQL writes doubles as text of 15 digits: the fit in memory is
  # of the table as the server holds it.)
  held <- DBI::dbGetQuery(con, 'SELECT * FROM "visits" ORDER BY "id", "row"')
  DBI::dbDisconnect(con)
  b0 <- c(0, 0.3, 0, 0)
  mem <- orbek(yb ~ x + g, family = binomial, data = held, id = id, corstr = "exchangeable",
               start = b0)
  src <- orbek_dbi_shards(open, "visits", "id", c(0, 1025, 2049, 1e9), order = c("id", "row"))
  sh <- orbek(yb ~ x + g, family = binomial, data = orbek_shards(src), id = id,
              corstr = "exchangeable", start = b0)
  same_fit(mem, sh)
  # A lost connection ends the fit with an error naming the shard.
  gone <- orbek_dbi_shards(function() stop("connection refused"), "visits", "id", c(0, 1e9))
  expect_error(orbek(yb ~ x, family = binomial, data = orbek_shards(gone), id = id),
               "shard 1 could not be read: connection refused")
})

test_that("two MPI ranks (Rmpi, OpenMPI) give the in-memory fit, also after a stopped pass", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if_not_installed("Rmpi")
  skip_if_not_installed("snow")
  skip_if(Sys.which("orterun") == "", "OpenMPI is not installed")
  # MPI is started once per process and cannot be restarted: the fits run
  # in an R process of its own, the ranks spawned on this machine and
  # talking over the loopback interface (as root, as CI runs, OpenMPI must
  # be told that this is wanted).  After the first fit, each case's third
  # shard (on worker 1) is read by a loading function that, the first time,
  # interrupts the driver (a real SIGINT, sent while the driver waits for
  # the pass's answers) or fails, and answers `wait` seconds later; then the
  # next fit must give the same bits, and parallel's clusterCall() must work.
  dir <- tempfile("shard-mpi")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  script <- file.path(dir, "child.R")
  files <- file.path(dir, c("d.rds", "outcome.rds"))
  saveRDS(d, files[1L])
  writeLines(c(
    "suppressPackageStartupMessages(library(orbek))",
    "args <- commandArgs(TRUE)",
    "d <- readRDS(args[1L])",
    "cl <- parallel::makeCluster(2, type = 'MPI')",
    "parts <- unname(split(d, findInterval(d$id, c(-Inf, 1025, 2049))))",
    "b0 <- c(0.2, 0.3, 0, 0)",
    "fit <- function(src) orbek(yp ~ x + g, family = poisson, data = orbek_shards(src, cl),",
    "                           id = id, corstr = 'exchangeable', start = b0)",
    "mem <- orbek(yp ~ x + g, family = poisson, data = d, id = id, corstr = 'exchangeable',",
    "             start = b0)",
    "same <- function(f)",
    "  identical(coef(f), coef(mem)) && identical(f$robust.vcov, mem$robust.vcov)",
    "stopping <- function(how, wait, part = parts[[3L]], driver = Sys.getpid(),",
    "                     flag = tempfile()) {",
    "  force(how); force(wait); force(part); force(driver); force(flag)",
    "  function() {",
    "    if (!file.exists(flag)) {",
    "      file.create(flag)",
    "      if (how == 'interrupt') tools::pskill(driver, tools::SIGINT)",
    "      Sys.sleep(wait)",
    "      if (how == 'fail') stop('the table is gone')",
    "    }",
    "    part",
    "  }",
    "}",
    "cases <- list(list(how = 'interrupt', wait = 1, drain = 60),",
    "              list(how = 'fail', wait = 0, drain = 60),",
    "              list(how = 'interrupt', wait = 1, drain = 0.1))",
    "out <- list(first = same(fit(parts)))",
    "for (cs in cases) {",
    "  options(orbek.shard.drain = cs$drain)",
    "  src <- c(parts[1:2], stopping(cs$how, cs$wait))",
    "  stopped <- tryCatch(fit(src), interrupt = function(e) 'interrupted',",
    "                      error = function(e) conditionMessage(e))",
    "  out$cases <- c(out$cases, list(list(stopped = stopped, same = same(fit(parts)),",
    "                                      here = parallel::clusterCall(cl, function() 'here'))))",
    "}",
    "saveRDS(out, args[2L])",
    "Rmpi::mpi.close.Rslaves(dellog = FALSE)",
    "Rmpi::mpi.quit()"), script)
  env <- c(OMPI_ALLOW_RUN_AS_ROOT = "1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM = "1",
           OMPI_MCA_btl = "self,vader,tcp", OMPI_MCA_btl_tcp_if_include = "lo",
           OMPI_MCA_oob_tcp_if_include = "lo",
           R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep))
  log <- suppressWarnings(system2(file.path(R.home("bin"), "Rscript"),
                                  c("--vanilla", shQuote(c(script, files))),
                                  stdout = TRUE, stderr = TRUE,
                                  env = paste0(names(env), "=", shQuote(env)), timeout = 120))
  if (!file.exists(files[2L])) fail(paste(c("the MPI child did not finish:", log), collapse = "\n"))
  out <- readRDS(files[2L])
  expect_true(out$first)
  stopped <- list("interrupted", "shard 3 could not be read: the table is gone",
                  paste("worker 1 of the cluster did not finish the stopped pass within 0.1 s",
                        "(option \"orbek.shard.drain\"): the next fit over shards drops its",
                        "answer, but parallel's own functions would read it"))
  for (k in seq_along(stopped)) {
    cs <- out$cases[[k]]
    expect_identical(cs$stopped, stopped[[k]], label = sprintf("case %d", k))
    expect_true(cs$same, label = sprintf("the fit after case %d", k))
    expect_identical(cs$here, list("here", "here"), label = sprintf("clusterCall after case %d", k))
  }
})

test_that("a shard's workspace kept between passes gives the bits of fresh storage", {
  e <- d[d$id <= 1500L, ]
  cols <- list(x = cbind(1, e$x), y = as.double(e$yp), id = as.double(e$id),
               times = numeric(nrow(e)), weights = rep(1, nrow(e)), offset = numeric(nrow(e)))
  ws <- .Call(orbek:::orbek_shard_workspace)
  pass <- function(kind, beta, workspace = NULL)
    .Call(orbek:::orbek_shard_pass, cols,
          c(list(family = 3L, corr_model = 2L, beta = beta, param = 0.2, threads = 2L),
            if (!is.null(workspace)) list(workspace = workspace)), kind)
  # Every kind, at two coefficients, in an order that reuses each piece.
  for (kind in c(0L, 1L, 2L, 1L, 0L)) for (beta in list(c(0.2, 0.3), c(-1, 2)))
    expect_identical(pass(kind, beta, ws), pass(kind, beta), label = paste("kind", kind))
  expect_error(pass(0L, c(0.2, 0.3), "no"), "'workspace' must be made by orbek_shard_workspace")
})

test_that("a pass reads the residuals of the workspace's last sweep only at the same key", {
  e <- d[d$id <= 1500L, ]
  w1 <- rep(1, nrow(e))
  w2 <- rep(c(1, 2, 0.5), length.out = nrow(e))
  cols <- list(x = cbind(1, e$x), y = as.double(e$yg), id = as.double(e$id),
               times = as.double(e$t), weights = w1, offset = numeric(nrow(e)))
  pass <- function(step, workspace = NULL) {
    data <- cols
    data$weights <- step$weights %||% w1
    settings <- list(family = step$family %||% 1L, corr_model = step$corr, beta = step$beta,
                     param = step$param %||% 0.3, scale = 1.1, threads = 2L)
    .Call(orbek:::orbek_shard_pass, data,
          c(settings, if (!is.null(workspace)) list(workspace = workspace)), step$kind)
  }
  b1 <- c(0.9, 1.1)
  b2 <- c(1, 1)
  a <- c(-0.2, 0.1, 0.4)
  # Each step against a pass on fresh storage: the search's passes (4, 5)
  # after the residual pass at the same coefficients read its residuals;
  # after a pass at other coefficients, with other variance multipliers,
  # of another family, or (equicorrelation.raw, which reads y - mu) after a
  # sweep that formed no raw residuals, they sweep again.
  steps <- list(
    list(kind = 0L, corr = 3L, beta = b1),
    list(kind = 4L, corr = 3L, beta = b1, param = a),
    list(kind = 5L, corr = 3L, beta = b1),
    list(kind = 1L, corr = 3L, beta = b1),
    list(kind = 4L, corr = 3L, beta = b2, param = a),
    list(kind = 5L, corr = 3L, beta = b1),
    list(kind = 2L, corr = 3L, beta = b2),
    list(kind = 5L, corr = 3L, beta = b1),
    list(kind = 4L, corr = 3L, beta = b1, param = a, weights = w2),
    list(kind = 1L, corr = 3L, beta = b1),
    list(kind = 5L, corr = 3L, beta = b1, family = 4L),
    list(kind = 1L, corr = 8L, beta = b1, weights = w2),
    list(kind = 4L, corr = 8L, beta = b1, param = a, weights = w2),
    list(kind = 0L, corr = 7L, beta = b2, weights = w2),
    list(kind = 4L, corr = 8L, beta = b2, param = a, weights = w2))
  ws <- .Call(orbek:::orbek_shard_workspace)
  for (k in seq_along(steps))
    expect_identical(pass(steps[[k]], ws), pass(steps[[k]]), label = sprintf("step %d", k))
  # (The steps can tell a stale answer: each key gives other values.)
  other <- function(step, ...) !identical(pass(step), pass(utils::modifyList(step, list(...))))
  expect_true(other(steps[[2L]], beta = b2))
  expect_true(other(steps[[3L]], weights = w2))
  expect_true(other(steps[[3L]], family = 4L))
  expect_true(other(steps[[13L]], corr = 7L))
})

test_that("the finish of a fit over shards reports an information matrix that is not positive definite", {
  # The record of p = 2: H, G, M (upper triangles read), quad, Q.
  finish <- function(H)
    .Call(orbek:::orbek_shard_finish, c(H, 1, 1, diag(2), 0, 0),
          list(p = 2L, family = 1L, scale = 1, Q = 0, N = 10, covariances = TRUE))
  expect_identical(finish(diag(2))$information_pivot, 0L)
  expect_identical(finish(matrix(1, 2, 2))$information_pivot, 2L)
  expect_identical(finish(matrix(c(1, 2, 2, 1), 2))$information_pivot, 2L)
  expect_identical(orbek:::information_note(list(coefficients = c(a = 1, b = 2)), 0L), character())
})
