#!/usr/bin/env bash
# Builds the package with one walk forced at compile time into a temporary
# library and runs the core tests on it: scalar (no SIMD at all, what
# machines without SSE2 run), sse2 or avx2. The default build picks among
# them when it runs, so without this only the best one the machine has would
# ever be tested. Usage: tools/walk-variant.sh scalar|sse2|avx2
set -euo pipefail
cd "$(dirname "$0")/.."
variant=${1:?usage: walk-variant.sh scalar|sse2|avx2}
case $variant in
  scalar | sse2) ;;
  avx2)
    if ! grep -qw avx2 /proc/cpuinfo 2>/dev/null; then
      echo "This processor has no AVX2: the AVX2 walk cannot run here, and is not tested."
      exit 0
    fi
    ;;
  *) echo "unknown walk: $variant (scalar, sse2 or avx2)" >&2; exit 2 ;;
esac
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

. tools/makevars.sh
macro=VARNOLITEX_WALK_$(echo "$variant" | tr '[:lower:]' '[:upper:]')
write_makevars "$work/Makevars" CPPFLAGS "-D$macro"

mkdir "$work/lib"
copy_source "$work/source"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean -l "$work/lib" "$work/source" 2>&1 | tee "$work/install.log"
# The macro must have reached the compiler and left only the walks it
# allows in the library, or the run proves nothing.
grep -q -- "-D$macro" "$work/install.log"
walks=$(nm -C "$work/lib/Varnolitex/libs/Varnolitex.so" | grep -o '[a-z0-9]*_walk::steps' | sort -u | tr '\n' ' ')
echo "walks built: $walks"
case $variant in
  scalar) [ "$walks" = "scalar_walk::steps " ] ;;
  sse2) [ "$walks" = "sse2_walk::steps " ] ;;
  avx2) [ "$walks" = "avx2_walk::steps " ] ;;
esac

R_LIBS="$work/lib" NOT_CRAN=true \
  Rscript -e 'testthat::test_dir("tests/testthat", filter = "^(wks|fuzz|entry|walk|scores|score)$", package = "Varnolitex", load_package = "installed", stop_on_failure = TRUE)'
