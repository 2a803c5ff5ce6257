#!/usr/bin/env bash
# The node lab: real peers for the tests and the demo, started on this machine.
#   lab.sh up dockerd|registry|sysd|node|prometheus|cluster|all   start (idempotent;
#                                         cluster: a one-node Kubernetes, lab/cluster.sh)
#   lab.sh down [name]                    stop what was started
#   lab.sh node-host up|down NAME         a further node host with its own dockerd
#   lab.sh env                            print the peers' addresses as shell variables
# State lives under $QVLAB_DIR (default /tmp/qvlab). Peers are shared: "up" never
# restarts a running peer.
set -euo pipefail
# The end-to-end runs hold the node lock on fd 9: daemons started here must
# not inherit it.
exec 9>&-

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
say_as=lab
. "$HERE/lib.sh"
DOCKER=/usr/bin/docker
DOCK=$LAB/dock
SOCK=$DOCK/docker.sock
REG=$LAB/reg
SYSD=$LAB/sysd
CACHE=${QVLAB_CACHE:-/var/cache/qvlab}
SYSD_NAME=qvlab-sysd

# A dockerd whose state lives in $1 (default: the lab's own; a node host's
# has its own, see node_host).
up_dockerd() {
  local dock=${1:-$DOCK}
  local sock=$dock/docker.sock
  if alive "$dock/dockerd.pid" && [ -S "$sock" ]; then return 0; fi
  say "starting dockerd on $sock"
  mkdir -p "$dock"
  install -m 0755 "$HERE/runc-nosysres" "$dock/runc-nosysres"
  setsid nohup dockerd --data-root "$dock/data" --exec-root "$dock/exec" \
    -H "unix://$sock" --pidfile "$dock/dockerd.pid" \
    --iptables=false --ip6tables=false --bridge=none --storage-driver=overlay2 \
    --add-runtime "nosysres=$dock/runc-nosysres" --default-runtime nosysres \
    > "$dock/dockerd.log" 2>&1 < /dev/null &
  wait_for 60 curl -sf --unix-socket "$sock" http://localhost/_ping || { tail -20 "$dock/dockerd.log" >&2; return 1; }
  [ -n "${1:-}" ] || tiny_image
}

# A tiny busybox image, made offline.
tiny_image() {
  dk image inspect tiny:1 >/dev/null 2>&1 && return 0
  local root=$LAB/bbroot
  rm -rf "$root"; mkdir -p "$root"/{bin,etc,tmp,proc,sys,dev}
  cp /bin/busybox "$root/bin/busybox"
  for a in sh ls cat echo sleep mount ps id hostname nsenter date true false wc head tail grep mkdir cp mv rm env test tr sed; do
    ln -s busybox "$root/bin/$a"
  done
  echo 'root:x:0:0:root:/root:/bin/sh' > "$root/etc/passwd"
  tar -C "$root" -c . | dk import -c 'CMD ["/bin/sh"]' -c 'ENV PATH=/bin' - tiny:1 >/dev/null
}

up_registry() {
  if alive "$REG/registry.pid"; then return 0; fi
  say "starting registry on 127.0.0.1:5000"
  mkdir -p "$REG/data"
  cat > "$REG/config.yml" <<YML
version: 0.1
log:
  level: warn
storage:
  cache:
    blobdescriptor: inmemory
  filesystem:
    rootdirectory: $REG/data
  delete:
    enabled: true
http:
  addr: 127.0.0.1:5000
YML
  setsid nohup docker-registry serve "$REG/config.yml" > "$REG/registry.log" 2>&1 < /dev/null &
  echo $! > "$REG/registry.pid"
  wait_for 30 curl -sf http://127.0.0.1:5000/v2/ || { tail -20 "$REG/registry.log" >&2; return 1; }
}

