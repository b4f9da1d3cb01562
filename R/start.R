# start.R -- the starting coefficients of a fit, when the user gives none.
#
# The start is the independence fit of the same mean model (the glm() fit),
# computed by the engine itself in one native call, from
#   1. the means all at the weighted mean of the response, through the
#      intercept (when the model has one and that mean is inside the
#      family's range), or else
#   2. one weighted least-squares step of iteratively reweighted least
#      squares from the means where glm.fit() starts them (the family's
#      `initialize` expression),
# the second tried when the fit from the first fails.  The fit has the
# fit's own iteration limit and tolerance; both starts lead to the same
# coefficients but for rounding.  Where no fit succeeds (non-finite
# coefficients, no convergence, means outside the family's range) the start
# is glm.fit()'s coefficients.
#
# A Gaussian fit with the identity link and unit prior weights starts at the
# least-squares coefficients, which that independence fit would reach,
# solved from the cross-product X'X that the design check has formed (`xtx`)
# by its Cholesky factor: one pass over the design instead of the
# iterations' two each.
engine_start <- function(x, y, prior, off, fam, cluster, control, xtx = NULL, xty = NULL) {
  family <- fam$family
  if (!is.null(b <- least_squares_start(x, y, prior, off, fam, xtx, xty))) {
    eta <- with_offset(drop(x %*% b), off)
    return(structure(b, eta = eta, mu = eta))
  }
  first <- list(function() mean_start(x, y, prior, zero_offset(off), fam),
                function() irls_step(x, y, prior, zero_offset(off), family))
  for (from in first) {
    b <- tryCatch(from(), error = function(e) NULL)
    if (is.null(b)) next
    raw <- tryCatch(
      run_engine(x = x, y = y, cluster = cluster, time = numeric(length(y)),
                 beta_start = b, alpha_start = 0, n_alpha_out = 1L,
                 var_mult = if (unit_weights(prior)) prior else 1 / prior,
                 offset = off, family_code = fam$code, theta = fam$theta,
                 corr_code = match("independence", corstr_names),
                 control = independence_control(control),
                 fix_scale = FALSE, relative_tol = TRUE,
                 coefficients_only = TRUE),
      error = function(e) NULL)
    if (!is.null(raw) && isTRUE(raw$status$converged) && all(is.finite(raw$beta_out))) {
      eta <- with_offset(drop(x %*% raw$beta_out), off)
      mu <- family$linkinv(eta)
      # (The linear predictors and means at the start go with it, so that the
      # fit need not form them again.)
      if (family_valid(fam, eta, mu, all = TRUE))
        return(structure(stats::setNames(raw$beta_out, colnames(x)), eta = eta, mu = mu))
    }
  }
  # glm.fit() itself needs a start for some links that can leave the range
  # (identity-Poisson data with zeros, log-binomial data): then every mean
  # starts at the mean response, which is inside the range, and the warnings
  # of the failed glm.fit() are dropped.
  warned <- list()
  keep <- function(w) {
    warned[[length(warned) + 1L]] <<- w
    invokeRestart("muffleWarning")
  }
  b <- tryCatch(withCallingHandlers(glm_start(x, y, prior, off, family), warning = keep),
                error = function(e) {
                  b <- intercept_start(x, y, prior, zero_offset(off), fam)
                  if (is.null(b)) {
                    for (w in warned) warning(w)
                    stop(e)
                  }
                  warned <<- list()
                  b
                })
  for (w in warned) warning(w)
  stats::setNames(b, colnames(x))
}

# The least-squares start of a Gaussian fit with the identity link and unit
# prior weights (NULL for other fits, or where it fails), named; `xty`, when
# given, is X'y (design_scan(): a fit without an offset); `unit`, whether
# every prior weight is 1.
least_squares_start <- function(x, y, prior, off, fam, xtx, xty = NULL,
                                unit = unit_weights(prior)) {
  family <- fam$family
  if (is.null(xtx) || family$family != "gaussian" || family$link != "identity" || !unit)
    return(NULL)
  b <- tryCatch({
    r <- chol(xtx)
    if (is.null(xty)) xty <- crossprod(x, with_offset(y, off, -1))
    drop(backsolve(r, forwardsolve(r, xty, upper.tri = TRUE, transpose = TRUE)))
  }, error = function(e) NULL)
  if (!is.null(b) && all(is.finite(b))) stats::setNames(b, colnames(x))
}

# Where the engine starts a fit that it runs with its start in the same call
# (orbek()): list(beta, fit), `fit` telling whether beta is the point from
# which the engine's independence fit starts (which then gives the start)
# or the start itself.  The first of engine_start()'s points that exists:
# the least-squares coefficients, the mean start, one step of iteratively
# reweighted least squares; NULL when there is none.  Where the engine's
# start fails (no convergence, means outside the family's range), orbek()
# falls back on engine_start(), which tries the rest.
start_point <- function(x, y, prior, off, fam, xtx, xty = NULL, unit = unit_weights(prior)) {
  if (!is.null(b <- least_squares_start(x, y, prior, off, fam, xtx, xty, unit)))
    return(list(beta = b, fit = FALSE))
  first <- list(function() mean_start(x, y, prior, zero_offset(off), fam),
                function() irls_step(x, y, prior, zero_offset(off), fam$family))
  for (from in first) {
    b <- tryCatch(from(), error = function(e) NULL)
    if (!is.null(b)) return(list(beta = b, fit = TRUE))
  }
  NULL
}

# The family's region as the engine tests a start (mean_region in
# engine/fit.h): the bounds of the mean and the condition on eta of
# family_region().
engine_region <- function(fam) {
  r <- family_region(fam)
  list(lo = as.double(r$mu[1L]), hi = as.double(r$mu[2L]),
       eta_rule = match(r$eta, c("nonzero", "positive"), nomatch = 0L))
}

# v + off, or v - off with sign = -1; v itself without an offset (NULL).
with_offset <- function(v, off, sign = 1) {
  if (is.null(off)) v else if (sign > 0) v + off else v - off
}

# The offset for R's arithmetic over all rows: 0 in place of NULL.
zero_offset <- function(off) if (is.null(off)) 0 else off

# glm.fit()'s first iteration: the means from the family's `initialize`,
# then the weighted least-squares fit of the working response.
irls_step <- function(x, y, prior, off, family) {
  nobs <- length(y)
  weights <- prior
  etastart <- NULL
  mustart <- NULL
  n <- NULL
  eval(family$initialize)
  eta <- family$linkfun(mustart)
  d <- family$mu.eta(eta)
  z <- eta - off + (y - mustart) / d
  w <- sqrt(prior * d^2 / family$variance(mustart))
  if (!all(is.finite(z)) || !all(is.finite(w))) stop("no usable start")
  # (Unit weights, as in a Gaussian fit without prior weights, leave x as
  # it is: no copy of the design.)
  unit <- unit_weights(w)
  xw <- if (unit) x else x * w
  r <- chol(crossprod(xw))
  b <- backsolve(r, forwardsolve(t(r), crossprod(xw, if (unit) z else z * w)))
  drop(b)
}

# The settings of the starting fit: the fit's limit and tolerance; the root
# search is not used under independence.
independence_control <- function(control) {
  control$secant.tol <- 1
  control$grid <- c(0, 1)
  control$grid.n <- 1L
  control$secant.step <- 0.5
  control$secant.gate <- FALSE
  control
}
