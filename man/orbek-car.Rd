\name{orbek-car}
\alias{orbek-car}
\alias{orbek-lmtest}
\title{Tests of orbek Fits with car and lmtest}
\description{
  The tests of the \pkg{car} and \pkg{lmtest} packages work on fits of
  \code{\link{orbek}} through their default methods, which read
  \code{coef()}, \code{vcov()}, \code{df.residual()},
  \code{model.matrix()} and \code{terms()} of the fit.  This page says how
  their results relate to orbek's own \code{\link{summary.orbek}} and
  \code{\link{anova.orbek}}.
}
\details{
  \describe{
    \item{Variance type}{\pkg{car} and \pkg{lmtest} use \code{vcov(fit)},
      the robust sandwich, unless given \code{vcov.}; pass
      \code{vcov. = vcov(fit, type = "mancl-derouen")} (or any other type
      of \code{\link{vcov.orbek}}) where orbek's functions take
      \code{vcov.type = "mancl-derouen"}.}
    \item{Reference distribution}{\code{df.residual(fit)} is \code{Inf},
      so that \code{lmtest::coeftest(fit)} gives \eqn{z} tests as
      \code{summary(fit)} does; \code{df.residual(fit, dist = "t")} is
      \eqn{K - p} (\eqn{K} clusters, \eqn{p} coefficients).  For the
      \eqn{t} and \eqn{F} references of \code{dist = "t"} pass these
      degrees of freedom: \code{df = K - p} to \code{coeftest()},
      \code{test = "F", error.df = K - p} to \code{car::linearHypothesis()}
      and \code{test.statistic = "F", error.df = K - p} to
      \code{car::Anova()}.  \code{linearHypothesis()} shows no
      \code{Res.Df} column for the normal reference, and \eqn{K - p}{K - p}
      and \eqn{K - p + q}{K - p + q} with \code{error.df = K - p};
      \code{lmtest::waldtest()} shows \code{Inf}.  These are not residual
      degrees of freedom in the sense of least squares.}
    \item{lmtest::coeftest}{\code{coeftest(fit, vcov. = vcov(fit, type =
      t))} is the coefficient table of \code{summary(fit, vcov.type =
      t)}; with \code{df = K - p} that of \code{summary(fit, vcov.type = t,
      dist = "t")}.}
    \item{car::linearHypothesis}{The Wald test of any linear hypothesis
      \eqn{L\beta = c}{L beta = c} on the coefficients of the fit, with
      the chosen covariance.  For the hypothesis that the extra
      coefficients of a larger model are zero it is the test of
      \code{anova(fit0, fit1, test = "wald")} (which uses the larger
      model's covariance), without refitting the smaller model;
      \code{anova()}'s \code{test = "score"} has no counterpart in
      \pkg{car}.}
    \item{car::Anova}{With \code{type = 3}, the Wald test that all
      coefficients of a term are zero in the fitted model, the test of
      \code{drop1(fit, scope = attr(terms(fit), "term.labels"))};
      \code{Anova} adds a row for the intercept.  The default
      \code{type = 2} tests each term after the terms that do not contain
      it: for terms contained in no interaction (and for the
      highest-order interactions) that is the same test as
      \code{drop1()}'s, for main effects of a model with interactions it
      is another hypothesis, one that does not depend on the coding of the
      factors.  As everywhere with type III tests, the main-effect rows in
      a model with interactions depend on the contrasts and on where
      numeric covariates have their zero.  \code{anova(fit)} is neither:
      it is sequential, each term after the terms before it in the
      formula, by refits (see \code{\link{anova.orbek}}).}
    \item{lmtest::waldtest}{\code{waldtest(fit1, fit0, test = "Chisq")}
      tests with the larger model's covariance and gives the test of
      \code{anova(fit0, fit1)}; given a formula, \code{waldtest(fit1, . ~ .
      - term)} refits the smaller model by \code{update()}, which must find
      the data where \code{waldtest} is called.}
  }
  Tests based on likelihoods (\code{lmtest::lrtest}, \pkg{car}'s
  likelihood-ratio statistics) do not apply: a GEE fit has no likelihood.
}
\seealso{\code{\link{anova.orbek}}, \code{\link{summary.orbek}},
  \code{\link{vcov.orbek}}}
\examples{
data(lungtrial)
fit <- orbek(fev1 ~ treat * visit + age + sex, data = lungtrial, id = id,
             corstr = "exchangeable")
if (requireNamespace("lmtest", quietly = TRUE))
  lmtest::coeftest(fit, vcov. = vcov(fit, type = "mancl-derouen"))
if (requireNamespace("car", quietly = TRUE)) {
  car::linearHypothesis(fit, c("age = 0", "sexmale = 0"))
  car::Anova(fit, type = 3)
}
}
\keyword{htest}
