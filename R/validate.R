# validate.R -- the checks and conversions of orbek()'s arguments.  Each stops
# with a message that names the argument at fault; none of them reorders or
# silently repairs the data.

check_flag <- function(x, name) {
  if (!is.logical(x) || length(x) != 1L || is.na(x))
    stop(sprintf("'%s' must be TRUE or FALSE, not %s", name, deparse1(x)), call. = FALSE)
  x
}

# verbose: TRUE, FALSE, or NA (progress of long fits in interactive sessions).
check_verbose <- function(x) {
  if (!is.logical(x) || length(x) != 1L)
    stop(sprintf("'verbose' must be TRUE, FALSE or NA, not %s", deparse1(x)), call. = FALSE)
  x
}

# orbek()'s arguments follow glm()'s order (formula, family, data, ...).  A
# call written for the order of orbek() 0.2 and earlier (formula, data, id,
# ...) gives the data, unnamed, as 'family'; it is told what to write.
check_family_position <- function(family, call) {
  order <- paste("orbek()'s arguments follow glm()'s order (formula, family, data, weights,",
                 "subset, na.action, start, offset, control, contrasts, id, ...)")
  family <- tryCatch(family, error = function(e)
    stop(sprintf("'family' cannot be evaluated (%s); %s: give 'data', 'id' and the others by name",
                 conditionMessage(e), order), call. = FALSE))
  if (is.data.frame(family))
    stop(sprintf("'family' is a data frame: %s, so an unnamed second argument is the family; name the data: orbek(%s, data = %s, id = ...)",
                 order, deparse1(call$formula), deparse1(call$family)), call. = FALSE)
  family
}

# Settings of orbek.control() given to orbek() itself (as glm() takes those
# of glm.control()): they replace the elements of 'control' of the same names.
# `nm` are the names of the extra arguments, `values()` evaluates them (once
# the names are known to be settings).
control_with_dots <- function(control, nm, values) {
  known <- names(formals(orbek.control))
  if (is.null(nm) || !all(nzchar(nm)))
    stop(paste("orbek() got more unnamed arguments than it takes: its arguments follow glm()'s",
               "order (formula, family, data, weights, subset, na.action, start, offset,",
               "control, contrasts, id, ...); give 'id', 'corstr' and the others by name"),
         call. = FALSE)
  unknown <- setdiff(nm, known)
  if (length(unknown))
    stop(sprintf("unknown argument(s) %s of orbek(); besides its own it takes the settings of orbek.control(): %s",
                 paste0("'", unknown, "'", collapse = ", "), paste(known, collapse = ", ")),
         call. = FALSE)
  if (!is.list(control))
    stop("'control' must be a list, as made by orbek.control()", call. = FALSE)
  control[nm] <- values()
  control
}

# contrasts: NULL or a named list, as model.matrix() takes it.
check_contrasts <- function(contrasts) {
  if (is.null(contrasts)) return(NULL)
  if (!is.list(contrasts) || is.null(names(contrasts)) || !all(nzchar(names(contrasts))))
    stop(paste("'contrasts' must be NULL or a named list such as",
               "list(treat = \"contr.sum\"), as for glm()"), call. = FALSE)
  contrasts
}

check_formula <- function(formula, env) {
  f <- tryCatch(stats::as.formula(formula, env = env), error = function(e) e)
  if (inherits(f, "error"))
    stop(sprintf("'formula' must be a formula such as fev1 ~ treat + visit (%s)",
                 conditionMessage(f)), call. = FALSE)
  if (length(f) != 3L)
    stop("'formula' must have a response on its left side: response ~ terms", call. = FALSE)
  f
}

check_data <- function(data) {
  if (is.environment(data)) return(invisible())
  if (!is.list(data))
    stop(sprintf("'data' must be a data frame, not an object of class \"%s\"",
                 class(data)[1L]), call. = FALSE)
  if (is.data.frame(data) && nrow(data) == 0L)
    stop("'data' has no rows: there are no observations to fit", call. = FALSE)
}

# Each variable used by the formula or by the arguments evaluated in the data
# must be a column of 'data' or an object that the formula's environment can
# see, where model.frame() would find it.  (Functions passed as arguments, as
# in ave(visit, id, FUN = length), are among the names all.vars() reports.)
check_variables <- function(call, formula, data, env) {
  columns <- if (is.environment(data)) character() else names(data)
  where <- if (is.environment(data)) data else env
  visible <- function(v) exists(v, envir = where)
  for (arg in c("formula", "id", "time", "waves", "nest", "weights", "offset", "subset")) {
    expr <- if (arg == "formula") formula else call[[arg]]
    if (is.null(expr)) next
    if (is.character(expr) && length(expr) == 1L && expr %in% columns)
      stop(sprintf("'%s' = \"%s\" is a string; give the variable itself: %s = %s",
                   arg, expr, arg, expr), call. = FALSE)
    vars <- setdiff(all.vars(expr), c(".", columns))
    unseen <- vars[!vapply(vars, visible, NA)]
    if (length(unseen))
      stop(sprintf("%s %s of '%s' not found %s", ngettext(length(unseen), "variable", "variables"),
                   paste0("'", unseen, "'", collapse = ", "), arg,
                   if (is.environment(data)) "(no 'data' given)" else "in 'data'"),
           call. = FALSE)
  }
}

