# corstr.R -- the working-correlation models that orbek() offers: their names,
# the engine's code for each, and the working correlation matrix of a cluster
# built from a fitted parameter.

# Names in the order of the engine's correlation codes 1 to 12.
corstr_names <- c("independence", "exchangeable", "ar1", "ar1.gaussian",
                  "ar1.quadratic", "unstructured", "equicorrelation",
                  "equicorrelation.raw", "fixed", "stationary", "nonstationary",
                  "nested")

# The M-dependent models: correlations up to a lag of M time steps, 0 beyond
# ("stationary": one per lag; "nonstationary": one per pair of times).
corstr_lagged <- match(c("stationary", "nonstationary"), corstr_names)

# Models whose parameter is a matrix on the times 0 ... T - 1, which the
# times of each cluster index: the unstructured model (estimated) and the
# fixed one (the user's R).
corstr_time_matrix <- match(c("unstructured", "fixed"), corstr_names)

# The codes of the models with a property, from the engine's own table
# (engine.R, read when the package loads): those whose parameter is the root
# of an estimating function, found by the root search that orbek.control()
# configures (a scan for a change of sign and Brent's method, or the grid
# scan and secant steps) (3, 4, 5, 7, 8); those whose engine reports the
# three values of the last evaluation of the estimating function, ee_out_1
# .. ee_out_3 (3, 4, 7); the first-order Markov models, correlation
# alpha^|t - s| (3, 4, 5); the models that read the times, these, the
# unstructured, fixed and M-dependent models (3, 4, 5, 6, 9, 10, 11); the
# others ignore them ("nested" hands the engine its nests in their place).
# Set by .onLoad().
corstr_root_search <- NULL
corstr_reports_ee <- NULL
corstr_markov <- NULL
corstr_reads_times <- NULL

# Whether `code` is the code of one of the named models (names of
# corstr_names, whose order is that of the engine's codes).
is_corstr <- function(code, names) {
  codes <- match(names, corstr_names)
  if (anyNA(codes)) stop("is_corstr(): unknown model ", names[is.na(codes)][1L])
  code %in% codes
}

# Code of one corstr name, partially matched as match.arg() would.
corstr_code <- function(corstr) {
  if (!is.character(corstr) || length(corstr) != 1L || is.na(corstr))
    stop(sprintf("'corstr' must be one character string, one of %s",
                 quoted_list(corstr_names)), call. = FALSE)
  code <- pmatch(corstr, corstr_names, nomatch = 0L)
  if (code == 0L) {
    hits <- startsWith(corstr_names, corstr)
    why <- if (nzchar(corstr) && sum(hits) > 1L)
      sprintf("\"%s\" matches %s; give more letters", corstr,
              quoted_list(corstr_names[hits]))
    else sprintf("\"%s\" is not a working-correlation model", corstr)
    stop(sprintf("'corstr': %s; use one of %s", why, quoted_list(corstr_names)),
         call. = FALSE)
  }
  code
}

# The time unit of the first-order Markov models.  Their estimating
# functions carry the factor rho' = d a^(d - 1) of each time gap d: when
# every gap exceeds 1 it vanishes at a = 0 (a spurious root there), when
# every gap is below 1 it diverges at 0, so the estimate would depend on the
# unit of 'time'.  The engine therefore receives the times in units of the
# smallest positive gap within a cluster, `step`: the parameter it estimates
# is the correlation at a lag of one step, and orbek() reports it per unit of
# the user's time (markov_alpha()).
#   - step 1: the times pass unchanged (bit for bit);
#   - every gap a whole multiple of step (to a relative 1e-8): the times of
#     each cluster become the whole numbers 0, g1, g1 + g2, ... (exact
#     differences, so that a negative parameter has a^d defined);
#   - otherwise time / step.
# Returns list(time, step, whole, unit, example): the engine's times, the
# step, whether every gap is a whole number of steps, whether every gap is
# one step, and (when not whole) a cluster's gaps in steps for messages.
# `scan`: for a part of the data (a shard), gap_scan() of all of it, whose
# step and choice of times hold for every part.
markov_time <- function(tm, cluster, scan = NULL) {
  # No pairs, or unit steps throughout (the common case, found in one native
  # pass over the gaps): the times as they are.
  g <- if (is.null(scan)) .Call(orbek_gaps, tm, cluster) else c(scan$pairs, 0, scan$unit)
  if (g[1L] == 0 || g[3L] == 1)
    return(list(time = tm, step = 1, whole = TRUE, unit = TRUE, example = ""))
  gaps <- markov_gaps(tm, cluster)
  step <- if (is.null(scan)) min(gaps) else scan$step
  u <- markov_units(tm, cluster, gaps, step)
  exact <- if (is.null(scan)) u$exact else scan$integral
  list(time = markov_time_column(tm, cluster, gaps, step, u$whole, exact), step = step,
       whole = u$whole, unit = u$unit, example = u$example)
}

