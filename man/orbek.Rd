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
  coefficients are reported.  The interface follows \code{\link{glm}}.
}
\usage{
orbek(formula, data, id, family = gaussian, corstr = "independence",
      time, R, M, nest, weights, offset, subset, na.action, start, alpha,
      scale.fix = FALSE, control = orbek.control(), verbose = FALSE)
}
\arguments{
  \item{formula}{a two-sided \code{\link{formula}}: the response, then the
    terms of the linear predictor, as for \code{\link{glm}}; \code{offset()}
    terms are allowed.}
  \item{data}{a data frame with the variables of \code{formula}, \code{id},
    \code{time}, \code{weights}, \code{offset} and \code{subset}; variables
    not found there are taken from the environment of \code{formula}.}
  \item{id}{the cluster identifier of each observation: a vector of any type
    (integer, numeric, character, factor), evaluated in \code{data}.  The
    rows of a cluster must be adjacent; data whose clusters are split stop
    with an error that says how to sort them (the data are never reordered).}
  \item{family}{the mean model: a family object, a family function or its
    name, as for \code{\link{glm}}, e.g. \code{binomial(link = "log")} or
    \code{quasi(link = "log", variance = "mu")}.  Every family and link of
    the table in \sQuote{Families and links} (Details) is fitted; any other
    stops with an error that gives the table.}
  \item{corstr}{the working-correlation model, one of
    \code{"independence"}, \code{"exchangeable"}, \code{"ar1"},
    \code{"ar1.gaussian"}, \code{"ar1.quadratic"}, \code{"unstructured"},
    \code{"equicorrelation"}, \code{"equicorrelation.raw"}, \code{"fixed"},
    \code{"stationary"}, \code{"nonstationary"} and \code{"nested"} (see
    Details); unique prefixes are accepted.}
  \item{time}{the observation times, evaluated in \code{data}; by default
    0, 1, 2, \dots within each cluster, counted after the removal of
    incomplete observations.  They are read by the first-order Markov models
    (real times, strictly increasing within a cluster) and by
    \code{"unstructured"} and \code{"fixed"} (whole numbers \eqn{\ge 0}{>= 0},
    strictly increasing within a cluster); give them explicitly when visits were
    missed (without \code{time}, these models say so in a message, once
    per session).  The Markov models do not depend on the unit of
    \code{time} (see \sQuote{First-order Markov models in any time unit}).}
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
  \item{offset}{a known term added to the linear predictor, as in
    \code{\link{glm}}.}
  \item{subset}{an expression selecting the rows of \code{data} to fit.}
  \item{na.action}{a function for missing values, applied to the model
    frame (with \code{id} and \code{time}); the default \code{na.omit} drops
    incomplete observations, \code{na.exclude} also drops them but pads
    residuals and predictions with \code{NA}.}
  \item{start}{starting coefficients; by default those of the
    \code{\link{glm}} fit of the same model (same design, prior weights and
    offset).}
  \item{alpha}{the starting working-correlation parameter, one number
    (default 0).  It is passed to the fitting engine, but every model
    re-estimates its parameter from the residuals before the first use (the
    moment estimators in closed form, the root searches from their grid), so
    it does not change the fit.}
  \item{scale.fix}{if \code{TRUE} the scale \eqn{\phi}{phi} is fixed at 1
    instead of estimated (appropriate for binomial and Poisson responses
    without overdispersion).  \code{"equicorrelation.raw"} always fixes it.}
  \item{control}{settings of the iterations and of the root search:
    a list made by \code{\link{orbek.control}}, or a plain list with some of
    its arguments.}
  \item{verbose}{if \code{TRUE} the engine prints two lines per iteration
    as it runs: \code{starting iter k} once the correlation parameter of
    iteration \code{k} is estimated, and at the end of the iteration its
    elapsed time in seconds, the correlation parameter and the largest
    coefficient step, so that a long fit shows its progress (see
    \sQuote{Large clusters}).}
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
    stays valid when the working correlation is wrong.  Under
    \code{"independence"} the coefficients are those of \code{\link{glm}}.
  }
  \subsection{Families and links}{
    The mean model is a variance function and a link:
    \tabular{lll}{
      \code{family} \tab variance \eqn{V(\mu)}{V(mu)} \tab links \cr
      \code{gaussian} \tab 1 \tab identity, log, inverse \cr
      \code{binomial}, \code{quasibinomial} \tab \eqn{\mu(1-\mu)}{mu(1 - mu)} \tab logit, probit, cauchit, log, cloglog \cr
      \code{poisson}, \code{quasipoisson} \tab \eqn{\mu}{mu} \tab log, identity, sqrt \cr
      \code{Gamma} \tab \eqn{\mu^2}{mu^2} \tab inverse, identity, log \cr
      \code{inverse.gaussian} \tab \eqn{\mu^3}{mu^3} \tab 1/mu^2, inverse, identity, log \cr
      \code{quasi} \tab \code{"constant"}, \code{"mu(1-mu)"}, \code{"mu"}, \code{"mu^2"}, \code{"mu^3"} \tab any of the nine links above \cr
      \code{MASS::negative.binomial(theta)} \tab \eqn{\mu + \mu^2/\theta}{mu + mu^2 / theta} \tab log, identity, sqrt
    }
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
    accepts -- \code{binomial("identity")}, other \code{power()} links,
    user-made \code{"link-glm"} objects -- and \code{quasi} variance
    functions outside the list are refused with an error that gives the
    table, as is a family object whose inverse link, \eqn{d\mu/d\eta}{dmu /
    deta} or variance function is not R's own for its name.

    The inverse links, their derivatives and the variance functions are
    computed in the compiled code as R's family objects compute them,
    clamped where \code{\link{make.link}} clamps them: the logit link
    bounds \eqn{e^\eta}{exp(eta)} beyond \eqn{|\eta| = 30}{|eta| = 30}, the
    probit and cauchit links bound \eqn{\eta}{eta} where the mean comes
    within machine epsilon \eqn{\epsilon}{eps} of 0 or 1, the cloglog link
    keeps the mean in \eqn{[\epsilon, 1-\epsilon]}{[eps, 1 - eps]}, the log
    link keeps the mean at least \eqn{\epsilon}{eps}, and the derivatives of
    these links are at least \eqn{\epsilon}{eps}.  The canonical links of
    \code{binomial} and \code{poisson} keep their unclamped forms of
    earlier versions.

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
    and \code{orbek} says so in a warning.  The canonical links of the
    four classical families cannot leave the range and are not watched.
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
        number of within-cluster pairs.}
      \item{\code{"ar1"}}{first-order Markov (autoregressive) correlation
        \eqn{\alpha^{|t-s|}}{alpha^|t - s|} of observations at times
        \eqn{t, s}; \eqn{\alpha}{alpha} is the root of
        \eqn{U_J(a) = \sum \rho'(\rho(x^2+y^2) - 2xy)/(1-\rho^2)}{U_J(a) =
        sum rho' (rho (x^2 + y^2) - 2 x y) / (1 - rho^2)} over consecutive
        pairs.}
      \item{\code{"ar1.gaussian"}}{the same correlation, with
        \eqn{\alpha}{alpha} the root of the derivative of the Gaussian
        pseudo-likelihood of consecutive pairs,
        \eqn{\frac12 \frac{d}{da}\sum [((x-\rho y)^2 + (y-\rho x)^2)/(1-\rho^2)
        + 2\hat\phi\log(1-\rho^2)]}{(1/2) d/da sum [((x - rho y)^2 + (y - rho
        x)^2) / (1 - rho^2) + 2 phi log(1 - rho^2)]}.}
      \item{\code{"ar1.quadratic"}}{the same correlation; \eqn{a} is the root
        of \eqn{\frac12 \frac{d}{da}\sum ((x-\rho y)^2 + (y-\rho
        x)^2)/(1-\rho^2)}{(1/2) d/da sum ((x - rho y)^2 + (y - rho x)^2) / (1
        - rho^2)} and the lag-one correlation is \eqn{\alpha = 2a/(a^2+1)}{alpha
        = 2a / (a^2 + 1)}.}
      \item{\code{"unstructured"}}{a separate correlation for each pair of
        times.  \code{alpha} is the \eqn{T \times T}{T x T} matrix \eqn{U}
        (\eqn{T} = 1 + the largest time that ends a cluster) of moment
        estimates of the covariances of the residuals: \eqn{U_{ab}}{U[a, b]}
        is the sum of \eqn{e_a e_b} over the clusters observed at both times,
        divided by their number less \eqn{p}; \eqn{U_{dd}}{U[d, d]} is the
        sum of \eqn{e^2} at time \eqn{d} over the clusters of two or more
        observations seen at \eqn{d}, divided by their number less \eqn{p}
        (every cell is a mean over the clusters that observe its times).
        The working correlation of a cluster is
        \eqn{U_{ab}/\sqrt{U_{aa}U_{bb}}}{U[a, b] / sqrt(U[a, a] U[b, b])} at
        its times.  Every pair of times must be seen together in more than
        \eqn{p} clusters.  The rescaled matrix need not be a correlation
        matrix (its cells are means over different clusters when clusters
        miss visits); \code{orbek} warns when it is not positive definite.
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
        \eqn{\alpha}{alpha} (forward differences, step \eqn{10^{-6}}{1e-6}).}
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
    The parameters of the Markov and equicorrelation models are found by a
    grid scan followed by secant steps, set by \code{\link{orbek.control}};
    the default grid covers the range in which the working correlation is
    positive definite (negative correlations included, see
    \code{\link{orbek.control}}), but the secant steps may leave it.
    The grid scan ignores values of the estimating function of \eqn{10^5}{1e5}
    or more in size.  Because these functions grow with the squared
    residuals, for \code{"ar1"}, \code{"ar1.gaussian"},
    \code{"ar1.quadratic"} and \code{"equicorrelation"} (scale estimated)
    \code{orbek} multiplies the variance multipliers passed to the engine by
    \eqn{k = S/10^4}{k = S / 1e4} when the squared Pearson residuals at the
    start sum to \eqn{S > 10^4}{S > 1e4}, and returns every result on the
    scale of the data; the estimates do not depend on \eqn{k} (up to
    rounding).  \code{"equicorrelation.raw"} works on the raw residuals and
    may need a response in units in which they are moderate.
  }
  \subsection{First-order Markov models in any time unit}{
    The estimating functions of the Markov models carry the factor
    \eqn{\rho' = d a^{d-1}}{rho' = d a^(d-1)} of each time gap \eqn{d}: if
    every gap exceeded 1 it would vanish at \eqn{a = 0}, a spurious root,
    and if every gap were below 1 it would diverge there.  \code{orbek}
    therefore passes the engine the times in units of the smallest positive
    gap between consecutive observations of a cluster, \code{time.step}:
    the engine estimates \code{alpha.step}, the correlation at a lag of one
    \code{time.step}, and \code{alpha} is reported per unit of the user's
    \code{time}, \eqn{\alpha = }{alpha = }\code{alpha.step^(1/time.step)}.
    Times in unit steps are passed unchanged; otherwise the fit (the
    correlation at any lag, the coefficients and their covariances) is the
    same whatever the unit of \code{time}.  Irregular gaps are allowed.
    When every gap is a whole multiple of \code{time.step}, the engine
    receives whole numbers and the parameter may be negative (the default
    grid then covers (-1, 1)); with fractional gaps \eqn{a^d}{a^d} is not
    defined for \eqn{a < 0}, the grid stays in (0, 1) and a user grid below
    0 is refused.  A negative \code{alpha.step} gives the correlation
    \code{alpha.step^k} at a lag of \eqn{k} steps; \code{alpha} keeps its
    sign, \code{-abs(alpha.step)^(1/time.step)}, which is the real root
    when \code{time.step} is 1 or an odd whole number.
    The values of the root search in \code{ee} refer to \code{alpha.step}.
  }
  \subsection{Information criterion}{
    \code{info.crit} is \eqn{-2Q + 2t}, or \eqn{N\log(-2Q/N) + 2t}{N log(-2Q
    / N) + 2t} when the variance function is constant (\code{gaussian} and
    \code{quasi(variance = "constant")}, with any link), with
    \eqn{t = \mathrm{trace}(M H^{-1})}{t = trace(M H^-1)} and \eqn{Q} the
    sum over the observations of the quasi-likelihood of the variance
    function, \eqn{\int^\mu (y-s)/V(s)\,ds}{integral^mu (y - s) / V(s) ds}
    up to terms free of \eqn{\mu}{mu}, without prior weights:
    \tabular{ll}{
      \eqn{V(\mu)}{V(mu)} \tab quasi-likelihood \cr
      1 \tab \eqn{-(y-\mu)^2/2}{-(y - mu)^2 / 2} \cr
      \eqn{\mu(1-\mu)}{mu(1 - mu)} \tab \eqn{y\log\mu + (1-y)\log(1-\mu)}{y log(mu) + (1 - y) log(1 - mu)} \cr
      \eqn{\mu}{mu} \tab \eqn{y\log\mu - \mu}{y log(mu) - mu} \cr
      \eqn{\mu^2}{mu^2} \tab \eqn{-y/\mu - \log\mu}{-y / mu - log(mu)} \cr
      \eqn{\mu^3}{mu^3} \tab \eqn{-y/(2\mu^2) + 1/\mu}{-y / (2 mu^2) + 1 / mu} \cr
      \eqn{\mu + \mu^2/\theta}{mu + mu^2 / theta} \tab \eqn{y\log(\mu/(\mu+\theta)) + \theta\log(\theta/(\mu+\theta))}{y log(mu / (mu + theta)) + theta log(theta / (mu + theta))}
    }
    The quasi-likelihood follows the variance function, whatever the
    family's name and link, so a quasi family reports the criterion of the
    named family with its variance function; the negative binomial's is
    its log-likelihood without the terms in \eqn{y}{y} and
    \eqn{\theta}{theta} alone.  Variance functions other
    than these six (a user-defined \code{quasi} variance, whose
    quasi-likelihood need have no closed form) are refused, so \eqn{Q} is
    always one of the closed forms above, never a numerical approximation.  The quasi-likelihood is undefined on the
    boundary of the range (\eqn{\log 0}{log 0} at \eqn{\mu = 0}{mu = 0}, or
    at \eqn{\mu = 1}{mu = 1} for \eqn{\mu(1-\mu)}{mu(1 - mu)}); \eqn{Q} is
    computed at means inside the range, so \code{info.crit} is finite, but
    a fit that ends on the boundary (see \sQuote{Families and links}) has
    terms that grow without bound as it approaches it, and its criterion
    does not serve to compare models.  The canonical links of the four
    classical families are not watched and can give \code{Inf} or
    \code{NaN} when fitted means reach the boundary numerically (a
    probability of 0 or 1, or a rate of 0, under separation; a negative
    Gamma mean).  \eqn{H}, \eqn{M}, \eqn{Q}, the
    scale and \code{quad.form} are those of the last iteration, computed at
    the coefficients before its step.  To compare working correlations use
    \code{\link{QIC}}, which weights the quasi-likelihood, divides it by
    the scale and penalises it under the independence model.
  }
  \subsection{Large clusters}{
    Every iteration builds the inverse of each cluster's working
    correlation.  For \code{"independence"}, \code{"exchangeable"} and the
    equicorrelation models it has a closed form; for the first-order Markov
    models and \code{"unstructured"} it is formed by sweeping the cluster's
    full \eqn{n \times n}{n x n} working correlation, which costs of the
    order of \eqn{n^3} operations per cluster and iteration.  That is the
    algorithm: a few clusters of thousands of observations take minutes per
    iteration.  Seconds per iteration (the engine's own time, as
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
    as it ends.  A fit can be interrupted (Ctrl-C, or the signal SIGINT) in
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
      matrix at the observed times that is not positive definite.  The
      estimates are then not those of a valid working model;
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
      the robust covariance (see \code{\link{orbek-methods}}).
    }
    A fit whose coefficients are not finite stops with an error that says
    what is known: the estimator that failed and at which iteration, a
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
  \item{ee}{for \code{"ar1"}, \code{"ar1.gaussian"} and
    \code{"equicorrelation"} the values of the last evaluation of the
    estimating function in the root search (made at the iterate before the
    final one): \code{value}, and for \code{"ar1"} also \code{derivative}
    (its expected derivative \eqn{2\hat\phi\sum\rho'^2/(1-\rho^2)}{2 phi sum
    rho'^2 / (1 - rho^2)}) and \code{variance} (the sum of the squared
    contributions of the clusters), 0 for the other two models; \code{NaN}
    when no secant step was made; \code{NULL} for the other models.}
  \item{iterations, converged}{the number of iterations and whether the
    last coefficient step met the tolerance.}
  \item{warnings}{the messages of the fit's warnings (see
    \sQuote{Warnings}), \code{character(0)} when there were none.}
  \item{info.crit}{the information criterion (see Details).}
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
  \item{family.code, corr.code, residual.rescale}{the engine's family and
    correlation codes, and the factor \eqn{k} of the variance multipliers
    (see Details).}
  \item{call, formula, terms, model, na.action, contrasts, xlevels}{as for
    \code{\link{glm}}: the call, formula, terms, model frame (with
    \code{"(id)"} and \code{"(time)"} columns), the removed observations,
    and what \code{\link{predict.orbek}} needs to build new design
    matrices.}
  \item{start, alpha.start, scale.fix}{the starting values and the scale
    setting used.}
  \item{engine.input}{what the engine received where it differs from the
    model frame -- the rows fitted (\code{NULL}: all), cluster numbers,
    times, variance multipliers and offset -- and the coefficients,
    correlation parameter and scale (in the engine's units) at which it
    formed the covariances: the native pass of \code{\link{vcov.orbek}}
    and \code{\link{hatvalues.orbek}} starts from them.}
  The methods are described in \code{\link{orbek-methods}} and
  \code{\link{plot.orbek}}.
}
\seealso{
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
