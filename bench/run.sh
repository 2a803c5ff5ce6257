#!/usr/bin/env bash
# Runs every benchmark side by side and prints one table: what each row
# compares, the ratio of ours to the reference, and the median, minimum and
# maximum of ours over the repetitions. Two figures of the monitor itself
# come last: its resident memory after an install on the lab node, and its
# time from exec to a listening REST port.
#
#   bench/run.sh [--quick] [--reps N] [--only LIST] [--markdown] [BUILD_DIR]
#
#   --quick      fewer repetitions and shorter load runs (a few minutes)
#   --reps N     repetitions of every benchmark (default 5, quick 2; the pull,
#                log-tail and wrk runs take at most 3, quick 1: each is long)
#   --only LIST  comma-separated sections: logreader,pull,logtail,rest,monitor,idle,install,image
#   --markdown   print the table as Markdown (docs/bench.md)
#   BUILD_DIR    a build configured with -DQV_BENCH=ON (default build-bench,
#                then build); needs qv-oci-mon, qv-log-tail and bench/*
#
# Progress goes to standard error, the table to standard output. Needs root,
# jq, wrk, nginx and prometheus-node-exporter (the memory rows' reference);
# starts (never stops) the shared lab peers it needs:
# dockerd, the registry and the node (lab/lab.sh), containerd
# (lab/containerd.sh). The monitor section takes the lab node's lock (as the
# end-to-end, reliability and demo runs do), then installs the test product
# on the node afresh, as lab/e2e.sh does, in a container named
# $QVLAB_MON_NAME (default qvlab-mon-bench); its CRI row runs the DaemonSet on
# the lab cluster (lab/cluster.sh) under the cluster's lock.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

quick=0
markdown=0
reps=
only=logreader,pull,logtail,rest,monitor,idle,install,image
build=
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --markdown) markdown=1 ;;
    --reps) reps=$2; shift ;;
    --only) only=$2; shift ;;
    -h | --help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
if [ -z "$build" ]; then
  for b in "$root/build-bench" "$root/build"; do [ -x "$b/bench/docker_log_reader_bench" ] && build=$b && break; done
fi
build=$(cd "${build:-$root/build}" && pwd) || exit 2
[ -n "$reps" ] || reps=$((quick ? 2 : 5))

export QV_SOURCE_DIR=$root  # the containerd benchmark finds lab/ by it
LAB=${QVLAB_DIR:-/tmp/qvlab}
SOCK=$LAB/dock/docker.sock
MON=${QVLAB_MON_NAME:-qvlab-mon-bench}
IMAGE=127.0.0.1:5000/qvtest/qv-enterprise:2.5.0
dk() { /usr/bin/docker -H "unix://$SOCK" "$@"; }

work=$(mktemp -d /tmp/qv-bench.XXXXXX)
rows=$work/rows.tsv
: > "$rows"
cleanup() { rm -rf "$work"; }
trap cleanup EXIT

t_start=$(date +%s)
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
say() { printf '[bench %4ss] %s\n' "$(($(date +%s) - t_start))" "$*" >&2; }
want() { [[ ,$only, == *,$1,* ]]; }

# Median, min, max and count of numbers given one per line: "med min max n".
stats() {
  jq -rs 'if length == 0 then "- - - 0" else sort as $s | ($s | length) as $n
          | (if $n % 2 == 1 then $s[($n - 1) / 2] else ($s[$n / 2 - 1] + $s[$n / 2]) / 2 end) as $m
          | "\($m) \($s[0]) \($s[-1]) \($n)" end'
}
fmt() { [ "$1" = - ] && echo - || printf "%.${2:-2}f" "$1"; }

# One table row. Fields: benchmark, compares, unit, ours (med min max), the
# reference's median, goal text, goal test on the ratio or on ours (an awk
# condition on r = ours/reference and v = ours median), digits. The count of
# values comes from the last "read ... cnt" of ours.
row() {
  local name=$1 what=$2 unit=$3 med=$4 min=$5 max=$6 ref=$7 goal=$8 test=$9 digits=${10:-2}
  local ratio=- verdict=-
  if [ "$med" != - ] && [ "$ref" != - ]; then ratio=$(awk -v a="$med" -v b="$ref" 'BEGIN{printf "%.2f", a / b}'); fi
  if [ "$med" != - ] && [ -n "$test" ]; then
    verdict=$(awk -v r="${ratio/-/0}" -v v="$med" "BEGIN{print (($test) ? \"met\" : \"MISSED\")}")
  fi
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$what" "$ratio" "$(fmt "$med" "$digits")" \
    "$(fmt "$min" "$digits")" "$(fmt "$max" "$digits")" "${cnt:-0}" "$(fmt "$ref" "$digits")" "$unit" "$goal" "$verdict" >> "$rows"
}
skipped() { printf '%s\t%s\t-\t-\t-\t-\t0\t-\t-\t%s\tskipped: %s\n' "$1" "$2" "$3" "$4" >> "$rows"; }

# Runs a Google Benchmark binary with repetitions; JSON to $work/$name.json,
# its console lines to standard error as progress.
gbench() {
  local name=$1; shift
  local bin=$build/bench/$name
  [ -x "$bin" ] || { say "$name: not built ($bin)"; return 1; }
  say "$name: $reps repetition(s)"
  "$bin" --benchmark_repetitions="$reps" --benchmark_out="$work/$name.json" --benchmark_out_format=json \
    --benchmark_color=false "$@" >&2
}
# A benchmark's name without the suffixes fixed iterations and time modes add.
jq_base='def base: .run_name | sub("/iterations:[0-9]+"; "") | sub("/(manual|real)_time$"; "");'
# Values of one benchmark's repetitions, one per line: json, name, jq expression on an entry.
gvalues() {
  jq -r --arg n "$2" "$jq_base"' .benchmarks[] | select(.run_type == "iteration" and base == $n and (.error_occurred | not)) | '"$3" "$1"
}
gerror() {
  jq -r --arg n "$2" "$jq_base"' [.benchmarks[] | select(base == $n and .error_occurred) | .error_message][0] // empty' "$1" 2>/dev/null
}

