\name{orbek-diagnostics}
\alias{orbek-diagnostics}
\alias{hatvalues.orbek}
\alias{cooks.distance.orbek}
\alias{dfbeta.orbek}
\alias{influence.orbek}
\alias{residuals.orbek}
\title{Leverages, Influence of Clusters and Residuals of orbek Fits}
\description{
  The leverages of the observations, the one-step deletion of each cluster
  and its Cook's distance, and the residuals of a model fitted by
  \code{\link{orbek}}.
}
\usage{
\method{hatvalues}{orbek}(model, \dots)
\method{cooks.distance}{orbek}(model, \dots)
\method{dfbeta}{orbek}(model, \dots)
\method{influence}{orbek}(model, \dots)
\method{residuals}{orbek}(object, type = c("pearson", "response", "working",
          "deviance"), \dots)
}
\arguments{
  \item{model, object}{a fit of class \code{"orbek"}.}
  \item{type}{the type of residuals (see Details), matched partially.}
  \item{\dots}{not used.}
}
\details{
  With the notation of \code{\link{vcov.orbek}} (\eqn{D_i}, \eqn{e_i},
  \eqn{R_i^{-1}}{R_i^-1}, \eqn{H} and \eqn{P_i = D_i H^{-1} D_i'
  R_i^{-1}}{P_i = D_i H^-1 D_i' R_i^-1} of cluster \eqn{i}):
  \describe{
    \item{\code{hatvalues}}{the leverage of each observation, the diagonal
      of \eqn{P_i}; the leverages of a cluster add up to
      \eqn{\mathrm{trace}(P_i)}{trace(P_i)}, those of all clusters to
      \eqn{p}.}
    \item{\code{dfbeta}}{the one-step deletion of each cluster,
      \eqn{\Delta_i = H^{-1} D_i' R_i^{-1} (I - P_i)^{-1} e_i}{Delta_i =
      H^-1 D_i' R_i^-1 (I - P_i)^-1 e_i}, the change of the coefficients
      when the cluster is left out, \eqn{\hat\beta -
      \hat\beta_{(-i)}}{beta - beta_(-i)}, to first order: one scoring step
      from the full fit with the working-correlation parameter and the
      scale kept.  It is exact for a Gaussian fit under independence; for
      other fits it is close to the change on refitting (a few per cent of
      it for the most influential clusters of the package's examples).}
    \item{\code{cooks.distance}}{Cook's distance of each cluster,
      \eqn{\Delta_i' (H/\hat\phi) \Delta_i / p}{Delta_i' (H / phi) Delta_i
      / p} with the model-based information \eqn{H/\hat\phi}{H / phi}
      (Preisser and Qaqish, 1996).}
    \item{\code{influence}}{all of them at once.}
  }
  They are computed in one native pass over the clusters, at the
  coefficients, working-correlation parameter and scale where the engine
  formed the fit's covariances (see \code{\link{vcov.orbek}}); the pass
  that the first of them (or a corrected covariance) asks for forms all of
  them and the corrected covariances together, and the fit keeps them, so
  later calls cost nothing.  A fit that
  did not converge gives them with a warning: they describe its last
  iteration.  A cluster with a leverage of 1 (\eqn{I - P_i} singular) has
  no one-step deletion, and \code{dfbeta}, \code{cooks.distance} and
  \code{influence} stop with an error naming it; \code{hatvalues} is
  still given.  Observations of prior weight 0 are not in the fit: their
  leverage is 0, and a cluster whose observations all have weight 0 has no
  row.

  The residuals: \code{"pearson"} \eqn{(y-\mu)\sqrt{w/V(\mu)}}{(y - mu)
  sqrt(w / V(mu))} (the default), \code{"response"} \eqn{y - \mu}{y - mu},
  \code{"working"} \eqn{(y-\mu)/(d\mu/d\eta)}{(y - mu) / (dmu/deta)} and
  \code{"deviance"} \eqn{\mathrm{sign}(y-\mu)\sqrt{d_i}}{sign(y - mu)
  sqrt(d_i)}, \eqn{d_i} the family's deviance contribution
  (\code{family$dev.resids}) with the prior weights: under independence
  they are \code{\link{residuals.glm}}'s.

  Under \code{na.exclude} residuals and leverages are padded with
  \code{NA} at the removed observations.
}
\value{
  \code{hatvalues}, \code{residuals}: a vector with one value per
  observation, named as the fitted values.  \code{cooks.distance}: a vector
  with one value per cluster of the fit, named by the cluster identifiers.
  \code{dfbeta}: a matrix with a row per cluster (named by identifier) and
  a column per coefficient.  \code{influence}: a list with \code{hat} (the
  leverages), \code{cluster.hat} (their sum over each cluster),
  \code{coefficients} (\code{dfbeta}) and \code{cooks.distance}.
}
\references{
  Preisser, J. S. and Qaqish, B. F. (1996) Deletion diagnostics for
  generalised estimating equations. \emph{Biometrika} \bold{83}, 551--562.
}
\seealso{
  \code{\link{orbek}}, \code{\link{vcov.orbek}}, \code{\link{plot.orbek}}
  (which draws the Cook's distances), \code{\link{working.correlation}}.
}
\examples{
data(lungtrial)
fit <- orbek(fev1 ~ treat * visit + age + sex, data = lungtrial, id = id,
             corstr = "exchangeable")
head(hatvalues(fit))
cd <- cooks.distance(fit)
head(sort(cd, decreasing = TRUE))

## The most influential patient: one-step deletion against the refit.
k <- names(which.max(cd))
dfbeta(fit)[k, ]
coef(fit) - coef(update(fit, data = subset(lungtrial, id != k)))

head(residuals(fit, "deviance"))
}
\keyword{models}
\keyword{regression}
