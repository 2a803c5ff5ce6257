#!/usr/bin/env bash
# What the monitor costs while it has nothing to do: after a first install on
# the lab node, under "-x kubernetes" against the fake API server (so the node
# watch runs too), its CPU time, threads and descriptors at the start and after
# some idle minutes, and per thread the CPU ticks and wake-ups (context
# switches) in between, which tell a loop that polls from one that waits.
#
#   bench/idle.sh [BUILD_DIR]
#
#   QV_BENCH_IDLE_MIN   idle minutes (default 10)
#   QV_BENCH_IDLE_PORT  the monitor's REST port (default 39016): away from the
#                       default one, which the lab's Prometheus scrapes
#   QVLAB_MON_NAME      the monitor container (default qvlab-mon-idle)
#
# Takes the lab node's lock (as the end-to-end runs do), clears the node's
# product and installs it afresh. Progress and the per-thread table go to
# standard error; standard output gets one line of key=value fields:
#   minutes cpu_s cpu_pct threads threads_end fds fds_end others_cpu_s wakeups
# or "error=TEXT" when no figure could be taken.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd) || exit 2
minutes=${QV_BENCH_IDLE_MIN:-10}
LAB=${QVLAB_DIR:-/tmp/qvlab}
SOCK=$LAB/dock/docker.sock
NODE=$LAB/node
MON=${QVLAB_MON_NAME:-qvlab-mon-idle}
IMAGE=127.0.0.1:5000/qvtest/qv-enterprise:2.5.0
dk() { /usr/bin/docker -H "unix://$SOCK" "$@"; }
say() { echo "[idle] $*" >&2; }
fail() { echo "error=$*"; exit 1; }
tck=$(getconf CLK_TCK)

mkdir -p "$LAB"
exec 9>"$LAB/node.lock"
say "waiting for the lab node's lock"
flock -w 1800 9 || fail "lab node busy for 30 min"
"$root/lab/lab.sh" up dockerd registry node >/dev/null 2>&1 || fail "lab node did not start"
"$root/lab/product/build.sh" 2.5.0 >/dev/null 2>&1 || fail "test product did not build"
cleanup() { dk rm -f "$MON" >/dev/null 2>&1; "$root/lab/k8s-api.sh" down; }
trap cleanup EXIT
"$root/lab/k8s-api.sh" up "$build" >/dev/null || fail "fake API server did not start"