# --- the Docker log relay against a raw copy -------------------------------
run_logreader() {
  local min_time=$((quick ? 1 : 5))
  gbench docker_log_reader_bench --benchmark_min_time="0.$min_time" || {
    skipped "docker log relay" "dockerLogReader vs raw copy" ">= 0.8" "not built"
    return
  }
  local j=$work/docker_log_reader_bench.json size
  for size in 120 4096 32768; do
    read -r med min max cnt < <(gvalues "$j" "BM_DockerLogReader/$size" '.bytes_per_second / 1073741824' | stats)
    read -r ref _ _ _ < <(gvalues "$j" "BM_RawCopy/$size" '.bytes_per_second / 1073741824' | stats)
    row "docker log relay, $size B frames" "dockerLogReader vs raw copy of the same stream (64 MiB)" "GiB/s" \
      "$med" "$min" "$max" "$ref" ">= 0.8" "r >= 0.8"
  done
  # The monitor's own output is a file descriptor: one write(2) per Write.
  read -r med min max cnt < <(gvalues "$j" "BM_DockerLogReaderToFd/120" '.bytes_per_second / 1073741824' | stats)
  read -r ref _ _ _ < <(gvalues "$j" "BM_RawCopyToFd/120" '.bytes_per_second / 1073741824' | stats)
  row "docker log relay to /dev/null, 120 B frames" "the same pair writing to /dev/null through FdWriter (64 MiB)" "GiB/s" \
    "$med" "$min" "$max" "$ref" "" ""
}

# --- containerd pull through the handler against ctr ------------------------
run_pull() {
  say "pull: starting the lab registry and containerd"
  "$root/lab/lab.sh" up dockerd registry >/dev/null 2>&1 && "$root/lab/containerd.sh" up >/dev/null 2>&1 || {
    skipped "containerd pull, 5 layers 50 MB" "handler pull vs ctr images pull" "<= 1.2" "lab containerd did not start"
    return
  }
  local r=$((quick ? 1 : (reps > 3 ? 3 : reps)))  # every repetition is 2 x 5 pulls of 50 MB
  reps=$r gbench containerd_pull_bench || return
  local j=$work/containerd_pull_bench.json err
  err=$(gerror "$j" BM_HandlerPull)$(gerror "$j" BM_CtrPull)
  if [ -n "$err" ]; then
    skipped "containerd pull, 5 layers 50 MB" "handler pull vs ctr images pull" "<= 1.2" "$err"
    return
  fi
  read -r med min max cnt < <(gvalues "$j" BM_HandlerPull '.real_time' | stats)
  read -r ref _ _ _ < <(gvalues "$j" BM_CtrPull '.real_time' | stats)
  row "containerd pull, 5 layers 50 MB" "handler PullImage vs ctr images pull, same registry and containerd" ms \
    "$med" "$min" "$max" "$ref" "<= 1.2" "r <= 1.2" 0
}

# --- qv-log-tail against journalctl -----------------------------------------
run_logtail() {
  [ -f "${QV_BENCH_JOURNAL:-/var/tmp/qv-bench-journal-1m}/.complete" ] ||
    say "logtail: making the 1M-entry journal first (once, about a minute)"
  local r=$((quick ? 1 : (reps > 3 ? 3 : reps)))  # every repetition is 3 runs of each of four
  reps=$r gbench logtail_bench || return
  local j=$work/logtail_bench.json err label
  for unit in "" OneUnit; do
    label="qv-log-tail, 1M entries${unit:+, one unit}"
    err=$(gerror "$j" BM_LogTailDefault$unit)$(gerror "$j" BM_JournalctlShort$unit)
    if [ -n "$err" ]; then skipped "$label" "qv-log-tail vs journalctl -o short" "" "$err"; continue; fi
    read -r med min max cnt < <(gvalues "$j" "BM_LogTailDefault$unit" '.real_time / 1000' | stats)
    read -r ref _ _ _ < <(gvalues "$j" "BM_JournalctlShort$unit" '.real_time / 1000' | stats)
    row "$label: time" "qv-log-tail vs journalctl -D DIR -o short, both to /dev/null" s \
      "$med" "$min" "$max" "$ref" "<= 0.67 (1.5x as fast)" "r <= 1 / 1.5"
    read -r med min max cnt < <(gvalues "$j" "BM_LogTailDefault$unit" '.peak_rss_MB' | stats)
    read -r ref _ _ _ < <(gvalues "$j" "BM_JournalctlShort$unit" '.peak_rss_MB' | stats)
    row "$label: peak RSS" "the same runs: peak resident memory" MB \
      "$med" "$min" "$max" "$ref" "<= 0.5" "r <= 0.5" 1
  done
}

