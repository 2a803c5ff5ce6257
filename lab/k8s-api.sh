#!/usr/bin/env bash
# The fake Kubernetes API server for the lab node: it listens on the node's
# loopback (the monitor shares the node's network namespace, which has no
# other interface) and holds the node "qvlab-node" and the monitor's pod.
#   k8s-api.sh up <build-dir> [monitor-image]   start it with a fresh store
#   k8s-api.sh down                             stop it
#   k8s-api.sh api METHOD PATH [MERGE-PATCH]    a request, as the cluster admin
#   k8s-api.sh label KEY VALUE|null             set or remove a node label
#   k8s-api.sh rbac-check                       every request of the monitor is allowed
#                                               by deploy/qv-oci-mon.yaml
#   k8s-api.sh docker-args                      `docker run` arguments that make a
#                                               container the monitor's pod
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
K8S=$LAB/k8s
NS=qvn
POD=qv-oci-mon-lab
node_net() { echo "/proc/$(dk inspect -f '{{.State.Pid}}' qvlab-node)/ns/net"; }

down() {
  if [ -f "$K8S/pid" ]; then kill "$(cat "$K8S/pid")" 2>/dev/null || true; fi
  rm -f "$K8S/pid"
}
api() {
  nsenter --net="$(node_net)" curl -s --cacert "$K8S/ca.crt" -H "Authorization: Bearer $(cat "$K8S/token")" \
    -X "$1" -H 'Content-Type: application/merge-patch+json' ${3:+-d "$3"} "https://127.0.0.1:6443$2?qvlab-admin=1"
}

up() {
  local build=$1 image=${2:-qvlab-debsys:1}
  down
  mkdir -p "$K8S"
  chmod 0700 "$K8S"
  # A fresh bearer token per run; the monitor reads it from its kubeconfig.
  head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$K8S/token"
  cat >"$K8S/seed.json" <<JSON
{"items": [
 {"apiVersion": "v1", "kind": "Node", "metadata": {"name": "qvlab-node", "labels": {"kubernetes.io/hostname": "qvlab-node"}},
  "status": {"addresses": [{"type": "Hostname", "address": "qvlab-node"}],
             "nodeInfo": {"osImage": "Debian GNU/Linux 12 (bookworm)", "containerRuntimeVersion": "docker://20.10.24"}}},
 {"apiVersion": "v1", "kind": "Pod", "metadata": {"name": "$POD", "namespace": "$NS", "labels": {"name": "quvenor", "app.kubernetes.io/name": "qv-oci-mon"}},
  "spec": {"nodeName": "qvlab-node", "hostNetwork": true,
           "containers": [{"name": "quvenor", "image": "$image", "imagePullPolicy": "IfNotPresent"}]}}
]}
JSON
  rm -f "$K8S/kubeconfig" "$K8S/access.log"
  nsenter --net="$(node_net)" setsid "$build/tests/fakes/fake-k8s-api" --dir "$K8S" --port 6443 \
    --token "$(cat "$K8S/token")" --seed "$K8S/seed.json" --access-log "$K8S/access.log" >"$K8S/api.log" 2>&1 9>&- </dev/null &
  echo $! >"$K8S/pid"
  for _ in $(seq 1 100); do [ -s "$K8S/kubeconfig" ] && return 0; sleep 0.1; done
  cat "$K8S/api.log" >&2
  return 1
}

case "${1:-}" in
  up) shift; up "$@" ;;
  down) down ;;
  api) shift; api "$@" ;;
  label)
    v=null; [ "$3" = null ] || v="\"$3\""
    api PATCH /api/v1/nodes/qvlab-node "{\"metadata\":{\"labels\":{\"$2\":$v}}}" >/dev/null ;;
  rbac-check) /usr/bin/python3 "$(dirname "$0")/rbac-check.py" "$K8S/access.log" \
      "$(dirname "$0")/../deploy/qv-oci-mon.yaml" ;;
  docker-args)
    uid=$(api GET "/api/v1/namespaces/$NS/pods/$POD" | jq -r .metadata.uid)
    # As the DaemonSet does: QV_NAMESPACE is the pod's own namespace, and
    # NODE_NAME its spec.nodeName.
    echo "-v $K8S:/var/lib/qvlab-k8s:ro -e KUBECONFIG=/var/lib/qvlab-k8s/kubeconfig -e QV_NAMESPACE=$NS" \
      "-e NODE_NAME=$(api GET "/api/v1/namespaces/$NS/pods/$POD" | jq -r .spec.nodeName)" \
      "--label io.kubernetes.pod.uid=$uid --label io.kubernetes.pod.namespace=$NS" ;;
  *) sed -n '2,13p' "$0" >&2; exit 2 ;;
esac
