#!/usr/bin/env bash
# Builds the lab cluster's Kubernetes programs offline from Debian 12's own
# kubernetes source package (v1.20.2 with its vendor tree) with Debian's Go 1.19.
# The programs are cached: a later run only checks they are there.
#   k8s-build.sh [out-dir]     (default /var/cache/qvlab/k8s/bin)
set -euo pipefail
CACHE=${QVLAB_CACHE:-/var/cache/qvlab}
OUT=${1:-$CACHE/k8s/bin}
SRC=$CACHE/k8s/src
PROGS="kube-apiserver kube-controller-manager kube-scheduler kubelet kubectl"
say() { echo "k8s-build: $(date +%H:%M:%S) $*" >&2; }

have_all() { for p in $PROGS pause; do [ -x "$OUT/$p" ] || return 1; done; }
if have_all; then say "cached in $OUT"; exit 0; fi

export DEBIAN_FRONTEND=noninteractive
need=""
for p in golang-1.19-go etcd-server golang-github-modern-go-reflect2-dev golang-github-json-iterator-go-dev dpkg-dev rsync; do
  dpkg -s "$p" >/dev/null 2>&1 || need="$need $p"
done
[ -z "$need" ] || apt-get install -y --no-install-recommends $need >/dev/null

mkdir -p "$SRC" "$OUT"
tree=$SRC/kubernetes
if [ ! -f "$tree/.qv-prepared" ]; then
  # deb-src entries derived from the machine's own Debian sources.
  if [ -z "$(apt-cache showsrc kubernetes 2>/dev/null)" ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >/etc/apt/sources.list.d/qvlab-src.sources
    apt-get update >/dev/null
  fi
  say "fetching Debian's kubernetes source package"
  (cd "$SRC" && rm -rf kubernetes kubernetes_* && apt-get source -q --download-only kubernetes >/dev/null &&
    dpkg-source -x kubernetes_*.dsc kubernetes >/dev/null)
  # That vendor tree's reflect2 1.0.1 makes the API server segfault on Go 1.18 and
  # later (first custom-resource create): use the versions Debian packages.
  for d in github.com/modern-go/reflect2 github.com/json-iterator/go; do
    rm -rf "$tree/vendor/$d"
    cp -r "/usr/share/gocode/src/$d" "$tree/vendor/$d"
    rm -rf "$tree/vendor/$d"/*_test.go "$tree/vendor/$d/test" "$tree/vendor/$d/.git"*
  done
  touch "$tree/.qv-prepared"
fi

export PATH=/usr/lib/go-1.19/bin:$PATH GOPROXY=off
export GOCACHE=$CACHE/k8s/gocache GOPATH=$CACHE/k8s/gopath
cd "$tree"
if [ ! -f "$tree/.qv-openapi" ]; then
  say "generating the OpenAPI code (several minutes)"
  make gen_openapi >"$SRC/gen_openapi.log" 2>&1 || { tail -30 "$SRC/gen_openapi.log" >&2; exit 1; }
  touch "$tree/.qv-openapi"
fi
missing=""
for p in $PROGS; do [ -x "$OUT/$p" ] || missing="$missing cmd/$p"; done
if [ -n "$missing" ]; then
  say "building$missing (about 15 minutes on 2 cores)"
  # Static, without cgo: the programs run in the lab node's file system too.
  make all WHAT="${missing# }" GOFLAGS=-tags=providerless KUBE_STATIC_OVERRIDES="kubelet kubectl" \
    KUBE_GIT_VERSION=v1.20.2 KUBE_GIT_TREE_STATE=clean >"$SRC/build.log" 2>&1 || { tail -30 "$SRC/build.log" >&2; exit 1; }
  for p in $missing; do p=${p#cmd/}; install -m 0755 "_output/bin/$p" "$OUT/$p"; done
fi
if [ ! -x "$OUT/pause" ]; then
  say "building the sandbox (pause) program"
  gcc -Os -static -DVERSION=3.4.1 -o "$OUT/pause" build/pause/linux/pause.c
fi
say "done: $(ls "$OUT" | tr '\n' ' ')"
