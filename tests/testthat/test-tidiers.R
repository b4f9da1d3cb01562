# tidy(), glance() and augment() of orbek fits: the tables are those of
# summary(), confint(), QIC() and the diagnostics under the same options, and
# augment() keeps the rows of its data, with NA where na.exclude left an
# observation out; they are tibbles, with broom's names for added columns.

trial <- load_trial()
fit <- orbek(wheeze ~ treat * visit + age, data = trial, id = id, family = binomial,
             corstr = "exchangeable")

test_that("tidy() is summary()'s table and confint()'s intervals, for each option", {
  cases <- expand.grid(vcov.type = c("robust", "naive", "mancl-derouen", "jackknife"),
                       dist = c("normal", "t"), level = c(0.9, 0.95),
                       stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    what <- paste(cs$vcov.type, cs$dist, cs$level)
    td <- generics::tidy(fit, conf.int = TRUE, conf.level = cs$level,
                         vcov.type = cs$vcov.type, dist = cs$dist)
    s <- summary(fit, vcov.type = cs$vcov.type, dist = cs$dist)$coefficients
    ci <- confint(fit, level = cs$level, vcov.type = cs$vcov.type, dist = cs$dist)
    expect_identical(names(td), c("term", "estimate", "std.error", "statistic", "p.value",
                                  "conf.low", "conf.high"))
    expect_identical(td$term, names(coef(fit)))
    expect_equal(td$estimate, unname(coef(fit)), info = what)
    expect_equal(as.matrix(td[, 3:5]), unname(s[, 2:4]), ignore_attr = TRUE, info = what)
    expect_equal(cbind(td$conf.low, td$conf.high), unname(ci), info = what)
  }
  td <- generics::tidy(fit)
  expect_identical(names(td), c("term", "estimate", "std.error", "statistic", "p.value"))
  ex <- generics::tidy(fit, conf.int = TRUE, exponentiate = TRUE)
  expect_equal(ex$estimate, unname(exp(coef(fit))))
  expect_equal(cbind(ex$conf.low, ex$conf.high), unname(exp(confint(fit))))
  expect_equal(ex$std.error, td$std.error)
})

test_that("broom's generics find the methods", {
  skip_if_not_installed("broom")
  expect_identical(broom::tidy(fit), generics::tidy(fit))
  expect_identical(broom::glance(fit), generics::glance(fit))
  expect_identical(broom::augment(fit), generics::augment(fit))
})

test_that("glance() is one row describing the fit", {
  un <- orbek(fev1 ~ treat * visit, data = trial[ave(trial$visit, trial$id, FUN = length) == 6, ],
              id = id, corstr = "unstructured", time = visit)
  for (f in list(fit, un)) {
    g <- generics::glance(f)
    expect_identical(dim(g), c(1L, 10L))
    expect_identical(g$nobs, nobs(f))
    expect_identical(g$nclusters, length(unique(f$id)))
    expect_identical(g$corstr, f$corstr)
    expect_identical(g$scale, f$scale)
    expect_identical(g$iterations, f$iterations)
    expect_identical(g$converged, f$converged)
  }
  # QIC where the family fixes the scale; NA for a free scale, which one fit
  # gives no reference for
  expect_equal(generics::glance(fit)[c("QIC", "QICu", "CIC")],
               QIC(fit)[c("QIC", "QICu", "CIC")], ignore_attr = TRUE)
  expect_identical(unlist(generics::glance(un)[c("QIC", "QICu", "CIC")]),
                   c(QIC = NA_real_, QICu = NA_real_, CIC = NA_real_))
  expect_identical(generics::glance(fit)$alpha, fit$alpha)
  expect_identical(generics::glance(un)$alpha, NA_real_)
})

