#!/usr/bin/env bash
# The library's two published messages -- vec2diag's line to the process's
# standard error and operator-='s message through the console -- are its
# behaviour, exercised by the native tests only.  After R CMD check this
# fails unless
#   * the check's only NOTE is the one that vec2diag's write to stderr
#     causes, with exactly the text below (quotes taken as ASCII), and
#   * no example, test or vignette run by the check, and no testthat log
#     given as further arguments, printed either message ("Kelim: ...").
# Usage: scripts/check-messages.sh CHECK_DIR/orbek.Rcheck [LOG ...]
set -euo pipefail
rcheck="$1"
shift
expected="* checking compiled code ... NOTE
File 'orbek/libs/orbek.so':
  Found 'stderr', possibly from 'stderr' (C)
    Object: 'matrix/build.o'

Compiled code should not call entry points which might terminate R nor
write to stdout/stderr instead of to the console, nor use Fortran I/O
nor system RNGs.

See 'Writing portable packages' in the 'Writing R Extensions' manual."

# Every NOTE block of the log: from its "* ... NOTE" line to the line before
# the next "* " line, trailing blank lines dropped, quotes made ASCII.
notes="$(sed "s/[‘’]/'/g" "$rcheck/00check.log" | awk '
  /^\* / { inside = ($0 ~ /\.\.\. NOTE$/); if (inside) print "@@"; }
  inside { print }' | awk 'BEGIN { RS = "@@\n"; ORS = "" } NF {
    sub(/\n+$/, "\n"); print $0 "@@\n" }')"
if [ -n "$notes" ] && [ "$notes" != "$expected"$'\n@@' ]; then
  echo "check-messages: R CMD check has a NOTE other than vec2diag's write to stderr:"
  echo "$notes"; exit 1
fi

found="$(grep -l "Kelim: " "$rcheck"/*.Rout "$rcheck"/tests/*.Rout* \
           "$rcheck"/orbek/doc/*.R "$@" 2>/dev/null || true)"
if [ -n "$found" ]; then
  echo "check-messages: a published message was printed outside the native tests, in:"
  echo "$found"; grep -n "Kelim: " $found; exit 1
fi
echo "check-messages: the only NOTE is vec2diag's, and no R code reached either message"
