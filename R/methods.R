# methods.R -- the standard generics for objects of class "orbek".  coef(),
# fitted(), df.residual(), terms() and update() work through their default
# methods on the components of the object.

# Partial matching of a choice among a few strings, naming the argument.
choose_arg <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1L])
  k <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(k))
    stop(sprintf("'%s' must be one of %s", name, quoted_list(choices)), call. = FALSE)
  choices[k]
}

scale_is_fixed <- function(object) object$scale.fix || object$corr.code == 8L

# One line describing the working-correlation parameter.
format_alpha <- function(object, digits = 4L) {
  a <- object$alpha
  switch(object$corr.code,
    "0 (independence)",
    format(signif(a, digits)),
    format_markov(object, digits),
    format_markov(object, digits),
    format_markov(object, digits),
    sprintf("a matrix on the times 0 to %d (see summary())", nrow(a) - 1L),
    format(signif(a, digits)),
    format(signif(a, digits)))
}

# The Markov parameter per unit of time, and, when the smallest time gap is
# not 1, the correlation at that gap (the parameter the engine estimated).
format_markov <- function(object, digits) {
  a <- object$alpha
  step <- object$time.step
  if (is.null(step) || step == 1)
    return(sprintf("%s (correlation alpha^|t - s| at times t, s)", format(signif(a, digits))))
  at_step <- format(signif(object$alpha.step, digits))
  if (a >= 0 || (step == round(step) && step %% 2 == 1))
    sprintf("%s (correlation alpha^|t - s| at times t, s; %s at the smallest gap %s)",
            format(signif(a, digits)), at_step, format(step))
  else
    sprintf(paste("%s (correlation %s at the smallest gap %s, and its k-th power at k",
                  "times that gap)"), format(signif(a, digits)), at_step, format(step))
}

fit_lines <- function(x, digits) {
  sizes <- range(x$cluster.sizes)
  c(sprintf("Scale: %s%s", format(signif(x$scale, digits)),
            if (scale_is_fixed(x)) " (fixed)" else ""),
    if (x$corr.code == 1L) "Working correlation: independence"
    else sprintf("Working correlation (%s): %s", x$corstr, format_alpha(x, digits)),
    sprintf("Observations: %d in %d clusters of %d to %d", x$nobs, x$nclusters,
            sizes[1L], sizes[2L]),
    sprintf("Iterations: %d (%s)", x$iterations,
            if (x$converged) "converged" else "limit reached, not converged"),
    sprintf("Information criterion: %s", format(signif(x$info.crit, digits + 2L))))
}

print.orbek <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Family: %s\n\n", family_label(x$family)))
  cat("Coefficients:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  cat("\n", paste(fit_lines(x, digits), collapse = "\n"), "\n\n", sep = "")
  invisible(x)
}

summary.orbek <- function(object, ...) {
  b <- object$coefficients
  naive <- sqrt(diag(object$naive.vcov))
  robust <- sqrt(diag(object$robust.vcov))
  z <- b / robust
  if (!robust_usable(object)) z[] <- NA_real_
  coefs <- cbind(Estimate = b, "Naive S.E." = naive, "Naive z" = b / naive,
                 "Robust S.E." = robust, "Robust z" = z,
                 "Pr(>|z|)" = 2 * stats::pnorm(-abs(z)))
  wc <- if (object$corr.code == 6L) {
    seen <- sort(unique(object$time))
    working_correlation(object, seen)
  }
  structure(list(call = object$call, family = object$family, corstr = object$corstr,
                 corr.code = object$corr.code, coefficients = coefs,
                 scale = object$scale, scale.fixed = scale_is_fixed(object),
                 alpha = object$alpha, working.correlation = wc,
                 nobs = object$nobs, nclusters = object$nclusters,
                 cluster.sizes = object$cluster.sizes, iterations = object$iterations,
                 converged = object$converged, info.crit = object$info.crit,
                 scale.fix = object$scale.fix, time = object$time),
            class = "summary.orbek")
}

print.summary.orbek <- function(x, digits = max(3L, getOption("digits") - 3L),
                                signif.stars = getOption("show.signif.stars"), ...) {
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Family: %s\n", family_label(x$family)))
  cat(sprintf("Working correlation: %s\n\n", x$corstr))
  cat("Coefficients:\n")
  stats::printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars,
                      cs.ind = c(1L, 2L, 4L), tst.ind = c(3L, 5L), P.values = TRUE,
                      has.Pvalue = TRUE, na.print = "NA")
  cat("\n", paste(fit_lines(x, digits), collapse = "\n"), "\n", sep = "")
  if (!is.null(x$working.correlation)) {
    cat("\nWorking correlation at the observed times:\n")
    print(round(x$working.correlation, digits))
  }
  cat("\n")
  invisible(x)
}

vcov.orbek <- function(object, type = c("robust", "naive"), ...) {
  type <- choose_arg(type, c("robust", "naive"), "type")
  if (type == "robust") object$robust.vcov else object$naive.vcov
}

