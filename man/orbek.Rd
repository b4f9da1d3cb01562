\name{orbek}
\alias{orbek}
\alias{orbek.object}
\title{Fit a Marginal Model for Clustered Responses by Generalized Estimating Equations}
\description{
  Fits a generalized linear model for the mean of responses that are
  correlated within clusters (patients, families, schools), by generalized
  estimating equations (GEE): the coefficients solve the quasi-score
  equations weighted by a working correlation matrix of each cluster, whose
  parameter is re-estimated from the residuals on every Fisher scoring
  iteration.  Model-based (naive) and robust (sandwich) covariances of the
  coefficients are reported.  The interface follows \code{\link{glm}},
  with the arguments in its order (those of the clusters after them, as
  in geepack's \code{geeglm}); a call written for the order of orbek 0.2
  and earlier, with the data second and unnamed, stops with an error that
  says what to write.
}
\usage{
orbek(formula, family = gaussian, data, weights, subset, na.action, start,
      offset, control = orbek.control(), contrasts = NULL, id,
      corstr = "independence", time, waves, R, M, nest, alpha, scale.fix = FALSE,
      verbose = NA, \dots)
}
\arguments{
  \item{formula}{a two-sided \code{\link{formula}}: the response, then the
    terms of the linear predictor, as for \code{\link{glm}}; \code{offset()}
    terms are allowed.}
  \item{family}{the mean model: a family object, a family function or its
    name, as for \code{\link{glm}}, e.g. \code{binomial(link = "log")} or
    \code{quasi(link = "log", variance = "mu")}.  Every family and link of
    the table in \sQuote{Families and links} (Details) is fitted; any other
    stops with an error that gives the table.}
  \item{data}{a data frame with the variables of \code{formula}, \code{id},
    \code{time} (or \code{waves}), \code{weights}, \code{offset} and \code{subset}; variables
    not found there are taken from the environment of \code{formula}.  Or
    the data as shards, \code{\link{orbek_shards}()}: the fit over shards
    on a cluster of R workers or streamed from a database.}
  \item{weights}{prior weights, as in \code{\link{glm}}: the variance of
    observation \eqn{i} is \eqn{\phi V(\mu_i)/w_i}{phi V(mu_i) / w_i}.  They
    must be zero or positive.  For a binomial response they are the numbers
    of trials of proportions (a row without trials has weight 0).  An
    observation of weight 0 enters no sum of the fit: it is left out of the
    estimating equations, of the scale and of the correlation estimates (as
    if it were not in the data, so that a Markov or unstructured working
    correlation is that of the cluster's other times), and it is not counted
    in \eqn{N}: the scale divides by \eqn{N - p} and \code{df.residual} is
    \eqn{N - p} with \eqn{N} the number of observations of positive weight,
    as \code{\link{glm}} counts them.  A cluster whose weights are all 0 is
    absent (it does not count in \code{nclusters}).  Fitted values and
    residuals are given for every observation.}
  \item{subset}{an expression selecting the rows of \code{data} to fit.}
  \item{na.action}{a function for missing values, applied to the model
    frame (with \code{id} and \code{time}); the default \code{na.omit} drops
    incomplete observations, \code{na.exclude} also drops them but pads
    residuals and predictions with \code{NA}.}
  \item{start}{starting coefficients; by default those of the
    \code{\link{glm}} fit of the same model (same design, prior weights and
    offset).}
  \item{offset}{a known term added to the linear predictor, as in
    \code{\link{glm}}.}
  \item{control}{settings of the iterations and of the root search:
    a list made by \code{\link{orbek.control}}, or a plain list with some of
    its arguments.}
  \item{contrasts}{an optional list of contrasts for factors of the
    formula, as for \code{\link{glm}}, e.g. \code{list(treat =
    "contr.sum")}.}
  \item{id}{the cluster identifier of each observation: a vector of any type
    (integer, numeric, character, factor), evaluated in \code{data}.  The
    rows of a cluster must be adjacent; data whose clusters are split stop
    with an error that says how to sort them (the data are never reordered).}
  \item{corstr}{the working-correlation model, one of
    \code{"independence"}, \code{"exchangeable"}, \code{"ar1"},
    \code{"ar1.gaussian"}, \code{"ar1.quadratic"}, \code{"unstructured"},
    \code{"equicorrelation"}, \code{"equicorrelation.raw"}, \code{"fixed"},
    \code{"stationary"}, \code{"nonstationary"} and \code{"nested"} (see
    Details); unique prefixes are accepted.}
  \item{time}{the observation times, evaluated in \code{data}; by default
    0, 1, 2, \dots within each cluster, counted over the rows of the data
    before \code{na.action} removes incomplete observations, so that a
    missed visit coded as a row with \code{NA} keeps its place in time, as
    a row of prior weight 0 does (the two give the same fit).  They are read by the first-order Markov models
    (real times, strictly increasing within a cluster) and by
    \code{"unstructured"} and \code{"fixed"} (whole numbers \eqn{\ge 0}{>= 0}, strictly
    increasing within a cluster); give them explicitly when visits were
    missed (without \code{time}, these models say so in a message, once
    per session).  The Markov models do not depend on the unit of
    \code{time} (see \sQuote{First-order Markov models in any time unit}).
    The other models never read the times: a missing time does not make
    \code{na.action} remove the observation, and stays \code{NA} in the
    fit's \code{time}.}
  \item{waves}{geepack's name for whole numbers that order the visits
    within a cluster (1, 2, 3, \dots): they are used as \code{time} less
    their smallest value, so that \code{waves = visit + 1} fits as
    \code{time = visit}.  Give one of \code{time} and \code{waves}.}
  \item{R}{for \code{corstr = "fixed"} only: the working correlation, a
    \eqn{T \times T}{T x T} correlation matrix whose rows and columns are
    the times \eqn{0, \dots, T-1} of \code{time} (as the unstructured
    model indexes its \eqn{U}).  It must be finite, symmetric, with unit
    diagonal (both to rounding) and positive definite, and every time of
    \code{time} must be below \eqn{T}; each failure is an error that names
    the condition and the element or the cluster.}
  \item{M}{for \code{corstr = "stationary"} and \code{"nonstationary"}
    only: the lag bound, a whole number \eqn{\ge 1}{>= 1} of time steps
    (the smallest gap of \code{time} within a cluster); observations more
    than \code{M} steps apart are uncorrelated.  By default (or
    \code{NULL}) the largest lag of the data, which is the Toeplitz model
    for \code{"stationary"} and the unstructured model for
    \code{"nonstationary"}; a larger \code{M} is the largest lag.}
  \item{nest}{for \code{corstr = "nested"} only: the inner cluster of
    each observation (the class of a pupil when \code{id} is the school),
    a variable evaluated in \code{data} or a one-sided formula such as
    \code{~ class}.  Every nest must lie in one cluster of \code{id} (give
    labels unique across clusters, e.g. \code{interaction(school, class)})
    and its rows must be adjacent within the cluster; data that break
    either rule stop with an error that names the nest.}
  \item{alpha}{the starting working-correlation parameter, one number
    (default 0).  It is passed to the fitting engine, but every model
    re-estimates its parameter from the residuals before the first use (the
    moment estimators in closed form, the root searches from their grid), so
    it does not change the fit.}
  \item{scale.fix}{if \code{TRUE} the scale \eqn{\phi}{phi} is fixed at 1
    instead of estimated (appropriate for binomial and Poisson responses
    without overdispersion).  The fixed scale is the one of the naive
    covariance, the tests and \code{\link{QIC}}; the working correlation is
    still estimated from the Pearson residuals divided by the scale
    estimated from the data, so the coefficients, \code{alpha} and the
    robust covariance are those of the fit with a free scale.
    \code{"equicorrelation.raw"} always fixes it.}
  \item{verbose}{progress of the fit, reported by \code{\link{message}}
    at the end of every iteration: its number, the working-correlation
    parameter, the largest coefficient step and the tolerance it is
    compared with, and its seconds.  \code{TRUE}: every iteration;
    \code{FALSE}: never; \code{NA} (the default): in an interactive
    session, the iterations that end after the fit has run for 2 seconds,
    so that only a long fit shows its progress; otherwise never.
    \code{suppressMessages()} silences it.}
  \item{\dots}{settings of \code{\link{orbek.control}} given directly,
    e.g. \code{maxit = 50}, as \code{\link{glm}} takes those of
    \code{\link{glm.control}}; they replace those of \code{control}.}
}
\details{
  \subsection{The model}{
    Cluster \eqn{j} has responses \eqn{y_j}{y_j} with means
    \eqn{\mu_j = h(X_j\beta + o_j)}{mu_j = h(X_j beta + o_j)}.  With Pearson
    residuals \eqn{e_{ji} = (y_{ji}-\mu_{ji})\sqrt{w_{ji}/V(\mu_{ji})}}{e_ji =
    (y_ji - mu_ji) sqrt(w_ji / V(mu_ji))}, \eqn{D_j} the derivatives of the
    means scaled likewise and \eqn{R_j} the working correlation of the
    cluster, each Fisher scoring step adds \eqn{H^{-1}G}{H^-1 G} to
    \eqn{\beta}{beta}, where \eqn{H = \sum_j D_j' R_j^{-1} D_j}{H = sum_j D_j'
    R_j^-1 D_j} and \eqn{G = \sum_j D_j' R_j^{-1} e_j}{G = sum_j D_j' R_j^-1
    e_j}.  Iterations stop when the largest absolute change of a
    coefficient is at most \code{tol} of \code{\link{orbek.control}} times
    the largest coefficient in size (a test that does not depend on the
    units of the response), or after \code{maxit} iterations (then
    \code{converged} is \code{FALSE} and a warning is given).  The scale is \eqn{\hat\phi = \sum e_i^2 / (N -
    p)}{phi = sum e_i^2 / (N - p)}.  The naive covariance is
    \eqn{\hat\phi H^{-1}}{phi H^-1}; the robust covariance is
    \eqn{H^{-1} M H^{-1}}{H^-1 M H^-1} with \eqn{M = \sum_j D_j' R_j^{-1}
    e_j e_j' R_j^{-1} D_j}{M = sum_j D_j' R_j^-1 e_j e_j' R_j^-1 D_j}; it
    stays valid when the working correlation is wrong (Liang and Zeger,
    1986; Zeger and Liang, 1986).  Under
    \code{"independence"} the coefficients are those of \code{\link{glm}}.
  }
  \subsection{Families and links}{
    The mean model is a variance function and a link:
    \tabular{lll}{
      \code{family} \tab \eqn{V(\mu)}{V(mu)} \tab links (the canonical one first) \cr
      \code{gaussian} \tab 1 \tab identity, log, inverse \cr
      \code{binomial} \tab \eqn{\mu(1-\mu)}{mu(1 - mu)} \tab logit, probit, cauchit, log, cloglog, identity \cr
      \code{quasibinomial} \tab \eqn{\mu(1-\mu)}{mu(1 - mu)} \tab those of \code{binomial} \cr
      \code{poisson} \tab \eqn{\mu}{mu} \tab log, identity, sqrt \cr
      \code{quasipoisson} \tab \eqn{\mu}{mu} \tab those of \code{poisson} \cr
      \code{Gamma} \tab \eqn{\mu^2}{mu^2} \tab inverse, identity, log \cr
      \code{inverse.gaussian} \tab \eqn{\mu^3}{mu^3} \tab 1/mu^2, inverse, identity, log \cr
      \code{quasi} \tab any of the five \tab any of the nine \cr
      \code{MASS::negative.binomial(theta)} \tab \eqn{\mu + \mu^2/\theta}{mu + mu^2 / theta} \tab log, identity, sqrt
    }
    \code{quasi(variance = )} takes any of the five variance functions
    above (\code{"constant"}, \code{"mu(1-mu)"}, \code{"mu"},
    \code{"mu^2"}, \code{"mu^3"}) with any of the nine links.
    The fit depends on the variance function and the link alone, and
    \code{orbek} estimates the scale for every family unless
    \code{scale.fix = TRUE}: \code{binomial} and \code{quasibinomial} fit
    identically (coefficients, scale, both covariances, \code{info.crit}),
    as do \code{poisson} and \code{quasipoisson}, and a \code{quasi} family
    fits as the named family with its variance function and link
    (\code{quasi(link = "log", variance = "mu^2")} as \code{Gamma(link =
    "log")}).  The response must lie in the range of the variance function:
    in \eqn{[0, 1]} for \eqn{\mu(1-\mu)}{mu(1 - mu)} (a binomial or
    quasibinomial response may also be a factor, logical, or a two-column
    matrix of successes and failures), \eqn{y \ge 0}{y >= 0} for
    \eqn{\mu}{mu} and for the \code{quasi} variances \eqn{\mu^2}{mu^2} and
    \eqn{\mu^3}{mu^3}, \eqn{y > 0} for \code{Gamma} and
    \code{inverse.gaussian}, \eqn{y \ge 0}{y >= 0} for the negative
    binomial.

    The negative binomial family is \pkg{MASS}'s
    \code{negative.binomial(theta)} with a given \eqn{\theta > 0}{theta > 0}
    (a positive finite number; it is not estimated): under
    \code{"independence"} the fit is \code{glm(family =
    negative.binomial(theta))}'s.  The usual \eqn{\theta}{theta} is that of
    the independence model, estimated by maximum likelihood with
    \code{MASS::glm.nb()}, whose fit carries it in its family:
    \preformatted{nb <- MASS::glm.nb(y ~ x, data = d)
fit <- orbek(y ~ x, data = d, id = id, family = nb$family,
             corstr = "exchangeable")
# the same: family = MASS::negative.binomial(nb$theta)}
    As for the other families, \code{orbek} estimates a scale unless
    \code{scale.fix = TRUE}; a scale near 1 says that \eqn{\theta}{theta}
    describes the overdispersion.

    A \code{\link{power}} link equal to a link of the table is accepted
    (\code{power(1)} is the identity, \code{power(0)} the log and
    \code{power(0.5)} the sqrt link).  Other links that \code{\link{glm}}
    accepts -- other \code{power()} links,
    user-made \code{"link-glm"} objects -- and \code{quasi} variance
    functions outside the list are refused with an error that gives the
    table, as is a family object whose inverse link, \eqn{d\mu/d\eta}{dmu /
    deta} or variance function is not R's own for its name.

    An observation is inside the family's range when \eqn{\eta}{eta} and
    \eqn{\mu}{mu} are finite, \eqn{\eta \ne 0}{eta != 0} for the inverse
    link, \eqn{\eta > 0}{eta > 0} for the sqrt and 1/mu^2 links,
    \eqn{0 < \mu < 1}{0 < mu < 1} for the variance \eqn{\mu(1-\mu)}{mu(1 -
    mu)} and \eqn{\mu > 0}{mu > 0} for \eqn{\mu}{mu}, \eqn{\mu^2}{mu^2} and
    \eqn{\mu^3}{mu^3}.  The links that can leave the range (a log-binomial
    risk above 1, an identity-Poisson rate below 0, an inverse link at 0)
    are watched: a scoring step that takes some observation out of the
    range is halved, as \code{\link{glm.fit}} halves it, until every
    observation is inside again (at most 30 times; if that does not suffice
    the fit stops and says so).  When the last step of a fit had to be
    halved, the estimate lies on or near the boundary of the range (a
    maximum inside it may not exist), its standard errors are not reliable,
    and \code{orbek} says so in a warning.  The identity link of the
    Gaussian family, the logit link of the binomial and the log link of the
    Poisson family cannot leave the range and are not watched; the inverse
    link of \code{Gamma} (and of \code{quasi(variance = "mu^2")}) can, and
    is watched.
    The starting fit (the independence fit of the same model, computed by
    the engine) itself starts with every mean at the mean response, through
    the intercept, so it also serves links for which \code{glm()} needs
    starting values (e.g. identity-Poisson counts with zeros); a model
    without an intercept starts from \code{glm()}'s own first step.
    Starting values whose means are outside the range, given in
    \code{start} or found by the starting fit, are an error that asks for
    \code{start}; for a log-binomial model without offset an intercept of
    \code{log(mean(y))} with zero slopes is inside.
  }
  \subsection{Working-correlation models}{
    \eqn{e} are the Pearson residuals, \eqn{\hat\phi}{phi} the scale,
    \eqn{p} the number of coefficients; \eqn{x, y} are the residuals of two
    consecutive observations of a cluster (later, earlier) and \eqn{d} the
    difference of their times; for a parameter \eqn{a},
    \eqn{\rho = a^d}{rho = a^d} and \eqn{\rho' = d a^{d-1}}{rho' = d a^(d-1)}.
    \describe{
      \item{\code{"independence"}}{\eqn{R_j = I}; nothing is estimated
        (\code{alpha} is 0).}
      \item{\code{"exchangeable"}}{correlation \eqn{\alpha}{alpha} between
        any two observations of a cluster, estimated by moments:
        \eqn{\hat\alpha = \sum_j\sum_{i<k} e_{ji}e_{jk} / (\hat\phi(P -
        p))}{alpha = sum_j sum_(i<k) e_ji e_jk / (phi (P - p))}, \eqn{P} the
        number of within-cluster pairs (Liang and Zeger, 1986).}
      \item{\code{"ar1"}}{first-order Markov (autoregressive) correlation
        \eqn{\alpha^{|t-s|}}{alpha^|t - s|} of observations at times
        \eqn{t, s}; \eqn{\alpha}{alpha} is the root of
        \eqn{U_J(a) = \sum \rho'(\rho(x^2+y^2) - 2xy)/(1-\rho^2)}{U_J(a) =
        sum rho' (rho (x^2 + y^2) - 2 x y) / (1 - rho^2)} over consecutive
        pairs, an unbiased estimating function for irregular times (Wang and
        Carey, 2004).}
      \item{\code{"ar1.gaussian"}}{the same correlation, with
        \eqn{\alpha}{alpha} the root of the derivative of the Gaussian
        pseudo-likelihood of consecutive pairs,
        \eqn{\frac12 \frac{d}{da}\sum [((x-\rho y)^2 + (y-\rho x)^2)/(1-\rho^2)
        + 2\hat\phi\log(1-\rho^2)]}{(1/2) d/da sum [((x - rho y)^2 + (y - rho
        x)^2) / (1 - rho^2) + 2 phi log(1 - rho^2)]} (Gaussian estimation;
        Crowder, 2001).}
      \item{\code{"ar1.quadratic"}}{the same correlation; \eqn{a} is the root
        of \eqn{\frac12 \frac{d}{da}\sum ((x-\rho y)^2 + (y-\rho
        x)^2)/(1-\rho^2)}{(1/2) d/da sum ((x - rho y)^2 + (y - rho x)^2) / (1
        - rho^2)} and the lag-one correlation is \eqn{\alpha = 2a/(a^2+1)}{alpha
        = 2a / (a^2 + 1)} (quasi-least squares, Chaganty, 1997, with the
        correction of Chaganty and Shults, 1999).}
      \item{\code{"unstructured"}}{a separate correlation for each pair of
        times.  \code{alpha} is the \eqn{T \times T}{T x T} matrix \eqn{U}
        (\eqn{T} = 1 + the largest time that ends a cluster) of moment
        estimates of the covariances of the residuals: \eqn{U_{ab}}{U[a, b]}
        is the sum of \eqn{e_a e_b} over the clusters observed at both times,
        divided by their number less \eqn{p}; \eqn{U_{dd}}{U[d, d]} is the
        sum of \eqn{e^2} at time \eqn{d} over the clusters of two or more
        observations seen at \eqn{d}, divided by their number less \eqn{p}
        (every cell is a mean over the clusters that observe its times;
        Liang and Zeger, 1986).
        The working correlation of a cluster is
        \eqn{U_{ab}/\sqrt{U_{aa}U_{bb}}}{U[a, b] / sqrt(U[a, a] U[b, b])} at
        its times.  Every pair of times must be seen together in more than
        \eqn{p} clusters.  The rescaled matrix need not be a correlation
        matrix (its cells are means over different clusters when clusters
        miss visits); \code{orbek} warns when it is not positive definite,
        and when it is nearly singular (smallest eigenvalue below
        \eqn{10^{-3}}{1e-3}).
        The coefficients and \eqn{U} are updated in turn, a fixed-point
        iteration whose convergence is linear: when \eqn{U} is nearly
        singular (many times, few clusters, strong correlation) the
        coefficients react strongly to it and each iteration reduces the
        step by a factor close to 1, so that hundreds of iterations may be
        needed (raise \code{maxit}).  On the \code{spruce} data of package
        \pkg{geepack} (13 times, 79 trees, smallest eigenvalue of the
        working correlation \eqn{10^{-4}}{1e-4}) the step shrinks by about
        0.94 per iteration.}
      \item{\code{"equicorrelation"}}{the exchangeable correlation, with
        \eqn{\alpha}{alpha} the root of \eqn{\sum_j [e_j' \dot L_j D_j L_j'
        e_j + e_j' \dot U_j \tilde D_j U_j' e_j]}{sum_j [e_j' L_j. D_j L_j' e_j
        + e_j' U_j. D~_j U_j' e_j]}, where \eqn{L_j D_j L_j'} is the
        \eqn{LDL'} factorisation of \eqn{R_j^{-1}}{R_j^-1},
        \eqn{U_j \tilde D_j U_j'}{U_j D~_j U_j'} the same factorisation with
        the order of the observations reversed, and \eqn{\dot L_j, \dot
        U_j}{L_j., U_j.} the derivatives of the triangular factors in
        \eqn{\alpha}{alpha} (forward differences, step \eqn{10^{-6}}{1e-6}):
        an estimating function of the Cholesky factors (Wang and Carey,
        2004).}
      \item{\code{"equicorrelation.raw"}}{the same estimating function of
        the raw residuals \eqn{y - \mu}{y - mu}, with the scale fixed at 1.}
      \item{\code{"stationary"}}{M-dependent: the correlation of two
        observations \eqn{k} time steps apart is \eqn{\alpha_k}{alpha_k} for
        \eqn{k \le M}{k <= M} and 0 beyond; \code{M} is by default the
        largest lag (the Toeplitz model).  \eqn{\alpha_k}{alpha_k} is the sum
        of \eqn{e_i e_j} over the pairs of observations of one cluster at lag
        \eqn{k}, divided by \eqn{\phi}{phi} and by their number less
        \eqn{p}.  \code{time} is read in its own units: the step is the
        smallest gap within a cluster, and every gap must be a whole number
        of steps.  \code{alpha} is the vector of
        \eqn{\alpha_1, \dots, \alpha_M}{alpha_1, ..., alpha_M}, named by the
        lags in the units of \code{time}; every lag up to \code{M} that
        occurs must occur in more than \eqn{p} pairs.}
      \item{\code{"nonstationary"}}{M-dependent with a separate correlation
        for each pair of times at most \code{M} steps apart: the
        \code{"unstructured"} estimates with the cells beyond lag \code{M}
        set to 0 (with the default \code{M}, the largest lag, it is the
        unstructured fit itself).  The times must lie on the grid of the
        earliest time and the smallest gap; \code{alpha} is the
        \eqn{T \times T}{T x T} matrix with dimnames the times of that
        grid.}
      \item{\code{"nested"}}{two levels of clustering (\code{id} and
        \code{nest}): \code{alpha} is \code{c(within.nest, between.nests)},
        the correlation of two observations of one nest and of two
        observations of one cluster in different nests.  Each is the sum of
        \eqn{e_i e_j} over such pairs, divided by \eqn{\phi}{phi} and by
        their number less \eqn{p}; clusters of any shape are allowed, and a
        kind of pair that no cluster has gives 0.  A matrix that is not
        positive definite for some cluster is a warning.}
      \item{\code{"fixed"}}{the user's correlation matrix \code{R}, not
        estimated (as \code{TYPE=USER} of other software): the working
        correlation of a cluster is \code{R} at its times.  It also holds the
        parameter of any model fixed, e.g. \code{R = 0.3^abs(outer(0:5, 0:5,
        "-"))} for a first-order Markov correlation of 0.3 at six times, or
        an exchangeable matrix of a chosen \eqn{\alpha}{alpha}; with the
        correlation another model estimated, the coefficients and covariances
        are that model's at its estimate.  \code{alpha} is \code{R}; the scale
        is estimated as for the other models.}
    }
    The moment estimates of the two M-dependent models need not form a
    positive definite matrix; the fit then uses them as they are and warns
    with the smallest eigenvalue.
    The parameters of the Markov and equicorrelation models are roots of
    their estimating functions, found by a scan for a change of sign over
    the range in which the working correlation is positive definite
    (negative correlations included) and Brent's method between the two
    points of the change (\code{\link{orbek.control}}); where the function
    has no root in the range, the fit stops and says so.
    \code{\link{orbek-internals}} describes the search.
  }
  \subsection{First-order Markov models in any time unit}{
    The Markov models do not depend on the unit of \code{time}: the fit
    (the correlation at any lag, the coefficients and their covariances) is
    the same for times in days or in weeks, and irregular gaps are allowed.
    \code{alpha} is the correlation at a lag of one unit of \code{time};
    \code{time.step} is the smallest gap between consecutive observations
    of a cluster and \code{alpha.step} the correlation at that lag, the
    parameter that is estimated (\code{alpha =
    alpha.step^(1/time.step)}).  When every gap is a whole multiple of
    \code{time.step} the correlation may be negative; with fractional gaps
    it is positive.  See \code{\link{orbek-internals}} for the reasons.
  }
  \subsection{Large clusters}{
    Every iteration uses the inverse of each cluster's working correlation.
    For clusters of up to 2048 observations it is formed as an
    \eqn{n \times n}{n x n} matrix: in closed form for
    \code{"independence"}, \code{"exchangeable"} and the equicorrelation
    models, and by sweeping the cluster's full working correlation for the
    first-order Markov models and \code{"unstructured"}, which costs of the
    order of \eqn{n^3} operations per cluster and iteration.  A cluster of
    more than 2048 observations under \code{"independence"},
    \code{"exchangeable"}, the equicorrelation models or the Markov models
    never forms it: its inverse is \eqn{aI + b11'}{a I + b 1 1'} or, for the
    Markov models, tridiagonal, and the products of the iteration, the
    exchangeable moment estimate and the equicorrelation estimating function
    cost of the order of \eqn{n p^2}{n p^2} operations and \eqn{n}{n}
    doubles of memory: one cluster of \eqn{10^6}{1e6} observations fits in
    about the time of \code{glm()} (\file{bench/bench_large_clusters.R} in
    the sources).  These sums are rounded differently from the dense
    products, which is why the dense path keeps the clusters up to 2048.
    \code{"unstructured"} has a dense \eqn{T \times T}{T x T} parameter
    for \eqn{T} times and sweeps each cluster's dense inverse: it serves
    times up to 999 (\eqn{T \le 1000}{T <= 1000}, so at most 1000
    observations per cluster); larger times stop with an error that gives
    the memory the matrix would need (16 GB at \eqn{T = 46341}{T = 46341},
    beyond the \eqn{2^{31} - 1}{2^31 - 1} elements a matrix can hold).
    Seconds per iteration of the dense path (the engine's own time, as
    \code{verbose = TRUE} reports it) measured with this version on one
    shared machine (one regressor; \code{"ar1"}: one cluster of \eqn{n}
    observations; \code{"unstructured"}: 10 clusters observed at the times
    \eqn{0, \dots, n-1}{0, ..., n - 1}, which must be below 1000):
    \tabular{rrr}{
      \eqn{n} \tab \code{"ar1"} \tab \code{"unstructured"} \cr
      250 \tab 0.09 \tab 0.02 \cr
      500 \tab 0.18 \tab 0.10 \cr
      1000 \tab 1.9 \tab 1.6 \cr
      2000 \tab 17.8 \tab --
    }
    From \eqn{n = 500}{n = 500} on, doubling \eqn{n} multiplies the time by
    8 to 16 (the cubic work, and matrices that no longer fit the caches);
    for small clusters other work of the iteration dominates.  With \code{verbose =
    TRUE} each iteration reports its elapsed time and correlation parameter
    in a message as it ends (by default, in an interactive session, once a
    fit has run for 2 seconds).  A fit can be interrupted (Ctrl-C, or the signal SIGINT) in
    every phase of the engine: it stops within a fraction of a second,
    releases what it holds and signals an \code{interrupt} condition, which
    \code{tryCatch(..., interrupt = )} can catch; the next fit in the same
    session is unaffected.
  }
  \subsection{Warnings}{
    A fit that ends is checked before it is returned; each finding is a
    warning, recorded also in the component \code{warnings}:
    \itemize{
      \item not converged: the last coefficient step exceeds the tolerance
      (\code{converged} is \code{FALSE});
      \item a working-correlation parameter outside the range in which the
      working correlation is positive definite: \eqn{(-1/(n_{max} - 1),
      1)}{(-1/(n_max - 1), 1)} for \code{"exchangeable"} and the
      equicorrelation models, \eqn{n_{max}}{n_max} the largest cluster;
      \eqn{(-1, 1)} for the Markov models; for \code{"unstructured"} a
      matrix at the observed times that is not positive definite (or whose
      smallest eigenvalue is below \eqn{10^{-3}}{1e-3}: nearly singular).  The
      estimates are then not those of a valid working model;
      \item an information matrix (the sum of \eqn{D_i' V_i^{-1} D_i}{D_i'
      V_i^-1 D_i}, inverted for both covariances) that is singular or not
      positive definite to working precision: its elimination met, at the
      coefficient the warning names, a pivot not greater than \eqn{p}
      times the machine epsilon relative to its diagonal element; the
      covariances are then not valid;
      \item negative variances on the diagonal of \code{naive.vcov} or
      \code{robust.vcov} (an indefinite information matrix, from such a
      working correlation): the rows and columns of these coefficients are
      set to \code{NA}, so that their standard errors and intervals are
      \code{NA};
      \item residuals zero to rounding (a constant response, or one that
      the model reproduces exactly): the scale is zero and the working
      correlation is not identified;
      \item fitted probabilities numerically 0 or 1 (binomial) or fitted
      rates numerically 0 (Poisson), with the words and the threshold of
      \code{\link{glm}}: the responses are separated and some coefficients
      grow without bound;
      \item root searches that stopped at their bound of 1000 secant steps
      without meeting \code{secant.tol}, or whose grid scan found no point
      where the estimating function is a number below \eqn{10^5}{1e5} in
      size (the secant steps then start from 0);
      \item no more clusters than coefficients, \eqn{K \le p}{K <= p}: the
      robust covariance has rank at most \eqn{K} and its standard errors
      are not valid; \code{summary} then gives no robust z statistics or
      p-values, and \code{confint} and \code{predict(se.fit = TRUE)} refuse
      the robust covariance (see \code{\link{orbek-inference}}).
    }
    A fit whose coefficients, correlation parameter or covariances are not
    finite stops with an error that says what is known (a correlation
    parameter that is not a number is never returned as a fit): the estimator that failed and at which iteration, a
    parameter outside its range, separation or an exact fit, the grid and
    secant settings of the root search, and the settings of
    \code{\link{orbek.control}} that may help.
  }
}
\value{
  An object of class \code{"orbek"}, a list with
  \item{coefficients}{the named coefficients.}
  \item{robust.vcov, naive.vcov}{the robust (sandwich) and the model-based
    covariance matrices of the coefficients, with dimnames.}
  \item{scale}{the scale \eqn{\phi}{phi} (1 when fixed).}
  \item{alpha}{the working-correlation parameter: one number (for the
    Markov models the lag-one correlation per unit of \code{time}), or for
    \code{"unstructured"} the matrix \eqn{U} with dimnames the times
    \code{0, \dots, T-1}, a covariance matrix of the Pearson residuals
    (\code{\link{working.correlation}} gives its correlations); for
    \code{"fixed"} the matrix \code{R} with the same dimnames.}
  \item{alpha.step, time.step}{for the Markov models: the smallest time gap
    within a cluster and the correlation at that lag, the parameter that
    the engine estimated (see \sQuote{First-order Markov models in any time
    unit}); \code{NULL} for the other models (\code{time.step} is also the
    step of the M-dependent models).}
  \item{M, time.span, time.origin}{for \code{"stationary"} and
    \code{"nonstationary"}: the lag bound used, the largest lag of the data
    in time steps, and (\code{"nonstationary"}) the earliest time, from
    which the times are counted in steps.}
  \item{nest, nest.index, nest.runs}{for \code{"nested"}: the nest of every
    observation, its number within its cluster (0, 1, ...) as the engine
    received it, and the sizes and clusters of the nests of the fit.}
  \item{ee}{the last values of the root search's estimating function
    (see \code{\link{orbek-internals}}); \code{NULL} for the models
    without a root search.}
  \item{iterations, converged}{the number of iterations and whether the
    last coefficient step met the tolerance.}
  \item{warnings}{the messages of the fit's warnings (see
    \sQuote{Warnings}), \code{character(0)} when there were none.}
  \item{info.crit}{the engine's information criterion (see
    \code{\link{orbek-internals}}); it is not QIC, print() and summary() do
    not show it, and it is not for comparing fits: see \code{\link{QIC}}.}
  \item{quad.form}{\eqn{\sum_j e_j' R_j^{-1} e_j}{sum_j e_j' R_j^-1 e_j}.}
  \item{fitted.values, linear.predictors}{the fitted means and linear
    predictors (offset included) at the final coefficients.}
  \item{pearson.residuals, response.residuals}{the Pearson residuals
    \eqn{(y-\mu)\sqrt{w/V(\mu)}}{(y - mu) sqrt(w / V(mu))} and the response
    residuals \eqn{y - \mu}{y - mu}.}
  \item{y, prior.weights, offset}{the response (proportions for a binomial
    matrix response), the prior weights and the offset (\code{NULL} if
    none).}
  \item{id, cluster, time}{the cluster identifiers as given, the cluster
    numbers \code{1, 2, \dots} in data order (\code{NA} for a cluster whose
    weights are all 0), and the times.}
  \item{cluster.sizes, nobs, nclusters, df.residual}{the number of
    observations of positive weight of each cluster (named by identifier),
    their total \eqn{N}, the number of clusters and \eqn{N - p}
    (\code{df.residual(fit)} gives the degrees of freedom of the reference
    distribution instead; see \code{\link{df.residual.orbek}}).}
  \item{family, corstr, control}{the family object, the name of the
    correlation model, and the settings used (with each model's defaults
    filled in).}
  \item{call, formula, terms, model, na.action, contrasts, xlevels}{as for
    \code{\link{glm}}: the call, formula, terms, model frame (with
    \code{"(id)"} and \code{"(time)"} or \code{"(waves)"} columns), the removed observations,
    and what \code{\link{predict.orbek}} needs to build new design
    matrices.}
  \item{start, alpha.start, scale.fix}{the starting values and the scale
    setting used.}
  \item{assign}{the term of each coefficient, as the \code{"assign"}
    attribute of the design matrix (0 for the intercept).}
  \item{family.code, corr.code, residual.rescale, engine.input}{what the
    native passes at the fitted model read; see
    \code{\link{orbek-internals}}.}
  \item{pass.cache}{an environment that keeps the results of those passes
    once computed (the leverages, corrected covariances and deletions of
    one pass, the sums of \code{\link{QIC}}), so that every covariance
    type and diagnostic of a fit costs one pass; a copy of the fit shares
    it.}
  The methods are described in \code{\link{orbek-methods}} and
  \code{\link{plot.orbek}}.
}
\references{
  Chaganty, N. R. (1997) An alternative approach to the analysis of
  longitudinal data via generalized estimating equations. \emph{Journal of
  Statistical Planning and Inference} \bold{63}, 39--54.

  Chaganty, N. R. and Shults, J. (1999) On eliminating the asymptotic bias
  in the quasi-least squares estimate of the correlation parameter.
  \emph{Journal of Statistical Planning and Inference} \bold{76}, 145--161.

  Crowder, M. (2001) On repeated measures analysis with misspecified
  covariance structure. \emph{Journal of the Royal Statistical Society,
  Series B} \bold{63}, 55--62.

  Liang, K.-Y. and Zeger, S. L. (1986) Longitudinal data analysis using
  generalized linear models. \emph{Biometrika} \bold{73}, 13--22.

  Wang, Y.-G. and Carey, V. J. (2004) Unbiased estimating equations from
  working correlation models for irregularly timed repeated measures.
  \emph{Journal of the American Statistical Association} \bold{99},
  845--853.

  Zeger, S. L. and Liang, K.-Y. (1986) Longitudinal data analysis for
  discrete and continuous outcomes. \emph{Biometrics} \bold{42}, 121--130.
}
\seealso{
  \code{\link{orbek-internals}} (how the engine computes the fit),
  \code{\link{orbek.control}}, \code{\link{summary.orbek}},
  \code{\link{plot.orbek}}, \code{\link{lungtrial}}, \code{\link{glm}}.
}
\examples{
data(lungtrial)

## Lung function over the visits, exchangeable working correlation.
fit <- orbek(fev1 ~ treat * visit + age + sex, data = lungtrial, id = id,
             corstr = "exchangeable")
summary(fit)

## First-order Markov correlation in the actual visit times, for the
## number of asthma attacks.
fit2 <- orbek(attacks ~ treat * visit + sex, data = lungtrial, id = id,
              family = poisson, corstr = "ar1", time = visit)
fit2$alpha
confint(fit2)

## Wheeze (0/1) and recovery time (Gamma).
orbek(wheeze ~ treat * visit + age, data = lungtrial, id = id,
      family = binomial, corstr = "equicorrelation")
orbek(recovery ~ treat * visit, data = lungtrial, id = id,
      family = Gamma, corstr = "ar1.gaussian", time = visit)

## Unstructured correlation, on the patients seen at all six visits.
full <- subset(lungtrial, ave(visit, id, FUN = length) == 6)
fit3 <- orbek(fev1 ~ treat * visit, data = full, id = id,
              corstr = "unstructured", time = visit)
summary(fit3)

## Under independence the coefficients are glm()'s.
fit0 <- orbek(fev1 ~ treat * visit + age + sex, data = lungtrial, id = id)
all.equal(coef(fit0),
          coef(glm(fev1 ~ treat * visit + age + sex, data = lungtrial)))
}
\keyword{models}
\keyword{regression}
