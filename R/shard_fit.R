# shard_fit.R -- orbek() over shards of the data: the distributed checks,
# the passes on the shards and the driver that folds their sums.
#
# Every pass of a scoring iteration is a sum over clusters.  Each shard
# returns the block sums of its clusters (.Call(orbek_shard_pass): blocks of
# 1024 consecutive clusters, engine/fit.h), and the driver adds them block
# after block, shard after shard, in shard order, whatever worker computed
# them; the finish of every step (the estimator's division, the step
# H^-1 G, the covariances) is the in-memory fit's own (orbek_shard_finish).
# Shards that each hold a whole number of blocks (but the last) thus give the
# bits of the in-memory fit of their concatenation from the same start.
#
# Passes of an iteration: the residual sums (the scale and the estimator's
# moment sums), for a root-search model the passes of its search
# (shard_search.R), then the cluster pass at the new parameter; a link that
# can leave the family's region adds a pass that tests the step's means.
#
# The models that read times or nests check them on every shard (a check of
# one cluster names the shard); what needs all the data (the time step and
# origin of the M-dependent models, the counts of the estimators, the
# dimension of the parameter) is gathered from the shards and checked on the
# driver, by the checks of the fit in memory.

# The correlation models whose estimator, or whose estimating function, is
# split into additive sums (the native table's "shards"; set by .onLoad()).
corstr_shardable <- NULL


