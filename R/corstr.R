# corstr.R -- the working-correlation models that orbek() offers: their names,
# the engine's code for each, and the working correlation matrix of a cluster
# built from a fitted parameter.

# Names in the order of the engine's correlation codes 1 to 8.
corstr_names <- c("independence", "exchangeable", "ar1", "ar1.gaussian",
                  "ar1.quadratic", "unstructured", "equicorrelation",
                  "equicorrelation.raw")

# The codes of the models with a property, from the engine's own table
# (engine.R, read when the package loads): those whose parameter is the root
# of an estimating function, found by the root search that orbek.control()
# configures (a scan for a change of sign and Brent's method, or the grid
# scan and secant steps) (3, 4, 5, 7, 8); those whose engine reports the
# three values of the last evaluation of the estimating function, ee_out_1
# .. ee_out_3 (3, 4, 7); the first-order Markov models, correlation
# alpha^|t - s| (3, 4, 5); the models that read the times, these and the
# unstructured model (3, 4, 5, 6); the others ignore them.  Set by .onLoad().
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
markov_time <- function(tm, cluster) {
  # No pairs, or unit steps throughout (the common case, found in one native
  # pass over the gaps): the times as they are.
  g <- .Call(orbek_gaps, tm, cluster)
  if (g[1L] == 0 || g[3L] == 1)
    return(list(time = tm, step = 1, whole = TRUE, unit = TRUE, example = ""))
  n <- length(tm)
  within <- cluster[-1L] == cluster[-n]
  gaps <- (tm[-1L] - tm[-n])[within]
  step <- min(gaps)
  units <- gaps / step
  whole_units <- round(units)
  whole <- all(abs(units - whole_units) <= 1e-8 * units)
  example <- ""
  if (!whole) {
    k <- cluster[-1L][within][which(abs(units - whole_units) > 1e-8 * units)[1L]]
    g <- (tm[-1L] - tm[-n])[within & cluster[-1L] == k] / step
    example <- sprintf("cluster %d has gaps of %s steps", k,
                       paste(format(signif(g, 4L)), collapse = ", "))
  }
  time <- if (step == 1 && (!whole || all(gaps == whole_units))) tm
          else if (whole) {
            k <- numeric(n)
            k[-1L][within] <- whole_units
            total <- cumsum(k)
            total - total[match(cluster, cluster)]
          } else tm / step
  list(time = time, step = step, whole = whole, unit = whole && all(whole_units == 1),
       example = example)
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
#   unstructured                    U[a, b] / sqrt(U[a, a] U[b, b]) at the
#                                   cluster's times a, b (U = object$alpha)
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
    {
      k <- trunc(times) + 1
      u <- a[k, k, drop = FALSE]
      s <- sqrt(diag(u))
      m <- u / outer(s, s)
      diag(m) <- 1
      m
    },
    exchangeable_matrix(a, n),
    exchangeable_matrix(a, n))
  dimnames(r) <- list(format(times), format(times))
  r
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

quoted_list <- function(x) paste0("\"", x, "\"", collapse = ", ")
