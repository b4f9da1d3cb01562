# inference.R -- covariances of the coefficients, Wald and score tests,
# intervals and predictions with a chosen covariance and reference
# distribution.
#
# Covariance types (vcov(type = )):
#   robust             H^-1 M H^-1, the fit's sandwich;
#   naive              scale H^-1;
#   mancl-derouen      residuals e_i replaced by (I - P_i)^-1 e_i;
#   kauermann-carroll  by (I - P_i)^-1/2 e_i (principal inverse root);
#   fay-graubard       cluster scores scaled by (1 - min(0.75, [D'R D H^-1]_jj))^-1/2;
#   jackknife          (K - p)/K sum (Delta_i - mean)(Delta_i - mean)'.
# The four corrected types come from the native pass at the point where the
# engine formed its covariances (diagnostics.R).
#
# Reference distributions: "normal" (z tests, chi-squared in anova) or "t"
# with K - p degrees of freedom, K clusters and p coefficients (F with
# (q, K - p) in anova).

vcov_types <- c("robust", "naive", "mancl-derouen", "kauermann-carroll", "fay-graubard",
                "jackknife")

# The types whose tests need more clusters than coefficients: every sandwich.
sandwich_types <- setdiff(vcov_types, "naive")

vcov_labels <- c(robust = "robust sandwich", naive = "naive, model-based",
                 "mancl-derouen" = "Mancl-DeRouen", "kauermann-carroll" = "Kauermann-Carroll",
                 "fay-graubard" = "Fay-Graubard", jackknife = "jackknife")

# The covariance type of a method: `vcov.type`, or its alias `type` where a
# method has no other `type`; both missing give the first, "robust".
vcov_type_arg <- function(vcov.type, type, no_vcov.type, no_type) {
  if (!no_type) {
    if (!no_vcov.type)
      stop("give the covariance as 'vcov.type' or as its alias 'type', not both",
           call. = FALSE)
    return(choose_arg(type, vcov_types, "type"))
  }
  choose_arg(vcov.type, vcov_types, "vcov.type")
}

# complete, of stats' vcov() methods, plays no part: a fit has no aliased
# coefficients.
vcov.orbek <- function(object, vcov.type = c("robust", "naive", "mancl-derouen",
                                             "kauermann-carroll", "fay-graubard", "jackknife"),
                       type, complete = TRUE, ...) {
  chkDots(...)
  type <- vcov_type_arg(vcov.type, type, missing(vcov.type), missing(type))
  if (type == "robust") return(object$robust.vcov)
  if (type == "naive") return(object$naive.vcov)
  out <- fit_pass(object, sprintf("vcov(type = \"%s\")", type),
                  corrected = type %in% c("mancl-derouen", "jackknife"),
                  kauermann = type == "kauermann-carroll",
                  fay_graubard = type == "fay-graubard")
  v <- switch(type, "mancl-derouen" = out$mancl, "kauermann-carroll" = out$kauermann,
              "fay-graubard" = out$fay, jackknife = out$jackknife)
  cn <- names(object$coefficients)
  matrix(v, length(cn), length(cn), dimnames = list(cn, cn))
}

# Residual degrees of freedom of the reference distribution: Inf for the
# normal, K - p for t.  A t reference with K <= p is refused.
reference_df <- function(object, dist) {
  if (dist == "normal") return(Inf)
  k <- object$nclusters
  p <- length(object$coefficients)
  if (k <= p)
    stop(sprintf(paste("dist = \"t\" has K - p = %d degrees of freedom (%d cluster(s) for %d",
                       "coefficients); it needs more clusters than coefficients: use",
                       "dist = \"normal\""), k - p, k, p), call. = FALSE)
  k - p
}

# The covariance of type `type` for tests and intervals: the sandwich types
# are refused when there are no more clusters than coefficients.
test_vcov <- function(object, type, what) {
  if (type %in% sandwich_types && !robust_usable(object)) robust_refused(object, what)
  vcov.orbek(object, type)
}

# Wald statistic b' V^-1 b.
wald_statistic <- function(b, v, what) {
  s <- tryCatch(solve(v, b), error = function(e) NULL)
  if (is.null(s) || any(!is.finite(s)))
    stop(sprintf("%s: the covariance of the tested coefficients is singular or not finite",
                 what), call. = FALSE)
  sum(b * s)
}