# --- the REST server against nginx under wrk --------------------------------
run_rest() {
  local r=$((quick ? 1 : (reps > 3 ? 3 : reps))) secs=$((quick ? 5 : 10)) i
  [ -x "$build/bench/rest_bench" ] || { skipped "REST /health" "ours vs nginx under wrk" "" "rest_bench not built"; return; }
  gbench rest_bench --benchmark_min_time=0.$((quick ? 2 : 5)) || true
  read -r med min max cnt < <(gvalues "$work/rest_bench.json" BM_HealthKeepAlive '.real_time / 1000' | stats)
  row "REST /health, one request" "one keep-alive request with libcurl over loopback (no reference)" "us" \
    "$med" "$min" "$max" - "" "" 1
  : > "$work/wrk.txt"
  for i in $(seq 1 "$r"); do
    say "rest_wrk: run $i of $r, ${secs}s per load (ours and nginx, two callbacks)"
    "$root/bench/rest_wrk.sh" "$build" "$secs" >> "$work/wrk.txt" 2>>"$work/wrk.err" || say "rest_wrk failed: $(tail -1 "$work/wrk.err")"
  done
  # Lines: "== label", "   monitor /health: rps p99 errors = RPS P99 ERRORS (usage)",
  # "   nginx fixed 200: rps p99 errors = RPS P99 ERRORS".
  awk '
    function ms(t) { if (t ~ /us$/) return t / 1000; if (t ~ /ms$/) return t + 0; if (t ~ /s$/) return t * 1000; return t }
    /^== / { cb = ($0 ~ /default callback/) ? "node" : "always" }
    /monitor \/health:/ { split($0, a, "= "); split(a[2], f, " "); print cb, "ours", f[1], ms(f[2]), (f[3] == "none" ? 0 : 1) }
    /nginx fixed 200:/ { split($0, a, "= "); split(a[2], f, " "); print cb, "nginx", f[1], ms(f[2]), (f[3] == "none" ? 0 : 1) }
  ' "$work/wrk.txt" > "$work/wrk.tsv"
  local cb label goal test errs
  for cb in always node; do
    if [ $cb = always ]; then label="always healthy"; goal=">= 0.5"; test="r >= 0.5"
    else label="node-health URL"; goal=""; test=""; fi  # measured for the record, no goal
    if ! grep -q "^$cb ours" "$work/wrk.tsv"; then skipped "REST /health, wrk, $label" "ours vs nginx" "$goal" "no wrk result"; continue; fi
    read -r med min max cnt < <(awk -v c=$cb '$1 == c && $2 == "ours" {print $3}' "$work/wrk.tsv" | stats)
    read -r ref _ _ _ < <(awk -v c=$cb '$1 == c && $2 == "nginx" {print $3}' "$work/wrk.tsv" | stats)
    row "REST /health, wrk, $label: rate" "monitor's /health vs nginx's fixed 200, wrk -t2 -c10 ${secs}s" "req/s" \
      "$med" "$min" "$max" "$ref" "$goal" "$test" 0
    read -r med min max cnt < <(awk -v c=$cb '$1 == c && $2 == "ours" {print $4}' "$work/wrk.tsv" | stats)
    read -r ref _ _ _ < <(awk -v c=$cb '$1 == c && $2 == "nginx" {print $4}' "$work/wrk.tsv" | stats)
    errs=$(awk -v c=$cb '$1 == c && $2 == "ours" {n += $5} END {print n + 0}' "$work/wrk.tsv")
    row "REST /health, wrk, $label: p99" "the same runs: 99th percentile latency; $errs run(s) with errors" ms \
      "$med" "$min" "$max" "$ref" "${goal:+<= 5 ms, no errors}" "${test:+v <= 5 && $errs == 0}"
  done
  grep -E 'monitor /health' "$work/wrk.txt" | sed 's/.*(/  threads and descriptors (before -> under load -> idle): (/' | sort -u > "$work/rest-usage.txt"
}

# --- the monitor itself on the lab node --------------------------------------
# One run at a time on the lab node: the end-to-end, reliability and demo
# runs hold its lock while they reset and use it. A monitor started by hand
# under dockerd is waited for too.
lock_node() {
  mkdir -p "$LAB"
  exec 9>"$LAB/node.lock"
  if ! flock -n 9; then
    say "monitor: another run holds the lab node (e2e, reliability or demo); waiting"
    flock -w 1800 9 || return 1
  fi
  local waited=0
  while dk ps --format '{{.Names}}' 2>/dev/null | grep -xE 'qvlab-mon|qv-oci-installer' >/dev/null; do
    [ $waited -eq 0 ] && say "monitor: a monitor container (qvlab-mon) is on the lab node; waiting"
    [ $waited -ge 1800 ] && return 1
    sleep 5; waited=$((waited + 5))
  done
}
unlock_node() { exec 9>&-; }

# Inside the monitor container: starts a second monitor (the program given,
# default /qv-oci-mon) on another REST port and polls that port with
# connect() every 0.2 ms; prints the milliseconds from exec to the first
# accepted connection, then kills that monitor.
probe_script='
set -u
export LC_ALL=C
port=$1
exec {s}<> <(:)
t0=${EPOCHREALTIME/./}
${2:-/qv-oci-mon} --endpoint 127.0.0.1:$port >/tmp/qv-start-probe.log 2>&1 &
pid=$!
while :; do
  if { exec {c}<>/dev/tcp/127.0.0.1/$port; } 2>/dev/null; then
    t1=${EPOCHREALTIME/./}; exec {c}>&-; break
  fi
  if ! kill -0 $pid 2>/dev/null; then echo "exited before listening"; tail -3 /tmp/qv-start-probe.log; exit 1; fi
  if (( ${EPOCHREALTIME/./} - t0 > 10000000 )); then echo "no listener after 10s"; kill -9 $pid; exit 1; fi
  read -t 0.0002 -u $s || true
done
kill -9 $pid; wait $pid 2>/dev/null
echo $(( (t1 - t0) / 1000 )).$(( (t1 - t0) % 1000 / 100 ))
'

