#!/bin/sh
# A namespace "host" for tests: a process in new mount, network and IPC
# namespaces whose mount namespace carries fake init-system and product
# programs. Tests enter it through /proc/PID/ns with the real nsenter, as the
# monitor enters /host_proc/1/ns.
#
#   nshost.sh FAKES_DIR STATE_DIR
#
# Runs in the foreground (the caller's child keeps its PID through the execs):
# it writes STATE_DIR/ready once set up and then sleeps until killed.
# Inside: systemctl, service, initctl from FAKES_DIR on /usr/local/sbin (and
# over /usr/bin/systemctl, /usr/sbin/service), qvctl and runc in
# /opt/qvn/bin, STATE_DIR at /run/fakehost. Nothing outside the new mount
# namespace is changed.
set -eu
if [ "${NSHOST_INNER:-}" != 1 ]; then
  NSHOST_INNER=1 exec unshare --mount --net --ipc --propagation private "$0" "$@"
fi
unset NSHOST_INNER
fakes=$(cd "$1" && pwd)
state=$(cd "$2" && pwd)

mount -t tmpfs -o mode=0755 nshost-sbin /usr/local/sbin
for f in systemctl service initctl; do install -m 0755 "$fakes/$f" "/usr/local/sbin/$f"; done
[ -e /usr/bin/systemctl ] && mount --bind /usr/local/sbin/systemctl /usr/bin/systemctl
[ -e /usr/sbin/service ] && mount --bind /usr/local/sbin/service /usr/sbin/service

mount -t tmpfs -o mode=0755 nshost-opt /opt
mkdir -p /opt/qvn/bin
for f in qvctl runc; do install -m 0755 "$fakes/$f" "/opt/qvn/bin/$f"; done
# Product OCI directories mounted onto themselves (as a host shows them: the
# path inside the file system equals the mount point), for the removal.
for d in /opt/qvn/oci /opt/alt/oci; do
  mkdir -p "/opt$d" "$d"
  mount --bind "/opt$d" "$d"
done

mount -t tmpfs -o mode=0755 nshost-run /run
mkdir -p /run/fakehost
mount --bind "$state" /run/fakehost

touch "$state/ready"
exec sleep infinity
