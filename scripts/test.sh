#!/usr/bin/env bash
# Installs what is missing of what building and testing need
# (scripts/install-deps.sh test), builds, and runs both test suites: the C++
# library's GoogleTest suite (plain, then under AddressSanitizer and
# UndefinedBehaviorSanitizer) and the package's testthat suite through the
# package built as a tarball and installed from it, with its vignette; a run
# of R under valgrind (scripts/valgrind.sh); the pkgdown site, built offline
# (scripts/site.sh); then R CMD check --as-cran of the built tarball.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" test
jobs="$(nproc)"
build="$root/build"
mkdir -p "$build"

# ---- layers: no include points upward (scripts/check-layers.sh) ----
echo "== include layers"
bash "$root/scripts/check-layers.sh"
# ---- end layers ----

# ---- style of the changed lines (scripts/check-style.sh) ----
echo "== style of the changed lines"
bash "$root/scripts/check-style.sh"
# ---- end style ----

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
mkdir -p "$lib" "$build/tarball"
# Installed as users install it: from the tarball of R CMD build, which
# builds the vignette (an installation from the source directory has none).
rm -f "$build"/tarball/orbek_*.tar.gz
(cd "$build/tarball" && R CMD build "$root" >"$build/build.log" 2>&1) ||
  { cat "$build/build.log"; exit 1; }
R CMD INSTALL -l "$lib" "$build"/tarball/orbek_*.tar.gz >"$build/install.log" 2>&1 ||
  { cat "$build/install.log"; exit 1; }
cd "$root/tests"
# NOT_CRAN=true: also the tests that R CMD check skips (the interrupt test,
# which starts child R processes and signals them, and those that run
# reference packages or python3).  ORBEK_TARBALL_INSTALL=true: the package
# was installed from its tarball, so its vignette must be installed too.
NOT_CRAN=true ORBEK_TARBALL_INSTALL=true R_LIBS="$lib" Rscript -e 'library(testthat); library(orbek);
  res <- as.data.frame(test_dir("testthat", package = "orbek", load_package = "installed",
                                reporter = "summary", stop_on_failure = TRUE));
  cat(sprintf("testthat: %d passed, %d failed, %d skipped\n",
              sum(res$nb) - sum(res$failed) - sum(res$skipped), sum(res$failed), sum(res$skipped)))' 2>&1 |
  tee "$build/testthat.log"

# ---- FMA build: tolerance-based suites under fused multiply-adds ----
echo "== R tests against a build with fused multiply-adds (scripts/fma-tests.sh)"
bash "$root/scripts/fma-tests.sh" "$build"
# ---- end FMA build ----

# ---- ThreadSanitizer: native tests (scripts/tsan-tests.sh) ----
echo "== native tests under ThreadSanitizer"
bash "$root/scripts/tsan-tests.sh" "$build"
# ---- end ThreadSanitizer ----

echo "== R under valgrind (memcheck)"
bash "$root/scripts/valgrind.sh" "$lib"

echo "== web site (pkgdown, offline)"
bash "$root/scripts/site.sh" "$lib"

echo "== R CMD check --as-cran --no-manual"
# Check the tarball of what git tracks, so that build products in the work
# tree cannot leak into it.  The first two variables silence only the checks
# that need the network (CRAN's incoming lookups and the clock's time
# server).  The size check's threshold is 10 MB instead of 5: the shared
# library is about 4.8 MB as R builds it, with -g, of which the code is
# 0.43 MB (stripped of its debugging information); R's own stripping
# (_R_SHLIB_STRIP_) also removes the symbol table that the check of the
# compiled code reads.
check="$build/check"
rm -rf "$check"
mkdir -p "$check/orbek"
git -C "$root" archive HEAD | tar -x -C "$check/orbek"
(cd "$check" && R CMD build --no-manual orbek >build.log 2>&1) || { cat "$check/build.log"; exit 1; }
(cd "$check" && _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false \
   _R_CHECK_PKG_SIZES_THRESHOLD_=10 R_LIBS="$lib" R CMD check --as-cran --no-manual orbek_*.tar.gz) | tee "$check/check.log"
# Accept no ERROR or WARNING, and no NOTE but the library's one write to
# standard error (the vec2diag message), by its exact text; neither
# published message may appear in the check's or the testthat run's output.
status=$(grep -E "^Status:" "$check/check.log" || true)
echo "$status"
if grep -qE "ERROR|WARNING" <<<"$status"; then exit 1; fi
bash "$root/scripts/check-messages.sh" "$check/orbek.Rcheck" "$build/testthat.log"
