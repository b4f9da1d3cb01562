\name{orbek_shards}
\alias{orbek_shards}
\alias{orbek_dbi_shards}
\alias{print.orbek_shards}
\alias{orbek-shards}
\title{Fitting Data Held in Shards, on a Cluster of R Workers or from a Database}
\description{
  \code{orbek_shards()} describes data as an ordered list of shards, each
  holding whole clusters; given as \code{data} to \code{\link{orbek}()}, the
  model is fitted over the shards: every pass of the fit is a sum over
  clusters, which each shard computes for its own clusters, and the driver
  adds the shards' sums in shard order.  \code{orbek_dbi_shards()} makes one
  shard per key range of a database table, read through \pkg{DBI}.
}
\usage{
orbek_shards(shards, cluster = NULL)
orbek_dbi_shards(conn, table, key, breaks, columns = NULL, order = key)
\method{print}{orbek_shards}(x, \dots)
}
\arguments{
  \item{shards}{a list of shards in the order of the data, each a data
    frame, the name of an \file{.rds} or \file{.csv} file, or a function of
    no arguments that returns a data frame (a loading function).}
  \item{cluster}{a cluster of the \pkg{parallel} package
    (\code{parallel::makeCluster()}: PSOCK workers on this or other hosts,
    reached by ssh, or any cluster \pkg{parallel} drives), on which the
    shards stay resident (shard \eqn{i} on worker
    \eqn{(i - 1) \bmod W + 1}{(i - 1) mod W + 1} of \eqn{W}; see
    \sQuote{Resident shards}); \code{NULL}: the shards are read in this
    process, a file or a loading function again at every pass, so that one
    shard at a time is in memory.  The workers need orbek installed.}
  \item{conn}{a \pkg{DBI} connection, or a function of no arguments that
    opens one (each shard then opens and closes its own connection, as a
    worker of a cluster must).}
  \item{table}{the table's name.}
  \item{key}{the name of the numeric column whose ranges make the shards.}
  \item{breaks}{increasing bounds: shard \eqn{k} holds the rows with
    \code{breaks[k] <= key < breaks[k + 1]}.}
  \item{columns}{the columns to read (\code{NULL}: all).}
  \item{order}{the columns that order the rows of a shard (the rows of a
    cluster must be adjacent, in the order of the fit).}
  \item{x}{an \code{"orbek_shards"} object.}
  \item{\dots}{not used.}
}
\details{
  \strong{The same numbers.}  The native library adds the terms of the
  clusters in blocks of 1024 consecutive clusters, each block as its pieces
  of 16 clusters added in order, and the block sums in block order; a shard
  returns the block sums of its own clusters, and the driver adds them block
  after block, shard after shard.  The finish of every step (the
  estimator's division, the coefficient step, the covariances and the
  information criterion) is the in-memory fit's own.  Shards that each hold
  a whole number of blocks of 1024 clusters of the fit (the last shard
  any number) therefore give results \code{identical()} to the in-memory fit
  of the concatenated data from the same start, on any number of workers;
  other cuts agree to rounding (about \eqn{10^{-15}}{1e-15} relative).  The
  default start over shards is the independence fit over the shards from the
  mean response: give \code{start} for the bits of an in-memory fit.

  \strong{Checks.}  Each shard's model frame is built as
  \code{\link{orbek}()} builds it (\code{na.action}, weights, offset); the
  factor levels are made global (a factor's levels in the order of the
  shards, a character variable's sorted, levels no shard uses dropped), the
  response, weights and offset are checked on every shard with the
  messages of an in-memory fit, prefixed by the shard, rows of weight 0
  leave the fit, and a cluster whose last rows end a shard and whose first
  rows begin the next is an error naming both shards.

  \strong{Models.}  Every family and link of \code{\link{orbek}()};
  \code{corstr = "independence"}, \code{"exchangeable"},
  \code{"unstructured"}, \code{"fixed"} (with \code{R}),
  \code{"stationary"} and \code{"nonstationary"} (with \code{M}) and
  \code{"nested"} (with \code{nest}), the models whose parameter is a
  closed form of sums over clusters; the first-order Markov models
  \code{"ar1"}, \code{"ar1.gaussian"} and \code{"ar1.quadratic"}, and the
  equicorrelation models \code{"equicorrelation"} and
  \code{"equicorrelation.raw"}, whose parameter is a root; \code{time} or
  \code{waves} as in memory (by default the rows of each cluster are the
  times 0, 1, 2, \ldots; the smallest of \code{waves} over all the shards
  is the time 0).  The times and the nests are checked on every shard;
  what the checks need of all the data (the clusters seen at each time or
  pair of times, the pairs at each lag, the pairs within and between
  nests, the time step and origin of the M-dependent models, the number of
  times, the Markov models' time unit, the smallest gap within a cluster)
  is gathered from the shards and checked on the driver with the messages
  of an in-memory fit.  For the models with a root search, each evaluation
  of the estimating function is a pass over the shards that returns its
  block sums at the parameters asked for (the points of the scan together,
  then one per step), and the search itself (\code{search = "bracket"} or
  \code{"secant"} of \code{\link{orbek.control}()}) is the in-memory fit's:
  shards of whole blocks give its bits here too.  Where the sum of the
  squared Pearson residuals at the start exceeds \eqn{10^4}{1e4}, the
  residuals are rescaled as in memory by a power of 4 from that sum, which
  the shards add in their order: the power, and so the results, are the
  in-memory fit's.  The arguments \code{subset} and \code{alpha} are not
  available.

  \strong{Resident shards.}  On a cluster, a shard is sent to its worker
  once, at the first fit of the \code{"orbek_shards"} object, and stays
  there between fits: its source (a data frame, a file name or a loading
  function) and the engine's columns of the last model fitted to it
  (\eqn{8 (p + 6)}{8 (p + 6)} bytes per row of weight above 0, for
  \eqn{p} coefficients), which the next fit of the same model frame
  (formula and its environment, weights, offset, id, na.action, family,
  contrasts) reuses; another model frame reads the source again on the
  worker.  A worker keeps the shards of one \code{"orbek_shards"} object:
  a fit of another object on the cluster replaces them, and a restarted
  worker is sent its shards again.  A loading function is called on the
  worker: the data of a key range of \code{orbek_dbi_shards()} are then
  read once per model frame, not at every pass.  Make a new
  \code{"orbek_shards"} object for new data.  The passes of a worker run
  on its default number of threads (1, or the worker's option
  \code{"orbek.threads"}); \code{control$threads} applies to shards read
  in this process.

  \strong{The fit} has class \code{c("orbek_sharded", "orbek")}:
  \code{coef}, \code{vcov} (types \code{"robust"} and \code{"naive"}),
  \code{summary}, \code{confint}, \code{anova} (Wald tests of its terms, and
  of nested fits over the same shards), \code{\link{QIC}} (from the shards'
  sums), \code{predict(newdata = )}, \code{tidy} and \code{glance} work as
  for an in-memory fit.  What needs every row of the data
  (\code{residuals}, \code{fitted}, \code{model.matrix}, influence
  measures, small-sample covariances, the score test, \code{plot},
  \code{augment}) stops with a message that says so.  Progress is reported
  per iteration as for an in-memory fit (\code{verbose}).

  \strong{Faults.}  A shard that cannot be read, a worker that dies or a
  lost database connection ends the fit with an error naming the shard(s);
  nothing is returned.  A cluster that lost a worker names it at every fit:
  restart the cluster (\code{parallel::stopCluster()},
  \code{parallel::makeCluster()}); the repeated fit gives the same bits.
  A user interrupt (Ctrl-C) stops the driver.  On a socket cluster (PSOCK)
  and on an MPI cluster (\pkg{Rmpi} and \pkg{snow}'s MPI nodes) every
  request carries its number and every answer the number of its request:
  as the driver stops, it reads and drops the answers of the stopped pass
  once the workers have computed them, so the cluster stays usable, for
  fits and for \pkg{parallel}'s own functions.  It waits for each worker
  at most \code{getOption("orbek.shard.drain", 60)} seconds; a worker that
  has not answered by then is named in an error.  An answer left behind,
  by that error or by a second interrupt during the wait, is skipped by
  the next fit over shards, while \pkg{parallel}'s functions would read
  it.  Clusters of other kinds cannot skip an answer: one whose pass did
  not come back whole (interrupted or failed) is refused by the next fit
  until it is restarted, so that no answer of the stopped pass is taken
  for one of the next.

  \strong{Round trips.}  A pass costs one round trip to the workers: a
  scoring iteration two (the residual sums with the test of the step's
  means, and the cluster pass).  Requests are written in one piece, and a
  worker of a socket cluster sends its answers without the delay of small
  segments (\code{TCP_NODELAY} on its connection to the driver), which
  otherwise holds an answer of more than 4 KB for up to 40 ms.

  \strong{Databases.}  \code{orbek_dbi_shards()} reads each shard by
  \code{SELECT ... WHERE key >= lo AND key < hi ORDER BY ...}, every
  identifier quoted by \code{DBI::dbQuoteIdentifier()} and the bounds bound
  as parameters.  Without a cluster, the shards are read one at a time at
  every pass (about two reads of each key range per iteration): R's peak
  memory is bounded by the largest key range (its rows as a data frame, its
  model frame and the engine's columns, a few times the range's bytes),
  not the table.  On a cluster each worker reads its key ranges once per
  model frame and keeps their columns resident (\sQuote{Resident
  shards}): the driver holds none of the rows.
}
\value{
  \code{orbek_shards()}: an object of class \code{"orbek_shards"};
  \code{orbek_dbi_shards()}: a list of loading functions, one per key range.
}
\seealso{\code{\link{orbek}}}
\examples{
d <- lungtrial
ids <- unique(d$id)
# The first 40 patients, then the others.
shards <- orbek_shards(split(d, d$id \%in\% ids[-seq_len(40)]))
fit <- orbek(fev1 ~ treat + visit, data = shards, id = id, corstr = "exchangeable")
coef(fit)
all.equal(coef(fit), coef(orbek(fev1 ~ treat + visit, data = d, id = id,
                                corstr = "exchangeable")))
}
\keyword{models}