# Wald intervals estimate +- z_(1 - (1 - level)/2) * standard error.
confint.orbek <- function(object, parm, level = 0.95, type = c("robust", "naive"), ...) {
  type <- choose_arg(type, c("robust", "naive"), "type")
  if (!is.numeric(level) || length(level) != 1L || !(level > 0 && level < 1))
    stop("'level' must be one number between 0 and 1", call. = FALSE)
  cf <- object$coefficients
  pnames <- names(cf)
  if (missing(parm)) {
    parm <- pnames
  } else if (is.numeric(parm)) {
    if (any(is.na(parm) | parm < 1 | parm > length(cf) | parm != round(parm)))
      stop(sprintf("'parm' must number coefficients from 1 to %d", length(cf)), call. = FALSE)
    parm <- pnames[parm]
  } else if (!is.character(parm) || !all(parm %in% pnames)) {
    stop(sprintf("'parm' must name coefficients among %s", paste(pnames, collapse = ", ")),
         call. = FALSE)
  }
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  pct <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3L), "%")
  if (type == "robust" && !robust_usable(object)) robust_refused(object, "confint()")
  se <- sqrt(diag(vcov.orbek(object, type)))[parm]
  ci <- cf[parm] + se %o% stats::qnorm(a)
  dimnames(ci) <- list(parm, pct)
  ci
}

residuals.orbek <- function(object, type = c("pearson", "response"), ...) {
  type <- choose_arg(type, c("pearson", "response"), "type")
  r <- if (type == "pearson") object$pearson.residuals else object$response.residuals
  stats::naresid(object$na.action, r)
}

predict.orbek <- function(object, newdata, type = c("link", "response"), se.fit = FALSE,
                          vcov.type = c("robust", "naive"), na.action = stats::na.pass,
                          ...) {
  type <- choose_arg(type, c("link", "response"), "type")
  vcov.type <- choose_arg(vcov.type, c("robust", "naive"), "vcov.type")
  se.fit <- check_flag(se.fit, "se.fit")
  if (missing(newdata) || is.null(newdata)) {
    eta <- object$linear.predictors
    na <- object$na.action
    x <- if (se.fit) model.matrix.orbek(object)
  } else {
    if (!is.data.frame(newdata) && !is.list(newdata))
      stop("'newdata' must be a data frame", call. = FALSE)
    tt <- stats::delete.response(object$terms)
    # The model frame of newdata, with the offset of orbek()'s 'offset'
    # argument (if any) evaluated in newdata like the formula's offsets.
    mfc <- call("model.frame", tt, data = quote(newdata), na.action = na.action,
                xlev = object$xlevels)
    mfc[[1L]] <- quote(stats::model.frame)
    if (!is.null(object$call$offset)) mfc$offset <- object$call$offset
    mf <- tryCatch(eval(mfc, list(newdata = newdata), environment(object$terms)),
                   error = function(e)
                     stop(sprintf("cannot build the model frame of 'newdata': %s",
                                  conditionMessage(e)), call. = FALSE))
    if (!is.null(cl <- attr(tt, "dataClasses"))) stats::.checkMFClasses(cl, mf)
    x <- stats::model.matrix(tt, mf, contrasts.arg = object$contrasts)
    off <- stats::model.offset(mf)
    eta <- drop(x %*% object$coefficients) + if (is.null(off)) 0 else off
    names(eta) <- rownames(x)
    na <- attr(mf, "na.action")
  }
  fit <- if (type == "link") eta else object$family$linkinv(eta)
  if (!se.fit) return(stats::napredict(na, fit))
  if (vcov.type == "robust" && !robust_usable(object))
    robust_refused(object, "predict(se.fit = TRUE)")
  v <- vcov.orbek(object, vcov.type)
  se <- sqrt(rowSums((x %*% v) * x))
  if (type == "response") se <- se * abs(object$family$mu.eta(eta))
  names(se) <- names(fit)
  list(fit = stats::napredict(na, fit), se.fit = stats::napredict(na, se))
}

nobs.orbek <- function(object, ...) object$nobs

# The prior weights, as weights() of a glm gives them (padded with NA under
# na.exclude); there are no working weights to report.
weights.orbek <- function(object, type = "prior", ...) {
  choose_arg(type, "prior", "type")
  stats::naresid(object$na.action, object$prior.weights)
}

# The square root of the fit's scale, the Pearson estimate
# sum(e^2) / (N - p), not the deviance-based value that sigma() gives a glm.
sigma.orbek <- function(object, ...) sqrt(object$scale)

formula.orbek <- function(x, ...) {
  f <- stats::formula(x$terms)
  environment(f) <- environment(x$formula)
  f
}

family.orbek <- function(object, ...) object$family

model.matrix.orbek <- function(object, ...) {
  design_matrix(object$terms, object$model, contrasts = object$contrasts)
}