# A table of tests: chi-squared statistics `chisq` on `df` degrees of
# freedom, or F = chisq / df on (df, df_res) with a t reference (df_res one
# number, or one per test).
test_table <- function(chisq, df, df_res, rows, extra = NULL) {
  tab <- if (all(is.finite(df_res)))
    data.frame(Df = df, Df.res = rep_len(df_res, length(df)), F = chisq / df,
               "Pr(>F)" = stats::pf(chisq / df, df, df_res, lower.tail = FALSE),
               check.names = FALSE)
  else
    data.frame(Df = df, Chisq = chisq,
               "Pr(>Chisq)" = stats::pchisq(chisq, df, lower.tail = FALSE),
               check.names = FALSE)
  if (!is.null(extra)) tab <- cbind(extra, tab)
  rownames(tab) <- rows
  tab
}

reference_label <- function(dist, df) {
  if (dist == "normal") "reference: normal" else sprintf("reference: t, %d df", df)
}

# The line of a test table that names its covariance and reference.
test_label <- function(vcov.type, dist, df) {
  sprintf("Variance: %s; %s\n", vcov_labels[[vcov.type]],
          if (dist == "normal") "chi-squared statistics"
          else sprintf("F statistics on %d residual df", df))
}

summary.orbek <- function(object,
                          vcov.type = c("robust", "naive", "mancl-derouen", "kauermann-carroll",
                                        "fay-graubard", "jackknife"),
                          dist = c("normal", "t"), type, ...) {
  chkDots(...)
  vcov.type <- vcov_type_arg(vcov.type, type, missing(vcov.type), missing(type))
  dist <- choose_arg(dist, c("normal", "t"), "dist")
  df <- reference_df(object, dist)
  b <- object$coefficients
  se <- sqrt(diag(vcov.orbek(object, vcov.type)))
  stat <- b / se
  if (vcov.type %in% sandwich_types && !robust_usable(object)) stat[] <- NA_real_
  coefs <- if (dist == "normal")
    cbind(Estimate = b, "Std. Error" = se, "z value" = stat,
          "Pr(>|z|)" = 2 * stats::pnorm(-abs(stat)))
  else
    cbind(Estimate = b, "Std. Error" = se, "t value" = stat,
          "Pr(>|t|)" = 2 * stats::pt(-abs(stat), df))
  wc <- if (object$corr.code %in% c(corstr_time_matrix, corstr_lagged)) {
    seen <- sort(unique(object$time[!is.na(object$cluster)]))
    working_correlation(object, seen)
  }
  # The summary keeps the fit's components but those of every observation.
  per_obs <- c("model", "fitted.values", "linear.predictors", "pearson.residuals",
               "response.residuals", "y", "prior.weights", "offset", "id", "cluster", "time",
               "engine.input", "na.action")
  out <- object[setdiff(names(object), per_obs)]
  out$coefficients <- coefs
  out$vcov.type <- vcov.type
  out$dist <- dist
  out$df <- df
  out$scale.fixed <- scale_is_fixed(object)
  out$qic <- fit_qic(object)
  out$working.correlation <- wc
  class(out) <- "summary.orbek"
  out
}

print.summary.orbek <- function(x, digits = max(3L, getOption("digits") - 3L),
                                signif.stars = getOption("show.signif.stars"), ...) {
  chkDots(...)
  cat("\nCall:\n", paste(deparse(x$call), collapse = "\n"), "\n\n", sep = "")
  cat(sprintf("Family: %s\n", family_label(x$family)))
  cat(sprintf("Working correlation: %s\n\n", x$corstr))
  cat(sprintf("Coefficients (standard errors: %s; %s):\n", vcov_labels[[x$vcov.type]],
              reference_label(x$dist, x$df)))
  stats::printCoefmat(x$coefficients, digits = digits, signif.stars = signif.stars,
                      cs.ind = 1:2, tst.ind = 3L, P.values = TRUE, has.Pvalue = TRUE,
                      na.print = "NA")
  cat("\n", paste(fit_lines(x, digits), collapse = "\n"), "\n", sep = "")
  if (!is.null(x$working.correlation)) {
    cat("\nWorking correlation at the observed times:\n")
    print(round(x$working.correlation, digits))
  }
  cat("\n")
  invisible(x)
}

