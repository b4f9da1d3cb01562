# honesty.R -- what orbek() says about a fit once the engine has returned:
# a fit that broke down stops with what is known about the failure; a fit
# that ended, but whose results are not what they seem, is returned with
# warnings, each recorded in fit$warnings.
#
# The checks, in the order of their warnings:
#   convergence       the final coefficient step met the tolerance
#                     (status$converged), whatever the number of iterations;
#   admissible alpha  the working correlation is positive definite: for the
#                     exchangeable-type models (exchangeable, equicorrelation,
#                     equicorrelation.raw) alpha in (-1/(n_max - 1), 1), n_max
#                     the largest cluster; for the first-order Markov models
#                     alpha in (-1, 1); for the unstructured model the matrix
#                     at the observed times;
#   information       the information matrix is positive definite
#                     (status$information_pivot, information_note());
#   exact fit         residuals zero to rounding: the scale is zero and the
#                     correlation is not identified (an error instead where
#                     the response or the design is of a size out of range:
#                     scale_range_message());
#   fitted 0 or 1     binomial probabilities (Poisson rates: 0) numerically at
#                     the boundary, as glm() reports them;
#   root search       searches stopped at the bound on secant steps, and
#                     grid scans that found no usable point;
#   variances         negative variances on the diagonal of either covariance
#                     (their standard errors become NA), non-finite elements;
#   clusters          K <= p: the robust covariance is singular, and the
#                     methods refuse robust tests and intervals
#                     (robust_usable()).

check_fit <- function(fit, raw, x, xbound) {
  status <- raw$status
  if (!all(is.finite(fit$coefficients)) || !all(is.finite(fit$alpha)) ||
      !all(is.finite(fit$naive.vcov)) || !all(is.finite(fit$robust.vcov)))
    stop(c(scale_range_message(fit, x), breakdown_message(fit, raw, x))[1L], call. = FALSE)
  exact <- exact_fit_note(fit, x, xbound)
  if (length(exact) && length(m <- scale_range_message(fit, x))) stop(m, call. = FALSE)
  notes <- c(convergence_note(fit, status),
             admissible_note(fit),
             information_note(fit, status$information_pivot),
             exact,
             boundary_note(fit$family, fit$fitted.values, fit$prior.weights),
             root_search_notes(fit, status))
  v <- variance_check(fit)
  fit$naive.vcov <- v$naive
  fit$robust.vcov <- v$robust
  notes <- c(notes, v$notes, cluster_note(fit))
  fit$warnings <- notes
  for (msg in notes) warning(msg, call. = FALSE)
  fit
}

# The information matrix H = sum_i D_i' V_i^-1 D_i, inverted for the
# coefficient steps and both covariances, is singular or not positive
# definite to working precision: the engine's elimination met, at the
# coefficient `pivot` (from 1), a pivot not positive relative to H's diagonal
# (isweep_pd).  Its inverse is then no covariance.
information_note <- function(fit, pivot) {
  if (!isTRUE(pivot > 0L)) return(character())
  name <- names(fit$coefficients)[pivot]
  sprintf(paste("the information matrix of the fit is singular or not positive definite:",
                "at coefficient %d (%s) its elimination met a pivot that is not positive",
                "(a working correlation that is not positive definite, or weights that",
                "leave a combination of the coefficients without information); the",
                "covariances are not valid"),
          pivot, if (is.null(name) || is.na(name)) "unnamed" else name)
}

# The fit sums squares and products of the Pearson residuals and of the
# design's entries (the information, the scale, the middle of the
# sandwich), which leave the range of double precision (about 1e-308 to
# 1e308) when the response or a column of the design is of a size beyond
# 1e150 or below 1e-150.  A fit that broke down, or whose residuals seem
# zero to rounding, on such data is refused with what to rescale; the
# message is empty where the sizes are in range.
# `bound` is the size beyond which (or below whose inverse) a value counts as
# out of range: 1e150 once a fit has broken down; before the fit,
# sqrt(.Machine$double.xmax), beyond which the squares themselves overflow
# (and below whose inverse they underflow), so that no fit of such data can
# be right whatever the last bits of its arithmetic.
# `magnitudes`: NULL, or design_scan()'s result for fit$y and x, whose
# magnitudes are then not found again.
scale_range_message <- function(fit, x, bound = 1e150, magnitudes = NULL) {
  # (The largest finite magnitude of each column, 0 for none but zeros, from
  # one native pass.)
  out <- function(v, known) {
    a <- if (!is.null(known)) known
         else .Call(orbek_magnitudes, if (is.double(v)) v else as.double(v))
    a > 0 & (a > bound | a < 1 / bound)
  }
  what <- character()
  if (any(out(fit$y, magnitudes$y_magnitude)))
    what <- sprintf("the response (largest %s)", format(signif(max(abs(fit$y)), 3L)))
  cols <- which(out(x, magnitudes$magnitudes))
  if (length(cols))
    what <- c(what, sprintf("column(s) %s of the design (largest %s)",
                            paste0("'", colnames(x)[cols], "'", collapse = ", "),
                            paste(format(signif(apply(abs(x[, cols, drop = FALSE]), 2L, max), 3L)),
                                  collapse = ", ")))
  if (!length(what)) return(character())
  sprintf(paste("the size of %s is out of the range that the fit can handle: it sums squares",
                "and products of the residuals and the design, which leave the range of",
                "double precision beyond about 1e150 or below 1e-150; express the data in",
                "other units (divide or multiply by a power of ten)"),
          paste(what, collapse = " and "))
}

