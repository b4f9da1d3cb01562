# shard_search.R -- the root-search models (the first-order Markov and the
# equicorrelation models) over shards of the data: their time unit, the
# rescaling of their residuals, and their correlation step.
#
# The correlation step is the in-memory fit's own search (bracket_search or
# secant_search, src/correlation/rootsearch.cpp), run natively by
# .Call(orbek_shard_search) on an estimating function whose evaluations it
# asks of R: evaluate(kind, alphas, scale) runs one pass over the shards
# (.Call(orbek_shard_pass) of kind 4, the values of U at the alphas, or 5,
# the sums of one whole evaluation) and adds their block sums block after
# block, shard after shard; or, once per search of a Markov model, of kind
# 6, the statistics of its screening values, joined by screen_join().  The
# blocks are those of the in-memory fit (1024 clusters), so shards of whole
# blocks give its bits: the same screening values, the same values at the
# same points, hence the same scan, bracket and Brent steps.

# The time unit of a Markov model over shards, as markov_time() finds it on
# the concatenated data: the smallest gap of all shards, then on every shard
# whether its gaps are whole numbers of that step.  NULL for the models that
# read no times.
shard_time_unit <- function(run, plan, key) {
  if (!(plan$code %in% corstr_markov)) return(NULL)
  first <- run$call("gaps", list(plan = plan, key = key, step = NULL))
  mins <- unlist(lapply(first, `[[`, "min"))
  if (!length(mins) || all(vapply(first, `[[`, NA, "unit")))
    return(list(step = 1, whole = TRUE, unit = TRUE, exact = TRUE, example = "", plain = TRUE))
  step <- min(mins)
  second <- run$call("gaps", list(plan = plan, key = key, step = step))
  whole <- all(vapply(second, `[[`, NA, "whole"))
  examples <- vapply(second, `[[`, "", "example")
  list(step = step, whole = whole, exact = all(vapply(second, `[[`, NA, "exact")),
       unit = whole && all(vapply(second, `[[`, NA, "unit")),
       example = c(examples[nzchar(examples)], "")[1L], plain = FALSE)
}

# A shard's part of shard_time_unit(): its smallest gap and whether all its
# gaps are one (step NULL; no gaps: min NULL), or with the step its
# markov_units().
shard_gaps <- function(cols, step) {
  tm <- cols$raw_times
  index <- as.integer(cols$id)
  if (is.null(step)) {
    g <- .Call(orbek_gaps, tm, index)
    if (g[1L] == 0) return(list(min = NULL, unit = TRUE))
    return(list(min = if (g[3L] == 1) 1 else min(markov_gaps(tm, index)), unit = g[3L] == 1))
  }
  gaps <- markov_gaps(tm, index)
  if (!length(gaps)) return(list(whole = TRUE, exact = TRUE, unit = TRUE, example = ""))
  markov_units(tm, index, gaps, step)
}

# The engine's times of a shard: its times in the unit `tu` (markov_time()).
shard_engine_times <- function(tm, id, tu) {
  if (is.null(tu) || isTRUE(tu$plain)) return(tm)
  index <- as.integer(id)
  markov_time_column(tm, index, markov_gaps(tm, index), tu$step, tu$whole, tu$exact)
}

# The factor k of residual_rescale() and the secant search's tolerance
# (secant_tol_default()) from the shards' sums of squared Pearson residuals
# and of squared raw residuals at the start, added in shard order (in memory
# R adds them over the whole sample: the same values to rounding, and the
# same k, a power of 4, rescale_factor()).
shard_rescale <- function(run, beta, fam, code, control, scale.fix) {
  s <- run$call("start_sums", list(beta = beta, family = fam))
  se <- 0
  sr <- 0
  for (v in s) {
    se <- se + v[1L]
    sr <- sr + v[2L]
  }
  k <- if (scale.fix || !(code %in% corstr_markov || is_corstr(code, "equicorrelation"))) 1
       else rescale_factor(se)
  if (is.null(control$secant.tol)) {
    base <- if (is_corstr(code, c("equicorrelation", "equicorrelation.raw"))) 1e-8 else 1e-10
    control$secant.tol <- base * max(1, if (is_corstr(code, "equicorrelation.raw")) sr else se / k)
  }
  list(k = k, control = control)
}

# A shard's sums for shard_rescale().
shard_start_sums <- function(cols, beta, fam) {
  eta <- drop(cols$x %*% beta) + cols$offset
  mu <- fam$family$linkinv(eta)
  r <- cols$y - mu
  e <- r * sqrt(cols$prior) / sqrt(fam$family$variance(mu))
  c(sum(e^2), sum(r^2))
}

# The shards' screening statistics (pass kind 6: columns of 5 values, the
# first (within, pairs, m, 0, 0), then m columns (d, S, X, Xa, n)) joined in
# shard order into one such layout: within where every shard's is, the pairs
# added, the further columns one after the other.
screen_join <- function(parts) {
  within <- all(vapply(parts, function(m) m[1L, 1L] == 1, NA))
  pairs <- 0
  for (m in parts) pairs <- pairs + m[2L, 1L]
  columns <- if (within) unlist(lapply(parts, function(m) m[, -1L])) else numeric()
  c(as.double(within), pairs, length(columns) / 5, 0, 0, columns)
}

# The correlation step of a root-search model at beta: `fold(kind, beta,
# param, scale)` folds a pass over the shards; `scale` is the iteration's
# scale, `near` the root of the last iteration.  Result: list(P, alpha,
# aux, scale, report) as orbek_shard_search gives them.
shard_root_step <- function(fold, code, control, beta, scale, near) {
  evaluate <- function(kind, alphas, scale) fold(kind, beta, alphas, scale)
  pts <- control$search.points
  settings <- list(corr_model = as.integer(code), scale = as.double(scale),
                   near = as.double(near),
                   search_points = if (!is.null(pts)) as.double(pts))
  if (is.null(pts))
    settings <- c(settings, list(grid_lo = as.double(control$grid[1L]),
                                 grid_hi = as.double(control$grid[2L]),
                                 grid_n = as.integer(control$grid.n),
                                 secant_step = as.double(control$secant.step),
                                 secant_tol = as.double(control$secant.tol),
                                 secant_gate = as.integer(control$secant.gate)))
  .Call(orbek_shard_search, settings, evaluate)
}
