#!/usr/bin/env bash
# Builds the monitor image in a Docker daemon (the lab's by default):
#   scripts/build-image.sh <build-dir> [image-ref]
# The base is a minimal Debian 12 rootfs made with debootstrap from the
# machine's apt mirror and cached under /var/cache/qvlab; it holds exactly the
# packages that the two programs' shared libraries come from, plus nsenter
# (util-linux), rsync, ca-certificates and libsystemd0.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
ref=${2:-qv-oci-mon:lab}
SOCK=${QVLAB_DIR:-/tmp/qvlab}/dock/docker.sock
DOCKER_HOST=${DOCKER_HOST:-unix://$SOCK}
CACHE=${QVLAB_CACHE:-/var/cache/qvlab}
dk() { /usr/bin/docker -H "$DOCKER_HOST" "$@"; }
say() { echo "build-image: $*" >&2; }

# The package of each shared library the programs load (merged /usr: dpkg
# may know a file under /lib or under /usr/lib).
pkg_of() {
  local f=$1 c p
  for c in "$f" "${f#/usr}" "/usr$f" "$(readlink -f "$f")" "$(readlink -f "$f" | sed 's|^/usr||')"; do
    p=$(dpkg -S "$c" 2>/dev/null | head -1 | cut -d: -f1) && [ -n "$p" ] && { echo "$p"; return 0; }
  done
  say "no package holds $f"; return 1
}
pkgs=$(for b in "$build/qv-oci-mon" "$build/qv-log-tail"; do ldd "$b" | awk '/=>/ {print $3}'; done | sort -u |
  while read -r f; do pkg_of "$f"; done | sort -u)
pkgs=$(printf '%s\n' $pkgs util-linux rsync ca-certificates libsystemd0 | sort -u | paste -sd, -)
tag=$(printf '%s' "$pkgs" | sha256sum | cut -c1-12)
base=qv-oci-mon-base:$tag

if ! dk image inspect "$base" >/dev/null 2>&1; then
  mkdir -p "$CACHE"
  tarball=$CACHE/monbase-$tag.tar
  if [ ! -f "$tarball" ]; then
    mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
    [ -n "$mirror" ] || mirror=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
    root=$CACHE/monbase-rootfs
    rm -rf "$root"
    say "debootstrap of the base rootfs (a minute or two, cached in $tarball)"
    debootstrap --variant=minbase --include="$pkgs" bookworm "$root" "${mirror:-http://deb.debian.org/debian}" \
      >"$CACHE/monbase-debootstrap.log" 2>&1 || { tail -20 "$CACHE/monbase-debootstrap.log" >&2; exit 1; }
    # No package caches or lists in the image.
    rm -rf "$root"/var/cache/apt/* "$root"/var/lib/apt/lists/* "$root"/usr/share/doc/* "$root"/usr/share/man/*
    tar -C "$root" -cf "$tarball.part" . && mv "$tarball.part" "$tarball"
    rm -rf "$root"
  fi
  say "importing $base"
  dk import "$tarball" "$base" >/dev/null
fi

ctx=$(mktemp -d)
trap 'rm -rf "$ctx"' EXIT
cp "$top/deploy/Dockerfile" "$ctx/"
strip -o "$ctx/qv-oci-mon" "$build/qv-oci-mon"
strip -o "$ctx/qv-log-tail" "$build/qv-log-tail"
say "building $ref"
dk build -q --build-arg BASE="$base" -t "$ref" "$ctx" >/dev/null
echo "$ref"
