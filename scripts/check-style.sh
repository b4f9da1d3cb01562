#!/usr/bin/env bash
# Checks the layout of the lines that a change touches, against the rules
# the code is written in: .clang-format for C++ (clang-format-diff) and
# .lintr for R (lintr).  Lines a change does not touch are never reported,
# so nothing needs reformatting wholesale.  The change is the difference
# from BASE (first argument; default: the merge base with the branch main)
# to the working tree.  Without clang-format-diff or lintr that half of the
# check is skipped with a note.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
base="${1:-}"
if [ -z "$base" ]; then
  base="$(git merge-base HEAD main 2>/dev/null || true)"
fi
if [ -z "$base" ]; then
  echo "check-style: no base to compare with (no branch main); nothing checked"; exit 0
fi
bad=0

if command -v clang-format-diff >/dev/null 2>&1; then
  out="$(git diff -U0 --no-color "$base" -- 'src/*.cpp' 'src/*.h' 'native-tests/*.cpp' \
           'native-tests/*.h' | clang-format-diff -p1 || true)"
  if [ -n "$out" ]; then
    echo "check-style: changed C++ lines that .clang-format lays out otherwise:"
    echo "$out"; bad=1
  fi
else
  echo "check-style: clang-format-diff not found; C++ not checked"
fi

if Rscript -e 'quit(status = !requireNamespace("lintr", quietly = TRUE))' >/dev/null 2>&1; then
  # "file:first,count" of every hunk of the changed R files.
  hunks="$(git diff -U0 --no-color "$base" -- 'R/*.R' 'tests/*.R' 'bench/*.R' |
    awk '/^\+\+\+ b\// { file = substr($0, 7) }
         /^@@ / { split($3, a, ","); n = (a[2] == "") ? 1 : a[2];
                  if (n > 0) print file ":" substr(a[1], 2) "," n }')"
  if [ -n "$hunks" ]; then
    HUNKS="$hunks" Rscript -e '
      h <- strsplit(strsplit(Sys.getenv("HUNKS"), "\n")[[1]], "[:,]")
      files <- unique(vapply(h, `[`, "", 1))
      found <- 0L
      for (f in files[file.exists(files)]) {
        lines <- unlist(lapply(Filter(function(x) x[1] == f, h), function(x)
          seq(as.integer(x[2]), length.out = as.integer(x[3]))))
        for (l in lintr::lint(f)) if (l$line_number %in% lines) {
          found <- found + 1L
          cat(sprintf("%s:%d: %s [%s]\n", f, l$line_number, l$message, l$linter))
        }
      }
      quit(status = found > 0L)' || { echo "check-style: changed R lines that .lintr flags"; bad=1; }
  fi
else
  echo "check-style: lintr not installed; R not checked"
fi

if [ "$bad" -ne 0 ]; then exit 1; fi
echo "check-style: the changed lines follow .clang-format and .lintr"
