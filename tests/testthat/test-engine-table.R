# The engine's table of codes and limits (orbek_native_table), which the
# front end reads when it loads: its correlation sets and its messages'
# limits are the engine's.
test_that("the front end's correlation sets and limits are those of the engine's table", {
  tab <- .Call(orbek:::orbek_native_table)
  expect_identical(tab$corr$code, seq_along(orbek:::corstr_names))
  expect_identical(tab$family_count, nrow(orbek:::family_table))
  # The documented models: root searches for the Markov and equicorrelation
  # models, the three values of the estimating function for "ar1",
  # "ar1.gaussian" and "equicorrelation", a parameter matrix or column for
  # "unstructured", "fixed", "stationary", "nonstationary" and "nested", the scale
  # fixed by "equicorrelation.raw".
  expect_identical(orbek:::corstr_root_search, c(3L, 4L, 5L, 7L, 8L))
  expect_identical(orbek:::corstr_reports_ee, c(3L, 4L, 7L))
  expect_identical(orbek:::corstr_markov, c(3L, 4L, 5L))
  expect_identical(orbek:::corstr_reads_times, c(3L, 4L, 5L, 6L, 9L, 10L, 11L))
  expect_identical(tab$corr$code[tab$corr$whole_parameter], c(6L, 9L, 10L, 11L, 12L))
  expect_identical(tab$corr$code[tab$corr$unit_scale], 8L)
  expect_identical(orbek:::engine_limits[c("max_halvings", "max_secant_steps",
                                           "grid_value_cap")],
                   list(max_halvings = 30L, max_secant_steps = 1000L, grid_value_cap = 1e5))
})