# The pieces of markov_time(), which a fit over shards runs on each shard
# with the step of all of them: the gaps within clusters; with the step,
# whether every gap is a whole number of steps (whole), exactly so (exact),
# one step (unit), and a cluster's gaps in steps where not whole (example);
# the engine's times.
markov_gaps <- function(tm, cluster) {
  n <- length(tm)
  within <- cluster[-1L] == cluster[-n]
  (tm[-1L] - tm[-n])[within]
}

markov_units <- function(tm, cluster, gaps, step) {
  units <- gaps / step
  whole_units <- round(units)
  whole <- all(abs(units - whole_units) <= 1e-8 * units)
  example <- ""
  if (!whole) {
    n <- length(tm)
    within <- cluster[-1L] == cluster[-n]
    k <- cluster[-1L][within][which(abs(units - whole_units) > 1e-8 * units)[1L]]
    g <- (tm[-1L] - tm[-n])[within & cluster[-1L] == k] / step
    example <- sprintf("cluster %d has gaps of %s steps", k,
                       paste(format(signif(g, 4L)), collapse = ", "))
  }
  list(whole = whole, exact = all(gaps == whole_units), unit = whole && all(whole_units == 1),
       example = example)
}

markov_time_column <- function(tm, cluster, gaps, step, whole, exact) {
  if (step == 1 && (!whole || exact)) return(tm)
  if (!whole) return(tm / step)
  n <- length(tm)
  within <- cluster[-1L] == cluster[-n]
  k <- numeric(n)
  k[-1L][within] <- round(gaps / step)
  total <- cumsum(k)
  total - total[match(cluster, cluster)]
}

# What markov_time() reads of all the data, from its parts (shards): each
# part's gap_scan(), merged by merge_gap_scans(): the gaps within clusters
# (pairs), whether every one is 1 (unit) or a whole number (integral), the
# smallest (step) and the earliest time (origin).
gap_scan <- function(tm, cluster) {
  g <- .Call(orbek_gaps, tm, cluster)
  n <- length(tm)
  gaps <- if (g[1L] > 0) (tm[-1L] - tm[-n])[cluster[-1L] == cluster[-n]] else numeric()
  list(pairs = g[1L], unit = g[1L] == 0 || g[3L] == 1, integral = all(gaps == round(gaps)),
       step = if (length(gaps)) min(gaps) else Inf, origin = min(tm))
}

merge_gap_scans <- function(parts) {
  list(pairs = sum(vapply(parts, `[[`, 0, "pairs")),
       unit = all(vapply(parts, `[[`, NA, "unit")),
       integral = all(vapply(parts, `[[`, NA, "integral")),
       step = min(vapply(parts, `[[`, 0, "step")),
       origin = min(vapply(parts, `[[`, 0, "origin")))
}

# The Markov parameter per unit of the user's time from the engine's
# parameter a, the correlation at a lag of one step: the correlation at lag
# t - s is a^((t - s)/step) = alpha^(t - s) with alpha = a^(1/step).  For a
# negative a (whole gaps only) the sign is kept, alpha = -|a|^(1/step), and the
# correlation at a lag of k steps is a^k: alpha^|t - s| when step is 1 or an
# odd whole number, sign(alpha)^k |alpha|^|t - s| in general.
markov_alpha <- function(a, step) {
  if (step == 1) a else sign(a) * abs(a)^(1 / step)
}

# The engine's parameter from one per unit of the user's time (the inverse
# of markov_alpha()).
markov_alpha_engine <- function(alpha, step) {
  if (step == 1) alpha else sign(alpha) * abs(alpha)^step
}

# Exchangeable correlation matrix of order n: 1 on the diagonal, a elsewhere.
exchangeable_matrix <- function(a, n) {
  r <- matrix(a, n, n)
  diag(r) <- 1
  r
}

