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

test_that("a fit's storage follows the iterations made, not maxit", {
  # 1e8 slots per iteration record would take 1.6 GB; the fit makes a few.
  set.seed(4)
  d <- data.frame(id = rep(1:30, each = 5), x = rnorm(150))
  d$y <- d$x + rep(rnorm(30), each = 5) + rnorm(150)
  few <- orbek(y ~ x, data = d, id = id, corstr = "exchangeable")
  many <- orbek(y ~ x, data = d, id = id, corstr = "exchangeable",
                control = orbek.control(maxit = 1e8))
  expect_identical(coef(many), coef(few))
  expect_identical(many$iterations, few$iterations)
  expect_error(orbek.control(maxit = 2^31), "'maxit' in orbek.control\\(\\) must be at most 2147483647")
})

test_that("orbek_engine refuses counts that contradict themselves with an error code", {
  set.seed(5)
  n <- 20L
  args <- list(n_obs = n, n_coef = 2L, n_alpha = 1L, x = c(rep(1, n), rnorm(n)),
               y = rnorm(n), id = as.double(rep(1:5, each = 4)), times = as.double(rep(0:3, 5)),
               beta_start = c(0, 0), beta_out = double(2), max_iter = 20L, tol = 1e-8,
               family = 1L, corr_model = 3L, alpha_start = 0.1, alpha_out = double(1),
               scale_out = 0, naive_var_out = double(4), robust_var_out = double(4),
               ee_out_1 = 0, ee_out_2 = 0, ee_out_3 = 0, secant_tol = 1e-8, secant_gate = 1L,
               verbose = 0L, grid_lo = 0.02, grid_hi = 1, grid_n = 20L, secant_step = 0.01,
               weights = rep(1, n), quad_form_out = 0, info_crit_out = 0, unused = 0L,
               offset = rep(0, n), fix_scale = 0L)
  engine <- function(a) do.call(.C, c(list("orbek_engine"), a, PACKAGE = "orbek"))
  expect_identical(engine(args)$max_iter > 0L, TRUE)
  cases <- list(list(set = list(n_alpha = 0L), code = 69L), list(set = list(n_alpha = -1L), code = 69L),
                list(set = list(n_coef = 0L), code = 68L), list(set = list(n_coef = -3L), code = 68L),
                list(set = list(n_obs = -1L), code = 67L))
  for (cs in cases)
    expect_error(engine(utils::modifyList(args, cs$set)), sprintf("error code %d ", cs$code),
                 fixed = TRUE, label = paste(names(cs$set), cs$set[[1L]]))
})
