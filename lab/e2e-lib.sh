# Shared pieces of the end-to-end runs on the lab node, their common start
# (sourced first thing, with the run's arguments: $1 is the build directory).
set -uo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-$here/../build}" && pwd)
wait_step_ms=200
. "$here/lib.sh"
SOCK=$LAB/dock/docker.sock
NODE=$LAB/node
REG=127.0.0.1:5000/qvtest/qv-enterprise
MON=${QVLAB_MON_NAME:-qvlab-mon}
export QVLAB_MON_NAME=$MON
node() { dk exec qvlab-node "$@"; }
node_pid() { dk inspect -f '{{.State.Pid}}' qvlab-node; }
mon_running() { [ "$(dk inspect -f '{{.State.Running}}' "$MON" 2>/dev/null)" = "true" ]; }
logs_have() { local out; out=$(dk logs "$MON" 2>&1); grep -qF -- "$1" <<<"$out"; }
# Waits up to $1 seconds until the monitor's output holds $2.
wait_log() { wait_for "$1" logs_have "$2"; }
# How a monitor is started and removed; the containerd run swaps these (and
# mon_running, logs_have) for its own.
MON_RUNNER=$here/run-monitor.sh
remove_monitor() { dk rm -f "$MON" qvlab-demo-mon >/dev/null 2>&1; }
# Starts the monitor and waits until its start-up ends (or it exits).
run_monitor() { # image, then monitor options
  local image=$1; shift
  "$MON_RUNNER" "$build" "$image" "$@" >/dev/null 9>&- || return 1
  for _ in $(seq 1 600); do
    if logs_have 'MAIN exiting'; then return 0; fi
    mon_running || return 1
    sleep 0.2
  done
  return 1
}
health() { nsenter --net="/proc/$(node_pid)/ns/net" \
  curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:9015/health; }
tree_sum() { (cd "$NODE/opt-qvn" && find bin oci/rootfs -type f -print0 | sort -z | xargs -0 sha256sum | sha256sum); }
# No service, no unit, no build: the node as before a first install.
clean_node() {
  remove_monitor
  node systemctl stop quvenor.service >/dev/null 2>&1
  node systemctl disable quvenor.service >/dev/null 2>&1
  rm -rf "$NODE/opt-qvn"/* "$NODE/opt-qvn"/.??* "$NODE/systemd-system/quvenor.service" "$NODE/etc-qvn"/*
  echo '{}' >"$NODE/etc-qvn/config.json"
  node systemctl daemon-reload
}
# One end-to-end run at a time on the node: they all reset it.
mkdir -p "$LAB"
exec 9>"$LAB/node.lock"
flock -w 1800 9 || { echo "FAIL - the lab node stayed busy"; exit 1; }
