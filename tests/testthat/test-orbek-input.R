# Bad input to orbek() and orbek.control(): every case must stop before the
# engine is called, with a message that names the argument at fault.  Each row
# of the table is (group, what is wrong, call, pattern of the message).

trial <- load_trial()

set.seed(11)
shuffled <- trial[sample(nrow(trial)), ]
reversed <- trial[order(trial$id, -trial$visit), ]
with_na <- trial
with_na$fev1[c(2, 9)] <- NA
dup_visit <- trial
dup_visit$visit[2] <- dup_visit$visit[1]
big_time <- trial
big_time$visit <- big_time$visit * 400
single <- trial[!duplicated(trial$id), ]
char_time <- transform(trial, visit = as.character(visit))
two_clusters <- trial[trial$id %in% 1:2, ]
few_times <- trial
few_times$visit[few_times$id == 1] <- c(0, 1, 2, 3, 4, 7)
one_pair <- trial[!duplicated(trial$id) | seq_len(nrow(trial)) == 2L, ]

case <- function(group, what, call, pattern) list(group = group, what = what,
                                                 call = substitute(call), pattern = pattern)

cases <- list(
  case("family", "unknown name", orbek(fev1 ~ visit, data = trial, id = id, family = "nonesuch"),
       "'family' = \"nonesuch\" is not a family.*gaussian \\(identity, log, inverse\\)"),
  case("family", "a name that is not a family", orbek(fev1 ~ visit, data = trial, id = id, family = "gamma"),
       "'family' must be a family object"),
  case("family", "unsupported link", orbek(wheeze ~ visit, data = trial, id = id, family = binomial(power(2))),
       "'family' binomial with link \"mu\\^2\" is not supported.*binomial and quasibinomial \\(logit, probit"),
  case("family", "unsupported family", orbek(attacks ~ visit, data = trial, id = id,
                                             family = structure(list(family = "Tweedie", link = "log"),
                                                                class = "family")),
       "'family' Tweedie \\(link \"log\"\\) is not supported"),
  case("family", "not a family at all", orbek(fev1 ~ visit, data = trial, id = id, family = 3),
       "'family' must be a family object"),
  case("corstr", "unknown name", orbek(fev1 ~ visit, data = trial, id = id, corstr = "toeplitz"),
       "'corstr': \"toeplitz\" is not a working-correlation model; use one of \"independence\""),
  case("corstr", "ambiguous prefix", orbek(fev1 ~ visit, data = trial, id = id, corstr = "e"),
       "'corstr': \"e\" matches \"exchangeable\", \"equicorrelation\", \"equicorrelation.raw\""),
  case("corstr", "two names", orbek(fev1 ~ visit, data = trial, id = id, corstr = c("ar1", "exchangeable")),
       "'corstr' must be one character string"),
  case("corstr", "a number", orbek(fev1 ~ visit, data = trial, id = id, corstr = 2),
       "'corstr' must be one character string"),
  case("formula", "missing", orbek(data = trial, id = id), "'formula' is missing"),
  case("formula", "no response", orbek(~ visit, data = trial, id = id), "'formula' must have a response"),
  case("formula", "not a formula", orbek(42, data = trial, id = id), "'formula' must be a formula"),
  case("data", "no rows", orbek(fev1 ~ visit, data = trial[0, ], id = id), "'data' has no rows"),
  case("data", "not a data frame", orbek(fev1 ~ visit, data = "trial", id = id), "'data' must be a data frame"),
  case("data", "variable of the formula missing", orbek(fev1 ~ visit + height, data = trial, id = id),
       "variable 'height' of 'formula' not found in 'data'"),
  case("data", "variable of id missing", orbek(fev1 ~ visit, data = trial, id = patient),
       "variable 'patient' of 'id' not found in 'data'"),
  case("data", "variable of weights missing", orbek(fev1 ~ visit, data = trial, id = id, weights = w),
       "variable 'w' of 'weights' not found in 'data'"),
  case("subset", "selects nothing", orbek(fev1 ~ visit, data = trial, id = id, subset = age > 200),
       "'subset' selects none"),
  case("na.action", "na.fail with missing values", orbek(fev1 ~ visit, data = with_na, id = id, na.action = na.fail),
       "'na.action' failed: .*missing values in variable 'fev1'"),
  case("na.action", "na.pass leaves missing values", orbek(fev1 ~ visit, data = with_na, id = id, na.action = na.pass),
       "missing values in variable 'fev1' cannot be fitted; use na.action = na.omit"),
  case("na.action", "not a function", orbek(fev1 ~ visit, data = with_na, id = id, na.action = 1),
       "'na.action' must be a function"),
  case("na.action", "removes every row", orbek(fev1 ~ visit, data = transform(trial, fev1 = NA_real_), id = id),
       "'na.action' removed all 384 rows"),
  case("response", "binomial outside [0, 1]", orbek(fev1 ~ visit, data = trial, id = id, family = binomial),
       "response 'fev1' of 'formula' must lie in \\[0, 1\\] for the binomial family.*1.39 to 5.07"),
  case("response", "negative Poisson counts", orbek(I(attacks - 1) ~ visit, data = trial, id = id, family = poisson),
       "response 'I\\(attacks - 1\\)' of 'formula' must be non-negative counts"),
  case("response", "zero Gamma response", orbek(attacks ~ visit, data = trial, id = id, family = Gamma),
       "response 'attacks' of 'formula' must be positive for the Gamma family"),
  case("response", "factor for a gaussian model", orbek(sex ~ visit, data = trial, id = id),
       "response 'sex' of 'formula' must be numeric for the gaussian family"),
  case("response", "infinite values", orbek(I(fev1 / 0) ~ visit, data = trial, id = id),
       "response .* has infinite values"),
  case("response", "binomial matrix with negative counts",
       orbek(cbind(wheeze - 1, 1) ~ visit, data = trial, id = id, family = binomial),
       "matrix of successes and failures, must hold non-negative counts"),
  case("weights", "all weights zero", orbek(fev1 ~ visit, data = trial, id = id, weights = 0 * age),
       "'weights' are 0 for all 384 observations"),
  case("weights", "negative weight", orbek(fev1 ~ visit, data = trial, id = id, weights = ifelse(id == 3, -1, 1)),
       "'weights' must be zero or positive .*row 10 with weight -1"),
  case("weights", "character", orbek(fev1 ~ visit, data = trial, id = id, weights = as.character(age)),
       "'weights' must be a numeric vector"),
  case("weights", "infinite", orbek(fev1 ~ visit, data = trial, id = id, weights = replace(age, 5, Inf)),
       "'weights' has infinite values"),
  case("offset", "wrong length", orbek(fev1 ~ visit, data = trial, id = id, offset = 1:3),
       "variable lengths differ \\(found for '\\(offset\\)'\\)"),
  case("offset", "infinite", orbek(fev1 ~ visit, data = trial, id = id, offset = log(wheeze)),
       "'offset' has infinite values"),
  case("design", "fewer observations than coefficients",
       orbek(fev1 ~ factor(visit) + age, data = trial, id = id, subset = id == 1),
       "6 observation\\(s\\) for the 7 coefficients of 'formula'"),
  case("design", "aliased column", orbek(fev1 ~ age + visit + I(2 * age), data = trial, id = id),
       "rank deficient: column\\(s\\) 'I\\(2 \\* age\\)' are linear combinations"),
  case("design", "factor with one level", orbek(fev1 ~ visit + sex, data = two_clusters, id = id),
       "variable 'sex' of 'formula' has a single level \\(\"female\"\\)"),
  case("design", "no coefficients", orbek(fev1 ~ 0, data = trial, id = id), "'formula' gives no coefficients"),
  case("id", "missing", orbek(fev1 ~ visit, data = trial), "'id' is missing"),
  case("id", "clusters not contiguous", orbek(fev1 ~ visit, data = shuffled, id = id),
       "rows of each cluster in 'id' must be contiguous.*data\\[order\\(data\\$id\\), \\].*does not reorder"),
  case("id", "a column name as a string", orbek(fev1 ~ visit, data = trial, id = "id"),
       "'id' = \"id\" is a string; give the variable itself: id = id"),
  case("id", "wrong length", orbek(fev1 ~ visit, data = trial, id = 1:5),
       "variable lengths differ \\(found for '\\(id\\)'\\)"),
  case("time", "not numeric", orbek(fev1 ~ visit, data = char_time, id = id, time = visit),
       "'time' must be a numeric vector of observation times, not character"),
  case("time", "a Date", orbek(fev1 ~ visit, data = trial, id = id, time = as.Date("2020-01-01") + visit),
       "'time' must be a numeric vector .* \\(use as.numeric\\(\\)\\)"),
  case("time", "infinite",
       orbek(fev1 ~ visit, data = trial, id = id, corstr = "ar1", time = replace(visit, 5, Inf)),
       "'time' has infinite values"),
  case("time", "unstructured: not whole numbers",
       orbek(fev1 ~ visit, data = trial, id = id, corstr = "unstructured", time = visit + 0.5),
       "'time' must hold whole numbers 0, 1, 2, ... for corstr = \"unstructured\".*not 0.5"),
  case("time", "unstructured: negative",
       orbek(fev1 ~ visit, data = trial, id = id, corstr = "unstructured", time = visit - 1),
       "'time' must hold whole numbers .* not -1"),
  case("time", "unstructured: descending within a cluster",
       orbek(fev1 ~ visit, data = reversed, id = id, corstr = "unstructured", time = visit),
       "'time' must increase strictly within each cluster for corstr = \"unstructured\", but cluster 1 has times 5, 4, 3, 2, 1, 0"),
  case("time", "unstructured: too large",
       orbek(fev1 ~ visit, data = big_time, id = id, corstr = "unstructured", time = visit),
       "largest value 2000 gives T = 2001, a matrix of 31 MB"),
  case("time", "ar1: repeated time", orbek(fev1 ~ visit, data = dup_visit, id = id, corstr = "ar1", time = visit),
       "'time' must increase strictly within each cluster for corstr = \"ar1\", but cluster 1 has times 0, 0, 2"),
  case("correlation data", "every cluster of size one",
       orbek(fev1 ~ visit, data = single, id = id, corstr = "ar1.gaussian"),
       "corstr = \"ar1.gaussian\" .* every cluster in 'id' has one observation"),
  case("correlation data", "unstructured: fewer clusters than coefficients",
       orbek(fev1 ~ visit + age, data = two_clusters, id = id, corstr = "unstructured", time = visit),
       "needs more clusters than coefficients, but 'id' gives 2 clusters for 3 coefficients"),
  case("correlation data", "unstructured: a pair of times seen in too few clusters",
       orbek(fev1 ~ visit + age, data = few_times, id = id, corstr = "unstructured", time = visit),
       "times 0 and 7 of 'time' occur together in only 1 cluster"),
  case("correlation data", "exchangeable: too few pairs",
       orbek(fev1 ~ visit, data = one_pair, id = id, corstr = "exchangeable"),
       "'id' gives 1 pairs for 2 coefficients"),
  case("start", "wrong length", orbek(fev1 ~ visit, data = trial, id = id, start = 1),
       "'start' must be 2 finite number\\(s\\), one per coefficient: \\(Intercept\\), visit"),
  case("start", "not finite", orbek(fev1 ~ visit, data = trial, id = id, start = c(1, NA)),
       "'start' must be 2 finite"),
  case("start", "wrong names", orbek(fev1 ~ visit, data = trial, id = id, start = c(a = 1, b = 2)),
       "names of 'start' must be the coefficient names"),
  case("start", "means outside the family's range",
       orbek(recovery ~ visit, data = trial, id = id, family = Gamma, start = c(-1, 0)),
       "'start' gives linear predictors or means outside the range of the Gamma family"),
  case("alpha", "two values", orbek(fev1 ~ visit, data = trial, id = id, alpha = c(0.1, 0.2)),
       "'alpha' must be one finite number"),
  case("alpha", "missing value", orbek(fev1 ~ visit, data = trial, id = id, alpha = NA_real_),
       "'alpha' must be one finite number"),
  case("flags", "scale.fix not logical", orbek(fev1 ~ visit, data = trial, id = id, scale.fix = "yes"),
       "'scale.fix' must be TRUE or FALSE"),
  case("flags", "verbose not logical", orbek(fev1 ~ visit, data = trial, id = id, verbose = "yes"),
       "'verbose' must be TRUE, FALSE or NA"),
  case("arguments", "data second, unnamed (the order before glm()'s)", orbek(fev1 ~ visit, trial, id = id),
       "'family' is a data frame: .*glm\\(\\)'s order.*name the data: orbek\\(fev1 ~ visit, data = trial, id = \\.\\.\\.\\)"),
  case("arguments", "id third, unnamed", orbek(fev1 ~ visit, data = trial, id_of_nothing),
       "'family' cannot be evaluated \\(object 'id_of_nothing' not found\\); .*give 'data', 'id'"),
  case("arguments", "unknown argument", orbek(fev1 ~ visit, data = trial, id = id, cluster = id),
       "unknown argument\\(s\\) 'cluster' of orbek\\(\\); .*orbek.control\\(\\): maxit, tol"),
  case("arguments", "bad setting of orbek.control()", orbek(fev1 ~ visit, data = trial, id = id, maxit = 0),
       "'maxit' in orbek.control\\(\\) must be a whole number"),
  case("arguments", "contrasts not a named list", orbek(fev1 ~ treat, data = trial, id = id, contrasts = "contr.sum"),
       "'contrasts' must be NULL or a named list"),
  case("waves", "not whole numbers", orbek(fev1 ~ visit, data = trial, id = id, corstr = "ar1", waves = visit / 2),
       "'waves' must be whole numbers .*give other observation times in 'time'"),
  case("waves", "with time", orbek(fev1 ~ visit, data = trial, id = id, corstr = "ar1", waves = visit, time = visit),
       "in 'time' or the order of the visits in 'waves', not both"),
  case("waves", "not increasing", orbek(fev1 ~ visit, data = reversed, id = id, corstr = "ar1", waves = visit),
       "'waves' must increase strictly within each cluster"),
  case("control", "not a list", orbek(fev1 ~ visit, data = trial, id = id, control = 5),
       "'control' must be a list"),
  case("control", "unknown element", orbek(fev1 ~ visit, data = trial, id = id, control = list(epsilon = 1)),
       "'control' has unknown element\\(s\\) epsilon"),
  case("control", "bad element of a plain list", orbek(fev1 ~ visit, data = trial, id = id, control = list(maxit = 0)),
       "'maxit' in orbek.control\\(\\) must be a whole number of at least 1"),
  case("control", "maxit fractional", orbek.control(maxit = 2.5), "'maxit' in orbek.control\\(\\)"),
  case("control", "tol not positive", orbek.control(tol = 0), "'tol' in orbek.control\\(\\) must be a positive"),
  case("control", "tol of 1", orbek.control(tol = 1), "'tol' in orbek.control\\(\\) must be below 1"),
  case("control", "grid of one number", orbek.control(grid = 0.5), "'grid' in orbek.control\\(\\) must be two"),
  case("control", "grid with equal ends", orbek.control(grid = c(0.3, 0.3)), "must have two different ends"),
  case("control", "grid with NA", orbek.control(grid = c(0, NA)), "'grid' in orbek.control\\(\\) must be two finite"),
  case("control", "grid.n zero", orbek.control(grid.n = 0), "'grid.n' in orbek.control\\(\\) must be a whole number"),
  case("control", "secant.step zero", orbek.control(secant.step = 0), "'secant.step' in orbek.control\\(\\) must not be 0"),
  case("control", "secant.tol negative", orbek.control(secant.tol = -1e-8), "'secant.tol' in orbek.control\\(\\) must be a positive"),
  case("control", "secant.gate not a flag", orbek.control(secant.gate = 2), "'secant.gate' in orbek.control\\(\\) must be TRUE"),
  case("control", "threads zero", orbek.control(threads = 0), "'threads' in orbek.control\\(\\) must be a whole number of at least 1"),
  case("control", "threads fractional", orbek.control(threads = 1.5), "'threads' in orbek.control\\(\\) must be a whole number")
)

