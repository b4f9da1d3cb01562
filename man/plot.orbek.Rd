\name{plot.orbek}
\alias{plot.orbek}
\title{Diagnostic Plots of an orbek Fit}
\description{
  Three displays of a model fitted by \code{\link{orbek}}: the Pearson
  residuals against the fitted values, the estimated working correlation
  of one cluster as an image, and the Cook's distances of the clusters.
}
\usage{
\method{plot}{orbek}(x, which = c(1L, 2L, 3L), cluster = NULL,
     ask = prod(graphics::par("mfcol")) < length(which) &&
       grDevices::dev.interactive(), \dots)
}
\arguments{
  \item{x}{a fit of class \code{"orbek"}.}
  \item{which}{the plots to draw: 1 for the residuals, 2 for the working
    correlation, 3 for the Cook's distances.}
  \item{cluster}{the identifier (a value of \code{id}) of the cluster whose
    working correlation is shown; by default a typical cluster: one of the
    most frequent size (the larger on a tie) with the most frequent set of
    observation times among those.}
  \item{ask}{if \code{TRUE}, ask before each new page.}
  \item{\dots}{graphical parameters for the residual and Cook's distance
    plots.}
}
\details{
  The residual plot adds the zero line and a \code{\link{lowess}} smooth;
  a trend suggests a wrong mean model, a fan a wrong variance function.
  The image shows the working correlation of the observations of the
  cluster at their times, on a blue (\eqn{-1}) to red (\eqn{+1}) scale,
  with the values written in the cells: for \code{"exchangeable"} and the
  equicorrelation models \eqn{\alpha}{alpha} off the diagonal, for the
  Markov models \eqn{\alpha^{|t-s|}}{alpha^|t - s|}, for
  \code{"unstructured"} the rescaled moment estimates at the cluster's
  times.  The third plot shows the Cook's distance of each cluster
  (\code{\link{cooks.distance.orbek}}) as a spike in the clusters' data
  order, the three largest labelled with their identifiers.
}
\value{
  The working correlation matrix shown (with the times as dimnames),
  invisibly; \code{NULL} if \code{which} does not include 2.
}
\seealso{\code{\link{orbek}}, \code{\link{orbek-diagnostics}},
  \code{\link{working.correlation}}}
\examples{
data(lungtrial)
fit <- orbek(fev1 ~ treat * visit + age + sex, data = lungtrial, id = id,
             corstr = "ar1", time = visit)
op <- par(mfrow = c(1, 3))
plot(fit)
par(op)
plot(fit, which = 2, cluster = 2)   # patient 2, seen at visits 0, 3 and 5
}
\keyword{hplot}
