\name{orbek-sandwich}
\alias{orbek-sandwich}
\alias{estfun.orbek}
\alias{bread.orbek}
\alias{vcovCR.orbek}
\title{Covariances of orbek Fits with sandwich and clubSandwich}
\description{
  Methods that let the \pkg{sandwich} package (\code{vcovCL()},
  \code{sandwich()}) and the \pkg{clubSandwich} package (\code{vcovCR()},
  \code{coef_test()}, \code{Wald_test()}, \code{conf_int()}) compute
  cluster-robust covariances of models fitted by \code{\link{orbek}}.
  They are registered when those packages are loaded; neither is needed
  otherwise.  The covariances they give are orbek's own (see
  \code{\link{vcov.orbek}}): these packages add their small-sample
  adjustments and degrees of freedom.
}
\usage{
\method{estfun}{orbek}(x, \dots)

\method{bread}{orbek}(x, \dots)

\method{vcovCR}{orbek}(obj, cluster, type, target = NULL, inverse_var = FALSE,
       form = "sandwich", \dots)
}
\arguments{
  \item{x, obj}{a fit of class \code{"orbek"}.}
  \item{cluster}{the clusters, one value per row of the data the model was
    fitted to (before or after the rows that \code{na.action} removed); by
    default the fit's clusters of \code{id}.  Every cluster of the fit must
    lie within one of these clusters.}
  \item{type}{the small-sample adjustment of \pkg{clubSandwich}:
    \code{"CR0"}, \code{"CR1"}, \code{"CR1p"}, \code{"CR1S"}, \code{"CR2"}
    or \code{"CR3"}.}
  \item{target}{must be \code{NULL}: the target of the CR2 adjustment is
    the fit's working covariance.}
  \item{inverse_var, form}{as in \code{\link[clubSandwich]{vcovCR}}.}
  \item{\dots}{for \code{vcovCR}, passed on to \pkg{clubSandwich}'s
    default method; an argument the other methods do not use draws a
    warning.}
}
\details{
  Both packages work with one row per observation whose sum over a cluster
  is the cluster's estimating function.  The rows are whitened within each
  cluster \eqn{i}: with \eqn{D_i} the derivative of the means with respect
  to the coefficients, \eqn{V_i} the working covariance
  (\eqn{\phi A_i^{1/2} R_i A_i^{1/2}}{phi A_i^1/2 R_i A_i^1/2}, at the
  point where the fit formed its covariances) and \eqn{V_i^{-1} = F_i F_i'}
  (Cholesky), the model's rows are \eqn{\tilde X_i = F_i' D_i}{Xt_i = F_i' D_i}
  and its residuals \eqn{\tilde e_i = F_i'(y_i - \mu_i)}{et_i = F_i' (y_i - mu_i)}, so that
  each cluster is a block of an ordinary least-squares problem with
  identity weights.
  \itemize{
    \item \code{estfun()} returns the rows
      \eqn{\tilde X_{ik} \tilde e_{ik}}{Xt_ik et_ik}, one per observation of
      the model frame (zero for observations of weight 0 or of clusters the
      fit leaves out): the rows of a cluster sum to its score
      \eqn{U_i = D_i' V_i^{-1} (y_i - \mu_i)}{U_i = D_i' V_i^-1 (y_i - mu_i)}.
    \item \code{bread()} returns \eqn{n} times the naive covariance
      (\eqn{n} the rows of \code{estfun()}), as \pkg{sandwich} scales it.
  }
  So \code{sandwich::vcovCL(fit, cluster = ~ id, type = "HC0", cadjust =
  FALSE)} is \code{vcov(fit, type = "robust")}, and \code{type = "HC1"} and
  the cluster adjustment add \pkg{sandwich}'s factors to it.  The
  clustered \code{"HC2"} and \code{"HC3"} of \code{vcovCL()} are defined for
  \code{lm} and \code{glm} fits only; they are refused (with an error from
  \code{weights()}): use \pkg{clubSandwich}'s CR2 and CR3 instead.

  \pkg{clubSandwich}'s CR2 adjustment of whitened rows with identity
  weights and target is
  \eqn{(I - \tilde H_i)^{-1/2}}{(I - Ht_i)^-1/2},
  \eqn{\tilde H_i = \tilde X_i (\sum_j \tilde X_j'\tilde X_j)^{-1}\tilde X_i'}{Ht_i = Xt_i (sum_j Xt_j' Xt_j)^-1 Xt_i'},
  a matrix similar to \eqn{I - P_i}, so that CR2 is orbek's
  Kauermann-Carroll covariance and CR3 its Mancl-DeRouen covariance, for
  every family, link and working correlation (they agree to rounding
  error), and \code{coef_test(fit, vcov = "CR2")} adds the Satterthwaite
  degrees of freedom of that working model.  These differ from what
  \pkg{clubSandwich} gives for a \code{glm} of the same data, whose CR2
  whitens the rows by the working weights of the independence model; for
  a Gaussian fit with the identity link under independence the two
  coincide with \code{lm()}'s.

  The rows of a cluster are whitened together, so only clusterings that
  keep each of the fit's clusters whole (the fit's own, or unions of them)
  give the right covariance: \code{vcovCR()} refuses others.
  \code{vcovCL()} cannot check its \code{cluster}, and per-observation
  sandwiches (\code{sandwich::sandwich()}, \code{vcovHC()}) treat each row
  as a cluster; both are meaningful only under the independence working
  correlation.
}
\value{
  \code{estfun}: a matrix with one row per observation of the model frame
  and one column per coefficient.  \code{bread}: a \eqn{p \times p}{p x p}
  matrix.  \code{vcovCR}: the object of \pkg{clubSandwich}.
}
\seealso{\code{\link{vcov.orbek}}, \code{\link[sandwich]{vcovCL}},
  \code{\link[clubSandwich]{vcovCR}}, \code{\link[clubSandwich]{coef_test}}}
\examples{
fit <- orbek(fev1 ~ treat * visit + age + sex, data = lungtrial, id = id,
             corstr = "exchangeable")
if (requireNamespace("sandwich", quietly = TRUE)) {
  all.equal(sandwich::vcovCL(fit, cluster = ~ id, type = "HC0", cadjust = FALSE),
            vcov(fit))
}
if (requireNamespace("clubSandwich", quietly = TRUE)) {
  all.equal(unclass(clubSandwich::vcovCR(fit, type = "CR2")),
            vcov(fit, type = "kauermann-carroll"), check.attributes = FALSE)
  clubSandwich::coef_test(fit, vcov = "CR2")
}
}
\keyword{models}
