# orbek.R -- orbek(): a marginal regression model for clustered responses,
# fitted by generalized estimating equations.
#
# The path of a fit:
#   1. the family, the correlation model and the settings are checked;
#   2. a model frame is built as glm() builds it (formula, data, subset,
#      weights, offset, and the cluster identifiers and times as extra
#      variables), with missing values left in, then the user's na.action is
#      applied;
#   3. response, prior weights, offset, design, clusters and times are checked
#      against the family and the correlation model;
#   4. the starting coefficients come from glm.fit() on the same model unless
#      the user gives them;
#   5. one call of the native engine (engine.R) fits the model;
#   6. the result is assembled into an object of class "orbek".
# Every check of steps 1 to 4 stops with a message naming the argument at
# fault before the engine is called.

orbek <- function(formula, data, id, family = gaussian, corstr = "independence",
                  time, weights, offset, subset, na.action, start, alpha,
                  scale.fix = FALSE, control = orbek.control(), verbose = FALSE) {
  call <- match.call()
  env <- parent.frame()

  fam <- resolve_family(family, env)
  code <- corstr_code(corstr)
  control <- resolve_control(control, code)
  scale.fix <- check_flag(scale.fix, "scale.fix")
  verbose <- check_flag(verbose, "verbose")

  if (missing(formula))
    stop("'formula' is missing: give the model as response ~ terms", call. = FALSE)
  formula <- check_formula(formula, env)
  if (missing(id))
    stop("'id' is missing: give the cluster of each observation, e.g. id = patient",
         call. = FALSE)
  if (missing(data)) data <- environment(formula)
  check_data(data)
  check_variables(call, formula, data, environment(formula))
  if (missing(na.action)) na.action <- stats::na.omit
  na.action <- check_na_action(na.action, env)

  mf <- model_frame(call, formula, na.action, env)
  mt <- attr(mf, "terms")
  n <- nrow(mf)

  resp <- check_response(mf, fam$family, response_label(formula))
  y <- resp$y
  prior <- check_weights(mf, n, resp$trials)
  off <- check_offset(mf, n)

  x <- design_matrix(mt, mf, check = TRUE)
  check_design(x, n)

  idv <- mf[["(id)"]]
  clusters <- check_clusters(idv, mf, call)
  tm <- check_times(mf[["(time)"]], clusters, code)
  check_correlation_data(code, clusters, tm, ncol(x))

  beta0 <- if (missing(start)) glm_start(x, y, prior, off, fam$family)
           else check_start(start, colnames(x))
  alpha0 <- if (missing(alpha)) 0 else check_alpha(alpha)

  if (is.null(control$secant.tol)) {
    # Residuals at the start: Pearson, or y - mu for the model that uses them.
    mu0 <- fam$family$linkinv(drop(x %*% beta0) + off)
    r0 <- y - mu0
    if (code != 8L) r0 <- r0 * sqrt(prior) / sqrt(fam$family$variance(mu0))
    control$secant.tol <- secant_tol_default(code, r0)
  }

  n_alpha_out <- if (code == 6L) unstructured_dim(tm, clusters$sizes)^2 else 1L
  raw <- run_engine(x = x, y = y, cluster = clusters$index, time = tm,
                    beta_start = beta0, alpha_start = alpha0,
                    n_alpha_out = n_alpha_out, var_mult = 1 / prior,
                    offset = off, family_code = fam$code, corr_code = code,
                    control = control, fix_scale = scale.fix,
                    verbose = verbose)

  fit <- assemble_fit(raw, x = x, y = y, prior = prior, off = off, fam = fam,
                      code = code, clusters = clusters, tm = tm,
                      control = control)
  fit$call <- call
  fit$formula <- formula
  fit$terms <- mt
  fit$model <- mf
  fit$na.action <- attr(mf, "na.action")
  fit$contrasts <- attr(x, "contrasts")
  fit$xlevels <- stats::.getXlevels(mt, mf)
  fit$start <- beta0
  fit$alpha.start <- alpha0
  fit$scale.fix <- scale.fix
  class(fit) <- "orbek"

  if (!all(is.finite(fit$coefficients)))
    stop(sprintf(paste("the fit broke down after %d iteration(s): the coefficients are not",
                       "finite (working correlation %s); try other 'start' values,",
                       "another 'corstr' or other settings in 'control'%s"),
                 fit$iterations, format_alpha(fit),
                 if (code %in% corstr_root_search)
                   paste0(". The grid scan of the root search ignores values of the estimating",
                          " function of 1e5 or more in size, which large residuals give:",
                          " a response on a large scale may need smaller units")
                 else ""), call. = FALSE)
  if (!fit$converged)
    warning(sprintf(paste("the algorithm did not converge in %d iterations ('maxit');",
                          "raise 'maxit' or 'tol' in orbek.control()"),
                    fit$iterations), call. = FALSE)
  if (code == 6L) check_unstructured_fit(fit)
  if (!all(is.finite(fit$robust.vcov)) || !all(is.finite(fit$naive.vcov)))
    warning("the covariance matrices of the coefficients have non-finite elements",
            call. = FALSE)
  fit
}

