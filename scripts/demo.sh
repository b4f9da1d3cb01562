#!/usr/bin/env bash
# Installs what fitting needs (scripts/install-deps.sh fit), builds orbek's
# tarball (R CMD build, which builds the vignette), installs it into R's
# library and fits a model to the lungtrial data set that the package ships.
#
# The library is the first of R's libraries, as for R CMD INSTALL (as root on
# Debian the site library /usr/local/lib/R/site-library), or, where that is
# not writable, the user's personal library (R_LIBS_USER, created if need
# be, which R then searches in every session); ORBEK_LIB names another.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh" fit

build="$root/build"
mkdir -p "$build/tarball"
rm -f "$build"/tarball/orbek_*.tar.gz
(cd "$build/tarball" && R CMD build "$root" >"$build/build.log" 2>&1) ||
  { cat "$build/build.log"; exit 1; }
tarball="$(ls "$build"/tarball/orbek_*.tar.gz)"

lib="${ORBEK_LIB:-}"
if [ -z "$lib" ]; then
  lib="$(Rscript -e 'cat(.libPaths()[1L])')"
  if [ ! -w "$lib" ]; then
    lib="$(Rscript -e 'cat(path.expand(Sys.getenv("R_LIBS_USER")))')"
  fi
fi
mkdir -p "$lib"
R CMD INSTALL -l "$lib" "$tarball" >"$build/install.log" 2>&1 ||
  { cat "$build/install.log"; exit 1; }
R_LIBS="$lib" Rscript "$root/scripts/demo.R"
echo
if Rscript -e 'quit(status = !(normalizePath(commandArgs(TRUE)) %in% normalizePath(.libPaths())))' \
     "$lib"; then
  echo "orbek is installed in $lib: in R, library(orbek), vignette(\"orbek\"), help(package = \"orbek\")"
else
  echo "orbek is installed in $lib, which R does not search by default: start R as R_LIBS=$lib R"
fi