# Whether the robust (sandwich) covariance can carry tests and intervals:
# its middle matrix is the sum of the K outer products of the clusters'
# scores, which sum to zero at the solution, so its rank is at most K - 1;
# with K <= p it is singular and its standard errors are far too small in
# some direction (a single cluster gives robust standard errors of 1e-16).
# Methods that test or form intervals from it refuse when this is FALSE.
robust_usable <- function(fit) {
  fit$nclusters > length(fit$coefficients)
}

# The error of a method asked for a robust test or interval that
# robust_usable() rules out.
robust_refused <- function(fit, what) {
  stop(sprintf(paste("%s: with %d cluster(s) for %d coefficients the robust covariance has",
                     "rank at most %d and its standard errors are not valid; use the naive",
                     "(model-based) covariance, type = \"naive\""),
               what, fit$nclusters, length(fit$coefficients), fit$nclusters), call. = FALSE)
}

# Lower and upper end of the parameter range in which the working
# correlation is positive definite, for the models with one parameter.
admissible_range <- function(code, n_max) {
  if (is_corstr(code, c("exchangeable", "equicorrelation", "equicorrelation.raw")))
    c(-1 / (n_max - 1), 1)
  else if (code %in% corstr_markov) c(-1, 1)
}

# The model's estimator, as a message names it.
estimator_name <- function(code) {
  switch(code,
    "the independence model",
    "the exchangeable moment estimator",
    "the root search of the \"ar1\" estimating function",
    "the root search of the \"ar1.gaussian\" estimating function",
    "the root search of the \"ar1.quadratic\" estimating function",
    "the unstructured moment estimator",
    "the root search of the \"equicorrelation\" estimating function",
    "the root search of the \"equicorrelation.raw\" estimating function")
}

# The root-search settings of a fit, as they were used.
search_settings <- function(control) {
  pts <- control$search.points
  if (!is.null(pts))
    return(sprintf("search = \"bracket\" over %d points from %s to %s (grid = c(%s, %s), grid.n = %d)",
                   length(pts), format(signif(pts[1L], 10L)),
                   format(signif(pts[length(pts)], 10L)), format(control$grid[1L]),
                   format(control$grid[2L]), control$grid.n))
  sprintf("grid = c(%s, %s), grid.n = %d, secant.step = %s, secant.tol = %s",
          format(control$grid[1L]), format(control$grid[2L]), control$grid.n,
          format(control$secant.step), format(signif(control$secant.tol, 3L)))
}

convergence_note <- function(fit, status) {
  if (isTRUE(status$converged)) return(character())
  step <- status$step
  if (isTRUE(status$halving_failed))
    return(sprintf(paste("the algorithm stopped at iteration %d: the step left the means",
                         "outside the range of the %s family with %s link and %d halvings",
                         "did not bring them back; the estimates are those before that step.",
                         "Give other 'start' values"),
                   fit$iterations, fit$family$family, fit$family$link,
                   engine_limits$max_halvings))
  why <- if (is.na(step))
    sprintf("the last coefficient step (iteration %d) is not a number", fit$iterations)
  else
    sprintf("the largest coefficient step of the last iteration is %s, above the tolerance %s",
            format(signif(step, 3L)), format(signif(status$threshold, 3L)))
  sprintf(paste("the algorithm did not converge in %d iterations ('maxit'): %s; the",
                "estimates are those of the last iteration. Raise 'maxit' or 'tol' in",
                "orbek.control(), or give other 'start' values"),
          fit$iterations, why)
}

