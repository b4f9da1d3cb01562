# orbek.R -- orbek(): a marginal regression model for clustered responses,
# fitted by generalized estimating equations.
#
# The path of a fit:
#   1. the family, the correlation model and the settings are checked;
#   2. a model frame is built as glm() builds it (formula, data, subset,
#      weights, offset, and the cluster identifiers and times as extra
#      variables), with missing values left in, then the user's na.action is
#      applied (without 'time', the models that read times number the rows
#      of each cluster before it: model_frame());
#   3. response, prior weights, offset, design, clusters and times are checked
#      against the family and the correlation model;
#   4. the starting coefficients come from the engine's independence fit of
#      the same model (start.R) unless the user gives them;
#   5. one call of the native engine (engine.R) fits the model, on the
#      observations of positive prior weight, with the times of a Markov
#      model in units of their smallest gap;
#   6. the result is assembled into an object of class "orbek".
# Every check of steps 1 to 4 stops with a message naming the argument at
# fault before the engine is called.

orbek <- function(formula, family = gaussian, data, weights, subset, na.action, start,
                  offset, control = orbek.control(), contrasts = NULL, id,
                  corstr = "independence", time, waves, R, M, nest, alpha, scale.fix = FALSE,
                  verbose = NA, ...) {
  started <- proc.time()[["elapsed"]]
  call <- match.call()
  env <- parent.frame()
  frame_call <- nest_call(call, env)

  fam <- resolve_family(check_family_position(family, call), env)
  code <- corstr_code(corstr)
  if (...length()) control <- control_with_dots(if (missing(control)) list() else control,
                                                names(substitute(list(...)))[-1L],
                                                function() list(...))
  if (is_corstr(code, "fixed") && missing(R))
    stop(paste("corstr = \"fixed\" needs 'R', the T x T working correlation matrix whose rows",
               "and columns are the times 0, 1, ..., T - 1 of 'time'"), call. = FALSE)
  # (M = NULL is the default lag bound.)
  lag_given <- !missing(M) && !is.null(M)
  if (lag_given && !(code %in% corstr_lagged))
    stop(sprintf(paste("'M' is the lag bound of corstr = \"stationary\" and \"nonstationary\";",
                       "corstr = \"%s\" does not use it"), corstr_names[code]), call. = FALSE)
  if (!is_corstr(code, "nested") && !missing(nest))
    stop(sprintf(paste("'nest' is the inner cluster of corstr = \"nested\"; corstr = \"%s\"",
                       "does not use it"), corstr_names[code]), call. = FALSE)
  if (!is_corstr(code, "fixed") && !missing(R))
    stop(sprintf(paste("'R' is the working correlation of corstr = \"fixed\"; corstr = \"%s\"",
                       "does not use it"), corstr_names[code]), call. = FALSE)
  control <- resolve_control(control, code)
  scale.fix <- check_flag(scale.fix, "scale.fix")
  verbose <- check_verbose(verbose)

  if (missing(formula))
    stop("'formula' is missing: give the model as response ~ terms", call. = FALSE)
  formula <- check_formula(formula, env)
  if (missing(id))
    stop("'id' is missing: give the cluster of each observation, e.g. id = patient",
         call. = FALSE)
  if (!missing(data) && inherits(data, "orbek_shards"))
    return(shard_fit(call, formula, fam, code, control, data,
                     if (!missing(start)) start, scale.fix, verbose, started,
                     if (missing(na.action)) stats::na.omit else check_na_action(na.action, env),
                     env))
  if (missing(data)) data <- environment(formula)
  check_data(data)
  check_variables(frame_call, formula, data, environment(formula))
  if (missing(na.action)) na.action <- stats::na.omit
  na.action <- check_na_action(na.action, env)

  mf <- model_frame(frame_call, formula, na.action, env,
                    keep_time_na = !(code %in% corstr_reads_times),
                    row_times = missing(time) && missing(waves) && code %in% corstr_reads_times)
  mt <- attr(mf, "terms")
  n <- nrow(mf)

  resp <- check_response(mf, fam$family, response_label(formula))
  y <- resp$y
  prior <- check_weights(mf, n, resp$trials)
  # (Every test of the weights below reads their extremes, found once; they
  # are 1 without weights and numbers of trials.)
  w_range <- if (is.null(stats::model.weights(mf)) && is.null(resp$trials)) c(1, 1)
             else c(min(prior), max(prior))
  unit <- w_range[1L] == 1 && w_range[2L] == 1
  # glm()'s warning (binomial()'s initialize): the successes, the prior
  # weights times the proportions, should be whole numbers.
  if (fam$family$family == "binomial" && !is.null(m <- binomial_successes(y, prior, unit)))
    warning(sprintf("non-integer #successes in a binomial glm! (e.g. %s at row %s)",
                    format(m[[2L]]), rownames(mf)[m[[1L]]]), call. = FALSE)
  off <- check_offset(mf, n, zero = FALSE)

  x <- design_matrix(mt, mf, contrasts = check_contrasts(contrasts), check = TRUE,
                     threads = control$threads)
  # Observations of prior weight 0 enter no sum of the fit: the engine
  # receives the other rows (`rows`; NULL when every weight is positive), and
  # a cluster whose weights are all 0 is absent from the fit.
  rows <- if (w_range[1L] > 0) NULL else which(prior > 0)
  ex <- rows_of(x, rows)
  # One native pass over the design and the response: X'X, for a
  # least-squares start X'y, and the magnitudes of the range check.
  scan <- design_scan(ex, y, xty = is.null(rows) && is.null(off) && unit &&
                        fam$family$family == "gaussian" && fam$family$link == "identity",
                      threads = control$threads)
  xbound <- check_design(ex, nrow(ex), scan$xtx)
  xtx <- attr(xbound, "xtx")
  attr(xbound, "xtx") <- NULL
  if (length(m <- scale_range_message(list(y = y), ex, bound = sqrt(.Machine$double.xmax),
                                      magnitudes = scan)))
    stop(m, call. = FALSE)

  idv <- mf[["(id)"]]
  clusters <- check_clusters(idv, mf, call)
  tm <- times_of(mf)
  tm <- check_times(tm, clusters, code, arg = if (is.null(attr(tm, "arg"))) "time" else "waves")
  Rfix <- if (is_corstr(code, "fixed")) check_fixed_R(R, tm, clusters)
  if (missing(time) && missing(waves)) note_default_times(code)
  fc <- fit_clusters(clusters, rows)
  ftm <- rows_of(tm, rows)
  nest_all <- if (is_corstr(code, "nested")) check_nest(mf[["(nest)"]], clusters)
  lt <- if (code %in% corstr_lagged) lagged_time(code, ftm, fc)
        else if (is_corstr(code, "nested")) {
          if (is.null(rows)) nest_all else nest_runs(fc$index, nest_all$index[rows])
        }
  lag_m <- if (code %in% corstr_lagged) lag_bound(if (lag_given) M, lt$largest)
  check_correlation_data(code, fc, ftm, ncol(x), lt, lag_m)
  if (is_corstr(code, "nested")) lt$time <- lt$index
  # The first-order Markov models receive the times in units of their
  # smallest gap (markov_time()); the root search's defaults follow the
  # admissible range of the parameter on these data.
  tu <- if (code %in% corstr_markov) markov_time(ftm, fc$index)
  control <- complete_control(control, code, max(fc$sizes), tu)

  alpha0 <- if (missing(alpha)) 0 else check_alpha(alpha)
  kw <- if (scale.fix) 1 else weight_rescale(w_range[2L])
  n_alpha_out <- if (is_corstr(code, "unstructured")) unstructured_dim(ftm, fc$sizes)^2
                 else if (is_corstr(code, "fixed")) length(Rfix)
                 else if (is_corstr(code, "stationary")) lag_m + 1
                 else if (is_corstr(code, "nonstationary")) (lt$largest + 1)^2
                 else if (is_corstr(code, "nested")) 2L else 1L
  engine_time <- if (!is.null(lt)) lt$time else if (is.null(tu)) ftm else tu$time
  engine_alpha <- if (is_corstr(code, "fixed")) as.vector(Rfix)
                  else if (code %in% corstr_lagged) lag_m
                  else if (is.null(tu)) alpha0
                  else markov_alpha_engine(alpha0, tu$step)
  # The engine's data columns that differ from the model frame's, kept in
  # the fit (fit$engine.input) for the native passes at the fitted model
  # (diagnostics.R): they must see exactly what the engine saw (a NULL
  # offset is zero).  Convergence
  # is tested relative to the size of the coefficients (?orbek.control), so
  # that it does not depend on the units of the response.
  raw <- NULL
  if (is.null(rows) && kw == 1 && !(code %in% corstr_root_search)) {
    # A model without the root search, every observation of positive
    # weight: the start (start_point()) and the fit in one native call.
    from <- if (missing(start)) start_point(x, y, prior, off, fam, xtx, scan$xty, unit = unit)
            else list(beta = check_start(start, colnames(x)), fit = FALSE)
    if (!is.null(from)) {
      k <- 1
      engine_in <- list(rows = NULL, x = x, cluster = fc$index, time = engine_time,
                        var_mult = if (unit) prior else 1 / prior, offset = off)
      raw <- run_engine(x = x, y = y, cluster = fc$index, time = engine_time,
                        beta_start = from$beta, alpha_start = engine_alpha,
                        n_alpha_out = n_alpha_out, var_mult = engine_in$var_mult,
                        offset = off, family_code = fam$code, theta = fam$theta,
                        corr_code = code,
                        control = if (is.null(control$secant.tol))
                                    replace(control, "secant.tol", 1) else control,
                        fix_scale = FALSE, fixed_scale = if (scale.fix) 1,
                        progress = progress_reporter(verbose, started), relative_tol = TRUE,
                        start = c(list(fit = from$fit, max_iter = as.integer(control$maxit),
                                       tol = as.double(control$tol)), engine_region(fam)),
                        outputs = if (fam$family$link == "identity") 2L else 1L,
                        row_names = rownames(x))
      if (raw$start$ok) {
        beta0 <- stats::setNames(raw$start$beta, colnames(x))
        # (The search settings are not read without the root search; the
        # default tolerance follows the residuals at the start all the same.)
        if (is.null(control$secant.tol))
          control$secant.tol <- secant_tol_default(code, squares = raw$start$squares)
      } else raw <- NULL
    }
  }
  if (is.null(raw)) {
    beta0 <- if (missing(start)) engine_start(ex, rows_of(y, rows), rows_of(prior, rows),
                                                  rows_of(off, rows), fam, fc$index, control,
                                                  xtx, scan$xty)
             else check_start(start, colnames(x))

    # Residuals at the start: y - mu and the Pearson residuals.  The engine's
    # start comes with its linear predictors and means, inside the family's
    # range, when it saw every row.
    eta0 <- attr(beta0, "eta")
    mu0 <- attr(beta0, "mu")
    attributes(beta0) <- list(names = names(beta0))
    if (is.null(eta0) || !is.null(rows)) {
      eta0 <- with_offset(drop(x %*% beta0), off)
      # (NaN, without a warning, where eta is outside the link's range.)
      mu0 <- suppressWarnings(fam$family$linkinv(eta0))
      bad0 <- which(!family_valid(fam, eta0, mu0))
    } else bad0 <- integer()
    if (length(bad0))
      stop(sprintf(paste("%s linear predictors or means outside the range of the",
                         "%s family with %s link at %d observation(s), e.g. row %s",
                         "(eta = %s, mu = %s); give starting values inside it in 'start'%s"),
                   if (missing(start)) "the starting values of the independence fit give"
                   else "'start' gives",
                   fam$family$family, fam$family$link, length(bad0), rownames(x)[bad0[1L]],
                   format(eta0[bad0[1L]]), format(mu0[bad0[1L]]),
                   if (fam$variance == "mu(1-mu)" && fam$link %in% c("log", "identity"))
                     ", e.g. an intercept that puts every mean well below 1" else ""),
           call. = FALSE)
    r0 <- y - mu0
    e0 <- (if (unit) r0 else r0 * sqrt(prior)) / sqrt(fam$family$variance(mu0))
    k <- kw * residual_rescale(code, rows_of(if (kw == 1) e0 else e0 / sqrt(kw), rows), scale.fix)
    if (is.null(control$secant.tol))
      control$secant.tol <- secant_tol_default(code, rows_of(
        if (is_corstr(code, "equicorrelation.raw")) r0 else if (k == 1) e0 else e0 / sqrt(k),
        rows))

    engine_in <- list(rows = rows, x = ex, cluster = fc$index, time = engine_time,
                      var_mult = rows_of(if (unit && k == 1) prior else k / prior, rows),
                      offset = rows_of(off, rows))
    raw <- run_engine(x = ex, y = rows_of(y, rows), cluster = fc$index,
                      time = engine_in$time,
                      beta_start = beta0, alpha_start = engine_alpha,
                      n_alpha_out = n_alpha_out, var_mult = engine_in$var_mult,
                      offset = engine_in$offset, family_code = fam$code, theta = fam$theta,
                      corr_code = code,
                      control = control, fix_scale = FALSE, fixed_scale = if (scale.fix) 1,
                      progress = progress_reporter(verbose, started), relative_tol = TRUE)
  }
  # The point where the engine formed its covariances.
  engine_in[c("beta_cov", "alpha", "scale")] <- raw[c("beta_cov", "alpha_out", "scale_out")]
  # The sums of the engine's last cluster pass, there (diagnostics.R).
  if (!is.null(raw$cluster_sums))
    engine_in$cluster_sums <- list(point = engine_in[c("beta_cov", "alpha", "scale")],
                                   sums = raw$cluster_sums)
  raw <- undo_rescale(raw, k)

  fit <- assemble_fit(raw, x = x, y = y, prior = prior, off = off, fam = fam,
                      code = code, clusters = clusters, tm = tm,
                      control = control, rows = rows, fc = fc, tu = tu, lt = lt, unit = unit)
  if (code %in% corstr_lagged) {
    fit$M <- lag_m
    fit$time.span <- lt$largest
  }
  if (is_corstr(code, "nested")) {
    fit$nest <- mf[["(nest)"]]
    fit$nest.index <- nest_all$index
    fit$nest.runs <- lt[c("size", "cluster")]
  }
  fit$residual.rescale <- k
  fit$engine.input <- engine_in
  # The results of the passes at the fitted model, kept once computed (diagnostics.R).
  fit$pass.cache <- new.env(parent = emptyenv())
  fit$call <- call
  fit$formula <- formula
  fit$terms <- mt
  fit$model <- mf
  fit$na.action <- attr(mf, "na.action")
  fit$contrasts <- attr(x, "contrasts")
  fit$assign <- attr(x, "assign")
  fit$xlevels <- stats::.getXlevels(mt, mf)
  fit$start <- beta0
  fit$alpha.start <- alpha0
  fit$scale.fix <- scale.fix
  class(fit) <- "orbek"

  fit <- check_fit(fit, raw, x, xbound)
  if (length(note <- halving_note(fit, raw$status))) {
    fit$warnings <- c(fit$warnings, note)
    warning(note, call. = FALSE)
  }
  fit
}