check_na_action <- function(na.action, env) {
  if (is.character(na.action) && length(na.action) == 1L)
    na.action <- get0(na.action, envir = env, mode = "function")
  if (!is.function(na.action))
    stop("'na.action' must be a function such as na.omit, na.exclude or na.fail",
         call. = FALSE)
  na.action
}

# How a column of the model frame is named in messages.
frame_label <- function(v) {
  ifelse(grepl("^\\(.*\\)$", v), sprintf("'%s'", substr(v, 2L, nchar(v) - 1L)),
         sprintf("variable '%s'", v))
}

# The model frame as glm() builds it, with the cluster identifiers and times
# as the extra columns "(id)", "(time)" and "(waves)".  Missing values are kept at first,
# so that the user's na.action can be applied (and its failure reported) here.
# row_times = TRUE (a model that reads times, without 'time'): "(time)" is
# the number of each row within its run of identifiers, 0, 1, 2, ..., counted
# before na.action, so that a visit coded as a row with missing values keeps
# its place in time, as a row of prior weight 0 does.
model_frame <- function(call, formula, na.action, env, keep_time_na = FALSE,
                        row_times = FALSE) {
  keep <- match(c("formula", "data", "subset", "weights", "offset", "id", "time", "waves",
                  "nest"),
                names(call), 0L)
  mf <- call[c(1L, keep)]
  mf$formula <- formula
  mf$na.action <- stats::na.pass
  mf$drop.unused.levels <- TRUE
  mf[[1L]] <- quote(stats::model.frame)
  frame <- tryCatch(eval(mf, env), error = function(e)
    stop(sprintf("cannot build the model frame from 'formula', 'data' and the other arguments: %s",
                 conditionMessage(e)), call. = FALSE))
  if (nrow(frame) == 0L)
    stop("no observations to fit: 'subset' selects none of the rows of 'data'",
         call. = FALSE)
  mt <- attr(frame, "terms")
  if (row_times && !is.null(frame[["(id)"]])) {
    idv <- frame[["(id)"]]
    key <- if (is.factor(idv)) as.integer(idv) else idv
    runs <- rle(if (is.atomic(key)) as.character(key) else seq_along(key))$lengths
    frame[["(time)"]] <- as.double(sequence(runs) - 1L)
  }
  # A model that never reads the times (keep_time_na) keeps the rows whose
  # time is missing: the time column is set aside while na.action runs and
  # put back for the rows that it keeps (matched by row name).
  held <- NULL
  if (keep_time_na && anyNA(frame[["(time)"]])) {
    held <- stats::setNames(frame[["(time)"]], rownames(frame))
    frame[["(time)"]] <- NULL
  }
  restore <- function(f) {
    if (!is.null(held)) f[["(time)"]] <- unname(held[rownames(f)])
    f
  }
  with_na <- names(frame)[vapply(frame, anyNA, NA)]
  n0 <- nrow(frame)
  # R's own na.action functions return a frame without missing values as it
  # is; they are not run over the whole frame then.
  standard <- list(stats::na.omit, stats::na.exclude, stats::na.fail, stats::na.pass)
  if (!length(with_na) && any(vapply(standard, identical, NA, na.action)))
    return(restore(frame))
  frame <- tryCatch(na.action(frame), error = function(e)
    stop(sprintf("'na.action' failed: %s (missing values in %s)", conditionMessage(e),
                 paste(frame_label(with_na), collapse = ", ")), call. = FALSE))
  if (!is.data.frame(frame))
    stop("'na.action' must return the model frame (a data frame)", call. = FALSE)
  attr(frame, "terms") <- mt
  if (nrow(frame) == 0L)
    stop(sprintf("no observations to fit: 'na.action' removed all %d rows (missing values in %s)",
                 n0, paste(frame_label(with_na), collapse = ", ")), call. = FALSE)
  left <- names(frame)[vapply(frame, anyNA, NA)]
  if (length(left))
    stop(sprintf("missing values in %s cannot be fitted; use na.action = na.omit or remove them",
                 paste(frame_label(left), collapse = ", ")), call. = FALSE)
  # Levels that only rows removed by na.action had are dropped, as
  # model.frame() drops them when it applies na.action itself.
  for (v in names(frame))
    if (is.factor(frame[[v]])) frame[[v]] <- droplevels(frame[[v]])
  restore(frame)
}

response_label <- function(formula) sprintf("'%s'", deparse1(formula[[2L]]))

