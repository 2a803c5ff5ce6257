#!/usr/bin/env bash
# The main job on the lab node, side by side with the same steps done by hand:
#
#   first, upgrade  the monitor's first install (2.5.0 on a cleared node) and
#                   its upgrade (to 2.6.0), from the start of the monitor's
#                   process to its "MAIN exiting" line (both as dockerd
#                   stamps them), the service active at the end; against a
#                   script that pulls the image, runs the entry point
#                   container into the staging directory, runs qv-runc install
#                   on the staged build, makes the moves, runs qv-runc install
#                   on the final paths and `systemctl restart`, timed from its
#                   first step to the restart's return.
#   down            the service's downtime in the monitor's upgrade against
#                   `systemctl stop` followed by `systemctl start` of the same
#                   unit: from systemd's "Stopping" line of the unit to its
#                   "Started" line in the node's journal.
#
# The monitor runs twice over: as the end-to-end runs start it (no bus socket:
# it controls the service with systemctl through nsenter; measures "mon_"),
# and with the node's /run/dbus mounted, as the DaemonSet mounts it (the D-Bus
# controller; measures "dbus_"). The by-hand script's measures are "ref_".
# The images are removed from dockerd before every pull, the monitor's and the
# script's alike. The monitor stops a service only once it has been active
# for 15 s (so that a restart does not follow hard on a start); its upgrade
# starts when the build it replaces has served that long, as in the field.
#
#   bench/install_time.sh [--reps N] [BUILD_DIR]
#
# Standard output: one line per measured run, "<prefix>_<measure> <seconds>",
# for instance "mon_first 3.120"; a run that failed prints nothing. Progress
# and the medians go to standard error. Takes the lab node's lock (as the
# end-to-end runs do) and clears the node's product; the monitor's container
# is $QVLAB_MON_NAME (default qvlab-mon-install).
set -uo pipefail
here=$(cd "$(dirname "$0")/../lab" && pwd)
reps=3
build=
while [ $# -gt 0 ]; do
  case $1 in
    --reps) reps=$2; shift ;;
    -h | --help) awk 'NR > 1 && !/^#/ {exit} NR > 1 {sub(/^# ?/, ""); print}' "$0"; exit 0 ;;
    -*) echo "install_time.sh: unknown option $1" >&2; exit 2 ;;
    *) build=$1 ;;
  esac
  shift
done
build=$(cd "${build:-$here/../build}" && pwd) || exit 2
[ -x "$build/qv-oci-mon" ] || { echo "install_time.sh: no $build/qv-oci-mon" >&2; exit 2; }
export QVLAB_MON_NAME=${QVLAB_MON_NAME:-qvlab-mon-install}
. "$here/e2e-lib.sh"  # takes the node lock on fd 9

t_start=$(date +%s)
say() { printf '[install %4ss] %s\n' "$(($(date +%s) - t_start))" "$*" >&2; }
"$here/lab.sh" up dockerd registry node >/dev/null 2>&1 &&
  "$here/product/build.sh" 2.5.0 >/dev/null 2>&1 && "$here/product/build.sh" 2.6.0 >/dev/null 2>&1 ||
  { say "the lab node did not start"; exit 1; }

OPT=$NODE/opt-qvn
STAGING=$OPT/oci/inst-staging
REF_INSTALLER=qvlab-ref-installer
now() { date +%s.%N; }
secs() { date -d "$1" +%s.%N; }                       # an RFC 3339 stamp of dockerd's
minus() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a - b}'; }
values=$(mktemp /tmp/qv-install-time.XXXXXX)
emit() { echo "$1 $2" | tee -a "$values"; say "  $1 $2 s"; }
# A command on the node, entered as the monitor enters it from a container
# in the node's process namespace (systemctl wants its manager's).
hx() { nsenter --mount="/proc/$NODE_PID/ns/mnt" --net="/proc/$NODE_PID/ns/net" --pid="/proc/$NODE_PID/ns/pid" -- "$@"; }
active() { [ "$(hx systemctl is-active quvenor.service)" = active ]; }
# Seconds from systemd's last "Stopping" line of the unit to the "Started"
# line after it, from the node's journal (the manager's monotonic stamps; the
# unit's own timestamps start afresh with every activation).
downtime() {
  hx journalctl -u quvenor.service -o short-monotonic --no-pager -n 400 |
    awk '{ if (!match($0, /^\[ *[0-9]+\.[0-9]+\]/)) next; t = substr($0, RSTART + 1, RLENGTH - 2) + 0 }
         / Stopping quvenor\.service/ { s = t; e = -1 }
         / Started quvenor\.service/ && s > 0 && e < 0 { e = t }
         END { if (s > 0 && e >= s) printf "%.3f", e - s }'
}
fresh_image() { dk rmi -f "$REG:$1" >/dev/null 2>&1; }

