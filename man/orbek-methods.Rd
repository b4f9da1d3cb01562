\name{orbek-methods}
\alias{orbek-methods}
\alias{print.orbek}
\alias{summary.orbek}
\alias{print.summary.orbek}
\alias{vcov.orbek}
\alias{confint.orbek}
\alias{residuals.orbek}
\alias{predict.orbek}
\alias{nobs.orbek}
\alias{formula.orbek}
\alias{family.orbek}
\alias{model.matrix.orbek}
\alias{weights.orbek}
\alias{sigma.orbek}
\title{Methods for orbek Fits}
\description{
  Printing, summaries, covariances, confidence intervals, residuals and
  predictions of a model fitted by \code{\link{orbek}}.  \code{coef},
  \code{fitted}, \code{df.residual}, \code{terms} and \code{update} work
  through their default methods.
}
\usage{
\method{print}{orbek}(x, digits = max(3L, getOption("digits") - 3L), \dots)
\method{summary}{orbek}(object, \dots)
\method{print}{summary.orbek}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), \dots)
\method{vcov}{orbek}(object, type = c("robust", "naive"), \dots)
\method{confint}{orbek}(object, parm, level = 0.95, type = c("robust", "naive"), \dots)
\method{residuals}{orbek}(object, type = c("pearson", "response"), \dots)
\method{predict}{orbek}(object, newdata, type = c("link", "response"),
        se.fit = FALSE, vcov.type = c("robust", "naive"),
        na.action = stats::na.pass, \dots)
\method{nobs}{orbek}(object, \dots)
\method{formula}{orbek}(x, \dots)
\method{family}{orbek}(object, \dots)
\method{model.matrix}{orbek}(object, \dots)
\method{weights}{orbek}(object, type = "prior", \dots)
\method{sigma}{orbek}(object, \dots)
}
\arguments{
  \item{x, object}{a fit of class \code{"orbek"} (for
    \code{print.summary.orbek}, its summary).}
  \item{digits}{significant digits to print.}
  \item{signif.stars}{whether to mark small p-values with stars, as
    \code{\link{printCoefmat}} does.}
  \item{type}{for \code{vcov} and \code{confint}: the robust (sandwich,
    the default) or the naive (model-based) covariance; for
    \code{residuals}: Pearson residuals \eqn{(y-\mu)\sqrt{w/V(\mu)}}{(y -
    mu) sqrt(w / V(mu))} (the default) or response residuals \eqn{y -
    \mu}{y - mu}; for \code{predict}: the scale of the linear predictor or
    of the response; for \code{weights}: \code{"prior"}, the only type.}
  \item{parm}{the coefficients for which intervals are wanted, by name or
    number; all by default.}
  \item{level}{the confidence level.}
  \item{newdata}{a data frame in which to predict; if omitted, the
    predictions of the observations fitted.}
  \item{se.fit}{if \code{TRUE}, standard errors of the predictions are
    returned too.}
  \item{vcov.type}{the covariance from which the standard errors of
    predictions are computed.}
  \item{na.action}{what to do with missing values in \code{newdata}.}
  \item{\dots}{not used.}
}
\details{
  \code{summary} tabulates the estimates with their naive and robust
  standard errors and z statistics and the two-sided p-value of the robust
  z statistic (normal reference), followed by the scale, the working
  correlation (for \code{"unstructured"} the matrix at the observed times),
  the numbers of observations and clusters with the range of the cluster
  sizes, the iterations and the information criterion.

  \code{weights} gives the prior weights of the observations, as
  \code{\link{weights}} of a \code{\link{glm}} fit does (for a binomial
  matrix response they include the numbers of trials); observations of
  weight 0 are among them.

  \code{sigma} gives \eqn{\sqrt{\hat\phi}}{sqrt(phi)}, the square root of the
  fit's scale, the Pearson estimate \eqn{\sum e_i^2/(N-p)}{sum e_i^2 / (N -
  p)} (1 when the scale is fixed).  \code{\link{sigma}} of a \code{glm} is
  based on the deviance instead, \eqn{\sqrt{D/(N-p)}}{sqrt(D / (N - p))}:
  the two agree for the Gaussian family and differ for the others.

  \code{confint} gives Wald intervals, estimate \eqn{\pm z_{1-(1-level)/2}}{+-
  z[1 - (1 - level)/2]} times the standard error.

  With no more clusters than coefficients (\eqn{K \le p}{K <= p}) the
  robust covariance has rank at most \eqn{K} and its standard errors are
  not valid: \code{confint} and \code{predict(se.fit = TRUE)} then stop
  unless the naive covariance is asked for (\code{type = "naive"},
  \code{vcov.type = "naive"}), and \code{summary} gives \code{NA} for the
  robust z statistics and p-values.  A coefficient whose variance came out
  negative (see \sQuote{Warnings} in \code{\link{orbek}}) has \code{NA} in
  its row and column of that covariance, and so \code{NA} standard errors
  and intervals.

  \code{predict} with \code{type = "response"} gives the fitted means;
  their standard errors are those of the linear predictor times
  \eqn{|d\mu/d\eta|}{|dmu/deta|}.  Offsets of the formula and of
  \code{orbek}'s \code{offset} argument are evaluated in \code{newdata}.
  Without \code{newdata}, \code{predict(fit, type = "response")} equals
  \code{fitted(fit)}.  Under \code{na.exclude} residuals and predictions
  are padded with \code{NA} at the removed observations.
}
\value{
  \code{vcov}: a \eqn{p \times p}{p x p} matrix with the coefficient names
  as dimnames.  \code{confint}: a matrix with a row per coefficient and
  columns for the lower and upper limits, labelled by percentage.
  \code{residuals}, \code{predict}: a named vector, or for \code{predict}
  with \code{se.fit = TRUE} a list with components \code{fit} and
  \code{se.fit}.  \code{summary}: an object of class \code{"summary.orbek"}
  whose \code{coefficients} matrix has the columns \code{Estimate},
  \code{Naive S.E.}, \code{Naive z}, \code{Robust S.E.}, \code{Robust z}
  and \code{Pr(>|z|)}.  \code{nobs}: the number of observations fitted
  (those of positive prior weight).  \code{weights}: a named vector.
  \code{sigma}: one number.
  \code{formula}, \code{family}, \code{model.matrix}: the model's formula,
  family object and design matrix.  The print methods return their argument
  invisibly.
}
\seealso{\code{\link{orbek}}, \code{\link{plot.orbek}}}
\examples{
data(lungtrial)
fit <- orbek(fev1 ~ treat * visit + age + sex, data = lungtrial, id = id,
             corstr = "exchangeable")
fit
summary(fit)
vcov(fit)
vcov(fit, type = "naive")
confint(fit, level = 0.9)
head(residuals(fit))
nobs(fit)
all.equal(sigma(fit)^2, fit$scale)
head(weights(fit))

## Predicted lung function of a 50-year-old woman on each arm at visit 5.
new <- data.frame(treat = factor(c("placebo", "active"), levels = levels(lungtrial$treat)),
                  visit = 5, age = 50, sex = factor("female", levels = levels(lungtrial$sex)))
predict(fit, newdata = new, se.fit = TRUE)

## predict() on the training data is fitted().
all.equal(predict(fit, type = "response"), fitted(fit))

## A smaller model and another working correlation.
update(fit, . ~ . - sex, corstr = "ar1", time = visit)
}
\keyword{models}
