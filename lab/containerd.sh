#!/usr/bin/env bash
# A standalone containerd (1.6) with its CRI plugin for the container-handler
# tests, and images made offline and pushed to the lab registries.
#   containerd.sh up                      start (idempotent; never restarts a running one)
#   containerd.sh down                    stop it
#   containerd.sh env                     print its socket and directories
#   containerd.sh image REF [LAYERS MB]   push a busybox image (plus LAYERS random layers
#                                         of MB MiB in all) to REF; TLS registries need
#                                         QVLAB_PUSH_CREDS=user:password
# State lives under $QVLAB_DIR/ctd (default /tmp/qvlab/ctd). CRI pods need the
# sandbox image 127.0.0.1:5000/qvlab/pause:1 (pushed by "up" to the lab registry).
set -euo pipefail
exec 9>&- # the end-to-end runs' node lock stays with them

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
say_as=containerd-lab
. "$HERE/lib.sh"
DIR=$LAB/ctd
SOCK=$DIR/containerd.sock
PAUSE=127.0.0.1:5000/qvlab/pause:1

# A busybox root file system (static binary, a few applets).
bbroot() {
  local root=$1
  rm -rf "$root"; mkdir -p "$root"/{bin,etc,tmp,proc,sys,dev,data}
  cp /bin/busybox "$root/bin/busybox"
  for a in sh ls cat echo sleep mount ps id hostname nsenter date true false wc head tail grep mkdir cp mv rm env test tr sed; do
    ln -s busybox "$root/bin/$a"
  done
  echo 'root:x:0:0:root:/root:/bin/sh' > "$root/etc/passwd"
}

sha() { sha256sum "$1" | cut -d' ' -f1; }

# make_image OCI-DIR ENTRYPOINT-JSON LAYER-ROOT... : an OCI layout with one
# gzip layer per root directory.
make_image() {
  local out=$1 entry=$2; shift 2
  rm -rf "$out"; mkdir -p "$out/blobs/sha256"
  local diffs="" layers="" n=0 d
  for root in "$@"; do
    tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -C "$root" -cf "$out/layer.tar" .
    d=$(sha "$out/layer.tar")
    gzip -n -1 -c "$out/layer.tar" > "$out/layer.tgz"
    local g; g=$(sha "$out/layer.tgz")
    mv "$out/layer.tgz" "$out/blobs/sha256/$g"
    [ $n -gt 0 ] && { diffs+=","; layers+=","; }
    diffs+="\"sha256:$d\""
    layers+="{\"mediaType\":\"application/vnd.oci.image.layer.v1.tar+gzip\",\"digest\":\"sha256:$g\",\"size\":$(stat -c %s "$out/blobs/sha256/$g")}"
    n=$((n + 1))
  done
  rm -f "$out/layer.tar"
  printf '{"architecture":"amd64","os":"linux","config":{"Env":["PATH=/bin"],%s,"WorkingDir":"/"},"rootfs":{"type":"layers","diff_ids":[%s]}}' \
    "$entry" "$diffs" > "$out/config.json"
  local c; c=$(sha "$out/config.json")
  local cs; cs=$(stat -c %s "$out/config.json")
  mv "$out/config.json" "$out/blobs/sha256/$c"
  printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[%s]}' \
    "$c" "$cs" "$layers" > "$out/manifest.json"
  local m; m=$(sha "$out/manifest.json")
  local ms; ms=$(stat -c %s "$out/manifest.json")
  mv "$out/manifest.json" "$out/blobs/sha256/$m"
  echo '{"imageLayoutVersion":"1.0.0"}' > "$out/oci-layout"
  printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%s,"annotations":{"org.opencontainers.image.ref.name":"latest"}}]}' \
    "$m" "$ms" > "$out/index.json"
}

