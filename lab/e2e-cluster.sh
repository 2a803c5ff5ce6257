#!/usr/bin/env bash
# End-to-end run of the monitor the way operators run it: the DaemonSet from
# deploy/ (the lab overlay of its kustomize base) applied with kubectl to the
# lab's one-node cluster, where the DaemonSet controller, the scheduler and a
# kubelet over containerd's CRI run it. Checked through kubectl and the API
# only, plus what the node shows: install, events, probes, the status
# listener, label steering, a rolling update, a pod replacement, the audit log.
#   lab/e2e-cluster.sh <build-dir>
# Leaves the cluster up, without the monitor's namespace, service or build.
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
top=$(cd "$here/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
wait_step_ms=500
. "$here/lib.sh"

cluster_session dockerd registry prometheus cluster
knode() { dk exec "$QVLAB_KNODE" "$@"; }
NODEDIR=$LAB/cluster/node
NS=qvn
OVERLAY=$here/k8s/overlay
MONREF=127.0.0.1:5000/qvn/qv-oci-mon:lab
PRODUCT=127.0.0.1:5000/qvtest/qv-enterprise
OUT=$LAB/cluster/e2e
mkdir -p "$OUT"

"$here/product/build.sh" 2.5.0 >/dev/null || { echo "FAIL - test product"; exit 1; }
"$here/product/build.sh" 2.6.0 >/dev/null || { echo "FAIL - test product"; exit 1; }
img=$("$top/scripts/build-image.sh" "$build") || { echo "FAIL - monitor image"; exit 1; }
# What a scanner and an operator read of the image: its tag and OCI labels,
# and its package records taken out of the image itself.
tag=$("$top/scripts/build-image.sh" --tag "$build")
label_of() { dk image inspect -f "{{index .Config.Labels \"org.opencontainers.image.$1\"}}" "$img"; }
image_labels() {
  [ "$img" = "qv-oci-mon:$tag" ] && [ "$(label_of version)" = "$tag" ] &&
    [ "$(label_of revision)" = "$(git -C "$top" rev-parse HEAD)" ] && [ -n "$(label_of source)" ] &&
    [[ $(label_of created) =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z$ ]]
}
image_packages() {
  local d id rc=1
  d=$(mktemp -d)
  id=$(dk create "$img") && dk export "$id" | tar -C "$d" -x && dk rm "$id" >/dev/null &&
    dpkg-query --admindir="$d/var/lib/dpkg" -W libssl3 libsystemd0 &&
    # libcurl: Debian's shared package, or the source of the static one.
    grep -E '^(libcurl4 [^ ]+ amd64|curl [^ ]+ source)$' "$d/usr/share/qv-oci-mon/packages.txt" >/dev/null && rc=0
  rm -rf "$d"
  return $rc
}
check "monitor image $img carries its version, revision, source and creation labels" image_labels
check "monitor image records libssl3, libsystemd0 and its libcurl" image_packages
dk tag "$img" "$MONREF" && dk push "$MONREF" >/dev/null || { echo "FAIL - monitor image push"; exit 1; }

pods() { kc -n $NS get pods -l app.kubernetes.io/name=qv-oci-mon -o jsonpath='{range .items[*]}{.metadata.name}{"\n"}{end}' 2>/dev/null; }
cur_pod() { pods | head -1; }
pod_field() { kc -n $NS get pod "$1" -o jsonpath="$2" 2>/dev/null; }
ready() { [ "$(pod_field "$(cur_pod)" '{.status.containerStatuses[0].ready}')" = true ]; }
restarts() { pod_field "$(cur_pod)" '{.status.containerStatuses[0].restartCount}'; }
mon_logs() { kc -n $NS logs "$(cur_pod)" 2>/dev/null; }
# Read whole first: grep -q leaving early would end kubectl by SIGPIPE, which
# pipefail turns into a miss.
logs_have() { local out; out=$(mon_logs); grep -qF -- "$1" <<<"$out"; }
active() { knode systemctl is-active -q quvenor.service; }
inactive() { ! active; }
version_is() { grep -qx "$1" "$NODEDIR/opt-qvn/oci/rootfs/.qv_version" 2>/dev/null; }
label() { kc label node "$QVLAB_KNODE" --overwrite "$@" >/dev/null; }
unlabel() { kc label node "$QVLAB_KNODE" "$@" >/dev/null 2>&1; }
# An answer of the node's listeners, from this machine (the status listener
# on the node's address) or inside the node (loopback).
code_at() { curl -s -o /dev/null -m 5 -w '%{http_code}' "$1"; }
code_in_node() { nsenter --net="/proc/$(dk inspect -f '{{.State.Pid}}' "$QVLAB_KNODE")/ns/net" \
  curl -s -o /dev/null -m 5 -w '%{http_code}' "$1"; }
STATUS=http://$QVLAB_KNODE_IP:9016
prom_is() { # query, want
  local got
  got=$(curl -sf "http://127.0.0.1:19090/api/v1/query" --data-urlencode "query=$1" | jq -r '.data.result[0].value[1] // empty')
  [ "$got" = "$2" ]
}

# The node's containerd, from this machine (its socket is in the node's /run).
knode_ctr() { ctr -a "/proc/$(dk inspect -f '{{.State.Pid}}' "$QVLAB_KNODE")/root/run/containerd/containerd.sock" \
  -n k8s.io "$@"; }

# No monitor, service or build on the node, and none of our labels; the
# monitor image is pulled afresh (the pods ask IfNotPresent of a tag that
# each run pushes anew).
clean() {
  kc delete namespace $NS --ignore-not-found --wait=true --timeout=120s >/dev/null 2>&1
  unlabel qv/service- qv/enabled-
  knode systemctl disable --now quvenor.service >/dev/null 2>&1
  rm -rf "$NODEDIR/opt-qvn"/* "$NODEDIR/opt-qvn"/.??* "$NODEDIR/etc-qvn"/*
  # The product's configuration as a node has it (the test product writes
  # none; without it every monitor start restarts the service).
  echo '{}' >"$NODEDIR/etc-qvn/config.json"
  knode rm -f /etc/systemd/system/quvenor.service
  knode systemctl daemon-reload
  knode_ctr images rm "$MONREF" >/dev/null 2>&1
}
keep_logs() { mon_logs >"$OUT/$1.log" 2>&1; kc -n $NS get events -o wide >"$OUT/events.txt" 2>&1; }
trap 'keep_logs last; clean' EXIT
trap "exit 1" INT TERM

echo "== clean cluster node"
clean
audit_from=$(wc -l <"$QVLAB_AUDIT_LOG" 2>/dev/null || echo 0)

echo "== the manifest"
check "deploy/qv-oci-mon.yaml is the base's rendering" "$top/scripts/render-manifest.sh" --check
check "lab overlay renders" kc kustomize "$OVERLAY"

echo "== kubectl apply -k"
# The namespace and the registry's pull secret first, so the pods find it.
kc create namespace $NS >/dev/null
kc -n $NS create secret docker-registry qvlab-registry --docker-server=127.0.0.1:5000 \
  --docker-username=qvlab --docker-password=unused >/dev/null
kc apply -k "$OVERLAY" >"$OUT/apply.log" 2>&1 || { bad "kubectl apply -k"; cat "$OUT/apply.log"; }
check "pod scheduled and Running" wait_for 180 sh -c "[ \"\$('$QVLAB_KUBECTL' --kubeconfig '$QVLAB_KUBECONFIG' -n $NS get pods -l app.kubernetes.io/name=qv-oci-mon -o jsonpath='{.items[0].status.phase}')\" = Running ]"
check "pod Ready" wait_for 300 ready
check "product installed" wait_for 60 version_is 2.5.0
check "service active" active
check "node found by NODE_NAME" logs_have "$QVLAB_KNODE"
check "own container found through the runtime" logs_have "Detected imagePullPolicy"
check "an alert became an event" wait_for 60 sh -c "'$QVLAB_KUBECTL' --kubeconfig '$QVLAB_KUBECONFIG' -n $NS get events -o jsonpath='{.items[*].reason}' | grep -q QuvenorMonitor"
keep_logs install

echo "== listeners"
check "status listener: /metrics on the node's address" test "$(code_at $STATUS/metrics)" = 200
check "status listener: /livez" test "$(code_at $STATUS/livez)" = 200
check "status listener: /readyz" test "$(code_at $STATUS/readyz)" = 200
check "status listener: no /service/" test "$(code_at $STATUS/service/status)" = 404
check "status listener: no /images/" test "$(code_at $STATUS/images/)" = 404
check "REST port not on the node's address" test "$(code_at http://$QVLAB_KNODE_IP:9015/health)" = 000
check "REST port on loopback: /images/json" test "$(code_in_node http://127.0.0.1:9015/images/json)" = 200
check "prometheus scrapes the node's address" wait_for 30 prom_is 'up{job="qv-oci-mon-cluster"}' 1
check "prometheus: service active gauge" wait_for 60 prom_is 'qv_oci_mon_service_active{job="qv-oci-mon-cluster"}' 1

# Liveness runs every 5 s in the overlay: three periods with no restart.
steady() { # seconds: the pod stays Running and Ready with the same restart count
  local r0; r0=$(restarts)
  sleep "$1"
  [ "$(restarts)" = "$r0" ] && ready
}

echo "== qv/service=stop, then start"
r0=$(restarts)
label qv/service=stop
check "service stopped" wait_for 60 inactive
check "no restart over three liveness periods, still Ready" steady 20
label qv/service=start
check "service started again" wait_for 60 active
check "no restart" test "$(restarts)" = "$r0"

echo "== qv/enabled=false, then true"
# Set by hand, "false" only draws a warning: the install and the service stay.
label qv/enabled=false
check "disable set by hand warns and keeps the install" wait_for 30 logs_have "set directly, not removing the OCI install"
check "no restart over three liveness periods, still Ready" steady 20
check "build kept" version_is 2.5.0
label qv/enabled=true
check "re-enable runs the install decision" wait_for 30 logs_have "Requested QV-enablement via labels"
check "service active" wait_for 90 active
check "pod Ready" wait_for 60 ready
check "no restart" test "$(restarts)" = "$r0"
unlabel qv/service- qv/enabled-

# The service's main process and the time it last became active: the same
# before and after means it ran throughout.
service_run() { knode systemctl show -p MainPID -p ActiveEnterTimestampMonotonic --value quvenor.service | tr '\n' ' '; }

echo "== kubectl delete pod"
old=$(cur_pod)
run0=$(service_run)
cid=$(pod_field "$old" '{.status.containerStatuses[0].containerID}')
cid=${cid#containerd://}
# The monitor's end as containerd records it. Not the pod's status: the
# kubelet (1.20) may remove the exited container before it reads its exit
# code, and then reports only "ContainerStatusUnknown".
knode_ctr events >"$OUT/delete.events" 2>&1 9>&- &
ctrevents=$!
# The old pod's log up to its end: what the monitor did with the SIGTERM.
kc -n $NS logs -f "$old" >"$OUT/deleted.log" 2>&1 9>&- &
podlog=$!
sleep 0.5 # both streams attached before the delete
t0=$(date +%s.%N)
kc -n $NS delete pod "$old" --wait=true --timeout=120s >/dev/null 2>&1
t1=$(date +%s.%N)
check "a new pod replaces it" wait_for 120 sh -c "p=\$('$QVLAB_KUBECTL' --kubeconfig '$QVLAB_KUBECONFIG' -n $NS get pods -l app.kubernetes.io/name=qv-oci-mon -o name); [ -n \"\$p\" ] && [ \"\$p\" != pod/$old ]"
check "new pod Ready" wait_for 180 ready
t2=$(date +%s.%N)
kill $ctrevents $podlog 2>/dev/null; wait $ctrevents $podlog 2>/dev/null
keep_logs replaced
# The init process's exit: its id is the container's (a zero status is left
# out of the event).
ended=$(awk '$6 == "/tasks/exit" { $1 = $2 = $3 = $4 = $5 = $6 = ""; print }' "$OUT/delete.events" |
  jq -r --arg c "$cid" 'select(.container_id == $c and .id == $c) | "\(.exit_status // 0) \(.exited_at)"' | tail -1)
code=${ended%% *} finished=${ended#* }
[ -n "$ended" ] || code=none finished=
took=-1
[ -n "$finished" ] && took=$(awk -v a="$t0" -v b="$(date -d "$finished" +%s.%N)" 'BEGIN { printf "%.1f", b - a }')
echo "   (the monitor ended ${took} s after the delete, status $code; the pod object was gone after" \
  "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s, its replacement Ready after" \
  "$(awk -v a="$t0" -v b="$t2" 'BEGIN { printf "%.1f", b - a }') s)"
check "the monitor logged its SIGTERM" grep -qF "Received signal SIGTERM, exiting" "$OUT/deleted.log"
check "the monitor ended with status 0 on SIGTERM" test "$code" = 0
check "the monitor ended within 5 s of its SIGTERM" awk -v t="$took" 'BEGIN { exit !(t >= 0 && t <= 5) }'
run1=$(service_run)
echo "   (service main pid and start before: $run0; after: $run1)"
check "service ran throughout (same process, never restarted)" test "$run0" = "$run1"
check "service active" active

echo "== rolling update to 2.6.0, pinned by digest"
# Operators pin what runs: the product named by its manifest's digest alone,
# as the registry reports it, so the tag may move without changing the node.
digest=$(curl -sfI -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' \
  "http://127.0.0.1:5000/v2/qvtest/qv-enterprise/manifests/2.6.0" | tr -d '\r' |
  awk 'tolower($1) == "docker-content-digest:" { print $2 }')
check "registry reports the digest of 2.6.0" grep -qE '^sha256:[0-9a-f]{64}$' <<<"$digest"
PINNED=$PRODUCT@$digest
# Moving the tag afterwards must not change what the pinned node gets.
"$here/product/build.sh" 2.6.1 2.6.0 >/dev/null || { echo "FAIL - test product 2.6.1"; exit 1; }
old=$(cur_pod)
kc -n $NS set env daemonset/qv-oci-mon QV_IMAGE="$PINNED" >/dev/null
check "old pod gone" wait_for 120 sh -c "! '$QVLAB_KUBECTL' --kubeconfig '$QVLAB_KUBECONFIG' -n $NS get pod $old >/dev/null 2>&1"
check "product upgraded by the new pod" wait_for 300 version_is 2.6.0
check "new pod Ready" wait_for 180 ready
check "service active after the upgrade" active
check "the new pod's monitor installed the product by its digest" logs_have "$digest"
keep_logs upgrade
# Put the tag back where the other runs expect it.
"$here/product/build.sh" 2.6.0 >/dev/null || { echo "FAIL - test product"; exit 1; }

echo "== audit log"
denied=$(tail -n +"$((audit_from + 1))" "$QVLAB_AUDIT_LOG" |
  jq -c 'select(.user.username == "system:serviceaccount:qvn:qv-oci-mon" and .responseStatus.code == 403)
         | {verb, uri: .requestURI}' 2>/dev/null)
if [ -z "$denied" ]; then ok "no request of the monitor's account denied"; else bad "denied: $denied"; fi
check "the monitor's account made requests" grep -q "system:serviceaccount:qvn:qv-oci-mon" "$QVLAB_AUDIT_LOG"

echo "== the monitor's memory after the install"
# The running pod's monitor, read in the node: its resident size 5 s after
# the end of its start-up (its runtime helper idle by then), and whether a
# helper or the gRPC libraries are left in it; kept in $OUT/memory.txt.
mon_memory() {
  local cid pid status maps
  wait_for 60 logs_have "MAIN exiting" || return 1
  sleep 5
  cid=$(pod_field "$(cur_pod)" '{.status.containerStatuses[0].containerID}')
  pid=$(knode_ctr tasks ls 2>/dev/null | awk -v id="${cid#containerd://}" '$1 == id {print $2}')
  [ -n "$pid" ] && status=$(knode cat "/proc/$pid/status") && maps=$(knode cat "/proc/$pid/maps") || return 1
  echo "   (monitor pid $pid in the node: VmRSS $(awk '/^VmRSS:/ {printf "%.1f MB", $2 / 1024}' <<<"$status")," \
    "VmHWM $(awk '/^VmHWM:/ {printf "%.1f MB", $2 / 1024}' <<<"$status"), $(awk '/^Threads:/ {print $2}' <<<"$status") threads," \
    "gRPC libraries mapped: $(grep -c 'libgrpc' <<<"$maps"), runtime helpers: $(knode pgrep -P "$pid" -f -- --qv-runtime-helper | wc -l))" \
    >"$OUT/memory.txt"
}
rm -f "$OUT/memory.txt"
# check keeps a step's output to itself: the figures are printed after it.
check "the monitor's resident size read on the node" mon_memory
cat "$OUT/memory.txt" 2>/dev/null

[ $fails -eq 0 ] || echo "(monitor output and events: $OUT)"
echo "== $fails failure(s)"
[ $fails -eq 0 ]
