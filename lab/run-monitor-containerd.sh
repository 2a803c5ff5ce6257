#!/usr/bin/env bash
# Runs the built monitor under the lab's standalone containerd the way its
# DaemonSet would on a containerd node: a privileged container in the
# namespace "k8s.io" sharing the network and process namespaces of the lab's
# node host, with the node's product directories, containerd's socket at
# "/run/containerd/containerd.sock" and the host's FIFO directory mounted.
#   lab/run-monitor-containerd.sh <build-dir> <image-ref> [monitor options...]
# Prints the monitor container's ID; its output goes to $QVLAB_DIR/ctd-mon/<ID>.log.
# The container ID is 64 hex digits: the monitor finds itself by it in its
# cgroup paths. The monitor pulls from the registry itself, from inside the
# node's network: lab/e2e-containerd.sh carries the registry's port there
# (lab/netns-forward.py).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd); shift
image=$1; shift
. "$here/lib.sh"
CSOCK=$LAB/ctd/containerd.sock
NODE=$LAB/node
MON=$LAB/ctd-mon
NAME=${QVLAB_CTD_MON_NAME:-qvlab-mon-ctd}
ID=$(printf '%s' "$NAME" | sha256sum | cut -d' ' -f1)
BASE=docker.io/library/qvlab-debsys:1
c() { ctr -a "$CSOCK" -n k8s.io "$@"; }

"$here/lab.sh" up dockerd registry node >/dev/null
"$here/containerd.sh" up >/dev/null
mkdir -p "$MON" /run/containerd/fifo

# The monitor's base image: the node's Debian root file system; with
# QVLAB_MON_IMAGE (made by scripts/build-image.sh) the monitor's own image.
if [ -n "${QVLAB_MON_IMAGE:-}" ]; then
  BASE=docker.io/library/$QVLAB_MON_IMAGE
  dk save "$QVLAB_MON_IMAGE" | c images import - >/dev/null
elif ! c images ls -q | grep -qx "$BASE"; then
  dk save qvlab-debsys:1 | c images import - >/dev/null
fi

# The previous monitor container, if any.
c tasks kill -a -s SIGKILL "$ID" >/dev/null 2>&1 || true
for _ in $(seq 1 50); do
  c tasks delete "$ID" >/dev/null 2>&1 && break
  c tasks ls -q 2>/dev/null | grep -qx "$ID" || break
  sleep 0.1
done
c containers delete "$ID" >/dev/null 2>&1 || true

nodepid=$(dk inspect -f '{{.State.Pid}}' qvlab-node)
rm -f "$MON/$ID.log"
mounts=()
bind() { mounts+=(--mount "type=bind,src=$1,dst=$2,options=rbind:${3:-rw}"); }
if [ -z "${QVLAB_MON_IMAGE:-}" ]; then
  bind "$build/qv-oci-mon" /qv-oci-mon ro
  # The containerd and CRI handlers: the module the monitor loads from beside itself.
  bind "$build/qv-oci-mon-ctd.so" /qv-oci-mon-ctd.so ro
  bind "$build/qv-log-tail" /qv-log-tail ro
  bind /usr/lib/x86_64-linux-gnu /usr/lib/x86_64-linux-gnu ro
  bind /usr/bin/rsync /usr/bin/rsync ro
  # A monitor image carries a CA bundle; the lab's Debian base has none
  # (QVLAB_CTD_MON_CA=0 runs the monitor without one).
  [ "${QVLAB_CTD_MON_CA:-1}" = 0 ] || bind /etc/ssl/certs /etc/ssl/certs ro
fi
bind "$NODE/opt-qvn" /opt/qvn
bind "$NODE/etc-qvn" /etc/qvn
bind "$NODE/systemd-system" /etc/systemd/system
bind "$CSOCK" /run/containerd/containerd.sock
# The shim opens the one-shot containers' FIFOs by the monitor's path.
bind /run/containerd/fifo /run/containerd/fifo
envs=(--env "QV_IMAGE=$image")
for v in ${QVLAB_MON_ENV:-}; do envs+=(--env "$v"); done
# On a containerd node the monitor mounts the host's /run/containerd, which
# its mount list leaves out of the product's runc configuration; the lab's socket lives
# elsewhere, so its pieces (and the CA bundle) are left out by option.
ignore=(--mount-add-ignore '^[^:]+:(/run/containerd/|/etc/ssl/certs:)')
c run -d --privileged --allow-new-privs \
  --runc-binary "$LAB/ctd/runc-nosysres" --runc-root "$LAB/ctd/runc" \
  --with-ns "network:/proc/$nodepid/ns/net" --with-ns "pid:/proc/$nodepid/ns/pid" \
  --log-uri "file://$MON/$ID.log" --label "name=$NAME" \
  "${mounts[@]}" "${envs[@]}" \
  "$BASE" "$ID" /bin/sh -c 'mkdir -p /host_proc && mount -t proc proc /host_proc && exec /qv-oci-mon "$@"' \
  /qv-oci-mon "${ignore[@]}" "$@" >/dev/null
echo "$ID"