# The response as a numeric vector on the scale of the family's mean.  As in
# glm(), a binomial or quasibinomial response may also be a factor (the first
# level is failure, the others success), logical, or a two-column matrix of
# successes and failures; for the matrix the proportions are the response and
# the numbers of trials multiply the prior weights.
check_response <- function(mf, family, label) {
  # The response column of the model frame itself: model.response() would
  # name it by the frame's row names, expanding R's compact row names into
  # one string per observation, which the fit does not need.
  y <- mf[[1L]]
  if (is.matrix(y) && ncol(y) == 1L) dim(y) <- NULL
  trials <- NULL
  fname <- family$family
  what <- sprintf("the response %s of 'formula'", label)
  binomial_like <- fname %in% c("binomial", "quasibinomial")
  if (binomial_like) {
    if (is.factor(y)) {
      y <- as.numeric(y != levels(y)[1L])
    } else if (is.logical(y)) {
      y <- as.numeric(y)
    } else if (is.matrix(y) && ncol(y) == 2L) {
      if (!is.numeric(y) || any(!is.finite(y)) || any(y < 0))
        stop(sprintf("%s, a matrix of successes and failures, must hold non-negative counts",
                     what), call. = FALSE)
      trials <- y[, 1L] + y[, 2L]
      y <- ifelse(trials > 0, y[, 1L] / trials, 0)
    }
  }
  if (is.factor(y) || is.character(y) || is.logical(y) || !is.numeric(y))
    stop(sprintf("%s must be numeric for the %s family, not %s", what, fname,
                 class(y)[1L]), call. = FALSE)
  if (NCOL(y) != 1L)
    stop(sprintf("%s must be a vector, not a matrix with %d columns%s", what, NCOL(y),
                 if (binomial_like) " (a binomial matrix has two: successes, failures)"
                 else ""), call. = FALSE)
  y <- as.double(y)
  # (The range decides every test below: a value that is not finite makes
  # an extreme not finite.)
  lo <- min(y)
  hi <- max(y)
  if (!is.finite(lo) || !is.finite(hi))
    stop(sprintf("%s has infinite values", what), call. = FALSE)
  rng <- sprintf("its values range from %s to %s", format(lo), format(hi))
  # quasi(): the range that its variance function implies.
  if (fname == "quasi") {
    qv <- sprintf("the quasi family with variance \"%s\"", family$varfun)
    switch(family$varfun,
      "mu(1-mu)" = if (lo < 0 || hi > 1)
        stop(sprintf("%s must lie in [0, 1] for %s; %s", what, qv, rng), call. = FALSE),
      mu = , "mu^2" = , "mu^3" = if (lo < 0)
        stop(sprintf("%s must be non-negative for %s; %s", what, qv, rng), call. = FALSE))
  }
  if (is_negbin(family) && lo < 0)
    stop(sprintf("%s must be non-negative for the %s family; %s", what, fname, rng),
         call. = FALSE)
  switch(fname,
    binomial = , quasibinomial = if (lo < 0 || hi > 1)
      stop(sprintf(paste("%s must lie in [0, 1] for the %s family (0/1, proportions,",
                         "a factor or a two-column matrix of successes and failures); %s"),
                   what, fname, rng), call. = FALSE),
    poisson = , quasipoisson = if (lo < 0)
      stop(sprintf("%s must be non-negative counts for the %s family; %s", what, fname, rng),
           call. = FALSE),
    Gamma = , inverse.gaussian = if (lo <= 0)
      stop(sprintf("%s must be positive for the %s family; %s", what, fname, rng),
           call. = FALSE))
  list(y = y, trials = trials)
}

# Prior weights as in glm(): the variance of observation i is
# scale * V(mu_i) / w_i.  A binomial matrix response multiplies them by the
# numbers of trials.  A weight of 0 (or a binomial row without trials) is
# allowed: orbek() leaves such observations out of every sum of the fit.
check_weights <- function(mf, n, trials) {
  w <- stats::model.weights(mf)
  if (is.null(w)) {
    w <- rep(1, n)
    # (Positive: nothing to check without trials.)
    if (is.null(trials) && n > 0) return(w)
  } else {
    if (!is.numeric(w) || NCOL(w) != 1L)
      stop("'weights' must be a numeric vector, one prior weight per observation",
           call. = FALSE)
    w <- as.double(w)
    if (any(!is.finite(w)))
      stop("'weights' has infinite values", call. = FALSE)
    bad <- which(w < 0)
    if (length(bad))
      stop(sprintf(paste("'weights' must be zero or positive (prior weights as in glm()), but",
                         "%d observation(s) have a negative weight, e.g. row %s with weight %s"),
                   length(bad), rownames(mf)[bad[1L]], format(w[bad[1L]])), call. = FALSE)
  }
  if (!is.null(trials)) w <- w * trials
  if (!any(w > 0))
    stop(sprintf("'weights' are 0 for all %d observations: there is nothing to fit%s", n,
                 if (!is.null(trials)) " (a binomial row without trials has weight 0)" else ""),
         call. = FALSE)
  w
}

# The offset, n doubles; without one, n zeros, or NULL with zero = FALSE.
check_offset <- function(mf, n, zero = TRUE) {
  off <- stats::model.offset(mf)
  if (is.null(off)) return(if (zero) rep(0, n))
  if (!is.numeric(off) || NCOL(off) != 1L)
    stop("'offset' must be numeric, one value per observation", call. = FALSE)
  off <- as.double(off)
  if (any(!is.finite(off)))
    stop("'offset' has infinite values", call. = FALSE)
  off
}