mirror() {
  local m
  m=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
  [ -n "$m" ] || m=$(awk '/^deb / {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
  echo "${m:-http://deb.debian.org/debian}"
}

# A Debian rootfs with systemd as PID 1, cached between runs.
sysd_image() {
  dk image inspect qvlab-debsys:1 >/dev/null 2>&1 && return 0
  mkdir -p "$CACHE"
  if [ ! -f "$CACHE/debsys.tar" ]; then
    say "debootstrap of a systemd rootfs (about a minute, cached in $CACHE)"
    local root=$CACHE/deb-rootfs
    rm -rf "$root"
    debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,procps bookworm "$root" "$(mirror)" > "$CACHE/debootstrap.log" 2>&1 \
      || { tail -20 "$CACHE/debootstrap.log" >&2; return 1; }
    ln -sf /dev/null "$root/etc/systemd/system/getty@tty1.service"
    ln -sf /dev/null "$root/etc/systemd/system/console-getty.service"
    : > "$root/etc/machine-id"
    tar -C "$root" -cf "$CACHE/debsys.tar.part" . && mv "$CACHE/debsys.tar.part" "$CACHE/debsys.tar"
    rm -rf "$root"
  fi
  dk import -c 'CMD ["/lib/systemd/systemd"]' -c 'ENV container=docker' "$CACHE/debsys.tar" qvlab-debsys:1 >/dev/null
}

up_sysd() {
  up_dockerd
  if [ "$(dk inspect -f '{{.State.Running}}' $SYSD_NAME 2>/dev/null)" = "true" ]; then return 0; fi
  sysd_image
  say "starting the systemd host container $SYSD_NAME"
  dk rm -f $SYSD_NAME >/dev/null 2>&1 || true
  mkdir -p "$SYSD/dbus" "$SYSD/journal" "$SYSD/opt-qvn" "$SYSD/etc-qvn" "$SYSD/systemd-system"
  dk run -d --name $SYSD_NAME --hostname qvlab-node --privileged --network none \
    --tmpfs /run --tmpfs /run/lock --stop-signal SIGRTMIN+3 \
    -v "$SYSD/dbus:/run/dbus" -v "$SYSD/journal:/var/log/journal" \
    qvlab-debsys:1 >/dev/null
  wait_for 60 sh -c "DOCKER_HOST=unix://$SOCK $DOCKER exec $SYSD_NAME systemctl is-system-running | grep -Eq 'running|degraded'" \
    || { dk logs $SYSD_NAME 2>&1 | tail -20 >&2; return 1; }
}

# A node for end-to-end runs: a systemd host whose product directory, its
# configuration and its unit directory are host directories, mounted at the
# same path the monitor's binds will name (so host paths agree). Arguments:
# the container's name and its directory (default: the lab's node).
NODE=$LAB/node
NODE_NAME=qvlab-node
up_node() {
  local name=${1:-$NODE_NAME} dir=${2:-$NODE}
  [ -n "${1:-}" ] || up_dockerd
  if [ "$(dk inspect -f '{{.State.Running}}' "$name" 2>/dev/null)" = "true" ]; then return 0; fi
  sysd_image
  say "starting the node host container $name"
  dk rm -f "$name" >/dev/null 2>&1 || true
  mkdir -p "$dir"/{opt-qvn,etc-qvn,dbus,journal}
  if [ ! -d "$dir/systemd-system" ]; then
    mkdir -p "$dir/systemd-system"
    dk run --rm --entrypoint /bin/tar qvlab-debsys:1 -C /etc/systemd/system -c . | tar -C "$dir/systemd-system" -x
  fi
  dk run -d --name "$name" --hostname "$name" --privileged --network none \
    --tmpfs /run --tmpfs /run/lock --stop-signal SIGRTMIN+3 \
    -v "$dir/dbus:/run/dbus" -v "$dir/journal:/var/log/journal" \
    -v "$dir/opt-qvn:$dir/opt-qvn" -v "$dir/etc-qvn:/etc/qvn" \
    -v "$dir/systemd-system:/etc/systemd/system" \
    qvlab-debsys:1 >/dev/null
  wait_for 60 sh -c "/usr/bin/docker -H unix://${dk_sock:-$SOCK} exec $name systemctl is-system-running | grep -Eq 'running|degraded'" \
    || { dk logs "$name" 2>&1 | tail -20 >&2; return 1; }
}

# More node hosts (lab/e2e-budget.sh): each is a node of its own, with its own
# dockerd (a node's one-shot containers have fixed names) holding its node
# container NAME and, later, its monitor. State below $LAB/hosts/NAME; the
# image cache stays across runs, "down" stops the container and the dockerd.
node_host() { # up|down NAME
  local name=$2 dir=$LAB/hosts/$2
  local dk_sock=$dir/dock/docker.sock
  case "$1" in
    up) up_dockerd "$dir/dock" && up_node "$name" "$dir" ;;
    down)
      if alive "$dir/dock/dockerd.pid"; then
        dk rm -f "$name" >/dev/null 2>&1 || true
        dk ps -aq | xargs -r /usr/bin/docker -H "unix://$dk_sock" rm -f >/dev/null 2>&1 || true
        local pid; pid=$(cat "$dir/dock/dockerd.pid")
        kill "$pid"
        wait_for 20 sh -c "! kill -0 $pid 2>/dev/null" || true
      fi ;;
    *) say "node-host up|down NAME"; return 2 ;;
  esac
}

