# sandwich's and clubSandwich's covariances of orbek fits are orbek's own:
# vcovCL's HC0 without adjustment is the robust covariance, clubSandwich's
# CR0, CR2 and CR3 are the robust, Kauermann-Carroll and Mancl-DeRouen ones,
# for every family and working correlation; what cannot be right is refused.

# sandwich and clubSandwich are references too: skipped under R CMD check
# unless NOT_CRAN is set.
skip_on_cran()
skip_if_not_installed("sandwich")

trial <- load_trial()
trial$w <- rep(c(1, 2, 0.5, 1, 0), length.out = nrow(trial))
trial$fev1[c(5, 40)] <- NA
fits <- list(
  gaussian.independence = orbek(fev1 ~ treat * visit + age + sex, data = trial, id = id),
  gaussian.exchangeable = orbek(fev1 ~ treat * visit + age + sex, data = trial, id = id,
                                corstr = "exchangeable", weights = w,
                                na.action = na.exclude),
  gaussian.ar1 = orbek(fev1 ~ treat * visit + age, data = trial, id = id, corstr = "ar1",
                       time = visit),
  binomial.ar1 = orbek(wheeze ~ treat * visit + age, data = trial, id = id,
                       family = binomial, corstr = "ar1", time = visit),
  poisson.unstructured = orbek(attacks ~ treat + visit + sex, data = trial, id = id,
                               family = poisson, corstr = "unstructured", time = visit)
)
rel <- function(a, b) max(abs(unclass(a) - b)) / max(abs(b))

for (nm in names(fits)) {
  test_that(sprintf("estfun() and bread() give orbek's sandwich (%s)", nm), {
    fit <- fits[[nm]]
    ef <- sandwich::estfun(fit)
    expect_identical(dim(ef), c(length(fit$y), length(coef(fit))))
    expect_identical(colnames(ef), names(coef(fit)))
    expect_equal(sandwich::bread(fit), nrow(ef) * vcov(fit, type = "naive"))
    # the rows of a cluster sum to its score, whose outer products make the meat
    scores <- rowsum(ef, fit$cluster, reorder = TRUE)
    h <- solve(vcov(fit, type = "naive"))
    expect_lt(rel(solve(h, crossprod(scores)) %*% solve(h), vcov(fit)), 1e-10)
    v <- sandwich::vcovCL(fit, cluster = ~ id, type = "HC0", cadjust = FALSE)
    expect_lt(rel(v, vcov(fit)), 1e-10)
  })
}

test_that("clubSandwich's CR0, CR2 and CR3 are the robust, Kauermann-Carroll and Mancl-DeRouen covariances", {
  skip_if_not_installed("clubSandwich")
  for (nm in names(fits)) {
    fit <- fits[[nm]]
    for (t in c("CR0", "CR2", "CR3")) {
      ref <- vcov(fit, type = c(CR0 = "robust", CR2 = "kauermann-carroll",
                                CR3 = "mancl-derouen")[[t]])
      # the cluster is the fit's by default, or given as the data's column
      expect_lt(rel(clubSandwich::vcovCR(fit, type = t), ref), 1e-10, label = paste(nm, t))
      expect_lt(rel(clubSandwich::vcovCR(fit, cluster = trial$id, type = t), ref), 1e-10,
                label = paste(nm, t, "cluster given"))
    }
  }
})

test_that("clubSandwich's Satterthwaite degrees of freedom of a Gaussian fit under independence are lm()'s", {
  skip_if_not_installed("clubSandwich")
  fit <- fits$gaussian.independence
  lmf <- lm(fev1 ~ treat * visit + age + sex, data = trial)
  mine <- clubSandwich::coef_test(fit, vcov = "CR2", test = "Satterthwaite")
  ref <- clubSandwich::coef_test(lmf, vcov = "CR2", cluster = trial$id[-c(5, 40)],
                                 test = "Satterthwaite")
  expect_equal(mine$SE, ref$SE, tolerance = 1e-10)
  expect_equal(mine$df_Satt, ref$df_Satt, tolerance = 1e-8)
  expect_equal(mine$SE, unname(sqrt(diag(vcov(fit, type = "kauermann-carroll")))),
               tolerance = 1e-10)
})

test_that("what cannot be right is refused", {
  skip_if_not_installed("clubSandwich")
  fit <- fits$gaussian.ar1
  expect_error(clubSandwich::vcovCR(fit, cluster = seq_len(nrow(trial)), type = "CR2"),
               "'cluster' splits cluster '1' of the fit")
  expect_error(clubSandwich::vcovCR(fit, cluster = trial$id[-1], type = "CR2"),
               "'cluster' has 383 values for the fit's 382 observations")
  expect_error(clubSandwich::vcovCR(fit, type = "CR2", target = rep(1, nrow(trial))),
               "'target' cannot be given")
  expect_error(suppressWarnings(sandwich::vcovCL(fit, cluster = ~ id, type = "HC2")),
               "no working weights")
  # clusters that are unions of the fit's clusters are whole
  pairs <- ((as.integer(factor(trial$id)) + 1L) %/% 2L)[-c(5, 40)]
  expect_equal(unclass(clubSandwich::vcovCR(fit, cluster = pairs, type = "CR0")),
               unclass(sandwich::vcovCL(fit, cluster = pairs, type = "HC0",
                                        cadjust = FALSE)), ignore_attr = TRUE,
               tolerance = 1e-10)
})