# The design matrix from the formula's variables alone: the extra columns of
# the model frame ("(id)", "(time)", "(weights)", "(offset)") are left out,
# since model.matrix() would set contrasts on a factor among them (and fail on
# a factor id of one cluster).  Factors of the formula with a single level
# among the observations fitted are reported by name.  A formula of plain
# numeric variables alone, each its own term, has the matrix filled
# natively on up to `threads` threads (numeric_design()), with
# model.matrix()'s values and attributes.
design_matrix <- function(mt, mf, contrasts = NULL, check = FALSE, threads = NULL) {
  nv <- length(attr(mt, "variables")) - 1L
  vf <- mf[seq_len(nv)]
  attr(vf, "terms") <- mt
  if (check) {
    resp <- attr(mt, "response")
    for (j in setdiff(seq_len(nv), resp)) {
      v <- vf[[j]]
      if ((is.factor(v) || is.character(v) || is.logical(v)) && length(unique(v)) < 2L)
        stop(sprintf(paste("variable '%s' of 'formula' has a single level (\"%s\") among the",
                           "observations fitted; remove it from 'formula'"),
                     names(vf)[j], as.character(v[1L])), call. = FALSE)
    }
  }
  if (!is.null(x <- numeric_design(mt, vf, contrasts, threads))) return(x)
  stats::model.matrix(mt, vf, contrasts.arg = contrasts)
}

# model.matrix(mt, vf) where every term of mt is one variable of the frame
# vf, each an integer or double vector without attributes, and no contrasts
# are asked for: column "(Intercept)" of ones (with an intercept), the
# variables' columns under their term labels, the frame's row names, and
# "assign" numbering the terms.  NULL for any other formula or frame.
numeric_design <- function(mt, vf, contrasts, threads) {
  labels <- attr(mt, "term.labels")
  n <- nrow(vf)
  if (!is.null(contrasts) || !length(labels) || !n || any(attr(mt, "order") != 1L))
    return(NULL)
  j <- match(labels, names(vf))
  if (anyNA(j) || any(j == attr(mt, "response")) || anyDuplicated(j)) return(NULL)
  cols <- unclass(vf)[j]
  plain <- vapply(cols, function(v) (is.double(v) || is.integer(v)) && is.null(attributes(v)), NA)
  if (!all(plain)) return(NULL)
  intercept <- attr(mt, "intercept") == 1L
  x <- .Call(orbek_numeric_design, unname(cols), intercept,
             as.integer(if (is.null(threads)) 1L else threads))
  dimnames(x) <- list(row.names(vf), c(if (intercept) "(Intercept)", labels))
  attr(x, "assign") <- c(if (intercept) 0L, seq_along(labels))
  x
}

# x: the design of the rows fitted, n of them; xtx its cross-product X'X.
check_design <- function(x, n, xtx = crossprod(x)) {
  p <- ncol(x)
  if (p == 0L)
    stop("'formula' gives no coefficients: it needs a term or the intercept", call. = FALSE)
  # A value that is not finite makes the cross-product non-finite; only then
  # (or when it overflows) are the columns searched.
  bad <- if (!all(is.finite(xtx))) colnames(x)[colSums(!is.finite(x)) > 0]
  if (length(bad))
    stop(sprintf("the design matrix of 'formula' has infinite values in column(s) %s",
                 paste0("'", bad, "'", collapse = ", ")), call. = FALSE)
  if (n <= p)
    stop(sprintf(paste("%d observation(s) for the %d coefficients of 'formula':",
                       "orbek needs more observations than coefficients"), n, p),
         call. = FALSE)
  # The rank is that of the QR decomposition of the whole design (qr()'s,
  # as glm() and lm() judge it); the pivoted Cholesky factor of the p x p
  # cross-product (tolerance relative to its largest pivot) passes the
  # designs of clearly full rank without it.  A design that only qr() finds
  # of full rank (near-collinear columns) is fitted.
  # The result: the largest column norm, a bound on every |x_ik|; for a
  # design of clearly full rank, with the cross-product X'X as its attribute
  # "xtx" (for the least-squares start).
  bound <- sqrt(max(diag(xtx)))
  if (full_rank(x, xtx)) return(invisible(structure(bound, xtx = xtx)))
  q <- qr(x)
  if (q$rank < p) {
    aliased <- colnames(x)[q$pivot[seq.int(q$rank + 1L, p)]]
    stop(sprintf(paste("the design matrix of 'formula' is rank deficient: column(s) %s",
                       "are linear combinations of the others (aliased); remove them"),
                 paste0("'", aliased, "'", collapse = ", ")), call. = FALSE)
  }
  invisible(bound)
}

# The design check's one native pass (orbek_design_scan): list(xtx, xty,
# magnitudes, y_magnitude), X'X with the bits of crossprod(x), X'y
# (crossprod(x, y)) when `xty` is TRUE, else NULL, and the largest finite
# magnitude of each column of x and of y; the sums shared among `threads`
# threads (NULL: 1), with the same bits on any number.
design_scan <- function(x, y, xty = FALSE, threads = NULL) {
  storage.mode(x) <- "double"
  .Call(orbek_design_scan, x, if (is.double(y)) y else as.double(y), isTRUE(xty),
        as.integer(if (is.null(threads)) 1L else threads))
}

