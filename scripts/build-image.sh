#!/usr/bin/env bash
# Builds the monitor image in a Docker daemon (the lab's by default):
#   scripts/build-image.sh <build-dir> [image-ref]
# Prints the image's ref. The image starts from an empty base and holds only
# what the programs use, copied from this machine (no download): stripped
# copies of the two programs; the tools the monitor runs in its own container;
# the journal library, which qv-log-tail loads at run time; the shared
# libraries all of these need, as ldd lists them, and the dynamic loader; the
# CA bundle and OpenSSL's configuration; a few files of /etc (name look-ups,
# the loader's cache) and /tmp.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
ref=${2:-qv-oci-mon:lab}
SOCK=${QVLAB_DIR:-/tmp/qvlab}/dock/docker.sock
DOCKER_HOST=${DOCKER_HOST:-unix://$SOCK}
dk() { /usr/bin/docker -H "$DOCKER_HOST" "$@"; }
say() { echo "build-image: $*" >&2; }

# The build's programs, and the containerd and CRI module the monitor loads
# from beside itself when one of those runtimes is tried (its libraries, gRPC
# and protobuf, come in through its ldd list like the programs' own).
progs=(qv-oci-mon qv-log-tail qv-oci-mon-ctd.so)
# What the monitor runs in its own container: mv and ls (the switch-over and
# the rsync of mounts), rsync, nsenter (every host command). The shell, mkdir
# and mount start it where its runner mounts the host's /proc first
# (lab/run-monitor.sh).
tools=(/usr/bin/nsenter /usr/bin/rsync /bin/mv /bin/ls /bin/sh /bin/mkdir /bin/mount)
# Loaded with dlopen, so not in the programs' ldd lists.
# awk reads the whole list: leaving early would end ldconfig by SIGPIPE, which
# pipefail turns into a silent exit.
journal=$(ldconfig -p | awk '$1 == "libsystemd.so.0" && /x86-64/ && !found {print $NF; found = 1}')
[ -n "$journal" ] || { say "no libsystemd.so.0 on this machine (apt-get install libsystemd0)"; exit 1; }
# The CA bundle libcurl reads, and OpenSSL's configuration and default paths.
files=(/etc/ssl/certs/ca-certificates.crt /etc/ssl/openssl.cnf /usr/lib/ssl/openssl.cnf /usr/lib/ssl/certs
  /usr/lib/ssl/cert.pem)

ctx=$(mktemp -d)
trap 'rm -rf "$ctx"' EXIT
root=$ctx/rootfs
# Merged /usr, as on the machine the programs were linked on.
mkdir -p "$root"/usr/{bin,sbin,lib,lib64} "$root"/etc "$root"/tmp
for d in bin sbin lib lib64; do ln -s "usr/$d" "$root/$d"; done
chmod 1777 "$root/tmp"

# Copies a file to its place in the image: its directory as the machine
# resolves it (/lib is /usr/lib), and a symlink as a symlink with its target.
put() {
  local dir base p
  dir=$(readlink -f "$(dirname "$1")") base=$(basename "$1")
  p=$dir/$base
  if [ -e "$root$p" ] || [ -L "$root$p" ]; then return 0; fi
  [ -e "$p" ] || { say "missing $1"; return 1; }
  mkdir -p "$root$dir"
  if [ -L "$p" ]; then
    local t
    t=$(readlink "$p")
    ln -s "$t" "$root$p"
    case $t in /*) put "$t" ;; *) put "$dir/$t" ;; esac
  elif [ -d "$p" ]; then
    mkdir -p "$root$p"  # only the files named go in
  else
    cp -p "$p" "$root$p"
  fi
}
# The shared libraries of a program or library, and the dynamic loader.
libs() { ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'; }

for p in "${progs[@]}"; do
  [ -f "$build/$p" ] || { say "not built: $build/$p"; exit 1; }
  strip -o "$ctx/$p" "$build/$p"
done
for f in $( (for p in "${progs[@]}"; do libs "$build/$p"; done
  for t in "${tools[@]}" "$journal"; do libs "$t"; done) | sort -u) "${tools[@]}" "$journal" "${files[@]}"; do
  put "$f"
done

# Name look-ups from files (glibc's own "files" and "dns" sources, no
# module to load); the runtime mounts its own hosts and resolv.conf.
printf '%s\n' 'passwd: files' 'group: files' 'shadow: files' 'hosts: files dns' >"$root/etc/nsswitch.conf"
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin' \
  >"$root/etc/passwd"
printf '%s\n' 'root:x:0:' 'nogroup:x:65534:' >"$root/etc/group"
printf '%s\n' '127.0.0.1 localhost' '::1 localhost ip6-localhost ip6-loopback' >"$root/etc/hosts"
: >"$root/etc/ld.so.conf"
ldconfig -r "$root"

# Fixed owners, order and times: the same files make the same layer, which
# the daemon and the nodes keep from one build to the next.
tar -C "$root" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf "$ctx/rootfs.tar" .
rm -rf "$root"
cp "$top/deploy/Dockerfile" "$ctx/"
say "building $ref"
dk build -q -t "$ref" "$ctx" >/dev/null
echo "$ref"