# The monitor's resident peak in an install, what the pod's memory request
# must cover: sampled every 0.1 s while the monitor (pid $2) runs and until
# $work/stop-$1 exists, the peak (VmHWM) of the monitor and of each runtime
# helper it starts, and the helper's private pages (those no other process
# maps: its heap, the gRPC libraries), as "pid kB kB" lines in $work/hwm-$1.
peak_sampler() {
  local tag=$1 pid=$2 h
  : >"$work/hwm-$tag"
  while [ ! -e "$work/stop-$tag" ] && [ -d "/proc/$pid" ]; do
    for h in $pid $(pgrep -P "$pid" -f -- --qv-runtime-helper); do
      echo "$h $(awk '/^VmHWM:/ {print $2}' "/proc/$h/status" 2>/dev/null) $([ "$h" = "$pid" ] && echo 0 ||
        awk '/^Private_(Clean|Dirty):/ {p += $2} END {print p + 0}' "/proc/$h/smaps_rollup" 2>/dev/null)"
    done >>"$work/hwm-$tag"
    sleep 0.1
  done
}
# "monitor helper sum shared-once" in MB: the monitor's peak, the largest
# helper's peak, their sum (both at once is the worst case), and the
# monitor's peak plus the helper's largest private size (the pages the two
# share, the program and the common libraries, counted once).
peak_of() {
  awk -v m="$2" 'NF == 3 && $2 != "" {
                   if ($1 == m) { if ($2 > mon) mon = $2 } else { if ($2 > h) h = $2; if ($3 > hp) hp = $3 } }
                 END {printf "%.1f %.1f %.1f %.1f", mon / 1024, h / 1024, (mon + h) / 1024, (mon + hp) / 1024}' "$work/hwm-$1"
}
peak_row() { # runtime, tag, monitor pid
  local mon hlp sum once
  touch "$work/stop-$2"
  read -r mon hlp sum once < <(peak_of "$2" "$3")
  cnt=1 row "monitor peak RSS in an install, $1 node" \
    "qv-oci-mon VmHWM ($mon MB) plus its runtime helper's ($hlp MB), sampled every 0.1 s; shared pages once: $once MB" MB \
    "$sum" "$sum" "$sum" - "" "" 1
}

# Debian's node exporter, the reference for the monitor's memory: started on
# a spare loopback port with its default collectors, scraped five times a
# second apart, then its VmRSS every second. Its median goes to $work/ne-rss.
run_node_exporter() {
  local label="node exporter RSS after 5 scrapes" port=39100 ne pid i samples=$1
  local what="Debian's prometheus-node-exporter, default collectors, VmRSS after 5 scrapes (reference)"
  ne=$(command -v prometheus-node-exporter) || { skipped "$label" "$what" "" "prometheus-node-exporter not installed"; return; }
  "$ne" --web.listen-address="127.0.0.1:$port" >"$work/ne.log" 2>&1 </dev/null 9>&- &
  pid=$!
  for i in $(seq 1 50); do curl -fs -o /dev/null "http://127.0.0.1:$port/metrics" && break; sleep 0.1; done
  for i in 1 2 3 4 5; do curl -fs -o /dev/null "http://127.0.0.1:$port/metrics"; sleep 1; done
  : >"$work/rss-ne"
  for i in $(seq 1 "$samples"); do
    awk '/^VmRSS:/ {print $2 / 1024}' "/proc/$pid/status" >>"$work/rss-ne"
    sleep 1
  done
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  read -r med min max cnt < <(stats <"$work/rss-ne")
  row "$label" "$what" MB "$med" "$min" "$max" - "" "" 1
  echo "$med" >"$work/ne-rss"
}