# Prometheus on loopback, scraping every second the monitor of the lab runs,
# which serves on the node's loopback (port 9015): netns-connect.py carries
# 127.0.0.1:19015 here there. Its data is a temp dir that "down" removes.
# Not the usual port 9090: Debian's package starts its own server there.
PROM=$LAB/prometheus
PROM_ADDR=127.0.0.1:19090
PROM_TARGET_PORT=19015
up_prometheus() {
  if alive "$PROM/prometheus.pid"; then return 0; fi
  mkdir -p "$PROM"
  if ! alive "$PROM/forward.pid"; then
    setsid nohup /usr/bin/python3 "$HERE/netns-connect.py" $PROM_TARGET_PORT 9015 "$SOCK" $NODE_NAME \
      > "$PROM/forward.log" 2>&1 < /dev/null &
    echo $! > "$PROM/forward.pid"
    wait_for 10 grep -q ready "$PROM/forward.log" || { cat "$PROM/forward.log" >&2; return 1; }
  fi
  say "starting prometheus on $PROM_ADDR"
  cat > "$PROM/prometheus.yml" <<YML
global:
  scrape_interval: 1s
  scrape_timeout: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: qv-oci-mon
    metrics_path: /metrics
    static_configs:
      - targets: ['127.0.0.1:$PROM_TARGET_PORT']
  # The lab cluster's monitor, through its node's own address (cluster.sh's
  # node end of the veth pair) and its status listener, as an off-node
  # scraper reaches it.
  - job_name: qv-oci-mon-cluster
    metrics_path: /metrics
    static_configs:
      - targets: ['10.250.0.2:9016']
YML
  local data; data=$(mktemp -d /tmp/qvlab-prometheus.XXXXXX)
  echo "$data" > "$PROM/data.dir"
  setsid nohup prometheus --config.file="$PROM/prometheus.yml" --storage.tsdb.path="$data" \
    --web.listen-address=$PROM_ADDR > "$PROM/prometheus.log" 2>&1 < /dev/null &
  echo $! > "$PROM/prometheus.pid"
  wait_for 30 curl -sf "http://$PROM_ADDR/-/ready" || { tail -20 "$PROM/prometheus.log" >&2; return 1; }
}

