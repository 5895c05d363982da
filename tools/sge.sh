#!/usr/bin/env bash
# A one-host Sun Grid Engine on this machine for the cluster tests: its own
# SGE_ROOT, cell, ports and spool under one folder, qmaster and execd
# stopped by their PIDs.
#
#   tools/sge.sh start      start it (installing Debian's gridengine first)
#   tools/sge.sh stop       delete its jobs and stop its daemons
#   tools/sge.sh run CMD... start it, run CMD with its environment, stop it
#
# `start` writes $SGE_DIR/env, which sets SGE_ROOT and the other variables
# clients and the tests need; source it to use the cluster.
set -euo pipefail

SGE_DIR=${VARNOLITEX_SGE_DIR:-/tmp/varnolitex-sge}
QMASTER_PORT=${VARNOLITEX_SGE_QMASTER_PORT:-6444}
EXECD_PORT=${VARNOLITEX_SGE_EXECD_PORT:-6445}
CELL=default
HOST=$(hostname)

install_sge() {
  if command -v sge_qmaster >/dev/null && command -v sge_execd >/dev/null &&
    command -v qsub >/dev/null; then
    return
  fi
  # Debian's packages would configure a cluster of their own and start its
  # daemons; ours is configured and started below.
  local policy=/usr/sbin/policy-rc.d added=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && added=1
  fi
  for package in gridengine-common gridengine-master gridengine-client; do
    echo "$package shared/gridengineconfig boolean false" | debconf-set-selections
  done
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=900 gridengine-master gridengine-exec gridengine-client ||
    { apt-get update && DEBIAN_FRONTEND=noninteractive apt-get install -y \
        --no-install-recommends -o DPkg::Lock::Timeout=900 \
        gridengine-master gridengine-exec gridengine-client; }
  if [ -n "$added" ]; then rm -f "$policy"; fi
}

alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null
}

stop_pid() {
  local file=$1 pid
  if [ ! -s "$file" ]; then return; fi
  pid=$(cat "$file")
  if ! alive "$pid"; then return; fi
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do alive "$pid" || break; sleep 0.2; done
  if alive "$pid"; then kill -9 "$pid" 2>/dev/null || true; fi
}

environment() {
  export SGE_ROOT="$SGE_DIR/root" SGE_CELL=$CELL SGE_QMASTER_PORT=$QMASTER_PORT \
    SGE_EXECD_PORT=$EXECD_PORT
  export PATH="/usr/lib/gridengine:$PATH"
}

configure() {
  local root="$SGE_DIR/root" common="$SGE_DIR/root/$CELL/common" spool="$SGE_DIR/spool"
  mkdir -p "$common" "$spool/qmaster" "$spool/execd" "$spool/db"
  for part in bin lib util utilbin; do ln -s "/var/lib/gridengine/$part" "$root/$part"; done
  cat >"$common/bootstrap" <<EOB
admin_user              none
default_domain          none
ignore_fqdn             true
spooling_method         classic
spooling_lib            libspoolc
spooling_params         $common;$spool/qmaster
binary_path             /usr/sbin
qmaster_spool_dir       $spool/qmaster
security_mode           none
listener_threads        2
worker_threads          2
scheduler_threads       1
jvm_threads             0
EOB
  echo "$HOST" >"$common/act_qmaster"
  # 127.0.0.1 may resolve to another name (localhost) than the host's own.
  echo "$HOST localhost $(getent hosts 127.0.0.1 | awk '{ print $2 }' | grep -vx "$HOST" | head -1)" \
    >"$common/host_aliases"
  echo varnolitex >"$common/cluster_name"
  sed -e "s|/var/spool/gridengine/execd|$spool/execd|" -e 's/^min_uid .*/min_uid 0/' \
    -e 's/^min_gid .*/min_gid 0/' -e 's/^load_report_time .*/load_report_time 00:00:05/' \
    -e 's/^reporting_params .*/reporting_params accounting=false reporting=false flush_time=00:00:15 joblog=false sharelog=00:00:00/' \
    /usr/share/gridengine/default-configuration >"$SGE_DIR/configuration"
  environment
  /usr/lib/gridengine/spoolinit classic libspoolc "$common;$spool/qmaster" init
  /usr/lib/gridengine/spooldefaults configuration "$SGE_DIR/configuration"
  /usr/lib/gridengine/spooldefaults complexes /usr/share/gridengine/util/resources/centry
  /usr/lib/gridengine/spooldefaults usersets /usr/share/gridengine/util/resources/usersets
  /usr/lib/gridengine/spooldefaults managers root
  /usr/lib/gridengine/spooldefaults adminhosts "$HOST" 2>/dev/null || true
}

