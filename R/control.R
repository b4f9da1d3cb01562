# control.R -- orbek.control(): the settings of the scoring iterations and of
# the root search that finds the parameter of the first-order Markov and
# equicorrelation models.

orbek.control <- function(maxit = 25, tol = 1e-8, grid = NULL, grid.n = NULL,
                          secant.step = NULL, secant.tol = NULL,
                          secant.gate = NULL, threads = NULL) {
  arg <- function(name) sprintf("'%s' in orbek.control()", name)
  if (is.null(threads)) threads <- default_threads()
  check_whole(threads, arg("threads"), lower = 1)
  check_whole(maxit, arg("maxit"), lower = 1)
  check_real(tol, arg("tol"), positive = TRUE)
  if (tol >= 1)
    stop(sprintf("%s must be below 1 (a tolerance of 1 or more stops before the first iteration), not %s",
                 arg("tol"), format(tol)), call. = FALSE)
  if (!is.null(grid)) {
    if (!is.numeric(grid) || length(grid) != 2L || any(!is.finite(grid)))
      stop(sprintf("%s must be two finite numbers c(lo, hi), the ends of the grid", arg("grid")),
           call. = FALSE)
    if (grid[1L] == grid[2L])
      stop(sprintf("%s must have two different ends, not %s twice", arg("grid"),
                   format(grid[1L])), call. = FALSE)
    grid <- as.double(grid)
  }
  if (!is.null(grid.n)) {
    check_whole(grid.n, arg("grid.n"), lower = 1)
    # Each grid point costs one evaluation of the estimating function (a pass
    # over the data) on every iteration.
    if (grid.n > 10000)
      stop(sprintf(paste("%s must be at most 10000, not %s: each grid point is one evaluation",
                         "of the estimating function on every iteration, and the secant",
                         "steps refine the best point"), arg("grid.n"), format(grid.n)),
           call. = FALSE)
  }
  if (!is.null(secant.step)) {
    check_real(secant.step, arg("secant.step"))
    if (secant.step == 0)
      stop(sprintf("%s must not be 0: the secant method needs two different starting points",
                   arg("secant.step")), call. = FALSE)
    if (abs(secant.step) >= 1)
      stop(sprintf(paste("%s must be less than 1 in size, not %s: the second secant point",
                         "lies this far from the grid point, and the correlation parameter",
                         "lies in (-1, 1)"), arg("secant.step"), format(secant.step)),
           call. = FALSE)
  }
  if (!is.null(secant.tol)) check_real(secant.tol, arg("secant.tol"), positive = TRUE)
  if (!is.null(secant.gate)) {
    ok <- length(secant.gate) == 1L && !is.na(secant.gate) &&
      (is.logical(secant.gate) ||
         (is.numeric(secant.gate) && secant.gate %in% c(0, 1)))
    if (!ok)
      stop(sprintf("%s must be TRUE (make secant steps) or FALSE (keep the grid point)",
                   arg("secant.gate")), call. = FALSE)
    secant.gate <- as.logical(secant.gate)
  }
  list(maxit = as.integer(maxit), tol = as.double(tol), grid = grid,
       grid.n = if (!is.null(grid.n)) as.integer(grid.n),
       secant.step = if (!is.null(secant.step)) as.double(secant.step),
       secant.tol = if (!is.null(secant.tol)) as.double(secant.tol),
       secant.gate = secant.gate, threads = as.integer(threads))
}

# Default number of threads of the native fit: the option "orbek.threads"
# if set; else OMP_NUM_THREADS if set, else half the processors available to
# the process (at least one); never more than OpenMP's thread limit
# (OMP_THREAD_LIMIT), and at most 2 where R CMD check limits the cores of a
# check (_R_CHECK_LIMIT_CORES_ set and not "false").  A build without OpenMP
# runs on one thread whatever is asked, and its default is 1.
default_threads <- function() {
  whole <- function(v) {
    v <- suppressWarnings(as.integer(v))
    if (length(v) == 1L && !is.na(v) && v >= 1L) v else NA_integer_
  }
  opt <- whole(getOption("orbek.threads"))
  if (!is.na(opt)) return(opt)
  limits <- .Call(orbek_thread_limits)
  if (limits[3L] == 0L) return(1L)
  n <- whole(Sys.getenv("OMP_NUM_THREADS"))
  if (is.na(n)) n <- max(1L, limits[1L] %/% 2L)
  n <- min(n, limits[2L])
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && !identical(tolower(check), "false")) n <- min(n, 2L)
  as.integer(n)
}

# Defaults of the root search by correlation code.  The parameters of the
# first-order Markov models (the lag-one correlation) and of the
# equicorrelation models (the common correlation) are searched for on a grid
# inside (0, 1): lo = 0.02, d = (1 - 0.02)/49 = 0.02, so the points are 0.02,
# 0.04, ..., 0.98, away from the singular working correlation at 1.  The
# second secant point lies half a grid spacing away.  The stopping tolerance
# is set later, from the data (secant_tol_default()).  The other models do not
# search; the engine receives the same numbers and ignores them.
search_defaults <- function(code) {
  list(grid = c(0.02, 1), grid.n = 49L, secant.step = 0.01, secant.gate = TRUE)
}

# Default stopping tolerance of the secant steps.  The search stops when both
# the last change of the parameter and the last value of the estimating
# function are within the tolerance.  The estimating functions are sums over
# pairs of observations of terms quadratic in the residuals (Pearson
# residuals, or y - mu for "equicorrelation.raw"), so their values, and the
# rounding noise in them, grow with the squared residuals: an absolute
# tolerance that suits a response in litres cannot be met by the same
# response in millilitres.  The tolerance is therefore relative:
#   base * max(1, S),   S = sum of the squared residuals at the starting
#                           coefficients,
# with base 1e-10 for the first-order Markov functions and 1e-8 for the
# equicorrelation function, whose derivatives are forward differences with a
# step of 1e-6 and carry rounding noise of about 1e-9 of its terms.  Near the
# root the derivative of the functions is of the order of S, so the parameter
# is found to about `base`.
secant_tol_default <- function(code, resid) {
  base <- if (code %in% c(7L, 8L)) 1e-8 else 1e-10
  base * max(1, sum(resid^2))
}

# The control list of one fit: the user's settings, the defaults of the model
# where the user gave none.
resolve_control <- function(control, code) {
  if (!is.list(control))
    stop("'control' must be a list, as made by orbek.control()", call. = FALSE)
  known <- names(formals(orbek.control))
  if (length(control) && (is.null(names(control)) || any(!nzchar(names(control)))))
    stop(sprintf("'control' must be a named list with elements among %s",
                 paste(known, collapse = ", ")), call. = FALSE)
  unknown <- setdiff(names(control), known)
  if (length(unknown))
    stop(sprintf("'control' has unknown element(s) %s; orbek.control() takes %s",
                 paste(unknown, collapse = ", "), paste(known, collapse = ", ")),
         call. = FALSE)
  control <- do.call(orbek.control, control)
  check_grid(control$grid, code)
  defaults <- search_defaults(code)
  for (name in names(defaults))
    if (is.null(control[[name]])) control[[name]] <- defaults[[name]]
  control
}

check_whole <- function(x, what, lower) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) ||
      x < lower || x > .Machine$integer.max)
    stop(sprintf("%s must be a whole number of at least %d, not %s", what, lower,
                 deparse1(x)), call. = FALSE)
}

check_real <- function(x, what, positive = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || (positive && x <= 0))
    stop(sprintf("%s must be a %sfinite number, not %s", what,
                 if (positive) "positive " else "", deparse1(x)), call. = FALSE)
}
