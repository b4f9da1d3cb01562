#!/usr/bin/env bash
# Installs what is missing, builds and installs orbek into a private library,
# and fits a model to the lungtrial data set that the package ships.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
bash "$root/scripts/install-deps.sh"

lib="${ORBEK_LIB:-$root/build/R-lib}"
mkdir -p "$lib"
R CMD INSTALL -l "$lib" "$root" >"$root/build/install.log" 2>&1 ||
  { cat "$root/build/install.log"; exit 1; }
R_LIBS="$lib" Rscript "$root/scripts/demo.R"
