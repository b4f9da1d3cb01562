# diagnostics.R -- the per-cluster pass at a fitted model (the native entry
# orbek_influence) and what is built on it: leverages, one-step cluster
# deletions, Cook's distances; residuals of every type and the working
# correlation of a cluster.
#
# The pass sees exactly what the engine saw when it formed the covariances of
# the fit: the engine's rows, design matrix, clusters, times and variance
# multipliers (fit$engine.input, kept by orbek(); a fit without the design
# matrix has it rebuilt from the model frame), and the coefficients,
# correlation parameter and scale of the engine's last iteration (before
# its last step).  Its robust covariance is therefore the fit's, bit for
# bit, and every corrected covariance is formed at the same point.

# The engine's data columns of a fit.
engine_data <- function(object, x = NULL) {
  inp <- object$engine.input
  if (is.null(inp))
    stop(paste("this fit keeps no record of the engine's inputs (it was made by an older",
               "version of orbek); refit it with orbek()"), call. = FALSE)
  rows <- inp$rows
  if (is.null(x) && is.matrix(inp$x)) {
    x <- inp$x
  } else {
    if (is.null(x)) x <- model.matrix.orbek(object)
    if (!is.null(rows)) x <- x[rows, , drop = FALSE]
  }
  if (!is.double(x)) storage.mode(x) <- "double"
  list(x = x, y = engine_rows(object$y, rows), id = as.double(inp$cluster),
       times = as.double(inp$time), weights = as.double(inp$var_mult),
       offset = as.double(inp$offset))
}

# A per-observation vector of the fit (named by the observations) on the
# engine's rows, as doubles.  The names are dropped first: the row names of
# a large fit are a deferred conversion of the row numbers, and converting
# the named vector would copy them, writing out one string per row.
engine_rows <- function(v, rows) {
  v <- unname(v)
  as.double(if (is.null(rows)) v else v[rows])
}

# One call of the native pass.  `data` from engine_data(); beta, alpha (the
# engine's parameter: one value, or the unstructured matrix) and scale in the
# engine's units.  The requests are TRUE/FALSE; none gives the first pass
# only (H, G, M at beta).  qic_beta (with data$prior, the prior weights of
# the engine's rows): QIC's sums at those coefficients too (qic_sums()).
# cluster_sums: the fit's sums of its last cluster pass, at this point
# (orbek_fit's H, G, M and quad): the pass takes them instead of forming
# them again (the same bits), and its Q is then NA.
# The results are the same on any number of threads.  `what` names the
# computation in the message of an interrupt.
native_pass <- function(data, beta, alpha, scale, family_code, corr_code, n_clusters,
                        leverage = FALSE, corrected = FALSE, kauermann = FALSE,
                        fay_graubard = FALSE, whitened = FALSE, threads = 1L,
                        what = "the pass over the clusters", theta = NA_real_,
                        qic_beta = NULL, cluster_sums = NULL) {
  settings <- list(beta = as.double(beta), alpha = as.double(alpha),
                   scale = as.double(scale), family = as.integer(family_code),
                   theta = as.double(theta),
                   corr_model = as.integer(corr_code), n_clusters = as.integer(n_clusters),
                   leverage = isTRUE(leverage), corrected = isTRUE(corrected),
                   kauermann = isTRUE(kauermann), fay_graubard = isTRUE(fay_graubard),
                   whitened = isTRUE(whitened), threads = as.integer(threads),
                   qic_beta = if (!is.null(qic_beta)) as.double(qic_beta),
                   cluster_sums = if (!is.null(cluster_sums)) as.double(cluster_sums))
  out <- tryCatch(.Call(orbek_influence, data, settings),
                  error = function(e)
                    stop(sprintf("the pass over the clusters failed: %s", conditionMessage(e)),
                         call. = FALSE))
  if (isTRUE(out$interrupted)) signal_interrupt(what, out$condition)
  out
}

