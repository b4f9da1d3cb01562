# engine.R -- the native calls of the front end.
#
# A fit runs through the .Call entry orbek_fit, which reads R's vectors in
# place (the design matrix stays column-major, as R stores it) and returns
# the outputs of the .C entry orbek_engine -- the same fit, bit for bit --
# together with how the fit ended.  The inputs are checked by orbek() before
# this call.
#
# Conversions made here:
#   cluster    cluster numbers 1, 2, ... (contiguous runs): integers, read by
#              the fit as they are, or doubles;
#   offset     NULL: no offset (the engine adds 0);
#   var_mult   the engine's per-observation multiplier of the variance
#              function, the reciprocal of glm()'s prior weight;
#   alpha_out  n_alpha_out elements: 1, or T * T for the unstructured model;
#   secant.gate  TRUE/FALSE -> 1/0;
#   theta      the negative binomial's theta (read for family codes 46-48).
#
# The result has the names of orbek_engine's outputs (beta_out, alpha_out,
# scale_out, naive_var_out, robust_var_out, max_iter = the iterations made,
# ee_out_1..3, quad_form_out, info_crit_out, n_coef), plus
#   beta_cov  the coefficients at which the covariances were formed (before
#             the last step);
#   status    list(step, threshold, converged, secant_limit, grid_miss,
#             halvings, halved_last, halving_failed, no_root, no_root_scan,
#             iter_seconds, iter_alpha, information_pivot, corr_seconds);
#             corr_seconds: the seconds of the correlation steps; no_root counts
#             the bracketing searches
#             without a change of sign, and no_root_scan is the last one's
#             c(lowest point, U there, highest point, U there, changes of
#             sign across poles).
# The fit runs on control$threads threads or fewer: no more than the
# processors that other tasks leave free when it starts, unless
# control$exact.threads is TRUE (tests that compare results on given numbers
# of threads).
# control$search.points (NULL: the engine's secant search): the ascending
# points of the bracketing search (search_points()).
# fixed_scale: a scale fixed by the user (NULL: none); the correlation step
# still divides by the scale estimated from the data (fix_scale = TRUE would
# give it the scale 1), and only the reported scale and the naive covariance
# take the fixed value.
# coefficients_only = TRUE: a fit whose only use is its coefficients (a
# start); its covariances and information criterion are NaN.
# progress: NULL, or a function(iteration, seconds, alpha, step, threshold)
# that the engine calls at the end of every iteration (progress.R).
# start: NULL, or the start of the fit in the same call: list(fit, max_iter,
# tol, lo, hi, eta_rule) (engine_region()); with fit = TRUE beta_start is
# where the engine's independence fit for the start begins (max_iter and
# tol its limits), else the start itself, whose means must lie in the
# region.  The result's `start` is list(beta, ok, squares): the start, whether
# it passed (else the result holds nothing more: no fit was made), and the
# sum of the squared Pearson residuals there.
# outputs: 1 for the linear predictors at the final coefficients (`eta`),
# 2 also y - eta (`resid`, identity links), named by row_names.
# A user interrupt during the fit is signalled here as a condition of class
# "interrupt", and an error that R raised at the native code's interrupt
# check as that error, after the native code has released everything.
run_engine <- function(x, y, cluster, time, beta_start, alpha_start, n_alpha_out,
                       var_mult, offset, family_code, corr_code, control,
                       fix_scale, progress = NULL, relative_tol = FALSE,
                       coefficients_only = FALSE, fixed_scale = NULL, theta = NA_real_,
                       start = NULL, outputs = 0L, row_names = NULL) {
  storage.mode(x) <- "double"
  dbl <- function(v) if (is.double(v)) v else as.double(v)
  data <- list(x = x, y = dbl(y), id = if (is.integer(cluster)) cluster else dbl(cluster),
               times = dbl(time), weights = if (!is.null(var_mult)) dbl(var_mult),
               offset = if (!is.null(offset)) dbl(offset))
  settings <- list(beta_start = as.double(beta_start),
                   alpha_start = as.double(alpha_start),
                   max_iter = as.integer(control$maxit), tol = as.double(control$tol),
                   family = as.integer(family_code), theta = as.double(theta),
                   corr_model = as.integer(corr_code),
                   secant_tol = as.double(control$secant.tol),
                   secant_gate = as.integer(control$secant.gate),
                   verbose = 0L,
                   grid_lo = as.double(control$grid[1L]),
                   grid_hi = as.double(control$grid[2L]),
                   grid_n = as.integer(control$grid.n),
                   secant_step = as.double(control$secant.step),
                   fix_scale = as.integer(fix_scale),
                   fixed_scale = if (!is.null(fixed_scale)) as.double(fixed_scale),
                   search_points = if (!is.null(control$search.points))
                     as.double(control$search.points),
                   relative_tol = isTRUE(relative_tol), progress = progress,
                   coefficients_only = isTRUE(coefficients_only),
                   threads = as.integer(if (is.null(control$threads)) 1L
                                        else control$threads),
                   exact_threads = isTRUE(control$exact.threads),
                   start = start, outputs = as.integer(outputs), row_names = row_names)
  out <- tryCatch(.Call(orbek_fit, data, settings, as.integer(n_alpha_out)),
                  error = function(e)
                    stop(sprintf("the fitting engine failed: %s", conditionMessage(e)),
                         call. = FALSE))
  if (isTRUE(out$interrupted)) signal_interrupt("the fit", out$condition)
  start_out <- if (!is.null(start))
    list(beta = out$start_beta, ok = out$start_info[1L] == 1, squares = out$start_info[2L])
  if (!is.null(start) && !start_out$ok) return(list(start = start_out))
  sc <- out$scalars
  iters <- out$counts[1L]
  keep <- seq_len(iters)
  list(beta_out = out$beta_out, beta_cov = out$beta_cov, alpha_out = out$alpha_out,
       scale_out = sc[1L], naive_var_out = out$naive_var_out,
       robust_var_out = out$robust_var_out, max_iter = iters,
       ee_out_1 = sc[2L], ee_out_2 = sc[3L], ee_out_3 = sc[4L],
       quad_form_out = sc[5L], info_crit_out = sc[6L], n_coef = ncol(x),
       status = list(step = sc[7L], threshold = sc[8L], converged = out$flags[1L],
                     secant_limit = out$counts[2L], grid_miss = out$counts[3L],
                     halvings = out$counts[4L], halved_last = out$flags[2L],
                     halving_failed = out$flags[3L],
                     no_root = out$counts[5L], no_root_scan = out$no_root_scan,
                     iter_seconds = out$iter_seconds[keep],
                     iter_alpha = out$iter_alpha[keep],
                     information_pivot = out$counts[6L], corr_seconds = sc[10L]),
       start = start_out,
       eta = if (outputs >= 1L) out$eta, resid = if (outputs == 2L) out$resid,
       cluster_sums = if (!anyNA(out$cluster_sums)) out$cluster_sums)
}

