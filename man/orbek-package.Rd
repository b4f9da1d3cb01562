\name{orbek-package}
\alias{orbek-package}
\docType{package}
\title{Generalized Estimating Equations for Clustered Responses}
\description{
  orbek fits marginal regression models for clustered (correlated)
  responses by generalized estimating equations.  The families and links
  of \code{\link{glm}} (Gaussian, binomial, Poisson, Gamma, inverse
  Gaussian and the quasi families, with their canonical and other links)
  are fitted by Fisher scoring under eight working-correlation models, with
  model-based, robust (sandwich) and small-sample covariances, Wald and
  score tests and quasi-likelihood criteria.  The fitting engine is a
  native C++17 library, called once per fit, on several threads.
}
\details{
  \code{\link{orbek}} fits a model from a formula, like
  \code{\link{glm}}; \code{\link{orbek.control}} sets the iterations and the
  root search of the correlation parameter; the fitted object has the
  usual methods (\code{\link{orbek-methods}}, \code{\link{plot.orbek}}),
  inference (\code{\link{orbek-inference}}, \code{\link{QIC}}) and
  diagnostics (\code{\link{orbek-diagnostics}}).
  \code{\link{lungtrial}} (simulated) and \code{\link{epilepsy}} (a
  published trial) are longitudinal data sets to try them on; the vignette
  (\code{vignette("orbek")}) is a whole analysis.
}
\references{
  Liang, K.-Y. and Zeger, S. L. (1986) Longitudinal data analysis using
  generalized linear models. \emph{Biometrika} \bold{73}, 13--22.

  The pages of \code{\link{orbek}} (working correlations),
  \code{\link{orbek-inference}} (small-sample covariances, score tests),
  \code{\link{QIC}} and \code{\link{orbek-diagnostics}} cite the methods
  they use.
}
\seealso{\code{\link{orbek}}, \code{\link{orbek-internals}}}
\keyword{package}