# Whether the design has full column rank, judged on the cross-product of
# its columns scaled to unit length: the pivoted Cholesky factorisation's
# smallest pivot against the largest (a relative tolerance of 1e-7 on the
# squared singular values, about what qr()'s 1e-7 on the singular values of
# the columns allows, squared).
full_rank <- function(x, xtx = crossprod(x)) {
  s <- sqrt(diag(xtx))
  if (any(!(s > 0))) return(FALSE)
  xtx <- xtx / outer(s, s)
  r <- suppressWarnings(chol(xtx, pivot = TRUE, tol = 1e-10))
  d <- diag(r)[seq_len(attr(r, "rank"))]
  attr(r, "rank") == ncol(x) && min(d)^2 > 1e-10 * max(d)^2
}

# Cluster identifiers of any vector type -> cluster numbers 1, 2, ... in the
# order of their first row.  The rows of a cluster must be adjacent; data
# whose clusters are split are rejected, never reordered.
check_clusters <- function(idv, mf, call) {
  if (is.list(idv) || NCOL(idv) != 1L)
    stop("'id' must be a vector, one cluster identifier per observation", call. = FALSE)
  # Runs of equal adjacent identifiers; each must be a cluster of its own.
  n <- length(idv)
  key <- if (is.factor(idv)) as.integer(idv) else idv
  # (Plain integer and double identifiers in one native pass: the runs'
  # first rows and lengths, every row's run and whether the identifiers
  # increase.)
  native <- (is.integer(key) || is.double(key)) && is.null(oldClass(key))
  runs <- if (native) .Call(orbek_runs, key)
  starts <- if (native) runs$starts
            else if (!n) integer()
            else c(1L, which(key[-1L] != key[-n]) + 1L)
  first <- idv[starts]
  lengths <- if (native) runs$lengths else diff(c(starts, n + 1L))
  index <- if (native) runs$index else rep.int(seq_along(starts), lengths)
  # A cluster split into several runs repeats an identifier among the runs'
  # first values; identifiers that strictly increase from run to run (the
  # usual sorted data) repeat none, and are not hashed.
  sorted <- if (native) runs$increasing
            else isFALSE(is.unsorted(key[starts], strictly = TRUE))
  if (!sorted && anyDuplicated(first)) {
    runs <- list(values = match(first, unique(first)), lengths = lengths)
    split_up <- unique(runs$values[duplicated(runs$values)])
    first <- unique(first)
    k <- split_up[1L]
    starts <- cumsum(c(1L, runs$lengths))[which(runs$values == k)]
    hint <- if (is.name(call$id)) {
      keys <- paste0("data$", c(deparse1(call$id), if (is.name(call$time)) deparse1(call$time)))
      sprintf("e.g. data <- data[order(%s), ]", paste(keys, collapse = ", "))
    } else "by 'id'"
    idname <- if (is.name(call$id)) deparse1(call$id) else "id"
    stop(sprintf(paste("the rows of each cluster in 'id' must be contiguous, but %d cluster(s)",
                       "are split into separate runs, e.g. %s in the runs starting at rows %s;",
                       "sort the data first, %s (orbek does not reorder the data).",
                       "But if one identifier is used for different clusters, as when",
                       "patients are numbered from 1 in each centre, sorting merges them",
                       "into one: give every cluster its own identifier, e.g.",
                       "id = interaction(center, %s)"),
                 length(split_up), format(first[k]),
                 paste(rownames(mf)[starts], collapse = ", "), hint, idname), call. = FALSE)
  }
  list(index = index, sizes = lengths, names = as.character(first), labels = idv)
}

