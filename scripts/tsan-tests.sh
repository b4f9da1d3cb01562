#!/usr/bin/env bash
# Runs the native test suite under ThreadSanitizer.  GCC's OpenMP runtime
# synchronises threads in ways ThreadSanitizer cannot see (every parallel
# loop would be reported), so this build uses clang with LLVM's OpenMP
# runtime and its Archer tool, which reports the runtime's barriers and
# locks to ThreadSanitizer.  Usage: scripts/tsan-tests.sh [build-dir]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$root/build}/native-tsan"
archer="$(ls /usr/lib/llvm-*/lib/libarcher.so 2>/dev/null | sort -V | tail -n 1 || true)"
if ! command -v clang++ >/dev/null 2>&1 || [ -z "$archer" ]; then
  echo "tsan-tests: clang++ and LLVM's OpenMP (libomp-dev, with Archer) are needed"; exit 1
fi
CXX=clang++ cmake -S "$root/native-tests" -B "$build" -DORBEK_TSAN=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "${JOBS:-4}"
# Two tests compare the sign bits of NaNs between a vectorised and a plain
# loop, which clang's code generation sets otherwise than GCC's (IEEE leaves
# the sign of a NaN result open); the GCC builds of test.sh check those bits,
# and this run looks for races only.
export OMP_TOOL_LIBRARIES="$archer"
export TSAN_OPTIONS="halt_on_error=1 ignore_noninstrumented_modules=1 suppressions=$root/native-tests/tsan.supp"
log="$build/tsan.log"
status=0
ctest --test-dir "$build" --output-on-failure -j "${JOBS:-4}" \
  -E '^(UJ_equi_eval\.BitIdenticalOverSizesAndAlphas|MarkovEstimatingFunctions\.BitIdenticalToThePlainComputation)$' \
  2>&1 | tee "$log" || status=$?
[ "$status" -eq 0 ] && exit 0
# About one run in thirty of a test whose fit fails inside a parallel region
# ends, after the test has passed, with a SEGV inside the ThreadSanitizer
# runtime as the process exits (libomp and Archer tearing down their
# threads): no race is reported.  Such a failure, and only such a one, is
# run again once; a race report, or any other failure, fails the run.
if grep -q "WARNING: ThreadSanitizer" "$log" || ! grep -q "ThreadSanitizer: SEGV" "$log" ||
   grep -E "^\[  FAILED  \]" "$log" | grep -qv "tests, listed below"; then
  exit "$status"
fi
# The failed tests are named from the log: ctest's own --rerun-failed goes
# by test numbers, which do not always name the same test from one run of
# the discovered tests to the next.
failed="$(sed -n '/The following tests FAILED:/,$p' "$log" |
          sed -n 's/^[[:space:]]*[0-9][0-9]* - \(.*\) ([^()]*)$/\1/p' | sed 's/[.]/\\./g' | paste -sd '|' -)"
if [ -z "$failed" ]; then
  echo "tsan-tests: no failed test named in the log"; exit "$status"
fi
echo "tsan-tests: a crash at exit inside the ThreadSanitizer runtime, no race reported: running the failed tests again ($failed)"
ctest --test-dir "$build" --output-on-failure -R "^($failed)\$"
