\name{orbek-internals}
\alias{orbek-internals}
\title{How the Native Engine of orbek Fits a Model}
\description{
  What \code{\link{orbek}} leaves to its native C++17 engine, for readers
  who check the computations or call the engine from other code: the
  entry points and their codes, how links and variance functions are
  computed, the root search of the correlation parameter, the time unit of
  the Markov models, the engine's information criterion, and the
  components of a fit that the native passes read.  None of it changes
  what a fit means.
}
\details{
  \subsection{Entry points}{
    \code{orbek()} runs every fit through the package's \code{.Call}
    entries: one fits the model, reading R's vectors in place; one forms the
    per-cluster quantities at a fitted model (leverages, corrected scores,
    one-step deletions) for \code{\link{vcov.orbek}} and the diagnostics.
    The \code{.C} entry \code{orbek_engine} (34 arguments; found by
    \code{getNativeSymbolInfo("orbek_engine", "orbek")}) runs the same fit
    for other callers.  Given the same inputs, its results for family codes
    1 to 4 and correlation codes 1 to 8 stay the same to the last bit, on
    any number of threads; with \code{verbose} nonzero it prints
    \code{starting iter k} on the console at every iteration (the
    \code{.Call} fit reports progress through \code{\link{message}}
    instead, see \code{verbose} of \code{\link{orbek}}).
  }
  \subsection{Engine codes}{
    \code{corr.code} numbers the working-correlation models:
    \tabular{rl}{
      1 \tab \code{"independence"} \cr
      2 \tab \code{"exchangeable"} \cr
      3 \tab \code{"ar1"} \cr
      4 \tab \code{"ar1.gaussian"} \cr
      5 \tab \code{"ar1.quadratic"} \cr
      6 \tab \code{"unstructured"} \cr
      7 \tab \code{"equicorrelation"} \cr
      8 \tab \code{"equicorrelation.raw"}
    }
    \code{family.code} is the row of the engine's family table: 1 to 4 the
    canonical \code{gaussian}, \code{binomial}, \code{poisson} and
    \code{Gamma} models; 5 to 45 the five variance functions (constant,
    \eqn{\mu(1-\mu)}{mu(1 - mu)}, \eqn{\mu}{mu}, \eqn{\mu^2}{mu^2},
    \eqn{\mu^3}{mu^3}) in turn, each with every one of the nine links of \code{\link{orbek}} that codes 1 to 4 do not already give it.
  }
  \subsection{Links and variance functions in the compiled code}{
    The inverse links, their derivatives and the variance functions are
    computed in the compiled code as R's family objects compute them,
    clamped where \code{\link{make.link}} clamps them: the logit link
    bounds \eqn{e^\eta}{exp(eta)} beyond \eqn{|\eta| = 30}{|eta| = 30}, the
    probit and cauchit links bound \eqn{\eta}{eta} where the mean comes
    within machine epsilon \eqn{\epsilon}{eps} of 0 or 1, the cloglog link
    keeps the mean in \eqn{[\epsilon, 1-\epsilon]}{[eps, 1 - eps]}, the log
    link keeps the mean at least \eqn{\epsilon}{eps}, and the derivatives of
    these links are at least \eqn{\epsilon}{eps}.  The canonical links of
    \code{binomial} and \code{poisson} (engine codes 2 and 3) are
    computed without clamps.
  }
  \subsection{The root search}{
    The parameters of the Markov and equicorrelation models are found by
    a scan for a change of sign of the estimating function over the range
    in which the working correlation is positive definite (negative
    correlations included), followed by Brent's method between the two
    points of the change (\code{search = "bracket"} of
    \code{\link{orbek.control}}, whose \sQuote{Details} give the points);
    where the function has no root in the range, the fit stops and says so.
    The search of the engine's \code{.C} entry, a grid scan followed by
    secant steps that may leave the range, is \code{search = "secant"}.  Its
    grid scan ignores values of the estimating function of \eqn{10^5}{1e5}
    or more in size.  Because these functions grow with the squared
    residuals, for \code{"ar1"}, \code{"ar1.gaussian"},
    \code{"ar1.quadratic"} and \code{"equicorrelation"} (scale estimated)
    \code{orbek} multiplies the variance multipliers passed to the engine by
    \eqn{k}, the smallest power of 4 not below \eqn{S/10^4}{S / 1e4}, when
    the squared Pearson residuals at the start sum to
    \eqn{S > 10^4}{S > 1e4} (a power of 4, so that the residuals are divided
    by a power of 2 exactly), and returns every result on the
    scale of the data; the estimates do not depend on \eqn{k} (up to
    rounding).  \code{"equicorrelation.raw"} works on the raw residuals and
    may need a response in units in which they are moderate.
    Both searches scan their points with cheap values of the estimating
    function, each with a rigorous bound on its distance from the
    function's own value; the function is evaluated only at the points
    whose bounds leave the comparison (the sign, for the bracketing search)
    open, so the outcome is that of a scan of every value (for Markov times
    with more than 64 distinct gaps every point is evaluated).
  }
  \subsection{First-order Markov models: times in units of the smallest gap}{
    The estimating functions of the Markov models carry the factor
    \eqn{\rho' = d a^{d-1}}{rho' = d a^(d-1)} of each time gap \eqn{d}: if
    every gap exceeded 1 it would vanish at \eqn{a = 0}, a spurious root,
    and if every gap were below 1 it would diverge there.  \code{orbek}
    therefore passes the engine the times in units of the smallest positive
    gap between consecutive observations of a cluster, \code{time.step}:
    the engine estimates \code{alpha.step}, the correlation at a lag of one
    \code{time.step}, and \code{alpha} is reported per unit of the user's
    \code{time}, \eqn{\alpha = }{alpha = }\code{alpha.step^(1/time.step)}.
    Times in unit steps are passed unchanged; otherwise the fit (the
    correlation at any lag, the coefficients and their covariances) is the
    same whatever the unit of \code{time}.  Irregular gaps are allowed.
    When every gap is a whole multiple of \code{time.step}, the engine
    receives whole numbers and the parameter may be negative (the default
    search then covers (-1, 1)); with fractional gaps \eqn{a^d}{a^d} is not
    defined for \eqn{a < 0}, the grid stays in (0, 1) and a user grid below
    0 is refused.  A negative \code{alpha.step} gives the correlation
    \code{alpha.step^k} at a lag of \eqn{k} steps; \code{alpha} keeps its
    sign, \code{-abs(alpha.step)^(1/time.step)}, which is the real root
    when \code{time.step} is 1 or an odd whole number.
    The values of the root search in \code{ee} refer to \code{alpha.step}.
  }
  \subsection{The engine's information criterion}{
    \code{info.crit} is \eqn{-2Q + 2t}, or \eqn{N\log(-2Q/N) + 2t}{N log(-2Q
    / N) + 2t} when the variance function is constant (\code{gaussian} and
    \code{quasi(variance = "constant")}, with any link), with
    \eqn{t = \mathrm{trace}(M H^{-1})}{t = trace(M H^-1)} and \eqn{Q} the
    sum over the observations of the quasi-likelihood of the variance
    function, \eqn{\int^\mu (y-s)/V(s)\,ds}{integral^mu (y - s) / V(s) ds}
    up to terms free of \eqn{\mu}{mu}, without prior weights:
    \tabular{ll}{
      \eqn{V(\mu)}{V(mu)} \tab quasi-likelihood \cr
      1 \tab \eqn{-(y-\mu)^2/2}{-(y - mu)^2 / 2} \cr
      \eqn{\mu(1-\mu)}{mu(1 - mu)} \tab \eqn{y\log\mu + (1-y)\log(1-\mu)}{y log(mu) + (1 - y) log(1 - mu)} \cr
      \eqn{\mu}{mu} \tab \eqn{y\log\mu - \mu}{y log(mu) - mu} \cr
      \eqn{\mu^2}{mu^2} \tab \eqn{-y/\mu - \log\mu}{-y / mu - log(mu)} \cr
      \eqn{\mu^3}{mu^3} \tab \eqn{-y/(2\mu^2) + 1/\mu}{-y / (2 mu^2) + 1 / mu} \cr
      \eqn{\mu + \mu^2/\theta}{mu + mu^2 / theta} \tab \eqn{y\log(\mu/(\mu+\theta)) + \theta\log(\theta/(\mu+\theta))}{y log(mu / (mu + theta)) + theta log(theta / (mu + theta))}
    }
    The quasi-likelihood follows the variance function, whatever the
    family's name and link, so a quasi family reports the criterion of the
    named family with its variance function; the negative binomial's is
    its log-likelihood without the terms in \eqn{y}{y} and
    \eqn{\theta}{theta} alone.  Variance functions other
    than these six (a user-defined \code{quasi} variance, whose
    quasi-likelihood need have no closed form) are refused, so \eqn{Q} is
    always one of the closed forms above, never a numerical approximation.  The quasi-likelihood is undefined on the
    boundary of the range (\eqn{\log 0}{log 0} at \eqn{\mu = 0}{mu = 0}, or
    at \eqn{\mu = 1}{mu = 1} for \eqn{\mu(1-\mu)}{mu(1 - mu)}); \eqn{Q} is
    computed at means inside the range, so \code{info.crit} is finite, but
    a fit that ends on the boundary (see \sQuote{Families and links} in \code{\link{orbek}}) has
    terms that grow without bound as it approaches it, and its criterion
    does not serve to compare models.  The canonical links of the
    binomial and Poisson families are not watched and can give \code{Inf}
    or \code{NaN} when fitted means reach the boundary numerically (a
    probability of 0 or 1, or a rate of 0, under separation).  \eqn{H}, \eqn{M}, \eqn{Q}, the
    scale and \code{quad.form} are those of the last iteration, computed at
    the coefficients before its step.  To compare working correlations use
    \code{\link{QIC}}, which weights the quasi-likelihood, divides it by
    the scale and penalises it under the independence model.
  }
  \subsection{Sums over clusters and memory}{
    The sums over clusters (information, score, middle of the sandwich,
    quadratic form, quasi-likelihood, the scale, the moments of the
    closed-form correlation estimators)
    are formed in fixed blocks of 1024 consecutive clusters, each block the
    sum of its pieces of 16 clusters added in order (a piece summed in order
    on one thread; the scale and the moments sum a block in order, without
    pieces), and the block sums added in order, so that a fit gives the same
    numbers on any number of threads, and over shards of whole blocks
    (\code{\link{orbek_shards}}) the numbers of the fit in memory.  Large fits allocate vectors of the sample's length
    afresh; users who want the C library's allocator to keep and reuse that
    memory (fewer page faults) can set its settings in the environment
    before R starts, e.g. \env{MALLOC_MMAP_THRESHOLD_}, \env{MALLOC_TRIM_THRESHOLD_}
    and \env{MALLOC_TOP_PAD_} with glibc; the package leaves them as they are.
  }
}
\value{
  Components of an \code{"orbek"} fit that \code{\link{orbek}} describes
  only briefly:
  \item{family.code, corr.code, residual.rescale}{the engine's family and
    correlation codes, and the factor \eqn{k} of the variance multipliers
    (see \sQuote{The root search}).}
  \item{ee}{for \code{"ar1"}, \code{"ar1.gaussian"} and
    \code{"equicorrelation"} the values of the last evaluation of the
    estimating function in the root search (at the root found, for
    \code{search = "bracket"}; at the iterate before the final one for
    \code{search = "secant"}): \code{value}, and for \code{"ar1"} also \code{derivative}
    (its expected derivative \eqn{2\hat\phi\sum\rho'^2/(1-\rho^2)}{2 phi sum
    rho'^2 / (1 - rho^2)}) and \code{variance} (the sum of the squared
    contributions of the clusters), 0 for the other two models; \code{NaN}
    when no secant step was made; \code{NULL} for the other models.}
  \item{engine.input}{what the engine received where it differs from the
    model frame -- the rows fitted (\code{NULL}: all), the design matrix of
    those rows (the one the fit read, so that no pass at the fitted model
    builds it again), cluster numbers, times, variance multipliers and
    offset -- and the coefficients,
    correlation parameter and scale (in the engine's units) at which it
    formed the covariances: the native pass of \code{\link{vcov.orbek}}
    and \code{\link{hatvalues.orbek}} starts from them; with
    \code{cluster_sums}, the sums of the engine's last pass over the
    clusters there (the information, score and middle matrix and the
    quadratic form, with the point they belong to), which that pass takes
    instead of forming them again.}
  \item{pass.cache}{an environment with the results of the native passes
    at the fitted model, each kept with the point it was formed at and
    used again only there: the first request for a leverage, a corrected
    covariance or a deletion runs one pass that forms all of them (the
    leverages, the four corrected covariances, the one-step deletions and
    Cook's distances; a fit with a cluster of leverage 1 has a second pass
    of the leverages and the Fay-Graubard covariance alone), the whitened
    rows of \code{estfun()} are a pass of their own, and \code{\link{QIC}}
    keeps the sums of its pass at the final coefficients.}
}
\seealso{
  \code{\link{orbek}}, \code{\link{orbek.control}}, \code{\link{QIC}}.
}
\keyword{models}
