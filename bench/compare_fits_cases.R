# The cases of compare_fits.R: fit_cases() returns a named list of fits (or
# the conditions of the fits that stop), warnings recorded in each fit.
fit_cases <- function() {
  set.seed(7)
  K <- 60L
  m <- 4L
  n <- K * m
  d <- data.frame(id = rep(seq_len(K), each = m), visit = rep(0:(m - 1L), K),
                  x = stats::rnorm(n), g = gl(3, 1, n))
  u <- rep(stats::rnorm(K, sd = 0.5), each = m)
  eta <- 0.3 + 0.4 * d$x + u
  d$yg <- eta + stats::rnorm(n)
  d$yb <- stats::rbinom(n, 1, stats::plogis(eta))
  d$yp <- stats::rpois(n, exp(eta / 2))
  d$yG <- stats::rgamma(n, shape = 4, rate = 4 / exp(eta / 3))
  d$w <- stats::runif(n, 0.5, 2)
  d$w0 <- ifelse(seq_len(n) %% 7 == 0, 0, 1)
  d$off <- stats::rnorm(n, sd = 0.1)
  fams <- list(gaussian = list(gaussian(), "yg"), gaussian_log = list(gaussian("log"), "yG"),
               binomial = list(binomial(), "yb"), probit = list(binomial("probit"), "yb"),
               poisson = list(poisson(), "yp"), poisson_sqrt = list(poisson("sqrt"), "yp"),
               Gamma = list(Gamma(), "yG"), Gamma_log = list(Gamma("log"), "yG"),
               quasipoisson = list(quasipoisson(), "yp"),
               inverse.gaussian = list(inverse.gaussian(), "yG"),
               poisson_identity = list(poisson("identity"), "yp"),
               binomial_log = list(binomial("log"), "yb"),
               quasi = list(quasi(variance = "mu", link = "log"), "yp"))
  structures <- c("independence", "exchangeable", "ar1", "unstructured", "equicorrelation",
                  "stationary", "nonstationary")
  variants <- list(plain = list(), weights = list(weights = quote(w)),
                   offset = list(offset = quote(off)), zero = list(weights = quote(w0)),
                   start = list(start = "glm"))
  out <- list()
  for (f in names(fams)) for (cs in structures) for (v in names(variants)) {
    fam <- fams[[f]][[1L]]
    form <- stats::reformulate(c("x", "g"), fams[[f]][[2L]])
    args <- list(form, family = fam, data = d, id = quote(id), time = quote(visit),
                 corstr = cs)
    extra <- variants[[v]]
    if (identical(extra$start, "glm")) {
      g <- tryCatch(stats::glm(form, family = fam, data = d), error = function(e) NULL)
      if (is.null(g)) next
      extra$start <- stats::coef(g)
    }
    args <- c(args, extra)
    out[[paste(f, cs, v)]] <- tryCatch(withCallingHandlers(do.call(orbek, args),
                                                           warning = function(w)
                                                             invokeRestart("muffleWarning")),
                                       error = function(e) e)
  }
  out
}
