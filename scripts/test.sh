#!/usr/bin/env bash
# Installs what is missing, builds, and runs both test suites: the C++
# library's GoogleTest suite (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer) and the package's testthat suite through the
# installed package.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"
jobs="$(nproc)"
build="$root/build"
mkdir -p "$build"

echo "== native tests"
cmake -S "$root/native-tests" -B "$build/native" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build/native" -j "$jobs"
ctest --test-dir "$build/native" --output-on-failure -j "$jobs"

echo "== native tests under AddressSanitizer + UndefinedBehaviorSanitizer"
cmake -S "$root/native-tests" -B "$build/native-asan" -DORBEK_SANITIZE=ON \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build/native-asan" -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:halt_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir "$build/native-asan" --output-on-failure -j "$jobs"

echo "== R tests"
lib="$build/R-lib"
mkdir -p "$lib"
R CMD INSTALL -l "$lib" "$root" >"$build/install.log" 2>&1 || { cat "$build/install.log"; exit 1; }
cd "$root/tests"
R_LIBS="$lib" Rscript -e 'library(testthat); library(orbek);
  res <- as.data.frame(test_dir("testthat", package = "orbek", load_package = "installed",
                                reporter = "summary", stop_on_failure = TRUE));
  cat(sprintf("R tests: %d passed, %d failed, %d skipped\n",
              sum(res$nb) - sum(res$failed) - sum(res$skipped), sum(res$failed), sum(res$skipped)))'