start() {
  install_sge
  stop_all quiet
  rm -rf "$SGE_DIR"
  mkdir -p "$SGE_DIR"
  configure
  sge_qmaster
  for _ in $(seq 50); do qstat >/dev/null 2>&1 && break; sleep 0.2; done
  qconf -ah "$HOST" >/dev/null 2>&1 || true
  qconf -as "$HOST" >/dev/null
  sge_execd
  cpus=$(nproc)
  if [ "$cpus" -gt 8 ]; then cpus=8; fi
  # One queue with a time limit that a job can ask to exceed, and so never start.
  cat >"$SGE_DIR/all.q" <<EOQ
qname                 all.q
hostlist              $HOST
seq_no                0
load_thresholds       NONE
suspend_thresholds    NONE
nsuspend              1
suspend_interval      00:05:00
priority              0
min_cpu_interval      00:05:00
processors            UNDEFINED
qtype                 BATCH INTERACTIVE
ckpt_list             NONE
pe_list               make
rerun                 FALSE
slots                 $cpus
tmpdir                /tmp
shell                 /bin/bash
prolog                NONE
epilog                NONE
shell_start_mode      unix_behavior
starter_method        NONE
suspend_method        NONE
resume_method         NONE
terminate_method      NONE
notify                00:00:60
owner_list            NONE
user_lists            NONE
xuser_lists           NONE
subordinate_list      NONE
complex_values        NONE
projects              NONE
xprojects             NONE
calendar              NONE
initial_state         default
s_rt                  INFINITY
h_rt                  01:00:00
s_cpu                 INFINITY
h_cpu                 INFINITY
s_fsize               INFINITY
h_fsize               INFINITY
s_data                INFINITY
h_data                INFINITY
s_stack               INFINITY
h_stack               INFINITY
s_core                INFINITY
h_core                INFINITY
s_rss                 INFINITY
h_rss                 INFINITY
s_vmem                INFINITY
h_vmem                INFINITY
EOQ
  qconf -Aq "$SGE_DIR/all.q" >/dev/null
  # Scheduled each second, and saying why a job waits (qstat -j).
  qconf -ssconf | sed -e 's/^schedule_interval .*/schedule_interval 0:0:1/' \
    -e 's/^schedd_job_info .*/schedd_job_info true/' >"$SGE_DIR/scheduler"
  qconf -Msconf "$SGE_DIR/scheduler" >/dev/null
  cat >"$SGE_DIR/env" <<EOE
export SGE_ROOT="$SGE_ROOT" SGE_CELL=$CELL SGE_QMASTER_PORT=$QMASTER_PORT SGE_EXECD_PORT=$EXECD_PORT
export PATH="/usr/lib/gridengine:\$PATH"
export USER="${USER:-$(id -un)}"
export VARNOLITEX_TEST_SGE=1
EOE
  for _ in $(seq 60); do
    if qhost -h "$HOST" 2>/dev/null | awk 'NR > 3 && $4 != "-" { found = 1 } END { exit !found }'; then
      echo "SGE is up on $HOST ($SGE_DIR); source $SGE_DIR/env to use it."
      return
    fi
    sleep 0.5
  done
  echo "SGE did not come up; its messages:" >&2
  tail -n 20 "$SGE_DIR"/spool/qmaster/messages "$SGE_DIR"/spool/execd/*/messages >&2 || true
  return 1
}

stop_all() {
  if [ -d "$SGE_DIR/root" ]; then
    environment
    qdel -u '*' >/dev/null 2>&1 || true
    for file in "$SGE_DIR"/spool/execd/*/execd.pid; do stop_pid "$file"; done
    stop_pid "$SGE_DIR/spool/qmaster/qmaster.pid"
  fi
  if [ "${1:-}" != quiet ]; then echo "SGE stopped."; fi
}

case "${1:-}" in
  start) start ;;
  stop) stop_all ;;
  run)
    shift
    trap stop_all EXIT
    start
    # shellcheck disable=SC1091
    . "$SGE_DIR/env"
    "$@"
    ;;
  *)
    echo "usage: $0 start | stop | run COMMAND..." >&2
    exit 2
    ;;
esac
