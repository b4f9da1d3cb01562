#!/usr/bin/env bash
# Builds the package with fused multiply-adds (-mfma -ffp-contract=fast, what
# GCC does by default where the target has FMA, as on arm64) and runs the
# testthat suite against that build.  Results then differ from the default
# build in their last bits: the tests that compare with tolerances must
# pass, the golden test's bit-for-bit check skips itself (the build reports
# that it fuses), and the bit-for-bit promises within one build (1 versus N
# threads, .C versus .Call) still hold.  Usage: scripts/fma-tests.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}/fma"
rm -rf "$build"
mkdir -p "$build/src" "$build/lib"
# Build from a copy of the tracked files, so that the FMA objects never mix
# with those of the default build in src/.
git -C "$root" ls-files -z | (cd "$root" && xargs -0 tar -c) | tar -x -C "$build/src"
case "$(uname -m)" in
  x86_64 | i?86) fma="-mfma" ;;
  *) fma="" ;;  # arm64 and others: FMA is part of the base instruction set
esac
printf 'CXX17FLAGS = %s %s -ffp-contract=fast\n' "$(R CMD config CXX17FLAGS)" "$fma" \
  >"$build/Makevars"
R_MAKEVARS_USER="$build/Makevars" R CMD INSTALL -l "$build/lib" "$build/src" \
  >"$build/install.log" 2>&1 || { cat "$build/install.log"; exit 1; }
cd "$build/src/tests"
NOT_CRAN=true R_LIBS="$build/lib" Rscript -e 'library(testthat); library(orbek);
  if (!isTRUE(.Call(orbek:::orbek_build_info)$fused_multiply_add))
    stop("the FMA build does not fuse multiply-adds: check the compiler flags");
  res <- as.data.frame(test_dir("testthat", package = "orbek", load_package = "installed",
                                reporter = "summary", stop_on_failure = TRUE));
  cat(sprintf("testthat (FMA build): %d passed, %d failed, %d skipped\n",
              sum(res$nb) - sum(res$failed) - sum(res$skipped), sum(res$failed),
              sum(res$skipped)))'
