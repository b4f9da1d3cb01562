# corstr = "nested": pupils (rows) in classes ('nest') in schools ('id'),
# one correlation within a class and one between the classes of a school,
# each a moment estimate: pair sums over their counts less p, divided by
# the scale.

tight <- orbek.control(tol = 1e-13, maxit = 200)

# Schools of 2 or 3 classes of 2 to 4 pupils, classes labelled across schools.
nested_data <- function(schools = 60) {
  set.seed(5)
  d <- do.call(rbind, lapply(seq_len(schools), function(s) {
    nc <- sample(2:3, 1)
    do.call(rbind, lapply(seq_len(nc), function(c)
      data.frame(school = s, class = sprintf("%d.%d", s, c), x = rnorm(sample(2:4, 1)))))
  }))
  us <- rnorm(schools)
  uc <- stats::setNames(rnorm(length(unique(d$class))), unique(d$class))
  d$y <- 1 + d$x + us[d$school] + 0.7 * uc[d$class] + rnorm(nrow(d))
  d$count <- rpois(nrow(d), exp(0.3 + 0.3 * d$x + 0.3 * us[d$school]))
  d
}

test_that("the nested estimates are the pair sums within and between classes", {
  d <- nested_data()
  b <- c(1, 0.8)
  fit <- suppressWarnings(orbek(y ~ x, data = d, id = school, nest = class, corstr = "nested",
                                start = b, control = orbek.control(maxit = 1)))
  e <- d$y - drop(cbind(1, d$x) %*% b)
  phi <- sum(e^2) / (nrow(d) - 2)
  same_school <- outer(d$school, d$school, "==") & upper.tri(diag(nrow(d)))
  same_class <- same_school & outer(d$class, d$class, "==")
  prods <- outer(e, e)
  within <- sum(prods[same_class]) / (phi * (sum(same_class) - 2))
  between <- sum(prods[same_school & !same_class]) / (phi * (sum(same_school & !same_class) - 2))
  expect_equal(unname(fit$alpha), c(within, between), tolerance = 1e-12)
  expect_named(fit$alpha, c("within.nest", "between.nests"))
})

test_that("a nested fit is the fit with its working correlation fixed, and statsmodels' at its", {
  # Schools of two classes of three pupils, so that the positions 0 ... 5
  # index one nested matrix for every school.
  set.seed(6)
  d <- data.frame(school = rep(1:80, each = 6), room = rep(1:160, each = 3), pos = rep(0:5, 80),
                  x = rnorm(480))
  d$y <- 1 + d$x + rep(rnorm(80), each = 6) + 0.7 * rep(rnorm(160), each = 3) + rnorm(480)
  for (family in list(gaussian(), poisson())) {
    if (family$family == "poisson")
      d$y <- rpois(480, exp(0.2 + 0.3 * d$x + rep(rnorm(80), each = 6) / 3))
    fit <- orbek(y ~ x, data = d, id = school, nest = room, corstr = "nested", family = family,
                 control = tight)
    R <- unname(working.correlation(fit, 1))
    fixed <- orbek(y ~ x, data = d, id = school, time = pos, corstr = "fixed", R = R,
                   family = family, control = tight)
    expect_equal(coef(fit), coef(fixed), tolerance = 1e-10)
    expect_equal(vcov(fit), vcov(fixed), tolerance = 1e-10)
    expect_equal(vcov(fit, "fay-graubard"), vcov(fixed, "fay-graubard"), tolerance = 1e-10)
  }
  # statsmodels' Nested estimates its correlations otherwise (a regression
  # of the residual products on the levels); at its correlation orbek's fit
  # is statsmodels'.
  d$y <- 1 + d$x + rep(rnorm(80), each = 6) + 0.7 * rep(rnorm(160), each = 3) + rnorm(480)
  out <- run_statsmodels(d[c("school", "room", "x", "y")], c(
    "import numpy as np",
    "import statsmodels.formula.api as smf",
    "m = smf.gee('y ~ x', groups='school', data=d, cov_struct=sm.cov_struct.Nested(),",
    "            dep_data='0 + room')",
    "r = m.fit(maxiter=200, ctol=1e-13, ddof_scale=m.exog.shape[1])",
    "c, _ = m.cov_struct.covariance_matrix(np.zeros(6), 0)",
    "for v in (r.params, r.bse, np.asarray(c).ravel()):",
    "    print(' '.join(repr(float(x)) for x in v))"))
  ref <- lapply(strsplit(out, " ", fixed = TRUE), as.numeric)
  at_ref <- orbek(y ~ x, data = d, id = school, time = pos, corstr = "fixed",
                  R = matrix(ref[[3]], 6, 6), control = tight)
  expect_equal(unname(coef(at_ref)), ref[[1]], tolerance = 1e-8)
  expect_equal(unname(sqrt(diag(vcov(at_ref)))), ref[[2]], tolerance = 1e-8)
  own <- orbek(y ~ x, data = d, id = school, nest = room, corstr = "nested", control = tight)
  expect_equal(unname(working.correlation(own, 1)), matrix(ref[[3]], 6, 6), tolerance = 0.05)
})

