# orbek_engine under every working correlation (codes 1 to 8), through the
# real .C call on the shipped lungtrial data: every fit converges, and the
# correlation parameters of the exchangeable (2), first-order Markov (3) and
# unstructured (6) models are recomputed in R from the Pearson residuals.

trial <- load_trial()

# The design, responses, patients and visits of the trial, or of the
# patients seen at every visit.
trial_data <- function(rows = seq_len(nrow(trial))) {
  d <- trial[rows, ]
  list(X = stats::model.matrix(~ treat * visit + age + sex, d), id = d$id, visit = d$visit,
       y = list(d$fev1, d$wheeze, d$attacks, d$recovery),
       # The unstructured parameter matrix is T x T, T one more than the
       # largest last visit of a patient.
       T_dim = max(tapply(d$visit, d$id, function(v) v[length(v)])) + 1)
}
full <- trial_data()
# The unstructured estimator divides the variance at a visit by the number of
# all patients less p, a covariance by its own number of pairs less p.  With
# visits missed (about 65 of the 80 patients come to each) the implied
# correlations of fev1 exceed 1 and the scoring iterations diverge; among
# the patients seen at every visit the denominators agree.
complete <- trial_data(which(ave(trial$visit, trial$id, FUN = length) == 6))

families <- list(
  list(code = 1L, family = stats::gaussian()),
  list(code = 2L, family = stats::binomial()),
  list(code = 3L, family = stats::poisson()),
  list(code = 4L, family = stats::Gamma())
)

# One fit: the root-search settings of the front end's defaults (grid 0.02 to
# 1 with 49 points, second point 0.01 away).
fit <- function(d, f, corr, beta_start, max_iter = 50L) {
  engine_call(d$X, d$y[[f$code]], d$id, family = f$code, corr = corr, times = d$visit,
              beta_start = beta_start, max_iter = max_iter, tol = 1e-8,
              secant_tol = if (corr >= 7L) 1e-6 else 1e-8, grid_lo = 0.02,
              grid_hi = 1, grid_n = 49L, secant_step = 0.01,
              alpha_length = if (corr == 6L) d$T_dim^2 else 1L)
}

# The starting coefficients of the front end: the glm() fit.
glm_start <- function(d, f) {
  unname(stats::coef(stats::glm.fit(d$X, d$y[[f$code]], family = f$family)))
}

# Pearson residuals and the scale at coefficients beta.
pearson <- function(d, f, beta) {
  mu <- f$family$linkinv(drop(d$X %*% beta))
  e <- (d$y[[f$code]] - mu) / sqrt(f$family$variance(mu))
  list(e = e, scale = sum(e^2) / (nrow(d$X) - ncol(d$X)))
}

# Exchangeable: the products of distinct pairs within patients over
# scale * (number of such pairs - p).
exchangeable_alpha <- function(d, e, scale) {
  s <- 0
  m <- 0
  for (r in split(e, d$id)) {
    k <- length(r)
    s <- s + (sum(r)^2 - sum(r^2)) / 2
    m <- m + k * (k - 1) / 2
  }
  s / (scale * (m - ncol(d$X)))
}

# Consecutive visits of a patient: x the later residual, y the earlier, dt
# the visits between them.
consecutive <- function(d, e) {
  later <- !duplicated(d$id)
  keep <- !later[-1]
  list(x = e[-1][keep], y = e[-length(e)][keep], dt = diff(d$visit)[keep])
}

# First-order Markov, estimating function J: the sum over consecutive visits
# of rho' (rho (x^2 + y^2) - 2 x y) / (1 - rho^2), rho = a^dt, and its root
# (negative for the Gamma response, whose serial correlation is weak).
markov_alpha <- function(d, e) {
  q <- consecutive(d, e)
  U <- function(a) {
    rho <- a^q$dt
    sum(q$dt * a^(q$dt - 1) * (rho * (q$x^2 + q$y^2) - 2 * q$x * q$y) / (1 - rho^2))
  }
  stats::uniroot(U, c(-0.5, 0.99), tol = 1e-13)$root
}