test_that("augment() adds the fitted values, residuals and influence of each row", {
  a <- generics::augment(fit, se_fit = TRUE, type.predict = "response",
                         type.residuals = "deviance")
  expect_identical(nrow(a), nobs(fit))
  expect_equal(a$.fitted, unname(fitted(fit)))
  expect_equal(a$.se.fit, unname(predict(fit, type = "response", se.fit = TRUE)$se.fit))
  expect_equal(a$.resid, unname(residuals(fit, type = "deviance")))
  expect_equal(a$.hat, unname(hatvalues(fit)))
  cd <- cooks.distance(fit)
  expect_equal(a$.cooksd, unname(cd[match(as.character(a$.id), names(cd))]))
  expect_equal(generics::augment(fit)$.fitted, unname(predict(fit)))
  expect_identical(generics::augment(fit, data = trial)$age, trial$age)
})

test_that("augment() keeps every row of the data under na.exclude, only fitted rows otherwise", {
  d <- trial
  d$age[c(3, 50, 51)] <- NA
  d$wheeze[100] <- NA
  gone <- c(3L, 50L, 51L, 100L)
  for (na in c("na.exclude", "na.omit")) {
    f <- orbek(wheeze ~ treat * visit + age, data = d, id = id, family = binomial,
               corstr = "exchangeable", na.action = get(na))
    a <- generics::augment(f, data = d)
    m <- generics::augment(f)
    expect_identical(nrow(m), nrow(d) - length(gone))
    if (na == "na.exclude") {
      expect_identical(nrow(a), nrow(d))
      expect_identical(which(is.na(a$.fitted)), gone)
      expect_identical(which(is.na(a$.cooksd)), gone)
      expect_equal(a$.resid, unname(residuals(f)))
      expect_equal(a$.hat, unname(hatvalues(f)))
    } else {
      expect_identical(a$.rownames, rownames(d)[-gone])
    }
    expect_equal(a$.fitted[!is.na(a$.fitted)], m$.fitted)
  }
  expect_error(generics::augment(f, data = d[1:10, ]), "'data'")
})

test_that("augment() on newdata predicts, with residuals when the response is there", {
  new <- trial[1:7, ]
  a <- generics::augment(fit, newdata = new, type.predict = "response", se_fit = TRUE)
  p <- predict(fit, newdata = new, type = "response", se.fit = TRUE)
  expect_identical(nrow(a), 7L)
  expect_equal(a$.fitted, unname(p$fit))
  expect_equal(a$.se.fit, unname(p$se.fit))
  expect_equal(a$.resid, unname(residuals(fit, "pearson")[1:7]))
  new$wheeze <- NULL
  new$age[2] <- NA
  b <- generics::augment(fit, newdata = new)
  expect_false(".resid" %in% names(b))
  expect_identical(is.na(b$.fitted), c(FALSE, TRUE, rep(FALSE, 5)))
})

test_that("bad options name their argument", {
  expect_error(generics::tidy(fit, conf.int = "yes"), "'conf.int'")
  expect_error(generics::tidy(fit, vcov.type = "sandwich"), "'vcov.type'")
  expect_error(generics::augment(fit, type.residuals = "raw"), "'type.residuals'")
  expect_error(generics::augment(fit, newdata = 1:3), "'newdata'")
})

test_that("the tidiers return tibbles whose added columns begin with a dot", {
  skip_if_not_installed("tibble")
  w <- orbek(fev1 ~ visit, data = transform(trial, w = 1 + id %% 2), id = id, weights = w,
             corstr = "ar1", time = visit)
  for (tb in list(generics::tidy(w), generics::glance(w), generics::augment(w),
                  generics::augment(w, newdata = trial[1:3, ])))
    expect_s3_class(tb, "tbl_df")
  a <- generics::augment(w)
  expect_identical(names(a), c("fev1", "visit", ".weights", ".id", ".time", ".fitted",
                               ".resid", ".hat", ".cooksd"))
  expect_identical(a$.id, trial$id)
  expect_identical(a$.time, trial$visit)
})
