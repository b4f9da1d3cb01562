# plot.R -- the two diagnostic displays of a fit: Pearson residuals against
# fitted values, and the estimated working correlation of one cluster as an
# image.

plot.orbek <- function(x, which = c(1L, 2L), cluster = NULL,
                       ask = prod(graphics::par("mfcol")) < length(which) &&
                         grDevices::dev.interactive(), ...) {
  if (!is.numeric(which) || length(which) == 0L || !all(which %in% c(1, 2)))
    stop("'which' must select plots among 1 (residuals) and 2 (working correlation)",
         call. = FALSE)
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
    times <- x$time[x$cluster == k]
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
  invisible(wc)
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
  keys <- vapply(modal, function(j) paste(x$time[x$cluster == j], collapse = " "), "")
  modal[match(names(which.max(table(keys))), keys)]
}