# The object of class "orbek" from the engine's outputs.  The fitted values,
# linear predictors and residuals are those at the final coefficients, for
# every observation, those of weight 0 included: the engine's linear
# predictors (raw$eta) and identity-link residuals (raw$resid) where it wrote
# them, else computed here; the counts (nobs, clusters, df.residual) are
# those of the fit: the rows `rows` (NULL: all) in the clusters `fc`.  For a
# first-order Markov model (`tu` from markov_time()) the engine's parameter
# is the correlation at a lag of one time step; alpha is reported per unit of
# time.
assemble_fit <- function(raw, x, y, prior, off, fam, code, clusters, tm, control,
                         rows = NULL, fc = clusters, tu = NULL, lt = NULL,
                         unit = unit_weights(prior)) {
  p <- ncol(x)
  cn <- colnames(x)
  beta <- stats::setNames(raw$beta_out, cn)
  vc <- function(v) matrix(v, p, p, dimnames = list(cn, cn))

  alpha <- fit_alpha(raw$alpha_out, code, tu, lt)

  # (The engine's linear predictors, when it wrote them, are the bits of
  # X beta + O, named; with the identity link it wrote y - eta too.  Under a
  # constant variance and unit weights the Pearson residuals are the
  # response residuals.)
  eta <- raw$eta
  if (is.null(eta)) {
    eta <- with_offset(drop(x %*% beta), off)
    names(eta) <- rownames(x)
  }
  identity_link <- fam$family$link == "identity"
  res <- if (identity_link) raw$resid
  if (identity_link) {
    mu <- eta
  } else {
    mu <- fam$family$linkinv(eta)
    names(mu) <- rownames(x)
  }
  if (is.null(res)) {
    res <- y - mu
    names(res) <- rownames(x)
  }
  pearson <- if (unit && fam$variance == "constant") res
             else (if (unit) res else res * sqrt(prior)) / sqrt(fam$family$variance(mu))

  list(coefficients = beta,
       robust.vcov = vc(raw$robust_var_out),
       naive.vcov = vc(raw$naive_var_out),
       scale = raw$scale_out,
       alpha = alpha,
       alpha.step = if (!is.null(tu)) raw$alpha_out,
       time.step = if (!is.null(tu)) tu$step else if (!is.null(lt)) lt$step,
       time.origin = if (is_corstr(code, "nonstationary")) lt$origin,
       ee = if (code %in% corstr_reports_ee)
         c(value = raw$ee_out_1, derivative = raw$ee_out_2, variance = raw$ee_out_3),
       iterations = raw$max_iter,
       converged = isTRUE(raw$status$converged),
       info.crit = raw$info_crit_out,
       quad.form = raw$quad_form_out,
       fitted.values = mu,
       linear.predictors = eta,
       pearson.residuals = pearson,
       response.residuals = res,
       y = stats::setNames(y, rownames(x)),
       prior.weights = stats::setNames(prior, rownames(x)),
       offset = if (!is.null(off) && any(off != 0)) stats::setNames(off, rownames(x)),
       id = clusters$labels,
       cluster = if (is.null(rows)) clusters$index else fc$all,
       time = tm,
       cluster.sizes = stats::setNames(fc$sizes, fc$names),
       nobs = sum(fc$sizes),
       nclusters = length(fc$sizes),
       df.residual = sum(fc$sizes) - p,
       family = fam$family,
       family.code = fam$code,
       corstr = corstr_names[code],
       corr.code = code,
       control = control)
}

