# make_bench_data(): the benchmark data set, 20,000 clusters of 5 observations
# with 5 coefficients (intercept and four covariates), times 0..4 within each
# cluster, and a Gaussian response with a cluster effect and first-order
# autoregressive errors, so that every working-correlation model has a
# correlation to estimate.  Deterministic for a given seed.
make_bench_data <- function(clusters = 20000L, size = 5L, seed = 20261222L) {
  set.seed(seed)
  n <- clusters * size
  id <- rep(seq_len(clusters), each = size)
  time <- rep(seq_len(size) - 1, clusters)
  X <- cbind(1, stats::rnorm(n), stats::runif(n), time / size,
             rep(stats::rbinom(clusters, 1, 0.5), each = size))
  beta <- c(1, 0.5, -0.3, 0.2, 0.4)
  u <- rep(stats::rnorm(clusters, sd = 0.5), each = size)
  ar <- as.numeric(stats::filter(stats::rnorm(n, sd = 0.6), 0.4, method = "recursive"))
  y <- drop(X %*% beta) + u + ar
  list(X = X, y = y, id = id, time = time)
}

# engine_fit(): one .C call of orbek_engine on a bench data set; `package`
# names the loaded build to call.
engine_fit <- function(d, corr = 1L, family = 1L, start = rep(0, ncol(d$X)),
                       alpha_length = 1L, grid = c(0, 1), grid_n = 20L,
                       secant_tol = 1e-8, package = "orbek") {
  n <- nrow(d$X); p <- ncol(d$X)
  .C("orbek_engine", as.integer(n), as.integer(p), 1L, as.double(d$X),
     as.double(d$y), as.double(d$id), as.double(d$time), as.double(start),
     beta = double(p), iter = 50L, 1e-8, as.integer(family), as.integer(corr), 0,
     alpha = double(alpha_length), double(1), double(p * p), double(p * p),
     double(1), double(1), double(1), as.double(secant_tol), 1L, 0L, grid[1], grid[2],
     as.integer(grid_n), 0.01, rep(1, n), double(1), double(1), 0L, double(n), 0L,
     PACKAGE = package)
}
