#!/usr/bin/env bash
# Runs the built monitor the way its DaemonSet would, against the lab's node
# host: a privileged container sharing the node's network and process
# namespaces (so /host_proc/1 is the node's init), with the node's product
# directories and the Docker socket mounted.
#   lab/run-monitor.sh <build-dir> <image-ref> [monitor options...]
# Prints the monitor container's name; `docker logs` shows its output.
# QVLAB_MON_ENV adds environment entries (NAME=value, blank-separated) and
# QVLAB_MON_DOCKER_ARGS further `docker run` arguments (labels, volumes).
# With QVLAB_MON_IMAGE (made by scripts/build-image.sh) the monitor runs from
# its own image; otherwise the build's programs run in the lab's Debian image.
# With QVLAB_NODE the monitor runs on that node host (lab.sh node-host), in
# the node's own dockerd, instead of on the lab's node.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd); shift
image=$1; shift
. "$here/lib.sh"
SOCK=$LAB/dock/docker.sock
NODE=$LAB/node
HOST=qvlab-node
NAME=${QVLAB_MON_NAME:-qvlab-mon}
if [ -n "${QVLAB_NODE:-}" ]; then
  HOST=$QVLAB_NODE NODE=$LAB/hosts/$QVLAB_NODE
  SOCK=$NODE/dock/docker.sock dk_sock=$NODE/dock/docker.sock
  "$here/lab.sh" up registry >/dev/null
else
  "$here/lab.sh" up dockerd registry node >/dev/null
fi
dk rm -f "$NAME" >/dev/null 2>&1 || true
extra=()
for v in ${QVLAB_MON_ENV:-}; do extra+=(-e "$v"); done
for a in ${QVLAB_MON_DOCKER_ARGS:-}; do extra+=("$a"); done
base=qvlab-debsys:1
progs=(-v "$build/qv-oci-mon:/qv-oci-mon:ro" -v "$build/qv-log-tail:/qv-log-tail:ro"
  -v /usr/lib/x86_64-linux-gnu:/usr/lib/x86_64-linux-gnu:ro -v /usr/bin/rsync:/usr/bin/rsync:ro)
if [ -n "${QVLAB_MON_IMAGE:-}" ]; then base=$QVLAB_MON_IMAGE; progs=(); fi
# The DaemonSet mounts the host's /proc at /host_proc; here the node's
# process namespace is shared, so a fresh proc mount shows the node.
dk run -d --name "$NAME" --privileged \
  --network "container:$HOST" --pid "container:$HOST" \
  "${progs[@]}" \
  -v "$NODE/opt-qvn:/opt/qvn" -v "$NODE/etc-qvn:/etc/qvn" -v "$NODE/systemd-system:/etc/systemd/system" \
  -v "$SOCK:/var/run/docker.sock" \
  -e QV_IMAGE="$image" "${extra[@]}" \
  --entrypoint /bin/sh "$base" \
  -c 'mkdir -p /host_proc && mount -t proc proc /host_proc && exec /qv-oci-mon "$@"' /qv-oci-mon "$@" >/dev/null
echo "$NAME"