# Working correlation of one cluster observed at `times`, from the fitted
# parameter of an "orbek" object:
#   independence                    identity
#   exchangeable, equicorrelation*  1 on the diagonal, alpha elsewhere
#   ar1*                            a^(|t_i - t_j| / step), a the
#                                   correlation at a lag of one time step
#                                   (alpha.step, time.step; alpha^|t_i - t_j|
#                                   for a positive parameter)
#   unstructured, fixed             U[a, b] / sqrt(U[a, a] U[b, b]) at the
#                                   cluster's times a, b (U = object$alpha;
#                                   for "fixed" the user's R itself)
#   stationary                      alpha_k at a lag of k time steps
#                                   (time.step), k <= M, 0 beyond
#   nonstationary                   as unstructured, at the cluster's times
#                                   in steps from time.origin
#   nested                          alpha[1] within a nest, alpha[2] between
#                                   the nests of a cluster; `times` are then
#                                   the nests of the cluster's rows
working_correlation <- function(object, times) {
  n <- length(times)
  code <- object$corr.code
  a <- object$alpha
  r <- switch(code,
    diag(n),
    exchangeable_matrix(a, n),
    markov_matrix(object, times),
    markov_matrix(object, times),
    markov_matrix(object, times),
    time_matrix_correlation(a, times),
    exchangeable_matrix(a, n),
    exchangeable_matrix(a, n),
    time_matrix_correlation(a, times),
    {
      lag <- round(abs(outer(times, times, "-")) / object$time.step)
      m <- ifelse(lag <= length(a), c(1, a)[pmin(lag, length(a)) + 1], 0)
      matrix(m, n, n)
    },
    time_matrix_correlation(a, round((times - object$time.origin) / object$time.step)),
    {
      m <- ifelse(outer(times, times, "=="), a[[1L]], a[[2L]])
      diag(m) <- 1
      m
    })
  dimnames(r) <- list(format(times), format(times))
  r
}

# The submatrix of the parameter matrix U at the times, rescaled to a unit
# diagonal (the rescaling changes no element of a correlation matrix).
time_matrix_correlation <- function(u, times) {
  k <- trunc(times) + 1
  u <- u[k, k, drop = FALSE]
  s <- sqrt(diag(u))
  m <- u / outer(s, s)
  diag(m) <- 1
  m
}

# First-order Markov correlation of a cluster at `times`, from the fitted
# correlation at a lag of one time step.  The lags in steps are whole numbers
# when the parameter is negative (only whole gaps allow it), and are rounded
# so that a^k is defined.
markov_matrix <- function(object, times) {
  step <- if (is.null(object$time.step)) 1 else object$time.step
  a <- if (is.null(object$alpha.step)) object$alpha else object$alpha.step
  lag <- abs(outer(times, times, "-"))
  if (step != 1) lag <- lag / step
  if (is.finite(a) && a < 0) lag <- round(lag)
  a^lag
}

# The engine's times of an M-dependent model, from the fit's times `tm` and
# cluster numbers, in whole time steps (the smallest gap within a cluster,
# as for the Markov models): for "stationary" from each cluster's first time
# (only lags enter), for "nonstationary" from the earliest time of the data
# (the times index a T x T matrix).  Every gap, and every time from the
# origin, must be a whole number of steps.  Returns list(time, step, origin,
# largest), `largest` the largest lag in steps.  For a part of the data (a
# shard), `scan` is the merged gap_scan() of all of it (whose step and
# origin then hold) and `offset` the clusters before the part; its
# nonstationary span is checked on all of it (check_time_span()).
lagged_time <- function(code, tm, clusters, scan = NULL, offset = 0L) {
  name <- corstr_names[code]
  cluster <- clusters$index + offset
  tu <- markov_time(tm, cluster, scan)
  if (!tu$whole)
    stop(sprintf(paste("'time' for corstr = \"%s\" must have gaps that are whole multiples of",
                       "its smallest gap %s within a cluster, but %s"), name, format(tu$step),
                 tu$example), call. = FALSE)
  step <- tu$step
  if (is_corstr(code, "stationary")) {
    # (Times increase within a cluster: its largest lag is last - first.)
    first <- cumsum(c(1L, clusters$sizes))[seq_along(clusters$sizes)]
    largest <- max(0, tu$time - rep(tu$time[first], clusters$sizes))
    return(list(time = tu$time, step = step, origin = 0, largest = largest))
  }
  origin <- if (is.null(scan)) min(tm) else scan$origin
  k <- (tm - origin) / step
  bad <- which(abs(k - round(k)) > 1e-8 * pmax(1, k))
  if (length(bad))
    stop(sprintf(paste("'time' for corstr = \"nonstationary\" must lie on the grid of its",
                       "earliest time %s and smallest gap %s, but %s is %s steps from it"),
                 format(origin), format(step), format(tm[bad[1L]]), format(signif(k[bad[1L]], 6L))),
         call. = FALSE)
  k <- round(k)
  if (is.null(scan)) check_time_span(max(k), step)
  list(time = k, step = step, origin = origin, largest = max(k))
}