# Observation times: by default 0, 1, 2, ... within each cluster.  The
# first-order Markov models use them as real times whose differences are the
# lags (so they must increase within a cluster); the unstructured model uses
# them as row and column numbers of its parameter matrix (so they must be
# whole numbers >= 0, increasing within a cluster).
check_times <- function(tm, clusters, code, arg = "time") {
  if (is.null(tm)) return(as.double(sequence(clusters$sizes) - 1L))
  if (!is.numeric(tm) || NCOL(tm) != 1L)
    stop(sprintf("'time' must be a numeric vector of observation times, not %s%s",
                 class(tm)[1L], if (inherits(tm, "Date")) " (use as.numeric())" else ""),
         call. = FALSE)
  tm <- as.double(tm)
  # The models other than the first-order Markov and unstructured ones never
  # read the times, which may then be missing.
  if (!(code %in% corstr_reads_times)) return(tm)
  # (The first time that is not finite, the first that is negative or not a
  # whole number, and the largest, in one native pass.)
  values <- .Call(orbek_time_values, tm)
  if (values[1L] > 0)
    stop("'time' has infinite values", call. = FALSE)
  name <- corstr_names[code]
  if (code %in% corstr_time_matrix) {
    if (values[2L] > 0)
      stop(sprintf(paste("'time' must hold whole numbers 0, 1, 2, ... for corstr = \"%s\"",
                         "(they number the rows and columns of the correlation matrix),",
                         "not %s"), name, format(tm[values[2L]])), call. = FALSE)
    # The T x T parameter and each cluster's inverse are dense matrices, the
    # inverse swept (n^3 operations) on every iteration.
    if (values[3L] >= 1000) {
      T <- values[3L] + 1
      bytes <- 8 * T^2
      stop(sprintf(paste("'%s' for corstr = \"%s\" numbers the rows and columns of a T x T",
                         "parameter matrix, and a cluster's inverse working correlation is a",
                         "dense matrix of its size, swept (n^3 operations) on every iteration:",
                         "times go up to 999 (T = 1000, 8 MB); its largest value %s gives T =",
                         "%s, a matrix of %s%s; number the visits 0, 1, 2, ..., or use",
                         "\"ar1\", \"exchangeable\" or \"independence\", which fit clusters of",
                         "any size"),
                   arg, name, format(values[3L]), format(T),
                   if (bytes >= 2^30) sprintf("%.1f GB", bytes / 2^30)
                   else sprintf("%.0f MB", bytes / 2^20),
                   if (T > 46340) " (more than the 2^31 - 1 elements a matrix can hold)" else ""),
           call. = FALSE)
    }
  }
  if (code %in% corstr_reads_times) {
    # The first time that does not increase within a cluster (row `bad` to
    # row bad + 1).
    bad <- .Call(orbek_gaps, tm, clusters$index)[2L]
    if (bad > 0) {
      k <- clusters$index[bad]
      stop(sprintf(paste("'%s' must increase strictly within each cluster for corstr = \"%s\",",
                         "but cluster %s has times %s; sort the rows of each cluster by time",
                         "and give each observation its own time"),
                   arg, name, clusters$names[k], paste(format(tm[clusters$index == k]), collapse = ", ")),
           call. = FALSE)
    }
  }
  tm
}

# The observation times of the model frame: 'time', or geepack's 'waves'
# (whole numbers that order the visits of a cluster) less their smallest
# value, so that waves 1, 2, 3, ... are the times 0, 1, 2, ...  The result
# carries the name of the argument it came from in attribute "arg".
# `origin`: the smallest value of all the data, for a part of it (a shard).
times_of <- function(mf, origin = NULL) {
  tm <- mf[["(time)"]]
  wv <- mf[["(waves)"]]
  if (is.null(wv)) return(tm)
  if (!is.null(tm))
    stop("give the observation times in 'time' or the order of the visits in 'waves', not both",
         call. = FALSE)
  if (!is.numeric(wv) || NCOL(wv) != 1L || any(!is.finite(wv)) || any(wv != round(wv)))
    stop(paste("'waves' must be whole numbers that order the visits of each cluster",
               "(1, 2, 3, ...); give other observation times in 'time'"), call. = FALSE)
  structure(as.double(wv) - (if (is.null(origin)) min(wv) else origin), arg = "waves")
}

# The working correlation R of corstr = "fixed": a T x T correlation matrix
# (finite, symmetric, unit diagonal, positive definite) whose rows and
# columns are the times 0 ... T - 1, every time of 'time' among them.
# Symmetry and the unit diagonal are accepted to rounding (100 eps) and made
# exact, so that the engine's inverses see a correlation matrix.
check_fixed_R <- function(R, tm, clusters) {
  if (is.data.frame(R)) R <- as.matrix(R)
  if (!is.numeric(R) || !is.matrix(R))
    stop(sprintf(paste("'R' must be a numeric matrix (the working correlation of",
                       "corstr = \"fixed\"), not %s"),
                 if (is.numeric(R)) sprintf("a vector of length %d", length(R))
                 else class(R)[1L]), call. = FALSE)
  k <- nrow(R)
  if (k != ncol(R) || k < 1L)
    stop(sprintf(paste("'R' must be a square matrix, one row and column for each time 0, 1,",
                       "..., T - 1, not %d x %d"), nrow(R), ncol(R)), call. = FALSE)
  at <- function(i) sprintf("R[%d, %d]", (i - 1L) %% k + 1L, (i - 1L) %/% k + 1L)
  if (!all(is.finite(R)))
    stop(sprintf("'R' must be finite, but %s is %s", at(which(!is.finite(R))[1L]),
                 format(R[which(!is.finite(R))[1L]])), call. = FALSE)
  storage.mode(R) <- "double"
  tol <- 100 * .Machine$double.eps
  asym <- which(abs(R - t(R)) > tol * pmax(1, abs(R)))
  if (length(asym)) {
    a <- asym[1L]
    mirror <- ((a - 1L) %% k) * k + (a - 1L) %/% k + 1L
    stop(sprintf("'R' must be symmetric, but %s = %s and %s = %s", at(a), format(R[a]),
                 at(mirror), format(R[mirror])), call. = FALSE)
  }
  off <- which(abs(diag(R) - 1) > tol)
  if (length(off))
    stop(sprintf("'R' must have 1 on its diagonal (a correlation matrix), but R[%d, %d] = %s",
                 off[1L], off[1L], format(diag(R)[off[1L]])), call. = FALSE)
  R <- (R + t(R)) / 2
  diag(R) <- 1
  ev <- eigen(R, symmetric = TRUE, only.values = TRUE)$values
  if (min(ev) <= tol * k)
    stop(sprintf(paste("'R' must be positive definite, but its smallest eigenvalue is %s",
                       "(a correlation matrix of %d times with correlations that no data",
                       "can have)"), format(signif(min(ev), 4L)), k), call. = FALSE)
  if (!is.null(tm)) check_fixed_times(k, tm, clusters)
  dimnames(R) <- NULL
  R
}