for (group in unique(vapply(cases, `[[`, "", "group"))) {
  test_that(sprintf("orbek() rejects bad %s with a message naming it", group), {
    for (k in cases[vapply(cases, `[[`, "", "group") == group]) {
      expect_error(eval(k$call), k$pattern, label = k$what)
    }
  })
}

test_that("bad input stops before the engine is called", {
  # A fit that reached the engine with verbose = TRUE would report its
  # progress in a message; none of the rejected calls may print anything.
  for (k in cases) {
    call <- k$call
    if (identical(call[[1L]], quote(orbek))) call$verbose <- TRUE
    if (k$group == "flags") next
    expect_silent(try(eval(call), silent = TRUE))
  }
})

test_that("cluster runs and time gaps are found as R's own vector operations find them", {
  # Runs: which(key[-1] != key[-n]) + 1, comparisons with NA starting none.
  r_starts <- function(key) c(1L, which(key[-1L] != key[-length(key)]) + 1L)
  keys <- list(c(3L, 3L, NA, NA, 1L, 1L, 2L), c(0.5, 0.5, NaN, 2, 2, -1, NA, NA),
               factor(c("b", "b", "a", "c", "c")), c("x", "x", "y", "z"), 7L)
  for (key in keys) {
    got <- orbek:::check_clusters(key, NULL, quote(orbek(id = id)))
    k <- if (is.factor(key)) as.integer(key) else key
    expect_identical(cumsum(c(1L, got$sizes))[seq_along(got$sizes)], r_starts(k),
                     label = deparse(key))
  }
  # Gaps within clusters: their number, the first that does not increase,
  # and whether all are one step.
  index <- c(1L, 1L, 1L, 2L, 2L, 3L, 4L, 4L)
  gaps <- function(tm) .Call(orbek:::orbek_gaps, as.double(tm), index)
  expect_identical(gaps(c(0, 1, 2, 5, 6, 0, 3, 4)), c(4, 0, 1))
  expect_identical(gaps(c(0, 1, 3, 5, 6, 0, 3, 3)), c(4, 7, 0))
  expect_identical(gaps(c(0, 2, 1, 9, 6, 0, 3, 4)), c(4, 2, 0))
  expect_identical(gaps(1:8 * 0), c(4, 1, 0))
  # Time values: the first not finite, the first negative or not whole, the
  # largest finite.
  values <- function(tm) .Call(orbek:::orbek_time_values, as.double(tm))
  expect_identical(values(c(0, 3, 1, 2)), c(0, 0, 3))
  expect_identical(values(c(0, 2.5, -1, NA, Inf, 7)), c(4, 2, 7))
  expect_identical(values(c(-0, 1e300, -3)), c(0, 3, 1e300))
  expect_identical(values(c(NaN, -Inf)), c(1, 0, -Inf))
})

