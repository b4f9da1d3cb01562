# criteria.R -- QIC, the quasi-likelihood criterion under the independence
# model (Pan, 2001), for choosing the working correlation and the mean model.
#
# For a fit with prior weights w, fitted means mu and scale phi:
#   Q    = sum_i w_i q(y_i, mu_i) / phi, q the quasi-likelihood of the
#          family's variance function;
#   CIC  = trace(Omega_I V_R), Omega_I = sum_i D_i' D_i / phi (the inverse of
#          the naive covariance under independence at the fit's estimates),
#          V_R the fit's robust covariance;
#   QIC  = -2 Q + 2 CIC,  QICu = -2 Q + 2 p.
# phi is 1 for the binomial, Poisson and negative binomial (given theta)
# families.  The other families have a
# free scale, and quasi-likelihoods of fits are comparable only on one
# scale: given several fits, phi is the scale of the fit with the most
# coefficients (the smallest of their scales when several have that many),
# whatever the order of the fits; `scale` states it instead.  A single fit
# of a free-scale family has no such reference unless its scale is fixed or
# `scale` is given: at its own estimated scale, its Q is -(N - p)/2 for the
# Gaussian family, whatever the fit, so it is refused.

QIC <- function(object, ...) UseMethod("QIC")

QIC.orbek <- function(object, ..., scale = NULL) {
  fits <- c(list(object), list(...))
  named <- names(fits)
  if (!is.null(named) && any(nzchar(named)))
    stop(sprintf("QIC(): unknown argument(s) %s",
                 paste0("'", named[nzchar(named)], "'", collapse = ", ")), call. = FALSE)
  if (!all(vapply(fits, inherits, NA, "orbek")))
    stop("QIC(): every argument must be a fit of class \"orbek\"", call. = FALSE)
  labels <- vapply(as.list(substitute(list(object, ...)))[-1L], deparse1, "")
  phi <- qic_scales(fits, scale)
  rows <- Map(qic_terms, fits, phi)
  out <- data.frame(QIC = vapply(rows, `[[`, 0, "QIC"), QICu = vapply(rows, `[[`, 0, "QICu"),
                    CIC = vapply(rows, `[[`, 0, "CIC"),
                    QuasiLik = vapply(rows, `[[`, 0, "QuasiLik"),
                    p = vapply(rows, `[[`, 0L, "p"), scale = phi)
  rownames(out) <- if (length(fits) == 1L) "" else make.unique(labels)
  out
}

# The family fixes the scale at 1.
qic_fixed_family <- function(object)
  object$family$family %in% c("binomial", "poisson") || is_negbin(object$family)

# The QIC that print() and summary() show: that of a family that fixes the
# scale, NULL otherwise.
fit_qic <- function(object) if (qic_fixed_family(object)) qic_terms(object, 1)$QIC

# The scale by which QIC divides each fit's quasi-likelihood.
qic_scales <- function(fits, scale) {
  fixed <- vapply(fits, qic_fixed_family, NA)
  phi <- rep(1, length(fits))
  if (all(fixed)) return(phi)
  if (!is.null(scale)) {
    if (!is.numeric(scale) || length(scale) != 1L || !is.finite(scale) || scale <= 0)
      stop("QIC(): 'scale' must be one positive number", call. = FALSE)
    phi[!fixed] <- scale
    return(phi)
  }
  free <- fits[!fixed]
  vars <- unique(vapply(free, function(f) variance_name(f$family), ""))
  if (length(vars) > 1L)
    stop(sprintf(paste("QIC(): the fits have the variance functions %s, and their",
                       "quasi-likelihoods have no common scale"), quoted_list(vars)),
         call. = FALSE)
  if (length(free) == 1L && !scale_is_fixed(free[[1L]]))
    stop(sprintf(paste("QIC(): the %s family has a free scale, and one fit at its own",
                       "estimate of it cannot be compared with others: give the fits to",
                       "compare together, QIC(fit1, fit2, ...), which puts them on one",
                       "scale, or state the scale with 'scale'"), free[[1L]]$family$family),
         call. = FALSE)
  p <- vapply(free, function(f) length(f$coefficients), 1L)
  phi[!fixed] <- min(vapply(free[p == max(p)], function(f) f$scale, 0))
  phi
}

# The variance function of a family object, by name.
variance_name <- function(family) {
  if (is_negbin(family)) return(negbin_variance)
  switch(family$family,
    gaussian = "constant", binomial = , quasibinomial = "mu(1-mu)",
    poisson = , quasipoisson = "mu", Gamma = "mu^2", inverse.gaussian = "mu^3",
    quasi = family$varfun,
    stop(sprintf("QIC(): no quasi-likelihood for the %s family", family$family),
         call. = FALSE))
}

# Quasi-likelihood q(y, mu) of each observation, of the variance function
# `v` (with the negative binomial's theta): the integral of (y - t) / V(t)
# from y to mu, up to a term in y (and theta) only.
quasi_likelihood <- function(v, y, mu, theta = NA_real_) {
  switch(v,
    constant = -(y - mu)^2 / 2,
    "mu(1-mu)" = y * log(mu / (1 - mu)) + log(1 - mu),
    mu = y * log(mu) - mu,
    "mu^2" = -y / mu - log(mu),
    "mu^3" = -y / (2 * mu^2) + 1 / mu,
    "mu+mu^2/theta" = ifelse(y == 0, 0, y * log(mu / (mu + theta))) +
      theta * log(theta / (mu + theta)))
}

# The sums of QIC at unit scale, over the observations of positive weight
# at the fit's final coefficients: quasi = sum_i w_i q(y_i, mu_i) and
# omega = sum_i D_i' D_i, from one native pass over the engine's rows (the
# family's functions of the engine), kept with the fit.
qic_sums <- function(object) {
  b <- object$coefficients
  pass_cached(object, "qic", b, function() {
    settings <- list(qic = TRUE, beta = as.double(b), family = as.integer(object$family.code),
                     theta = as.double(family_theta(object$family)),
                     threads = fit_threads(object))
    out <- tryCatch(.Call(orbek_influence, qic_data(object), settings),
                    error = function(e)
                      stop(sprintf("QIC(): the pass over the observations failed: %s",
                                   conditionMessage(e)), call. = FALSE))
    if (isTRUE(out$interrupted)) signal_interrupt("QIC()", out$condition)
    out
  })
}

# The engine's data of a fit with the prior weights of its rows.
qic_data <- function(object) {
  data <- engine_data(object)
  data$prior <- engine_rows(object$prior.weights, object$engine.input$rows)
  data
}

qic_terms <- function(object, phi) {
  if (!is.null(object$shard.sums)) {
    # A fit over shards: the shards' sums of the quasi-likelihood and of
    # X' diag(dw) X, added in shard order.
    p <- length(object$coefficients)
    q <- object$shard.sums$q / phi
    cic <- sum(diag((object$shard.sums$omega / phi) %*% object$robust.vcov))
    return(list(QIC = -2 * q + 2 * cic, QICu = -2 * q + 2 * p, CIC = cic, QuasiLik = q, p = p))
  }
  variance_name(object$family)  # (stops for a family without a quasi-likelihood)
  s <- qic_sums(object)
  q <- s$quasi / phi
  cic <- sum(diag((s$omega / phi) %*% object$robust.vcov))
  p <- length(object$coefficients)
  list(QIC = -2 * q + 2 * cic, QICu = -2 * q + 2 * p, CIC = cic, QuasiLik = q, p = p)
}
