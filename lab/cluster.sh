#!/usr/bin/env bash
# A real one-node Kubernetes cluster in the lab: etcd, kube-apiserver,
# kube-controller-manager and kube-scheduler on this machine, and a kubelet over
# containerd's CRI inside a lab node with systemd as PID 1.
#   cluster.sh up        start (idempotent; builds the programs once, see k8s-build.sh)
#   cluster.sh down      stop everything it started
#   cluster.sh env       print the cluster's addresses as shell variables
#   cluster.sh kubectl … kubectl as the cluster's administrator
# Nothing leaves this machine: the API server listens only on the host side of
# a veth pair the lab makes (10.250.0.1); the node's namespace has that link
# and its loopback, no default route, so an address off the machine (a
# Service's ClusterIP without kube-proxy) fails at once. The node reaches the
# lab registry through the lab's forwarder on its own loopback.
set -euo pipefail
exec 9>&- # the end-to-end runs' node lock stays with them
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
say_as=cluster
source "$HERE/lib.sh"

CACHE=${QVLAB_CACHE:-/var/cache/qvlab}
BIN=$CACHE/k8s/bin
DIR=$LAB/cluster
PKI=$DIR/pki
KNODE=qvlab-knode
HOST_IP=10.250.0.1
NODE_IP=10.250.0.2
API_PORT=16443
ETCD_PORT=12379
API=https://$HOST_IP:$API_PORT
HOST_LINK=qvk0

kc() { "$BIN/kubectl" --kubeconfig "$DIR/admin.kubeconfig" "$@"; }
node() { dk exec $KNODE "$@"; }

# A CA and the certificates each part presents; the API server's names cover
# the address pods are told (KUBERNETES_SERVICE_HOST) and the Service address.
pki() {
  [ -f "$PKI/done" ] && return 0
  rm -rf "$PKI"; mkdir -p "$PKI"; cd "$PKI"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 3650 -subj /CN=qvlab-ca 2>/dev/null
  cert() { # name, subject, [alt names]
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "$2" 2>/dev/null
    local ext=""
    if [ -n "${3:-}" ]; then printf 'subjectAltName=%s\n' "$3" > "$1.ext"; ext="-extfile $1.ext"; fi
    # shellcheck disable=SC2086
    openssl x509 -req -in "$1.csr" -CA ca.crt -CAkey ca.key -CAcreateserial -out "$1.crt" -days 3650 $ext 2>/dev/null
  }
  cert apiserver /CN=kube-apiserver "IP:$HOST_IP,IP:10.0.0.1,IP:127.0.0.1,DNS:kubernetes,DNS:kubernetes.default,DNS:kubernetes.default.svc"
  cert admin "/O=system:masters/CN=qvlab-admin"
  cert kubelet "/O=system:nodes/CN=system:node:$KNODE" "IP:$NODE_IP,DNS:$KNODE"
  cert controller-manager /CN=system:kube-controller-manager
  cert scheduler /CN=system:kube-scheduler
  openssl genrsa -out sa.key 2048 2>/dev/null
  openssl rsa -in sa.key -pubout -out sa.pub 2>/dev/null
  touch done
  cd - >/dev/null
}

start() { # name, command...
  local name=$1; shift
  alive "$DIR/$name.pid" && return 0
  say "starting $name"
  setsid nohup "$@" > "$DIR/$name.log" 2>&1 < /dev/null &
  echo $! > "$DIR/$name.pid"
}