# The fitted correlation parameter from the engine's alpha_out: the T x T
# matrix of the unstructured and fixed models (rows and columns the times
# 0 ... T - 1) and of the nonstationary model (its times from lt$origin in
# steps lt$step), the correlations per lag of the stationary model, the two
# of the nested one, the Markov parameter per unit of time.
fit_alpha <- function(alpha_out, code, tu, lt) {
  if (code %in% corstr_time_matrix) {
    d <- as.integer(sqrt(length(alpha_out)))
    lab <- as.character(seq_len(d) - 1L)
    matrix(alpha_out, d, d, dimnames = list(lab, lab))
  } else if (is_corstr(code, "stationary")) {
    stats::setNames(alpha_out[-1L], as.character(seq_along(alpha_out[-1L]) * lt$step))
  } else if (is_corstr(code, "nonstationary")) {
    d <- as.integer(sqrt(length(alpha_out)))
    lab <- as.character(lt$origin + (seq_len(d) - 1) * lt$step)
    matrix(alpha_out, d, d, dimnames = list(lab, lab))
  } else if (is_corstr(code, "nested")) {
    stats::setNames(alpha_out, c("within.nest", "between.nests"))
  } else if (!is.null(tu)) markov_alpha(alpha_out, tu$step)
  else alpha_out
}

