# family.R -- the families and links that orbek fits, and their engine codes.
#
# The engine's family table has one row per pair (variance function, link):
# codes 1-4 are the canonical families gaussian(identity), binomial(logit),
# poisson(log) and Gamma(inverse); codes 5 to 45 take the five variance
# functions in turn, each with every link of the list below that codes 1-4 do
# not already give it; codes 46-48 are the negative binomial variance
# mu + mu^2/theta of MASS::negative.binomial(theta) with the links log,
# identity and sqrt, theta given with the family (not estimated).
# src/engine/models.cpp holds the same table.  A family
# object is mapped to its row by its variance function and link alone, so
# quasibinomial fits exactly as binomial, quasipoisson as poisson, and
# quasi(variance = "mu^2", link = "log") as Gamma(link = "log"): orbek
# estimates the scale for every family (unless scale.fix = TRUE).

family_variances <- c("constant", "mu(1-mu)", "mu", "mu^2", "mu^3")
family_links <- c("identity", "log", "inverse", "logit", "probit", "cauchit", "cloglog",
                  "sqrt", "1/mu^2")

negbin_variance <- "mu+mu^2/theta"
negbin_links <- c("log", "identity", "sqrt")

# code, variance, link: the engine's family table.
family_table <- local({
  canonical <- data.frame(variance = family_variances[1:4],
                          link = c("identity", "logit", "log", "inverse"))
  all <- expand.grid(link = family_links, variance = family_variances,
                     stringsAsFactors = FALSE)[, c("variance", "link")]
  key <- function(d) paste(d$variance, d$link)
  negbin <- data.frame(variance = negbin_variance, link = negbin_links)
  rows <- rbind(canonical, all[!key(all) %in% key(canonical), ], negbin)
  data.frame(code = seq_len(nrow(rows)), rows, row.names = NULL, stringsAsFactors = FALSE)
})

# The variance function of each named family, and the links orbek fits with
# it (for "quasi": every link above, with any of the five variance functions).
named_families <- list(
  gaussian = list(variance = "constant", links = c("identity", "log", "inverse")),
  binomial = list(variance = "mu(1-mu)",
                  links = c("logit", "probit", "cauchit", "log", "cloglog", "identity")),
  quasibinomial = list(variance = "mu(1-mu)",
                       links = c("logit", "probit", "cauchit", "log", "cloglog", "identity")),
  poisson = list(variance = "mu", links = c("log", "identity", "sqrt")),
  quasipoisson = list(variance = "mu", links = c("log", "identity", "sqrt")),
  Gamma = list(variance = "mu^2", links = c("inverse", "identity", "log")),
  inverse.gaussian = list(variance = "mu^3", links = c("1/mu^2", "inverse", "identity", "log")),
  quasi = list(variance = NA_character_, links = family_links),
  negative.binomial = list(variance = negbin_variance, links = negbin_links))

supported_families <- c(
  "gaussian (identity, log, inverse)",
  "binomial and quasibinomial (logit, probit, cauchit, log, cloglog, identity)",
  "poisson and quasipoisson (log, identity, sqrt)",
  "Gamma (inverse, identity, log)",
  "inverse.gaussian (1/mu^2, inverse, identity, log)",
  sprintf("quasi (variance %s; link %s)",
          paste0("\"", family_variances, "\"", collapse = ", "),
          paste(family_links, collapse = ", ")),
  "MASS::negative.binomial(theta) (log, identity, sqrt)")

# The variance functions, as R's family objects compute them (theta: the
# negative binomial's).
variance_function <- function(name, mu, theta = NA_real_) {
  switch(name, constant = rep.int(1, length(mu)), "mu(1-mu)" = mu * (1 - mu), mu = mu,
         "mu^2" = mu^2, "mu^3" = mu^3, "mu+mu^2/theta" = mu + mu^2 / theta)
}

# Whether a family object is MASS's negative.binomial(theta) (or the family
# of a glm.nb() fit), whose name is "Negative Binomial(theta)".
is_negbin <- function(family) {
  is.character(family$family) && length(family$family) == 1L &&
    startsWith(family$family, "Negative Binomial(")
}

# The theta of a negative binomial family object (kept as .Theta in the
# environment of its functions); NA for every other family.
family_theta <- function(family) {
  if (!is_negbin(family)) return(NA_real_)
  th <- get0(".Theta", envir = environment(family$variance), inherits = FALSE)
  if (is.numeric(th) && length(th) == 1L) as.double(th) else NaN
}