# The node: the lab's systemd image with containerd, runc (through the lab's
# wrapper without CAP_SYS_RESOURCE), jq for that wrapper and the kubelet bound
# in from this machine, an overlayfs-capable containerd root (a directory of
# this machine, as a real node's disk) and its own network namespace.
up_node() {
  if [ "$(dk inspect -f '{{.State.Running}}' $KNODE 2>/dev/null)" != "true" ]; then
    say "starting the cluster node $KNODE"
    dk rm -f $KNODE >/dev/null 2>&1 || true
    mkdir -p "$DIR/node"/{containerd,kubelet,opt-qvn,etc-qvn,etc-kubelet,log-pods,journal}
    install -m 0755 "$HERE/runc-nosysres" "$DIR/node/runc-nosysres"
    local binds=()
    for f in /usr/bin/containerd /usr/bin/containerd-shim-runc-v2 /usr/sbin/runc /usr/bin/jq \
      /lib/x86_64-linux-gnu/libjq.so.1 /lib/x86_64-linux-gnu/libonig.so.5; do
      binds+=(-v "$(readlink -f $f):$f:ro")
    done
    dk run -d --name $KNODE --hostname $KNODE --privileged --network none \
      --tmpfs /run --tmpfs /run/lock --stop-signal SIGRTMIN+3 \
      "${binds[@]}" -v "$BIN/kubelet:/usr/bin/kubelet:ro" \
      -v "$DIR/node/runc-nosysres:/usr/local/bin/runc-nosysres:ro" \
      -v "$DIR/node/containerd:/var/lib/containerd" -v "$DIR/node/kubelet:/var/lib/kubelet" \
      -v "$DIR/node/opt-qvn:/opt/qvn" -v "$DIR/node/etc-qvn:/etc/qvn" \
      -v "$DIR/node/etc-kubelet:/etc/kubelet" -v "$DIR/node/journal:/var/log/journal" \
      -v "$PKI:$PKI:ro" \
      qvlab-debsys:1 >/dev/null
    wait_for 60 sh -c "/usr/bin/docker -H unix://$LAB/dock/docker.sock exec $KNODE systemctl is-system-running | grep -Eq 'running|degraded'" \
      || { dk logs $KNODE 2>&1 | tail -20 >&2; return 1; }
  fi
  # Shared mounts, as systemd makes them on a real host: a pod's hostPath with
  # HostToContainer propagation (the monitor's /run) needs them.
  node mount --make-rshared /
  local pid; pid=$(dk inspect -f '{{.State.Pid}}' $KNODE)
  if ! ip link show $HOST_LINK >/dev/null 2>&1; then
    ip link add $HOST_LINK type veth peer name eth0 netns "$pid"
    ip addr add $HOST_IP/30 dev $HOST_LINK
    ip link set $HOST_LINK up
    nsenter -t "$pid" -n ip addr add $NODE_IP/30 dev eth0
    nsenter -t "$pid" -n ip link set eth0 up
  fi
  if ! alive "$DIR/forward-registry.pid"; then
    setsid nohup /usr/bin/python3 "$HERE/netns-forward.py" "$pid" 5000 > "$DIR/forward-registry.log" 2>&1 < /dev/null &
    echo $! > "$DIR/forward-registry.pid"
    wait_for 10 grep -q ready "$DIR/forward-registry.log" || { cat "$DIR/forward-registry.log" >&2; return 1; }
  fi
}

# The sandbox (pause) program built from the Kubernetes tree, as an image in
# the lab registry.
pause_image() {
  PAUSE=127.0.0.1:5000/qvlab/k8s-pause:3.4.1
  curl -sf "http://127.0.0.1:5000/v2/qvlab/k8s-pause/manifests/3.4.1" \
    -H 'Accept: application/vnd.docker.distribution.manifest.v2+json' >/dev/null && return 0
  local root; root=$(mktemp -d)
  cp "$BIN/pause" "$root/pause"
  tar -C "$root" -c pause | dk import -c 'ENTRYPOINT ["/pause"]' - $PAUSE >/dev/null
  rm -rf "$root"
  dk push $PAUSE >/dev/null
}

node_services() {
  node test -f /etc/systemd/system/kubelet.service && node systemctl is-active -q kubelet && return 0
  kubeconfig "$DIR/node/etc-kubelet/kubeconfig" kubelet "$API"
  { echo "version = 2"; cri_plugin_toml /usr/local/bin/runc-nosysres; } > "$DIR/node/etc-kubelet/containerd.toml"
  cat > "$DIR/node/etc-kubelet/config.yaml" <<YML
apiVersion: kubelet.config.k8s.io/v1beta1
kind: KubeletConfiguration
authentication:
  anonymous: {enabled: false}
  webhook: {enabled: false}
  x509: {clientCAFile: $PKI/ca.crt}
authorization: {mode: AlwaysAllow}
tlsCertFile: $PKI/kubelet.crt
tlsPrivateKeyFile: $PKI/kubelet.key
cgroupDriver: cgroupfs
cgroupsPerQOS: false
enforceNodeAllocatable: []
failSwapOn: false
resolvConf: ""
address: $NODE_IP
healthzBindAddress: 127.0.0.1
evictionHard: {memory.available: "0%", nodefs.available: "0%", imagefs.available: "0%"}
imageGCHighThresholdPercent: 100
YML
  cat > "$DIR/node/etc-kubelet/containerd.service" <<UNIT
[Unit]
Description=containerd
[Service]
ExecStart=/usr/bin/containerd --config /etc/kubelet/containerd.toml
Restart=always
Delegate=yes
KillMode=process
[Install]
WantedBy=multi-user.target
UNIT
  cat > "$DIR/node/etc-kubelet/kubelet.service" <<UNIT
[Unit]
Description=kubelet
After=containerd.service
[Service]
ExecStart=/usr/bin/kubelet --config=/etc/kubelet/config.yaml --kubeconfig=/etc/kubelet/kubeconfig \\
  --container-runtime=remote --container-runtime-endpoint=unix:///run/containerd/containerd.sock \\
  --node-ip=$NODE_IP --hostname-override=$KNODE
Restart=always
[Install]
WantedBy=multi-user.target
UNIT
  node cp /etc/kubelet/containerd.service /etc/kubelet/kubelet.service /etc/systemd/system/
  node systemctl daemon-reload
  node systemctl enable --now containerd.service kubelet.service >/dev/null 2>&1
}

