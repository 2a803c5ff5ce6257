#!/usr/bin/env bash
# End-to-end runs of the node-label watcher: the monitor runs under
# "-x kubernetes" on the lab node against the fake API server, which holds the
# node and the monitor's pod; the run steers the service through the labels
# "qv/service" and "qv/enabled" the way a cluster administrator would.
#   lab/e2e-labels.sh <build-dir>
. "$(dirname "$0")/e2e-lib.sh"

"$here/lab.sh" up dockerd registry node >/dev/null
"$here/product/build.sh" 2.5.0 >/dev/null

K8S=$LAB/k8s
cleanup() { dk logs "$MON" >"$K8S/monitor.log" 2>&1; dk rm -f "$MON" >/dev/null 2>&1; "$here/k8s-api.sh" down; }
trap cleanup EXIT
"$here/k8s-api.sh" up "$build" || { echo "FAIL - fake API server"; exit 1; }

api() { "$here/k8s-api.sh" api "$@"; }
label() { "$here/k8s-api.sh" label "$@"; }
label_of() { api GET /api/v1/nodes/qvlab-node | jq -r --arg k "$1" '.metadata.labels[$k] // "<none>"'; }
# A change of the node that touches no label of ours.
touch_node() { api PATCH /api/v1/nodes/qvlab-node "{\"metadata\":{\"annotations\":{\"qvlab/touch\":\"$RANDOM\"}}}" >/dev/null; }
active() { node systemctl is-active quvenor.service; }
inactive() { ! node systemctl is-active quvenor.service; }
main_pid() { node systemctl show -p MainPID --value quvenor.service; }
count_log() { dk logs "$MON" 2>&1 | grep -cF -- "$1"; }
log_count_is() { [ "$(count_log "$1")" = "$2" ]; }
label_is() { [ "$(label_of "$1")" = "$2" ]; }

export QVLAB_MON_DOCKER_ARGS=$("$here/k8s-api.sh" docker-args)

echo "== clean node"
clean_node

echo "== first install under kubernetes"
if run_monitor "$REG:2.5.0" -x kubernetes --debug; then ok "start-up ended"; else bad "start-up"; dk logs "$MON" 2>&1 | tail -30; fi
check "own pod found" logs_have "Detected imagePullPolicy IfNotPresent"
check "node watcher active" logs_have "Activating node-watcher"
# NODE_NAME is set as the DaemonSet sets it: the node is read by name, never
# looked for in the node list.
check "node read by NODE_NAME, no node list" sh -c "grep -q '^GET /api/v1/nodes/qvlab-node ' '$K8S/access.log' && ! grep -q '^GET /api/v1/nodes \$' '$K8S/access.log'"
check "service active" active

echo "== qv/service=stop, then another change, then start"
label qv/service stop
check "service stopped by the label" wait_for 30 inactive
touch_node
check "the repeat is ignored" wait_log 10 "> Ignoring REPEATED service-request for stop"
check "still stopped" inactive
[ "$(count_log 'REQ> Initiating STOP')" = 1 ] && ok "stop carried out once" || bad "stop carried out $(count_log 'REQ> Initiating STOP') times"
label qv/service start
check "service started by the label" wait_for 30 active

echo "== qv/service=restart"
before=$(main_pid)
label qv/service restart
check "restart carried out" wait_log 30 "REQ< Operation RESTART on"
check "the restart label is removed" wait_for 10 label_is qv/service "<none>"
after=$(main_pid)
[ -n "$after" ] && [ "$after" != 0 ] && [ "$after" != "$before" ] && ok "service restarted (pid $before -> $after)" \
  || bad "service not restarted (pid $before -> $after)"
label qv/service restart
check "a second restart label restarts again" wait_for 30 log_count_is 'REQ< Operation RESTART on' 2

echo "== qv/enabled=false, then removed"
label qv/enabled false
check "disable warns and keeps the install" wait_log 30 "set directly, not removing the OCI install"
check "build kept" test -f "$NODE/opt-qvn/oci/rootfs/.qv_version"
label qv/enabled null
check "re-enable runs the install decision" wait_log 30 "Requested QV-enablement via labels"
check "install decision ran again" wait_for 60 log_count_is 'runC spec unchanged' 1
check "service active after re-enable" wait_for 30 active
for _ in $(seq 1 50); do [ "$(health)" = 200 ] && break; sleep 0.2; done
[ "$(health)" = 200 ] && ok "/health 200 after re-enable" || bad "/health answered $(health) after re-enable"

echo "== qv/enabled=remove"
label qv/enabled remove
check "uninstall ran" wait_log 60 "Removing Quvenor service bind-mount (if any) and uninstall"
check "label reads false afterwards" wait_for 30 label_is qv/enabled false
check "service stopped" inactive
check "unit file removed" wait_for 10 test ! -e "$NODE/systemd-system/quvenor.service"
check "unit disabled" wait_for 10 sh -c "! /usr/bin/docker -H unix://$SOCK exec qvlab-node systemctl is-enabled quvenor.service"

echo "== a node disabled at start-up"
if run_monitor "$REG:2.5.0" -x kubernetes --debug; then ok "start-up ended"; else bad "start-up on a disabled node"; fi
check "Uninstall done - MAIN exiting" logs_have "Uninstall done - MAIN exiting"
check "no service started" inactive
check "no install on a disabled node" test ! -e "$NODE/systemd-system/quvenor.service"

echo "== the cluster account"
if "$here/k8s-api.sh" rbac-check >"$K8S/rbac.txt"; then ok "every request of the monitor is allowed by deploy/qv-oci-mon.yaml"
else bad "requests outside the DaemonSet's roles"; fi
sed 's/^/     /' "$K8S/rbac.txt"

echo "== $fails failure(s)"
[ $fails -eq 0 ]
