#!/usr/bin/env bash
# Instruction counts (valgrind's callgrind) of wks_score() against the routine
# calls it makes, on 20 and 40 profiles of workload 2. Unlike wall-clock time
# they do not vary with the machine's load. Prints what wks_score adds once
# per call and per profile, and that overhead projected to 200 profiles.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

count() {  # MODE PROFILES: writes the instruction count to $work/MODE-PROFILES
  cat > "$work/$1-$2.R" <<RCODE
source("bench/workloads.R")
native <- Varnolitex:::wks_native
w <- workload_matrix()
x <- w\$x[, seq_len($2), drop = FALSE]
invisible(wks_score(w\$x[, 1:2], w\$sets1))
invisible(native(w\$x[, 1], w\$sets, w\$centers, w\$scales))
if ("$1" == "api") invisible(wks_score(x, w\$sets1))
if ("$1" == "loop") for (j in seq_len($2)) native(x[, j], w\$sets, w\$centers, w\$scales)
RCODE
  R -d "valgrind --tool=callgrind --callgrind-out-file=$work/$1-$2.out" --vanilla --no-echo \
    -f "$work/$1-$2.R" > "$work/$1-$2.log" 2>&1
  sed -n 's/.*I *refs: *//p' "$work/$1-$2.log" | tr -d ',' > "$work/$1-$2"
}

for run in "base 0" "api 20" "loop 20" "api 40" "loop 40"; do
  count $run &
done
wait
awk -v b="$(cat "$work/base-0")" -v a20="$(cat "$work/api-20")" -v l20="$(cat "$work/loop-20")" \
    -v a40="$(cat "$work/api-40")" -v l40="$(cat "$work/loop-40")" 'BEGIN {
  r20 = l20 - b; r40 = l40 - b; o20 = a20 - l20; o40 = a40 - l40
  per_profile = (o40 - o20) / 20; fixed = o20 - 20 * per_profile; routine = (r40 - r20) / 20
  printf "routine calls: %.4g instructions per profile\n", routine
  printf "wks_score adds: %.4g per call and %.4g per profile\n", fixed, per_profile
  printf "overhead at 200 profiles: %+.1f%%\n", 100 * (fixed + 200 * per_profile) / (200 * routine)
}'