test_that("nested fits: a formula for nest, threads, diagnostics and tidiers", {
  d <- nested_data()
  fit <- orbek(y ~ x, data = d, id = school, nest = class, corstr = "nested",
               control = orbek.control(threads = 1L))
  expect_identical(coef(orbek(y ~ x, data = d, id = school, nest = ~class, corstr = "nested",
                              control = orbek.control(threads = 1L))), coef(fit))
  for (threads in test_thread_counts(c(2L, 4L))) {
    many <- orbek(y ~ x, data = d, id = school, nest = class, corstr = "nested",
                  control = orbek.control(threads = threads))
    expect_identical(coef(many), coef(fit))
    expect_identical(vcov(many), vcov(fit))
  }
  wc <- working.correlation(fit, 3)
  rows <- d$school == 3
  expect_identical(rownames(wc), d$class[rows])
  expect_equal(unname(wc[outer(d$class[rows], d$class[rows], "==") & !diag(sum(rows))]),
               rep(unname(fit$alpha[1]), sum(outer(d$class[rows], d$class[rows], "==")) -
                     sum(rows)))
  expect_equal(nrow(working.correlation(fit)), max(fit$cluster.sizes))
  for (type in c("robust", "naive", "mancl-derouen", "kauermann-carroll", "fay-graubard"))
    expect_true(all(is.finite(vcov(fit, type = type))), label = type)
  expect_true(all(is.finite(cooks.distance(fit))))
  expect_true(is.finite(QIC(fit, scale = fit$scale)$QIC))
  expect_equal(broom::tidy(fit)$estimate, unname(coef(fit)))
  pois <- orbek(count ~ x, data = d, id = school, nest = class, corstr = "nested",
                family = poisson())
  expect_true(pois$converged)
  skip_if_not_installed("emmeans")
  em <- summary(emmeans::emmeans(pois, ~ 1, at = list(x = 0), type = "response"))
  expect_equal(em$rate, exp(unname(coef(pois)[1])), tolerance = 1e-10)
})

test_that("a nested correlation that is not positive definite is found, with its eigenvalue", {
  # Clusters of nests of the given sizes: the test in closed form against the
  # eigenvalues of the matrices themselves.
  cases <- list(list(c(0.2, 0.5), list(c(2, 2))), list(c(0.2, 0.7), list(c(2, 2), c(3))),
                list(c(0.5, -0.4), list(c(2, 2))), list(c(0.5, -0.4), list(c(1, 1), c(2, 2, 2))),
                list(c(-0.4, 0.1), list(c(3, 1))), list(c(-0.2, 0.1), list(c(3, 1), 4)))
  for (cs in cases) {
    a <- cs[[1]]
    sizes <- cs[[2]]
    runs <- list(size = unlist(sizes), cluster = rep(seq_along(sizes), lengths(sizes)))
    fit <- list(alpha = a, nclusters = length(sizes), nest.runs = runs)
    ev <- min(vapply(sizes, function(m) {
      nest <- rep(seq_along(m), m)
      r <- ifelse(outer(nest, nest, "=="), a[1], a[2])
      diag(r) <- 1
      min(eigen(r, symmetric = TRUE, only.values = TRUE)$values)
    }, 0))
    note <- orbek:::nested_note(fit)
    what <- paste(deparse(cs), collapse = "")
    expect_identical(length(note) == 1L, ev <= 0, label = what)
    if (ev <= 0) expect_match(note, format(signif(ev, 3L)), fixed = TRUE, label = what)
  }
})

test_that("bad nests are refused with the argument named", {
  d <- nested_data()
  # A class whose rows are split by another class of the school.
  first_school <- which(d$school == 1)
  swap <- first_school[c(1, length(first_school))]
  unsorted <- d
  unsorted[swap, ] <- d[rev(swap), ]
  local <- transform(d, class = sub(".*\\.", "", class))
  expect_error(orbek(y ~ x, data = d, id = school, corstr = "nested"),
               "corstr = \"nested\" needs 'nest'")
  expect_error(orbek(y ~ x, data = d, id = school, nest = class),
               "'nest' is the inner cluster of corstr = \"nested\"; corstr = \"independence\"")
  expect_error(orbek(y ~ x, data = local, id = school, nest = class, corstr = "nested"),
               "'nest' is not nested in 'id': nest 1 occurs in clusters 1 and 2")
  expect_error(orbek(y ~ x, data = unsorted, id = school, nest = class, corstr = "nested"),
               "the rows of nest 1.3 \\(cluster 1\\) are not adjacent \\(rows 1 and 9")
  expect_error(orbek(y ~ x, data = d, id = school, nest = ~ class + x, corstr = "nested"),
               "cannot build the model frame|'nest'")
  expect_error(orbek(y ~ x, data = d, id = school, nest = nothere, corstr = "nested"),
               "variable 'nothere' of 'nest' not found in 'data'")
  # Two pairs between classes (school 1), for two coefficients.
  few <- data.frame(school = c(1, 1, 1, 2, 2, 2, 3, 3),
                    class = c("a", "a", "b", "c", "c", "c", "d", "d"),
                    x = 1:8, y = c(2, 5, 1, 7, 3, 9, 4, 6))
  expect_error(orbek(y ~ x, data = few, id = school, nest = class, corstr = "nested"),
               "estimates the correlation between the nests of a cluster .* needs more of them")
})
