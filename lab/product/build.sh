#!/usr/bin/env bash
# Builds the test product image in a given version and pushes it to the lab
# registry: 127.0.0.1:5000/qvtest/qv-enterprise:<version>.
#   lab/product/build.sh <version> [tag]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
version=$1
tag=${2:-$version}
sock=${QVLAB_DIR:-/tmp/qvlab}/dock/docker.sock
dk() { /usr/bin/docker -H "unix://$sock" "$@"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{bin,etc,tmp,proc,sys,dev,opt/qvn}
cp /bin/busybox "$work/bin/busybox"
for a in sh cp cat echo mkdir ls; do ln -s busybox "$work/bin/$a"; done
echo 'root:x:0:0:root:/root:/bin/sh' > "$work/etc/passwd"
p=$work/payload
mkdir -p "$p/bin" "$p/oci/rootfs/usr/local/bin" "$p/oci/rootfs/www/v1/cluster"
cp "$here"/payload/bin/* "$p/bin/"
cp /bin/busybox "$p/bin/busybox"
chmod 0755 "$p"/bin/*
printf '%s\n' "$version" > "$p/oci/rootfs/.qv_version"
# The programs carry the version too, so a mix of two builds shows.
printf '%s\n' "$version" > "$p/bin/.build"
for f in qv qvexec qv-storage; do printf '#!/bin/sh\necho %s %s\n' "$f" "$version" > "$p/oci/rootfs/usr/local/bin/$f"; done
chmod 0755 "$p"/oci/rootfs/usr/local/bin/*
echo "healthy build $version" > "$p/oci/rootfs/www/v1/cluster/nodehealth"
install -m 0755 "$here/runc-entry-point.sh" "$work/runc-entry-point.sh"
ref=127.0.0.1:5000/qvtest/qv-enterprise:$tag
tar -C "$work" -c . | dk import -c 'ENTRYPOINT ["/runc-entry-point.sh"]' -c 'ENV PATH=/bin' - "$ref" >/dev/null
dk push "$ref" >/dev/null
echo "$ref"