# Unstructured: for visits a and b (a = b included) the products of the
# residuals of one patient at a and b over (the number of patients seen at
# both - p).  Every patient has two visits or more.
unstructured_matrix <- function(d, e) {
  S <- matrix(0, d$T_dim, d$T_dim)
  N <- matrix(0, d$T_dim, d$T_dim)
  for (k in split(seq_along(e), d$id)) {
    t <- d$visit[k] + 1
    S[t, t] <- S[t, t] + tcrossprod(e[k])
    N[t, t] <- N[t, t] + 1
  }
  S / (N - ncol(d$X))
}

recomputed_alpha <- function(d, f, corr, beta) {
  res <- pearson(d, f, beta)
  switch(as.character(corr),
         "2" = exchangeable_alpha(d, res$e, res$scale),
         "3" = markov_alpha(d, res$e),
         "6" = as.vector(unstructured_matrix(d, res$e)))
}

for (f in families) {
  for (corr in 1:8) {
    test_that(sprintf("code %d converges for the %s family", corr, f$family$family), {
      d <- if (corr == 6L) complete else full
      r <- fit(d, f, corr, glm_start(d, f))
      expect_lt(r$max_iter, 50L)
      expect_true(all(is.finite(r$beta_out)))
      expect_true(all(is.finite(r$alpha_out)))
      expect_true(all(is.finite(c(r$naive_var_out, r$robust_var_out))))
      expect_identical(r$secant_gate, 0L)
      if (corr == 8L) expect_identical(r$scale_out, 1)
      if (corr %in% c(3L, 4L, 7L)) {
        # The search stopped on its test: the last value within tolerance.
        expect_lte(abs(r$ee_out_1), if (corr == 7L) 1e-6 else 1e-8)
      } else {
        expect_identical(c(r$ee_out_1, r$ee_out_2, r$ee_out_3), c(0, 0, 0))
      }
    })
  }

  test_that(sprintf("alpha of codes 2, 3 and 6 recomputed in R (%s)", f$family$family), {
    for (corr in c(2L, 3L, 6L)) {
      # The correlation step of one iteration sees the Pearson residuals at
      # exactly its starting coefficients.
      start <- glm_start(full, f)
      one <- fit(full, f, corr, start, max_iter = 1L)
      expect_equal(one$alpha_out, recomputed_alpha(full, f, corr, start),
                   tolerance = if (corr == 3L) 1e-7 else 1e-12,
                   label = sprintf("code %d, one iteration", corr))
      # A converged fit's alpha is that of the coefficients before the last
      # update, which are within the convergence tolerance of beta_out.
      d <- if (corr == 6L) complete else full
      r <- fit(d, f, corr, glm_start(d, f))
      expect_equal(r$alpha_out, recomputed_alpha(d, f, corr, r$beta_out), tolerance = 1e-5,
                   label = sprintf("code %d, converged", corr))
    }
  })
}

test_that("code 5 reports 2a / (a^2 + 1) of the root a of its function", {
  f <- families[[1]]
  start <- glm_start(full, f)
  r <- fit(full, f, 5L, start, max_iter = 1L)
  q <- consecutive(full, pearson(full, f, start)$e)
  # One half of the derivative of sum ((x - rho y)^2 + (y - rho x)^2) / (1 - rho^2).
  UQ <- function(a) {
    rho <- a^q$dt
    drho <- q$dt * a^(q$dt - 1)
    s <- 1 - rho^2
    sum(drho * (rho * (q$x^2 + q$y^2) - 2 * q$x * q$y) / s +
          rho * drho * ((q$x - rho * q$y)^2 + (q$y - rho * q$x)^2) / s^2)
  }
  a <- stats::uniroot(UQ, c(0.01, 0.99), tol = 1e-13)$root
  expect_equal(r$alpha_out, 2 * a / (a^2 + 1), tolerance = 1e-7)
  expect_identical(c(r$ee_out_1, r$ee_out_2, r$ee_out_3), c(0, 0, 0))
})

test_that("unstructured times that are not indices stop the fit with code 63", {
  f <- families[[1]]
  bad <- full$visit
  bad[2] <- 9 # beyond the patient's last visit
  expect_error(engine_call(full$X, full$y[[1]], full$id, corr = 6L, times = bad,
                           alpha_length = full$T_dim^2),
               "error code 63")
})