test_that("a model that never reads the times keeps a row whose time is infinite", {
  trial <- load_trial()
  fit <- orbek(fev1 ~ visit, data = trial, id = id, time = replace(visit, 5, -Inf))
  expect_identical(fit$time[5], -Inf)
  expect_identical(coef(fit), coef(orbek(fev1 ~ visit, data = trial, id = id)))
})

test_that("the native scan of the cluster identifiers finds R's runs", {
  # Runs of equal adjacent identifiers (a comparison with NA starts none),
  # their lengths, every row's run, and whether the identifiers increase
  # from run to run (none of them named).
  in_r <- function(key) {
    key <- unname(key)
    n <- length(key)
    starts <- if (!n) integer() else c(1L, which(key[-1L] != key[-n]) + 1L)
    lengths <- diff(c(starts, n + 1L))
    list(starts = starts, lengths = lengths, index = rep.int(seq_along(starts), lengths),
         increasing = isFALSE(is.unsorted(key[starts], strictly = TRUE)))
  }
  # (Integer keys that are their own run numbers, 1, 2, ... in order, with
  # and without attributes, and near misses.)
  keys <- list(integer(), 5L, 1L, NA_integer_, c(1L, 1L, 2L, 2L, 3L), c(1L, 1L, 2L, 2L, 4L),
               c(0L, 0L, 1L), c(1L, 1L, 2L, 1L), c(3L, 3L, 1L, 2L), c(a = 1L, b = 2L),
               c(1L, NA, 2L, 2L), c(NA, 1L, 1L), c(1, 1, NaN, 2), c(1, 1, 2),
               c(2.5, 2.5, 1, 1, 7), c(1L, 2L, 1L), c(-Inf, -Inf, 0, Inf), c(1, 2, 2, NA, NA, 3))
  for (k in keys)
    expect_identical(.Call(orbek:::orbek_runs, k), in_r(k), label = deparse1(k))
})

test_that("the native count of within-cluster pairs is R's sum", {
  # Sizes whose terms are exact, and clusters so large that the terms and
  # their sum round (the order of the additions and the long double
  # accumulator then decide the bits).
  sizes <- list(integer(), 1L, c(5L, 5L, 1L), rep(c(2L, 7L, 3L), 1000),
                c(134217729L, 94906267L, 3L, .Machine$integer.max), NA_integer_)
  for (s in sizes)
    expect_identical(.Call(orbek:::orbek_within_pairs, s), sum(s * (s - 1) / 2),
                     label = deparse1(utils::head(s)))
})
