#!/usr/bin/env bash
# Installs, from Debian's packages, whatever of orbek's build and test
# dependencies is missing: R with its headers and testthat, a C++17 compiler,
# CMake, GoogleTest and valgrind; the R package generics that orbek imports;
# the suggested packages whose methods and tests it has (broom, emmeans, car,
# lmtest) and those that build its vignette (knitr, rmarkdown, with pandoc);
# qpdf, which R CMD check --as-cran needs once the package has a vignette;
# and the two references that tests compare with (they skip without them):
# the R package geepack and Python's statsmodels.
# Uses sudo when not run as root.
set -euo pipefail

packages=(r-base-core r-base-dev r-cran-testthat g++ make cmake libgtest-dev valgrind
          r-cran-generics r-cran-broom r-cran-emmeans r-cran-car r-cran-lmtest
          r-cran-knitr r-cran-rmarkdown pandoc qpdf r-cran-geepack r-cran-mass python3-statsmodels)
# The CI jobs of scripts/test.sh beyond the suites: the style of changed
# lines (clang-format, lintr) and the ThreadSanitizer run (clang with LLVM's
# OpenMP runtime and its Archer tool).
packages+=(clang-format r-cran-lintr clang libomp-dev)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends \
    "${missing[@]}"
fi
