#!/usr/bin/env bash
# End-to-end run of the monitor under the lab's standalone containerd (no
# dockerd in the monitor's reach) on the lab node with its real systemd: a
# first install of the test product, a start with nothing to do, an upgrade.
#   lab/e2e-containerd.sh <build-dir>
# Waits while another end-to-end run uses the node; leaves the node without
# monitor, service or build.
. "$(dirname "$0")/e2e-lib.sh"
CSOCK=$LAB/ctd/containerd.sock
MONDIR=$LAB/ctd-mon
NAME=${QVLAB_CTD_MON_NAME:-qvlab-mon-ctd}
export QVLAB_CTD_MON_NAME=$NAME
ID=$(printf '%s' "$NAME" | sha256sum | cut -d' ' -f1)
LOG=$MONDIR/$ID.log
c() { ctr -a "$CSOCK" -n k8s.io "$@"; }

mkdir -p "$MONDIR"
# A monitor started by hand under dockerd is waited for too.
docker_mon() { [ -n "$(dk ps -q --filter name='^qvlab-mon$' 2>/dev/null)" ]; }
if docker_mon; then
  echo "== waiting for the Docker monitor on the node to end"
  for _ in $(seq 1 360); do docker_mon || break; sleep 5; done
  docker_mon && { echo "FAIL - the lab node stayed busy"; echo "== 1 failure(s)"; exit 1; }
fi

"$here/lab.sh" up dockerd registry node >/dev/null || { echo "FAIL - lab peers"; exit 1; }
"$here/containerd.sh" up >/dev/null || { echo "FAIL - containerd"; exit 1; }
"$here/product/build.sh" 2.5.0 >/dev/null || { echo "FAIL - test product"; exit 1; }
"$here/product/build.sh" 2.6.0 >/dev/null || { echo "FAIL - test product"; exit 1; }
# The monitor runs from its own image, as on a real node.
QVLAB_MON_IMAGE=$("$here/../scripts/build-image.sh" "$build") || { echo "FAIL - monitor image"; exit 1; }
export QVLAB_MON_IMAGE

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

MON_RUNNER=$here/run-monitor-containerd.sh
# One start of the monitor: reaches the end of start-up; its output is kept.
start() { # what, kept log's name, image
  if run_monitor "$3" --cnthandler containerd; then
    ok "monitor reached the end of start-up"
  else
    bad "$1"; tail -30 "$LOG"
  fi
  cp "$LOG" "$MONDIR/$2.log" 2>/dev/null
}

echo "== clean node"
clean_node

echo "== first install"
start "first install start-up" first-install "$REG:2.5.0"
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
start "second start-up" second-start "$REG:2.5.0"
check "runc configuration unchanged" logs_have "runC spec unchanged"
check "no restart" logs_have "Quvenor service restart not required."
check "service still active" node systemctl is-active quvenor.service

echo "== upgrade to 2.6.0"
start "upgrade start-up" upgrade "$REG:2.6.0"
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
