\name{working.correlation}
\alias{working.correlation}
\title{Fitted Working Correlation of an orbek Fit}
\description{
  The estimated working correlation matrix of one cluster, or at every
  time of the fit, for any working-correlation model.
}
\usage{
working.correlation(object, cluster)
}
\arguments{
  \item{object}{a fit of class \code{"orbek"}.}
  \item{cluster}{the identifier of a cluster (a value of \code{id}); if
    missing, the matrix at every observation time of the fit.}
}
\details{
  For a cluster the matrix is that of its observations at their times:
  the identity under \code{"independence"}; 1 on the diagonal and
  \eqn{\alpha}{alpha} elsewhere for \code{"exchangeable"} and the
  equicorrelation models; \eqn{\alpha^{|t-s|}}{alpha^|t - s|} for the
  first-order Markov models (\eqn{\alpha}{alpha} per unit of
  \code{time}); for \code{"unstructured"} the estimated matrix at the
  cluster's times, rescaled to a unit diagonal; for \code{"fixed"} the
  given \code{R} at the cluster's times; for \code{"nested"} the matrix of
  the cluster's rows, named by their nests (without \code{cluster}, that of
  the largest cluster).

  Without \code{cluster}, the times are all those seen in the fit (sorted),
  and for \code{"unstructured"} and \code{"fixed"} the times
  \eqn{0, \dots, T-1} of its parameter: the \eqn{T \times T}{T x T} correlation matrix.  Note that
  \code{fit$alpha} of an \code{"unstructured"} fit is the estimated
  covariance matrix \eqn{U} of the Pearson residuals (on their scale, not
  divided by the scale \eqn{\phi}{phi}); \code{working.correlation()} gives
  its correlations.
}
\value{
  A square matrix with the times as dimnames.
}
\seealso{\code{\link{orbek}}, \code{\link{plot.orbek}}}
\examples{
data(lungtrial)
fit <- orbek(fev1 ~ treat * visit, data = lungtrial, id = id,
             corstr = "ar1", time = visit)
working.correlation(fit, 2)   # patient 2, seen at visits 0, 3 and 5
full <- subset(lungtrial, ave(visit, id, FUN = length) == 6)
u <- orbek(fev1 ~ treat * visit, data = full, id = id,
           corstr = "unstructured", time = visit)
round(working.correlation(u), 3)
}
\keyword{models}