# The first row whose successes prior * y are not whole numbers (glm()'s test,
# off by more than 0.001), as list(row, successes); NULL if there is none.
# `unit`: whether every prior weight is 1.
binomial_successes <- function(y, prior, unit = unit_weights(prior)) {
  m <- if (unit) y else prior * y
  bad <- which(abs(m - round(m)) > 0.001)
  if (length(bad)) list(bad[1L], m[bad[1L]])
}

# Whether every prior weight is 1 (glm()'s default), seen from the extremes
# without a vector of the sample's length.  Products and quotients with such
# weights are skipped: they would change no bit.
unit_weights <- function(w) min(w) == 1 && max(w) == 1

# The rows `rows` of a vector or matrix (all of it when `rows` is NULL).
rows_of <- function(v, rows) {
  if (is.null(rows)) v else if (is.matrix(v)) v[rows, , drop = FALSE] else v[rows]
}

# The clusters of the rows `rows` (check_clusters()' list for all rows when
# `rows` is NULL): index, sizes and names of the clusters with a row among
# them, numbered 1, 2, ... in data order, and `all`, the number of every
# row's cluster among them (NA for a cluster without such rows).
fit_clusters <- function(clusters, rows) {
  if (is.null(rows)) return(clusters)
  present <- unique(clusters$index[rows])
  all <- match(clusters$index, present)
  index <- all[rows]
  list(index = index, sizes = tabulate(index, length(present)),
       names = clusters$names[present], labels = clusters$labels[rows], all = all)
}