# Every time of 'time' a row and column of the k x k R of corstr = "fixed".
check_fixed_times <- function(k, tm, clusters) {
  big <- which(tm > k - 1)
  if (length(big))
    stop(sprintf(paste("'R' is %d x %d, for the times 0 to %d, but cluster %s has time %s;",
                       "give R a row and column for every time of 'time'"), k, k, k - 1L,
                 clusters$names[clusters$index[big[1L]]], format(tm[big[1L]])), call. = FALSE)
}

# T, the order of the unstructured parameter matrix: one more than the
# largest time that ends a cluster.
unstructured_dim <- function(tm, sizes) {
  1L + as.integer(max(trunc(tm[cumsum(sizes)])))
}

# What the correlation estimators need from the clusters.  The moment
# estimators divide by counts less the number of coefficients p: the
# exchangeable one by (number of within-cluster pairs - p), the unstructured
# one by (number of clusters of two or more observations seen at the time
# - p) on the diagonal and by (number of clusters observed at both times - p)
# off it.  A time seen by a cluster of two or more observations is seen with
# another time, and the clusters seen at both are no more than those seen at
# either, so the check of the pairs also covers the diagonal.  The checks
# read only sums over the clusters (correlation_stats()), which a fit over
# shards adds from the shards' own (merge_correlation_stats()).
check_correlation_data <- function(code, clusters, tm, p, lt = NULL, M = NULL) {
  if (is_corstr(code, c("independence", "fixed"))) return(invisible())
  check_correlation_stats(code, correlation_stats(code, clusters, tm, lt), p, lt, M)
}

# The sums over the clusters that check_correlation_stats() reads: the
# number of clusters, their smallest and largest size, the within-cluster
# pairs; for "nested" the pairs within a nest; for "stationary" the pairs
# per lag 1 .. (the largest lag, at least 1); for "unstructured" and
# "nonstationary" the clusters observed at both of two times (pair_counts()
# as a t x t matrix, t the number of times) and, for "unstructured", the
# distinct times.
correlation_stats <- function(code, clusters, tm, lt = NULL) {
  sizes <- clusters$sizes
  s <- list(clusters = length(sizes), smallest = min(sizes), largest = max(sizes),
            pairs = if (is.integer(sizes)) .Call(orbek_within_pairs, sizes)
                    else sum(sizes * (sizes - 1) / 2))
  if (is_corstr(code, "nested")) s$within <- sum(lt$size * (lt$size - 1) / 2)
  if (is_corstr(code, "stationary"))
    s$lags <- .Call(orbek_lag_counts, as.integer(clusters$index), as.double(lt$time),
                    as.integer(max(1, lt$largest)))
  if (is_corstr(code, c("unstructured", "nonstationary"))) {
    t <- if (is_corstr(code, "unstructured")) unstructured_dim(tm, sizes)
         else as.integer(lt$largest) + 1L
    s$times <- if (is_corstr(code, "unstructured")) sort(unique(tm))
    s$counts <- matrix(pair_counts(clusters$index, if (is.null(lt)) tm else lt$time, t), t, t)
  }
  s
}

# The sums of several parts of the data (shards), each of correlation_stats().
merge_correlation_stats <- function(parts) {
  s <- parts[[1L]]
  for (x in parts[-1L]) {
    for (f in c("clusters", "pairs", "within")) s[[f]] <- s[[f]] + x[[f]]
    s$smallest <- min(s$smallest, x$smallest)
    s$largest <- max(s$largest, x$largest)
    if (!is.null(s$lags)) {
      n <- max(length(s$lags), length(x$lags))
      s$lags <- c(s$lags, numeric(n - length(s$lags))) + c(x$lags, numeric(n - length(x$lags)))
    }
    if (!is.null(s$times)) s$times <- sort(unique(c(s$times, x$times)))
    if (!is.null(s$counts)) {
      n <- max(nrow(s$counts), nrow(x$counts))
      grow <- function(m) {
        g <- matrix(0L, n, n)
        g[seq_len(nrow(m)), seq_len(nrow(m))] <- m
        g
      }
      s$counts <- grow(s$counts) + grow(x$counts)
    }
  }
  s
}