# The pass at the point where the fit formed its covariances, with the
# failures that a request meets turned into errors that say what to do.
# `what` names the quantity asked for, for the messages.  One pass forms
# every leverage, corrected covariance and deletion together, once per fit
# (pass_cached()), with QIC's sums at the final coefficients (qic_sums());
# a request without a correction, of a fit with a cluster of leverage 1
# (which stops the corrections), gets a pass of the leverages and the
# Fay-Graubard covariance alone.  The whitened rows are a pass of their
# own.
fit_pass <- function(object, what, leverage = FALSE, corrected = FALSE, kauermann = FALSE,
                     fay_graubard = FALSE, whitened = FALSE) {
  if (inherits(object, "orbek_sharded")) shard_unavailable(what)
  corrections <- isTRUE(corrected) || isTRUE(kauermann)
  run <- function(..., data = engine_data(object)) function() {
    inp <- object$engine.input
    native_pass(data, inp$beta_cov, inp$alpha, inp$scale, object$family.code,
                object$corr.code, object$nclusters, ..., threads = fit_threads(object),
                what = what, theta = family_theta(object$family),
                cluster_sums = if (identical(inp$cluster_sums$point, point))
                  inp$cluster_sums$sums)
  }
  point <- object$engine.input[c("beta_cov", "alpha", "scale")]
  out <- if (isTRUE(whitened)) pass_cached(object, "whitened", point, run(whitened = TRUE))
  else {
    # (QIC's sums are formed at the final coefficients.)
    all <- pass_cached(object, "all", c(point, list(object$coefficients)),
                       run(leverage = TRUE, corrected = TRUE, kauermann = TRUE,
                           fay_graubard = TRUE, qic_beta = object$coefficients,
                           data = qic_data(object)))
    pass_cached(object, "qic", object$coefficients, function() all[c("quasi", "omega")])
    if (all$singular_cluster > 0L && !corrections)
      pass_cached(object, "plain", point, run(leverage = TRUE, fay_graubard = TRUE))
    else all
  }
  if (isTRUE(out$information_not_pd))
    stop(sprintf(paste("%s: the information matrix of the fit is not positive definite",
                       "(a working correlation that is not positive definite, or a design",
                       "that the weights make singular), so the leverages of the clusters",
                       "are not defined"), what), call. = FALSE)
  j <- out$singular_cluster
  if (j > 0L)
    stop(sprintf(paste("%s: cluster %s has a leverage of 1 (I - P_i is singular: the cluster",
                       "alone determines a combination of the coefficients, as a",
                       "cluster-specific term does), so its corrected residuals are not",
                       "defined; use vcov.type = \"robust\" or \"fay-graubard\", or remove",
                       "the term that only this cluster informs"),
                 what, names(object$cluster.sizes)[j]), call. = FALSE)
  out
}

# The value of compute() for the fit, kept in the fit's environment
# `pass.cache` under `key` and used again while the fit's `point` (the
# coefficients and parameters the value was computed at) is the same: a
# copy of the fit shares the environment, and a copy whose point was
# changed computes its own value.  A fit without the environment (made by
# an older version of orbek) computes the value every time.
pass_cached <- function(object, key, point, compute) {
  env <- object$pass.cache
  if (!is.environment(env)) return(compute())
  hit <- env[[key]]
  if (!is.null(hit) && identical(hit$point, point)) return(hit$value)
  value <- compute()
  assign(key, list(point = point, value = value), envir = env)
  value
}

# The threads of the fit's passes (orbek.control(threads = )).
fit_threads <- function(object) {
  t <- object$control$threads
  if (is.null(t)) 1L else as.integer(t)
}

# Diagnostics of a fit that did not converge describe the last iteration.
warn_unconverged <- function(object, what) {
  if (!isTRUE(object$converged))
    warning(sprintf(paste("%s of a fit that did not converge: they are those of the last",
                          "iteration, not of a solution of the estimating equations"), what),
            call. = FALSE)
}

