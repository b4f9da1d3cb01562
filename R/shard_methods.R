# shard_methods.R -- what a fit over shards answers and what it refuses.
#
# A fit over shards keeps what needs only sums over clusters: the
# coefficients, the robust and naive covariances, the scale and the
# correlation, the information criterion, QIC (from the shards' sums), Wald
# tests and predictions for new data.  What needs every row of the data
# (residuals, fitted values, the design, influence, small-sample
# covariances, plots, the score test) stops with a message that says so.

shard_unavailable <- function(what) {
  stop(sprintf(paste("%s is not available for a fit over shards: it needs every row of the",
                     "data; fit the data in memory for it"), what), call. = FALSE)
}

residuals.orbek_sharded <- function(object, ...) shard_unavailable("residuals()")
fitted.orbek_sharded <- function(object, ...) shard_unavailable("fitted()")
model.matrix.orbek_sharded <- function(object, ...) shard_unavailable("model.matrix()")
plot.orbek_sharded <- function(x, ...) shard_unavailable("plot()")
augment.orbek_sharded <- function(x, ...) shard_unavailable("augment()")

# Nested fits over shards: the same shards' observations, clusters and
# weights (their counts and sums, shard by shard), and the same column sums
# of the shared coefficients' design columns.
check_nested_shards <- function(small, large, say) {
  if (!identical(small$shard.signature$data, large$shard.signature$data))
    say("they are not fitted to the same observations, clusters and weights")
  sn <- names(small$coefficients)
  if (!isTRUE(all.equal(small$shard.signature$columns[, sn, drop = FALSE],
                        large$shard.signature$columns[, sn, drop = FALSE], tolerance = 1e-10)))
    say("the design columns of the shared coefficients differ")
  invisible()
}
