#!/usr/bin/env bash
# Runs tests of the installed package under valgrind's memcheck. Fails on
# any memory error and on any definitely lost block that the package's code
# allocated.
#   tools/valgrind.sh          the test files that reach the native routine
#                              with inputs of every shape (CI runs these)
#   tools/valgrind.sh sets     the kernels' tests of set matching and set
#                              files (decompression): CI runs these
#   tools/valgrind.sh walks    the kernels' tests of tied walks, edges, the
#                              null's summary and centers: CI runs these
#   tools/valgrind.sh full     the whole suite (before a release; hours)
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The entry's conversions and errors, the core on hand-made and fuzzed
# inputs, gctorture and repeated failing calls: every road into the native
# code. The other files reach it through these same roads from R code, which
# valgrind has nothing to say about.
# The kernels' files run in two groups of about ten minutes each, so that CI
# runs them beside each other.
case "${1:-}" in
  "") filter='^(registration|entry|wks|gctorture|faults|fuzz|fuzz-api|score|scores)$' ;;
  sets) filter='^(sets|gmt)$' ;;
  walks) filter='^(ties|walk|leading-edge|null|standardise)$' ;;
  full) filter='' ;;
  *) echo "usage: tools/valgrind.sh [sets|walks|full]" >&2; exit 2 ;;
esac

cat > "$work/tests.R" <<RCODE
testthat::test_dir("tests/testthat", filter = if (nzchar("$filter")) "$filter", package = "Varnolitex",
                   load_package = "installed", stop_on_failure = TRUE)
RCODE

status=0
NOT_CRAN=true VARNOLITEX_MEMORY_TOOL=valgrind VARNOLITEX_FAULT_CALLS=2000 VARNOLITEX_FUZZ_CASES=300 \
  R --vanilla -d "valgrind --error-exitcode=1 --leak-check=full --show-leak-kinds=definite \
    --errors-for-leak-kinds=definite --suppressions=$PWD/tools/valgrind.supp \
    --log-file=$work/valgrind.log" \
    -f "$work/tests.R" || status=$?

cat "$work/valgrind.log"
errors=$(sed -n 's/.*ERROR SUMMARY: \([0-9]*\) errors.*/\1/p' "$work/valgrind.log" | head -n 1)
lost=$(sed -n 's/.*definitely lost: \([0-9,]*\) bytes.*/\1/p' "$work/valgrind.log" | head -n 1)
echo "valgrind errors: ${errors:-none reported}; definitely lost: ${lost:-0} bytes"
[ "$status" -eq 0 ] && [ "${errors:-1}" -eq 0 ]
