# Helpers every lab script shares (sourced). A script names itself in its
# messages by setting say_as; wait_for tries every wait_step_ms milliseconds.
LAB=${QVLAB_DIR:-/tmp/qvlab}
say_as=${say_as:-lab}
wait_step_ms=${wait_step_ms:-50}
say() { echo "$say_as: $*" >&2; }
# Whether the process whose PID file is $1 runs.
alive() { [ -f "$1" ] && kill -0 "$(cat "$1")" 2>/dev/null; }
# Waits up to $1 seconds until the command that follows succeeds (quietly).
wait_for() {
  local n=$(($1 * 1000 / wait_step_ms)) step
  step=$(printf '%d.%03d' $((wait_step_ms / 1000)) $((wait_step_ms % 1000)))
  shift
  until "$@" >/dev/null 2>&1; do
    n=$((n - 1)); [ $n -gt 0 ] || return 1; sleep "$step"
  done
}
# A run's checks: each prints one line, and $fails counts the failed ones.
fails=0
ok() { echo "ok   - $*"; }
bad() { echo "FAIL - $*"; fails=$((fails + 1)); }
check() { local what=$1; shift; if "$@" >/dev/null 2>&1; then ok "$what"; else bad "$what"; fi; }
# The lab's dockerd (Debian's client: the first docker in PATH may be another);
# dk_sock names another one (a node host's own, lab.sh node-host).
dk() { /usr/bin/docker -H "unix://${dk_sock:-$LAB/dock/docker.sock}" "$@"; }
# containerd's CRI plugin as the lab runs it, in TOML: the pause image $PAUSE,
# runc through the shim $1 (its state below $2 when given), images of the lab
# registry over plain HTTP, and CNI from the folders $3 and $4 when given.
cri_plugin_toml() {
  local runc=$1 root=${2:-} cni_bin=${3:-} cni_conf=${4:-}
  cat <<TOML
[plugins."io.containerd.grpc.v1.cri"]
  sandbox_image = "$PAUSE"
  restrict_oom_score_adj = true
TOML
  [ -z "$cni_bin" ] || cat <<TOML
  [plugins."io.containerd.grpc.v1.cri".cni]
    bin_dir = "$cni_bin"
    conf_dir = "$cni_conf"
TOML
  cat <<TOML
  [plugins."io.containerd.grpc.v1.cri".containerd]
    snapshotter = "overlayfs"
    default_runtime_name = "runc"
    [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc]
      runtime_type = "io.containerd.runc.v2"
      [plugins."io.containerd.grpc.v1.cri".containerd.runtimes.runc.options]
        BinaryName = "$runc"
TOML
  [ -z "$root" ] || echo "        Root = \"$root\""
  cat <<TOML
  [plugins."io.containerd.grpc.v1.cri".registry.mirrors."127.0.0.1:5000"]
    endpoint = ["http://127.0.0.1:5000"]
TOML
}

# A kubeconfig for the lab cluster's API server with a certificate of its
# PKI ($PKI): file, cert name, server.
kubeconfig() {
  cat > "$1" <<YML
apiVersion: v1
kind: Config
clusters: [{name: qvlab, cluster: {server: "$3", certificate-authority: "$PKI/ca.crt"}}]
users: [{name: u, user: {client-certificate: "$PKI/$2.crt", client-key: "$PKI/$2.key"}}]
contexts: [{name: qvlab, context: {cluster: qvlab, user: u}}]
current-context: qvlab
YML
}

# The cluster runs' opening: the cluster lock on descriptor 9, held until the
# caller ends, the lab peers named (the cluster among them) brought up, the
# cluster's settings in the environment and kc as its kubectl.
cluster_session() { # peers...
  mkdir -p "$LAB"
  exec 9>"$LAB/cluster.lock"
  flock -w 1800 9 || { echo "FAIL - the lab cluster stayed busy"; exit 1; }
  "$here/lab.sh" up "$@" >/dev/null || { echo "FAIL - lab cluster"; exit 1; }
  eval "$("$here/cluster.sh" env)"
  kc() { "$QVLAB_KUBECTL" --kubeconfig "$QVLAB_KUBECONFIG" "$@"; }
}
