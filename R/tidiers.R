# tidiers.R -- tidy(), glance() and augment() for fits of class "orbek", as
# methods of the generics of the 'generics' package (the ones broom
# re-exports), so broom::tidy(fit) finds them whether broom is attached or not.
# Every method returns a tibble, as broom's tidiers do (a plain data frame
# where the tibble package is not installed); the columns they add to the
# data have names that begin with a dot.

as_tidy <- function(x) {
  if (requireNamespace("tibble", quietly = TRUE)) tibble::as_tibble(x) else x
}

# One row per coefficient: the columns of summary()'s table under the chosen
# variance type and reference distribution, with confint()'s interval of the
# same type when conf.int = TRUE.
tidy.orbek <- function(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE,
                       vcov.type = "robust", dist = "normal", type, ...) {
  chkDots(...)
  vcov.type <- vcov_type_arg(vcov.type, type, missing(vcov.type), missing(type))
  conf.int <- check_flag(conf.int, "conf.int")
  exponentiate <- check_flag(exponentiate, "exponentiate")
  cf <- summary(x, vcov.type = vcov.type, dist = dist)$coefficients
  out <- data.frame(term = rownames(cf), estimate = unname(cf[, 1L]),
                    std.error = unname(cf[, 2L]), statistic = unname(cf[, 3L]),
                    p.value = unname(cf[, 4L]), stringsAsFactors = FALSE)
  if (conf.int) {
    ci <- confint(x, level = conf.level, vcov.type = vcov.type, dist = dist)
    out$conf.low <- unname(ci[out$term, 1L])
    out$conf.high <- unname(ci[out$term, 2L])
  }
  if (exponentiate) {
    for (v in intersect(c("estimate", "conf.low", "conf.high"), names(out)))
      out[[v]] <- exp(out[[v]])
  }
  as_tidy(out)
}

# One row describing the fit.  QIC, QICu and CIC are those of QIC(x) where
# the family fixes the scale (or the fit's scale is fixed), NA otherwise: a
# free scale has no reference in one fit.
glance.orbek <- function(x, ...) {
  chkDots(...)
  crit <- if (qic_fixed_family(x) || scale_is_fixed(x)) QIC(x)
          else list(QIC = NA_real_, QICu = NA_real_, CIC = NA_real_)
  alpha <- if (is.matrix(x$alpha) || length(x$alpha) != 1L) NA_real_ else unname(x$alpha)
  out <- data.frame(nobs = x$nobs, nclusters = x$nclusters, corstr = x$corstr,
                    alpha = alpha, scale = x$scale, QIC = crit$QIC, QICu = crit$QICu,
                    CIC = crit$CIC, iterations = x$iterations, converged = x$converged,
                    stringsAsFactors = FALSE, row.names = NULL)
  as_tidy(out)
}

# The data with per-observation columns added.  On the fitted data: .fitted,
# .se.fit (when se_fit = TRUE), .resid, .hat and .cooksd (the Cook's distance
# of the observation's cluster); without `data`, the model frame, whose
# columns of the fit's arguments "(id)", "(time)", "(weights)", ... are
# named .id, .time, .weights, ...  On newdata: .fitted, .se.fit and, when
# newdata holds the response, .resid.
augment.orbek <- function(x, data = NULL, newdata = NULL,
                          type.predict = c("link", "response"),
                          type.residuals = c("pearson", "response", "working", "deviance"),
                          se_fit = FALSE, vcov.type = "robust", dist = "normal", ...) {
  chkDots(...)
  out <- augment_rows(x, data, newdata, type.predict, type.residuals, se_fit, vcov.type, dist)
  # Row names other than 1, 2, ... become a first column, as in broom.
  rn <- rownames(out)
  if (!identical(rn, as.character(seq_len(nrow(out)))))
    out <- cbind(data.frame(.rownames = rn, stringsAsFactors = FALSE), out)
  as_tidy(out)
}

