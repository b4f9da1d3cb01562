# The .Call entries refuse settings of the wrong type or size with an error
# that names the entry and the setting.

test_that("orbek_influence names itself and the setting in its errors", {
  set.seed(3)
  d <- data.frame(id = rep(1:20, each = 3), x = rnorm(60))
  d$y <- d$x + rnorm(60)
  fit <- orbek(y ~ x, data = d, id = id)
  data <- orbek:::engine_data(fit)
  inp <- fit$engine.input
  good <- list(beta = as.double(inp$beta_cov), alpha = as.double(inp$alpha),
               scale = as.double(inp$scale), family = 1L, corr_model = 1L,
               n_clusters = 20L, leverage = TRUE, corrected = FALSE, kauermann = FALSE,
               fay_graubard = FALSE, threads = 1L)
  expect_false(.Call(orbek:::orbek_influence, data, good)$interrupted)
  cases <- list(
    list(set = list(beta = 1:2), msg = "orbek_influence: 'beta' must be a double vector of length 2"),
    list(set = list(scale = c(1, 2)), msg = "orbek_influence: 'scale' must be a double vector of length 1"),
    list(set = list(family = 1), msg = "orbek_influence: 'family' must be one integer"),
    list(set = list(leverage = NA), msg = "orbek_influence: 'leverage' must be TRUE or FALSE"),
    list(set = list(threads = 0L), msg = "orbek_influence: 'threads' must be at least 1"))
  for (cs in cases) {
    settings <- utils::modifyList(good, cs$set)
    expect_error(.Call(orbek:::orbek_influence, data, settings), cs$msg, fixed = TRUE,
                 label = names(cs$set))
  }
})
