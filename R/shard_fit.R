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
# moment sums), then the cluster pass at the new parameter; a link that can
# leave the family's region adds a pass that tests the step's means.
#
# The models that read times or nests check them on every shard (a check of
# one cluster names the shard); what needs all the data (the time step and
# origin of the M-dependent models, the counts of the estimators, the
# dimension of the parameter) is gathered from the shards and checked on the
# driver, by the checks of the fit in memory.

# The correlation models whose estimator is split into additive sums (the
# native table's "shards"; set by .onLoad()).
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
  plan <- list(call = nest_call(call, env), formula = formula, na.action = na.action, env = env,
               family = fam, contrasts = eval(call$contrasts, env), code = code)
  Rfix <- if (is_corstr(code, "fixed")) check_fixed_R(eval(call$R, env), NULL, NULL)
  plan$fixed_dim <- NROW(Rfix)
  lag_m <- if (code %in% corstr_lagged && !is.null(call$M)) eval(call$M, env)
  if (is_corstr(code, "nested") && is.null(call$nest)) check_nest(NULL, NULL)
  if (is.null(call$time) && is.null(call$waves)) note_default_times(code)

  # Pass 1: each shard's model frame; the levels of its factors, its first
  # and last cluster, its rows.
  run <- shard_runner(shards)
  on.exit(run$close(), add = TRUE)
  info <- run$call("describe", plan)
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
  # Pass 2: the engine's columns of every shard, kept where the shard is.
  dims <- run$call("load", plan)
  cn <- dims[[1L]]$colnames
  for (k in seq_len(n_shards))
    if (!identical(dims[[k]]$colnames, cn))
      stop(sprintf("shard %d gives other design columns than shard 1", k), call. = FALSE)
  p <- length(cn)
  N <- sum(vapply(dims, `[[`, 0, "rows"))
  K <- sum(vapply(dims, `[[`, 0, "clusters"))
  if (N <= p) stop("the shards hold no more observations than coefficients", call. = FALSE)
  corr <- shard_correlation(code, dims, p, Rfix, lag_m)

  fold <- function(kind, beta, param = 0, dim = 0L, model = code) {
    parts <- run$call("pass", list(kind = kind, beta = beta, param = param, moment_dim = dim,
                                   family = fam$code, corr = model,
                                   threads = as.integer(control$threads %||% 1L)))
    if (kind == 3L) return(all(vapply(parts, function(m) m[1L] == 1, NA)))
    # (Every shard's sums have the layout of the model at this dimension,
    # which the finish checks against the total's length.)
    width <- vapply(parts, nrow, 0L)
    if (any(width != width[1L]))
      stop(sprintf(paste("shard %d returned %d sums per block and shard 1 %d: the workers",
                         "must run the same version of orbek"),
                   which(width != width[1L])[1L], width[width != width[1L]][1L], width[1L]),
           call. = FALSE)
    total <- numeric(width[1L])
    for (m in parts) for (b in seq_len(ncol(m))) total <- total + m[, b]
    total
  }
  # (The pass that tests a step's means; the engine answers at once for a
  # family without a region test.)
  needs_valid <- fam$link %in% c("inverse", "sqrt", "1/mu^2") || fam$variance != "constant"

  beta <- if (is.null(start)) shard_start(fold, fam, p, cn, control, needs_valid, run)
          else check_start(start, cn)
  fit <- shard_iterate(fold, beta, fam, code, control, scale.fix, N, p, needs_valid,
                       progress_reporter(verbose, started), run, corr)
  vc <- function(v) matrix(v, p, p, dimnames = list(cn, cn))
  qic <- run$call("qic", list(beta = fit$beta, family = fam))
  qsum <- list(q = 0, omega = matrix(0, p, p))
  for (s in qic) {
    qsum$q <- qsum$q + s$q
    qsum$omega <- qsum$omega + s$omega
  }
  out <- list(coefficients = stats::setNames(fit$beta, cn),
              robust.vcov = vc(fit$robust), naive.vcov = vc(fit$naive),
              scale = fit$scale, alpha = fit_alpha(fit$alpha, code, NULL, corr$lt),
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
              residual.rescale = 1, shards = n_shards, shard.sums = qsum,
              warnings = character())
  if (code %in% c(corstr_time_matrix, corstr_lagged))
    out$times.seen <- sort(unique(unlist(lapply(dims, function(x) x$times$seen))))
  if (code %in% corstr_lagged) {
    out[c("M", "time.span", "time.step")] <- list(corr$a0, corr$lt$largest, corr$lt$step)
    if (is_corstr(code, "nonstationary")) out$time.origin <- corr$lt$origin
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
  out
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
# moment sums (orbek_shard_moments), as the fit in memory finds it.
shard_iterate <- function(fold, beta, fam, code, control, scale.fix, N, p, needs_valid,
                          progress, run, corr = list(dim = 0L, a0 = 0)) {
  tol <- control$tol
  threshold <- tol
  conv <- 1
  iter <- 0L
  scale <- 0
  alpha <- 0
  param <- 0
  rec <- NULL
  beta_cov <- beta
  pp <- p * p
  while (conv > threshold && iter < control$maxit) {
    t0 <- proc.time()[["elapsed"]]
    r <- fold(0L, beta, dim = corr$dim, model = code)
    # (scale.fix: the correlation is estimated with the scale's estimate;
    # the fit reports, and its naive covariance uses, the scale 1.)
    scale <- r[1L] / (as.double(N) - as.double(p))
    param <- .Call(orbek_shard_moments, r[-1L],
                   list(corr_model = as.integer(code), moment_dim = as.integer(corr$dim),
                        scale = scale, p = as.integer(p), alpha_start = as.double(corr$a0)))
    alpha <- param[1L]
    iter <- iter + 1L
    rec <- fold(1L, beta, param, model = code)
    step <- .Call(orbek_shard_finish, rec, list(p = p, family = fam$code, scale = scale,
                                                Q = 0, N = as.double(N), covariances = FALSE))
    delta <- step$step
    conv <- max(abs(delta))
    beta_cov <- beta
    nxt <- beta + delta
    if (needs_valid && !fold(3L, nxt)) {
      k <- 0L
      while (k < 30L && !fold(3L, nxt)) {
        nxt <- 0.5 * (nxt + beta)
        k <- k + 1L
      }
      if (!fold(3L, nxt))
        stop("the fit over shards cannot keep the means inside the family's range",
             call. = FALSE)
      conv <- max(abs(nxt - beta))
    }
    beta <- nxt
    size <- max(abs(beta))
    threshold <- if (size > 0) tol * size else tol
    if (!is.null(progress))
      progress(iter, proc.time()[["elapsed"]] - t0, alpha, conv, threshold)
  }
  Q <- if (iter > 0L) fold(2L, beta_cov)[1L] else 0
  if (is.null(rec)) stop("the fit over shards made no iteration (control$maxit)", call. = FALSE)
  if (scale.fix) scale <- 1
  out <- .Call(orbek_shard_finish, rec, list(p = p, family = fam$code, scale = scale, Q = Q,
                                             N = as.double(N), covariances = TRUE))
  list(beta = beta, beta_cov = beta_cov, scale = scale, alpha = param, iterations = iter,
       converged = conv <= threshold, naive = out$naive, robust = out$robust,
       info_crit = out$info_crit, quad = rec[2L * pp + p + 1L],
       information_pivot = out$information_pivot)
}

# The default start over shards: the independence fit (the glm() fit)
# from the mean response through the intercept, itself over the shards.
shard_start <- function(fold, fam, p, cn, control, needs_valid, run) {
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
  fit <- shard_iterate(fold, b, fam, 1L, ctl, FALSE, 1e300, p, needs_valid, NULL, run)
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
# The work of a shard, run where the shard lives.  `store` is the
# environment that keeps a resident shard's columns between passes.

shard_store <- new.env(parent = emptyenv())

shard_work <- function(what, arg, source, i, key) {
  if (what == "describe") return(shard_describe(arg, shard_frame(source, i), i))
  if (what == "load") {
    cols <- shard_columns(arg, shard_frame(source, i), i)
    if (!is.null(key)) assign(key, cols, envir = shard_store)
    sizes <- tabulate(cols$id)
    return(list(colnames = colnames(cols$x), rows = nrow(cols$x), clusters = cols$clusters,
                terms = cols$terms, contrasts = cols$contrasts, assign = cols$assign,
                sizes = range(sizes), offset = any(cols$offset != 0),
                data = c(nrow(cols$x), cols$clusters, sum(cols$y), sum(cols$prior),
                         sum(as.double(sizes)^2)),
                columns = colSums(cols$x), times = cols$time_checks))
  }
  cols <- if (!is.null(key) && exists(key, envir = shard_store, inherits = FALSE))
    get(key, envir = shard_store)
  else shard_columns(arg$plan, shard_frame(source, i), i)
  switch(what,
    pass = .Call(orbek_shard_pass, cols[c("x", "y", "id", "times", "weights", "offset")],
                 list(family = as.integer(arg$family), corr_model = as.integer(arg$corr),
                      beta = as.double(arg$beta), param = as.double(arg$param),
                      moment_dim = as.integer(arg$moment_dim %||% 0L), threads = arg$threads),
                 as.integer(arg$kind)),
    mean = c(sum(cols$prior), sum(cols$prior * cols$y)),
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
  list(x = x, y = as.double(resp$y[keep]), id = as.double(runs),
       times = as.double(tms$time), weights = as.double(1 / prior[keep]),
       offset = as.double(off[keep]), prior = prior[keep], clusters = max(runs),
       terms = mt, contrasts = contrasts, assign = assign, time_checks = tms[-1L])
}

# ---------------------------------------------------------------------------
# Where the passes run: `call(what, arg)` runs shard_work on every shard and
# returns the results in shard order.  On a cluster each worker runs its
# shards in one call; a worker that fails names its shards.

shard_runner <- function(shards) {
  n <- length(shards$sources)
  shard_counter$n <- shard_counter$n + 1L
  key <- sprintf("fit%d_%d", Sys.getpid(), shard_counter$n)
  cl <- shards$cluster
  if (is.null(cl)) {
    plan <- NULL
    return(list(
      call = function(what, arg) {
        if (what %in% c("describe", "load")) plan <<- arg
        else arg <- c(arg, list(plan = plan))
        lapply(seq_len(n), function(i) shard_work(what, arg, shards$sources[[i]], i, NULL))
      },
      close = function() invisible()))
  }
  tag <- cluster_tag(cl)
  if (tag %in% shard_counter$out_of_step)
    stop(paste("the cluster is out of step since a fit over shards on it failed or was",
               "interrupted: restart it (parallel::stopCluster(), parallel::makeCluster())"),
         call. = FALSE)
  held <- split(seq_len(n), factor(shards$worker, levels = seq_along(cl)))
  sources_of <- lapply(held, function(ix) shards$sources[ix])
  list(
    call = function(what, arg) {
      load <- what %in% c("describe", "load")
      # (One bundle per worker: its shards' sources go to it alone, and the
      # function sent is the namespace's, not a closure over the driver's data.)
      bundles <- lapply(seq_along(cl), function(w)
        list(what = what, arg = arg,
             sources = if (load) sources_of[[w]] else vector("list", length(held[[w]])),
             index = held[[w]], key = key))
      # (A pass that does not come back whole, by an error or a user
      # interrupt, may leave answers in the workers' connections that the
      # next call would read: the cluster is marked out of step.)
      whole <- FALSE
      on.exit(if (!whole) shard_counter$out_of_step <- union(shard_counter$out_of_step, tag))
      res <- tryCatch(parallel::clusterApply(cl, bundles, orbek_shard_serve),
                      error = function(e) shard_failure(cl, held, e))
      whole <- TRUE
      out <- vector("list", n)
      for (w in seq_along(cl)) out[held[[w]]] <- res[[w]]
      out
    },
    close = function() {
      for (w in seq_along(cl))
        tryCatch(parallel::clusterCall(cl[w], orbek_shard_forget, key), error = function(e) NULL)
    })
}

shard_counter <- new.env(parent = emptyenv())
shard_counter$n <- 0L
shard_counter$out_of_step <- character()

# A cluster's identity: its nodes' connections (PSOCK) or ranks (MPI).
cluster_tag <- function(cl) {
  paste(vapply(cl, function(node) {
    id <- if (!is.null(node$con)) attr(node$con, "conn_id")
    if (!is.null(id)) format(id) else paste(class(node)[1L], node$rank %||% "")
  }, ""), collapse = " ")
}

# The shards of one worker, run there (the sources NULL where they are
# resident).
orbek_shard_serve <- function(bundle) {
  lapply(seq_along(bundle$index), function(j)
    shard_work(bundle$what, bundle$arg, bundle$sources[[j]], bundle$index[[j]],
               paste0(bundle$key, "_", bundle$index[[j]])))
}

# Drops a fit's resident shards from a worker.
orbek_shard_forget <- function(key) {
  rm(list = grep(paste0("^", key, "_"), ls(shard_store), value = TRUE), envir = shard_store)
  invisible()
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