up() {
  bash "$HERE/k8s-build.sh" >&2
  bash "$HERE/lab.sh" up dockerd registry
  mkdir -p "$DIR"
  pki
  kubeconfig "$DIR/admin.kubeconfig" admin "$API"
  kubeconfig "$DIR/controller-manager.kubeconfig" controller-manager "$API"
  kubeconfig "$DIR/scheduler.kubeconfig" scheduler "$API"
  up_node # the API server binds the veth's address
  pause_image
  start etcd etcd --name qvlab --data-dir "$DIR/etcd" --listen-client-urls "http://127.0.0.1:$ETCD_PORT" \
    --advertise-client-urls "http://127.0.0.1:$ETCD_PORT" --listen-peer-urls http://127.0.0.1:12380 \
    --initial-advertise-peer-urls http://127.0.0.1:12380 --initial-cluster qvlab=http://127.0.0.1:12380
  wait_for 30 curl -sf "http://127.0.0.1:$ETCD_PORT/health" || { tail -20 "$DIR/etcd.log" >&2; return 1; }
  cat > "$DIR/audit-policy.yaml" <<YML
apiVersion: audit.k8s.io/v1
kind: Policy
rules:
  - level: Metadata
    userGroups: ["system:serviceaccounts:qvn"]
  - level: None
YML
  start kube-apiserver "$BIN/kube-apiserver" --etcd-servers "http://127.0.0.1:$ETCD_PORT" \
    --bind-address $HOST_IP --advertise-address $HOST_IP --secure-port $API_PORT \
    --service-cluster-ip-range 10.0.0.0/24 --tls-cert-file "$PKI/apiserver.crt" \
    --tls-private-key-file "$PKI/apiserver.key" --client-ca-file "$PKI/ca.crt" \
    --service-account-key-file "$PKI/sa.pub" --service-account-signing-key-file "$PKI/sa.key" \
    --service-account-issuer https://kubernetes.default.svc --authorization-mode Node,RBAC \
    --kubelet-client-certificate "$PKI/admin.crt" --kubelet-client-key "$PKI/admin.key" \
    --kubelet-certificate-authority "$PKI/ca.crt" --kubelet-preferred-address-types InternalIP \
    --allow-privileged=true \
    --audit-policy-file "$DIR/audit-policy.yaml" --audit-log-path "$DIR/audit.log"
  wait_for 90 kc get --raw /readyz || { tail -20 "$DIR/kube-apiserver.log" >&2; return 1; }
  start kube-controller-manager "$BIN/kube-controller-manager" --kubeconfig "$DIR/controller-manager.kubeconfig" \
    --authentication-kubeconfig "$DIR/controller-manager.kubeconfig" \
    --authorization-kubeconfig "$DIR/controller-manager.kubeconfig" \
    --service-account-private-key-file "$PKI/sa.key" --root-ca-file "$PKI/ca.crt" \
    --use-service-account-credentials --leader-elect=false --bind-address 127.0.0.1 --secure-port 10257 --port 0
  start kube-scheduler "$BIN/kube-scheduler" --kubeconfig "$DIR/scheduler.kubeconfig" \
    --authentication-kubeconfig "$DIR/scheduler.kubeconfig" --authorization-kubeconfig "$DIR/scheduler.kubeconfig" \
    --leader-elect=false --bind-address 127.0.0.1 --secure-port 10259 --port 0
  node_services
  wait_for 120 sh -c "'$BIN/kubectl' --kubeconfig '$DIR/admin.kubeconfig' get node $KNODE" \
    || { node journalctl -u kubelet --no-pager | tail -20 >&2; return 1; }
  say "node $KNODE registered"
}

down() {
  local p pid
  [ -S "$LAB/dock/docker.sock" ] && dk rm -f $KNODE >/dev/null 2>&1 || true
  ip link del $HOST_LINK 2>/dev/null || true
  for p in forward-registry kube-scheduler kube-controller-manager kube-apiserver etcd; do
    if alive "$DIR/$p.pid"; then
      pid=$(cat "$DIR/$p.pid")
      kill "$pid"
      # The API server drains its watches for up to a minute on SIGTERM; a
      # later "up" must find its port free.
      wait_for 20 sh -c "! kill -0 $pid 2>/dev/null" ||
        { kill -KILL "$pid" 2>/dev/null; wait_for 5 sh -c "! kill -0 $pid 2>/dev/null"; } || true
    fi
    rm -f "$DIR/$p.pid"
  done
  rm -rf "$DIR/etcd" "$DIR/node"
}

env_vars() {
  echo "QVLAB_KUBECONFIG=$DIR/admin.kubeconfig"
  echo "QVLAB_KUBECTL=$BIN/kubectl"
  echo "QVLAB_API=$API"
  echo "QVLAB_KNODE=$KNODE"
  echo "QVLAB_KNODE_IP=$NODE_IP"
  echo "QVLAB_AUDIT_LOG=$DIR/audit.log"
}

case "${1:-}" in
  up) up ;;
  down) down ;;
  env) env_vars ;;
  kubectl) shift; kc "$@" ;;
  *) echo "usage: $0 up | down | env | kubectl ..." >&2; exit 2 ;;
esac