down_prometheus() {
  local p
  for p in prometheus forward; do
    if alive "$PROM/$p.pid"; then
      kill "$(cat "$PROM/$p.pid")"
      wait_for 20 sh -c "! kill -0 $(cat "$PROM/$p.pid") 2>/dev/null" || true
    fi
    rm -f "$PROM/$p.pid"
  done
  if [ -f "$PROM/data.dir" ]; then rm -rf "$(cat "$PROM/data.dir")"; rm -f "$PROM/data.dir"; fi
}

down() {
  local what=${1:-all}
  local here; here=$(dirname "$0")
  # The peers that tests start on their own: a later run must find their
  # ports free.
  if [[ $what == all ]]; then
    bash "$here/k8s-api.sh" down >/dev/null 2>&1 || true
    bash "$here/registry-tls.sh" down >/dev/null 2>&1 || true
    bash "$here/containerd.sh" down >/dev/null 2>&1 || true
  fi
  # "up cluster" starts it here, so "down cluster" stops it here too.
  if [[ $what == all || $what == cluster ]]; then bash "$here/cluster.sh" down >/dev/null 2>&1 || true; fi
  if [[ $what == all || $what == prometheus ]]; then down_prometheus; fi
  if [[ $what == all || $what == sysd ]] && [ -S "$SOCK" ]; then
    dk rm -f $SYSD_NAME >/dev/null 2>&1 || true
  fi
  if [[ $what == all || $what == node ]] && [ -S "$SOCK" ]; then
    dk rm -f $NODE_NAME >/dev/null 2>&1 || true
  fi
  if [[ $what == all || $what == registry ]] && alive "$REG/registry.pid"; then
    kill "$(cat "$REG/registry.pid")"; rm -f "$REG/registry.pid"
  fi
  if [[ $what == all || $what == dockerd ]] && alive "$DOCK/dockerd.pid"; then
    dk ps -aq | xargs -r "$DOCKER" -H "unix://$SOCK" rm -f >/dev/null 2>&1 || true
    kill "$(cat "$DOCK/dockerd.pid")"
    wait_for 20 sh -c "! kill -0 $(cat "$DOCK/dockerd.pid") 2>/dev/null" || true
    umount "$DOCK/exec/netns/"* 2>/dev/null || true
  fi
}

env_vars() {
  echo "QVLAB_DIR=$LAB"
  echo "QVLAB_DOCKER_SOCK=$SOCK"
  echo "DOCKER_HOST=unix://$SOCK"
  echo "QVLAB_REGISTRY=127.0.0.1:5000"
  local pid=""
  [ -S "$SOCK" ] && pid=$(dk inspect -f '{{.State.Pid}}' $SYSD_NAME 2>/dev/null || true)
  echo "QVLAB_SYSD_NAME=$SYSD_NAME"
  echo "QVLAB_SYSD_PID=$pid"
  echo "QVLAB_SYSD_DBUS=unix:path=$SYSD/dbus/system_bus_socket"
  echo "QVLAB_SYSD_JOURNAL=$(ls -d "$SYSD"/journal/*/ 2>/dev/null | head -1)"
  echo "QVLAB_NODE_NAME=$NODE_NAME"
  echo "QVLAB_NODE_DIR=$NODE"
  echo "QVLAB_PROMETHEUS=http://$PROM_ADDR"
}

cmd=${1:-}
case "$cmd" in
  up)
    for w in "${@:2}"; do
      case "$w" in
        dockerd) up_dockerd ;; registry) up_registry ;; sysd) up_sysd ;; node) up_node ;;
        prometheus) up_prometheus ;;
        cluster) bash "$HERE/cluster.sh" up ;;
        all) up_dockerd; up_registry; up_sysd ;;
        *) say "unknown peer $w"; exit 2 ;;
      esac
    done ;;
  down) down "${2:-all}" ;;
  env) env_vars ;;
  node-host) node_host "${2:-}" "${3:-}" ;;
  *) echo "usage: $0 up dockerd|registry|sysd|node|prometheus|cluster|all | down [name] | env | node-host up|down NAME" >&2; exit 2 ;;
esac
