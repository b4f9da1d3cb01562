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

# The correlation models whose estimator is split into additive sums; the
# root-search models (corstr_root_search) take part through their search.
corstr_shardable <- c(1L, 2L)

shard_fit <- function(call, formula, fam, code, control, shards, start, scale.fix,
                      verbose, started, na.action, env) {
  supported <- c(corstr_shardable, corstr_root_search)
  if (!code %in% supported)
    stop(sprintf(paste("corstr = \"%s\" cannot be fitted over shards; shards support %s",
                       "(fit the data in memory)"),
                 corstr_names[code], paste0("\"", corstr_names[sort(supported)], "\"",
                                            collapse = ", ")), call. = FALSE)
  # ('time' is read by the Markov models and ignored by the others, as in
  # memory.)
  for (a in c("subset", "waves", "alpha"))
    if (!is.null(call[[a]]))
      stop(sprintf("'%s' is not available for a fit over shards", a), call. = FALSE)
  n_shards <- length(shards$sources)
  plan <- list(call = call, formula = formula, na.action = na.action, env = env,
               family = fam, contrasts = eval(call$contrasts, env), code = code,
               row_times = is.null(call$time) && code %in% corstr_reads_times)
  if (is.null(call$time) && code %in% corstr_markov) note_default_times(code)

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
  # The time unit of a Markov model: the gaps of every shard.
  tu <- shard_time_unit(run, plan)
  plan$time_unit <- tu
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

  searches <- code %in% corstr_root_search
  if (searches)
    control <- complete_control(control, code, max(unlist(lapply(dims, `[[`, "sizes"))), tu)
  rescale <- 1
  fold <- function(kind, beta, param = 0, scale = 0) {
    parts <- run$call("pass", list(kind = kind, beta = beta, param = param, scale = scale,
                                   rescale = rescale, family = fam$code, corr = code,
                                   threads = as.integer(control$threads %||% 1L)))
    if (kind == 3L) return(all(vapply(parts, function(m) m[1L] == 1, NA)))
    total <- numeric(nrow(parts[[1L]]))
    for (m in parts) for (b in seq_len(ncol(m))) total <- total + m[, b]
    total
  }
  # (The pass that tests a step's means; the engine answers at once for a
  # family without a region test.)
  needs_valid <- fam$link %in% c("inverse", "sqrt", "1/mu^2") || fam$variance != "constant"

  beta <- if (is.null(start)) shard_start(fold, fam, p, cn, control, needs_valid, run)
          else check_start(start, cn)
  search <- NULL
  if (searches) {
    rs <- shard_rescale(run, beta, fam, code, control, scale.fix)
    rescale <- rs$k
    control <- rs$control
    search <- function(beta, scale, near) shard_root_step(fold, code, control, beta, scale, near)
  }
  fit <- shard_iterate(fold, beta, fam, code, control, scale.fix, N, p, needs_valid,
                       progress_reporter(verbose, started), run, search)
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
              scale = fit$scale, alpha = fit$alpha, iterations = fit$iterations,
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
  if (searches) {
    out$alpha <- if (!is.null(tu)) markov_alpha(fit$alpha, tu$step) else fit$alpha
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

# The scoring loop of the in-memory fit (run_fit), its sums folded from
# the shards.
shard_iterate <- function(fold, beta, fam, code, control, scale.fix, N, p, needs_valid,
                          progress, run, search = NULL) {
  tol <- control$tol
  threshold <- tol
  conv <- 1
  iter <- 0L
  scale <- 0
  alpha <- 0
  near <- 0
  aux <- c(0, 0, 0)
  status <- list(secant_limit = 0L, grid_miss = 0L, no_root = 0L, no_root_scan = numeric(5))
  rec <- NULL
  beta_cov <- beta
  pp <- p * p
  # (A step that is not a number, after a search without a root, ends the
  # loop, as in run_fit.)
  while (isTRUE(conv > threshold) && iter < control$maxit) {
    t0 <- proc.time()[["elapsed"]]
    r <- fold(0L, beta)
    # (scale.fix: the correlation is estimated with the scale's estimate;
    # the fit reports, and its naive covariance uses, the scale 1.)
    scale <- r[1L] / (as.double(N) - as.double(p))
    alpha <- if (code == 2L) r[2L] / (scale * (r[3L] - p)) else 0
    if (!is.null(search)) {
      s <- search(beta, scale, near)
      alpha <- s$alpha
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
    iter <- iter + 1L
    rec <- fold(1L, beta, alpha)
    step <- .Call(orbek_shard_finish, rec, list(p = p, family = fam$code, scale = scale,
                                                Q = 0, N = as.double(N), covariances = FALSE))
    delta <- step$step
    conv <- max(abs(delta))
    beta_cov <- beta
    nxt <- beta + delta
    if (needs_valid && all(is.finite(delta)) && !fold(3L, nxt)) {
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
    threshold <- if (isTRUE(size > 0)) tol * size else tol
    if (!is.null(progress))
      progress(iter, proc.time()[["elapsed"]] - t0, alpha, conv, threshold)
  }
  Q <- if (iter > 0L) fold(2L, beta_cov)[1L] else 0
  if (is.null(rec)) stop("the fit over shards made no iteration (control$maxit)", call. = FALSE)
  if (scale.fix) scale <- 1
  out <- .Call(orbek_shard_finish, rec, list(p = p, family = fam$code, scale = scale, Q = Q,
                                             N = as.double(N), covariances = TRUE))
  list(beta = beta, beta_cov = beta_cov, scale = scale, alpha = alpha, iterations = iter,
       converged = isTRUE(conv <= threshold), naive = out$naive, robust = out$robust,
       info_crit = out$info_crit, quad = rec[2L * pp + p + 1L],
       information_pivot = out$information_pivot, aux = aux, status = status)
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
  if (what == "gaps") return(shard_gaps(shard_columns(arg, shard_frame(source, i), i), arg$step))
  if (what == "load") {
    cols <- shard_columns(arg, shard_frame(source, i), i)
    if (!is.null(key)) assign(key, cols, envir = shard_store)
    sizes <- tabulate(cols$id)
    return(list(colnames = colnames(cols$x), rows = nrow(cols$x), clusters = cols$clusters,
                terms = cols$terms, contrasts = cols$contrasts, assign = cols$assign,
                sizes = range(sizes), offset = any(cols$offset != 0),
                data = c(nrow(cols$x), cols$clusters, sum(cols$y), sum(cols$prior),
                         sum(as.double(sizes)^2)),
                columns = colSums(cols$x)))
  }
  cols <- if (!is.null(key) && exists(key, envir = shard_store, inherits = FALSE))
    get(key, envir = shard_store)
  else shard_columns(arg$plan, shard_frame(source, i), i)
  # (Variance multipliers k times the data's: residual_rescale().)
  k <- arg$rescale %||% 1
  if (k != 1) cols$weights <- k / cols$prior
  switch(what,
    pass = .Call(orbek_shard_pass, cols[c("x", "y", "id", "times", "weights", "offset")],
                 list(family = as.integer(arg$family), corr_model = as.integer(arg$corr),
                      beta = as.double(arg$beta), param = as.double(arg$param),
                      scale = as.double(arg$scale %||% 0), threads = arg$threads),
                 as.integer(arg$kind)),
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

# A shard's model frame, as orbek() builds it from the data.
shard_model_frame <- function(plan, d, i) {
  call <- plan$call
  call$data <- d
  code <- plan$code %||% 1L
  tryCatch(model_frame(call, plan$formula, plan$na.action, environment(),
                       keep_time_na = !(code %in% corstr_reads_times),
                       row_times = isTRUE(plan$row_times)),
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
  list(levels = levels, first_id = idv[1L], last_id = idv[length(idv)])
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
  # The times of a Markov model, checked as in memory on all rows.
  tm <- NULL
  if ((plan$code %||% 1L) %in% corstr_markov) {
    all_runs <- cumsum(c(TRUE, idv[-1L] != idv[-length(idv)]))
    firsts <- which(!duplicated(all_runs))
    tm <- tryCatch({
      t0 <- times_of(mf)
      check_times(t0, list(index = all_runs, names = as.character(idv[firsts]),
                           sizes = tabulate(all_runs)), plan$code,
                  arg = if (is.null(attr(t0, "arg"))) "time" else "waves")
    }, error = fail)
  }
  keep <- prior > 0
  idv <- idv[keep]
  runs <- cumsum(c(TRUE, idv[-1L] != idv[-length(idv)]))
  raw_times <- if (!is.null(tm)) as.double(tm[keep])
  # (The design without row names: a resident shard keeps no string per row.)
  x <- x[keep, , drop = FALSE]
  dimnames(x) <- list(NULL, colnames(x))
  list(x = x, y = as.double(resp$y[keep]), id = as.double(runs),
       times = if (is.null(raw_times)) numeric(sum(keep))
               else shard_engine_times(raw_times, runs, plan$time_unit),
       raw_times = raw_times, weights = as.double(1 / prior[keep]),
       offset = as.double(off[keep]), prior = prior[keep], clusters = max(runs),
       terms = mt, contrasts = contrasts, assign = assign)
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
        if (what %in% c("describe", "gaps", "load")) plan <<- arg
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
      load <- what %in% c("describe", "gaps", "load")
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