# The region of a family, as the engine's row test decides it: every value
# finite; eta != 0 for the inverse link and eta > 0 for the sqrt and 1/mu^2
# links; 0 < mu < 1 for the variance mu(1-mu), mu > 0 for mu, mu^2 and mu^3.
# eta: "nonzero", "positive" or "any"; mu: the open interval of the means.
family_region <- function(fam) {
  list(eta = switch(fam$link, inverse = "nonzero", sqrt = , "1/mu^2" = "positive", "any"),
       mu = switch(fam$variance, constant = c(-Inf, Inf), "mu(1-mu)" = c(0, 1), c(0, Inf)))
}

# Whether the linear predictors and means lie in the family's region: one
# TRUE/FALSE per observation, or with all = TRUE whether every one does,
# decided from the extremes of eta and mu (a NaN or NA makes its minimum not
# finite) without vectors of the sample's length but for the inverse
# link's test of eta != 0.
family_valid <- function(fam, eta, mu, all = FALSE) {
  r <- family_region(fam)
  if (!all) {
    ok <- is.finite(eta) & is.finite(mu) & mu > r$mu[1L] & mu < r$mu[2L]
    return(ok & switch(r$eta, nonzero = eta != 0, positive = eta > 0, TRUE))
  }
  lo <- min(mu)
  hi <- max(mu)
  if (!is.finite(lo) || !is.finite(hi) || !is.finite(min(eta)) || !is.finite(max(eta)))
    return(FALSE)
  lo > r$mu[1L] && hi < r$mu[2L] &&
    switch(r$eta, nonzero = !any(eta == 0), positive = min(eta) > 0, TRUE)
}

# "family (variance ...), link" for printing.
family_label <- function(family) {
  if (identical(family$family, "quasi"))
    sprintf("quasi (variance %s), link: %s", family$varfun, family$link)
  else sprintf("%s, link: %s", family$family, family$link)
}

# The family as a family object, its engine code, variance function and link.
# Accepts what glm() accepts: a family object, a family function or its name.
# A power() link equal to one of the table's (power(0.5), which R names
# "mu^0.5", is the sqrt link) is taken as that link; the inverse link, dmu/deta
# and the variance function of the object must be those of the table's pair,
# so that a user-made link-glm object or quasi() variance under a known name
# is refused rather than fitted with other functions.
resolve_family <- function(family, env) {
  supported <- paste(supported_families, collapse = "; ")
  if (is.character(family)) {
    if (length(family) != 1L || is.na(family))
      stop(sprintf("'family' must be one name, a family function or a family object; supported: %s",
                   supported), call. = FALSE)
    f <- get0(family, envir = env, mode = "function")
    if (is.null(f))
      stop(sprintf("'family' = \"%s\" is not a family function; supported: %s", family,
                   supported), call. = FALSE)
    family <- f
  }
  if (is.function(family)) family <- tryCatch(family(), error = function(e) NULL)
  if (!inherits(family, "family"))
    stop(sprintf("'family' must be a family object, a family function or its name; supported: %s",
                 supported), call. = FALSE)
  name <- family$family
  link <- family$link
  if (!is.character(name) || length(name) != 1L || !is.character(link) || length(link) != 1L)
    stop(sprintf("'family' must be a family object with a family name and a link; supported: %s",
                 supported), call. = FALSE)
  negbin <- is_negbin(family)
  theta <- NA_real_
  if (negbin) {
    theta <- family_theta(family)
    if (!is.finite(theta) || theta <= 0)
      stop(sprintf(paste("'family' %s: theta must be one positive finite number, not %s",
                         "(negative.binomial(theta) with theta > 0; MASS::glm.nb()",
                         "estimates it)"), name, format(theta)), call. = FALSE)
    name <- "negative.binomial"
  }
  known <- named_families[[name]]
  if (is.null(known))
    stop(sprintf("'family' %s (link \"%s\") is not supported; orbek fits %s", name, link,
                 supported), call. = FALSE)
  variance <- known$variance
  what <- sprintf("%s with link \"%s\"", name, link)
  if (name == "quasi") {
    variance <- family$varfun
    if (!is.character(variance) || length(variance) != 1L || !(variance %in% family_variances))
      stop(sprintf(paste("'family' quasi with variance %s is not supported: the variance",
                         "function must be one of %s; orbek fits %s"),
                   if (is.character(variance) && length(variance) == 1L)
                     sprintf("\"%s\"", variance) else "given as a list",
                   paste0("\"", family_variances, "\"", collapse = ", "), supported),
           call. = FALSE)
    what <- sprintf("quasi with variance \"%s\" and link \"%s\"", variance, link)
  }
  if (identical(link, "mu^0.5")) link <- "sqrt"
  if (!(link %in% known$links))
    stop(sprintf("'family' %s is not supported; orbek fits %s", what, supported), call. = FALSE)
  if (!matches_table(family, variance, link, theta))
    stop(sprintf(paste("'family' %s: its inverse link, mu.eta or variance function is not R's",
                       "own for that name (a user-made link or variance); orbek fits only",
                       "the links and variance functions of its table: %s"), what, supported),
         call. = FALSE)
  code <- family_table$code[family_table$variance == variance & family_table$link == link]
  list(family = family, code = code, variance = variance, link = link, theta = theta)
}