admissible_note <- function(fit) {
  code <- fit$corr.code
  if (is_corstr(code, c("independence", "fixed"))) return(character())
  if (is_corstr(code, "unstructured")) return(unstructured_note(fit))
  if (code %in% corstr_lagged) return(lagged_note(fit))
  if (is_corstr(code, "nested")) return(nested_note(fit))
  n_max <- max(fit$cluster.sizes)
  rng <- admissible_range(code, n_max)
  # A first-order Markov model's range is that of the engine's parameter, the
  # correlation at a gap of the smallest time step (alpha.step): its power
  # per unit of time (alpha) rounds to 1 when the step is large.
  a <- if (!is.null(fit$alpha.step)) fit$alpha.step else fit$alpha
  if (is.finite(a) && a > rng[1L] && a < rng[2L]) return(character())
  where <- if (code %in% corstr_markov)
    "(-1, 1), in which the first-order Markov working correlation is positive definite"
  else sprintf(paste("(%s, 1), in which the exchangeable working correlation of the largest",
                     "cluster (%d observations) is positive definite"),
               format(signif(rng[1L], 4L)), n_max)
  hint <- if (code %in% corstr_root_search && !is.null(fit$control$search.points))
    sprintf(paste("the root search found it there (%s, a grid that reaches beyond the",
                  "range); try a grid inside the range, or corstr = \"exchangeable\" or",
                  "\"independence\""), search_settings(fit$control))
  else if (code %in% corstr_root_search)
    sprintf(paste("the root search ended there (%s, and the secant steps are not bounded",
                  "to the grid); try a grid inside the range that brackets the root, a",
                  "smaller 'secant.step', or corstr = \"exchangeable\" or \"independence\""),
            search_settings(fit$control))
  else paste("the moment estimate exceeds the range when clusters are few or small for the",
             "number of coefficients; try corstr = \"independence\" (the robust standard",
             "errors stay valid under any working correlation) or fewer coefficients")
  sprintf(paste("the working correlation parameter %s is outside %s: the estimates and",
                "their standard errors are not those of a valid working model. %s"),
          format(signif(a, 4L)), where, paste0(toupper(substr(hint, 1, 1)), substring(hint, 2)))
}

# The unstructured estimator divides its sums by counts that differ when
# clusters miss visits, so its matrix need not be a correlation matrix.
# A positive definite matrix whose smallest eigenvalue is below 1e-3 (of a
# correlation matrix, whose eigenvalues add up to the number of times) is
# nearly singular: its inverse weighs some contrast of the times 1000 times
# or more above the others.
unstructured_note <- function(fit) {
  wc <- working_correlation(fit, sort(unique(fit$time)))
  evs <- if (all(is.finite(wc))) eigen(wc, symmetric = TRUE, only.values = TRUE)$values
  ev <- if (!is.null(evs)) min(evs)
  if (!is.null(ev) && ev > 0 && ev < 1e-3)
    return(sprintf(paste("the unstructured working correlation at the observed times is nearly",
                         "singular (smallest eigenvalue %s, largest %s): its inverse weighs some",
                         "contrast of the times by up to %s, the estimates rest on it and can be",
                         "unlike those of every other working correlation, and the iterations",
                         "may not settle; with %d clusters for %d times the moment estimate is",
                         "poorly determined: use fewer times or another 'corstr'"),
                   format(signif(ev, 2L)), format(signif(max(evs), 3L)),
                   format(signif(1 / ev, 2L)), fit$nclusters, nrow(wc)))
  if (!is.null(ev) && ev > 0) return(character())
  sprintf(paste("the unstructured working correlation at the observed times is not",
                "positive definite (%s); its moment estimates are unreliable when",
                "clusters miss visits: use fewer times or another 'corstr'"),
          if (is.null(ev)) "it has non-finite elements"
          else sprintf("largest element off the diagonal %s, smallest eigenvalue %s",
                       format(signif(max(abs(wc[row(wc) != col(wc)])), 3L)),
                       format(signif(ev, 3L))))
}