# The one-step deletions and Cook's distances of the clusters (one row each,
# named by cluster) and the leverages of the observations.
influence_quantities <- function(model, leverage = TRUE, what = "influence()") {
  warn_unconverged(model, "influence diagnostics")
  out <- fit_pass(model, what, leverage = leverage, corrected = TRUE)
  cn <- names(model$coefficients)
  kn <- names(model$cluster.sizes)
  delta <- matrix(out$delta, nrow = model$nclusters, dimnames = list(kn, cn))
  list(delta = delta, cooks = stats::setNames(out$cooks, kn),
       hat = if (leverage) observation_values(model, out$leverage),
       cluster.hat = if (leverage) stats::setNames(out$cluster_leverage, kn))
}

# Values of the engine's rows placed on every observation of the fit (0 at
# observations that the fit leaves out), named as the fitted values, and
# padded as residuals are under na.exclude.
observation_values <- function(model, v) {
  rows <- model$engine.input$rows
  full <- if (is.null(rows)) v else replace(numeric(length(model$y)), rows, v)
  stats::naresid(model$na.action, stats::setNames(full, names(model$y)))
}

hatvalues.orbek <- function(model, ...) {
  chkDots(...)
  warn_unconverged(model, "leverages")
  out <- fit_pass(model, "hatvalues()", leverage = TRUE)
  observation_values(model, out$leverage)
}

cooks.distance.orbek <- function(model, ...) {
  chkDots(...)
  influence_quantities(model, leverage = FALSE, what = "cooks.distance()")$cooks
}

dfbeta.orbek <- function(model, ...) {
  chkDots(...)
  influence_quantities(model, leverage = FALSE, what = "dfbeta()")$delta
}

influence.orbek <- function(model, ...) {
  chkDots(...)
  q <- influence_quantities(model, leverage = TRUE, what = "influence()")
  list(hat = q$hat, cluster.hat = q$cluster.hat, coefficients = q$delta,
       cooks.distance = q$cooks)
}

residuals.orbek <- function(object, type = c("pearson", "response", "working", "deviance"),
                            ...) {
  chkDots(...)
  type <- choose_arg(type, c("pearson", "response", "working", "deviance"), "type")
  r <- switch(type,
    pearson = object$pearson.residuals,
    response = object$response.residuals,
    working = object$response.residuals / object$family$mu.eta(object$linear.predictors),
    deviance = {
      y <- object$y
      mu <- object$fitted.values
      d <- object$family$dev.resids(y, mu, object$prior.weights)
      stats::setNames(sign(y - mu) * sqrt(pmax(d, 0)), names(y))
    })
  stats::naresid(object$na.action, r)
}

# The fitted working correlation of one cluster (by its identifier, as in
# `id`), at the cluster's times; without a cluster, at every time seen in
# the fit, and for "unstructured" on the times 0 to T - 1 of its parameter.
working.correlation <- function(object, cluster) {
  if (!inherits(object, "orbek"))
    stop("'object' must be a fit of class \"orbek\"", call. = FALSE)
  if (is_corstr(object$corr.code, "nested")) {
    # The nests of the cluster's rows; without a cluster, the largest one.
    k <- if (missing(cluster) || is.null(cluster)) which.max(object$cluster.sizes)
         else match(as.character(cluster), names(object$cluster.sizes))
    if (length(k) != 1L || is.na(k))
      stop("'cluster' must be one of the identifiers of 'id' in the fit", call. = FALSE)
    rows <- which(object$cluster == k)
    r <- working_correlation(object, object$nest.index[rows])
    dimnames(r) <- list(format(object$nest[rows]), format(object$nest[rows]))
    return(r)
  }
  if (missing(cluster) || is.null(cluster)) {
    times <- if (object$corr.code %in% corstr_time_matrix) seq_len(nrow(object$alpha)) - 1
             else if (is_corstr(object$corr.code, "nonstationary"))
               as.numeric(rownames(object$alpha))
             else sort(unique(object$time[!is.na(object$cluster)]))
    return(working_correlation(object, times))
  }
  k <- match(as.character(cluster), names(object$cluster.sizes))
  if (length(cluster) != 1L || is.na(k))
    stop("'cluster' must be one of the identifiers of 'id' in the fit", call. = FALSE)
  working_correlation(object, object$time[which(object$cluster == k)])
}
