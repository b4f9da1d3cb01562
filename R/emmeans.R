# emmeans.R -- support of the emmeans package for fits of class "orbek":
# recover_data() rebuilds the predictors of the data the model was fitted to,
# emm_basis() gives the linear functions of the reference grid with the
# coefficients and a covariance of the chosen variance type.  NAMESPACE
# registers both on emmeans' generics when emmeans is loaded, so emmeans stays
# a suggested package.

recover_data.orbek <- function(object, data = NULL, ...) {
  emmeans::recover_data(object$call, stats::delete.response(object$terms),
                        object$na.action, data = data, frame = object$model, ...)
}

# Options given to emmeans() or ref_grid() reach this method in '...':
# vcov.type, any type of vcov.orbek() (default "robust"), and dist, "t" for
# K - p degrees of freedom (K clusters, p coefficients) or "normal" (the
# default) for infinite ones.  A covariance given as vcov. takes the place of
# vcov.type's.  They are read from '...' by exact name: as formal arguments,
# vcov. would partially match vcov.type.  As in summary(), the sandwich types
# are refused when there are no more clusters than coefficients.
emm_basis.orbek <- function(object, trms, xlev, grid, misc = list(), ...) {
  dots <- list(...)
  dist <- choose_arg(if (is.null(dots[["dist"]])) "normal" else dots[["dist"]],
                     c("normal", "t"), "dist")
  df <- reference_df(object, dist)
  V <- if (!is.null(dots[["vcov."]])) emmeans::.my.vcov(object, vcov. = dots[["vcov."]])
  else {
    type <- choose_arg(if (is.null(dots[["vcov.type"]])) "robust" else dots[["vcov.type"]],
                       vcov_types, "vcov.type")
    test_vcov(object, type, "emmeans()")
  }
  m <- stats::model.frame(trms, grid, na.action = stats::na.pass, xlev = xlev)
  X <- stats::model.matrix(trms, m, contrasts.arg = object$contrasts)
  misc <- emmeans::.std.link.labels(object$family, misc)
  # The covariance, named in the annotations of emmeans' summaries.
  misc$initMesg <- c(misc$initMesg, sprintf("Covariance of the coefficients: %s",
    if (is.null(dots[["vcov."]])) vcov_labels[[type]] else "given as vcov."))
  list(X = X, bhat = object$coefficients, nbasis = matrix(NA), V = V,
       dffun = function(k, dfargs) dfargs$df, dfargs = list(df = df), misc = misc)
}