# Wald intervals estimate +- q * standard error, q the quantile of the
# normal or of t with K - p degrees of freedom.
confint.orbek <- function(object, parm, level = 0.95,
                          vcov.type = c("robust", "naive", "mancl-derouen", "kauermann-carroll",
                                        "fay-graubard", "jackknife"),
                          dist = c("normal", "t"), type, ...) {
  chkDots(...)
  vcov.type <- vcov_type_arg(vcov.type, type, missing(vcov.type), missing(type))
  dist <- choose_arg(dist, c("normal", "t"), "dist")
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
  df <- reference_df(object, dist)
  a <- (1 - level) / 2
  a <- c(a, 1 - a)
  pct <- paste(format(100 * a, trim = TRUE, scientific = FALSE, digits = 3L), "%")
  q <- if (dist == "normal") stats::qnorm(a) else stats::qt(a, df)
  se <- sqrt(diag(test_vcov(object, vcov.type, "confint()")))[parm]
  ci <- cf[parm] + se %o% q
  dimnames(ci) <- list(parm, pct)
  ci
}

# df.residual() is the residual degrees of freedom of the reference
# distribution, so that functions that take it from the fit (lmtest's
# coeftest(), car's linearHypothesis()) test as summary() does: Inf for the
# normal reference (z tests; summary()'s default), K - p for t.
df.residual.orbek <- function(object, dist = c("normal", "t"), ...) {
  chkDots(...)
  dist <- choose_arg(dist, c("normal", "t"), "dist")
  if (dist == "normal") Inf else object$nclusters - length(object$coefficients)
}

predict.orbek <- function(object, newdata, type = c("link", "response"), se.fit = FALSE,
                          vcov.type = c("robust", "naive", "mancl-derouen",
                                        "kauermann-carroll", "fay-graubard", "jackknife"),
                          dist = c("normal", "t"), na.action = stats::na.pass, ...) {
  chkDots(...)
  type <- choose_arg(type, c("link", "response"), "type")
  vcov.type <- choose_arg(vcov.type, vcov_types, "vcov.type")
  dist <- choose_arg(dist, c("normal", "t"), "dist")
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
  df <- reference_df(object, dist)
  v <- test_vcov(object, vcov.type, "predict(se.fit = TRUE)")
  se <- sqrt(rowSums((x %*% v) * x))
  if (type == "response") se <- se * abs(object$family$mu.eta(eta))
  names(se) <- names(fit)
  list(fit = stats::napredict(na, fit), se.fit = stats::napredict(na, se), df = df)
}

# anova(fit): the terms added one at a time in formula order, each tested
# in the model of the terms before it and itself, against that model
# without it: the model with terms 1..j is refitted for each j (a GEE has no
# decomposition of one fit into sequential parts), and row j is
# anova(fit_{j-1}, fit_j), by Wald or score.  anova(fit0, fit1, ...): each
# fit against the one before it, by the Wald test of the larger model's
# extra coefficients or by the generalized score test at the smaller
# model's estimates.
anova.orbek <- function(object, ..., test = c("wald", "score"),
                        vcov.type = c("robust", "naive", "mancl-derouen",
                                      "kauermann-carroll", "fay-graubard", "jackknife"),
                        dist = c("normal", "t"), type) {
  test <- choose_arg(test, c("wald", "score"), "test")
  vcov.type <- vcov_type_arg(vcov.type, type, missing(vcov.type), missing(type))
  dist <- choose_arg(dist, c("normal", "t"), "dist")
  dots <- list(...)
  if (length(dots)) {
    named <- names(dots)
    if (!is.null(named) && any(nzchar(named)))
      stop(sprintf("anova(): unknown argument(s) %s", paste0("'", named[nzchar(named)], "'",
                                                             collapse = ", ")),
           call. = FALSE)
    if (!all(vapply(dots, inherits, NA, "orbek")))
      stop("anova(): every model given after the first must be a fit of class \"orbek\"",
           call. = FALSE)
    labels <- vapply(as.list(substitute(list(...)))[-1L], deparse1, "")
    return(anova_models(c(list(object), dots), c(deparse1(substitute(object)), labels),
                        test, vcov.type, dist))
  }
  anova_sequential(object, test, vcov.type, dist)
}