# The moment estimates of an M-dependent model need not form a positive
# definite matrix (correlations cut to 0 beyond lag M seldom do); the fit
# uses them as estimated.
lagged_note <- function(fit) {
  # The matrix of the longest span of times: every cluster's is a submatrix.
  a <- unname(fit$alpha)
  wc <- if (is_corstr(fit$corr.code, "stationary"))
    stats::toeplitz(c(1, a, numeric(max(0, fit$time.span - length(a)))))
  else time_matrix_correlation(a, seq_len(nrow(a)) - 1)
  ev <- if (all(is.finite(wc))) min(eigen(wc, symmetric = TRUE, only.values = TRUE)$values)
  if (!is.null(ev) && ev > 0) return(character())
  sprintf(paste("the %s working correlation (lags up to M = %d) at the observed times is not",
                "positive definite (%s); the fit used the moment estimates as they are, so",
                "its estimates and standard errors are not those of a valid working model:",
                "use a smaller 'M' or another 'corstr'"),
          fit$corstr, as.integer(fit$M),
          if (is.null(ev)) "it has non-finite elements"
          else sprintf("smallest eigenvalue %s", format(signif(ev, 3L))))
}

# The nested exchangeable correlation of a cluster whose nests have m_1,
# ..., m_c rows, (1 - a1) I + (a1 - a2) B + a2 J (B the blocks of the
# nests), has the eigenvalue 1 - a1 where a nest has two rows or more, and
# the others of D + a2 v v' with d_i = 1 - a1 + (a1 - a2) m_i, v_i =
# sqrt(m_i): when every d_i > 0 these are positive exactly when
# 1 + a2 sum m_i / d_i > 0.  Clusters that fail that test (or have some
# d_i <= 0) are looked at one by one, at most 20 of them, for the smallest
# eigenvalue.
nested_note <- function(fit) {
  a <- fit$alpha
  if (!all(is.finite(a)))
    return("the nested working correlation has non-finite parameters; check the data")
  runs <- fit$nest.runs
  m <- runs$size
  d <- 1 - a[[1L]] + (a[[1L]] - a[[2L]]) * m
  k <- fit$nclusters
  bad_d <- tabulate(runs$cluster[d <= 0], k) > 0
  s <- tabulate(runs$cluster, k)
  # (Runs are in cluster order: the sum over a cluster's runs is a difference
  # of cumulative sums at the clusters' last runs.)
  total <- cumsum(m / d)
  ratio <- diff(c(0, total[cumsum(s)]))
  pairs <- tabulate(runs$cluster[m > 1], k) > 0
  ok <- !bad_d & (s == 1 | 1 + a[[2L]] * ratio > 0) & (!pairs | 1 - a[[1L]] > 0)
  if (all(ok)) return(character())
  ev <- vapply(utils::head(which(!ok), 20L), function(j) {
    mj <- m[runs$cluster == j]
    nest <- rep(seq_along(mj), mj)
    r <- ifelse(outer(nest, nest, "=="), a[[1L]], a[[2L]])
    diag(r) <- 1
    min(eigen(r, symmetric = TRUE, only.values = TRUE)$values)
  }, 0)
  if (min(ev) > 0) return(character())
  sprintf(paste("the nested working correlation (%s within a nest, %s between nests) is not",
                "positive definite for some clusters (smallest eigenvalue %s); the fit used",
                "the moment estimates as they are, so its estimates and standard errors are",
                "not those of a valid working model"),
          format(signif(a[[1L]], 4L)), format(signif(a[[2L]], 4L)),
          format(signif(min(ev), 3L)))
}

# Whether the Pearson residuals e are zero to rounding.  The rounding error
# of observation i is about eps * (|y_i| + |dmu/deta_i| * A_i) * s_i, where
# A_i = sum_k |x_ik beta_k| + |o_i| bounds the terms of the linear predictor
# and s_i = sqrt(w_i / V(mu_i)) is the Pearson factor; the residuals are
# taken as zero when their norm is within 1000 times the norm of these
# errors (the fit's own steps stop far above rounding otherwise).  `xbound`
# bounds every |x_ik| of the observations with positive weight (the largest
# column norm of their design will do); `code` is the family's engine code;
# `threads` (NULL: 1) share the first pass over the rows.
residuals_at_rounding <- function(e, y, eta, mu, beta, x, off, family, prior, code,
                                  xbound = max(abs(range(x))), threads = NULL) {
  dbl <- function(v) if (is.double(v)) v else as.double(v)
  # a_i = sum_k |x_ik| |beta_k| + |off_i| is at most A below where s_i > 0;
  # when the residuals are far above even that bound of the noise, they are
  # not rounding (the usual case), and the design need not be read again.
  A <- sum(abs(beta)) * xbound + max(abs(off))
  above_noise <- function(ee, bb) !is.na(ee) && sqrt(ee) > 1000 * .Machine$double.eps * sqrt(bb)
  # Both sums in one native pass, without vectors of the sample's length
  # (their comparison is that of the sums of the rows in order).
  sums <- if (is.finite(A))
    .Call(orbek_rounding_sums, dbl(e), dbl(y), dbl(eta), dbl(mu), dbl(prior),
          as.integer(code), as.double(family_theta(family)), as.double(A),
          (1000 * .Machine$double.eps)^2, as.integer(if (is.null(threads)) 1L else threads))
  if (!is.null(sums) && all(is.finite(sums)) && above_noise(sums[1L], sums[2L])) return(FALSE)
  s <- sqrt(prior / family$variance(mu))
  d <- abs(family$mu.eta(eta))
  # When a term is not finite, the sums over the observations whose terms are.
  if (!is.null(sums) && !all(is.finite(sums))) {
    ok <- is.finite(e) & is.finite(s) & is.finite(d)
    if (above_noise(if (any(ok)) sum(e[ok]^2) else NA,
                    sum(((abs(y[ok]) + d[ok] * A) * s[ok])^2))) return(FALSE)
  }
  a <- drop(abs(x) %*% abs(beta)) + abs(off)
  noise <- .Machine$double.eps * (abs(y) + d * a) * s
  ok <- is.finite(e) & is.finite(noise)
  any(ok) && sqrt(sum(e[ok]^2)) <= 1000 * sqrt(sum(noise[ok]^2))
}

