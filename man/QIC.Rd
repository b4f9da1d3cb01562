\name{QIC}
\alias{QIC}
\alias{QIC.orbek}
\title{Quasi-Likelihood Information Criterion of orbek Fits}
\description{
  QIC (Pan, 2001), the criterion for choosing the working correlation and
  the mean model of fits by generalized estimating equations, with its
  parts: QICu, CIC and the quasi-likelihood.
}
\usage{
QIC(object, \dots)
\method{QIC}{orbek}(object, \dots)
}
\arguments{
  \item{object}{a fit of class \code{"orbek"}.}
  \item{\dots}{further fits of class \code{"orbek"}, to tabulate with the
    first.}
}
\details{
  For a fit with prior weights \eqn{w_i}, fitted means \eqn{\mu_i} and
  scale \eqn{\phi}:
  \deqn{Q = \sum_i w_i q(y_i, \mu_i) / \phi,}{Q = sum_i w_i q(y_i, mu_i) / phi,}
  with \eqn{q} the quasi-likelihood of the family's variance function (the
  table in \code{\link{orbek-internals}}, \sQuote{The engine's information
  criterion}), under the
  independence model at the fitted means;
  \deqn{\mathrm{CIC} = \mathrm{trace}(\Omega_I V_R),}{CIC = trace(Omega_I V_R),}
  \eqn{\Omega_I = \sum_i D_i' D_i / \phi}{Omega_I = sum_i D_i' D_i / phi}
  the inverse of the naive covariance under independence at the fit's
  estimates and \eqn{V_R} the fit's robust covariance;
  \eqn{\mathrm{QIC} = -2Q + 2\,\mathrm{CIC}}{QIC = -2 Q + 2 CIC} and
  \eqn{\mathrm{QICu} = -2Q + 2p}{QICu = -2 Q + 2 p}.  Smaller is better:
  QIC to compare working correlations (and mean models), QICu to compare
  mean models under one working correlation.

  \eqn{\phi} is 1 for the \code{binomial} and \code{poisson} families, as
  the published QIC tables of other GEE software take it, and otherwise the
  fit's estimated scale.  Given several fits, \code{QIC(fit1, fit2, \dots)}
  uses the first fit's \eqn{\phi} for every row, so that the
  quasi-likelihoods are on one scale and the rows can be compared; the
  \code{glance()} method of the broom tidiers uses each fit's own.

  QIC differs from the fit's own information criterion
  \code{fit$info.crit}, which the engine computes with the working
  correlation's middle matrix, without the prior weights and (for a
  constant variance function) on a log scale (see \code{\link{orbek}}):
  \code{info.crit} is kept as it is, and QIC is the criterion to compare
  working correlations with.

  The package geepack exports a generic \code{QIC} too; in a session with
  both attached, the one attached last masks the other, and each has
  methods only for its own fits: call \code{orbek::QIC(fit)} for orbek
  fits.  geepack's CIC divides by its estimate of the scale also for the
  binomial and Poisson families, so its QIC differs from this one by that
  factor in the penalty.
}
\value{
  A data frame with one row per fit (named by the arguments when there are
  several) and columns \code{QIC}, \code{QICu}, \code{CIC},
  \code{QuasiLik} (\eqn{Q}) and \code{p} (the number of coefficients).
}
\references{
  Pan, W. (2001) Akaike's information criterion in generalized estimating
  equations. \emph{Biometrics} \bold{57}, 120--125.
}
\seealso{\code{\link{orbek}}, \code{\link{vcov.orbek}}}
\examples{
data(lungtrial)
cs <- c("independence", "exchangeable", "ar1", "equicorrelation")
fits <- lapply(cs, function(s)
  orbek(attacks ~ treat * visit + sex, data = lungtrial, id = id,
        family = poisson, corstr = s, time = visit))
cbind(corstr = cs, do.call(rbind, lapply(fits, QIC)))

## Two mean models under one working correlation, on the first fit's scale
f1 <- orbek(fev1 ~ treat * visit + age + sex, data = lungtrial, id = id,
            corstr = "exchangeable")
f0 <- update(f1, . ~ . - sex)
QIC(f1, f0)
}
\keyword{models}