# Row j: the Wald test of term j's coefficients in the refitted model of
# terms 1..j, or the score test of them at the refitted model of terms
# 1..j-1, with the reference of the larger model.
anova_sequential <- function(object, test, vcov.type, dist) {
  labels <- attr(object$terms, "term.labels")
  m <- length(labels)
  if (m == 0L) stop("anova(): the model has no terms to test", call. = FALSE)
  intercept <- attr(object$terms, "intercept") == 1L
  if (test == "score" && !intercept)
    stop(paste("anova(test = \"score\"): the score test of the first term needs the model",
               "without it, and a model without an intercept has none: use test = \"wald\""),
         call. = FALSE)
  # fits[[j + 1]]: the model of terms 1..j (fits[[1]] the intercept only).
  fits <- vector("list", m + 1L)
  fits[[m + 1L]] <- object
  for (j in rev(seq_len(m) - 1L))
    if (j > 0L || intercept) fits[[j + 1L]] <- refit_terms(object, labels, j)
  chisq <- df <- df_res <- numeric(m)
  for (j in seq_len(m)) {
    small <- fits[[j]]
    large <- fits[[j + 1L]]
    if (!is.null(small)) check_nested(small, large, 1L, 2L, c(length(small$coefficients),
                                                               length(large$coefficients)))
    df_res[j] <- reference_df(large, dist)
    chisq[j] <- if (test == "wald")
      wald_nested(small, large, vcov.type)
    else score_nested(small, large)
    df[j] <- length(large$coefficients) - length(small$coefficients)
  }
  tab <- test_table(chisq, df, df_res, labels)
  what <- if (test == "wald")
    paste0("Wald tests of the terms added sequentially (first to last), each in the model\n",
           "refitted with the terms before it\n",
           sprintf("Variance: %s; %s\n", vcov_labels[[vcov.type]],
                   if (dist == "normal") "chi-squared statistics"
                   else "F statistics on the residual df of each row's model"))
  else
    paste0("Generalized score tests of the terms added sequentially (first to last), each\n",
           "at the model refitted with the terms before it\n",
           if (dist == "normal") "Chi-squared statistics\n" else "F statistics\n")
  structure(tab, class = c("anova", "data.frame"),
            heading = c(what, sprintf("Model: %s\n", deparse1(formula.orbek(object)))))
}

# The fit of the model with the first j of the terms `labels` (and the
# intercept and offsets of the formula), on the observations of `object`:
# its call with the later terms removed, evaluated where the formula was
# made, on the rows of its data that the fit kept.
refit_terms <- function(object, labels, j) {
  f <- formula.orbek(object)
  drop <- labels[seq_along(labels) > j]
  f <- stats::update.formula(f, stats::as.formula(
    paste(". ~ .", paste0("- (", drop, ")", collapse = " ")), env = environment(f)))
  env <- environment(f)
  call <- object$call
  call$formula <- f
  call$start <- NULL
  call$verbose <- NULL
  ev <- new.env(parent = env)
  if (!is.null(call$data)) {
    data <- tryCatch(eval(call$data, env), error = function(e) NULL)
    rows <- rownames(object$model)
    if (is.data.frame(data) && nrow(data) != length(rows) && all(rows %in% rownames(data))) {
      ev$.orbek_data <- data[rows, , drop = FALSE]
      call$data <- quote(.orbek_data)
      call$subset <- NULL
    }
  }
  fit <- tryCatch(eval(call, ev), error = function(e)
    stop(sprintf("anova(): cannot refit the model with the terms before '%s': %s",
                 labels[j + 1L], conditionMessage(e)), call. = FALSE))
  if (!identical(unname(fit$y), unname(object$y)) || !identical(fit$cluster, object$cluster))
    stop(sprintf(paste("anova(): the model with the terms before '%s', refitted, has other",
                       "observations than the fit (missing values of later terms in",
                       "variables outside 'data'?): give orbek() the variables in 'data'"),
                 labels[j + 1L]), call. = FALSE)
  fit
}

# The Wald test of each of the terms `labels` (columns of `assign`).
term_tests <- function(object, v, assign, labels, what) {
  b <- object$coefficients
  idx <- match(labels, attr(object$terms, "term.labels"))
  chisq <- df <- numeric(length(labels))
  for (i in seq_along(labels)) {
    cols <- which(assign == idx[i])
    df[i] <- length(cols)
    chisq[i] <- wald_statistic(b[cols], v[cols, cols, drop = FALSE],
                               sprintf("%s, term '%s'", what, labels[i]))
  }
  list(chisq = chisq, df = df, terms = labels)
}

