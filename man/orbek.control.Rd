\name{orbek.control}
\alias{orbek.control}
\title{Settings of an orbek Fit}
\description{
  The settings of the Fisher scoring iterations of \code{\link{orbek}} and
  of the root search that finds the correlation parameter of the
  first-order Markov models (\code{"ar1"}, \code{"ar1.gaussian"},
  \code{"ar1.quadratic"}) and of the equicorrelation models
  (\code{"equicorrelation"}, \code{"equicorrelation.raw"}).
}
\usage{
orbek.control(maxit = 25, tol = 1e-8, grid = NULL, grid.n = NULL,
              secant.step = NULL, secant.tol = NULL, secant.gate = NULL,
              threads = NULL, search = "bracket")
}
\arguments{
  \item{maxit}{the largest number of scoring iterations, a whole number
    \eqn{\ge 1}{>= 1}.}
  \item{tol}{the convergence tolerance, in (0, 1), relative to the size of
    the coefficients: the iterations stop when the largest absolute change
    of a coefficient in the last step is at most \code{tol} times the
    largest absolute coefficient after it (\code{tol} itself when every
    coefficient is 0).  Multiplying a Gaussian response by any constant
    therefore leaves the number of iterations unchanged.}
  \item{grid}{\code{c(lo, hi)}: the grid scanned by the root search.  Its points must lie inside (-1, 1), where a working
    correlation can be positive definite: \code{lo} inside (-1, 1) and
    \code{hi} in [-1, 1] (for \code{"ar1.quadratic"} the searched value
    \eqn{a} gives the correlation \eqn{2a/(a^2+1)}{2a / (a^2 + 1)}, which
    takes every value once for \eqn{a} in (-1, 1)).  The points are \code{lo}, \code{lo + d}, \dots,
    \code{lo + (grid.n - 1) d} with \code{d = (hi - lo) / grid.n}
    (\code{hi} itself is not visited).  By default the grid covers the
    range \eqn{(L, U)}{(L, U)} of the model's parameter in which its working
    correlation is positive definite (see Details).}
  \item{grid.n}{the number of grid points, a whole number from 1 to 10000
    (each point costs one evaluation of the estimating function, a pass
    over the data, on every iteration);
    default 49.}
  \item{secant.step}{\code{search = "secant"} only: the distance of the
    second starting point of the secant steps from the grid point, not 0
    and less than 1 in size; default 0.01.}
  \item{secant.tol}{\code{search = "secant"} only: the tolerance of the
    secant steps, positive: they stop
    when both the last change of the parameter and the last value of the
    estimating function are at most \code{secant.tol} in size.  By default
    it follows the size of the residuals: \eqn{b \max(1, S)}{b max(1, S)}
    with \eqn{S} the sum of the squared residuals that the engine receives
    at the starting coefficients, \eqn{b = 10^{-10}}{b = 1e-10} for the
    Markov models and \eqn{b = 10^{-8}}{b = 1e-8} for the equicorrelation
    models (whose estimating function has derivatives by forward
    differences, and so more rounding noise).}
  \item{secant.gate}{\code{search = "secant"} only: \code{TRUE} (the
    default) to make secant steps; \code{FALSE} to keep the best grid
    point, moved by \code{secant.step}.}
  \item{threads}{the number of threads of the native fit, a whole number
    \eqn{\ge 1}{>= 1}.  \code{NULL} (the default) takes
    \code{getOption("orbek.threads")} if set; otherwise 1 inside a worker
    of package \pkg{parallel} (a process forked by \code{mclapply} or
    \code{mcparallel}, a node of a PSOCK or fork cluster), else the
    environment variable \env{OMP_NUM_THREADS} if set, else half the
    processors available to R (at least one); in either case no more than
    the processors and \env{OMP_THREAD_LIMIT}, and no more than 2 when
    \env{_R_CHECK_LIMIT_CORES_} is set (as \command{R CMD check --as-cran}
    sets it).  A larger request is cut down to the processors with a
    message.  The results are the same to the last bit on any number of
    threads.}
  \item{search}{how the root is found: \code{"bracket"} (the default)
    looks for a change of sign of the estimating function over the grid's
    points and further points toward both ends of its range, and finds the
    root between the two points of that change by Brent's method;
    \code{"secant"} keeps the grid point where the estimating function is
    smallest in size (below \eqn{10^5}{1e5}) and makes secant steps from
    it, the search of the engine's \code{.C} entry.  See Details.}
}
\details{
  The root-search settings are read only by the five models whose
  parameter is the root of an estimating function; the other models
  ignore them.  Left at \code{NULL}, each is filled in by
  \code{\link{orbek}} with the default of the model on the data; the
  fitted object's \code{control} holds the values used.

  The default grid consists of the \code{grid.n} interior points of
  \code{grid.n + 1} equal parts of the admissible range \eqn{(L, U)}{(L,
  U)}: \eqn{d = (U - L)/(n + 1)}{d = (U - L) / (n + 1)},
  \code{lo} \eqn{= L + d}{= L + d}, \code{hi} \eqn{= U}, so that its points
  keep a spacing \eqn{d} away from both ends, where the working correlation
  is singular.  With the default 49 points these are the points of a
  spacing of 1/50 of the range:
  \describe{
    \item{\code{"equicorrelation"}, \code{"equicorrelation.raw"}}{\eqn{L =
      -1/(n_{max} - 1)}{L = -1/(n_max - 1)}, \eqn{n_{max}}{n_max} the largest
      cluster, and \eqn{U = 1}: negative correlations are found without
      setting \code{grid}.}
    \item{\code{"ar1"}, \code{"ar1.gaussian"}, \code{"ar1.quadratic"}}{the
      searched parameter is the correlation at a lag of the smallest time
      gap (\code{alpha.step} of \code{\link{orbek}}; for
      \code{"ar1.quadratic"} the value \eqn{a} whose \eqn{2a/(a^2+1)} is that
      correlation): \eqn{(-1, 1)} when every gap of \code{time} is a whole
      multiple of the smallest gap, so that \eqn{a^d} is defined for
      \eqn{a < 0}; otherwise \eqn{(0, 1)} (the points 0.02, 0.04, \dots,
      0.98), and a \code{grid} that visits negative values stops with an
      error.}
  }
  The grid of a model that does not search is that of \eqn{(0, 1)}, and is
  not used.

  The bracketing search (\code{search = "bracket"}) evaluates the
  estimating function at the grid's points and at the points that approach
  both ends of its range at \eqn{10^{-2}, \dots, 10^{-10}}{1e-2, ...,
  1e-10} of its width (67 points by default), and keeps the pairs of
  neighbouring points where its sign changes (points where it is not a
  number are passed over).  It takes a change from negative to positive,
  where the function increases as an estimating function does at its root,
  in preference to one from positive to negative, and among them the one
  nearest the parameter of the previous iteration; Brent's method then
  finds the root between the two points to within \eqn{2\epsilon|a| +
  5\times 10^{-15}}{2 eps |a| + 5e-15}; a change of sign across a pole
  (where the function is infinite, as at a singular working correlation
  outside the admissible range) is passed over for the next.  Only signs are compared, so the
  result does not depend on the scale of the response or on the number of
  clusters, and roots near the ends of the range are found: a lag-one
  correlation of 0.999, or the per-day correlation of weekly visits with
  one visit a day after another.  For the Markov models the range is
  \eqn{(-1, 1)} whenever the gaps of \code{time} are whole multiples of
  the smallest gap (also for \code{"ar1.gaussian"} and for gaps of several
  lengths, where the secant search keeps to \eqn{(0, 1)}, since its scan
  for the smallest value can settle on a local extremum below 0).  When
  the function has the same sign at every point, there is no root in the
  range (the estimating function of \code{"equicorrelation"} may have none
  for correlations near 1), and the fit stops with an error that gives the
  function's values at the ends of the scan, the side on which a root
  would lie, and what to try.

  The secant search (\code{search = "secant"}) keeps the first point
  where the estimating function is smallest in size, provided it is below
  \eqn{10^5}{1e5} (else it starts from 0), and makes secant steps from it
  and a point \code{secant.step} away.  The secant steps are not bounded
  to the grid.  How the points are scanned is described in \code{\link{orbek-internals}}.

  With several threads, the passes over the clusters and the grid of the
  root search are shared among them; each cluster's and each grid point's
  terms are added in the same order as on one thread, so the fit does not
  depend on \code{threads}; so are the front end's passes over the design
  matrix (its cross-products, and filling it for a formula of numeric
  variables alone), each sum in the order of one thread.  A fit uses no more threads than the
  processors that other runnable processes leave free when it starts (on
  Linux, where the system counts them): a thread that shares its processor
  with a busy process holds up the others, and can make the fit slower than
  on one thread.  A process forked from R runs its fits on one thread
  whatever \code{threads} says: the OpenMP runtime of a forked child cannot
  use its parent's threads.  A package built without OpenMP support runs on
  one thread whatever \code{threads} says.
}
\value{
  A list with elements \code{maxit}, \code{tol}, \code{grid}, \code{grid.n},
  \code{secant.step}, \code{secant.tol}, \code{secant.gate},
  \code{threads} and \code{search}, the root-search settings \code{NULL}
  where not given.  Invalid values stop
  with an error that names the setting.
}
\seealso{\code{\link{orbek}}}
\examples{
data(lungtrial)
str(orbek.control())
fit <- orbek(fev1 ~ treat * visit, data = lungtrial, id = id,
             corstr = "ar1", time = visit,
             control = orbek.control(grid = c(-0.5, 0.95), grid.n = 30))
fit$control
}
\keyword{models}