# The monitor's run: prints its seconds from process start to "MAIN exiting".
mon_run() { # version
  fresh_image "$1"
  "$MON_RUNNER" "$build" "$REG:$1" >/dev/null 9>&- || return 1
  local line i
  for i in $(seq 1 1500); do
    line=$(dk logs --timestamps "$MON" 2>&1 | grep -m1 -F 'MAIN exiting')
    [ -n "$line" ] && break
    mon_running || break
    sleep 0.2
  done
  if [ -z "$line" ] || ! active; then
    dk logs "$MON" 2>&1 | tail -5 >&2
    return 1
  fi
  minus "$(secs "${line%% *}")" "$(secs "$(dk inspect -f '{{.State.StartedAt}}' "$MON")")"
}

# The same install by hand: prints its seconds.
ref_run() { # version
  local image=$REG:$1 digest t0 t1 version rollback
  fresh_image "$1"
  t0=$(now)
  dk pull -q "$image" >/dev/null || return 1
  digest=$(dk image inspect -f '{{index .RepoDigests 0}}' "$image") && digest=${digest#*@}
  rm -rf "$STAGING" && mkdir -p -m 0700 "$STAGING" || return 1
  dk run --rm --privileged --name "$REF_INSTALLER" -v "$STAGING:/opt/qvn" -v /etc/qvn:/etc/qvn \
    --entrypoint /runc-entry-point.sh "$image" >/dev/null || return 1
  hx "$STAGING/bin/qv-runc" install -sysd /dev/null -oci "$STAGING/oci" -e "QV_IMAGE_DIGEST=$digest" >/dev/null || return 1
  if [ -d "$OPT/oci/rootfs" ]; then
    version=$(cat "$OPT/oci/rootfs/.qv_version")
    rollback=$OPT/oci/rootfs-$version.ocimon.2rm
    mv "$OPT/oci/rootfs" "$rollback" && mv "$OPT/bin" "$rollback/qvbin" || return 1
  fi
  mv "$STAGING/oci/rootfs" "$OPT/oci/rootfs" && mv "$STAGING/bin" "$OPT/bin" && rm -rf "$STAGING" || return 1
  hx "$OPT/bin/qv-runc" install -oci "$OPT/oci" -e "QV_IMAGE_DIGEST=$digest" >/dev/null || return 1
  hx systemctl restart quvenor.service || return 1
  t1=$(now)
  active || return 1
  minus "$t1" "$t0"
}

# The monitor's first install and upgrade with the given extra `docker run`
# arguments; the measures are named with the given prefix.
mon_pair() { # prefix, docker arguments
  local v t_active
  say "run $rep of $reps: the monitor ($1), first install and upgrade"
  clean_node
  v=$(QVLAB_MON_DOCKER_ARGS=$2 mon_run 2.5.0) && emit "$1_first" "$v" || { say "  first install failed"; return; }
  t_active=$(now)  # the service was active before this
  remove_monitor
  # The replaced build has served 15 s before its upgrade.
  sleep "$(awk -v a="$(minus "$(now)" "$t_active")" 'BEGIN {w = 15.5 - a; print (w > 0 ? w : 0)}')"
  v=$(QVLAB_MON_DOCKER_ARGS=$2 mon_run 2.6.0) && emit "$1_upgrade" "$v" || { say "  upgrade failed"; return; }
  grep -qx 2.6.0 "$OPT/oci/rootfs/.qv_version" || say "  2.6.0 not in place after the upgrade"
  logs_have "Waiting for quvenor" && say "  the monitor waited before the stop: $(dk logs "$MON" 2>&1 | grep -F 'Waiting for quvenor')"
  remove_monitor
  v=$(downtime) && [ -n "$v" ] && emit "$1_down" "$v" || say "  no downtime read after the upgrade"
}

NODE_PID=$(node_pid)
trap 'remove_monitor; dk rm -f "$REF_INSTALLER" >/dev/null 2>&1; rm -f "$values"' EXIT
for rep in $(seq 1 "$reps"); do
  say "run $rep of $reps: by hand, first install and upgrade"
  clean_node
  v=$(ref_run 2.5.0) && emit ref_first "$v" || say "  by-hand first install failed"
  v=$(ref_run 2.6.0) && emit ref_upgrade "$v" || say "  by-hand upgrade failed"
  if active; then
    hx systemctl stop quvenor.service && hx systemctl start quvenor.service
    v=$(downtime) && [ -n "$v" ] && emit ref_down "$v" || say "  no downtime read after stop + start"
  fi

  mon_pair mon ""
  mon_pair dbus "-v $NODE/dbus:/run/dbus"
done
clean_node

# The medians, for the eye.
for m in first upgrade down; do
  for who in ref mon dbus; do
    awk -v k="${who}_$m" '$1 == k {print $2}' "$values" | sort -n |
      awk -v k="${who}_$m" '{v[NR] = $1} END {if (NR) printf "%-12s median %.3f s of %d (%.3f to %.3f)\n", k,
        (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2), NR, v[1], v[NR]}' >&2
  done
done
