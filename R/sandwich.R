# sandwich.R -- methods for the sandwich and clubSandwich packages, registered
# on their generics when those packages are loaded (NAMESPACE), so both stay
# suggested packages.
#
# Both packages work with per-observation rows whose sums over a cluster are
# the cluster's estimating function.  With F_i the lower Cholesky factor of
# cluster i's inverse working correlation R_i (R_i = F_i F_i'), D_i and e_i
# the engine's standardised derivative matrix and residuals and phi the
# scale, all at the point where the engine formed its covariances, the
# whitened rows
#   Xt_i = F_i' D_i / sqrt(phi),   et_i = F_i' e_i / sqrt(phi)
# give Xt_i' Xt_i = D_i' V_i^-1 D_i and Xt_i' et_i = D_i' V_i^-1 (y_i - mu_i),
# V_i = phi A_i^1/2 R_i^-1 A_i^1/2 the working covariance: each cluster is an
# ordinary least-squares block with identity weights, sum_i Xt_i' Xt_i is
# the inverse of the naive covariance, and every sandwich built from these
# rows is orbek's.
#
#   estfun()  rows Xt_k * et_k (one per observation of the model frame;
#             zeros for observations the fit leaves out): a cluster's rows
#             sum to its score U_i = D_i' V_i^-1 (y_i - mu_i);
#   bread()   n times the naive covariance, n the rows of estfun(), so that
#             sandwich's (1/n) bread meat bread is H^-1 (sum U_i U_i') H^-1.
#
# clubSandwich's CR2 adjustment of these rows is (I - Ht_i)^-1/2 with
# Ht_i = Xt_i (sum Xt' Xt)^-1 Xt_i', similar to I - P_i, so CR2 is orbek's
# Kauermann-Carroll and CR3 its Mancl-DeRouen covariance, for every family
# and working correlation.  The rows are whitened within the fit's clusters:
# a clustering that splits one of them cannot be right and is refused.

# The whitened rows of a fit, placed on the rows of its model frame.
whitened_rows <- function(object, what) {
  out <- fit_pass(object, what, whitened = TRUE)
  p <- length(object$coefficients)
  wx <- matrix(out$whitened_x, ncol = p)
  we <- out$whitened_e
  if (anyNA(wx) || anyNA(we))
    stop(sprintf(paste("%s: the working correlation of a cluster is not positive definite,",
                       "so its observations cannot be whitened"), what), call. = FALSE)
  inp <- object$engine.input
  n <- length(object$y)
  rows <- if (is.null(inp$rows)) seq_len(n) else inp$rows
  s <- sqrt(inp$scale)
  x <- matrix(0, n, p, dimnames = list(names(object$y), names(object$coefficients)))
  e <- stats::setNames(numeric(n), names(object$y))
  x[rows, ] <- wx / s
  e[rows] <- we / s
  list(x = x, e = e)
}

estfun.orbek <- function(x, ...) {
  chkDots(...)
  w <- whitened_rows(x, "estfun()")
  w$x * w$e
}

bread.orbek <- function(x, ...) {
  chkDots(...)
  length(x$y) * x$naive.vcov
}

# clubSandwich: the cluster defaults to the fit's, and may be given for the
# rows of the data (before na.action) or of the model frame; a target
# covariance of the user's cannot apply to whitened rows.
vcovCR.orbek <- function(obj, cluster, type, target = NULL, inverse_var = FALSE,
                         form = "sandwich", ...) {
  chkDots(...)
  if (!is.null(target))
    stop(paste("vcovCR(): 'target' cannot be given for an orbek fit: the target is the fit's",
               "own working covariance"), call. = FALSE)
  if (missing(cluster)) cluster <- fit_cluster_labels(obj)
  # a column of the data: the rows that na.action removed are removed from it
  na <- obj$na.action
  if (length(na) && length(cluster) == length(obj$y) + length(na)) cluster <- cluster[-na]
  check_cluster_cover(obj, cluster, "vcovCR()")
  NextMethod(cluster = cluster, target = NULL)
}

# The identifier of each observation's cluster, as given in `id`.
fit_cluster_labels <- function(object) {
  factor(names(object$cluster.sizes)[object$cluster], levels = names(object$cluster.sizes))
}

# A clustering for the whitened rows: one label per row of the model frame,
# constant within each of the fit's clusters.
check_cluster_cover <- function(object, cluster, what) {
  n <- length(object$y)
  if (length(cluster) != n)
    stop(sprintf("%s: 'cluster' has %d values for the fit's %d observations", what,
                 length(cluster), n), call. = FALSE)
  if (anyNA(cluster))
    stop(sprintf("%s: 'cluster' has missing values", what), call. = FALSE)
  fitted <- !is.na(object$cluster)
  k <- tapply(as.character(cluster)[fitted], object$cluster[fitted],
              function(v) length(unique(v)))
  if (any(k > 1L))
    stop(sprintf(paste("%s: 'cluster' splits cluster '%s' of the fit; the observations of a",
                       "cluster are whitened together, so a clustering must keep each of",
                       "the fit's clusters whole"),
                 what, names(object$cluster.sizes)[as.integer(names(k)[k > 1L][1L])]),
         call. = FALSE)
  invisible()
}

model_matrix.orbek <- function(obj) whitened_rows(obj, "vcovCR()")$x

residuals_CS.orbek <- function(obj) whitened_rows(obj, "vcovCR()")$e

identity_blocks <- function(obj, cluster) {
  check_cluster_cover(obj, cluster, "vcovCR()")
  lapply(split(seq_along(cluster), cluster), function(i) diag(length(i)))
}

targetVariance.orbek <- function(obj, cluster) identity_blocks(obj, cluster)

weightMatrix.orbek <- function(obj, cluster) identity_blocks(obj, cluster)

v_scale.orbek <- function(obj) length(obj$y)
