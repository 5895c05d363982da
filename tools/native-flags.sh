#!/usr/bin/env bash
# Builds the package with -O3 -march=native -ffp-contract=fast into a
# temporary library and runs the whole test suite on it. Those flags let the
# compiler vectorise and fuse multiply-adds; every score must stay the same.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. tools/makevars.sh
write_makevars "$work/Makevars" CXXFLAGS "-O3 -march=native -ffp-contract=fast"

mkdir "$work/lib"
copy_source "$work/source"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean -l "$work/lib" "$work/source" 2>&1 | tee "$work/install.log"
# The flags must have reached the compiler, or the run proves nothing.
grep -q -- "-march=native" "$work/install.log"

R_LIBS="$work/lib" NOT_CRAN=true \
  Rscript -e 'testthat::test_dir("tests/testthat", package = "Varnolitex", load_package = "installed", stop_on_failure = TRUE)'
