# car and lmtest on orbek fits, through their default methods (coef(),
# vcov(), df.residual(), model.matrix(), terms()): coeftest() is summary()'s
# table, linearHypothesis() is the nested Wald test of anova(), car's type III
# Anova() is drop1() of every term (each in the full fit), for every variance
# type and both reference distributions.

trial <- load_trial()
fit <- orbek(fev1 ~ treat * visit + age + sex, data = trial, id = id,
             corstr = "exchangeable")
fit0 <- orbek(fev1 ~ treat * visit, data = trial, id = id, corstr = "exchangeable")
k_p <- fit$nclusters - length(coef(fit))
types <- c("robust", "naive", "mancl-derouen", "kauermann-carroll", "fay-graubard",
           "jackknife")

test_that("coeftest() with vcov(fit, type) is summary(fit, vcov.type = type)", {
  skip_if_not_installed("lmtest")
  as_matrix <- function(ct) matrix(as.numeric(ct), nrow(ct), dimnames = dimnames(ct))
  expect_equal(as_matrix(lmtest::coeftest(fit)), summary(fit)$coefficients)
  for (type in types) {
    v <- vcov(fit, type = type)
    z <- summary(fit, vcov.type = type)$coefficients
    expect_equal(as_matrix(lmtest::coeftest(fit, vcov. = v)), z, info = type)
    t <- summary(fit, vcov.type = type, dist = "t")$coefficients
    expect_equal(as_matrix(lmtest::coeftest(fit, vcov. = v, df = k_p)), t, info = type)
    expect_equal(as_matrix(lmtest::coeftest(fit, vcov. = v,
                                            df = df.residual(fit, dist = "t"))), t)
  }
})

test_that("linearHypothesis() is the nested Wald test of anova(fit0, fit)", {
  skip_if_not_installed("car")
  h <- c("age = 0", "sexmale = 0")
  for (type in types) {
    v <- vcov(fit, type = type)
    lh <- car::linearHypothesis(fit, h, vcov. = v)
    a <- anova(fit0, fit, test = "wald", vcov.type = type)
    expect_equal(lh$Df[2], a$Df[2], info = type)
    expect_equal(lh$Chisq[2], a$Chisq[2], info = type)
    expect_equal(lh[["Pr(>Chisq)"]][2], a[["Pr(>Chisq)"]][2], info = type)
    # the F test on K - p degrees of freedom is anova()'s "t" reference
    lf <- car::linearHypothesis(fit, h, vcov. = v, test = "F", error.df = k_p)
    af <- anova(fit0, fit, test = "wald", vcov.type = type, dist = "t")
    expect_equal(lf$F[2], af$F[2], info = type)
    expect_equal(lf[["Pr(>F)"]][2], af[["Pr(>F)"]][2], info = type)
  }
  # one coefficient: the square of its z statistic
  z <- summary(fit)$coefficients["age", "z value"]
  expect_equal(car::linearHypothesis(fit, "age = 0")$Chisq[2], z^2)
})

test_that("lmtest's waldtest() of two fits is anova(fit0, fit)", {
  skip_if_not_installed("lmtest")
  w <- lmtest::waldtest(fit, fit0, test = "Chisq")
  a <- anova(fit0, fit, test = "wald")
  expect_equal(w$Chisq[2], a$Chisq[2])
  expect_equal(w[["Pr(>Chisq)"]][2], a[["Pr(>Chisq)"]][2])
})

test_that("car's type III Anova() is drop1() of every term; type II agrees on the terms it tests alike", {
  skip_if_not_installed("car")
  terms <- c("treat", "visit", "age", "sex", "treat:visit")
  for (type in c("robust", "mancl-derouen")) {
    a <- drop1(fit, terms, vcov.type = type)
    v <- vcov(fit, type = type)
    a3 <- car::Anova(fit, type = 3, vcov. = v)
    expect_equal(a3[terms, "Df"], a[terms, "Df"], info = type)
    expect_equal(a3[terms, "Chisq"], a[terms, "Chisq"], info = type)
    expect_equal(a3[terms, "Pr(>Chisq)"], a[terms, "Pr(>Chisq)"], info = type)
    f3 <- car::Anova(fit, type = 3, vcov. = v, test.statistic = "F", error.df = k_p)
    af <- drop1(fit, terms, vcov.type = type, dist = "t")
    expect_equal(f3[terms, "F"], af[terms, "F"], info = type)
    expect_equal(f3[terms, "Pr(>F)"], af[terms, "Pr(>F)"], info = type)
  }
  # Type II (the default) tests a main effect after the other main effects,
  # not within the interaction: the same tests for age, sex and treat:visit,
  # others for treat and visit.
  a2 <- car::Anova(fit)
  a <- drop1(fit, terms)
  same <- c("age", "sex", "treat:visit")
  expect_identical(rownames(a2), terms)
  expect_equal(a2[same, "Chisq"], a[same, "Chisq"])
  expect_false(isTRUE(all.equal(a2["treat", "Chisq"], a["treat", "Chisq"])))
})
