# The engine's outputs for every family code 1-4 and correlation code 1-8,
# against golden/engine.txt (17 significant digits): bit for bit in the
# build that wrote them, within each case's rounding tolerance in any build.
read_golden <- function()
  utils::read.table(test_path("golden", "engine.txt"), sep = " ",
                    colClasses = c("character", "character", "integer", "character"),
                    col.names = c("case", "output", "index", "value"),
                    quote = "", comment.char = "")

# The golden values of one case, output by output (a list of doubles).
golden_values <- function(golden, case) {
  g <- golden[golden$case == case, ]
  lapply(split(g$value, factor(g$output, unique(g$output))), as.double)
}

# The build that wrote golden/engine.txt rounds every product and sum
# separately (R's default flags on x86-64); a build that fuses them, or
# another platform's compiler or libm, gives other last bits.
reference_build <- function() !isTRUE(.Call(orbek:::orbek_build_info)$fused_multiply_add)

test_that("orbek_engine reproduces its golden outputs within each case's rounding tolerance", {
  golden <- read_golden()
  data <- golden_data()
  cases <- golden_cases()
  expect_setequal(unique(golden$case), cases$case)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    want <- golden_values(golden, cs$case)
    expect_identical(want$start, as.double(sprintf("%.17g", golden_start(data[[cs$data]],
                                                                           cs$family))))
    got <- golden_run(data[[cs$data]], cs$family, cs$corr, want$start)
    tol <- golden_tolerance(cs$corr, want$naive_var_out)
    for (nm in golden_outputs) {
      label <- sprintf("%s %s (tolerance %.2g)", cs$case, nm, tol)
      g <- as.double(got[[nm]])
      if (nm %in% c("max_iter", "secant_gate")) {
        expect_identical(g, want[[nm]], label = label)
      } else if (nm == "ee_out_1") {
        # The estimating function at the root, near 0 by construction: on
        # the scale of the function's other elements.
        scale <- max(1, abs(want$ee_out_2), abs(want$ee_out_3))
        expect_true(golden_close(g, want[[nm]], tol, scale), label = label)
      } else {
        expect_true(golden_close(g, want[[nm]], tol), label = label)
      }
    }
  }
})

test_that("in the build that wrote them, orbek_engine reproduces its golden outputs bit for bit", {
  skip_on_cran()  # another platform's compiler or libm gives other last bits
  skip_if_not(reference_build(), "this build fuses multiply-adds")
  golden <- read_golden()
  data <- golden_data()
  cases <- golden_cases()
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    g <- golden[golden$case == cs$case, ]
    start <- as.double(g$value[g$output == "start"])
    out <- golden_run(data[[cs$data]], cs$family, cs$corr, start)
    want <- g[g$output != "start", ]
    expect_identical(golden_lines(cs$case, out),
                     sprintf("%s %s %d %s", want$case, want$output, want$index, want$value),
                     label = cs$case)
  }
})

# The same fits through the .Call entry of the front end keep every output's
# bits of the .C call of the same build, in any build.  (That a fit on N
# threads gives the bits of one thread is the native test
# RunFit.SeveralThreadsGiveTheBitsOfOne, on data that runs every parallel
# path of the engine.)
test_that("the .Call fit gives the .C call's bits", {
  data <- golden_data()
  cases <- golden_cases()
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    start <- golden_start(data[[cs$data]], cs$family)
    want <- golden_lines(cs$case, golden_run(data[[cs$data]], cs$family, cs$corr, start))
    out <- golden_run_call(data[[cs$data]], cs$family, cs$corr, start, 1L)
    expect_identical(golden_lines(cs$case, out), want, label = cs$case)
  }
})

# The unstructured fits that stop at the iteration limit are no golden
# cases; through the front end, with the same data, start and limit, they
# say so.
test_that("the golden set's unconverged unstructured fits warn that they did not converge", {
  data <- golden_data()
  cases <- golden_cases(unconverged = TRUE)
  expect_identical(nrow(cases), 4L)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    ds <- data[[cs$data]]
    start <- golden_start(ds, cs$family)
    expect_identical(golden_run(ds, cs$family, cs$corr, start)$max_iter, 30L)
    d <- data.frame(y = ds$y[[cs$family]], ds$x[, -1L, drop = FALSE], id = ds$id,
                    visit = ds$visit, w = ds$weights, off = ds$offset)
    terms <- setdiff(names(d), c("y", "id", "visit", "w", "off"))
    family <- list(gaussian(), binomial(), poisson(), Gamma())[[cs$family]]
    fit <- suppressWarnings(orbek(stats::reformulate(terms, "y"), data = d, id = id,
                                  family = family, corstr = "unstructured", time = visit,
                                  weights = w, offset = off, start = unname(start),
                                  control = orbek.control(maxit = 30L, tol = 1e-8)))
    expect_false(fit$converged, label = cs$case)
    expect_match(fit$warnings, "did not converge in 30 iterations \\('maxit'\\)",
                 all = FALSE, label = cs$case)
  }
})
