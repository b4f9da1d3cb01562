\name{orbek-methods}
\alias{orbek-methods}
\alias{print.orbek}
\alias{nobs.orbek}
\alias{formula.orbek}
\alias{family.orbek}
\alias{model.matrix.orbek}
\alias{weights.orbek}
\alias{sigma.orbek}
\title{Methods for orbek Fits}
\description{
  Printing and the accessors of a model fitted by \code{\link{orbek}}.
  \code{coef}, \code{fitted}, \code{terms} and \code{update} work through
  their default methods.  Covariances, summaries, tests, intervals and
  predictions are described in \code{\link{orbek-inference}}, residuals,
  leverages and influence in \code{\link{orbek-diagnostics}}.
}
\usage{
\method{print}{orbek}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{nobs}{orbek}(object, use.fallback = FALSE, \dots)
\method{formula}{orbek}(x, \dots)
\method{family}{orbek}(object, \dots)
\method{model.matrix}{orbek}(object, \dots)
\method{weights}{orbek}(object, type = "prior", \dots)
\method{sigma}{orbek}(object, \dots)
}
\arguments{
  \item{x, object}{a fit of class \code{"orbek"}.}
  \item{digits}{significant digits to print.}
  \item{type}{for \code{weights}: \code{"prior"}, the only type
    (\code{"working"}, which \code{glm} fits have, is an error that says
    why).}
  \item{use.fallback}{of \pkg{stats}' \code{nobs}; it plays no part, as
    a fit knows its observations.}
  \item{\dots}{not used: an argument given there draws a warning that
    names it.}
}
\details{
  \code{print} shows the call, the family, the coefficients and the lines
  of the fit that \code{summary} ends with (scale, working correlation,
  observations and clusters, iterations and, for the binomial and Poisson
  families, \code{\link{QIC}}).

  \code{weights} gives the prior weights of the observations, as
  \code{\link{weights}} of a \code{\link{glm}} fit does (for a binomial
  matrix response they include the numbers of trials); observations of
  weight 0 are among them.

  \code{sigma} gives \eqn{\sqrt{\hat\phi}}{sqrt(phi)}, the square root of the
  fit's scale, the Pearson estimate \eqn{\sum e_i^2/(N-p)}{sum e_i^2 / (N -
  p)} (1 when the scale is fixed).  \code{\link{sigma}} of a \code{glm} is
  based on the deviance instead, \eqn{\sqrt{D/(N-p)}}{sqrt(D / (N - p))}:
  the two agree for the Gaussian family and differ for the others.
}
\value{
  \code{nobs}: the number of observations fitted (those of positive prior
  weight).  \code{weights}: a named vector.  \code{sigma}: one number.
  \code{formula}, \code{family}, \code{model.matrix}: the model's formula,
  family object and design matrix.  \code{print} returns its argument
  invisibly.
}
\seealso{\code{\link{orbek}}, \code{\link{orbek-inference}},
  \code{\link{orbek-diagnostics}}, \code{\link{plot.orbek}}}
\examples{
data(lungtrial)
fit <- orbek(fev1 ~ treat * visit + age + sex, data = lungtrial, id = id,
             corstr = "exchangeable")
fit
nobs(fit)
all.equal(sigma(fit)^2, fit$scale)
head(weights(fit))
dim(model.matrix(fit))

## A smaller model and another working correlation.
update(fit, . ~ . - sex, corstr = "ar1", time = visit)
}
\keyword{models}