shard_fit <- function(call, formula, fam, code, control, shards, start, scale.fix,
                      verbose, started, na.action, env) {
  if (!code %in% corstr_shardable)
    stop(sprintf(paste("corstr = \"%s\" cannot be fitted over shards; shards support %s",
                       "(fit the data in memory)"),
                 corstr_names[code], quoted_list(corstr_names[corstr_shardable])), call. = FALSE)
  for (a in c("subset", "alpha"))
    if (!is.null(call[[a]]))
      stop(sprintf("'%s' is not available for a fit over shards", a), call. = FALSE)
  n_shards <- length(shards$sources)
  # (The plan goes to the workers: it holds no environment but the
  # formula's, where the model frame finds variables that are not in a shard.)
  plan <- list(call = nest_call(call, env), formula = formula, na.action = na.action,
               family = fam, contrasts = eval(call$contrasts, env), code = code)
  Rfix <- if (is_corstr(code, "fixed")) check_fixed_R(eval(call$R, env), NULL, NULL)
  plan$fixed_dim <- NROW(Rfix)
  lag_m <- if (code %in% corstr_lagged && !is.null(call$M)) eval(call$M, env)
  if (is_corstr(code, "nested") && is.null(call$nest)) check_nest(NULL, NULL)
  if (is.null(call$time) && is.null(call$waves)) note_default_times(code)

  # Pass 1: each shard's model frame; the levels of its factors, its first
  # and last cluster, its rows.
  key <- shard_plan_key(plan)
  run <- shard_runner(shards)
  info <- run$call("describe", list(plan = plan, key = key))
  for (k in seq_len(n_shards - 1L))
    if (identical(info[[k]]$last_id, info[[k + 1L]]$first_id))
      stop(sprintf("cluster %s straddles shards %d and %d: a shard must hold whole clusters",
                   format(info[[k]]$last_id), k, k + 1L), call. = FALSE)
  plan$xlev <- global_levels(info)
  plan$row_offsets <- cumsum(c(0L, vapply(info, `[[`, 0L, "rows")))[seq_len(n_shards)]
  # (The smallest of 'waves', the time 0; the shards' scans of the gaps saw
  # the waves themselves.)
  if (!is.null(call$waves)) plan$waves_origin <- min(vapply(info, `[[`, 0, "waves_min"))
  if (code %in% corstr_lagged) {
    # (The time step and origin of all the data, and each shard's first cluster.)
    plan$scan <- merge_gap_scans(lapply(info, `[[`, "gaps"))
    if (!is.null(call$waves)) plan$scan$origin <- plan$scan$origin - plan$waves_origin
    plan$offsets <- cumsum(c(0L, vapply(info, `[[`, 0L, "fit_clusters")))[seq_len(n_shards)]
  }
  # The time unit of a Markov model: the gaps of every shard.
  tu <- shard_time_unit(run, plan, key)
  plan$time_unit <- tu
  # Pass 2: the engine's columns of every shard, kept where the shard is.
  dims <- run$call("load", list(plan = plan, key = key))
  cn <- dims[[1L]]$colnames
  for (k in seq_len(n_shards))
    if (!identical(dims[[k]]$colnames, cn))
      stop(sprintf("shard %d gives other design columns than shard 1", k), call. = FALSE)
  p <- length(cn)
  N <- sum(vapply(dims, `[[`, 0, "rows"))
  K <- sum(vapply(dims, `[[`, 0, "clusters"))
  if (N <= p) stop("the shards hold no more observations than coefficients", call. = FALSE)
  corr <- shard_correlation(code, dims, p, Rfix, lag_m)
  searches <- code %in% corstr_root_search
  if (searches)
    control <- complete_control(control, code, max(unlist(lapply(dims, `[[`, "sizes"))), tu)
  rescale <- 1

  # (Shards read in this process use control$threads; a worker of a cluster
  # its own default, 1 unless its option "orbek.threads" says otherwise, as
  # the other workers share the processors.)
  threads <- if (is.null(shards$cluster)) as.integer(control$threads %||% 1L)
  # (scale: the iteration's scale, for the passes of a root search; rescale:
  # the factor of the variance multipliers, residual_rescale().)
  settings <- function(kind, beta, param, dim, model, scale = 0)
    list(kind = kind, beta = beta, param = param, moment_dim = dim, scale = scale,
         rescale = rescale, family = fam$code, corr = model, threads = threads)
  fold <- function(kind, beta, param = 0, dim = 0L, model = code, scale = 0) {
    parts <- run$call("pass", settings(kind, beta, param, dim, model, scale))
    if (kind == 3L) return(all(vapply(parts, function(m) m[1L] == 1, NA)))
    # (Every shard's sums have the layout of the model at this dimension,
    # which the finish checks against the total's length.)
    width <- vapply(parts, nrow, 0L)
    if (any(width != width[1L]))
      stop(sprintf(paste("shard %d returned %d sums per block and shard 1 %d: the workers",
                         "must run the same version of orbek"),
                   which(width != width[1L])[1L], width[width != width[1L]][1L], width[1L]),
           call. = FALSE)
    if (kind == 6L) return(screen_join(parts))
    total <- fold_blocks(parts)
    if (kind == 1L) record_full(total, p) else total
  }
  # The test of a step's means and, where they are valid, the residual sums
  # there (the next iteration's, of the model `model` at dimension `dim`), in
  # one round trip.
  probe <- function(beta, dim = 0L, model = code) {
    parts <- run$call("probe", settings(3L, beta, 0, dim, model))
    valid <- all(vapply(parts, function(s) !is.null(s), NA))
    list(valid = valid, residual = if (valid) fold_blocks(parts))
  }
  # (The pass that tests a step's means; the engine answers at once for a
  # family without a region test.)
  needs_valid <- fam$link %in% c("inverse", "sqrt", "1/mu^2") || fam$variance != "constant"

  beta <- if (is.null(start)) shard_start(fold, probe, fam, p, cn, control, needs_valid, run)
          else check_start(start, cn)
  search <- NULL
  if (searches) {
    rs <- shard_rescale(run, beta, fam, code, control, scale.fix)
    rescale <- rs$k
    control <- rs$control
    search <- function(beta, scale, near)
      shard_root_step(function(kind, beta, param, scale) fold(kind, beta, param, scale = scale),
                      code, control, beta, scale, near)
  }
  fit <- shard_iterate(fold, probe, beta, fam, code, control, scale.fix, N, p, needs_valid,
                       progress_reporter(verbose, started), corr, search)
  fit <- shard_undo_rescale(fit, rescale, p)
  vc <- function(v) matrix(v, p, p, dimnames = list(cn, cn))
  qic <- run$call("qic", list(beta = fit$beta, family = fam))
  qsum <- list(q = 0, omega = matrix(0, p, p))
  for (s in qic) {
    qsum$q <- qsum$q + s$q
    qsum$omega <- qsum$omega + s$omega
  }
  out <- list(coefficients = stats::setNames(fit$beta, cn),
              robust.vcov = vc(fit$robust), naive.vcov = vc(fit$naive),
              scale = fit$scale, alpha = fit_alpha(fit$alpha, code, tu, corr$lt),
              iterations = fit$iterations,
              converged = fit$converged, info.crit = fit$info_crit, quad.form = fit$quad,
              nobs = as.integer(N), nclusters = as.integer(K), df.residual = N - p,
              size.range = range(unlist(lapply(dims, `[[`, "sizes"))), assign = dims[[1L]]$assign,
              shard.signature = list(data = lapply(dims, `[[`, "data"),
                                     columns = do.call(rbind, lapply(dims, `[[`, "columns"))),
              family = fam$family, family.code = fam$code,
              corstr = corstr_names[code], corr.code = code, control = control,
              call = call, formula = formula, terms = dims[[1L]]$terms,
              xlevels = plan$xlev$model, contrasts = dims[[1L]]$contrasts,
              start = stats::setNames(beta, cn), alpha.start = 0, scale.fix = scale.fix,
              residual.rescale = rescale, shards = n_shards, shard.sums = qsum,
              warnings = character())
  if (code %in% c(corstr_time_matrix, corstr_lagged))
    out$times.seen <- sort(unique(unlist(lapply(dims, function(x) x$times$seen))))
  if (code %in% corstr_lagged) {
    out[c("M", "time.span", "time.step")] <- list(corr$a0, corr$lt$largest, corr$lt$step)
    if (is_corstr(code, "nonstationary")) out$time.origin <- corr$lt$origin
  }
  if (searches) {
    if (!is.null(tu)) {
      out$alpha.step <- fit$alpha
      out$time.step <- tu$step
    }
    if (code %in% corstr_reports_ee)
      out$ee <- c(value = fit$aux[1L], derivative = fit$aux[2L], variance = fit$aux[3L])
    if (fit$status$no_root > 0)
      stop(sprintf("the fit over shards broke down: %s",
                   no_root_text(list(corr.code = code, control = control,
                                     cluster.sizes = out$size.range), fit$status)),
           call. = FALSE)
  }
  class(out) <- c("orbek_sharded", "orbek")
  if (!out$converged) {
    note <- sprintf("the fit over shards did not converge in %d iterations", fit$iterations)
    out$warnings <- note
    warning(note, call. = FALSE)
  }
  if (length(note <- information_note(out, fit$information_pivot))) {
    out$warnings <- c(out$warnings, note)
    warning(note, call. = FALSE)
  }
  for (note in root_search_notes(out, fit$status)) {
    out$warnings <- c(out$warnings, note)
    warning(note, call. = FALSE)
  }
  out
}

