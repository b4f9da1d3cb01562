# control.R -- orbek.control(): the settings of the scoring iterations and of
# the root search that finds the parameter of the first-order Markov and
# equicorrelation models.

orbek.control <- function(maxit = 25, tol = 1e-8, grid = NULL, grid.n = NULL,
                          secant.step = NULL, secant.tol = NULL,
                          secant.gate = NULL, threads = NULL, search = "bracket") {
  arg <- function(name) sprintf("'%s' in orbek.control()", name)
  if (!is.character(search) || length(search) != 1L || !(search %in% c("bracket", "secant")))
    stop(sprintf(paste("%s must be \"bracket\" (a change of sign of the estimating function,",
                       "then Brent's method) or \"secant\" (the grid point of smallest size,",
                       "then secant steps), not %s"), arg("search"), deparse1(search)),
         call. = FALSE)
  if (is.null(threads)) threads <- default_threads()
  check_whole(threads, arg("threads"), lower = 1)
  threads <- cap_threads(threads)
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
       secant.gate = secant.gate, threads = as.integer(threads), search = search)
}

# Default number of threads of the native fit: the option "orbek.threads"
# if set; else 1 inside a worker of package parallel (in_parallel_worker()),
# where the other workers already use the processors; else OMP_NUM_THREADS
# if set, else half the processors available to the process (at least one);
# never more than the processors or OpenMP's thread limit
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
  if (limits[3L] == 0L || in_parallel_worker(limits)) return(1L)
  n <- whole(Sys.getenv("OMP_NUM_THREADS"))
  if (is.na(n)) n <- max(1L, limits[1L] %/% 2L)
  n <- min(n, limits[1L], limits[2L])
  check <- Sys.getenv("_R_CHECK_LIMIT_CORES_")
  if (nzchar(check) && !identical(tolower(check), "false")) n <- min(n, 2L)
  as.integer(n)
}

# A request for more threads than the processors available to the process
# (or than OMP_THREAD_LIMIT) is cut down to them, with a message: threads
# beyond the processors only wait for one another.
cap_threads <- function(threads) {
  limits <- .Call(orbek_thread_limits)
  if (limits[3L] == 0L) return(threads)
  cap <- min(limits[1L], limits[2L])
  if (threads <= cap) return(threads)
  message(sprintf("orbek.control(): threads = %s is more than the %d processors available; using %d",
                  format(threads), cap, cap))
  cap
}

# TRUE in a child process made by fork() (parallel::mclapply, mcparallel,
# makeForkCluster; the native library runs its fits there on one thread
# whatever is asked) and while a worker of a PSOCK or fork cluster of
# package parallel evaluates a task (its workCommand() is on the stack).
in_parallel_worker <- function(limits = .Call(orbek_thread_limits)) {
  if (limits[4L] == 1L) return(TRUE)
  if (!isNamespaceLoaded("parallel")) return(FALSE)
  ns <- asNamespace("parallel")
  if (!exists("workCommand", envir = ns, inherits = FALSE)) return(FALSE)
  work <- get("workCommand", envir = ns, inherits = FALSE)
  for (i in seq_len(sys.nframe())) if (identical(sys.function(i), work)) return(TRUE)
  FALSE
}

# Defaults of the root search.  The grid visits lo, lo + d, ..., lo + (n - 1) d
# with d = (hi - lo) / n (hi itself is not visited).  By default its n = 49
# points are the interior points of 50 equal parts of the admissible range
# (L, U) of the parameter: d = (U - L) / (n + 1), lo = L + d, hi = U, so the
# grid stays a spacing away from both ends, where the working correlation is
# singular.  For (0, 1) this is lo = 0.02, d = 0.02: the points 0.02, 0.04,
# ..., 0.98.  The second secant point lies 0.01 from the best grid point.  The
# stopping tolerance is set later, from the data (secant_tol_default()).  The
# models that do not search receive the grid of (0, 1) and ignore it.
search_defaults <- function(range = c(0, 1), grid.n = 49L) {
  d <- (range[2L] - range[1L]) / (grid.n + 1)
  list(grid = c(range[1L] + d, range[2L]), grid.n = as.integer(grid.n),
       secant.step = 0.01, secant.gate = TRUE)
}

# The range of the searched parameter that the default grid covers:
#   equicorrelation models  (-1/(n_max - 1), 1), n_max the largest cluster,
#                           the range in which the working correlation is
#                           positive definite;
#   "ar1", "ar1.quadratic"  (-1, 1) when every time gap is one time unit of
#                           the engine (markov_time()), else (0, 1);
#   "ar1.gaussian"          (0, 1).
# The grid scan keeps the point where the estimating function is smallest in
# size, which is a point next to the root only where the function is
# monotone.  With every gap one unit, U_J(a) = (a S - 2 P) / (1 - a^2)
# (S the sum of x^2 + y^2, P of x y over consecutive pairs) is increasing on
# (-1, 1), since S (1 + a^2) - 4 a P >= S (1 - |a|)^2, and U_Q is the
# derivative of (S - 2P)/(1 - a) + (S + 2P)/(1 + a) - S, a convex function.
# With gaps of several lengths the terms of even gaps decrease in a < 0, and
# U_G subtracts the increasing 2 phi a / (1 - a^2) from U_Q: these functions
# have local extrema below 0, where a scan of (-1, 1) can settle far from a
# positive root (and the secant steps then diverge).  There the default grid
# stays in (0, 1), as does that of fractional gaps, for which a^d is not
# defined at a < 0; a user grid below 0 is accepted for whole gaps.
# The other models do not search: (0, 1).
# The bracketing search (search = "bracket") looks for a change of sign, not
# for the smallest value, and is not led astray by such extrema: for the
# three Markov models it covers (-1, 1) whenever the gaps are whole multiples
# of the time step (complete_control()); this function gives the ranges of
# the secant search.
search_range <- function(code, n_max, unit_gaps) {
  if (is_corstr(code, c("equicorrelation", "equicorrelation.raw")) ||
      (is_corstr(code, c("ar1", "ar1.quadratic")) && unit_gaps))
    admissible_range(code, n_max)
  else c(0, 1)
}