# Messages given once per session.
session_notes <- new.env(parent = emptyenv())

# Without 'time', the models that read times take the rows of each cluster
# as the times 0, 1, 2, ..., which is wrong when visits were missed.
note_default_times <- function(code) {
  if (!(code %in% corstr_reads_times) || isTRUE(session_notes$default_times))
    return(invisible())
  session_notes$default_times <- TRUE
  message(sprintf(paste("orbek(): no 'time' given, so corstr = \"%s\" takes the rows of each",
                        "cluster as the times 0, 1, 2, ...; give 'time' (e.g. time = visit) if",
                        "clusters missed visits. (This message is shown once per session.)"),
                  corstr_names[code]))
}

# The root search scans its grid for the point where the estimating function
# is smallest in size, but ignores values of 1e5 or more; the estimating
# functions are sums over pairs of observations of terms quadratic in the
# Pearson residuals, so for a large sample or a response on a large scale (a
# Gaussian response in millilitres) every grid value can exceed that bound
# and the search starts from 0 instead of near the root.  For the models
# whose estimate is invariant to a common factor on the residuals and the
# scale (the first-order Markov models and "equicorrelation", all with the
# scale estimated), orbek() then multiplies the engine's variance multipliers
# by k = rescale_factor(S), S the sum of the squared Pearson residuals at the
# start (k = 1 when S <= 1e4; the searches were seen to fail only from S of
# about 1e7 on).  The residuals the engine sees are divided by sqrt(k) and
# the scale by k; the steps of the coefficients, the correlation parameter
# and both covariance matrices do not change (up to rounding).
residual_rescale <- function(code, e0, scale.fix) {
  if (scale.fix || !(code %in% corstr_markov || is_corstr(code, "equicorrelation")))
    return(1)
  rescale_factor(sum(e0^2))
}

