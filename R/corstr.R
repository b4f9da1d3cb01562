# corstr.R -- the working-correlation models that orbek() offers: their names,
# the engine's code for each, and the working correlation matrix of a cluster
# built from a fitted parameter.

# Names in the order of the engine's correlation codes 1 to 8.
corstr_names <- c("independence", "exchangeable", "ar1", "ar1.gaussian",
                  "ar1.quadratic", "unstructured", "equicorrelation",
                  "equicorrelation.raw")

# Models whose parameter is the root of an estimating function, found by the
# grid scan and secant steps that orbek.control() configures.
corstr_root_search <- c(3L, 4L, 5L, 7L, 8L)

# Models whose engine reports the three values of the last evaluation of the
# estimating function (ee_out_1 .. ee_out_3).
corstr_reports_ee <- c(3L, 4L, 7L)

# First-order Markov models (correlation alpha^|t - s|) and the unstructured
# model read the times; the others ignore them.
corstr_markov <- c(3L, 4L, 5L)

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
#   ar1*                            alpha^|t_i - t_j|
#   unstructured                    U[a, b] / sqrt(U[a, a] U[b, b]) at the
#                                   cluster's times a, b (U = object$alpha)
working_correlation <- function(object, times) {
  n <- length(times)
  code <- object$corr.code
  a <- object$alpha
  r <- switch(code,
    diag(n),
    exchangeable_matrix(a, n),
    a^abs(outer(times, times, "-")),
    a^abs(outer(times, times, "-")),
    a^abs(outer(times, times, "-")),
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

quoted_list <- function(x) paste0("\"", x, "\"", collapse = ", ")
