#!/usr/bin/env bash
# Builds orbek's pkgdown web site into build/site, offline (no look-ups of
# CRAN or other sites), from the package installed in the library given (by
# default the one pkgdown installs for itself), and checks that the home
# page, the reference index, the page of orbek() and the article were built
# with their content.
#
# usage: scripts/site.sh [R library with orbek installed]
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build/site"
lib="${1:-}"
rm -rf "$out"
mkdir -p "$out"
R_LIBS="${lib:+$lib:}${R_LIBS:-}" ORBEK_SITE="$out" Rscript -e '
  options(pkgdown.internet = FALSE)
  pkgdown::build_site(commandArgs(TRUE)[1L], override = list(destination = Sys.getenv("ORBEK_SITE")),
                      install = !nzchar(commandArgs(TRUE)[2L]), new_process = FALSE,
                      preview = FALSE)' "$root" "$lib" >"$root/build/site.log" 2>&1 ||
  { cat "$root/build/site.log"; exit 1; }

# Each page and a text it must show.
check() {
  [ -f "$out/$1" ] || { echo "site: $1 was not built"; exit 1; }
  grep -q "$2" "$out/$1" || { echo "site: $1 does not show \"$2\""; exit 1; }
}
check index.html "Observations: 384 in 80 clusters"
check reference/index.html "Tidiers and other packages"
check reference/orbek.html "Fit a Marginal Model for Clustered Responses"
check reference/orbek.html "Working correlation (exchangeable)"
check articles/orbek.html "progabide"
echo "site: built in $out"