# The condition that stopped a native computation, caught by the native code
# at its interrupt check and raised again in R once the native frames are
# gone.  An error that R raised there (an expired setTimeLimit(), for one)
# is raised as that error.  A user interrupt is signalled as an interrupt
# whose message says that `what` (e.g. "the fit") was interrupted: handlers
# established by tryCatch(..., interrupt = ) see it as they would see R's
# own, and otherwise the evaluation returns to the top level, as after R's
# own interrupt.
signal_interrupt <- function(what, condition = NULL) {
  if (inherits(condition, "error")) stop(condition)
  cond <- structure(class = c("interrupt", "condition"),
                    list(message = sprintf("%s was interrupted by the user", what), call = NULL))
  signalCondition(cond)
  cat("\n")
  invokeRestart("abort")
}

# The engine's codes and limits (orbek_native_table): the correlation codes
# with each property that the front end tests (corstr.R), and the limits
# that its messages name.  Read once, when the package loads, into the
# namespace.
engine_limits <- NULL

.onLoad <- function(libname, pkgname) {
  tab <- .Call(orbek_native_table)
  if (tab$family_count != nrow(family_table) || length(tab$corr$code) != length(corstr_names))
    stop(sprintf(paste("orbek's native library has %d family and %d correlation codes, its R",
                       "code %d and %d: reinstall the package"), tab$family_count,
                 length(tab$corr$code), nrow(family_table), length(corstr_names)), call. = FALSE)
  ns <- topenv()
  with_flag <- function(flag) tab$corr$code[tab$corr[[flag]]]
  assign("corstr_root_search", with_flag("root_search"), envir = ns)
  assign("corstr_reports_ee", with_flag("reports_ee"), envir = ns)
  assign("corstr_markov", with_flag("markov"), envir = ns)
  assign("corstr_reads_times", with_flag("reads_times"), envir = ns)
  assign("corstr_shardable", with_flag("shards"), envir = ns)
  assign("engine_limits",
         tab[c("family_count", "max_halvings", "max_secant_steps", "grid_value_cap")],
         envir = ns)
}