exact_fit_note <- function(fit, x, xbound) {
  off <- if (is.null(fit$offset)) 0 else fit$offset
  if (!residuals_at_rounding(fit$pearson.residuals, fit$y, fit$linear.predictors,
                             fit$fitted.values, fit$coefficients, x, off, fit$family,
                             fit$prior.weights, fit$family.code, xbound, fit$control$threads))
    return(character())
  what <- if (is_corstr(fit$corr.code, "independence"))
    "the standard errors are zero to rounding as well"
  else sprintf(paste("the working correlation is not identified, and the estimate %s",
                     "comes from rounding noise"), format_alpha(fit))
  sprintf(paste("the residuals are zero to rounding (scale %s): the model reproduces the",
                "response exactly (a constant response, or one that the linear predictor",
                "fits without error), so %s; check the response and the formula"),
          format(signif(fit$scale, 3L)), what)
}

# Fitted means at the boundary of the family's range, with glm()'s words and
# its threshold of 10 eps, among the observations that enter the fit
# (positive prior weight).
boundary_note <- function(family, mu, prior) {
  # (Only these families' means have a boundary.)
  if (!(family$family %in% c("binomial", "quasibinomial", "poisson", "quasipoisson")))
    return(character())
  eps <- 10 * .Machine$double.eps
  if (min(prior) <= 0) mu <- mu[prior > 0]
  # (Every mean inside [lo, hi], the usual case, is seen from the extremes:
  # no vector of the sample's length.  Missing means are ignored, as below.)
  inside <- function(lo, hi)
    suppressWarnings(min(mu, na.rm = TRUE) >= lo && max(mu, na.rm = TRUE) <= hi)
  if (family$family %in% c("binomial", "quasibinomial")) {
    n <- if (inside(eps, 1 - eps)) 0L else sum(mu > 1 - eps | mu < eps, na.rm = TRUE)
    # Links that map the whole line onto (0, 1) reach 0 or 1 only as the
    # linear predictor grows without bound (separation); the others reach
    # the boundary at finite coefficients.
    if (n && family$link %in% c("logit", "probit", "cauchit", "cloglog"))
      return(sprintf(paste("fitted probabilities numerically 0 or 1 occurred (%d",
                           "observation(s)): the linear predictor separates the responses,",
                           "so some coefficients grow without bound and their standard",
                           "errors are not valid"), n))
    if (n)
      return(sprintf(paste("fitted probabilities numerically 0 or 1 occurred (%d",
                           "observation(s)): the fit lies on the boundary of the range of",
                           "the %s link, where the standard errors are not valid"), n,
                     family$link))
  }
  if (family$family %in% c("poisson", "quasipoisson")) {
    n <- if (inside(eps, Inf)) 0L else sum(mu < eps, na.rm = TRUE)
    if (n)
      return(sprintf(paste("fitted rates numerically 0 occurred (%d observation(s)): some",
                           "coefficients grow without bound and their standard errors",
                           "are not valid"), n))
  }
  character()
}