# Nested fits, each against the one before.
anova_models <- function(fits, labels, test, vcov.type, dist) {
  m <- length(fits)
  coefs <- vapply(fits, function(f) length(f$coefficients), 1L)
  chisq <- df <- df_res <- rep(NA_real_, m)
  for (i in 2:m) {
    small <- if (coefs[i - 1L] < coefs[i]) i - 1L else i
    large <- if (small == i) i - 1L else i
    check_nested(fits[[small]], fits[[large]], small, large, coefs)
    r <- if (test == "wald") wald_nested(fits[[small]], fits[[large]], vcov.type)
         else score_nested(fits[[small]], fits[[large]])
    chisq[i] <- r
    df[i] <- abs(coefs[i] - coefs[i - 1L])
    df_res[i] <- reference_df(fits[[large]], dist)
  }
  tab <- if (dist == "normal")
    data.frame(Coefs = coefs, Df = df, Chisq = chisq,
               "Pr(>Chisq)" = stats::pchisq(chisq, df, lower.tail = FALSE),
               check.names = FALSE)
  else
    data.frame(Coefs = coefs, Df = df, Df.res = df_res, F = chisq / df,
               "Pr(>F)" = stats::pf(chisq / df, df, df_res, lower.tail = FALSE),
               check.names = FALSE)
  rownames(tab) <- as.character(seq_len(m))
  what <- if (test == "wald")
    c("Wald tests of the extra coefficients of the larger model\n",
      sprintf("Variance: %s; %s\n", vcov_labels[[vcov.type]],
              if (dist == "normal") "chi-squared statistics" else "F statistics"))
  else c("Generalized score tests at the smaller model's estimates\n",
         if (dist == "normal") "Chi-squared statistics\n" else "F statistics\n")
  models <- vapply(seq_len(m), function(i)
    sprintf("Model %d: %s (%s)", i, deparse1(formula.orbek(fits[[i]])), labels[i]), "")
  structure(tab, class = c("anova", "data.frame"),
            heading = c(paste(what, collapse = ""), paste0(paste(models, collapse = "\n"), "\n")))
}

# Nested: fitted to the same observations and clusters with the same
# family and working correlation, and the smaller model's design columns
# among the larger model's.
check_nested <- function(small, large, i, j, coefs) {
  say <- function(why)
    stop(sprintf("anova(): models %d and %d are not nested fits of the same data: %s",
                 min(i, j), max(i, j), why), call. = FALSE)
  if (coefs[i] == coefs[j])
    say(sprintf("both have %d coefficients", coefs[i]))
  sharded <- inherits(small, "orbek_sharded") + inherits(large, "orbek_sharded")
  if (sharded == 1L)
    say("one is fitted over shards and the other in memory")
  if (sharded == 2L) return(check_nested_shards(small, large, say))
  if (small$nobs != large$nobs || !identical(unname(small$y), unname(large$y)) ||
      !identical(small$cluster, large$cluster) ||
      !identical(unname(small$prior.weights), unname(large$prior.weights)))
    say("they are not fitted to the same observations, clusters and weights")
  if (small$corr.code != large$corr.code)
    say(sprintf("the working correlations differ (\"%s\", \"%s\")", small$corstr,
                large$corstr))
  if (!identical(small$family$family, large$family$family) ||
      !identical(small$family$link, large$family$link))
    say("the families or links differ")
  sn <- names(small$coefficients)
  ln <- names(large$coefficients)
  if (!all(sn %in% ln))
    say(sprintf("coefficient(s) %s of the smaller model are not in the larger one",
                paste0("'", setdiff(sn, ln), "'", collapse = ", ")))
  if (!same_columns(small, large, sn)) {
    xs <- model.matrix.orbek(small)
    xl <- model.matrix.orbek(large)
    if (!isTRUE(all.equal(unname(xs[, sn, drop = FALSE]), unname(xl[, sn, drop = FALSE]),
                          tolerance = 1e-10)))
      say("the design columns of the shared coefficients differ")
  }
  off_s <- if (is.null(small$offset)) 0 else unname(small$offset)
  off_l <- if (is.null(large$offset)) 0 else unname(large$offset)
  if (!identical(off_s, off_l) && !isTRUE(all.equal(off_s, off_l)))
    say("the offsets differ")
  invisible()
}

# The coefficients of a fit numbered by their terms (0: the intercept), as
# the "assign" attribute of its design matrix.
fit_assign <- function(object) {
  if (is.null(object$assign)) attr(model.matrix.orbek(object), "assign") else object$assign
}

