\name{orbek-package}
\alias{orbek-package}
\docType{package}
\title{Generalized Estimating Equations for Clustered Responses}
\description{
  orbek fits marginal regression models for clustered (correlated)
  responses by generalized estimating equations.  Gaussian, binomial,
  Poisson and Gamma means are fitted by Fisher scoring under eight
  working-correlation models, with model-based and robust (sandwich)
  covariances and a quasi-likelihood information criterion.  The fitting
  engine is a native C++17 library, called once per fit.
}
\details{
  \code{\link{orbek}} fits a model from a formula, like
  \code{\link{glm}}; \code{\link{orbek.control}} sets the iterations and the
  root search of the correlation parameter; the fitted object has the
  usual methods (\code{\link{orbek-methods}}, \code{\link{plot.orbek}}).
  \code{\link{lungtrial}} is a longitudinal data set to try them on.
}
\seealso{\code{\link{orbek}}}
\keyword{package}