# Whether the family object computes the table's inverse link, dmu/deta and
# variance function, at a few points inside every link's and variance
# function's domain.
matches_table <- function(family, variance, link, theta = NA_real_) {
  eta <- c(0.3, 0.7, 1.2)
  mu <- c(0.2, 0.5, 0.8)
  ref <- stats::make.link(link)
  same <- function(a, b) {
    a <- tryCatch(as.double(a), error = function(e) NA_real_, warning = function(w) NA_real_)
    length(a) == length(b) && all(is.finite(a)) && isTRUE(all.equal(a, b, tolerance = 1e-12))
  }
  same(tryCatch(family$linkinv(eta), error = function(e) NULL), ref$linkinv(eta)) &&
    same(tryCatch(family$mu.eta(eta), error = function(e) NULL), ref$mu.eta(eta)) &&
    same(tryCatch(family$variance(mu), error = function(e) NULL),
         variance_function(variance, mu, theta))
}

# The warning of a fit whose last scoring step had to be halved to keep the
# means valid: the estimate lies on or near the boundary of the family's
# range (a risk of 1 in a log-binomial model, a rate of 0 in an
# identity-Poisson one), where a maximum of the quasi-likelihood may not
# exist inside the range and the standard errors are not reliable.
halving_note <- function(fit, status) {
  if (!isTRUE(status$halved_last) || isTRUE(status$halving_failed)) return(character())
  mu <- fit$fitted.values
  sprintf(paste("the last scoring step was halved to keep every mean inside the range of the",
                "%s family with %s link (%d halvings in all): the estimate lies on or near",
                "the boundary of that range (fitted means from %s to %s), where its standard",
                "errors are not reliable; a link that keeps the means inside the range",
                "(\"%s\") may suit the data better"),
          fit$family$family, fit$family$link, as.integer(status$halvings),
          format(signif(min(mu, na.rm = TRUE), 4L)), format(signif(max(mu, na.rm = TRUE), 4L)),
          if (identical(family_table$variance[fit$family.code], "mu(1-mu)")) "logit" else "log")
}

# The intercept-only start of a model with an intercept column: every mean
# at the weighted mean of the response (with the offset added to the linear
# predictor), or NULL when that is not inside the family's range.
mean_start <- function(x, y, prior, off, fam) {
  j <- which(colnames(x) == "(Intercept)")
  if (length(j) != 1L) return(NULL)
  m <- sum(if (unit_weights(prior)) y else prior * y) / sum(prior)
  b <- stats::setNames(numeric(ncol(x)), colnames(x))
  b[j] <- suppressWarnings(fam$family$linkfun(m))
  if (!is.finite(b[j])) return(NULL)
  # (x %*% b is the intercept column, all ones, times b[j].)
  eta <- if (min(off) != 0 || max(off) != 0) b[j] + off else b[j]
  mu <- suppressWarnings(fam$family$linkinv(eta))
  if (!family_valid(fam, eta, mu, all = TRUE)) return(NULL)
  b
}

# The fallback start where glm.fit() fails, for a link that can leave the
# family's range: the mean start.
intercept_start <- function(x, y, prior, off, fam) {
  if (!(fam$code > 4L)) return(NULL)
  mean_start(x, y, prior, off, fam)
}

