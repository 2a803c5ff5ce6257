#!/usr/bin/env bash
# The REST health answer under wrk, side by side with nginx answering a fixed
# 200 on another loopback port: 10 connections, 30 seconds each. Then once
# more with the default status callback asking a node-health URL (served by
# the same nginx). Prints requests per second, p99 latency, errors, and the
# server's threads and descriptors before and after.
#
#   bench/rest_wrk.sh [BUILD_DIR] [SECONDS]
#
# Needs wrk and nginx (scripts/install-deps.sh) and the built bench/rest_bench.
set -euo pipefail
build=${1:-build}
secs=${2:-30}
bin=$build/bench/rest_bench
[ -x "$bin" ] || { echo "rest_wrk: $bin not built (configure with -DQV_BENCH=ON)" >&2; exit 1; }

work=$(mktemp -d /tmp/qv-rest-wrk.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 200); do curl -s -o /dev/null "http://127.0.0.1:$1/" && return 0; sleep 0.05; done; return 1; }

nginx_port=$(free_port)
cat > "$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/body;
  proxy_temp_path $work/proxy;
  fastcgi_temp_path $work/fastcgi;
  uwsgi_temp_path $work/uwsgi;
  scgi_temp_path $work/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { return 200; }
  }
}
CONF
nginx -c "$work/nginx.conf" -p "$work" &
pids+=($!)
wait_port "$nginx_port"

# One wrk run: "rps p99 errors" on one line.
run_wrk() {
  local out
  out=$(wrk -t2 -c10 -d"${secs}s" --latency "$1")
  echo "$out" > "$work/last-wrk.txt"
  local rps p99 errs
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errs=$(awk '/Socket errors|Non-2xx/ {printf "%s ", $0}' <<<"$out")
  echo "$rps $p99 ${errs:-none}"
}

usage_of() { echo "threads=$(awk '/^Threads:/ {print $2}' /proc/$1/status) fds=$(ls /proc/$1/fd | wc -l)"; }

bench_server() {  # label, extra args
  local label=$1; shift
  local port; port=$(free_port)
  "$bin" --serve "$port" "$@" &
  local pid=$!
  pids+=($pid)
  wait_port "$port" || true
  local before; before=$(usage_of $pid)
  local ours; ours=$(run_wrk "http://127.0.0.1:$port/health")
  sleep 2
  local after; after=$(usage_of $pid)
  local theirs; theirs=$(run_wrk "http://127.0.0.1:$nginx_port/")
  # Idle connection tasks (and their kept health connections) end after 30s.
  sleep 5
  local settled; settled=$(usage_of $pid)
  echo "== $label"
  echo "   monitor /health: rps p99 errors = $ours   ($before -> $after under load -> $settled idle)"
  echo "   nginx fixed 200: rps p99 errors = $theirs"
  kill $pid; wait $pid 2>/dev/null || true
}

bench_server "always-healthy callback"
bench_server "default callback, node-health URL on nginx" --health-url "http://127.0.0.1:$nginx_port/v1/cluster/nodehealth"