check_correlation_stats <- function(code, s, p, lt = NULL, M = NULL) {
  name <- corstr_names[code]
  if (s$largest < 2L)
    stop(sprintf(paste("corstr = \"%s\" estimates the correlation within clusters, but every",
                       "cluster in 'id' has one observation"), name), call. = FALSE)
  if (is_corstr(code, "exchangeable")) {
    pairs <- s$pairs
    if (pairs <= p)
      stop(sprintf(paste("corstr = \"%s\" needs more within-cluster pairs of observations than",
                         "coefficients, but 'id' gives %d pairs for %d coefficients"),
                   name, as.integer(pairs), p), call. = FALSE)
  }
  if (is_corstr(code, "nested")) {
    # Pairs within a nest and between the nests of a cluster.
    within <- s$within
    between <- s$pairs - within
    for (k in list(list("within a nest", within), list("between the nests of a cluster", between)))
      if (k[[2L]] > 0 && k[[2L]] <= p)
        stop(sprintf(paste("corstr = \"nested\" estimates the correlation %s from the pairs of",
                           "observations %s, and needs more of them than the %d coefficients,",
                           "but 'id' and 'nest' give %d"), k[[1L]], k[[1L]], p,
                     as.integer(k[[2L]])), call. = FALSE)
  }
  if (is_corstr(code, "stationary")) {
    # Pairs per lag 1 .. M.
    counts <- c(s$lags, numeric(max(0, M - length(s$lags))))[seq_len(M)]
    thin <- which(counts > 0 & counts <= p)
    if (length(thin))
      stop(sprintf(paste("corstr = \"stationary\" estimates the correlation at each lag from the",
                         "pairs of observations at that lag, and needs more of them than the %d",
                         "coefficients; lag %s of 'time' occurs in only %d pair(s)"),
                   p, format(thin[1L] * lt$step), as.integer(counts[thin[1L]])), call. = FALSE)
  }
  if (is_corstr(code, "nonstationary")) {
    t <- nrow(s$counts)
    counts <- as.vector(s$counts)
    a <- (seq_along(counts) - 1L) %/% t
    b <- (seq_along(counts) - 1L) %% t
    thin <- which(counts > 0L & counts <= p & abs(a - b) <= M)
    if (length(thin)) {
      first <- thin[order(b[thin], a[thin])[1L]]
      stop(sprintf(paste("corstr = \"nonstationary\" estimates the covariance of two times from",
                         "the clusters observed at both, and needs more of them than the %d",
                         "coefficients; times %s and %s of 'time' occur together in only %d",
                         "cluster(s)"), p, format(lt$origin + a[first] * lt$step),
                   format(lt$origin + b[first] * lt$step), counts[first]), call. = FALSE)
    }
  }
  if (is_corstr(code, "unstructured")) {
    k <- s$clusters
    if (k <= p)
      stop(sprintf(paste("corstr = \"%s\" needs more clusters than coefficients, but 'id' gives",
                         "%d clusters for %d coefficients"), name, k, p), call. = FALSE)
    # Every cluster seen at every one of T times: the moment estimate is
    # (a multiple of) the sum of the K outer products of the clusters'
    # residual vectors, of rank at most K, so for T > K it is singular and no
    # fit with its inverse can be right, whatever the last bits of its
    # arithmetic decide about where it breaks down.
    nt <- length(s$times)
    if (nt > k && s$smallest == nt && s$largest == nt)
      stop(sprintf(paste("corstr = \"%s\": the estimated unstructured working correlation is",
                         "singular: it is estimated at %d times from %d cluster(s), a sum over",
                         "the clusters of products of their residuals, of rank at most %d when",
                         "every cluster is seen at every time; use fewer times or another",
                         "'corstr'"), name, nt, k, k), call. = FALSE)
    counts <- as.vector(s$counts)
    thin <- which(counts > 0L & counts <= p)
    if (length(thin)) {
      # The first thin pair in the order (later time, earlier time).
      t <- nrow(s$counts)
      a <- (thin - 1L) %/% t
      b <- (thin - 1L) %% t
      first <- order(b, a)[1L]
      stop(sprintf(paste("corstr = \"%s\" estimates the covariance of two times from the clusters",
                         "observed at both, and needs more of them than the %d coefficients;",
                         "times %d and %d of 'time' occur together in only %d cluster(s)"),
                   name, p, a[first], b[first], counts[thin[first]]), call. = FALSE)
    }
  }
}

# For each pair of times a < b (whole numbers 0 .. t - 1, strictly
# increasing within each cluster), the number of clusters observed at both:
# element a * t + b + 1 of an integer vector of t * t elements, in one native
# pass over the within-cluster pairs (the work the unstructured estimator
# itself does); no clusters x times table is formed.
pair_counts <- function(cluster, tm, t)
  .Call(orbek_pair_counts, as.integer(cluster), as.double(tm), as.integer(t))

check_start <- function(start, cn) {
  p <- length(cn)
  if (!is.numeric(start) || length(start) != p || any(!is.finite(start)))
    stop(sprintf("'start' must be %d finite number(s), one per coefficient: %s", p,
                 paste(cn, collapse = ", ")), call. = FALSE)
  if (!is.null(names(start))) {
    if (!setequal(names(start), cn) || anyDuplicated(names(start)))
      stop(sprintf("the names of 'start' must be the coefficient names %s",
                   paste(cn, collapse = ", ")), call. = FALSE)
    start <- start[cn]
  }
  stats::setNames(as.double(start), cn)
}

check_alpha <- function(alpha) {
  if (!is.numeric(alpha) || length(alpha) != 1L || !is.finite(alpha))
    stop(sprintf("'alpha' must be one finite number, the starting correlation, not %s",
                 deparse1(alpha)), call. = FALSE)
  as.double(alpha)
}