root_search_notes <- function(fit, status) {
  code <- fit$corr.code
  if (!(code %in% corstr_root_search)) return(character())
  out <- character()
  if (isTRUE(status$secant_limit > 0))
    out <- c(out, sprintf(paste("in %d of %d iterations %s stopped after %d secant steps",
                                "without meeting 'secant.tol': the correlation parameter %s",
                                "may not be a root (%s); try a larger 'secant.tol', another",
                                "'grid' or 'secant.step' in orbek.control()"),
                          status$secant_limit, fit$iterations, estimator_name(code),
                          engine_limits$max_secant_steps, format_alpha(fit),
                          search_settings(fit$control)))
  if (isTRUE(status$grid_miss > 0))
    out <- c(out, grid_miss_note(fit, status))
  out
}

# The root search's grid bound as the messages write it ("1e5").
grid_cap_text <- function() sub("e\\+0*", "e", format(engine_limits$grid_value_cap))

grid_miss_note <- function(fit, status) {
  code <- fit$corr.code
  sprintf(paste("in %d of %d iterations the grid scan of %s found no grid point where the",
                "estimating function is below %s in size or a number (%s), and the secant",
                "steps started from 0; %s"),
          status$grid_miss, fit$iterations, estimator_name(code),
          grid_cap_text(), search_settings(fit$control),
          if (is_corstr(code, "equicorrelation.raw"))
            paste("\"equicorrelation.raw\" works on the raw residuals y - mu, whose products",
                  "grow with the square of the response's units: a response in smaller",
                  "units, or corstr = \"equicorrelation\", avoids this")
          else "try another 'grid' in orbek.control()")
}

# Negative variances on the diagonal of a covariance (a working correlation
# that is not positive definite makes the information matrix indefinite)
# have no standard error: their rows and columns become NA.
variance_check <- function(fit) {
  notes <- character()
  mend <- function(v, label) {
    d <- diag(v)
    bad <- which(!is.na(d) & d < 0)
    if (length(bad)) {
      notes <<- c(notes, sprintf(paste("the %s variance(s) of %s are negative (%s), as when",
                                       "the working correlation is not positive definite;",
                                       "their %s standard errors are reported as NA"),
                                 label, paste0("'", names(d)[bad], "'", collapse = ", "),
                                 paste(format(signif(d[bad], 3L)), collapse = ", "), label))
      v[bad, ] <- NA_real_
      v[, bad] <- NA_real_
    }
    v
  }
  # (Covariances with elements that are not finite are a breakdown:
  # check_fit() has stopped before.)
  naive <- mend(fit$naive.vcov, "naive")
  robust <- mend(fit$robust.vcov, "robust")
  list(naive = naive, robust = robust, notes = notes)
}

cluster_note <- function(fit) {
  if (robust_usable(fit)) return(character())
  k <- fit$nclusters
  sprintf(paste("%d cluster(s) for %d coefficients: the robust covariance has rank at most %d",
                "and its standard errors are not valid; summary() gives no robust tests and",
                "confint() needs type = \"naive\""),
          k, length(fit$coefficients), k)
}

