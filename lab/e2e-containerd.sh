#!/usr/bin/env bash
# End-to-end run of the monitor under the lab's standalone containerd (no
# dockerd in the monitor's reach) on the lab node with its real systemd: a
# first install of the test product, a start with nothing to do, an upgrade.
#   lab/e2e-containerd.sh <build-dir>
# Waits while another end-to-end run uses the node; leaves the node without
# monitor, service or build.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
LAB=${QVLAB_DIR:-/tmp/qvlab}
DSOCK=$LAB/dock/docker.sock
CSOCK=$LAB/ctd/containerd.sock
NODE=$LAB/node
MONDIR=$LAB/ctd-mon
REG=127.0.0.1:5000/qvtest/qv-enterprise
NAME=${QVLAB_CTD_MON_NAME:-qvlab-mon-ctd}
export QVLAB_CTD_MON_NAME=$NAME
ID=$(printf '%s' "$NAME" | sha256sum | cut -d' ' -f1)
LOG=$MONDIR/$ID.log
dk() { /usr/bin/docker -H "unix://$DSOCK" "$@"; }
c() { ctr -a "$CSOCK" -n k8s.io "$@"; }
node() { dk exec qvlab-node "$@"; }
fails=0
ok() { echo "ok   - $*"; }
bad() { echo "FAIL - $*"; fails=$((fails + 1)); }
check() { local what=$1; shift; if "$@" >/dev/null 2>&1; then ok "$what"; else bad "$what"; fi; }

mkdir -p "$MONDIR"
# One end-to-end run at a time on the node (the Docker runs take the same
# lock); a monitor started by hand under dockerd is waited for too.
exec 9>"$LAB/node.lock"
flock -w 1800 9 || { echo "FAIL - the lab node stayed busy"; echo "== 1 failure(s)"; exit 1; }
docker_mon() { [ -n "$(dk ps -q --filter name='^qvlab-mon$' 2>/dev/null)" ]; }
if docker_mon; then
  echo "== waiting for the Docker monitor on the node to end"
  for _ in $(seq 1 360); do docker_mon || break; sleep 5; done
  docker_mon && { echo "FAIL - the lab node stayed busy"; echo "== 1 failure(s)"; exit 1; }
fi

# Peers started here must not inherit the lock.
"$here/lab.sh" up dockerd registry node >/dev/null 9>&- || { echo "FAIL - lab peers"; exit 1; }
"$here/containerd.sh" up >/dev/null 9>&- || { echo "FAIL - containerd"; exit 1; }
"$here/product/build.sh" 2.5.0 >/dev/null || { echo "FAIL - test product"; exit 1; }
"$here/product/build.sh" 2.6.0 >/dev/null || { echo "FAIL - test product"; exit 1; }

mon_task_status() { c tasks ls 2>/dev/null | awk -v id="$ID" '$1 == id {print $3}'; }
mon_running() { [ "$(mon_task_status)" = RUNNING ]; }
logs_have() { grep -qF -- "$1" "$LOG" 2>/dev/null; }
remove_monitor() {
  c tasks kill -a -s SIGKILL "$ID" >/dev/null 2>&1
  for _ in $(seq 1 50); do [ -z "$(mon_task_status)" ] || [ "$(mon_task_status)" = STOPPED ] && break; sleep 0.1; done
  c tasks delete "$ID" >/dev/null 2>&1
  c containers delete "$ID" >/dev/null 2>&1
  # The installer's one-shot container stays when the monitor skips its
  # clean-up (a first install does).
  c containers delete qv-oci-installer >/dev/null 2>&1
}
health() { nsenter --net="/proc/$(dk inspect -f '{{.State.Pid}}' qvlab-node)/ns/net" \
  curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:9015/health; }