# Whether the design columns `cols` (names of coefficients of both fits) are
# the same in both fits by construction, without building them: each is the
# intercept or comes from a term of the same label in both, whose variables
# have the same coding (contrasts or indicators, the terms' "factors"), the
# same values in both model frames and the same contrasts.  The columns of
# a term are a function of these alone, so TRUE means equal columns; FALSE
# means only that the columns must be compared.
same_columns <- function(small, large, cols) {
  if (is.null(small$assign) || is.null(large$assign)) return(FALSE)
  labels <- function(f) c("(Intercept)", attr(f$terms, "term.labels"))[
    f$assign[match(cols, names(f$coefficients))] + 1L]
  ts <- labels(small)
  if (!identical(ts, labels(large))) return(FALSE)
  fs <- attr(small$terms, "factors")
  fl <- attr(large$terms, "factors")
  for (t in setdiff(unique(ts), "(Intercept)")) {
    cs <- fs[, t]
    cl <- fl[, t]
    cs <- cs[cs != 0]
    if (!identical(cs, cl[cl != 0])) return(FALSE)
    for (v in names(cs))
      if (is.null(small$model[[v]]) || !identical(small$model[[v]], large$model[[v]]) ||
          !identical(small$contrasts[[v]], large$contrasts[[v]])) return(FALSE)
  }
  TRUE
}

# The Wald statistic of the larger model's coefficients that the smaller
# one (NULL: a model without coefficients) lacks.
wald_nested <- function(small, large, vcov.type) {
  extra <- setdiff(names(large$coefficients), names(small$coefficients))
  v <- test_vcov(large, vcov.type, "anova()")
  wald_statistic(large$coefficients[extra], v[extra, extra, drop = FALSE], "anova()")
}

# The generalized score statistic of the larger model's extra coefficients
# at the smaller model's estimates b0 (padded with zeros), with the smaller
# fit's correlation parameter and scale: with U, H and M the larger model's
# score, information and middle matrix there,
#   T = (H^-1 U)_2' [(H^-1 M H^-1)_22]^-1 (H^-1 U)_2.
score_nested <- function(small, large) {
  if (!robust_usable(large)) robust_refused(large, "anova(test = \"score\")")
  ln <- names(large$coefficients)
  extra <- !(ln %in% names(small$coefficients))
  b0 <- stats::setNames(numeric(length(ln)), ln)
  b0[names(small$coefficients)] <- small$coefficients
  inp <- small$engine.input
  data <- engine_data(small, x = model.matrix.orbek(large))
  # The smaller fit's engine units: its variance multipliers and scale.
  out <- native_pass(data, b0, inp$alpha, inp$scale, large$family.code, small$corr.code,
                     small$nclusters, threads = fit_threads(large),
                     what = "anova(test = \"score\")", theta = family_theta(large$family))
  p <- length(ln)
  h <- matrix(out$H, p, p)
  hinv <- tryCatch(solve(h), error = function(e) NULL)
  if (is.null(hinv))
    stop("anova(test = \"score\"): the larger model's information matrix is singular at the smaller model's estimates",
         call. = FALSE)
  a <- drop(hinv %*% out$G)
  v <- hinv %*% matrix(out$M, p, p) %*% hinv
  wald_statistic(a[extra], v[extra, extra, drop = FALSE], "anova(test = \"score\")")
}

drop1.orbek <- function(object, scope,
                        vcov.type = c("robust", "naive", "mancl-derouen",
                                      "kauermann-carroll", "fay-graubard", "jackknife"),
                        dist = c("normal", "t"), type, ...) {
  chkDots(...)
  vcov.type <- vcov_type_arg(vcov.type, type, missing(vcov.type), missing(type))
  dist <- choose_arg(dist, c("normal", "t"), "dist")
  labels <- attr(object$terms, "term.labels")
  if (missing(scope)) {
    scope <- stats::drop.scope(object)
  } else {
    if (!is.character(scope))
      scope <- attr(stats::terms(stats::update.formula(formula.orbek(object), scope)),
                    "term.labels")
    if (!all(scope %in% labels))
      stop(sprintf("'scope' must name terms of the model among %s",
                   paste0("'", labels, "'", collapse = ", ")), call. = FALSE)
  }
  df_res <- reference_df(object, dist)
  v <- test_vcov(object, vcov.type, "drop1()")
  tests <- term_tests(object, v, fit_assign(object), scope, "drop1()")
  tab <- test_table(tests$chisq, tests$df, df_res, tests$terms)
  structure(tab, class = c("anova", "data.frame"),
            heading = c(paste0("Single term deletions: Wald tests\n",
                               test_label(vcov.type, dist, df_res)),
                        sprintf("Model:\n%s\n", deparse1(formula.orbek(object)))))
}