# The message of a fit whose coefficients are not finite: what happened,
# where, and what is known of the cause.
breakdown_message <- function(fit, raw, x) {
  status <- raw$status
  code <- fit$corr.code
  alphas <- status$iter_alpha
  it <- fit$iterations
  first_bad <- which(!is.finite(alphas))[1L]
  n_max <- max(fit$cluster.sizes)
  rng <- admissible_range(code, n_max)
  out_of_range <- if (!is.null(rng))
    which(is.finite(alphas) & (alphas <= rng[1L] | alphas >= rng[2L]))[1L] else NA
  broken <- if (!all(is.finite(fit$coefficients))) "the coefficients are not finite"
  else if (!all(is.finite(fit$alpha))) "the working correlation parameter is not finite"
  else "the covariance matrices of the coefficients have elements that are not finite"
  no_root <- isTRUE(status$no_root > 0)
  what <- if (no_root) no_root_text(fit, status)$what
  else if (!is.na(first_bad))
    sprintf("%s gave a parameter that is not a number at iteration %d", estimator_name(code),
            first_bad)
  else if (!is.na(out_of_range))
    sprintf(paste("%s gave %s at iteration %d, outside the range (%s, 1) in which the",
                  "working correlation is positive definite"),
            estimator_name(code), format(signif(alphas[out_of_range], 4L)), out_of_range,
            format(signif(rng[1L], 4L)))
  else if (!all(is.finite(fit$coefficients)))
    sprintf(paste("the scoring step at iteration %d is not finite (working correlation",
                  "parameter %s): the information matrix is singular"),
            it, format(signif(alphas[it], 4L)))
  else
    sprintf(paste("the information matrix of the last iteration (working correlation",
                  "parameter %s of %s) is singular"),
            format(signif(alphas[it], 4L)), estimator_name(code))
  known <- character()
  # The unstructured moment estimate is a sum over the clusters of products
  # of their residuals: at more times than clusters it is singular (of rank
  # at most K where every cluster is seen at every time) or, with missed
  # visits, in general not positive definite, and the fitted means that
  # follow from its inverse (probabilities of 0 or 1, say) are its result,
  # not the data's.
  times <- if (is_corstr(code, "unstructured")) length(unique(fit$time[!is.na(fit$cluster)])) else 0L
  singular_wc <- times > fit$nclusters
  if (singular_wc)
    known <- c(known, sprintf(paste("the estimated unstructured working correlation is singular",
                                    "(or not positive definite): it is estimated at %d times",
                                    "from %d cluster(s), a sum over the clusters of products of",
                                    "their residuals, of rank at most %d when every cluster is",
                                    "seen at every time; use fewer times or another 'corstr'"),
                              times, fit$nclusters, fit$nclusters))
  if (isTRUE(status$halving_failed))
    known <- c(known, sprintf(paste("the step left the means outside the range of the %s",
                                    "family with %s link and 30 halvings did not bring",
                                    "them back"), fit$family$family, fit$family$link))
  # The coefficients at which the last information matrix was formed.
  b <- raw$beta_cov
  if (all(is.finite(b))) {
    off <- if (is.null(fit$offset)) 0 else fit$offset
    eta <- drop(x %*% b) + off
    mu <- fit$family$linkinv(eta)
    if (!singular_wc) known <- c(known, boundary_note(fit$family, mu, fit$prior.weights))
    e <- (fit$y - mu) * sqrt(fit$prior.weights / fit$family$variance(mu))
    if (!is_corstr(code, "independence") &&
        residuals_at_rounding(e, fit$y, eta, mu, b, x, off, fit$family, fit$prior.weights,
                              fit$family.code, threads = fit$control$threads))
      known <- c(known, paste("the residuals are zero to rounding (the model reproduces the",
                              "response exactly), so the working correlation is not",
                              "identified"))
  }
  if (code %in% corstr_markov && any(!is.finite(alphas) | alphas < 0)) {
    if (fractional_gaps(fit))
      known <- c(known, paste("'time' has fractional gaps d, at which a^d is not defined for",
                              "a negative parameter a: a negative correlation cannot be fitted",
                              "with these times, and a secant step below 0 gives NaN"))
  }
  if (code %in% corstr_root_search) {
    if (isTRUE(status$grid_miss > 0))
      known <- c(known, sprintf(paste("in %d iteration(s) no grid point gave an estimating",
                                      "function below %s in size or a number, and the secant",
                                      "steps started from 0%s"), status$grid_miss,
                                grid_cap_text(),
                                if (is_corstr(code, "equicorrelation.raw"))
                                  paste(" (\"equicorrelation.raw\" works on the",
                                        "raw residuals: a response on a large",
                                        "scale may need smaller units)")
                                else ""))
    if (isTRUE(status$secant_limit > 0))
      known <- c(known, sprintf("in %d iteration(s) the secant steps stopped at their bound of 1000",
                                status$secant_limit))
    known <- c(known, sprintf("the root search used %s", search_settings(fit$control)))
  }
  hint <- if (no_root) no_root_text(fit, status)$hint
  else if (code %in% corstr_root_search && !is.null(fit$control$search.points))
    sprintf(paste("other 'start' values, a 'grid' in orbek.control() inside the admissible",
                  "range (%s, 1), or another 'corstr'"), format(signif(rng[1L], 4L)))
  else if (code %in% corstr_root_search)
    sprintf(paste("another 'grid' in orbek.control() (inside the admissible range (%s, 1),",
                  "bracketing the root: a negative correlation needs a grid below 0),",
                  "another 'secant.step' or 'secant.tol', other 'start' values, or another",
                  "'corstr'"), format(signif(rng[1L], 4L)))
  else paste("other 'start' values or another 'corstr' (the estimator of this model has no",
             "settings in orbek.control())")
  sprintf("the fit broke down after %d iteration(s): %s; %s.%s Try %s",
          it, broken, what,
          if (length(known)) paste0(" Known: ", paste(known, collapse = "; "), ".") else "",
          hint)
}

# Whether some gap of a Markov fit's times, in the engine's unit of time (the
# smallest step of the data), is not a whole number.
fractional_gaps <- function(fit) {
  within <- which(fit$cluster[-1L] == fit$cluster[-length(fit$cluster)])
  step <- if (is.null(fit$time.step)) 1 else fit$time.step
  gaps <- diff(fit$time)[within] / step
  any(abs(gaps - round(gaps)) > 1e-8 * pmax(1, abs(gaps)), na.rm = TRUE)
}

