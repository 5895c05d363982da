#!/usr/bin/env bash
# A one-node Slurm cluster on this machine for the cluster tests: munged,
# slurmctld and slurmd listening on 127.0.0.1 only, with their own key,
# configuration, state and logs under one folder, stopped by their PIDs.
#
#   tools/slurm.sh start      start it (installing slurm-wlm and munge first)
#   tools/slurm.sh stop       cancel its jobs and stop its daemons
#   tools/slurm.sh run CMD... start it, run CMD with its environment, stop it
#
# `start` writes $SLURM_DIR/env, which sets SLURM_CONF and the other
# variables clients and the tests need; source it to use the cluster.
set -euo pipefail

SLURM_DIR=${VARNOLITEX_SLURM_DIR:-/tmp/varnolitex-slurm}
CTLD_PORT=${VARNOLITEX_SLURMCTLD_PORT:-6817}
SLURMD_PORT=${VARNOLITEX_SLURMD_PORT:-6818}
NODE=localhost

install_slurm() {
  if ! command -v slurmctld >/dev/null || ! command -v slurmd >/dev/null ||
    ! command -v sbatch >/dev/null || ! command -v munged >/dev/null; then
    install_packages
  fi
  # With Slurm's clients installed, parallelly (and so future) runs
  # `scontrol show hostname` to count cores, which fails without a system
  # configuration: give it one that names no real cluster.
  if [ ! -e /etc/slurm/slurm.conf ]; then
    mkdir -p /etc/slurm
    printf '# Written by Varnolitex tools/slurm.sh so that Slurm clients can parse node lists.\nClusterName=none\nSlurmctldHost=localhost\n' \
      >/etc/slurm/slurm.conf
  fi
}

install_packages() {
  # Debian's packages would start their daemons with the system's key and
  # folders; ours are started below, so nothing is started at install.
  local policy=/usr/sbin/policy-rc.d added=""
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod 755 "$policy" && added=1
  fi
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=900 slurm-wlm munge ||
    { apt-get update && apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=900 slurm-wlm munge; }
  if [ -n "$added" ]; then rm -f "$policy"; fi
}

pid_of() {
  local file="$SLURM_DIR/$1.pid"
  if [ -s "$file" ]; then cat "$file"; fi
}

alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null
}

stop_pid() {
  local name=$1 pid
  pid=$(pid_of "$name")
  if ! alive "$pid"; then return; fi
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do alive "$pid" || break; sleep 0.2; done
  if alive "$pid"; then kill -9 "$pid" 2>/dev/null || true; fi
  rm -f "$SLURM_DIR/$name.pid"
}

write_config() {
  local cpus mem
  cpus=$(nproc)
  if [ "$cpus" -gt 8 ]; then cpus=8; fi
  # Memory the node offers to jobs: 80% of the machine's, in MB.
  mem=$(awk '/^MemTotal/ { printf "%d", $2 / 1024 * 0.8 }' /proc/meminfo)
  cat >"$SLURM_DIR/slurm.conf" <<EOF
ClusterName=varnolitex
SlurmctldHost=$NODE(127.0.0.1)
SlurmctldPort=$CTLD_PORT
SlurmdPort=$SLURMD_PORT
# Bind to the configured address (127.0.0.1), not to every address.
CommunicationParameters=NoCtldInAddrAny,NoInAddrAny
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$SLURM_DIR/munge/munge.socket
SlurmUser=root
SlurmdUser=root
StateSaveLocation=$SLURM_DIR/state
SlurmdSpoolDir=$SLURM_DIR/spool
SlurmctldPidFile=$SLURM_DIR/slurmctld.pid
SlurmdPidFile=$SLURM_DIR/slurmd.pid
SlurmctldLogFile=$SLURM_DIR/log/slurmctld.log
SlurmdLogFile=$SLURM_DIR/log/slurmd.log
SlurmctldDebug=info
SlurmdDebug=info
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SwitchType=switch/none
ReturnToService=2
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU_Memory
DefMemPerCPU=1024
KillWait=5
MinJobAge=60
SlurmdTimeout=300
NodeName=$NODE NodeAddr=127.0.0.1 NodeHostname=$NODE CPUs=$cpus RealMemory=$mem State=UNKNOWN
# A time limit that a job can ask to exceed, and so never start.
PartitionName=test Nodes=$NODE Default=YES MaxTime=01:00:00 State=UP
EOF
}

start() {
  install_slurm
  stop_all quiet
  rm -rf "$SLURM_DIR"
  mkdir -p "$SLURM_DIR"/{munge,state,spool,log}
  chmod 700 "$SLURM_DIR/munge"
  dd if=/dev/urandom of="$SLURM_DIR/munge/munge.key" bs=1024 count=1 status=none
  chmod 400 "$SLURM_DIR/munge/munge.key"
  munged --socket="$SLURM_DIR/munge/munge.socket" --key-file="$SLURM_DIR/munge/munge.key" \
    --log-file="$SLURM_DIR/log/munged.log" --pid-file="$SLURM_DIR/munged.pid" \
    --seed-file="$SLURM_DIR/munge/munged.seed" --force
  write_config
  export SLURM_CONF="$SLURM_DIR/slurm.conf"
  slurmctld -c -f "$SLURM_CONF"
  slurmd -c -f "$SLURM_CONF" -N "$NODE"
  # batchtools asks the scheduler for "$USER"'s jobs, and CI may leave USER unset.
  cat >"$SLURM_DIR/env" <<EOF
export SLURM_CONF="$SLURM_CONF"
export USER="${USER:-$(id -un)}"
export VARNOLITEX_TEST_SLURM=1
EOF
  for _ in $(seq 60); do
    if sinfo -h -o '%T' 2>/dev/null | grep -qx idle; then
      echo "Slurm is up on 127.0.0.1 ($SLURM_DIR); source $SLURM_DIR/env to use it."
      return
    fi
    sleep 0.5
  done
  echo "Slurm did not come up; its logs:" >&2
  tail -n 20 "$SLURM_DIR"/log/*.log >&2 || true
  return 1
}

stop_all() {
  if [ -s "$SLURM_DIR/slurmctld.pid" ] && [ -f "$SLURM_DIR/slurm.conf" ]; then
    # The tests' jobs end with the cluster, not after it.
    SLURM_CONF="$SLURM_DIR/slurm.conf" scancel --quiet --full --partition=test 2>/dev/null || true
    sleep 1
  fi
  stop_pid slurmd
  stop_pid slurmctld
  stop_pid munged
  if [ "${1:-}" != quiet ]; then echo "Slurm stopped."; fi
}

case "${1:-}" in
  start) start ;;
  stop) stop_all ;;
  run)
    shift
    trap stop_all EXIT
    start
    # shellcheck disable=SC1091
    . "$SLURM_DIR/env"
    "$@"
    ;;
  *)
    echo "usage: $0 start | stop | run COMMAND..." >&2
    exit 2
    ;;
esac
