# Sourced by .ci/run: runs named steps, times each, and ends with a table.
#
#   step NAME CMD...      run CMD now, in the foreground
#   step_bg NAME CMD...   start CMD in the background (at most $STEP_JOBS at once);
#                         its output goes to a log printed whole when it ends
#   steps_wait            wait for every background step
#   steps_report          print the table; returns non-zero if any step failed
#
# Steps go on after a failure so that one log shows every failing step.
STEP_LOGS=${STEP_LOGS:-$(mktemp -d -t varnolitex-steps.XXXXXX)}
STEP_JOBS=${STEP_JOBS:-1}
STEP_LOAD=$(cut -d' ' -f1-3 /proc/loadavg 2>/dev/null || echo unknown)
STEP_START=$(date +%s)
STEP_NAMES=()

step_record() { # NAME STATUS SECONDS
  printf '%s\t%s\t%s\n' "$1" "$2" "$3" >>"$STEP_LOGS/table"
}

step() {
  local name=$1 start status=0
  shift
  STEP_NAMES+=("$name")
  echo "==> $name: $*"
  start=$(date +%s)
  "$@" || status=$?
  step_record "$name" "$status" $(($(date +%s) - start))
  echo "<== $name: exit $status after $(($(date +%s) - start)) s"
}

# A background step writes its table row itself, then its log is printed by
# steps_wait (or by the next step_bg that has to wait for a free slot).
step_bg() {
  local name=$1
  shift
  STEP_NAMES+=("$name")
  while [ "$(jobs -rp | wc -l)" -ge "$STEP_JOBS" ]; do
    wait -n || true
    steps_print_done
  done
  echo "==> $name (background): $*"
  (
    start=$(date +%s) status=0
    "$@" >"$STEP_LOGS/$name.log" 2>&1 </dev/null || status=$?
    step_record "$name" "$status" $(($(date +%s) - start))
    touch "$STEP_LOGS/$name.done"
  ) &
}

steps_print_done() {
  local done name
  for done in "$STEP_LOGS"/*.done; do
    [ -e "$done" ] || continue
    name=$(basename "$done" .done)
    echo "---- log of $name ----"
    cat "$STEP_LOGS/$name.log"
    echo "<== $name: $(awk -F'\t' -v n="$name" '$1 == n { print "exit " $2 " after " $3 " s" }' "$STEP_LOGS/table")"
    rm -f "$done"
  done
}

steps_wait() {
  while [ -n "$(jobs -rp)" ]; do
    wait -n || true
    steps_print_done
  done
  wait || true
  steps_print_done
}

steps_report() {
  local failed=0 name status seconds
  echo
  echo "Steps (load at the start: $STEP_LOAD; $(nproc) cores; $STEP_JOBS at once):"
  printf '%-22s %8s  %s\n' step seconds result
  while IFS=$'\t' read -r name status seconds; do
    printf '%-22s %8s  %s\n' "$name" "$seconds" "$([ "$status" = 0 ] && echo ok || echo "FAILED ($status)")"
    [ "$status" = 0 ] || failed=1
  done <"$STEP_LOGS/table"
  printf '%-22s %8s\n' "whole run" $(($(date +%s) - STEP_START))
  for name in "${STEP_NAMES[@]}"; do
    grep -q "^$name	" "$STEP_LOGS/table" || { echo "$name did not finish"; failed=1; }
  done
  return "$failed"
}
