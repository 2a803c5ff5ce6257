#!/usr/bin/env bash
# The monitor at work on a node lab on this machine: it installs what it
# needs, builds the programs and the monitor image, starts the lab (dockerd,
# a registry on 127.0.0.1:5000, a "host" container with systemd as PID 1 and
# the fake Kubernetes API server holding that node and the monitor's pod),
# pushes a test product image and runs the monitor as a privileged container
# on the node's network with the node's product directories, much as its
# DaemonSet would (deploy/qv-oci-mon.yaml), except that it shares the node's
# PID namespace, has no probes, reads the fake API server's kubeconfig and
# has the Docker socket mounted at its own path. It ends when the product is
# installed, the service active and /health answers 200.
#   scripts/demo.sh          run the demo (the monitor keeps running)
#   scripts/demo.sh stop     stop and remove everything the demo started
# QV_DEMO_BUILD=<dir> skips the package install and the build (for the tests).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
LAB=${QVLAB_DIR:-/tmp/qvlab}
SOCK=$LAB/dock/docker.sock
MON=qvlab-demo-mon
PRODUCT=127.0.0.1:5000/qvtest/qv-enterprise:2.5.0
step() { echo "== $(date +%H:%M:%S) $*"; }
dk() { /usr/bin/docker -H "unix://$SOCK" "$@"; }
node() { dk exec qvlab-node "$@"; }

if [ "${1:-}" = stop ]; then
  step "stopping the demo"
  [ -S "$SOCK" ] && dk rm -f "$MON" >/dev/null 2>&1 || true
  lab/k8s-api.sh down
  lab/lab.sh down all
  step "stopped: monitor, fake API server, node, registry and dockerd are gone"
  exit 0
fi

if [ -n "${QV_DEMO_BUILD:-}" ]; then
  build=$(cd "$QV_DEMO_BUILD" && pwd)
else
  step "installing the Debian packages (once)"
  bash scripts/install-deps.sh
  step "building qv-oci-mon, qv-log-tail and the fake API server"
  build=$top/build
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=ON >/dev/null
  ninja -C build qv-oci-mon qv-log-tail fake-k8s-api
fi

step "starting the node lab: dockerd, registry, the node host with systemd"
lab/lab.sh up dockerd registry node
step "building the monitor image"
image=$(scripts/build-image.sh "$build" qv-oci-mon:lab)
step "pushing the test product $PRODUCT"
lab/product/build.sh 2.5.0 >/dev/null
step "starting the fake Kubernetes API server with node qvlab-node and the monitor's pod"
lab/k8s-api.sh up "$build" "$image"

# One run at a time on the node (the end-to-end tests share it).
exec 9>"$LAB/node.lock"
flock -w 1800 9
# A node without the product, as on a fresh cluster node.
dk rm -f "$MON" >/dev/null 2>&1 || true
node systemctl stop quvenor.service >/dev/null 2>&1 || true
node systemctl disable quvenor.service >/dev/null 2>&1 || true
rm -rf "$LAB/node/opt-qvn"/* "$LAB/node/opt-qvn"/.??* "$LAB/node/systemd-system/quvenor.service"
node systemctl daemon-reload

step "running the monitor ($image) privileged on the node's network and processes (a pod has its own PID namespace)"
QVLAB_MON_NAME=$MON QVLAB_MON_IMAGE=$image QVLAB_MON_DOCKER_ARGS=$(lab/k8s-api.sh docker-args) \
  lab/run-monitor.sh "$build" "$PRODUCT" -x kubernetes >/dev/null
shown=0
for _ in $(seq 1 900); do
  out=$(dk logs "$MON" 2>&1 || true)
  new=$(printf '%s\n' "$out" | wc -l)
  if [ "$new" -gt "$shown" ]; then
    printf '%s\n' "$out" | sed -n "$((shown + 1)),${new}p" | grep -E 'level=(info|warning|error)' | cut -c1-220 || true
    shown=$new
  fi
  grep -qF 'MAIN exiting' <<<"$out" && break
  [ "$(dk inspect -f '{{.State.Running}}' "$MON")" = true ] || { step "the monitor stopped"; exit 1; }
  sleep 0.3
done
grep -qF 'MAIN exiting' <<<"$(dk logs "$MON" 2>&1)" || { step "the monitor did not finish its start-up"; exit 1; }

health() {
  nsenter --net="/proc/$(dk inspect -f '{{.State.Pid}}' qvlab-node)/ns/net" \
    curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:9015/health || true
}
code=000
for _ in $(seq 1 100); do code=$(health); [ "$code" = 200 ] && break; sleep 0.2; done
step "the node"
echo "   installed build:  $(cat "$LAB/node/opt-qvn/oci/rootfs/.qv_version")"
echo "   unit file:        $(node systemctl is-enabled quvenor.service 2>&1)"
echo "   service:          $(node systemctl is-active quvenor.service 2>&1)"
echo "   monitor /health:  $code"
[ "$code" = 200 ] && node systemctl is-active quvenor.service >/dev/null || exit 1
step "done; the monitor keeps watching the node (docker -H unix://$SOCK logs -f $MON);"
echo "   label the node with: lab/k8s-api.sh label qv/service restart"
echo "   stop everything with: scripts/demo.sh stop"
