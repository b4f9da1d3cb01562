# Clusters of more than 2048 rows take the structured products of the
# cluster pass (no n x n inverse is formed): a cluster of more than 46,340
# rows, whose n x n matrix would have more than 2^31 - 1 elements, fits.

# One cluster of n rows: y = 1 + x + AR(1) errors (lag-one correlation 0.5).
long_cluster <- function(n, seed = 1) {
  set.seed(seed)
  d <- data.frame(id = 1, t = seq_len(n) - 1, x = stats::rnorm(n))
  d$y <- 1 + d$x + as.numeric(stats::filter(stats::rnorm(n), 0.5, method = "recursive"))
  d
}

# Gaussian GLS under the first-order Markov correlation rho^|t - s| of one
# cluster, by least squares on the prewhitened rows z_0 = v_0,
# z_i = (v_i - rho v_{i-1}) / sqrt(1 - rho^2) (unit steps).
markov_gls <- function(x, y, rho) {
  n <- length(y)
  white <- function(v) {
    v <- as.matrix(v)
    rbind(v[1L, , drop = FALSE],
          (v[-1L, , drop = FALSE] - rho * v[-n, , drop = FALSE]) / sqrt(1 - rho^2))
  }
  drop(qr.solve(white(x), white(y)))
}

test_that("one cluster of 50,000 rows fits every structured model, as GLS does", {
  d <- long_cluster(50000)
  x <- model.matrix(~x, d)
  ols <- coef(glm(y ~ x, data = d))
  for (cs in c("independence", "exchangeable", "ar1", "ar1.gaussian", "ar1.quadratic")) {
    fit <- suppressWarnings(orbek(y ~ x, data = d, id = id, time = t, corstr = cs))
    expect_true(fit$converged, label = cs)
    # With an intercept, GLS under the exchangeable correlation of one
    # cluster is least squares.
    ref <- if (cs %in% c("independence", "exchangeable")) ols
           else markov_gls(x, d$y, fit$alpha.step)
    expect_equal(unname(coef(fit)), unname(ref), tolerance = 1e-9, label = cs)
    if (startsWith(cs, "ar1")) expect_equal(fit$alpha, 0.5, tolerance = 0.02, label = cs)
  }
})

test_that("the equicorrelation terms of a long cluster are the dense chains' values", {
  # The dense chains of one cluster, in R: L and L. from the compact LDL' of
  # exinv(a) and exinv(a + h) (one value below the diagonal per column), and
  # the reversed factors, equal to them for this matrix (K Q K = Q).
  dense_U <- function(a, r) {
    n <- length(r)
    ldl <- function(al) {
      den <- (n - 1) * al^2 - (n - 2) * al - 1
      d <- -(1 + (n - 2) * al) / den
      o <- al / den
      D <- l <- numeric(n)
      s <- 0
      for (k in seq_len(n)) {
        D[k] <- d - s
        if (k < n) {
          l[k] <- (o - s) / D[k]
          s <- s + l[k] * D[k] * l[k]
        }
      }
      list(D = D, l = l)
    }
    lower <- function(l) {
      L <- matrix(l, n, n, byrow = TRUE)
      L[upper.tri(L, diag = TRUE)] <- 0
      L
    }
    f0 <- ldl(a)
    f1 <- ldl(a + 1e-6)
    L <- lower(f0$l) + diag(n)
    Ld <- (lower(f1$l) - lower(f0$l)) / 1e-6
    U <- L[n:1, n:1]
    Ud <- Ld[n:1, n:1]
    sum((r %*% Ld) * (f0$D * (r %*% L))) +
      sum((r %*% Ud) * (rev(f0$D) * (r %*% U)))
  }
  d <- long_cluster(2100, seed = 2)
  d$y <- d$y - 1
  fit <- suppressWarnings(orbek(y ~ x - 1, data = d, id = id, corstr = "exchangeable"))
  fit$engine.input$beta_cov <- coef(fit)
  x <- model.matrix(~ x - 1, d)
  r <- d$y - drop(x %*% coef(fit))
  # Both sides are forward differences (step 1e-6) of sums over 2100 rows,
  # so their rounding is magnified about 1e6-fold: the two algorithms (and
  # builds that fuse multiply-adds) agree to about 1e-6, while a wrong term
  # changes the value in its leading digits.
  for (a in c(-1e-4, 0.01, 0.3, 0.9)) {
    S <- sum(r^2)
    expect_equal(equi_U(a, fit, x) * S, dense_U(a, r), tolerance = 1e-5, label = a)
  }
})

test_that("an unstructured cluster too long for its matrix stops with the memory it needs", {
  d <- long_cluster(46341)
  expect_error(orbek(y ~ x, data = d, id = id, time = t, corstr = "unstructured"),
               paste("corstr = \"unstructured\" numbers the rows .*up to 999 .*largest",
                     "value 46340 gives T = 46341, a matrix of 16\\.0 GB \\(more than the",
                     "2\\^31 - 1 elements .*\"ar1\", \"exchangeable\" or \"independence\""))
})
