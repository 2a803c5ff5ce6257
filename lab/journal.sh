#!/usr/bin/env bash
# Real journal files for demos and measurements of qv-log-tail, made by
# systemd-journal-remote from the journal's export form.
#   journal.sh make DIR [N [START]]  append N entries (default 1000) to DIR/system.journal,
#                                    numbered from START (default 0); units, processes and
#                                    hosts as the monitor's service writes them
#   journal.sh rotate DIR            set DIR/system.journal aside as journald does when it
#                                    rotates; the next "make" starts a new file
#   journal.sh follow DIR [ARGS...]  run qv-log-tail -follow on DIR (build dir: $QV_BUILD, default build)
set -euo pipefail

REMOTE=/lib/systemd/systemd-journal-remote
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
BOOT=4c6f6754a1c94e5e9d1c0a33b0d31e01

make_entries() {
  local dir=$1 n=${2:-1000} start=${3:-0}
  [ -x "$REMOTE" ] || { echo "journal.sh: $REMOTE missing (apt-get install systemd-journal-remote)" >&2; exit 1; }
  mkdir -p "$dir"
  local now
  now=$(date +%s%6N)
  awk -v n="$n" -v start="$start" -v now="$now" -v boot="$BOOT" 'BEGIN {
    split("quvenor.service init.scope quvenor-output.service other.service", units, " ")
    for (i = start; i < start + n; i++) {
      u = units[i % 4 + 1]
      printf "__REALTIME_TIMESTAMP=%.0f\n__MONOTONIC_TIMESTAMP=%.0f\n_BOOT_ID=%s\n", now + (i - start) * 1000, 1000000 + i, boot
      printf "_SYSTEMD_UNIT=%s\n_PID=%d\n_HOSTNAME=node-a\nSYSLOG_IDENTIFIER=%s\nPRIORITY=6\n", u, 4000 + i % 7, (u == "init.scope" ? "systemd" : "qvd")
      printf "MESSAGE=entry %d of %s\n\n", i, u
    }
  }' | "$REMOTE" -o "$dir/system.journal" - 2>/dev/null
}

rotate() {
  local dir=$1
  [ -f "$dir/system.journal" ] || return 0
  mv "$dir/system.journal" "$dir/system@$(date +%s%N).journal"
}

case "${1:-}" in
  make) shift; make_entries "$@" ;;
  rotate) rotate "$2" ;;
  follow)
    dir=$2; shift 2
    exec "${QV_BUILD:-$HERE/../build}/qv-log-tail" -follow -path "$dir" "$@" ;;
  *) echo "usage: $0 make DIR [N [START]] | rotate DIR | follow DIR [ARGS...]" >&2; exit 2 ;;
esac
