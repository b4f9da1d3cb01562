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
\method{QIC}{orbek}(object, \dots, scale = NULL)
}
\arguments{
  \item{object}{a fit of class \code{"orbek"}.}
  \item{\dots}{further fits of class \code{"orbek"}, to compare with the
    first (a named argument that \code{QIC} does not have is an error).}
  \item{scale}{the scale \eqn{\phi} of the families with a free scale, one
    positive number; by default the rule of Details.}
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

  Rows are comparable only when their quasi-likelihoods are on one scale,
  and the values of a fit depend on nothing but the fit and that scale,
  never on the order of the arguments:
  \itemize{
    \item \eqn{\phi = 1} for the \code{binomial} and \code{poisson}
      families, as the published QIC tables of other GEE software take it,
      and for the negative binomial with a given \eqn{\theta}{theta}.
    \item For the families with a free scale (Gaussian, Gamma, inverse
      Gaussian, the quasi families) one \eqn{\phi} serves every fit: the
      \code{scale} given, or else the estimated scale of the fit with the
      most coefficients (the largest mean model, whose Pearson scale
      estimate does not absorb omitted terms), and of several fits with
      that many coefficients (working correlations compared on one mean
      model) the smallest of their scales.  The fits must share the
      variance function.  The scale used is the column \code{scale} of
      the table.
    \item One fit of a free-scale family is refused unless \code{scale}
      is given or the fit's scale is fixed: at its own estimate of the
      scale its quasi-likelihood carries no information for a comparison
      (for the Gaussian family it is \eqn{-(N - p)/2} whatever the fit), so
      \code{QIC(fit0)} and \code{QIC(fit1)} apart would rank the fits by
      their numbers of coefficients alone.  Give the fits together,
      \code{QIC(fit0, fit1)}.
  }
  The \code{glance()} method of the broom tidiers gives \code{NA} for a
  fit of a free-scale family (see \code{\link{orbek-tidiers}}).

  \code{print(fit)} and \code{summary(fit)} show the QIC of a binomial or
  Poisson fit.  The engine's own criterion \code{fit$info.crit}, which it
  computes with the working correlation's middle matrix, without the prior
  weights and (for a constant variance function) on a log scale (see
  \code{\link{orbek}}), is kept in the fit but not shown: it is not QIC
  and must not be used to compare fits.

  The package geepack exports a generic \code{QIC} too; orbek's method is
  registered on it as well, so \code{QIC(fit)} works on orbek fits
  whichever of the two packages was attached last.  geepack's CIC divides
  by its estimate of the scale also for the binomial and Poisson
  families, so its QIC differs from this one by that factor in the
  penalty.
}
\value{
  A data frame with one row per fit (named by the arguments when there are
  several) and columns \code{QIC}, \code{QICu}, \code{CIC},
  \code{QuasiLik} (\eqn{Q}), \code{p} (the number of coefficients) and
  \code{scale} (\eqn{\phi}).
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

## Two mean models under one working correlation, on the larger one's
## scale, whatever the order
f1 <- orbek(fev1 ~ treat * visit + age + sex, data = lungtrial, id = id,
            corstr = "exchangeable")
f0 <- update(f1, . ~ . - sex)
QIC(f1, f0)
QIC(f0, f1)
}
\keyword{models}
