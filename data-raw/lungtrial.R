# Makes data/lungtrial.rda: a simulated two-arm trial of an inhaled treatment,
# 80 patients seen at up to six visits (0 to 5, some visits missed), with one
# response for each of the four families that orbek fits.  Run from the
# package root:  Rscript data-raw/lungtrial.R
set.seed(20261222)
n_pat <- 80
rows <- lapply(seq_len(n_pat), function(i) {
  visits <- sort(sample(0:5, sample(3:6, 1, prob = c(0.15, 0.25, 0.3, 0.3))))
  treat <- if (i %% 2 == 0) "active" else "placebo"
  age <- round(runif(1, 18, 70))
  sex <- sample(c("female", "male"), 1)
  u <- rnorm(1, sd = 0.45)               # patient effect shared by the visits
  ar <- as.numeric(arima.sim(list(ar = 0.5), n = 6, sd = 0.25))[visits + 1]
  act <- treat == "active"
  fev1 <- 3.4 - 0.015 * (age - 45) - 0.35 * (sex == "female") +
    0.05 * visits * act + u + ar + rnorm(length(visits), sd = 0.2)
  lp_w <- -0.4 - 0.25 * visits * act + 0.02 * (age - 45) + 1.6 * u
  wheeze <- rbinom(length(visits), 1, plogis(lp_w + ar))
  lp_a <- 0.3 - 0.12 * visits * act + 1.2 * u + ar
  attacks <- rpois(length(visits), exp(lp_a))
  mu_r <- 1 / (0.12 + 0.01 * visits * act + 0.03 * u^2)
  recovery <- round(rgamma(length(visits), shape = 4, rate = 4 / mu_r), 2)
  data.frame(id = i, visit = visits, treat = treat, age = age, sex = sex,
             fev1 = round(fev1, 2), wheeze = wheeze, attacks = attacks,
             recovery = pmax(recovery, 0.05))
})
lungtrial <- do.call(rbind, rows)
lungtrial$treat <- factor(lungtrial$treat, levels = c("placebo", "active"))
lungtrial$sex <- factor(lungtrial$sex)
rownames(lungtrial) <- NULL
save(lungtrial, file = "data/lungtrial.rda", compress = "xz")
