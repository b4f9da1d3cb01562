# plot.R -- the three diagnostic displays of a fit: Pearson residuals against
# fitted values, the estimated working correlation of one cluster as an
# image, and the Cook's distances of the clusters.

plot.orbek <- function(x, which = c(1L, 2L, 3L), cluster = NULL,
                       ask = prod(graphics::par("mfcol")) < length(which) &&
                         grDevices::dev.interactive(), ...) {
  if (!is.numeric(which) || length(which) == 0L || !all(which %in% c(1, 2, 3)))
    stop(paste("'which' must select plots among 1 (residuals), 2 (working correlation)",
               "and 3 (Cook's distances)"), call. = FALSE)
  ask <- check_flag(ask, "ask")
  k <- typical_cluster(x, cluster)
  if (ask) {
    old <- grDevices::devAskNewPage(TRUE)
    on.exit(grDevices::devAskNewPage(old))
  }
  if (1 %in% which) {
    f <- x$fitted.values
    r <- x$pearson.residuals
    graphics::plot(f, r, xlab = "Fitted values", ylab = "Pearson residuals",
                   main = "Residuals vs fitted", ...)
    graphics::abline(h = 0, lty = 3, col = "gray50")
    graphics::lines(stats::lowess(f, r), col = "red")
  }
  wc <- NULL
  if (2 %in% which) {
    times <- x$time[which(x$cluster == k)]
    wc <- working_correlation(x, times)
    n <- length(times)
    graphics::image(seq_len(n), seq_len(n), t(wc)[, rev(seq_len(n)), drop = FALSE],
                    zlim = c(-1, 1), col = grDevices::hcl.colors(41L, "Blue-Red 3"),
                    axes = FALSE, xlab = "time", ylab = "time",
                    main = sprintf("Working correlation (%s)\ncluster %s, %d observations",
                                   x$corstr, names(x$cluster.sizes)[k], n))
    graphics::axis(1, at = seq_len(n), labels = format(times))
    graphics::axis(2, at = seq_len(n), labels = rev(format(times)), las = 1)
    graphics::box()
    graphics::text(rep(seq_len(n), n), rep(rev(seq_len(n)), each = n),
                   labels = formatC(t(wc), digits = 2L, format = "f"),
                   col = ifelse(abs(t(wc)) > 0.6, "white", "black"),
                   cex = if (n > 8L) 0.6 else 0.9)
  }
  if (3 %in% which) cooks_panel(x, ...)
  invisible(wc)
}

# Cook's distance of each cluster (in cluster order) as a spike, the three
# largest labelled with their identifiers.
cooks_panel <- function(x, ...) {
  cd <- cooks.distance.orbek(x)
  k <- length(cd)
  graphics::plot(seq_len(k), cd, type = "h", xlab = "Cluster (in data order)",
                 ylab = "Cook's distance", main = "Cook's distances of the clusters",
                 ylim = c(0, max(cd, na.rm = TRUE) * 1.1), ...)
  top <- order(cd, decreasing = TRUE)[seq_len(min(3L, k))]
  graphics::text(top, cd[top], labels = names(cd)[top], pos = 3, cex = 0.8, xpd = TRUE)
  invisible(cd)
}

# The cluster whose working correlation is shown: the one the user names, or
# else a typical one -- of the most frequent size (the larger on a tie) and,
# among those, with the most frequent set of times.
typical_cluster <- function(x, cluster) {
  if (!is.null(cluster)) {
    k <- match(as.character(cluster), names(x$cluster.sizes))
    if (length(cluster) != 1L || is.na(k))
      stop("'cluster' must be one of the identifiers of 'id' in the fit", call. = FALSE)
    return(k)
  }
  sizes <- x$cluster.sizes
  counts <- table(sizes)
  common <- as.integer(names(counts))[counts == max(counts)]
  modal <- which(sizes == max(common))
  keys <- vapply(modal, function(j) paste(x$time[which(x$cluster == j)], collapse = " "), "")
  modal[match(names(which.max(table(keys))), keys)]
}