# What a bracketing search without a change of sign saw, and what to try.
# The estimating functions increase through their roots, so a function
# negative at every point has its root above the range searched (residuals
# as correlated as at a parameter of 1, or more), and a positive one below
# it.  (The rescaled residuals of residual_rescale() give the same signs.)
no_root_text <- function(fit, status) {
  code <- fit$corr.code
  scan <- status$no_root_scan
  above <- scan[4L] < 0
  poles <- if (length(scan) >= 5L) scan[5L] else 0
  ends <- sprintf("%s at %s, %s at %s", format(signif(scan[2L], 4L)),
                  format(signif(scan[1L], 10L)), format(signif(scan[4L], 4L)),
                  format(signif(scan[3L], 10L)))
  what <- if (poles > 0)
    sprintf(paste("%s has no root in the range it searched: the estimating function changes",
                  "sign there only across %d pole(s), where it is infinite (a singular",
                  "working correlation), not at a root (%s)"),
            estimator_name(code), as.integer(poles), ends)
  else sprintf(paste("%s has no root in the range it searched: the estimating function is",
                     "%s at every point of the scan (%s), so its root, if any, lies %s %s"),
               estimator_name(code), if (above) "negative" else "positive", ends,
               if (above) "above" else "below",
               format(signif(if (above) scan[3L] else scan[1L], 10L)))
  rng <- admissible_range(code, max(fit$cluster.sizes))
  # A grid narrower than the admissible range on the side of the root (a
  # Markov model with fractional gaps has no negative parameters).
  pts <- fit$control$search.points
  wider <- if (above) pts[length(pts)] < rng[2L] - 1e-3 * (rng[2L] - rng[1L])
           else pts[1L] > rng[1L] + 1e-3 * (rng[2L] - rng[1L]) &&
             !(code %in% corstr_markov && fractional_gaps(fit))
  hint <- if (poles > 0)
    sprintf(paste("a 'grid' in orbek.control() inside (%s, 1), the range in which the",
                  "working correlation is positive definite (the default grid is), or",
                  "corstr = \"exchangeable\""), format(signif(rng[1L], 4L)))
  else if (wider)
    sprintf(paste("a 'grid' in orbek.control() that covers (%s, 1), the range in which the",
                  "working correlation is positive definite (the default grid does)"),
            format(signif(rng[1L], 4L)))
  else if (above)
    paste("a mean model that leaves no trend within the clusters (such a trend makes the",
          "residuals of a cluster move together, as a correlation of 1 would), or",
          "corstr = \"exchangeable\" or \"unstructured\", or \"independence\" (the robust",
          "standard errors stay valid under any working correlation)")
  else if (code %in% corstr_markov && scan[1L] >= 0 && rng[1L] < 0)
    paste("a negative correlation: corstr = \"ar1\" with times whose gaps are whole",
          "multiples of one step (a^d has no negative values for fractional d), or",
          "corstr = \"exchangeable\" or \"independence\"")
  else
    paste("corstr = \"exchangeable\" (its moment estimate has no range to search) or",
          "\"independence\" (the robust standard errors stay valid under any working",
          "correlation)")
  list(what = what, hint = hint)
}

# The root-search grid where the model needs one: the searched parameter is
# a correlation (the first-order Markov and the equicorrelation models) or,
# for "ar1.quadratic", a value a with lag-one correlation 2a / (a^2 + 1),
# which takes every correlation once for a in (-1, 1).  The grid visits lo,
# lo + d, ..., hi - d (hi itself is not visited), so lo must lie inside
# (-1, 1) and hi in [-1, 1].
check_grid <- function(grid, code) {
  if (is.null(grid) || !(code %in% corstr_root_search)) return(invisible())
  lo <- grid[1L]
  hi <- grid[2L]
  if (!(lo > -1 && lo < 1 && hi >= -1 && hi <= 1))
    stop(sprintf(paste("'grid' in orbek.control() must lie inside (-1, 1) for corstr = \"%s\":",
                       "the working correlation is not positive definite at parameters of 1 or",
                       "more in size; the grid visits lo, lo + d, ..., hi - d, so lo must be",
                       "inside (-1, 1) and hi in [-1, 1], not c(%s, %s)"),
                 corstr_names[code], format(lo), format(hi)), call. = FALSE)
  invisible()
}
