# methods.R -- the standard generics for objects of class "orbek".  coef(),
# fitted(), terms() and update() work through their default methods on the
# components of the object.  Covariances, tests, intervals and predictions
# are in inference.R; residuals, leverages and influence in diagnostics.R.

# Partial matching of a choice among a few strings, naming the argument.
choose_arg <- function(x, choices, name) {
  if (identical(x, choices)) return(choices[1L])
  k <- if (is.character(x) && length(x) == 1L && !is.na(x)) pmatch(x, choices) else NA
  if (is.na(k))
    stop(sprintf("'%s' must be one of %s", name, quoted_list(choices)), call. = FALSE)
  choices[k]
}

scale_is_fixed <- function(object)
  object$scale.fix || is_corstr(object$corr.code, "equicorrelation.raw")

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
    format(signif(a, digits)),
    sprintf("given, a matrix on the times 0 to %d (see summary())", nrow(a) - 1L),
    sprintf("lags 1 to %d: %s", length(a), paste(format(signif(a, digits)), collapse = ", ")),
    sprintf("a matrix on the times %s to %s, lags up to %d (see summary())", rownames(a)[1L],
            rownames(a)[nrow(a)], as.integer(object$M)),
    sprintf("%s within a nest, %s between the nests of a cluster",
            format(signif(a[[1L]], digits)), format(signif(a[[2L]], digits))))
}

# The Markov parameter per unit of time, and, when the smallest time gap is
# not 1, the correlation at that gap (the parameter the engine estimated).
format_markov <- function(object, digits) {
  a <- object$alpha
  step <- object$time.step
  if (is.null(step) || step == 1)
    return(sprintf("%s (alpha^|t - s|)", format(signif(a, digits))))
  at_step <- format(signif(object$alpha.step, digits))
  if (a >= 0 || (step == round(step) && step %% 2 == 1))
    sprintf("%s (alpha^|t - s|; %s at gap %s)", format(signif(a, digits)), at_step,
            format(step))
  else
    sprintf("%s (%s at gap %s, its k-th power at k gaps)", format(signif(a, digits)),
            at_step, format(step))
}

fit_lines <- function(x, digits) {
  sizes <- if (is.null(x$size.range)) range(x$cluster.sizes) else x$size.range
  c(sprintf("Scale: %s%s", format(signif(x$scale, digits)),
            if (scale_is_fixed(x)) " (fixed)" else ""),
    if (is_corstr(x$corr.code, "independence")) "Working correlation: independence"
    else sprintf("Working correlation (%s): %s", x$corstr, format_alpha(x, digits)),
    if (sizes[1L] == sizes[2L])
      sprintf("Observations: %d in %d clusters of %d", x$nobs, x$nclusters, sizes[1L])
    else sprintf("Observations: %d in %d clusters of %d to %d", x$nobs, x$nclusters,
                 sizes[1L], sizes[2L]),
    sprintf("Iterations: %d (%s)", x$iterations,
            if (x$converged) "converged" else "limit reached, not converged"),
    if (!is.null(x$qic)) sprintf("QIC: %s", format(signif(x$qic, digits + 2L))))
}

print.orbek <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  chkDots(...)
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Family: %s\n\n", family_label(x$family)))
  cat("Coefficients:\n")
  print.default(format(x$coefficients, digits = digits), print.gap = 2L, quote = FALSE)
  shown <- x
  shown$qic <- fit_qic(x)
  cat("\n", paste(fit_lines(shown, digits), collapse = "\n"), "\n\n", sep = "")
  invisible(x)
}

# use.fallback, of stats' generic, plays no part: a fit knows its observations.
nobs.orbek <- function(object, use.fallback = FALSE, ...) {
  chkDots(...)
  object$nobs
}

# The prior weights, as weights() of a glm gives them (padded with NA under
# na.exclude); there are no working weights to report.
weights.orbek <- function(object, type = "prior", ...) {
  chkDots(...)
  if (identical(type, "working"))
    stop(paste("weights(type = \"working\"): an orbek fit has no working weights; glm's",
               "working weights serve per-observation corrections (sandwich's clustered",
               "HC2 and HC3) that do not apply to it: use vcov(fit, type =",
               "\"kauermann-carroll\") or \"mancl-derouen\", or clubSandwich's CR2 and CR3"),
         call. = FALSE)
  choose_arg(type, "prior", "type")
  stats::naresid(object$na.action, object$prior.weights)
}

# The square root of the fit's scale, the Pearson estimate
# sum(e^2) / (N - p), not the deviance-based value that sigma() gives a glm.
sigma.orbek <- function(object, ...) {
  chkDots(...)
  sqrt(object$scale)
}

formula.orbek <- function(x, ...) {
  chkDots(...)
  f <- stats::formula(x$terms)
  environment(f) <- environment(x$formula)
  f
}

family.orbek <- function(object, ...) {
  chkDots(...)
  object$family
}

model.matrix.orbek <- function(object, ...) {
  chkDots(...)
  design_matrix(object$terms, object$model, contrasts = object$contrasts)
}
