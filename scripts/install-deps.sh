#!/usr/bin/env bash
# Installs, from Debian's packages, whatever is missing of what orbek needs.
#
# usage: scripts/install-deps.sh fit    what building, installing and using
#                                       the package needs
#        scripts/install-deps.sh test   that, and what the tests need (also
#                                       without an argument)
#
# Uses sudo when not run as root.  Each list holds one Debian package a line.
set -euo pipefail

# Building the package and its vignette, and fitting: R with its headers, a
# C++17 compiler, the R package generics that orbek imports, and knitr,
# rmarkdown and pandoc, which build the vignette.
fit_packages=(
  r-base-core
  r-base-dev
  g++
  make
  r-cran-generics
  r-cran-knitr
  r-cran-rmarkdown
  pandoc
)

# The tests: testthat; CMake, GoogleTest and valgrind for the native suite;
# the suggested packages whose methods orbek has (broom, emmeans, car,
# lmtest, sandwich, clubSandwich; tibble for the tidiers' tables; nlme and
# lme4 for data sets of the tests; MASS for negative.binomial()); qpdf,
# which R CMD check --as-cran needs for a package with a vignette; pkgdown,
# which builds the web site; and the references that tests compare with
# (they skip without them): the R package geepack and Python's statsmodels.
test_packages=(
  r-cran-testthat
  cmake
  libgtest-dev
  valgrind
  r-cran-broom
  r-cran-emmeans
  r-cran-car
  r-cran-lmtest
  r-cran-sandwich
  r-cran-clubsandwich
  r-cran-tibble
  r-cran-nlme
  r-cran-lme4
  r-cran-mass
  qpdf
  r-cran-pkgdown
  r-cran-geepack
  python3-statsmodels
  # The CI jobs of scripts/test.sh beyond the suites: the style of changed
  # lines (clang-format, lintr) and the ThreadSanitizer run (clang with
  # LLVM's OpenMP runtime and its Archer tool).
  clang-format
  r-cran-lintr
  clang
  libomp-dev
  # Fits over shards: DBI with SQLite and PostgreSQL (the tests start a
  # private server), and MPI clusters through Rmpi and OpenMPI (snow makes
  # them `parallel` clusters; Rmpi loads the unversioned libmpi.so of
  # libopenmpi-dev).
  r-cran-dbi
  r-cran-rsqlite
  r-cran-rpostgresql
  postgresql
  r-cran-rmpi
  r-cran-snow
  openmpi-bin
  libopenmpi-dev
)

case "${1:-test}" in
  fit) packages=("${fit_packages[@]}") ;;
  test) packages=("${fit_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 fit|test" >&2; exit 2 ;;
esac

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