say "clearing the node's product and installing afresh under kubernetes"
dk rm -f "$MON" >/dev/null 2>&1
dk exec qvlab-node systemctl stop quvenor.service >/dev/null 2>&1
dk exec qvlab-node systemctl disable quvenor.service >/dev/null 2>&1
rm -rf "$NODE/opt-qvn"/* "$NODE/opt-qvn"/.??* "$NODE/systemd-system/quvenor.service" "$NODE/etc-qvn"/*
echo '{}' >"$NODE/etc-qvn/config.json"
dk exec qvlab-node systemctl daemon-reload
QVLAB_MON_NAME=$MON QVLAB_MON_DOCKER_ARGS=$("$root/lab/k8s-api.sh" docker-args) \
  "$root/lab/run-monitor.sh" "$build" "$IMAGE" -x kubernetes --endpoint "127.0.0.1:${QV_BENCH_IDLE_PORT:-39016}" \
  >/dev/null 9>&- || fail "monitor did not start"
# The whole log first: grep -q ending early would fail the pipe (pipefail).
logs_have() { local out; out=$(dk logs "$MON" 2>&1); grep -qF -- "$1" <<<"$out"; }
up=0
for _ in $(seq 1 600); do
  if logs_have 'MAIN exiting'; then up=1; break; fi
  [ "$(dk inspect -f '{{.State.Running}}' "$MON" 2>/dev/null)" = true ] || break
  sleep 0.2
done
if [ $up -ne 1 ]; then
  dk logs "$MON" 2>&1 | tail -5 >&2
  fail "start-up did not end"
fi
logs_have 'Activating node-watcher' || say "note: no node watch in the log"
pid=$(dk inspect -f '{{.State.Pid}}' "$MON")
# The install's own tasks and connections end first (kept REST connections
# wait 30 s, the tailer's probe a few seconds).
settle=${QV_BENCH_IDLE_SETTLE:-40}
say "install done (pid $pid); settling ${settle}s, then ${minutes} idle minute(s)"
sleep "$settle"

# One line per thread: tid, ticks (utime + stime), context switches, name,
# and the system call it waits in (number and first three arguments: a
# poll's time-out is its third) to tell the threads apart.
threads_of() {
  local t s rest name sw sc
  for t in /proc/"$1"/task/*; do
    s=$(cat "$t/stat" 2>/dev/null) || continue
    name=${s#*(}; name=${name%)*}
    rest=${s##*) }
    read -r -a f <<<"$rest"
    sw=$(awk '/ctxt_switches/ {n += $2} END {print n + 0}' "$t/status" 2>/dev/null)
    sc=$(awk '{print $1, $2, $3, $4}' "$t/syscall" 2>/dev/null)
    echo "${t##*/} $((f[11] + f[12])) ${sw:-0} ${name// /_} ${sc// /,}"
  done
}
# utime + stime of one process, in ticks.
ticks_of() { local s; s=$(cat "/proc/$1/stat" 2>/dev/null) || { echo 0; return; }; local r=${s##*) }; read -r -a f <<<"$r"; echo $((f[11] + f[12])); }
# The container's other processes (the log tailer, nsenter): pid and ticks.
others_of() { dk top "$MON" -eo pid 2>/dev/null | awk -v p="$pid" 'NR > 1 && $1 != p {print $1}' | while read -r o; do echo "$o $(ticks_of "$o")"; done; }
count() { ls "/proc/$pid/$1" 2>/dev/null | wc -l; }

t0=$(date +%s.%N)
c0=$(ticks_of "$pid"); n0=$(count task); d0=$(count fd)
threads_of "$pid" >/tmp/qv-idle.$$.t0
others_of >/tmp/qv-idle.$$.o0
sleep $((minutes * 60))
t1=$(date +%s.%N)
c1=$(ticks_of "$pid"); n1=$(count task); d1=$(count fd)
threads_of "$pid" >/tmp/qv-idle.$$.t1
others_of >/tmp/qv-idle.$$.o1
kill -0 "$pid" 2>/dev/null || fail "the monitor ended while idle"

# Per thread: ticks and wake-ups in between; threads that came or went are
# marked.
say "per thread over the idle time: tid, CPU ticks ($tck per second), context switches, name, system call waited in"
awk 'NR == FNR {t[$1] = $2; w[$1] = $3; next}
     {mark = ($1 in t) ? "" : " (new)"; printf "  %s %d %d %s %s%s\n", $1, $2 - t[$1], $3 - w[$1], $4, $5, mark; seen[$1] = 1}
     END {for (i in t) if (!(i in seen)) printf "  %s - - (ended)\n", i}' \
  /tmp/qv-idle.$$.t0 /tmp/qv-idle.$$.t1 | sort -k3 -n -r >&2
wakeups=$(awk 'NR == FNR {w[$1] = $3; next} {n += $3 - w[$1]} END {print n + 0}' /tmp/qv-idle.$$.t0 /tmp/qv-idle.$$.t1)
others=$(awk 'NR == FNR {t[$1] = $2; next} ($1 in t) {n += $2 - t[$1]} END {print n + 0}' /tmp/qv-idle.$$.o0 /tmp/qv-idle.$$.o1)
rm -f /tmp/qv-idle.$$.*
awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$tck" -v m="$minutes" -v n0="$n0" -v n1="$n1" \
  -v d0="$d0" -v d1="$d1" -v o="$others" -v w="$wakeups" 'BEGIN {
    cpu = (c1 - c0) / hz; secs = t1 - t0
    printf "minutes=%s cpu_s=%.2f cpu_pct=%.4f threads=%d threads_end=%d fds=%d fds_end=%d others_cpu_s=%.2f wakeups=%d\n",
      m, cpu, 100 * cpu / secs, n0, n1, d0, d1, o / hz, w }'