augment_rows <- function(x, data, newdata, type.predict, type.residuals, se_fit, vcov.type,
                         dist) {
  type.predict <- choose_arg(type.predict, c("link", "response"), "type.predict")
  type.residuals <- choose_arg(type.residuals,
                               c("pearson", "response", "working", "deviance"),
                               "type.residuals")
  se_fit <- check_flag(se_fit, "se_fit")
  if (!is.null(newdata))
    return(augment_newdata(x, newdata, type.predict, type.residuals, se_fit,
                           vcov.type, dist))

  n <- x$nobs
  unpad <- function(v) {
    v <- as.vector(v)
    if (length(v) == n) return(v)
    if (inherits(x$na.action, "exclude") && length(v) == n + length(x$na.action))
      return(v[-x$na.action])
    stop("internal: a per-observation quantity of the wrong length", call. = FALSE)
  }
  cols <- list(.fitted = if (type.predict == "link") unname(x$linear.predictors)
                         else unname(x$fitted.values))
  if (se_fit) {
    p <- predict(x, type = type.predict, se.fit = TRUE, vcov.type = vcov.type, dist = dist)
    cols$.se.fit <- unpad(p$se.fit)
  }
  cols$.resid <- unpad(residuals(x, type = type.residuals))
  cols$.hat <- unpad(hatvalues(x))
  cols$.cooksd <- unname(as.vector(cooks.distance(x)))[x$cluster]

  if (is.null(data)) {
    out <- x$model
    attr(out, "terms") <- NULL
    special <- grepl("^\\(.*\\)$", names(out))
    names(out)[special] <- paste0(".", substr(names(out)[special], 2L,
                                              nchar(names(out)[special]) - 1L))
    for (v in names(cols)) out[[v]] <- cols[[v]]
    rownames(out) <- rownames(x$model)
    return(out)
  }
  if (!is.data.frame(data)) stop("'data' must be a data frame", call. = FALSE)
  if (nrow(data) == n) {
    out <- data
    for (v in names(cols)) out[[v]] <- cols[[v]]
    return(out)
  }
  # Rows of the data the model was fitted to, matched by row name: under
  # na.exclude every row is kept (NA where an observation was not fitted),
  # otherwise only the fitted rows.
  idx <- match(rownames(x$model), rownames(data))
  if (anyNA(idx))
    stop(sprintf(paste("'data' has %d rows, the fit %d observations, and not every",
                       "fitted row name is among its row names: give the data frame",
                       "the model was fitted to"), nrow(data), n), call. = FALSE)
  if (inherits(x$na.action, "exclude")) {
    out <- data
    for (v in names(cols)) {
      col <- rep(NA_real_, nrow(data))
      col[idx] <- cols[[v]]
      out[[v]] <- col
    }
  } else {
    out <- data[idx, , drop = FALSE]
    for (v in names(cols)) out[[v]] <- cols[[v]]
  }
  out
}

augment_newdata <- function(x, newdata, type.predict, type.residuals, se_fit,
                            vcov.type, dist) {
  if (!is.data.frame(newdata)) stop("'newdata' must be a data frame", call. = FALSE)
  out <- newdata
  if (se_fit) {
    p <- predict(x, newdata = newdata, type = type.predict, se.fit = TRUE,
                 vcov.type = vcov.type, dist = dist)
    out$.fitted <- unname(p$fit)
    out$.se.fit <- unname(p$se.fit)
  } else {
    out$.fitted <- unname(predict(x, newdata = newdata, type = type.predict))
  }
  y <- newdata_response(x, newdata)
  if (!is.null(y)) {
    eta <- unname(predict(x, newdata = newdata, type = "link"))
    mu <- x$family$linkinv(eta)
    r <- y$y - mu
    out$.resid <- switch(type.residuals,
      pearson = r * sqrt(y$w / x$family$variance(mu)),
      response = r,
      working = r / x$family$mu.eta(eta),
      deviance = sign(r) * sqrt(pmax(x$family$dev.resids(y$y, mu, y$w), 0)))
  }
  out
}

# The response of the model in newdata (a proportion and its number of trials
# for a two-column binomial response), or NULL when newdata lacks a variable
# of it.
newdata_response <- function(x, newdata) {
  lhs <- x$terms[[2L]]
  if (!all(all.vars(lhs) %in% names(newdata))) return(NULL)
  y <- tryCatch(eval(lhs, newdata, environment(x$terms)), error = function(e) NULL)
  if (is.null(y)) return(NULL)
  if (is.matrix(y) && ncol(y) == 2L) {
    w <- rowSums(y)
    return(list(y = ifelse(w > 0, y[, 1L] / w, 0), w = w))
  }
  if (is.factor(y)) y <- as.numeric(y != levels(y)[1L])
  if (is.logical(y)) y <- as.numeric(y)
  if (!is.numeric(y) || NCOL(y) != 1L || length(y) != nrow(newdata)) return(NULL)
  list(y = as.vector(y), w = rep(1, length(y)))
}
