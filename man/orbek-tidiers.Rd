\name{orbek-tidiers}
\alias{orbek-tidiers}
\alias{tidy.orbek}
\alias{glance.orbek}
\alias{augment.orbek}
\title{Tidy Tables from orbek Fits}
\description{
  Methods for the generics \code{tidy}, \code{glance} and \code{augment}
  of the \pkg{generics} package, the ones that \pkg{broom} re-exports: the
  coefficient table, a one-row summary of the fit, and the data with
  fitted values, residuals and influence measures.  They work through
  \code{broom::tidy(fit)} (etc.) whether or not \pkg{broom} is attached.
}
\usage{
\method{tidy}{orbek}(x, conf.int = FALSE, conf.level = 0.95, exponentiate = FALSE,
     vcov.type = "robust", dist = "normal", type, \dots)

\method{glance}{orbek}(x, \dots)

\method{augment}{orbek}(x, data = NULL, newdata = NULL,
        type.predict = c("link", "response"),
        type.residuals = c("pearson", "response", "working", "deviance"),
        se_fit = FALSE, vcov.type = "robust", dist = "normal", \dots)
}
\arguments{
  \item{x}{a fit of class \code{"orbek"}.}
  \item{conf.int}{if \code{TRUE}, add the confidence limits of
    \code{\link{confint.orbek}} as columns \code{conf.low} and
    \code{conf.high}.}
  \item{conf.level}{their confidence level.}
  \item{exponentiate}{if \code{TRUE}, exponentiate the estimates and the
    confidence limits (odds ratios of a logit link, ratios of means of a
    log link); the standard errors, statistics and p-values stay those of
    the coefficients.}
  \item{vcov.type, dist}{the variance type and the reference distribution
    of the standard errors, tests and intervals, as in
    \code{\link{summary.orbek}}.}
  \item{type}{for \code{tidy}, an alias of \code{vcov.type}.}
  \item{data}{the data frame the model was fitted to, to which the columns
    are added; by default the model frame of the fit.}
  \item{newdata}{a data frame of new observations; then only the
    predictions (and the residuals, when it holds the response) are
    added.}
  \item{type.predict}{the scale of \code{.fitted}: the linear predictor
    (the default, as \code{\link{predict.orbek}}) or the mean.}
  \item{type.residuals}{the residuals in \code{.resid}, as in
    \code{\link{residuals.orbek}}.}
  \item{se_fit}{if \code{TRUE}, add the standard errors of
    \code{.fitted} as \code{.se.fit}.}
  \item{\dots}{not used: an argument given there (such as \code{level},
    which is \code{conf.level} here) draws a warning that names it.}
}
\details{
  \code{glance} gives the \code{QIC}, \code{QICu} and \code{CIC} of
  \code{\link{QIC}(fit)} for the binomial and Poisson families, whose
  scale is 1, and for fits whose scale was fixed; for the other families
  (Gaussian, Gamma, inverse Gaussian, the quasi families) they are
  \code{NA}: their quasi-likelihood is on the scale of the fit, and values
  at each fit's own estimate of it cannot be compared across fits.  To
  compare such fits by QIC call \code{QIC(fit1, fit2, ...)}, which puts
  them on one scale.

  The tables are tibbles, as \pkg{broom}'s are (plain data frames when the
  \pkg{tibble} package is not installed).  The columns that \code{augment}
  adds begin with a dot, and so do those of the model frame that hold
  \code{orbek}'s arguments: \code{.id}, \code{.time}, \code{.weights},
  \code{.offset} (\code{(id)}, \code{(time)}, ... in \code{fit$model});
  row names other than \code{1, 2, ...} (as when \code{na.action} removed
  rows) become a first column \code{.rownames}.

  \code{augment} on the fitted data adds \code{.fitted}, \code{.se.fit}
  (when asked), \code{.resid}, \code{.hat} (the leverage of
  \code{\link[=hatvalues.orbek]{hatvalues}}) and \code{.cooksd}, the Cook's
  distance of the observation's cluster (\code{\link[=cooks.distance.orbek]{cooks.distance}}
  is one value per cluster; it is repeated on each observation of the
  cluster).  When \code{data} is given with more rows than were fitted,
  its rows are matched to the fitted observations by row name: under
  \code{na.action = na.exclude} every row is returned, with \code{NA} in
  the added columns where an observation was not fitted; otherwise only
  the fitted rows are returned.

  On \code{newdata}, \code{.resid} is computed with prior weights 1 (the
  numbers of trials for a two-column binomial response).
}
\value{
  A tibble.  \code{tidy}: one row per coefficient with columns
  \code{term}, \code{estimate}, \code{std.error}, \code{statistic} (the
  \eqn{z} or \eqn{t} value), \code{p.value} and, with \code{conf.int},
  \code{conf.low} and \code{conf.high}.  \code{glance}: one row with
  \code{nobs}, \code{nclusters}, \code{corstr}, \code{alpha} (the
  working-correlation parameter; \code{NA} for \code{"unstructured"} and
  \code{"fixed"}, whose parameters are a matrix, see \code{\link{working.correlation}}),
  \code{scale}, \code{QIC}, \code{QICu}, \code{CIC}, \code{iterations}
  and \code{converged}.  \code{augment}: the data with the columns
  described above.
}
\seealso{\code{\link{summary.orbek}}, \code{\link{QIC}},
  \code{\link{influence.orbek}}}
\examples{
data(lungtrial)
fit <- orbek(wheeze ~ treat * visit + age, data = lungtrial, id = id,
             family = binomial, corstr = "exchangeable")
# broom::tidy() etc. when broom is installed
generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE)
generics::glance(fit)
head(generics::augment(fit, type.predict = "response"))
}
\keyword{models}
