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
    shards stay resident for the fit (shard \eqn{i} on worker
    \eqn{(i - 1) \bmod W + 1}{(i - 1) mod W + 1} of \eqn{W}); \code{NULL}:
    the shards are read in this process, a file or a loading function again
    at every pass, so that one shard at a time is in memory.  The workers
    need orbek installed.}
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
  \code{corstr = "independence"}, \code{"exchangeable"}, the first-order
  Markov models \code{"ar1"}, \code{"ar1.gaussian"} and
  \code{"ar1.quadratic"}, and the equicorrelation models
  \code{"equicorrelation"} and \code{"equicorrelation.raw"}.  For the
  models with a root search, each evaluation of the estimating function is
  a pass over the shards that returns its block sums at the parameters
  asked for (the points of the scan together, then one per step), and the
  search itself (\code{search = "bracket"} or \code{"secant"} of
  \code{\link{orbek.control}()}) is the in-memory fit's: shards of whole
  blocks give its bits here too.  The Markov models read \code{time} (by
  default the rows of each cluster, as in memory): its checks run on every
  shard, and its unit, the smallest gap within a cluster, is found from all
  shards.  Where the sum of the squared Pearson residuals at the start
  exceeds \eqn{10^4}{1e4}, the residuals are rescaled as in memory by a
  factor from that sum, which the shards add in their order: the results
  then agree with the in-memory fit to rounding.  The arguments
  \code{subset}, \code{waves} and \code{alpha} are not available.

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
  nothing is returned.  The workers of a cluster that lost one are out of
  step: restart the cluster (\code{parallel::stopCluster()},
  \code{parallel::makeCluster()}); the repeated fit gives the same bits.
  A user interrupt (Ctrl-C) stops the driver; a cluster whose pass did not
  come back whole (interrupted or failed) is refused by the next fit until
  it is restarted, so that no answer of the stopped pass is taken for one
  of the next.

  \strong{Databases.}  \code{orbek_dbi_shards()} reads each shard by
  \code{SELECT ... WHERE key >= lo AND key < hi ORDER BY ...}, every
  identifier quoted by \code{DBI::dbQuoteIdentifier()} and the bounds bound
  as parameters.  Without a cluster, the shards are read one at a time at
  every pass: R's memory is bounded by the largest shard, not the table.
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