# The outputs of a fit over shards whose variance multipliers were k times
# the data's (residual_rescale()), returned to the scale of the data by the
# in-memory fit's undo_rescale().
shard_undo_rescale <- function(fit, k, p) {
  if (k == 1) return(fit)
  raw <- undo_rescale(list(n_coef = p, naive_var_out = fit$naive, robust_var_out = fit$robust,
                           info_crit_out = fit$info_crit, scale_out = fit$scale,
                           quad_form_out = fit$quad, ee_out_1 = fit$aux[1L],
                           ee_out_2 = fit$aux[2L], ee_out_3 = fit$aux[3L]), k)
  fit$info_crit <- raw$info_crit_out
  fit$scale <- raw$scale_out
  fit$quad <- raw$quad_form_out
  fit$aux <- c(raw$ee_out_1, raw$ee_out_2, raw$ee_out_3)
  fit
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# The correlation model of a fit over shards from the shards' checks and
# counts (shard_times()): the checks of the fit in memory on their totals,
# and list(dim, a0, lt): the size of the moment sums, the model's settings
# (the engine's alpha_start) and the times' step, origin and largest lag.
shard_correlation <- function(code, dims, p, Rfix, M) {
  part <- function(f) lapply(dims, function(x) x$times[[f]])
  lt <- NULL
  if (code %in% corstr_lagged) {
    lts <- part("lt")
    lt <- list(step = lts[[1L]]$step, origin = lts[[1L]]$origin,
               largest = max(vapply(lts, `[[`, 0, "largest")))
    if (is_corstr(code, "nonstationary")) check_time_span(lt$largest, lt$step)
    M <- lag_bound(M, lt$largest)
  }
  if (is_corstr(code, "nested")) {
    # A nest of two shards (each shard has checked its own clusters).
    nests <- part("nests")
    value <- do.call(c, lapply(nests, `[[`, "value"))
    again <- anyDuplicated(value)
    if (again) {
      where <- unlist(lapply(nests, `[[`, "cluster"))[value == value[again]]
      nest_not_nested(value[again], where[1L], where[2L])
    }
  }
  stats <- Filter(Negate(is.null), part("stats"))
  if (length(stats)) check_correlation_stats(code, merge_correlation_stats(stats), p, lt, M)
  dim <- if (is_corstr(code, "unstructured")) 1L + as.integer(max(unlist(part("last"))))
         else if (is_corstr(code, "nonstationary")) as.integer(lt$largest) + 1L
         else if (is_corstr(code, "stationary")) as.integer(M)
         else 0L
  a0 <- if (is_corstr(code, "fixed")) as.vector(Rfix) else if (!is.null(lt)) M else 0
  list(dim = dim, a0 = a0, lt = lt)
}

# The scoring loop of the in-memory fit (run_fit), its sums folded from
# the shards; the correlation parameter is the model's finish of the folded
# moment sums (orbek_shard_moments), or for a root-search model the root
# that search(beta, scale, near) finds, as the fit in memory finds it.
shard_iterate <- function(fold, probe, beta, fam, code, control, scale.fix, N, p,
                          needs_valid, progress, corr = list(dim = 0L, a0 = 0), search = NULL) {
  tol <- control$tol
  threshold <- tol
  conv <- 1
  iter <- 0L
  scale <- 0
  alpha <- 0
  param <- 0
  near <- 0
  aux <- c(0, 0, 0)
  status <- list(secant_limit = 0L, grid_miss = 0L, no_root = 0L, no_root_scan = numeric(5))
  rec <- NULL
  beta_cov <- beta
  pp <- p * p
  r_next <- NULL
  # (A step that is not a number, after a search without a root, ends the
  # loop, as in run_fit.)
  while (isTRUE(conv > threshold) && iter < control$maxit) {
    t0 <- proc.time()[["elapsed"]]
    r <- r_next %||% fold(0L, beta, dim = corr$dim, model = code)
    r_next <- NULL
    # (scale.fix: the correlation is estimated with the scale's estimate;
    # the fit reports, and its naive covariance uses, the scale 1.)
    scale <- r[1L] / (as.double(N) - as.double(p))
    if (is.null(search)) {
      param <- .Call(orbek_shard_moments, r[-1L],
                     list(corr_model = as.integer(code), moment_dim = as.integer(corr$dim),
                          scale = scale, p = as.integer(p), alpha_start = as.double(corr$a0)))
    } else {
      s <- search(beta, scale, near)
      param <- s$alpha
      near <- s$P[1L]
      aux <- s$aux
      scale <- s$scale
      status$secant_limit <- status$secant_limit + s$step_limit
      status$grid_miss <- status$grid_miss + s$grid_miss
      if (s$no_root > 0) {
        status$no_root <- status$no_root + s$no_root
        status$no_root_scan <- s$no_root_scan
      }
    }
    alpha <- param[1L]
    iter <- iter + 1L
    rec <- fold(1L, beta, param, model = code)
    step <- .Call(orbek_shard_finish, rec, list(p = p, family = fam$code, scale = scale,
                                                Q = 0, N = as.double(N), covariances = FALSE))
    delta <- step$step
    conv <- max(abs(delta))
    beta_cov <- beta
    nxt <- beta + delta
    if (needs_valid && all(is.finite(delta))) {
      at <- probe(nxt, corr$dim, code)
      k <- 0L
      while (!at$valid && k < 30L) {
        nxt <- 0.5 * (nxt + beta)
        k <- k + 1L
        at <- probe(nxt, corr$dim, code)
      }
      if (!at$valid)
        stop("the fit over shards cannot keep the means inside the family's range",
             call. = FALSE)
      if (k > 0L) conv <- max(abs(nxt - beta))
      r_next <- at$residual
    }
    beta <- nxt
    size <- max(abs(beta))
    threshold <- if (isTRUE(size > 0)) tol * size else tol
    if (!is.null(progress))
      progress(iter, proc.time()[["elapsed"]] - t0, alpha, conv, threshold)
  }
  Q <- if (iter > 0L) fold(2L, beta_cov)[1L] else 0
  if (is.null(rec)) stop("the fit over shards made no iteration (control$maxit)", call. = FALSE)
  if (scale.fix) scale <- 1
  out <- .Call(orbek_shard_finish, rec, list(p = p, family = fam$code, scale = scale, Q = Q,
                                             N = as.double(N), covariances = TRUE))
  list(beta = beta, beta_cov = beta_cov, scale = scale, alpha = param, iterations = iter,
       converged = isTRUE(conv <= threshold), naive = out$naive, robust = out$robust,
       info_crit = out$info_crit, quad = rec[2L * pp + p + 1L],
       information_pivot = out$information_pivot, aux = aux, status = status)
}

# The default start over shards: the independence fit (the glm() fit)
# from the mean response through the intercept, itself over the shards.
shard_start <- function(fold, probe, fam, p, cn, control, needs_valid, run) {
  m <- run$call("mean", NULL)
  sw <- 0
  swy <- 0
  for (s in m) {
    sw <- sw + s[1L]
    swy <- swy + s[2L]
  }
  b <- numeric(p)
  if ("(Intercept)" %in% cn) b[match("(Intercept)", cn)] <- fam$family$linkfun(swy / sw)
  ctl <- control
  fit <- shard_iterate(fold, probe, b, fam, 1L, ctl, FALSE, 1e300, p, needs_valid, NULL)
  fit$beta
}

# The union of the shards' factor levels: a factor's levels in the order of
# the shards' level sets (as rbind() joins factors), a character variable's
# sorted (as factor() makes them from the joined data); levels no shard uses
# are dropped, as the model frame of the joined data drops them.
global_levels <- function(info) {
  vars <- unique(unlist(lapply(info, function(s) names(s$levels))))
  model <- list()
  for (v in vars) {
    sets <- lapply(info, function(s) s$levels[[v]])
    used <- unique(unlist(lapply(sets, `[[`, "used")))
    chr <- any(vapply(sets, function(s) isTRUE(s$character), NA))
    declared <- unique(unlist(lapply(sets, `[[`, "declared")))
    model[[v]] <- if (chr) sort(used) else declared[declared %in% used]
  }
  list(model = model)
}

# ---------------------------------------------------------------------------
# The work of a shard, run where the shard lives: `what` is "describe"
# (the levels of its factors, its first and last cluster), "load" (its
# engine columns: their dimensions and sums), or a pass over its columns.
# `arg` holds the plan of the model frame and its key for "describe" and
# "load", the pass's settings otherwise.
#
# Read in the driver's process (slot NULL), a shard's columns are built from
# its source at every pass.  On a worker, the store keeps a shard under its
# slot, `paste("shard", set, i)` of its shard set: its source (sent once),
# and the description and columns of the last plan fitted to it, rebuilt
# when the plan's key changes.  A worker holds the shards of one shard set:
# storing a shard of another set drops them.

shard_store <- new.env(parent = emptyenv())

# What a worker answers for a shard it does not hold: the driver sends its
# source.
shard_missing <- "orbek: shard not resident"

shard_work <- function(what, arg, source, i, slot) {
  if (is.null(slot)) {
    if (what == "describe") return(shard_describe(arg$plan, shard_frame(source, i), i))
    cols <- shard_columns(arg$plan, shard_frame(source, i), i)
    if (what == "gaps") return(shard_gaps(cols, arg$step))
    return(if (what == "load") shard_dims(cols) else shard_compute(what, arg, cols))
  }
  if (!is.null(source)) {
    held <- grep("^shard ", ls(shard_store), value = TRUE)
    rm(list = held[!startsWith(held, sub("[^ ]+$", "", slot))], envir = shard_store)
    assign(slot, list(source = source), envir = shard_store)
  }
  entry <- shard_store[[slot]]
  if (is.null(entry)) return(shard_missing)
  keep <- function(entry) assign(slot, entry, envir = shard_store)
  if (what == "describe") {
    if (!identical(entry$key, arg$key)) {
      # (The columns of another plan go before this plan's are built.)
      entry <- list(source = entry$source)
      keep(entry)
      entry$desc <- shard_describe(arg$plan, shard_frame(entry$source, i), i)
      entry$key <- arg$key
      keep(entry)
    }
    return(entry$desc)
  }
  if (what == "gaps") {
    # (The raw times of columns kept under this key are those of this plan:
    # the time unit, which the gaps decide, only changes the engine's times.)
    cols <- if (!is.null(entry$cols) && identical(entry$key, arg$key)) entry$cols
            else shard_columns(arg$plan, shard_frame(entry$source, i), i)
    return(shard_gaps(cols, arg$step))
  }
  if (what == "load") {
    if (is.null(entry$cols) || !identical(entry$key, arg$key)) {
      entry$cols <- shard_columns(arg$plan, shard_frame(entry$source, i), i)
      # (The engine's storage of the passes over these columns, kept with
      # them.)
      entry$cols$workspace <- .Call(orbek_shard_workspace)
      entry$dims <- shard_dims(entry$cols)
      entry$key <- arg$key
      keep(entry)
    }
    return(entry$dims)
  }
  if (is.null(entry$cols)) return(shard_missing)
  # (Variance multipliers k times the data's are kept with the columns, one
  # vector for all the passes of a fit: the workspace knows the rows of its
  # last sweep by the vectors they were formed from.)
  k <- arg$rescale %||% 1
  if (k != 1 && !identical(entry$cols$rescaled$k, k)) {
    entry$cols$rescaled <- list(k = k, weights = k / entry$cols$prior)
    keep(entry)
  }
  shard_compute(what, arg, entry$cols)
}

# The dimensions and sums of a shard's columns that the driver checks.
shard_dims <- function(cols) {
  sizes <- tabulate(cols$id)
  list(colnames = colnames(cols$x), rows = nrow(cols$x), clusters = cols$clusters,
       terms = cols$terms, contrasts = cols$contrasts, assign = cols$assign,
       sizes = range(sizes), offset = any(cols$offset != 0),
       data = c(nrow(cols$x), cols$clusters, sum(cols$y), sum(cols$prior),
                sum(as.double(sizes)^2)),
       columns = colSums(cols$x), times = cols$time_checks)
}

# A pass over a shard's columns: "pass" (the block sums of arg$kind, those
# of the cluster pass only where the finish reads them, record_read),
# "probe" (NULL where a mean at arg$beta is outside the family's region,
# else the residual sums there), "mean", "qic".
shard_compute <- function(what, arg, cols) {
  # (Variance multipliers k times the data's: residual_rescale().)
  k <- arg$rescale %||% 1
  if (k != 1)
    cols$weights <- if (identical(cols$rescaled$k, k)) cols$rescaled$weights else k / cols$prior
  pass <- function(kind)
    .Call(orbek_shard_pass, cols[c("x", "y", "id", "times", "weights", "offset")],
          list(family = as.integer(arg$family), corr_model = as.integer(arg$corr),
               beta = as.double(arg$beta), param = as.double(arg$param),
               moment_dim = as.integer(arg$moment_dim %||% 0L),
               scale = as.double(arg$scale %||% 0),
               threads = arg$threads %||% default_threads(), workspace = cols$workspace),
          kind)
  switch(what,
    pass = {
      m <- pass(as.integer(arg$kind))
      if (arg$kind == 1L) m[record_read(ncol(cols$x)), , drop = FALSE] else m
    },
    probe = if (pass(3L)[1L] == 1) pass(0L),
    mean = c(sum(cols$prior), sum(cols$prior * cols$y)),
    start_sums = shard_start_sums(cols, arg$beta, arg$family),
    qic = {
      fam <- arg$family
      eta <- drop(cols$x %*% arg$beta) + cols$offset
      mu <- fam$family$linkinv(eta)
      w <- cols$prior
      q <- sum(w * quasi_likelihood(variance_name(fam$family), cols$y, mu))
      dw <- w * fam$family$mu.eta(eta)^2 / fam$family$variance(mu)
      list(q = q, omega = crossprod(cols$x * sqrt(dw)))
    })
}

# The elements of the cluster pass's record of p coefficients ([H | G | M |
# quad | Q], engine/fit.h) that the finish reads: of H and M the elements
# i p + j, j >= i (the engine's upper triangles, in R's column-major view
# the lower ones); and the record from them (the other elements 0).
record_read <- function(p) {
  pp <- p * p
  tri <- which(lower.tri(diag(p), diag = TRUE))
  c(tri, pp + seq_len(p), pp + p + tri, 2 * pp + p + 1:2)
}
record_full <- function(values, p) {
  out <- numeric(2 * p * p + p + 2)
  out[record_read(p)] <- values
  out
}

# The sum of the shards' block sums (each a matrix, a column per block),
# block after block, shard after shard, from 0.
fold_blocks <- function(parts) .Call(orbek_shard_fold, parts)

# The key of a model frame's plan: what the model frame and the engine's
# columns of a shard depend on (the call's arguments of the model frame, the
# formula and the environment where its variables are found, na.action,
# the family, the contrasts), serialized.
shard_plan_key <- function(plan) {
  call <- plan$call
  parts <- call[intersect(c("formula", "subset", "weights", "offset", "id", "time", "waves",
                            "nest", "M", "R"), names(call))]
  f <- plan$formula
  env_of <- function(e) if (is.null(e)) "" else format(e)
  serialize(list(lapply(parts, deparse), deparse(f), env_of(environment(f)),
                 plan$na.action, plan$family[c("code", "variance", "link", "theta")],
                 plan$family$family$family, plan$contrasts, plan$code), NULL)
}

# A shard's model frame, as orbek() builds it from the data.
shard_model_frame <- function(plan, d, i) {
  call <- plan$call
  call$data <- d
  reads <- plan$code %in% corstr_reads_times
  tryCatch(model_frame(call, plan$formula, plan$na.action, environment(), keep_time_na = !reads,
                       row_times = reads && is.null(call$time) && is.null(call$waves)),
           error = function(e) stop(sprintf("shard %d: %s", i, conditionMessage(e)),
                                    call. = FALSE))
}

shard_describe <- function(plan, d, i) {
  mf <- shard_model_frame(plan, d, i)
  levels <- list()
  for (v in names(mf)[-1L]) {
    x <- mf[[v]]
    if (is.factor(x)) levels[[v]] <- list(declared = levels(d[[v]] %||% x),
                                          used = levels(x), character = FALSE)
    else if (is.character(x)) levels[[v]] <- list(used = unique(x), character = TRUE)
  }
  idv <- mf[["(id)"]]
  out <- list(levels = levels, first_id = idv[1L], last_id = idv[length(idv)], rows = nrow(mf))
  fail <- function(e) stop(sprintf("shard %d: %s", i, conditionMessage(e)), call. = FALSE)
  if (!is.null(mf[["(waves)"]])) {
    tryCatch(times_of(mf, 0), error = fail)
    out$waves_min <- as.double(min(mf[["(waves)"]]))
  }
  if (plan$code %in% corstr_lagged) {
    resp <- tryCatch(check_response(mf, plan$family$family, response_label(plan$formula)),
                     error = fail)
    scan <- shard_times(plan, mf, tryCatch(check_weights(mf, nrow(mf), resp$trials),
                                           error = fail), i)
    out[c("gaps", "fit_clusters")] <- scan[c("gaps", "fit_clusters")]
  }
  out
}

# The engine's times of a shard's fit rows (those of positive weight) and
# what the driver's checks read of them, for the models that read times or
# nests (others: times 0): the checks of the fit in memory that look at one
# cluster at a time run here and name the shard.  For the M-dependent
# models, before the driver has merged the shards' gap_scan() into
# plan$scan, only the scan and the number of clusters.  Returns list(time,
# lt, last, stats): the times, the lagged times' step, origin and largest
# lag, the largest last time of a cluster, correlation_stats().
shard_times <- function(plan, mf, prior, i) {
  code <- plan$code
  reads <- code %in% corstr_reads_times
  nested <- is_corstr(code, "nested")
  if (!reads && !nested) {
    # (The exchangeable estimator's counts: the clusters' sizes.)
    idv <- mf[["(id)"]][prior > 0]
    sizes <- if (length(idv)) tabulate(cumsum(c(TRUE, idv[-1L] != idv[-length(idv)])))
    return(list(time = numeric(length(idv)),
                stats = if (is_corstr(code, "exchangeable") && length(idv))
                  correlation_stats(code, list(sizes = sizes), NULL)))
  }
  tryCatch({
    rows <- if (min(prior) > 0) NULL else which(prior > 0)
    clusters <- check_clusters(mf[["(id)"]], mf, plan$call)
    tm <- if (reads) times_of(mf, plan$waves_origin %||% 0)
    if (reads) tm <- check_times(tm, clusters, code,
                                 arg = if (is.null(attr(tm, "arg"))) "time" else "waves")
    if (is_corstr(code, "fixed")) check_fixed_times(plan$fixed_dim, tm, clusters)
    fc <- fit_clusters(clusters, rows)
    ftm <- rows_of(tm, rows)
    # (The times of the fit's clusters, for the summary's working correlation.)
    seen <- if (reads) sort(unique(if (is.null(rows)) tm else tm[!is.na(fc$all)]))
    if (code %in% corstr_lagged) {
      if (is.null(plan$scan))
        return(list(gaps = gap_scan(ftm, fc$index), fit_clusters = length(fc$sizes)))
      lt <- lagged_time(code, ftm, fc, plan$scan, plan$offsets[i])
      return(list(time = lt$time, lt = lt, stats = correlation_stats(code, fc, ftm, lt),
                  seen = seen))
    }
    if (nested) {
      nest <- mf[["(nest)"]]
      nest_all <- check_nest(nest, clusters, plan$row_offsets[i])
      lt <- if (is.null(rows)) nest_all else nest_runs(fc$index, nest_all$index[rows])
      st <- nest_all$start
      return(list(time = lt$index, stats = correlation_stats(code, fc, ftm, lt),
                  nests = list(value = nest[st], cluster = clusters$names[clusters$index[st]])))
    }
    list(time = ftm, last = max(trunc(ftm[cumsum(fc$sizes)])),
         stats = if (is_corstr(code, "unstructured")) correlation_stats(code, fc, ftm),
         seen = seen)
  }, error = function(e) stop(sprintf("shard %d: %s", i, conditionMessage(e)), call. = FALSE))
}


# The engine's columns of a shard: the rows of positive weight, the
# clusters as runs of equal identifiers, the factors at the global levels.
shard_columns <- function(plan, d, i) {
  mf <- shard_model_frame(plan, d, i)
  for (v in names(plan$xlev$model))
    if (!is.null(mf[[v]])) mf[[v]] <- factor(as.character(mf[[v]]), levels = plan$xlev$model[[v]])
  mt <- attr(mf, "terms")
  n <- nrow(mf)
  fail <- function(e) stop(sprintf("shard %d: %s", i, conditionMessage(e)), call. = FALSE)
  resp <- tryCatch(check_response(mf, plan$family$family, response_label(plan$formula)),
                   error = fail)
  prior <- tryCatch(check_weights(mf, n, resp$trials), error = fail)
  off <- tryCatch(check_offset(mf, n), error = fail)
  x <- stats::model.matrix(mt, mf, contrasts.arg = plan$contrasts)
  contrasts <- attr(x, "contrasts")
  assign <- attr(x, "assign")
  idv <- mf[["(id)"]]
  keep <- prior > 0
  idv <- idv[keep]
  runs <- cumsum(c(TRUE, idv[-1L] != idv[-length(idv)]))
  # (The design without row names: a resident shard keeps no string per row.)
  x <- x[keep, , drop = FALSE]
  dimnames(x) <- list(NULL, colnames(x))
  tms <- shard_times(plan, mf, prior, i)
  # (A Markov model's times in the time unit of all the shards,
  # shard_time_unit(); before it is known, as they are.)
  markov <- plan$code %in% corstr_markov
  raw_times <- if (markov) as.double(tms$time)
  list(x = x, y = as.double(resp$y[keep]), id = as.double(runs),
       times = if (markov) shard_engine_times(raw_times, runs, plan$time_unit)
               else as.double(tms$time),
       raw_times = raw_times, weights = as.double(1 / prior[keep]),
       offset = as.double(off[keep]), prior = prior[keep], clusters = max(runs),
       terms = mt, contrasts = contrasts, assign = assign, time_checks = tms[-1L])
}

# ---------------------------------------------------------------------------
# Where the passes run: `call(what, arg)` runs shard_work on every shard and
# returns the results in shard order.  On a cluster each worker runs its
# shards in one call; a worker that fails names its shards.

shard_runner <- function(shards) {
  n <- length(shards$sources)
  cl <- shards$cluster
  if (is.null(cl)) {
    plan <- NULL
    return(list(call = function(what, arg) {
      if (what == "load") plan <<- arg$plan
      else if (!what %in% c("describe", "gaps")) arg <- c(arg, list(plan = plan))
      lapply(seq_len(n), function(i) shard_work(what, arg, shards$sources[[i]], i, NULL))
    }))
  }
  held <- split(seq_len(n), factor(shards$worker, levels = seq_along(cl)))
  # (One bundle per worker, for its shards or those of `only`, each shard's
  # source where `send` says; the function sent is the namespace's, not a
  # closure over the driver's data.)
  bundles_of <- function(what, arg, send = FALSE, only = seq_len(n)) {
    lapply(seq_along(cl), function(w) {
      ix <- held[[w]][held[[w]] %in% only]
      list(what = what, arg = arg, set = shards$set, index = ix,
           sources = if (send) shards$sources[ix] else vector("list", length(ix)))
    })
  }
  gather <- function(res, only = seq_len(n)) {
    out <- vector("list", n)
    for (w in seq_along(cl)) out[held[[w]][held[[w]] %in% only]] <- res[[w]]
    out
  }
  # A worker that does not hold a shard (the first fit of the shard set on
  # it, a restarted worker, another shard set fitted since) is sent its
  # source and asked again.
  resident <- function(exchange) function(what, arg) {
    out <- gather(exchange(bundles_of(what, arg)))
    missing <- which(vapply(out, identical, NA, shard_missing))
    if (length(missing)) {
      if (!what %in% c("describe", "gaps", "load"))
        stop("a worker lost its shards during the fit: fit again", call. = FALSE)
      out[missing] <- gather(exchange(bundles_of(what, arg, TRUE, missing)), missing)[missing]
    }
    out
  }
  if (!is.na(cluster_channel(cl))) {
    # Requests tagged with their number (socket and MPI clusters): the
    # answers of a pass stopped by an interrupt are read and dropped (on the
    # way out, or by the next pass).
    return(list(call = resident(function(bundles) {
      res <- node_exchange(cl, orbek_shard_serve, bundles)
      shard_answers(res, held)
      res
    })))
  }
  # Nodes of another kind: through parallel's functions, which cannot skip
  # the answers of a stopped pass.
  tag <- cluster_tag(cl)
  if (tag %in% shard_counter$out_of_step)
    stop(paste("the cluster is out of step since a fit over shards on it failed or was",
               "interrupted: restart it (parallel::stopCluster(), parallel::makeCluster())"),
         call. = FALSE)
  list(call = resident(function(bundles) {
    # (A pass that does not come back whole, by an error or a user
    # interrupt, may leave answers in the workers' channels that the next
    # call would read: the cluster is marked out of step.)
    whole <- FALSE
    on.exit(if (!whole) shard_counter$out_of_step <- union(shard_counter$out_of_step, tag))
    res <- tryCatch(parallel::clusterApply(cl, bundles, orbek_shard_serve),
                    error = function(e) shard_failure(cl, held, e))
    whole <- TRUE
    res
  }))
}

# The answers of a pass on a socket or MPI cluster: the first error a
# shard raised (it names the shard), else the first error of a worker, else
# the workers that no longer answer, by their shards.
shard_answers <- function(res, held) {
  failed <- which(vapply(res, inherits, NA, "error"))
  if (!length(failed)) return(invisible())
  for (w in failed) {
    msg <- conditionMessage(res[[w]])
    if (grepl("shard [0-9]+", msg)) stop(msg, call. = FALSE)
  }
  for (w in failed)
    if (inherits(res[[w]], "worker_error"))
      stop(sprintf("a pass over the shards failed: %s", conditionMessage(res[[w]])),
           call. = FALSE)
  w <- failed[1L]
  stop(sprintf("shard%s %s failed: worker %d of the cluster no longer answers (%s)",
               if (length(held[[w]]) > 1L) "s" else "", paste(held[[w]], collapse = ", "),
               w, conditionMessage(res[[w]])), call. = FALSE)
}

shard_counter <- new.env(parent = emptyenv())
shard_counter$n <- 0
shard_counter$out_of_step <- character()

# A cluster's identity: its nodes' connections, or their kinds and ranks.
cluster_tag <- function(cl) {
  paste(vapply(cl, function(node) {
    id <- if (!is.null(node$con)) attr(node$con, "conn_id")
    if (!is.null(id)) format(id) else paste(class(node)[1L], node$rank %||% "")
  }, ""), collapse = " ")
}

# The shards of one worker, run there (the sources NULL where they are
# resident).
orbek_shard_serve <- function(bundle) {
  if (is.null(shard_store$.nodelay)) shard_store$.nodelay <- worker_nodelay()
  lapply(seq_along(bundle$index), function(j)
    shard_work(bundle$what, bundle$arg, bundle$sources[[j]], bundle$index[[j]],
               paste("shard", bundle$set, bundle$index[[j]])))
}

# On a worker of a socket cluster (started with PORT=, the driver's port,
# among its arguments): its connection to the driver sends small segments at
# once (orbek_socket_nodelay), so that an answer is not held back.
worker_nodelay <- function() {
  port <- suppressWarnings(as.integer(sub("^PORT=", "", grep("^PORT=[0-9]+$", commandArgs(),
                                                            value = TRUE))))
  if (length(port) != 1L || is.na(port)) return(0L)
  .Call(orbek_socket_nodelay, port)
}

# A failed pass on a cluster: an error raised by a shard names the shard;
# otherwise the workers that no longer answer are found and their shards
# named.
shard_failure <- function(cl, held, e) {
  msg <- conditionMessage(e)
  if (grepl("shard [0-9]+", msg)) stop(msg, call. = FALSE)
  for (w in seq_along(cl)) {
    # (A worker that answers may first return a result of the failed pass;
    # any answer shows it alive.)
    alive <- tryCatch({
      parallel::clusterCall(cl[w], function() TRUE)
      TRUE
    }, error = function(e) FALSE)
    if (!alive)
      stop(sprintf("shard%s %s failed: worker %d of the cluster no longer answers (%s)",
                   if (length(held[[w]]) > 1L) "s" else "", paste(held[[w]], collapse = ", "),
                   w, msg), call. = FALSE)
  }
  stop(sprintf("a pass over the shards failed: %s", msg), call. = FALSE)
}
