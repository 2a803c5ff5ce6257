#!/usr/bin/env bash
# Failure injection at every step of the switch-over from build 2.5.0 to
# 2.6.0 on the lab node: the stop fails, each of the four moves fails, the
# final installer run fails, and the monitor is killed after each move and
# started again; the monitor is killed between the two preserve moves and
# started again with an image whose final installer fails, and killed in the
# middle of a rollback and started again; the programs are lost after an
# upgrade (the next start must reinstall the new build, not recover the old
# one); the monitor is killed mid switch-over and started again with an image
# whose final installer fails. After every run the node must hold one whole
# build, the old or the new one (programs and rootfs of the same version),
# never neither and never a mix, and the service (enabled, no label against
# it) must be running.
#   lab/reliability.sh <build-dir>
. "$(dirname "$0")/e2e-lib.sh"

"$here/lab.sh" up dockerd registry node >/dev/null
"$here/product/build.sh" 2.5.0 >/dev/null
"$here/product/build.sh" 2.6.0 >/dev/null
export QVLAB_MON_DOCKER_ARGS="-v $here/faults/mv:/usr/bin/mv:ro -v /usr/bin/mv:/usr/lib/qvlab/mv:ro"
DROPIN=$NODE/systemd-system/quvenor.service.d

runs=0 whole=0 running=0
# Which build the node holds: "2.5.0", "2.6.0", "none" or "mixed".
in_place() {
  local r b
  r=$(cat "$NODE/opt-qvn/oci/rootfs/.qv_version" 2>/dev/null)
  b=$(cat "$NODE/opt-qvn/bin/.build" 2>/dev/null)
  if [ -z "$r" ] && [ -z "$b" ]; then echo none
  elif [ "$r" = "$b" ] && [ -x "$NODE/opt-qvn/bin/qv-runc" ]; then echo "$r"
  else echo "mixed(rootfs=${r:-none},bin=${b:-none})"; fi
}
# Records the end of one run and checks that a whole build is in place (the
# given one, when one is given) and that the service runs.
verdict() { # scenario, run name[, build]
  local b svc=stopped; b=$(in_place)
  runs=$((runs + 1))
  case $b in
    2.5.0 | 2.6.0) whole=$((whole + 1)); ok "$1: $2 ends with build $b in place" ;;
    *) bad "$1: $2 ends with $b" ;;
  esac
  if [ -n "${3:-}" ] && [ "$b" != "$3" ]; then bad "$1: $2 ends with build $b, not $3"; fi
  if node systemctl is-active quvenor.service >/dev/null 2>&1; then
    svc=running; running=$((running + 1))
  else
    bad "$1: $2 ends with the service stopped"
  fi
  summary+=("$(printf '%-32s %-10s %-8s %s' "$1" "$2" "$b" "$svc")")
}
summary=()
clear_faults() {
  rm -f "$NODE/etc-qvn/fail-mv" "$NODE/etc-qvn/hold-after-mv" "$NODE/etc-qvn/held" "$NODE/etc-qvn/fail-final-install"
  # Every run here tries its target: a failed one is not held back.
  rm -f "$NODE/opt-qvn/oci/failed-upgrade.json"
  if [ -d "$DROPIN" ]; then rm -rf "$DROPIN"; node systemctl daemon-reload; fi
}
# Brings the node to an installed and running 2.5.0.
baseline() {
  clear_faults
  [ "$(in_place)" = 2.5.0 ] || run_monitor "$REG:2.5.0" >/dev/null
  node systemctl start quvenor.service >/dev/null 2>&1
  [ "$(in_place)" = 2.5.0 ] || { bad "baseline 2.5.0 not reached ($(in_place))"; return 1; }
}
# Upgrade run with a fault in place; waits until the run ends or holds.
upgrade_run() {
  "$here/run-monitor.sh" "$build" "$REG:2.6.0" >/dev/null
  for _ in $(seq 1 600); do
    logs_have 'MAIN exiting' && return 0
    mon_running || return 0
    [ -e "$NODE/etc-qvn/held" ] && return 0
    sleep 0.2
  done
}
# Held after the given move (pattern as for hold-after-mv) and killed there.
kill_at() { # pattern, what
  printf '%s' "$1" >"$NODE/etc-qvn/hold-after-mv"
  upgrade_run
  if [ -e "$NODE/etc-qvn/held" ]; then
    dk kill "$MON" >/dev/null 2>&1
    ok "$2: monitor killed mid-way"
  else
    bad "$2: the run never reached the move"
  fi
  echo "     after the kill: $(in_place)"
}

# The recovery: the monitor is started again with the wanted image.
recover() { # scenario [image]
  clear_faults
  run_monitor "${2:-$REG:2.6.0}" || true
  verdict "$1" restart
  check "$1: service active after the restart" node systemctl is-active quvenor.service
}

clean_node
echo "== reference install"
run_monitor "$REG:2.5.0" || bad "first install"

echo "== the stop fails"
baseline && {
  mkdir -p "$DROPIN"
  printf '[Unit]\nRefuseManualStop=yes\n' >"$DROPIN/refuse-stop.conf"
  node systemctl daemon-reload
  upgrade_run
  check "stop failure logged and ignored" logs_have "Error stopping service (cont)"
  verdict "stop fails" upgrade
  recover "stop fails"
}