check_time_span <- function(largest, step) {
  if (largest >= 1000)
    stop(sprintf(paste("'time' for corstr = \"nonstationary\" spans %s steps of %s, too many",
                       "for a T x T parameter matrix (at most 1000 times)"), format(largest + 1),
                 format(step)), call. = FALSE)
}

# The lag bound M of an M-dependent model: the user's, or by default the
# largest lag of the data (the Toeplitz and the unstructured model); a
# larger M is the largest lag.
lag_bound <- function(M, largest) {
  if (is.null(M)) return(max(1, largest))
  check_whole(M, "'M'", lower = 1)
  min(as.double(M), max(1, largest))
}

# The nest argument of the call as a variable of the model frame: a
# one-sided formula (~ class, given in the call or as a variable) is replaced
# by its right-hand side.  Returns the call for the model frame.
nest_call <- function(call, env) {
  ne <- call$nest
  if (is.null(ne)) return(call)
  if (!(is.call(ne) && identical(ne[[1L]], as.name("~"))))
    ne <- tryCatch(eval(ne, env), error = function(e) ne)
  if (inherits(ne, "formula") || (is.call(ne) && identical(ne[[1L]], as.name("~")))) {
    if (length(ne) != 2L)
      stop("'nest' as a formula must be one-sided, e.g. nest = ~ class", call. = FALSE)
    call$nest <- ne[[2L]]
  }
  call
}

# The nests of a nested fit: every nest (class) in one cluster of 'id', its
# rows adjacent.  Returns the runs of the nests (nest_runs()), checked to be
# one run per nest.  `row_offset`: the rows before these (a shard's).
check_nest <- function(nest, clusters, row_offset = 0L) {
  if (is.null(nest))
    stop(paste("corstr = \"nested\" needs 'nest', the inner cluster (e.g. the class of each",
               "pupil when 'id' is the school): a variable or a one-sided formula"), call. = FALSE)
  if (is.list(nest) || NCOL(nest) != 1L)
    stop("'nest' must be a vector, one inner cluster per observation", call. = FALSE)
  plain <- (is.integer(nest) || is.double(nest)) && is.null(oldClass(nest))
  key <- if (is.factor(nest)) as.integer(nest) else if (plain) nest else match(nest, unique(nest))
  cl <- clusters$index
  runs <- nest_runs(cl, key)
  # Every nest is one run exactly when no nest starts two runs.
  again <- anyDuplicated(key[runs$start])
  if (again) {
    rows <- runs$start[key[runs$start] == key[runs$start[again]]]
    where <- unique(cl[rows])
    if (length(where) > 1L)
      nest_not_nested(nest[rows[1L]], clusters$names[where[1L]], clusters$names[where[2L]])
    stop(sprintf(paste("the rows of nest %s (cluster %s) are not adjacent (rows %s and %s",
                       "start separate runs); sort the rows of each cluster by 'nest'"),
                 format(nest[rows[1L]]), clusters$names[where[1L]], row_offset + rows[1L],
                 row_offset + rows[2L]), call. = FALSE)
  }
  runs
}

nest_not_nested <- function(nest, first, second) {
  stop(sprintf(paste("'nest' is not nested in 'id': nest %s occurs in clusters %s and %s;",
                     "give nests labels that are unique across 'id', e.g. nest =",
                     "interaction(school, class)"), format(nest), first, second), call. = FALSE)
}

# The runs of equal nests within a cluster, in one native pass: list(start,
# size, cluster, index), the first row, size and cluster of each run, and
# for every row its run's number within its cluster (0, 1, 2, ...): the
# engine's nest.  `cluster` and `nest` per row.
nest_runs <- function(cluster, nest) {
  cluster <- as.integer(cluster)
  runs <- .Call(orbek_nest_runs, cluster, if (is.integer(nest)) nest else as.double(nest))
  runs$cluster <- cluster[runs$start]
  runs
}

quoted_list <- function(x) paste0("\"", x, "\"", collapse = ", ")