# The smallest power of 4 not below S / 1e4 (1 when S <= 1e4): a power of 4
# divides the residuals by a power of 2 and the scale by a power of 4
# exactly, and sums of S that differ in their last bits (the shards' sums
# added in shard order, R's sum() of the whole column) give the same k.
rescale_factor <- function(S) {
  k <- S / 1e4
  if (!(k > 1)) 1 else 4^ceiling(log(k, 4))
}

# Prior weights far from 1 (a constant weight of 1e-170, say) make the
# engine's sums of products of Pearson residuals underflow or overflow (the
# robust middle matrix sums their fourth powers).  Where the largest weight
# lies outside [2^-64, 2^64], the variance multipliers are multiplied by the
# power of 4 nearest to it, a rescaling of the residuals by a power of 2 that
# undo_rescale() undoes, so that a constant weight changes nothing but the
# scale.  Without a scale estimate (scale.fix) there is no rescaling.  `m`:
# the largest prior weight (of every observation, or of those of positive
# weight: the same).
weight_rescale <- function(m) {
  if (m >= 2^-64 && m <= 2^64) return(1)
  4^round(log(m, 4))
}

# The engine's outputs of a fit with variance multipliers k times those of the
# data, returned to the scale of the data: the scale and the quadratic form
# grow by k; the estimating-function values (the value and its expected
# derivative by k, the sum of squared cluster contributions by k^2); and the
# penalty t = trace(M H^-1) of the information criterion, which shrinks by k
# under the rescaling, is restored: t_k = scale_k * trace(naive^-1 robust),
# and the criterion gains 2 (k - 1) t_k.
undo_rescale <- function(raw, k) {
  if (k == 1) return(raw)
  p <- raw$n_coef
  naive <- matrix(raw$naive_var_out, p, p)
  robust <- matrix(raw$robust_var_out, p, p)
  t_k <- tryCatch(raw$scale_out * sum(diag(solve(naive, robust))),
                  error = function(e) NaN)
  raw$info_crit_out <- raw$info_crit_out + 2 * (k - 1) * t_k
  raw$scale_out <- raw$scale_out * k
  raw$quad_form_out <- raw$quad_form_out * k
  raw$ee_out_1 <- raw$ee_out_1 * k
  raw$ee_out_2 <- raw$ee_out_2 * k
  raw$ee_out_3 <- raw$ee_out_3 * k^2
  raw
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