# The root-search settings of one fit: the user's where given, else the
# defaults for the range of the model's parameter on these data (the grid;
# resolve_control() filled in the others and noted which settings the user
# gave).  A user grid that visits negative values is refused for a Markov
# model whose time gaps are fractional.  `tu` is the result of markov_time()
# (NULL for the other models).
complete_control <- function(control, code, n_max, tu) {
  given <- attr(control, "given")
  attr(control, "given") <- NULL
  whole <- is.null(tu) || tu$whole
  if (code %in% corstr_markov && !whole && "grid" %in% given) {
    n <- control$grid.n
    lo <- control$grid[1L]
    last <- lo + (n - 1) * (control$grid[2L] - lo) / n
    if (min(lo, last) < 0)
      stop(sprintf(paste("'grid' in orbek.control() visits %s, below 0, but corstr = \"%s\"",
                         "cannot have a negative parameter with these times: the gaps of",
                         "'time' are not all whole multiples of its smallest gap %s (%s), and",
                         "a^d is not defined for a < 0 and a fractional d; give a grid inside",
                         "(0, 1), or times whose gaps are whole multiples of one step"),
                   format(signif(min(lo, last), 4L)), corstr_names[code], format(tu$step),
                   tu$example), call. = FALSE)
  }
  bracket <- code %in% corstr_root_search && control$search == "bracket"
  range <- if ("grid" %in% given) sort(control$grid)
           else if (bracket && code %in% corstr_markov && whole) c(-1, 1)
           else search_range(code, n_max, is.null(tu) || tu$unit)
  if (!("grid" %in% given))
    control$grid <- search_defaults(range, control$grid.n)$grid
  if (bracket)
    control$search.points <- search_points(control$grid, control$grid.n, range)
  control
}

# The points of the bracketing search (search = "bracket"): the grid's points
# lo, lo + d, ..., lo + (n - 1) d, and points that approach both ends of the
# range at 10^-2, ..., 10^-10 of its width, ascending.  The estimating
# function is evaluated at every point (where its screening values do not
# already give its sign), and Brent's method refines the change of sign
# between neighbours that it finds.  The points near the ends find roots
# that the even grid cannot separate from the end: a lag-one correlation of
# 0.999 in the range (-1, 1) lies between 1 - 2e-3 and 1 - 2e-4, and the
# per-step correlation of times whose step is a seventh of their usual gap
# is the seventh root of the correlation at that gap.  No bound on the size
# of the values enters: only their signs are compared.
search_points <- function(grid, n, range) {
  lo <- grid[1L]
  even <- lo + (seq_len(n) - 1) * ((grid[2L] - lo) / n)
  w <- range[2L] - range[1L]
  near <- w * 10^-(2:10)
  pts <- sort(unique(c(even, range[1L] + near, range[2L] - near)))
  pts[(pts > range[1L] & pts < range[2L]) | pts == lo]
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
secant_tol_default <- function(code, resid, squares = sum(resid^2)) {
  base <- if (is_corstr(code, c("equicorrelation", "equicorrelation.raw"))) 1e-8 else 1e-10
  base * max(1, squares)
}

# The control list of one fit, checked: the user's settings, and where the
# user gave none the defaults of the root search for the range (0, 1); the
# attribute "given" names the settings the user gave, so that orbek() can
# set the default grid from the data (complete_control()).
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
  given <- names(control)[!vapply(control, is.null, NA)]
  defaults <- search_defaults(grid.n = if (is.null(control$grid.n)) 49L else control$grid.n)
  for (name in names(defaults))
    if (is.null(control[[name]])) control[[name]] <- defaults[[name]]
  attr(control, "given") <- given
  control
}

check_whole <- function(x, what, lower) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || x != round(x) || x < lower)
    stop(sprintf("%s must be a whole number of at least %d, not %s", what, lower,
                 deparse1(x)), call. = FALSE)
  if (x > .Machine$integer.max)
    stop(sprintf("%s must be at most %d (the largest integer), not %s", what,
                 .Machine$integer.max, deparse1(x)), call. = FALSE)
}

check_real <- function(x, what, positive = FALSE) {
  if (!is.numeric(x) || length(x) != 1L || !is.finite(x) || (positive && x <= 0))
    stop(sprintf("%s must be a %sfinite number, not %s", what,
                 if (positive) "positive " else "", deparse1(x)), call. = FALSE)
}
