\name{orbek-inference}
\alias{orbek-inference}
\alias{vcov.orbek}
\alias{summary.orbek}
\alias{print.summary.orbek}
\alias{confint.orbek}
\alias{predict.orbek}
\alias{anova.orbek}
\alias{drop1.orbek}
\alias{df.residual.orbek}
\title{Covariances, Tests, Intervals and Predictions of orbek Fits}
\description{
  Covariance matrices of the coefficients of a model fitted by
  \code{\link{orbek}} -- the robust (sandwich) and naive ones and four
  corrections of the sandwich for few clusters -- and the summaries, Wald
  and generalized score tests, intervals and predictions built on them, each
  with the covariance type and reference distribution of your choice.
}
\usage{
\method{vcov}{orbek}(object, vcov.type = c("robust", "naive", "mancl-derouen",
     "kauermann-carroll", "fay-graubard", "jackknife"), type, complete = TRUE, \dots)
\method{summary}{orbek}(object, vcov.type = c("robust", "naive", "mancl-derouen",
        "kauermann-carroll", "fay-graubard", "jackknife"),
        dist = c("normal", "t"), type, \dots)
\method{print}{summary.orbek}(x, digits = max(3L, getOption("digits") - 3L),
      signif.stars = getOption("show.signif.stars"), \dots)
\method{confint}{orbek}(object, parm, level = 0.95,
        vcov.type = c("robust", "naive", "mancl-derouen", "kauermann-carroll",
                      "fay-graubard", "jackknife"),
        dist = c("normal", "t"), type, \dots)
\method{predict}{orbek}(object, newdata, type = c("link", "response"),
        se.fit = FALSE, vcov.type = c("robust", "naive", "mancl-derouen",
        "kauermann-carroll", "fay-graubard", "jackknife"),
        dist = c("normal", "t"), na.action = stats::na.pass, \dots)
\method{anova}{orbek}(object, \dots, test = c("wald", "score"),
      vcov.type = c("robust", "naive", "mancl-derouen", "kauermann-carroll",
                    "fay-graubard", "jackknife"),
      dist = c("normal", "t"), type)
\method{drop1}{orbek}(object, scope, vcov.type = c("robust", "naive",
      "mancl-derouen", "kauermann-carroll", "fay-graubard", "jackknife"),
      dist = c("normal", "t"), type, \dots)
\method{df.residual}{orbek}(object, dist = c("normal", "t"), \dots)
}
\arguments{
  \item{object}{a fit of class \code{"orbek"}; for \code{anova}, the first
    of the fits to compare.}
  \item{x}{a summary of class \code{"summary.orbek"}.}
  \item{vcov.type}{the covariance type (see Details), matched partially
    (\code{"kauer"}, \code{"j"}): the one name of the covariance type in
    every method of orbek fits (and of the tidiers and \pkg{emmeans}).}
  \item{type}{for \code{predict}: the scale of the linear predictor or of
    the response; for the other methods, an alias of \code{vcov.type}
    (give one of the two).}
  \item{complete}{of \pkg{stats}' \code{vcov} methods; it plays no part,
    as an orbek fit has no aliased coefficients.}
  \item{dist}{the reference distribution: \code{"normal"} (z tests,
    chi-squared tests) or \code{"t"} with \eqn{K - p} degrees of freedom
    (\eqn{K} clusters, \eqn{p} coefficients; F tests on \eqn{(q, K - p)}
    degrees of freedom in \code{anova} and \code{drop1}).}
  \item{digits}{significant digits to print.}
  \item{signif.stars}{whether to mark small p-values with stars, as
    \code{\link{printCoefmat}} does.}
  \item{parm}{the coefficients for which intervals are wanted, by name or
    number; all by default.}
  \item{level}{the confidence level.}
  \item{newdata}{a data frame in which to predict; if omitted, the
    predictions of the observations fitted.}
  \item{se.fit}{if \code{TRUE}, standard errors of the predictions are
    returned too.}
  \item{na.action}{what to do with missing values in \code{newdata}.}
  \item{test}{for nested fits: \code{"wald"} or \code{"score"} (see
    Details).}
  \item{scope}{the terms that \code{drop1} tests: a character vector of
    term labels or a formula; by default those that can be dropped without
    breaking marginality (\code{\link{drop.scope}}).}
  \item{\dots}{for \code{anova}: further fits, nested in or nesting the one
    before each (a named argument that \code{anova} does not have is an
    error); otherwise not used: an argument given there draws a warning
    that names it (\code{\link{chkDots}}).}
}
\details{
  \subsection{Covariance types}{
    For cluster \eqn{i} at the estimates, let \eqn{D_i} and \eqn{e_i} be
    the engine's standardised derivative matrix and Pearson residuals
    (\eqn{D_i = \mathrm{diag}(s)\,\mathrm{diag}(d\mu/d\eta) X_i}{D_i = diag(s)
    diag(dmu/deta) X_i}, \eqn{e_i = \mathrm{diag}(s)(y_i - \mu_i)}{e_i =
    diag(s) (y_i - mu_i)}, \eqn{s = \sqrt{w/V(\mu)}}{s = sqrt(w / V(mu))}),
    \eqn{R_i^{-1}}{R_i^-1} the inverse working correlation,
    \eqn{H = \sum_i D_i' R_i^{-1} D_i}{H = sum_i D_i' R_i^-1 D_i},
    \eqn{P_i = D_i H^{-1} D_i' R_i^{-1}}{P_i = D_i H^-1 D_i' R_i^-1} and
    \eqn{u_i = D_i' R_i^{-1} e_i}{u_i = D_i' R_i^-1 e_i}.  Every type but
    \code{"naive"} is a sandwich \eqn{H^{-1} (\sum_i \tilde u_i \tilde u_i')
    H^{-1}}{H^-1 (sum_i u~_i u~_i') H^-1} with corrected scores
    \eqn{\tilde u_i}{u~_i}:
    \describe{
      \item{\code{"robust"}}{\eqn{\tilde u_i = u_i}{u~_i = u_i}: the fit's
        \code{robust.vcov}.}
      \item{\code{"naive"}}{the model-based \eqn{\hat\phi H^{-1}}{phi
        H^-1}, the fit's \code{naive.vcov}.}
      \item{\code{"mancl-derouen"}}{\eqn{e_i} replaced by \eqn{(I -
        P_i)^{-1} e_i} (Mancl and DeRouen, 2001); it is the
        \code{"bias_reduced"} covariance of statsmodels' GEE and, for a
        Gaussian fit under independence, the CR3 cluster-robust variance of
        least squares.}
      \item{\code{"kauermann-carroll"}}{\eqn{e_i} replaced by \eqn{(I -
        P_i)^{-1/2} e_i} (Kauermann and Carroll, 2001), with the principal
        (primary-function) inverse square root: \eqn{I - P_i} is not
        symmetric, but with \eqn{R_i^{-1} = F F'} it is similar to the
        symmetric \eqn{I - \tilde H_i}{I - H~_i}, \eqn{\tilde H_i = F' D_i
        H^{-1} D_i' F}{H~_i = F' D_i H^-1 D_i' F}, whose eigenvalues lie in
        \eqn{(0, 1]}; so \eqn{(I - P_i)^{-1/2} = F'^{-1} (I - \tilde
        H_i)^{-1/2} F'}{(I - P_i)^-1/2 = F'^-1 (I - H~_i)^-1/2 F'}, with the
        symmetric root of \eqn{I - \tilde H_i}{I - H~_i} from its eigen
        decomposition, whatever the factor \eqn{F}.  For a Gaussian fit
        under independence it is the CR2 variance of least squares.}
      \item{\code{"fay-graubard"}}{\eqn{u_i} multiplied element-wise by
        \eqn{(1 - \min(0.75, [D_i' R_i^{-1} D_i H^{-1}]_{jj}))^{-1/2}}{(1 -
        min(0.75, [D_i' R_i^-1 D_i H^-1]_jj))^(-1/2)} (Fay and Graubard,
        2001).}
      \item{\code{"jackknife"}}{the centred one-step cluster-deleted
        jackknife \eqn{(K-p)/K \sum_i (\Delta_i - \bar\Delta)(\Delta_i -
        \bar\Delta)'}{(K - p)/K sum_i (Delta_i - mean)(Delta_i - mean)'},
        \eqn{\Delta_i = H^{-1} D_i' R_i^{-1} (I - P_i)^{-1} e_i}{Delta_i =
        H^-1 D_i' R_i^-1 (I - P_i)^-1 e_i} the one-step deletion of
        \code{\link{dfbeta.orbek}}.}
    }
    All types are computed where the engine formed the fit's covariances:
    at the coefficients of its last iteration (before the last step), with
    that iteration's working-correlation parameter and scale, so
    \code{vcov(fit, "robust")} is \code{fit$robust.vcov} exactly.  The four
    corrected types come from one native pass over the clusters (on the
    fit's \code{threads}; the results do not depend on their number),
    made once per fit, with the diagnostics of
    \code{\link{hatvalues.orbek}}, and kept in the fit.  A
    cluster with a leverage of 1 (\eqn{I - P_i} singular, as when a term
    is informed by that cluster alone) makes \code{"mancl-derouen"},
    \code{"kauermann-carroll"} and \code{"jackknife"} undefined: they stop
    with an error naming the cluster.
  }
  \subsection{Reference distributions}{
    With \code{dist = "t"} the z statistics become t statistics on \eqn{K -
    p} degrees of freedom and Wald chi-squared statistics \eqn{T} on
    \eqn{q} degrees of freedom become \eqn{F = T/q} on \eqn{(q, K - p)};
    \eqn{K \le p}{K <= p} is refused.  With few clusters (10 to 50) the
    corrected types with \code{dist = "t"} keep tests near their nominal
    size, where the robust covariance with normal quantiles is too liberal.
  }
  \subsection{summary}{
    The table has the estimates, their standard errors of the chosen type,
    the z (or t) statistics and two-sided p-values; its heading names the
    type and the reference.  It is followed by the scale, the working
    correlation (for \code{"unstructured"} and \code{"fixed"} the matrix at the observed
    times), the numbers of observations and clusters with the range of the
    cluster sizes, the iterations and, for the binomial and Poisson
    families (whose scale is fixed at 1), \code{\link{QIC}}.  The naive
    standard errors are those of \code{vcov.type = "naive"}.
  }
  \subsection{Tests}{
    \code{anova(fit)} is sequential, as \code{\link{anova.glm}} is: the
    terms are added one at a time in formula order, and the row of term
    \eqn{j} tests it in the model of terms \eqn{1, \dots, j}, after the
    terms before it and ignoring those after it.  The sequence is formed
    by refits: for each \eqn{j} the model of the first \eqn{j} terms (with
    the formula's intercept and offsets) is fitted again from the fit's
    call, on the observations of the fit, and the row is
    \code{anova(fit_j-1, fit_j)}: with \code{test = "wald"} the Wald test
    \eqn{T = b' V^{-1} b}{T = b' V^-1 b} of term \eqn{j}'s coefficients in
    \code{fit_j}, with \eqn{V} their covariance of type \code{vcov.type};
    with \code{test = "score"} the generalized score test of them at
    \code{fit_j-1} (the first term at the intercept-only model, so the
    score test needs an intercept).  Refits are needed because a GEE has
    no decomposition of one fit into sequential parts: a main effect
    tested in the full fit is the effect at zero of the variables it
    interacts with (with \code{age * Sex}, the sex difference at age 0),
    not the effect after the terms before it.  Only the last row is a test
    in the full fit; with \code{dist = "t"} each row has \eqn{K - p_j}
    residual degrees of freedom, \eqn{p_j} the coefficients of
    \code{fit_j}.

    \code{drop1(fit)} tests each term in the full fit, the Wald test that
    all its coefficients are zero (one fit, no refits; for a term of one
    coefficient the square of its z statistic), for the terms that
    marginality allows to drop (\code{\link{drop.scope}}) or those of
    \code{scope}.  \pkg{car}'s \code{Anova()} works on orbek fits through
    their \code{vcov} and \code{model.matrix} methods (see
    \code{\link{orbek-car}}): its type III tests are \code{drop1(fit,
    scope = attr(terms(fit), "term.labels"))}, each term in the full fit
    whatever the others; its type II tests each term after every term that
    does not contain it.  Use \code{anova(fit)} for the order of the
    formula (a nested sequence of questions, as for \code{glm}),
    \code{car::Anova(fit)} (type II) for main effects in the presence of
    their interactions without a chosen order, and \code{drop1(fit)} for
    the terms that can be dropped from the full model.

    \code{anova(fit0, fit1, \dots)} compares fits nested in each other --
    fitted to the same observations, clusters and weights with the same
    family and working correlation, the smaller model's coefficients among
    the larger one's with the same design columns -- each against the one
    before it.  \code{test = "wald"} tests the larger model's extra
    coefficients with its covariance of type \code{vcov.type};
    \code{test = "score"} is the generalized score test (Rotnitzky and
    Jewell, 1990; Boos, 1992) at the smaller model's estimates (padded
    with zeros) with the smaller fit's correlation parameter and scale:
    with \eqn{U}, \eqn{\tilde H}{H~} and \eqn{\tilde M}{M~} the larger
    model's score, information and middle matrix there,
    \eqn{T = (\tilde H^{-1}U)_2' [(\tilde H^{-1} \tilde M \tilde
    H^{-1})_{22}]^{-1} (\tilde H^{-1}U)_2}{T = (H~^-1 U)_2'
    [(H~^-1 M~ H~^-1)_22]^-1 (H~^-1 U)_2} on the extra coefficients
    (its middle matrix is the sandwich's, whatever \code{vcov.type}).
  }
  \subsection{df.residual}{
    \code{df.residual(fit)} is the residual degrees of freedom of the
    reference distribution: \code{Inf} for \code{dist = "normal"} and
    \eqn{K - p} for \code{dist = "t"}.  The default agrees with
    \code{summary(fit)}: functions that take the degrees of freedom from
    the fit, such as \code{lmtest::coeftest(fit)}, give z tests as
    \code{summary(fit)} does, and \code{coeftest(fit, df = df.residual(fit,
    dist = "t"))} gives the t tests of \code{summary(fit, dist = "t")}.
    The component \code{fit$df.residual} keeps \eqn{N - p}.
  }
  \subsection{Few clusters}{
    With no more clusters than coefficients (\eqn{K \le p}{K <= p}) every
    sandwich has rank at most \eqn{K} and its standard errors are not
    valid: \code{confint}, \code{anova}, \code{drop1} and
    \code{predict(se.fit = TRUE)} then stop unless the naive covariance is
    asked for, and \code{summary} gives \code{NA} for the z statistics and
    p-values.  A coefficient whose variance came out negative (see
    \sQuote{Warnings} in \code{\link{orbek}}) has \code{NA} in its row and
    column of that covariance, and so \code{NA} standard errors and
    intervals.
  }
  \subsection{predict}{
    \code{predict} with \code{type = "response"} gives the fitted means;
    their standard errors are those of the linear predictor times
    \eqn{|d\mu/d\eta|}{|dmu/deta|}.  Offsets of the formula and of
    \code{orbek}'s \code{offset} argument are evaluated in \code{newdata}.
    Without \code{newdata}, \code{predict(fit, type = "response")} equals
    \code{fitted(fit)}.  Under \code{na.exclude} predictions are padded
    with \code{NA} at the removed observations.
  }
}
\value{
  \code{vcov}: a \eqn{p \times p}{p x p} matrix with the coefficient names
  as dimnames.  \code{summary}: an object of class \code{"summary.orbek"}
  whose \code{coefficients} matrix has the columns \code{Estimate},
  \code{Std. Error}, \code{z value} and \code{Pr(>|z|)} (\code{t value} and
  \code{Pr(>|t|)} with \code{dist = "t"}), with \code{vcov.type},
  \code{dist} and \code{df} and the fit's components other than those of
  single observations.  \code{confint}: a matrix with a row per coefficient
  and columns for the lower and upper limits, labelled by percentage.
  \code{predict}: a named vector, or with \code{se.fit = TRUE} a list with
  components \code{fit}, \code{se.fit} and \code{df} (the degrees of
  freedom of the reference: \code{Inf} or \eqn{K - p}).  \code{anova},
  \code{drop1}: objects of class \code{c("anova", "data.frame")} with
  columns \code{Df}, \code{Chisq}, \code{Pr(>Chisq)}, or \code{Df},
  \code{Df.res}, \code{F}, \code{Pr(>F)} with \code{dist = "t"} (one row
  per term for \code{anova(fit)} and \code{drop1}); for nested
  fits, one row per fit with its number of coefficients in \code{Coefs}
  first (the tests on the rows after the first).  \code{df.residual}: one
  number.  The print method returns its argument invisibly.
}
\references{
  Boos, D. D. (1992) On generalized score tests. \emph{The American
  Statistician} \bold{46}, 327--333.

  Fay, M. P. and Graubard, B. I. (2001) Small-sample adjustments for
  Wald-type tests using sandwich estimators. \emph{Biometrics} \bold{57},
  1198--1206.

  Kauermann, G. and Carroll, R. J. (2001) A note on the efficiency of
  sandwich covariance matrix estimation. \emph{Journal of the American
  Statistical Association} \bold{96}, 1387--1396.

  Mancl, L. A. and DeRouen, T. A. (2001) A covariance estimator for GEE
  with improved small-sample properties. \emph{Biometrics} \bold{57},
  126--134.

  Rotnitzky, A. and Jewell, N. P. (1990) Hypothesis testing of regression
  parameters in semiparametric generalized linear models for cluster
  correlated data. \emph{Biometrika} \bold{77}, 485--497.
}
\seealso{
  \code{\link{orbek}}, \code{\link{orbek-diagnostics}} (leverages and
  one-step deletions), \code{\link{QIC}}, \code{\link{orbek-methods}}.
}
\examples{
data(lungtrial)
fit <- orbek(fev1 ~ treat * visit + age + sex, data = lungtrial, id = id,
             corstr = "exchangeable")
summary(fit)
## 80 clusters: the small-sample corrections change little here
summary(fit, vcov.type = "kauermann-carroll", dist = "t")
sapply(c("robust", "naive", "mancl-derouen", "kauermann-carroll",
         "fay-graubard", "jackknife"),
       function(type) sqrt(diag(vcov(fit, type))))
confint(fit, level = 0.9, vcov.type = "mancl", dist = "t")

## The terms added in formula order (refits), and each in the full fit
anova(fit)
anova(fit, test = "score")
drop1(fit)
fit0 <- update(fit, . ~ . - age - sex)
anova(fit0, fit)
anova(fit0, fit, test = "score")

## Predicted lung function of a 50-year-old woman on each arm at visit 5.
new <- data.frame(treat = factor(c("placebo", "active"), levels = levels(lungtrial$treat)),
                  visit = 5, age = 50, sex = factor("female", levels = levels(lungtrial$sex)))
predict(fit, newdata = new, se.fit = TRUE, vcov.type = "mancl-derouen")

## predict() on the training data is fitted().
all.equal(predict(fit, type = "response"), fitted(fit))
}
\keyword{models}
\keyword{htest}
