#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer into
# a temporary library and runs the whole test suite with the ASan runtime
# preloaded. Fails on any sanitizer report.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"
# In the compiler command, so that the link gets them too.
. tools/makevars.sh
write_makevars "$work/Makevars" CXX "g++ $flags"

mkdir "$work/lib" "$work/reports"
# The load test runs without the preload and would fail.
copy_source "$work/source"
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --preclean --no-test-load -l "$work/lib" "$work/source"

status=0
LD_PRELOAD="$(gcc -print-file-name=libasan.so)" \
ASAN_OPTIONS="log_path=$work/reports/asan:detect_leaks=1:halt_on_error=1" \
LSAN_OPTIONS="suppressions=$PWD/tools/lsan.supp:print_suppressions=0" \
UBSAN_OPTIONS="log_path=$work/reports/ubsan:print_stacktrace=1:halt_on_error=1" \
R_LIBS="$work/lib" NOT_CRAN=true VARNOLITEX_MEMORY_TOOL=asan VARNOLITEX_FAULT_CALLS=20000 \
  Rscript -e 'testthat::test_dir("tests/testthat", package = "Varnolitex", load_package = "installed", stop_on_failure = TRUE)' \
  || status=$?

reports=$(find "$work/reports" -type f | wc -l)
for report in "$work"/reports/*; do
  [ -e "$report" ] && cat "$report"
done
echo "Sanitizer reports: $reports"
[ "$status" -eq 0 ] && [ "$reports" -eq 0 ]