# push OCI-DIR REF
push() {
  local args=(--insecure-policy)
  case "$2" in
    127.0.0.1:5000/*) args+=(--dest-tls-verify=false) ;;
    *) [ -d "/etc/docker/certs.d/${2%%/*}" ] && args+=(--dest-cert-dir "/etc/docker/certs.d/${2%%/*}") ;;
  esac
  [ -n "${QVLAB_PUSH_CREDS:-}" ] && args+=(--dest-creds "$QVLAB_PUSH_CREDS")
  skopeo copy -q "${args[@]}" "oci:$1:latest" "docker://$2" >&2
}

# image REF [LAYERS MB]: busybox plus LAYERS layers of random data, MB MiB in all.
image() {
  local ref=$1 nl=${2:-0} mb=${3:-0}
  local work; work=$(mktemp -d "$LAB/img.XXXXXX")
  bbroot "$work/l0"
  local roots=("$work/l0") i
  for ((i = 1; i <= nl; i++)); do
    mkdir -p "$work/l$i/data"
    head -c $((mb * 1024 * 1024 / nl)) /dev/urandom > "$work/l$i/data/blob$i"
    roots+=("$work/l$i")
  done
  make_image "$work/oci" '"Cmd":["/bin/sh"]' "${roots[@]}"
  push "$work/oci" "$ref"
  rm -rf "$work"
}

# The sandbox process must stay alive, or containers cannot join its namespaces.
pause_image() {
  curl -sf -o /dev/null -H 'Accept: application/vnd.oci.image.manifest.v1+json' \
    "http://127.0.0.1:5000/v2/qvlab/pause/manifests/1" && return 0
  local work; work=$(mktemp -d "$LAB/img.XXXXXX")
  bbroot "$work/root"
  make_image "$work/oci" '"Entrypoint":["/bin/sh","-c","trap \"exit 0\" TERM INT; while :; do sleep 3600 & wait $!; done"]' "$work/root"
  push "$work/oci" "$PAUSE"
  rm -rf "$work"
}

up() {
  "$HERE/lab.sh" up registry
  pause_image
  if alive "$DIR/containerd.pid" && [ -S "$SOCK" ]; then return 0; fi
  say "starting containerd on $SOCK"
  mkdir -p "$DIR/root" "$DIR/state" "$DIR/cni-conf" "$DIR/runc" "$DIR/opt"
  install -m 0755 "$HERE/runc-nosysres" "$DIR/runc-nosysres"
  cat > "$DIR/config.toml" <<TOML
version = 2
root = "$DIR/root"
state = "$DIR/state"
[grpc]
  address = "$SOCK"
[ttrpc]
  address = "$SOCK.ttrpc"
[debug]
  address = "$DIR/debug.sock"
  level = "info"
[plugins]
  [plugins."io.containerd.internal.v1.opt"]
    path = "$DIR/opt"
TOML
  cri_plugin_toml "$DIR/runc-nosysres" "$DIR/runc" /usr/lib/cni "$DIR/cni-conf" >> "$DIR/config.toml"
  setsid nohup containerd --config "$DIR/config.toml" > "$DIR/containerd.log" 2>&1 < /dev/null &
  echo $! > "$DIR/containerd.pid"
  wait_for 30 grep -q 'containerd successfully booted' "$DIR/containerd.log" \
    || { tail -20 "$DIR/containerd.log" >&2; return 1; }
}

down() {
  if alive "$DIR/containerd.pid"; then
    local pid; pid=$(cat "$DIR/containerd.pid")
    kill "$pid"
    wait_for 20 sh -c "! kill -0 $pid 2>/dev/null" || true
    rm -f "$DIR/containerd.pid"
  fi
}

env_vars() {
  echo "QVLAB_CTD_SOCK=$SOCK"
  echo "QVLAB_CTD_DIR=$DIR"
  echo "QVLAB_CTD_PAUSE=$PAUSE"
  echo "QVLAB_CTD_RUNC=$DIR/runc-nosysres"
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  env) env_vars ;;
  image) shift; image "$@" ;;
  *) echo "usage: $0 up | down | env | image REF [LAYERS MB]" >&2; exit 2 ;;
esac