clean_node() {
  remove_monitor
  node systemctl stop quvenor.service >/dev/null 2>&1
  node systemctl disable quvenor.service >/dev/null 2>&1
  rm -rf "$NODE/opt-qvn"/* "$NODE/opt-qvn"/.??* "$NODE/systemd-system/quvenor.service" "$NODE/etc-qvn"/*
  echo '{}' >"$NODE/etc-qvn/config.json"
  node systemctl daemon-reload
}

# The node has no network of its own; the monitor pulls from the registry
# itself under containerd, so the registry's port is carried into the node.
fwd_pid=""
stop_forward() { [ -n "$fwd_pid" ] && kill "$fwd_pid" 2>/dev/null; fwd_pid=""; rm -f "$MONDIR/forward.pid"; }
# One left by a run that was killed outright.
if [ -f "$MONDIR/forward.pid" ] && grep -qa netns-forward "/proc/$(cat "$MONDIR/forward.pid")/cmdline" 2>/dev/null; then
  fwd_pid=$(cat "$MONDIR/forward.pid"); stop_forward
fi
cleanup() { clean_node >/dev/null 2>&1; stop_forward; }
trap cleanup EXIT
trap "exit 1" INT TERM
nodepid=$(dk inspect -f '{{.State.Pid}}' qvlab-node)
setsid /usr/bin/python3 "$here/netns-forward.py" "$nodepid" 5000 >"$MONDIR/forward.log" 2>&1 </dev/null 9>&- &
fwd_pid=$!
echo "$fwd_pid" >"$MONDIR/forward.pid"
for _ in $(seq 1 50); do grep -q ready "$MONDIR/forward.log" && break; sleep 0.1; done
grep -q ready "$MONDIR/forward.log" || { bad "registry port in the node"; cat "$MONDIR/forward.log"; }

# Starts the monitor and waits until its start-up ends (or it exits).
run_monitor() { # image, then monitor options
  local image=$1; shift
  "$here/run-monitor-containerd.sh" "$build" "$image" "$@" >/dev/null 9>&- || return 1
  for _ in $(seq 1 600); do
    if logs_have 'MAIN exiting'; then return 0; fi
    mon_running || return 1
    sleep 0.2
  done
  return 1
}

echo "== clean node"
clean_node

echo "== first install"
if run_monitor "$REG:2.5.0" --cnthandler containerd; then
  ok "monitor reached the end of start-up"
else
  bad "first install start-up"; tail -30 "$LOG"
fi
cp "$LOG" "$MONDIR/first-install.log" 2>/dev/null
check "containerd handler in use" logs_have "> Using ContainerD as container handler"
check "REST server up (no other monitor on the node)" sh -c "! grep -q 'Could not start new HTTP server' '$LOG'"
check "initial install detected" logs_have "Detected initial install"
check "installer container's output relayed" logs_have "runc-entry-point: done"
check "image pulled into containerd" sh -c "ctr -a '$CSOCK' -n k8s.io images ls -q | grep -qx '$REG:2.5.0'"
check "unit enabled" node systemctl is-enabled quvenor.service
check "service active" node systemctl is-active quvenor.service
check "build in place" grep -qx 2.5.0 "$NODE/opt-qvn/oci/rootfs/.qv_version"
for _ in $(seq 1 50); do [ "$(health)" = 200 ] && break; sleep 0.2; done
code=$(health)
[ "$code" = 200 ] && ok "/health 200 in ST_FINISH" || bad "/health answered $code"

echo "== restart with nothing to do"
if run_monitor "$REG:2.5.0" --cnthandler containerd; then
  ok "monitor reached the end of start-up"
else
  bad "second start-up"; tail -30 "$LOG"
fi
cp "$LOG" "$MONDIR/second-start.log" 2>/dev/null
check "spec unchanged" logs_have "runC spec unchanged"
check "no restart" logs_have "Quvenor service restart not required."
check "service still active" node systemctl is-active quvenor.service

echo "== upgrade to 2.6.0"
if run_monitor "$REG:2.6.0" --cnthandler containerd; then
  ok "monitor reached the end of start-up"
else
  bad "upgrade start-up"; tail -30 "$LOG"
fi
cp "$LOG" "$MONDIR/upgrade.log" 2>/dev/null
check "digest differs" logs_have "_DIFFERENT_ than requested image's"
check "installer container removed by the monitor" logs_have "CLEANUP: Removed container qv-oci-installer"
check "old build kept" test -d "$NODE/opt-qvn/oci/rootfs-2.5.0.ocimon.2rm/qvbin"
check "new build in place" grep -qx 2.6.0 "$NODE/opt-qvn/oci/rootfs/.qv_version"
check "service active after upgrade" node systemctl is-active quvenor.service

echo "== clean up"
cleanup
trap - EXIT
check "monitor container removed" sh -c "! ctr -a '$CSOCK' -n k8s.io containers ls -q | grep -qx '$ID'"
if node systemctl is-active quvenor.service >/dev/null 2>&1; then bad "service still running"; else ok "service stopped"; fi
[ $fails -eq 0 ] || echo "(monitor output: $MONDIR/first-install.log, $MONDIR/second-start.log, upgrade.log)"
echo "== $fails failure(s)"
[ $fails -eq 0 ]
