\name{orbek-emmeans}
\alias{orbek-emmeans}
\alias{recover_data.orbek}
\alias{emm_basis.orbek}
\title{Marginal Means of orbek Fits with emmeans}
\description{
  Methods that let the \pkg{emmeans} package build reference grids of
  models fitted by \code{\link{orbek}}, so that \code{emmeans()},
  \code{contrast()}, \code{pairs()}, \code{regrid()} and the rest of that
  package work on them, on the link and on the response scale.  They are
  registered when \pkg{emmeans} is loaded; \pkg{emmeans} is not needed
  otherwise.
}
\usage{
\method{recover_data}{orbek}(object, data = NULL, \dots)

\method{emm_basis}{orbek}(object, trms, xlev, grid, misc = list(), \dots)
}
\arguments{
  \item{object}{a fit of class \code{"orbek"}.}
  \item{data}{the data the model was fitted to, when it cannot be found
    from the fit's call any more; see \code{\link[emmeans]{ref_grid}}.}
  \item{trms, xlev, grid, misc}{supplied by \pkg{emmeans}: the terms of
    the model, the levels of its factors, the reference grid and
    information from \code{recover_data}.}
  \item{\dots}{options of \code{emmeans()} or \code{ref_grid()} that
    reach the methods:
  \describe{
  \item{\code{vcov.type}}{the covariance of the coefficients from which standard
    errors are computed, one of the types of \code{\link{vcov.orbek}}
    (default the robust sandwich).}
  \item{\code{dist}}{the reference distribution of tests and intervals:
    \code{"normal"} (the default), or \code{"t"} with \eqn{K - p} degrees
    of freedom (\eqn{K} clusters, \eqn{p} coefficients).}
  \item{\code{vcov.}}{a covariance matrix, or a function of the fit that
    returns one, that takes the place of \code{vcov.type}'s.}
  }}
}
\details{
  The methods are called by \pkg{emmeans}, not by the user: give
  \code{vcov.type} and \code{dist} to \code{emmeans()} or
  \code{ref_grid()}, e.g.
  \code{emmeans(fit, ~ treat | visit, vcov.type = "mancl-derouen", dist = "t")}.
  The estimate of a point of the reference grid is the linear predictor
  of \code{\link{predict.orbek}} there, with the same standard error;
  \code{type = "response"} back-transforms by the inverse link (delta
  method for the standard errors) and, for log and logit links, gives
  ratios of means or odds from \code{pairs()}.

  The summaries of \pkg{emmeans} name the covariance they were computed
  with (\dQuote{Covariance of the coefficients: robust sandwich}).

  Offsets of the formula or of \code{orbek}'s \code{offset} argument enter
  the grid as \pkg{emmeans} treats those of \code{\link{glm}}: the grid
  holds the mean of the offset over the data, whatever \code{at} gives the
  offset's variables (\code{at = list(weeks = 1)} does not make
  \code{offset(log(weeks))} zero).  For rates per unit, give
  \code{offset = 0} to \code{emmeans()} or \code{ref_grid()}, as
  \pkg{emmeans} documents: the estimates are then \code{predict()} at
  \code{weeks = 1}.
}
\value{
  \code{recover_data}: the predictors of the data, with the attributes
  that \pkg{emmeans} needs.  \code{emm_basis}: the list of linear
  functions, coefficients, covariance and degrees-of-freedom function
  described in \code{\link[emmeans]{extending-emmeans}}.
}
\seealso{\code{\link[emmeans]{emmeans}}, \code{\link{predict.orbek}},
  \code{vignette("orbek", package = "orbek")}}
\examples{
if (requireNamespace("emmeans", quietly = TRUE)) {
  data(lungtrial)
  fit <- orbek(wheeze ~ treat * visit + age + sex, data = lungtrial, id = id,
               family = binomial, corstr = "exchangeable")
  em <- emmeans::emmeans(fit, ~ treat | visit, at = list(visit = c(0, 5)),
                         type = "response")
  em
  pairs(em)                    # odds ratios placebo / active

  ## Rates per week of a model with offset(log(weeks)): offset = 0
  lungtrial$weeks <- 1 + lungtrial$id \%\% 3
  pf <- orbek(attacks ~ treat + visit + offset(log(weeks)), data = lungtrial,
              id = id, family = poisson, corstr = "exchangeable")
  emmeans::emmeans(pf, ~ treat, offset = 0, type = "response")
}
}
\keyword{models}