# The object of class "orbek" from the engine's outputs.  The fitted values,
# linear predictors and residuals are computed here from the final
# coefficients (the engine reports only those).
assemble_fit <- function(raw, x, y, prior, off, fam, code, clusters, tm, control) {
  p <- ncol(x)
  cn <- colnames(x)
  beta <- stats::setNames(raw$beta_out, cn)
  vc <- function(v) matrix(v, p, p, dimnames = list(cn, cn))

  alpha <- if (code == 6L) {
    d <- as.integer(sqrt(length(raw$alpha_out)))
    lab <- as.character(seq_len(d) - 1L)
    matrix(raw$alpha_out, d, d, dimnames = list(lab, lab))
  } else raw$alpha_out

  eta <- drop(x %*% beta) + off
  mu <- fam$family$linkinv(eta)
  res <- y - mu
  names(eta) <- names(mu) <- names(res) <- rownames(x)
  pearson <- res * sqrt(prior) / sqrt(fam$family$variance(mu))

  list(coefficients = beta,
       robust.vcov = vc(raw$robust_var_out),
       naive.vcov = vc(raw$naive_var_out),
       scale = raw$scale_out,
       alpha = alpha,
       ee = if (code %in% corstr_reports_ee)
         c(value = raw$ee_out_1, derivative = raw$ee_out_2, variance = raw$ee_out_3),
       iterations = raw$max_iter,
       converged = raw$max_iter < control$maxit,
       info.crit = raw$info_crit_out,
       quad.form = raw$quad_form_out,
       fitted.values = mu,
       linear.predictors = eta,
       pearson.residuals = pearson,
       response.residuals = res,
       y = stats::setNames(y, rownames(x)),
       prior.weights = stats::setNames(prior, rownames(x)),
       offset = if (any(off != 0)) stats::setNames(off, rownames(x)),
       id = clusters$labels,
       cluster = clusters$index,
       time = tm,
       cluster.sizes = stats::setNames(clusters$sizes, clusters$names),
       nobs = length(y),
       nclusters = length(clusters$sizes),
       df.residual = length(y) - p,
       family = fam$family,
       family.code = fam$code,
       corstr = corstr_names[code],
       corr.code = code,
       control = control)
}

# Starting coefficients: the glm() fit of the same model (same design, prior
# weights and offset).  Its warnings are passed on, marked as coming from the
# starting fit.
glm_start <- function(x, y, prior, off, family) {
  fit <- withCallingHandlers(
    tryCatch(stats::glm.fit(x, y, weights = prior, offset = off, family = family),
             error = function(e)
               stop(sprintf("the glm() fit that gives the starting values failed (%s); give 'start'",
                            conditionMessage(e)), call. = FALSE)),
    warning = function(w) {
      warning(sprintf("starting values from glm(): %s", conditionMessage(w)),
              call. = FALSE)
      invokeRestart("muffleWarning")
    })
  b <- fit$coefficients
  if (!all(is.finite(b)))
    stop("the glm() fit that gives the starting values has non-finite coefficients; give 'start'",
         call. = FALSE)
  b
}
