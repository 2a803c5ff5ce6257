#!/usr/bin/env bash
# End-to-end run of the upgrade budget: three lab nodes (lab.sh node-host:
# each a systemd container with its own dockerd), each with its own monitor
# under "-x kubernetes" against the lab cluster's real API server (as its
# administrator: the DaemonSet account's rights are e2e-cluster.sh's), all
# started at once with a new product version. Shows, from the monitors' logs
# and the nodes' journals: the pause switch holding all three, at most one
# switch-over at a time with one slot and two with two, a killed holder's
# slot taken over after the lease duration, and one stop of the service in
# all on a node whose final install fails, however often its monitor starts
# again. Short timings: lease 10 s, settle 5 s.
#   lab/e2e-budget.sh <build-dir>
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
wait_step_ms=200
. "$here/lib.sh"
t_begin=$(date +%s)

cluster_session dockerd registry cluster

NS=qv-budget-e2e
NODES=(qvlab-bnode-1 qvlab-bnode-2 qvlab-bnode-3)
REG=127.0.0.1:5000/qvtest/qv-enterprise
MON=qv-oci-mon
LEASE=10
SETTLE=5
OUT=$LAB/budget
KDIR=$OUT/kube
PKI=$LAB/cluster/pki
api_hostport=${QVLAB_API#https://}
API_HOST=${api_hostport%:*} API_PORT=${api_hostport##*:}
rm -rf "$OUT"
mkdir -p "$KDIR"

# A node's own dockerd, a command on the node, its monitor.
sock_of() { echo "$LAB/hosts/$1/dock/docker.sock"; }
dir_of() { echo "$LAB/hosts/$1"; }
nd() { local n=$1; shift; dk_sock=$(sock_of "$n") dk "$@"; }
on() { local n=$1; shift; nd "$n" exec "$n" "$@"; }
node_pid() { nd "$1" inspect -f '{{.State.Pid}}' "$1"; }
# The monitor's output, each line with docker's time stamp (RFC 3339).
mon_logs() { nd "$1" logs -t "$MON" 2>&1; }
logs_have() { local out; out=$(mon_logs "$1"); grep -qF -- "$2" <<<"$out"; }
all_logs_have() { local n; for n in "${NODES[@]}"; do logs_have "$n" "$1" || return 1; done; }
mon_running() { [ "$(nd "$1" inspect -f '{{.State.Running}}' "$MON" 2>/dev/null)" = true ]; }
mon_ended() { ! mon_running "$1"; }
mon_exit() { nd "$1" inspect -f '{{.State.ExitCode}}' "$MON" 2>/dev/null; }
# The start-up ended (the process lives on), or the monitor exited.
mon_done() { logs_have "$1" "MAIN exiting" || mon_ended "$1"; }
all_done() { local n; for n in "${NODES[@]}"; do mon_done "$n" || return 1; done; }
active() { on "$1" systemctl is-active -q quvenor.service; }
version_is() { grep -qx "$2" "$(dir_of "$1")/opt-qvn/oci/rootfs/.qv_version" 2>/dev/null; }
main_pid() { on "$1" systemctl show -p MainPID --value quvenor.service; }
# An answer of the monitor's REST port on the node's loopback.
rest() { nsenter --net="/proc/$(node_pid "$1")/ns/net" curl -s -m 5 "http://127.0.0.1:9015$2"; }
# The service's stops on a node since the epoch second $2, from its journal.
stops_since() {
  local out
  out=$(on "$1" journalctl -u quvenor.service --since "@$2" --no-pager -o cat 2>/dev/null)
  grep -cE '^Stopped (quvenor\.service|Quvenor)' <<<"$out"
}

# The monitor as a DaemonSet runs it: NODE_NAME and the namespace set, the
# cluster reached through a kubeconfig (the API server's port carried into the
# node's network, which has nothing but loopback).
start_mon() { # node, image, monitor options...
  local n=$1 image=$2; shift 2
  QVLAB_NODE=$n QVLAB_MON_NAME=$MON \
    QVLAB_MON_ENV="NODE_NAME=$n QV_NAMESPACE=$NS KUBECONFIG=/var/lib/qvlab-budget/kubeconfig" \
    QVLAB_MON_DOCKER_ARGS="-v $KDIR:/var/lib/qvlab-budget:ro -v $PKI:$PKI:ro" \
    "$here/run-monitor.sh" "$build" "$image" -x kubernetes \
    --upgrade-lease-duration ${LEASE}s --upgrade-settle ${SETTLE}s "$@" >/dev/null 9>&-
}
# All three at once: each start in the background, then wait for them all.
start_all() { # image, monitor options...
  local n pids=()
  for n in "${NODES[@]}"; do start_mon "$n" "$@" & pids+=($!); done
  local rc=0 p
  for p in "${pids[@]}"; do wait "$p" || rc=1; done
  return $rc
}
keep_logs() { local n; for n in "${NODES[@]}"; do mon_logs "$n" >"$OUT/$n.$1.log" 2>&1; done; }

# No service, unit or build on a node, and no monitor.
clean_host() {
  local n=$1 d; d=$(dir_of "$1")
  nd "$n" rm -f "$MON" >/dev/null 2>&1
  on "$n" systemctl disable --now quvenor.service >/dev/null 2>&1
  rm -rf "$d/opt-qvn"/* "$d/opt-qvn"/.??* "$d/systemd-system/quvenor.service" "$d/etc-qvn"/*
  echo '{}' >"$d/etc-qvn/config.json"
  on "$n" systemctl daemon-reload
}

# Each monitor's slot from "Took upgrade slot" to "Gave back upgrade slot",
# and each service's stop from systemd's "Stopping" to "Started" in the
# node's journal: the most that overlap at any moment.
slot_spans() { # log files
  local f
  for f in "$@"; do
    awk '/Took upgrade slot/ { s = $1 } /Gave back upgrade slot/ && s != "" { print s, $1; s = "" }' "$f"
  done
}
down_spans() { # since (epoch s)
  local n
  for n in "${NODES[@]}"; do
    on "$n" journalctl -u quvenor.service --since "@$1" --no-pager -o short-iso-precise |
      awk '/Stopping (quvenor\.service|Quvenor)/ { s = $1 } /Started (quvenor\.service|Quvenor)/ && s != "" { print s, $1; s = "" }'
  done
}
# Seconds since the epoch of an RFC 3339 time (docker's nanoseconds, the
# journal's microseconds), in python: epoch() prints those of its arguments.
TIME_PY='
import datetime, re
def t(s):
    main, frac, tz = re.match(r"(.*?)(?:[.](\d+))?(Z|[+-]\d\d:?\d\d)$", s).groups()
    tz = "+00:00" if tz == "Z" else tz[:3] + ":" + tz[-2:]
    frac = ((frac or "") + "000000")[:6]
    return datetime.datetime.fromisoformat(main + "." + frac + tz).timestamp()
'
epoch() { /usr/bin/python3 -c "$TIME_PY
import sys
print(*(\"%.3f\" % t(a) for a in sys.argv[1:]))" "$@"; }
max_overlap() { # "start end" lines (RFC 3339) on stdin: how many, and most at once
  /usr/bin/python3 -c "$TIME_PY
import sys
ev = []
for line in sys.stdin:
    a, b = line.split()
    ev += [(t(a), 1), (t(b), -1)]
ev.sort()
cur = most = 0
for _, d in ev:
    cur += d
    most = max(most, cur)
print(len(ev) // 2, most)"
}
# Every slot a monitor took is given back (the settle delay runs on after
# its start-up ended).
given_back() {
  local n out
  for n in "${NODES[@]}"; do
    out=$(mon_logs "$n")
    [ "$(grep -c 'Took upgrade slot' <<<"$out")" = "$(grep -c 'Gave back upgrade slot' <<<"$out")" ] || return 1
  done
}
# A phase's figures: slot holds and service stops, and the most at once.
measure() { # name, since (epoch s), slots
  wait_for 60 given_back || bad "$1: a slot was not given back"
  keep_logs "$1"
  slot_spans "$OUT"/*."$1".log >"$OUT/$1.slot-spans.txt"
  down_spans "$2" >"$OUT/$1.down-spans.txt"
  read -r slots slot_most < <(max_overlap <"$OUT/$1.slot-spans.txt")
  read -r downs down_most < <(max_overlap <"$OUT/$1.down-spans.txt")
  echo "   SUMMARY concurrency ($1): at most $slot_most of $slots slot holds at once," \
    "at most $down_most of $downs service stops at once"
}
installed_active() { version_is "$1" "$2" && active "$1"; }

# A stage of the run, with the seconds since its start.
stage() { echo "== [$(($(date +%s) - t_begin)) s] $*"; }

fwd_pids=()
cleanup() {
  local n stopping=()
  for n in "${NODES[@]}"; do
    [ -S "$(sock_of "$n")" ] && nd "$n" logs -t "$MON" >"$OUT/$n.last.log" 2>&1
    "$here/lab.sh" node-host down "$n" >/dev/null 2>&1 &
    stopping+=($!)
  done
  wait "${stopping[@]}"
  for p in "${fwd_pids[@]}"; do kill "$p" 2>/dev/null; done
  kc delete node "${NODES[@]}" --ignore-not-found --wait=false >/dev/null 2>&1
  kc delete namespace "$NS" --ignore-not-found --wait=false >/dev/null 2>&1
}
trap cleanup EXIT
trap "exit 1" INT TERM

stage "three node hosts and the test product"
"$here/product/build.sh" 2.5.0 >/dev/null || { echo "FAIL - test product"; exit 1; }
"$here/product/build.sh" 2.6.0 >/dev/null || { echo "FAIL - test product"; exit 1; }
pids=()
for n in "${NODES[@]}"; do "$here/lab.sh" node-host up "$n" >"$OUT/$n.host.log" 2>&1 & pids+=($!); done
for p in "${pids[@]}"; do wait "$p"; done
for n in "${NODES[@]}"; do
  nd "$n" inspect "$n" >/dev/null 2>&1 || { cat "$OUT/$n.host.log"; echo "FAIL - node host $n"; exit 1; }
done
stage "the API server's port in each node"
kubeconfig "$KDIR/kubeconfig" admin "https://127.0.0.1:$API_PORT"
for n in "${NODES[@]}"; do
  setsid /usr/bin/python3 "$here/netns-forward.py" "$(node_pid "$n")" "$API_PORT" "$API_HOST" \
    >"$OUT/$n.forward.log" 2>&1 </dev/null 9>&- &
  fwd_pids+=($!)
  wait_for 10 grep -q ready "$OUT/$n.forward.log" || { cat "$OUT/$n.forward.log"; echo "FAIL - API port on $n"; exit 1; }
done

stage "node objects and a fresh namespace"
# Fresh node objects and namespace: no labels, no leases, no pause switch.
kc delete namespace "$NS" --ignore-not-found --wait=true --timeout=120s >/dev/null 2>&1
kc delete node "${NODES[@]}" --ignore-not-found >/dev/null 2>&1
kc create namespace "$NS" >/dev/null || { echo "FAIL - namespace $NS"; exit 1; }
for n in "${NODES[@]}"; do
  kc create -f - >/dev/null <<JSON || { echo "FAIL - node object $n"; exit 1; }
{"apiVersion": "v1", "kind": "Node", "metadata": {"name": "$n", "labels": {"kubernetes.io/hostname": "$n"}},
 "status": {"addresses": [{"type": "Hostname", "address": "$n"}],
            "nodeInfo": {"osImage": "Debian GNU/Linux 12 (bookworm)", "containerRuntimeVersion": "docker://20.10.24",
                         "operatingSystem": "linux", "architecture": "amd64", "kernelVersion": "$(uname -r)",
                         "kubeletVersion": "v1.20.2", "kubeProxyVersion": "v1.20.2",
                         "machineID": "$n", "systemUUID": "$n", "bootID": "$n"}}}
JSON
  clean_host "$n"
done
echo "   (ready after $(($(date +%s) - t_begin)) s)"

stage "first install of 2.5.0 on all three at once: no slot needed"
start_all "$REG:2.5.0" || bad "a monitor did not start"
check "all three start-ups ended" wait_for 120 all_done
for n in "${NODES[@]}"; do
  check "$n: 2.5.0 installed and active" installed_active "$n" 2.5.0
  if logs_have "$n" "Took upgrade slot"; then bad "$n: a first install took a slot"; else ok "$n: first install took no slot"; fi
done
check "the monitors hold a budget as their node" logs_have "${NODES[0]}" "held as ${NODES[0]}, settle delay 5s, lease duration 10s"
keep_logs install

stage "the pause switch holds all three"
kc -n "$NS" create configmap qv-oci-mon-upgrades --from-literal=paused=true >/dev/null || bad "pause switch set"
t_up=$(date +%s)
start_all "$REG:2.6.0" || bad "a monitor did not start"
check "all three wait, paused" wait_for 60 all_logs_have "Upgrades paused by ConfigMap $NS/qv-oci-mon-upgrades key paused"
n0=${NODES[0]}
ready=$(rest "$n0" /readyz)
[[ $ready == *"upgrades paused by ConfigMap"* ]] && ok "/readyz says it: $ready" || bad "/readyz answered: $ready"
metrics=$(rest "$n0" /metrics)
grep -q '^qv_oci_mon_upgrade_waiting{reason="paused"} 1' <<<"$metrics" && ok "metric qv_oci_mon_upgrade_waiting{reason=\"paused\"} 1" \
  || bad "no paused waiting metric"
sleep 6 # a poll or so more: still nobody moves
moved=""
for n in "${NODES[@]}"; do
  if logs_have "$n" "Took upgrade slot" || logs_have "$n" "Stopping old build" || ! active "$n"; then moved+=" $n"; fi
done
[ -z "$moved" ] && ok "while paused no slot was taken and every service ran" || bad "moved while paused:$moved"
kc -n "$NS" delete configmap qv-oci-mon-upgrades >/dev/null || bad "pause switch removed"

stage "then one switch-over at a time (one slot)"
check "all three start-ups ended" wait_for 180 all_done
for n in "${NODES[@]}"; do check "$n: 2.6.0 installed and active" installed_active "$n" 2.6.0; done
measure one-slot "$t_up" 1
check "three slot holds, never two at once" test "$slots:$slot_most" = 3:1
check "three service stops, never two at once" test "$downs:$down_most" = 3:1

stage "two slots: two switch over at once, never three"
sleep 1 # the journal's --since has whole seconds: the last stage's stops stay out
t_up=$(date +%s)
start_all "$REG:2.5.0" --upgrade-slots 2 || bad "a monitor did not start"
check "all three start-ups ended" wait_for 180 all_done
for n in "${NODES[@]}"; do check "$n: 2.5.0 installed and active" installed_active "$n" 2.5.0; done
measure two-slots "$t_up" 2
check "three slot holds, two at once" test "$slots:$slot_most" = 3:2
check "three service stops, at most two at once" test "$downs" = 3 -a "$down_most" -le 2

stage "a holder killed: its slot is taken over after the lease duration"
start_all "$REG:2.6.0" || bad "a monitor did not start"
holder=""
find_holder() { local n; for n in "${NODES[@]}"; do logs_have "$n" "Took upgrade slot" && { holder=$n; return 0; }; done; return 1; }
wait_for 60 find_holder
if [ -n "$holder" ]; then
  nd "$holder" kill -s KILL "$MON" >/dev/null
  t_kill=$(date +%s.%N)
  renewed=$(kc -n "$NS" get lease qv-upgrade-slot-0 -o jsonpath='{.spec.renewTime}')
  ok "killed the monitor on $holder, which held qv-upgrade-slot-0 (last renewed $renewed)"
  heir=""
  find_heir() { local n; for n in "${NODES[@]}"; do [ "$n" = "$holder" ] && continue; logs_have "$n" "Took upgrade slot" && { heir=$n; return 0; }; done; return 1; }
  wait_for 60 find_heir
  if [ -n "$heir" ]; then
    t_take=$(mon_logs "$heir" | awk '/Took upgrade slot/ { print $1; exit }')
    read -r e_take e_renew < <(epoch "$t_take" "$renewed")
    after_kill=$(awk -v a="$e_take" -v b="$t_kill" 'BEGIN { printf "%.1f", a - b }')
    after_renew=$(awk -v a="$e_take" -v b="$e_renew" 'BEGIN { printf "%.1f", a - b }')
    echo "   SUMMARY take-over: $heir took the slot ${after_kill} s after the kill, ${after_renew} s after the last renewal (lease ${LEASE} s)"
    awk -v a="$after_renew" -v l=$LEASE 'BEGIN { exit !(a >= l - 0.5) }' && ok "not before the lease expired" || bad "taken ${after_renew} s after the last renewal"
    awk -v a="$after_kill" -v l=$LEASE 'BEGIN { exit !(a <= l + 10) }' && ok "within the lease and a poll or so" || bad "taken ${after_kill} s after the kill"
  else
    bad "nobody took the slot over"
  fi
else
  bad "nobody took a slot"
fi
others=()
for n in "${NODES[@]}"; do [ "$n" = "$holder" ] || others+=("$n"); done
both_on() { installed_active "${others[0]}" "$1" && installed_active "${others[1]}" "$1"; }
check "the other two went on to 2.6.0" wait_for 120 both_on 2.6.0
for n in "${others[@]}"; do wait_for 60 mon_done "$n"; done
keep_logs kill

stage "a node whose final install fails: one stop of the service however often its monitor starts"
f=${others[0]}
wait_for 30 active "$f"
# The journal's --since has whole seconds: a second passes first, so that
# the last stage's stop on this node, in the second it became active again,
# is not counted here.
sleep 1
t_fail=$(date +%s)
pid0=$(main_pid "$f")
echo "bad option" >"$(dir_of "$f")/etc-qvn/fail-final-install"
start_mon "$f" "$REG:2.5.0" || bad "start on $f"
check "the first start rolled back and exited" wait_for 120 mon_ended "$f"
[ "$(mon_exit "$f")" = 255 ] && ok "exit 255 after the rollback" || bad "exit $(mon_exit "$f")"
check "rollback logged" logs_have "$f" "ROLLBACK: Rollback completed with 0 errors"
mon_logs "$f" >"$OUT/$f.fail-1.log"
pid1=$(main_pid "$f")
for i in 2 3 4; do
  start_mon "$f" "$REG:2.5.0" || bad "start $i on $f"
  wait_for 60 mon_done "$f"
  mon_logs "$f" >"$OUT/$f.fail-$i.log"
  check "start $i: held back, running on" sh -c "grep -qF 'Upgrade held back: upgrade to sha256:' '$OUT/$f.fail-$i.log' &&
    grep -qF 'MAIN exiting' '$OUT/$f.fail-$i.log' && ! grep -qF 'Stopping old build' '$OUT/$f.fail-$i.log'"
done
rm -f "$(dir_of "$f")/etc-qvn/fail-final-install"
check "the restored build serves" active "$f"
check "service main process unchanged since the rollback" test "$(main_pid "$f")" = "$pid1" -a "$pid1" != 0
stops=$(stops_since "$f" "$t_fail")
echo "   SUMMARY stops on the failing node $f over 4 monitor starts: $stops (main process $pid0, then $pid1)"
[ "$stops" = 1 ] && ok "one stop of the service in all" || bad "$stops stops of the service"

echo "   SUMMARY wall time: $(($(date +%s) - t_begin)) s"
[ $fails -eq 0 ] || echo "(monitor output: $OUT)"
echo "== $fails failure(s)"
[ $fails -eq 0 ]
