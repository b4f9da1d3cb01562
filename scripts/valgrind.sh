#!/usr/bin/env bash
# One run of R under valgrind's memcheck: a small script that fits every
# working-correlation model for every family on about 100 rows, and a few
# fits that fail (a breakdown, an engine error, rejected settings), through
# the installed package and its real native entry points.
#
# The run fails on any memory error (invalid reads or writes, uses of
# uninitialised values, bad frees) and on any block definitely lost, in
# orbek's code or anywhere else; blocks "possibly lost" or still reachable at
# exit are R's own (its heap is not torn down at exit) and are not counted.
# R itself runs clean under memcheck, so no suppressions are needed.
#
# usage: scripts/valgrind.sh [R library with orbek installed]
# Without an argument the package is installed into build/R-lib-valgrind.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build"
mkdir -p "$build"
lib="${1:-}"
if [ -z "$lib" ]; then
  lib="$build/R-lib-valgrind"
  mkdir -p "$lib"
  R CMD INSTALL -l "$lib" "$root" >"$build/valgrind-install.log" 2>&1 ||
    { cat "$build/valgrind-install.log"; exit 1; }
fi
command -v valgrind >/dev/null || { echo "valgrind is not installed"; exit 1; }

script="$build/valgrind-fits.R"
log="$build/valgrind.log"
cat >"$script" <<'EOF'
library(orbek)
set.seed(42)
k <- 20; n <- 5
d <- data.frame(id = rep(seq_len(k), each = n), visit = rep(0:(n - 1), k))
d$x <- rnorm(k * n)
u <- rep(rnorm(k, sd = 0.7), each = n)
d$g <- 1 + d$x + u + rnorm(k * n)
d$b <- rbinom(k * n, 1, plogis(0.3 * d$x + u))
d$p <- rpois(k * n, exp(0.2 + 0.3 * d$x + 0.5 * u))
d$m <- rgamma(k * n, shape = 4, rate = 4 / exp(0.2 + 0.1 * d$x + 0.2 * u))
responses <- c(gaussian = "g", binomial = "b", poisson = "p", Gamma = "m")
models <- c("independence", "exchangeable", "ar1", "ar1.gaussian", "ar1.quadratic",
            "unstructured", "equicorrelation", "equicorrelation.raw")
fits <- 0L
for (fam in names(responses)) for (cs in models) {
  f <- tryCatch(suppressWarnings(
    orbek(stats::reformulate("x", responses[[fam]]), data = d, id = id, family = fam,
          corstr = cs, time = visit)), error = function(e) e)
  if (inherits(f, "error")) cat(fam, cs, "error:", conditionMessage(f), "\n")
  else { invisible(summary(f)); fits <- fits + 1L }
}
cat("fits:", fits, "\n")
# Fits that fail: an exact fit whose correlation is not defined (breakdown),
# separated binomial data, an engine error (a family code that the .C entry
# rejects), a fit left from its progress report, rejected settings.
flat <- transform(d, g = 3)
print(tryCatch(orbek(g ~ x, data = flat, id = id, corstr = "exchangeable"),
               error = conditionMessage))
sep <- transform(d, b = as.numeric(x > 0))
print(tryCatch(suppressWarnings(orbek(b ~ x, data = sep, id = id, family = binomial,
                                      corstr = "ar1")), error = conditionMessage))
x <- cbind(1, d$x)
print(tryCatch(.C("orbek_engine", n_obs = 100L, n_coef = 2L, n_alpha = 1L, x = as.double(x),
                  y = d$g, id = as.double(d$id), times = as.double(d$visit), beta_start = c(0, 0),
                  beta_out = double(2), max_iter = 10L, tol = 1e-8, family = 1000L,
                  corr_model = 2L, alpha_start = 0, alpha_out = double(1),
                  scale_out = double(1), naive_var_out = double(4),
                  robust_var_out = double(4), ee_out_1 = double(1), ee_out_2 = double(1),
                  ee_out_3 = double(1), secant_tol = 1e-8, secant_gate = 1L, verbose = 0L,
                  grid_lo = 0, grid_hi = 1, grid_n = 10L, secant_step = 0.01,
                  weights = rep(1, 100), quad_form_out = double(1),
                  info_crit_out = double(1), unused = 0L, offset = double(100),
                  fix_scale = 0L, PACKAGE = "orbek")$beta_out,
               error = conditionMessage))
# A message handler that leaves the fit from its progress report: R jumps out
# of the engine's callback, and the fit releases everything first.
print(tryCatch(orbek(g ~ x, data = d, id = id, corstr = "ar1", time = visit, verbose = TRUE),
               message = function(m) "left from the progress message"))
print(tryCatch(orbek(g ~ x, data = d, id = id, corstr = "ar1",
                     control = orbek.control(grid.n = 1e6)), error = conditionMessage))
print(tryCatch(orbek(g ~ x, data = d, id = id, corstr = "ar1", control = list(grid = c(-2, 1))),
               error = conditionMessage))
EOF

out="$build/valgrind-out.txt"
status=0
R_LIBS="$lib" R --vanilla -q -d "valgrind --tool=memcheck --leak-check=full \
  --show-leak-kinds=definite --errors-for-leak-kinds=definite --track-origins=yes \
  --error-exitcode=3 --log-file=$log" -f "$script" >"$out" 2>&1 || status=$?
grep -E "ERROR SUMMARY|definitely lost" "$log" || true
if [ "$status" -ne 0 ]; then
  cat "$out"
  echo "valgrind: errors or definitely lost blocks (exit $status); see $log"
  grep -nE "^==[0-9]+== (Invalid|Conditional|Use of|Mismatched|Syscall|Source and|[0-9,]+ bytes in [0-9,]+ blocks are definitely)" "$log" | head -20 || true
  exit 1
fi
# Every model of every family must have been fitted (4 x 8).
if ! grep -q "^fits: 32" "$out"; then
  cat "$out"
  echo "valgrind: not every fit of the script ran"
  exit 1
fi
echo "valgrind: 0 errors, 0 blocks definitely lost"