# The same memory figure on a containerd node: the monitor from its image
# under the lab's containerd, as lab/e2e-containerd.sh runs it, with
# --cnthandler containerd; the registry's port is carried into the node for
# its pull. The runtime is reached from a helper process that ends once idle,
# so the notes also say whether gRPC is still mapped. Called by run_monitor
# with the node cleared and locked.
monitor_rss_ctd() {
  local rt=$1 label="monitor RSS after an install, $1 node"
  local samples=$((quick ? 3 : 10))
  local what="qv-oci-mon VmRSS under the lab containerd (--cnthandler $rt), 5-$((5 + samples))s after MAIN exiting"
  local name=qvlab-mon-bench-ctd csock=$LAB/ctd/containerd.sock id log img fwd pid i up=0 ref=-
  local goal="<= 20 MB, <= node exporter" test="v <= 20"
  [ -s "$work/ne-rss" ] && { ref=$(cat "$work/ne-rss"); test="v <= 20 && r <= 1"; }
  id=$(printf '%s' "$name" | sha256sum | cut -d' ' -f1)
  log=$LAB/ctd-mon/$id.log
  c() { ctr -a "$csock" -n k8s.io "$@"; }
  "$root/lab/containerd.sh" up >/dev/null 2>&1 || { skipped "$label" "$what" "$goal" "lab containerd did not start"; return; }
  # A first install here too: the run before left the product in place.
  node_x systemctl stop quvenor.service >/dev/null 2>&1
  node_x systemctl disable quvenor.service >/dev/null 2>&1
  rm -rf "$LAB/node/opt-qvn"/* "$LAB/node/opt-qvn"/.??* "$LAB/node/systemd-system/quvenor.service" "$LAB/node/etc-qvn"/*
  echo '{}' >"$LAB/node/etc-qvn/config.json"
  node_x systemctl daemon-reload
  # A first install pulls: the product image goes from containerd too.
  c images rm "$IMAGE" >/dev/null 2>&1
  img=$("$root/scripts/build-image.sh" "$build" qv-oci-mon:bench-ctd 2>"$work/ctd-image.err") ||
    { skipped "$label" "$what" "$goal" "build-image.sh failed"; return; }
  mkdir -p "$LAB/ctd-mon"
  : >"$work/ctd-fwd.log"
  setsid /usr/bin/python3 "$root/lab/netns-forward.py" "$(dk inspect -f '{{.State.Pid}}' qvlab-node)" 5000 \
    >"$work/ctd-fwd.log" 2>&1 </dev/null 9>&- &
  fwd=$!
  for i in $(seq 1 50); do grep -q ready "$work/ctd-fwd.log" && break; sleep 0.1; done
  QVLAB_CTD_MON_NAME=$name QVLAB_MON_IMAGE=$img "$root/lab/run-monitor-containerd.sh" "$build" "$IMAGE" \
    --cnthandler "$rt" >/dev/null 2>&1 9>&-
  pid=$(c tasks ls 2>/dev/null | awk -v id="$id" '$1 == id {print $2}')
  [ -n "$pid" ] && { peak_sampler "$rt" "$pid" & }
  for i in $(seq 1 600); do
    if grep -qF 'MAIN exiting' "$log" 2>/dev/null; then up=1; break; fi
    [ "$(c tasks ls 2>/dev/null | awk -v id="$id" '$1 == id {print $3}')" = RUNNING ] || break
    sleep 0.2
  done
  if [ $up -ne 1 ] || [ -z "$pid" ]; then
    grep -F 'level=error' "$log" | tail -3 >&2
    skipped "$label" "$what" "$goal" "start-up did not end"
  else
    local hwm anon mod threads
    say "monitor: $rt node, install done (pid $pid); RSS every second for ${samples}s after 5s"
    sleep 5
    : >"$work/rss-$rt"
    for i in $(seq 1 "$samples"); do
      awk '/^VmRSS:/ {print $2 / 1024}' "/proc/$pid/status" >>"$work/rss-$rt"
      sleep 1
    done
    peak_row "$rt" "$rt" "$pid"
    anon=$(awk '/^Anonymous:/ {printf "%.1f", $2 / 1024}' "/proc/$pid/smaps_rollup")
    threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
    # What the module brings, if still mapped: itself and the gRPC, protobuf and Abseil libraries.
    mod=$(awk '/^[0-9a-f]+-[0-9a-f]+ / {lib = ($6 ~ /qv-oci-mon-ctd|libgrpc|libprotobuf|libabsl_|libupb|libcares|libaddress_sorting|libgpr/)}
               /^Rss:/ && lib {r += $2} END {printf "%.1f", r / 1024}' "/proc/$pid/smaps")
    read -r med min max cnt < <(stats <"$work/rss-$rt")
    row "$label" "$what" MB "$med" "$min" "$max" "$ref" "$goal" "$test" 1
    echo "  $rt node: anonymous $anon MB, $threads threads; the module with gRPC, protobuf and Abseil still mapped: $mod MB; helper processes left: $(pgrep -P "$pid" -f -- --qv-runtime-helper | wc -l)" >>"$work/rss-ctd-notes.txt"
  fi
  touch "$work/stop-$rt"
  c tasks kill -a -s SIGKILL "$id" >/dev/null 2>&1
  for i in $(seq 1 50); do c tasks delete "$id" >/dev/null 2>&1 && break; sleep 0.1; done
  c containers delete "$id" qv-oci-installer >/dev/null 2>&1
  kill "$fwd" 2>/dev/null
}

# The CRI node: the lab's containerd runs no monitor as a CRI container (one
# started with ctr is unknown to its CRI), so the row comes from the lab
# cluster, whose kubelet runs the DaemonSet over containerd's CRI: the lab
# overlay with --cnthandler cri added, the CRI socket named in the node's
# /etc/crictl.yaml for the run, after a first install (product image removed
# first). Under -x kubernetes the monitor also runs the node watch and the
# cluster client, which the lab node's rows do not. Takes the cluster's lock.
monitor_rss_cluster_cri() {
  local label="monitor RSS after an install, CRI node" samples=$((quick ? 3 : 10))
  local what="qv-oci-mon VmRSS in the lab cluster's DaemonSet pod (-x kubernetes --cnthandler cri), 5-$((5 + samples))s after MAIN exiting"
  local goal="<= 20 MB, <= node exporter" test="v <= 20" ref=- ns=qvn monref=127.0.0.1:5000/qvn/qv-oci-mon:lab
  local kn nodedir=$LAB/cluster/node pid pod out i crictl=0 img up=0
  [ -s "$work/ne-rss" ] && { ref=$(cat "$work/ne-rss"); test="v <= 20 && r <= 1"; }
  exec 8>"$LAB/cluster.lock"
  flock -w 600 8 || { skipped "$label" "$what" "$goal" "lab cluster busy for 10 min"; exec 8>&-; return; }
  "$root/lab/lab.sh" up dockerd registry cluster >/dev/null 2>&1 && eval "$("$root/lab/cluster.sh" env)" ||
    { skipped "$label" "$what" "$goal" "lab cluster did not start"; exec 8>&-; return; }
  kn=$QVLAB_KNODE
  kc() { "$QVLAB_KUBECTL" --kubeconfig "$QVLAB_KUBECONFIG" "$@"; }
  knode() { dk exec "$kn" "$@"; }
  kctr() { ctr -a "/proc/$(dk inspect -f '{{.State.Pid}}' "$kn")/root/run/containerd/containerd.sock" -n k8s.io "$@"; }
  kclean() { # as lab/e2e-cluster.sh leaves the node
    kc delete namespace $ns --ignore-not-found --wait=true --timeout=120s >/dev/null 2>&1
    knode systemctl disable --now quvenor.service >/dev/null 2>&1
    rm -rf "$nodedir/opt-qvn"/* "$nodedir/opt-qvn"/.??* "$nodedir/etc-qvn"/*
    echo '{}' >"$nodedir/etc-qvn/config.json"
    knode rm -f /etc/systemd/system/quvenor.service
    knode systemctl daemon-reload
    kctr images rm "$monref" "$IMAGE" >/dev/null 2>&1
  }
  kclean
  if ! knode test -e /etc/crictl.yaml; then
    knode sh -c 'echo "runtime-endpoint: unix:///run/containerd/containerd.sock" >/etc/crictl.yaml' && crictl=1
  fi
  img=$("$root/scripts/build-image.sh" "$build" 2>"$work/cluster-image.err") && dk tag "$img" "$monref" &&
    dk push "$monref" >/dev/null 2>&1 || { skipped "$label" "$what" "$goal" "monitor image push failed"; }
  if [ -n "$img" ] && kc create namespace $ns >/dev/null 2>&1 &&
    kc -n $ns create secret docker-registry qvlab-registry --docker-server=127.0.0.1:5000 \
      --docker-username=qvlab --docker-password=unused >/dev/null 2>&1 &&
    kc kustomize "$root/lab/k8s/overlay" | python3 -c '
import sys, yaml
docs = list(yaml.safe_load_all(sys.stdin))
for d in docs:
    if d and d.get("kind") == "DaemonSet":
        d["spec"]["template"]["spec"]["containers"][0]["args"] += ["--cnthandler", "cri"]
yaml.safe_dump_all(docs, sys.stdout)' | kc apply -f - >"$work/cluster-apply.log" 2>&1; then
    for i in $(seq 1 600); do pid=$(pgrep -f -- "-x kubernetes --cnthandler cri" | head -1); [ -n "$pid" ] && break; sleep 0.2; done
    [ -n "$pid" ] && { peak_sampler cri "$pid" & }
    for i in $(seq 1 240); do
      pod=$(kc -n $ns get pods -o jsonpath='{.items[0].metadata.name}' 2>/dev/null)
      out=$(kc -n $ns logs "$pod" 2>/dev/null)
      if grep -qF "MAIN exiting" <<<"$out"; then up=1; break; fi
      sleep 0.5
    done
    if [ $up = 1 ] && [ -n "$pid" ] && grep -qF "> Using k8s-CRI as container handler" <<<"$out"; then
      say "monitor: CRI node (lab cluster), install done (pid $pid); RSS every second for ${samples}s after 5s"
      sleep 5
      : >"$work/rss-cri"
      for i in $(seq 1 "$samples"); do
        awk '/^VmRSS:/ {print $2 / 1024}' "/proc/$pid/status" >>"$work/rss-cri"
        sleep 1
      done
      peak_row CRI cri "$pid"
      read -r med min max cnt < <(stats <"$work/rss-cri")
      row "$label" "$what" MB "$med" "$min" "$max" "$ref" "$goal" "$test" 1
      echo "  cri node (lab cluster): anonymous $(awk '/^Anonymous:/ {printf "%.1f", $2 / 1024}' "/proc/$pid/smaps_rollup") MB," \
        "$(awk '/^Threads:/ {print $2}' "/proc/$pid/status") threads; gRPC libraries mapped: $(grep -c libgrpc "/proc/$pid/maps");" \
        "helper processes left: $(pgrep -P "$pid" -f -- --qv-runtime-helper | wc -l)" >>"$work/rss-ctd-notes.txt"
    else
      grep -F 'level=error' <<<"$out" | tail -3 >&2
      skipped "$label" "$what" "$goal" "start-up did not end"
    fi
  else
    skipped "$label" "$what" "$goal" "kubectl apply failed"
  fi
  touch "$work/stop-cri"
  kclean
  [ $crictl = 1 ] && knode rm -f /etc/crictl.yaml
  exec 8>&-
}

run_monitor() {
  local node=$LAB/node
  node_x() { dk exec qvlab-node "$@"; }
  say "monitor: lab node, test product 2.5.0"
  say "monitor: the node exporter's memory for reference"
  run_node_exporter $((quick ? 3 : 10))
  if ! lock_node; then
    unlock_node
    skipped "monitor RSS after an install, Docker node" "qv-oci-mon on the lab node" "<= 12 MB" "lab node busy for 30 min"
    skipped "monitor exec to listening REST port" "qv-oci-mon on the lab node" "<= 50 ms" "lab node busy for 30 min"
    return
  fi
  "$root/lab/lab.sh" up dockerd registry node >/dev/null 2>&1 && "$root/lab/product/build.sh" 2.5.0 >/dev/null 2>&1 || {
    skipped "monitor RSS after an install, Docker node" "qv-oci-mon on the lab node" "<= 12 MB" "lab node did not start"
    skipped "monitor exec to listening REST port" "qv-oci-mon on the lab node" "<= 50 ms" "lab node did not start"
    unlock_node
    return
  }
  say "monitor: clearing the node's product (as lab/e2e.sh does) and installing afresh"
  dk rm -f "$MON" >/dev/null 2>&1
  node_x systemctl stop quvenor.service >/dev/null 2>&1
  node_x systemctl disable quvenor.service >/dev/null 2>&1
  rm -rf "$node/opt-qvn"/* "$node/opt-qvn"/.??* "$node/systemd-system/quvenor.service" "$node/etc-qvn"/*
  echo '{}' > "$node/etc-qvn/config.json"
  node_x systemctl daemon-reload
  # QV_BENCH_START_REF: another qv-oci-mon (an earlier build) whose start-up
  # is measured beside ours, in the same container, runs alternating.
  QVLAB_MON_DOCKER_ARGS="${QV_BENCH_START_REF:+-v $QV_BENCH_START_REF:/qv-oci-mon-ref:ro}" \
    QVLAB_MON_NAME=$MON "$root/lab/run-monitor.sh" "$build" "$IMAGE" >/dev/null
  local i up=0 mpid
  mpid=$(dk inspect -f '{{.State.Pid}}' "$MON" 2>/dev/null)
  [ -n "$mpid" ] && { peak_sampler docker "$mpid" & }
  for i in $(seq 1 600); do
    if dk logs "$MON" 2>&1 | grep -F 'MAIN exiting' >/dev/null; then up=1; break; fi
    [ "$(dk inspect -f '{{.State.Running}}' "$MON" 2>/dev/null)" = true ] || break
    sleep 0.2
  done
  if [ $up -ne 1 ]; then
    dk logs "$MON" 2>&1 | tail -5 >&2
    skipped "monitor RSS after an install, Docker node" "qv-oci-mon on the lab node" "<= 12 MB" "start-up did not end"
    skipped "monitor exec to listening REST port" "qv-oci-mon on the lab node" "<= 50 ms" "start-up did not end"
    dk rm -f "$MON" >/dev/null 2>&1
    unlock_node
    return
  fi
  local pid samples=$((quick ? 3 : 10))
  pid=$(dk inspect -f '{{.State.Pid}}' "$MON")
  say "monitor: install done (pid $pid); RSS every second for ${samples}s after 5s"
  sleep 5
  : > "$work/rss"
  for i in $(seq 1 "$samples"); do
    awk '/^VmRSS:/ {print $2 / 1024}' "/proc/$pid/status" >> "$work/rss"
    sleep 1
  done
  local hwm others
  hwm=$(awk '/^VmHWM:/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status")
  # Every other process of the container (the log tailer, nsenter), for the record.
  others=$(dk top "$MON" -eo pid,rss,comm 2>/dev/null | awk -v p="$pid" 'NR > 1 && $1 != p {printf "%s %.1f MB; ", $3, $2 / 1024}')
  # Where the memory is: anonymous (heap, stacks) against file pages of the
  # binary and its shared libraries, and the largest mappings.
  local anon pss big
  anon=$(awk '/^Anonymous:/ {printf "%.1f", $2 / 1024}' "/proc/$pid/smaps_rollup")
  pss=$(awk '/^Pss:/ {printf "%.1f", $2 / 1024}' "/proc/$pid/smaps_rollup")
  big=$(/usr/bin/pmap -x "$pid" 2>/dev/null | awk '$1 ~ /^[0-9a-f]+$/ && NF == 6 && $3 > 0 {r[$6] += $3} END {for (m in r) print r[m], m}' |
    sort -n -r | head -6 | awk '{printf "%s %.1f, ", $2, $1 / 1024}')
  read -r med min max cnt < <(stats < "$work/rss")
  row "monitor RSS after an install, Docker node" "qv-oci-mon VmRSS on the lab node, 5-$((5 + samples))s after MAIN exiting" MB \
    "$med" "$min" "$max" - "<= 12 MB" "v <= 12" 1
  peak_row Docker docker "$pid"
  {
    echo "peak (VmHWM) $hwm MB; anonymous $anon MB, the rest file pages of the binary and its"
    echo "  $(ldd "$build/qv-oci-mon" | wc -l) shared libraries (PSS $pss MB); largest, MB: ${big%, }"
    echo "  other processes of the container: ${others:-none}"
  } > "$work/rss-notes.txt"

  local runs=$((quick ? 5 : 15)) port=39915 out
  say "monitor: exec to listening REST port, $runs runs"
  : > "$work/start"
  : > "$work/start-ref"
  local ref=- prog
  for i in $(seq 1 "$runs"); do
    for prog in /qv-oci-mon ${QV_BENCH_START_REF:+/qv-oci-mon-ref}; do
      out=$(dk exec -e QV_IMAGE="$IMAGE" "$MON" bash -c "$probe_script" probe "$port" "$prog" 2>&1)
      if [[ $out =~ ^[0-9.]+$ ]]; then echo "$out" >> "$work/start${prog#/qv-oci-mon}"; else say "monitor start run $i ($prog): $out"; fi
    done
  done
  [ -n "${QV_BENCH_START_REF:-}" ] && read -r ref _ _ _ < <(stats < "$work/start-ref")
  read -r med min max cnt < <(stats < "$work/start")
  row "monitor exec to listening REST port" "qv-oci-mon in the lab node's monitor container, exec to first accepted connect${QV_BENCH_START_REF:+ (reference: $QV_BENCH_START_REF)}" ms \
    "$med" "$min" "$max" "$ref" "<= 50 ms" "v <= 50" 1
  # Parts of that time on their own, in the same container: loading the
  # program (exec to the exit of -h), and the two host commands that come
  # before the REST server: the service controller's probe and the container
  # handler's look for a CRI configuration.
  local enter="/usr/bin/nsenter --mount=/host_proc/1/ns/mnt --net=/host_proc/1/ns/net --ipc=/host_proc/1/ns/ipc --"
  part() { # label, what, command
    dk exec "$MON" bash -c 'export LC_ALL=C; for i in $(seq 1 '"$runs"'); do t0=${EPOCHREALTIME/./}; timeout 5 '"$3"' >/dev/null 2>&1; t1=${EPOCHREALTIME/./}; echo $(( (t1 - t0) / 1000 )).$(( (t1 - t0) % 1000 / 100 )); done' > "$work/part"
    read -r med min max cnt < <(stats < "$work/part")
    row "start-up part: $1" "$2" ms "$med" "$min" "$max" - "" "" 1
  }
  part "loading the program" "qv-oci-mon -h, exec to exit ($(ldd "$build/qv-oci-mon" | wc -l) shared objects, static initialisers)" "/qv-oci-mon -h"
  part "service probe" "nsenter into the node, systemctl show-environment (service controller set-up)" "$enter /bin/sh -c 'systemctl show-environment'"
  part "CRI config probe" "nsenter into the node, cat /etc/crictl.yaml (container handler set-up)" \
    "$enter /bin/sh -c 'cat /etc/crictl.yaml || cat /var/vcap/store/crictl.yaml'"
  dk rm -f "$MON" >/dev/null 2>&1
  monitor_rss_ctd containerd
  unlock_node
  monitor_rss_cluster_cri
}

# --- the monitor idle after an install ---------------------------------------
# bench/idle.sh installs on the lab node under "-x kubernetes" (node watch,
# log tailer, reaper, REST server all up) and leaves the monitor alone for
# $QV_BENCH_IDLE_MIN minutes (default 10): CPU, threads and descriptors.
run_idle() {
  local what="qv-oci-mon under -x kubernetes on the lab node after an install" out kv
  say "idle: install, then ${QV_BENCH_IDLE_MIN:-10} idle minute(s)"
  out=$("$root/bench/idle.sh" "$build" 2>"$work/idle.err")
  if [[ $out != minutes=* ]]; then
    tail -3 "$work/idle.err" >&2
    skipped "monitor idle CPU" "$what" "<= 0.1 %" "${out#error=}"
    return
  fi
  local -A v=()
  for kv in $out; do v[${kv%%=*}]=${kv#*=}; done
  local m=${v[minutes]}
  cnt=1 row "monitor idle CPU, $m min" "$what: utime + stime over $m idle minutes (${v[cpu_s]} s)" "% of a core" \
    "${v[cpu_pct]}" "${v[cpu_pct]}" "${v[cpu_pct]}" - "<= 0.1 %" "v <= 0.1" 3
  cnt=1 row "monitor idle threads, $m min" "the same run: threads at the start (${v[threads]}) and after" threads \
    "${v[threads_end]}" "${v[threads_end]}" "${v[threads_end]}" - "no growth" "v <= ${v[threads]}" 0
  cnt=1 row "monitor idle descriptors, $m min" "the same run: open descriptors at the start (${v[fds]}) and after" fds \
    "${v[fds_end]}" "${v[fds_end]}" "${v[fds_end]}" - "no growth" "v <= ${v[fds]}" 0
  {
    echo "  ${v[wakeups]} context switches in $m min; the container's other processes ${v[others_cpu_s]} s CPU"
    grep '^  ' "$work/idle.err" | awk '$3 > 0'
  } > "$work/idle-notes.txt"
}

# --- the main job against the same steps by hand ----------------------------
# bench/install_time.sh: first install and upgrade on the lab node, by the
# monitor (systemctl through nsenter, and D-Bus) and by a script, and the
# service's downtime in the upgrade against systemctl stop + start.
run_install() {
  local r=$((quick ? 1 : (reps > 3 ? 3 : reps)))  # every repetition waits out 2 x 15 s before an upgrade
  say "install: first install and upgrade on the lab node, $r run(s) of the monitor and by hand"
  "$root/bench/install_time.sh" --reps "$r" "$build" >"$work/install.txt" 2>"$work/install.err" 9>&- ||
    say "install_time.sh failed: $(tail -1 "$work/install.err")"
  vals() { awk -v k="$1" '$1 == k {print $2}' "$work/install.txt" | stats; }
  local m who label
  for who in mon dbus; do
    label=$([ $who = mon ] && echo "systemctl via nsenter" || echo "D-Bus")
    for m in first upgrade; do
      read -r med min max cnt < <(vals "${who}_$m")
      read -r ref _ _ _ < <(vals "ref_$m")
      row "main job, $m, $label" "monitor start to MAIN exiting, service active vs the same steps by hand (lab node)" s \
        "$med" "$min" "$max" "$ref" "<= 1.2" "r <= 1.2"
    done
    read -r med min max cnt < <(vals "${who}_down")
    read -r ref _ _ _ < <(vals ref_down)
    row "service downtime in the upgrade, $label" "the unit's Stopping to Started (journal) vs systemctl stop + start" s \
      "$med" "$min" "$max" "$ref" "<= reference + 1 s" "r > 0 && v <= v / r + 1"
  done
}

# --- the monitor's image -----------------------------------------------------
# Built from BUILD_DIR's programs by scripts/build-image.sh in the lab's
# dockerd; its size as the daemon counts it (all layers, uncompressed).
run_image() {
  local what="scripts/build-image.sh, docker image inspect .Size (uncompressed layers)" ref size files
  say "image: building it from $build"
  "$root/lab/lab.sh" up dockerd >/dev/null 2>&1 || { skipped "monitor image" "$what" "<= 50 MB" "lab dockerd did not start"; return; }
  ref=$("$root/scripts/build-image.sh" "$build" qv-oci-mon:bench 2>"$work/image.err") || {
    cat "$work/image.err" >&2
    skipped "monitor image" "$what" "<= 50 MB" "build-image.sh failed"
    return
  }
  size=$(dk image inspect -f '{{.Size}}' "$ref" | awk '{printf "%.1f", $1 / 1e6}')
  # The largest files, from the image's own file system.
  local id
  id=$(dk create "$ref") && dk export "$id" | tar -tv >"$work/image-files"
  dk rm "$id" >/dev/null 2>&1
  files=$(awk '$1 ~ /^-/' "$work/image-files" | wc -l)
  awk '$1 ~ /^-/ {n = split($6, p, "/"); printf "%s %.1f\n", p[n], $3 / 1e6}' "$work/image-files" | sort -k2 -rn | head -6 |
    paste -sd, - | sed 's/,/, /g' | { read -r big; echo "$files files; largest, MB: $big"; } >"$work/image-notes.txt"
  cnt=1 row "monitor image" "$what" MB "$size" "$size" "$size" - "<= 50 MB" "v <= 50" 1
}

for section in logreader pull logtail rest monitor idle install image; do
  want $section && "run_$section"
done

say "done in $(($(date +%s) - t_start))s"
load_end=$(cut -d' ' -f1-3 /proc/loadavg)
{
  printf 'benchmark\tcompares\tratio\tmedian\tmin\tmax\tn\treference\tunit\tgoal\tresult\n'
  cat "$rows"
} | if ((markdown)); then
  awk -F'\t' '{ line = "|"; for (i = 1; i <= NF; i++) line = line " " $i " |"; print line
                 if (NR == 1) { line = "|"; for (i = 1; i <= NF; i++) line = line (i >= 3 && i <= 8 ? " ---: |" : " --- |"); print line } }'
else
  column -t -s $'\t'
fi
echo
echo "ratio = ours / reference, of the medians; median, min and max are ours over n repetitions"
echo "(the reference's median beside them); goal is on the ratio, or on ours where there is no reference."
[ -s "$work/rss-notes.txt" ] && echo "monitor memory: $(cat "$work/rss-notes.txt")"
[ -s "$work/rss-ctd-notes.txt" ] && cat "$work/rss-ctd-notes.txt"
[ -s "$work/idle-notes.txt" ] && { echo "monitor idle, per thread:"; cat "$work/idle-notes.txt"; }
[ -s "$work/image-notes.txt" ] && echo "monitor image: $(cat "$work/image-notes.txt")"
[ -s "$work/rest-usage.txt" ] && { echo "REST server under wrk:"; cat "$work/rest-usage.txt"; }
echo "load average (1, 5, 15 min) at start: $load_start, at end: $load_end, on $(nproc) cores"
echo "build: $build ($(git -C "$root" rev-parse --short HEAD 2>/dev/null)), repetitions $reps$( ((quick)) && echo ', quick')"