moves=("/opt/qvn/oci/rootfs|*.ocimon.2rm" "/opt/qvn/bin|*.ocimon.2rm/qvbin" "*/oci/rootfs|/opt/qvn/oci/rootfs" "*/bin|/opt/qvn/bin")
names=("preserve rootfs" "preserve bin" "install rootfs" "install bin")
for i in 0 1 2 3; do
  echo "== move $((i + 1)) (${names[$i]}) fails"
  baseline || continue
  printf '%s' "${moves[$i]}" >"$NODE/etc-qvn/fail-mv"
  upgrade_run
  check "move $((i + 1)) failure rolled back" logs_have "ROLLBACK: Rollback completed with 0 errors"
  verdict "move $((i + 1)) fails" upgrade
  [ "$(in_place)" = 2.5.0 ] && ok "move $((i + 1)) fails: old build restored" || bad "move $((i + 1)) fails: old build not restored"
  recover "move $((i + 1)) fails"
done

echo "== the final install fails"
baseline && {
  echo "bad option" >"$NODE/etc-qvn/fail-final-install"
  upgrade_run
  check "installer failure rolled back" logs_have "ROLLBACK: Rollback completed with 0 errors"
  verdict "final install fails" upgrade
  check "final install fails: the restored build runs again" node systemctl is-active quvenor.service
  recover "final install fails"
}

for i in 0 1 2 3; do
  echo "== killed after move $((i + 1)) (${names[$i]})"
  baseline || continue
  # A kill between the moves leaves the node half switched: that is not
  # the end of a run; the next start must finish or undo it.
  kill_at "${moves[$i]}" "killed after move $((i + 1))"
  recover "killed after move $((i + 1))"
done

# The operator goes back to the old image after a run died half-way.
echo "== killed after move 2, started again with the old image"
if baseline; then
  printf '%s' "${moves[1]}" >"$NODE/etc-qvn/hold-after-mv"
  upgrade_run
  [ -e "$NODE/etc-qvn/held" ] && dk kill "$MON" >/dev/null 2>&1
  echo "     after the kill: $(in_place)"
  recover "killed, old image" "$REG:2.5.0"
fi

# The old rootfs sits in its rollback directory while the old programs are
# still in place; the next start's final installer fails, and its rollback
# must bring back that rootfs, not an empty directory.
echo "== killed between the preserve moves, started again with a failing final install"
if baseline; then
  kill_at "${moves[0]}" "killed between preserves"
  clear_faults
  echo "bad option" >"$NODE/etc-qvn/fail-final-install"
  run_monitor "$REG:2.6.0" || true
  check "killed between preserves: the restart rolled back" logs_have "ROLLBACK: Rollback completed with 0 errors"
  verdict "killed, failing install" restart
  if [ "$(in_place)" = 2.5.0 ] && [ ! -e "$NODE/opt-qvn/oci/rootfs-2.5.0.ocimon.2rm" ]; then
    ok "killed between preserves: old build in place, none left in its rollback directory"
  else
    bad "killed between preserves: old build not in place ($(cd "$NODE/opt-qvn/oci" && echo *))"
  fi
fi

# A rollback after a failed final install is killed after its first move
# (the new programs back to staging) and after its third (the old programs
# back in place), then the monitor is started again.
rollback_moves=("/opt/qvn/bin|*/inst-staging/bin" "*.ocimon.2rm/qvbin|/opt/qvn/bin")
rollback_names=("first" "third")
for i in 0 1; do
  echo "== killed after the ${rollback_names[$i]} rollback move"
  baseline || continue
  echo "bad option" >"$NODE/etc-qvn/fail-final-install"
  kill_at "${rollback_moves[$i]}" "killed in rollback (${rollback_names[$i]})"
  recover "killed in rollback (${rollback_names[$i]})"
done

# A successful upgrade keeps the old build in its rollback directory; the
# programs are lost later (a forced reinstall, a host clean-up): the next
# start reinstalls the new build and never brings back the old one.
echo "== programs lost after an upgrade"
if baseline; then
  run_monitor "$REG:2.6.0" || bad "lost programs: the upgrade did not finish"
  verdict "lost programs" upgrade 2.6.0
  rm -rf "$NODE/opt-qvn/bin"
  run_monitor "$REG:2.6.0" || true
  verdict "lost programs" restart 2.6.0
  check "lost programs: reinstalled, not recovered" logs_have "quvenor reinstall pending"
fi

# A run killed mid switch-over has stopped the service; the next start's own
# upgrade fails and rolls back: the old build must run again.
for i in 1 3; do
  echo "== killed after move $((i + 1)) (${names[$i]}), started again with a failing final install"
  baseline || continue
  kill_at "${moves[$i]}" "killed after move $((i + 1)), then failing"
  clear_faults
  echo "bad option" >"$NODE/etc-qvn/fail-final-install"
  run_monitor "$REG:2.6.0" || true
  check "killed after move $((i + 1)), then failing: the restart rolled back" \
    logs_have "ROLLBACK: Rollback completed with 0 errors"
  verdict "killed $((i + 1)), failing install" restart 2.5.0
  recover "killed $((i + 1)), failing install"
done

clear_faults
dk rm -f "$MON" >/dev/null 2>&1
all="" allrunning=""
[ "$runs" -gt 0 ] && [ "$whole" -eq "$runs" ] && all=" (every run)"
[ "$runs" -gt 0 ] && [ "$running" -eq "$runs" ] && allrunning=" (every run)"
echo "== summary: $runs runs ended, $whole with a whole build in place$all, $running with the service running as meant$allrunning, $fails failure(s)"
printf '   %s\n' "${summary[@]}"
[ $fails -eq 0 ]
