#!/usr/bin/env bash
# Builds the monitor image in a Docker daemon (the lab's by default):
#   scripts/build-image.sh <build-dir> [image-ref]   build; prints the image's ref
#   scripts/build-image.sh --tag [<build-dir>]       print the tag only
#   scripts/build-image.sh --rootfs <build-dir> <dir>  lay out the image's files
#                                                    in <dir> (no daemon)
# The tag is the monitor's version: the product version the build installs
# (its QV_VERSION, 2.5.0 by default), "-g" and the commit (git describe), with
# "-dirty" when the work tree has changes, e.g. qv-oci-mon:2.5.0-g4f2a34c; the
# default ref is qv-oci-mon:<tag>. The image carries the OCI labels
# org.opencontainers.image.{version,revision,source,created,title}
# ($QV_IMAGE_SOURCE, else the git remote "origin", names the source).
# The image starts from an empty base and holds only
# what the programs use, copied from this machine (no download): stripped
# copies of the two programs; the tools the monitor runs in its own container;
# the journal library, which qv-log-tail loads at run time; the shared
# libraries all of these need, as ldd lists them, and the dynamic loader; the
# CA bundle and OpenSSL's configuration; a few files of /etc (name look-ups,
# the loader's cache) and /tmp. For vulnerability scanners it records the
# Debian package each copied file came from: /var/lib/dpkg/status (those
# packages' entries as this machine's dpkg has them), /var/lib/dpkg/info/
# <pkg>.list and .md5sums (the package's files that are in the image) and
# the plain list /usr/share/qv-oci-mon/packages.txt ("name version
# architecture" a line). A library linked into the programs statically has
# no package of its own in the image: the Debian source package it was built
# from is named in packages.txt with the architecture "source" (the static
# libcurl: "curl 7.88.1-10+deb12u15 source", from the build's
# debian-sources.txt), as Debian names source packages.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
mode=image
case "${1:-}" in
  --tag) mode=tag; shift ;;
  --rootfs) mode=rootfs; shift; out=${2:?"--rootfs <build-dir> <dir>"} ;;
  -*) sed -n '2,5p' "$0" >&2; exit 2 ;;
esac
build=$(cd "${1:-$top/build}" && pwd)

# The version the build installs, as the monitor computes it (empty: 2.5.0).
version=$(sed -n 's/^#define QV_BUILD_VERSION "\(.*\)"$/\1/p' "$build/gen/common/version_gen.h" 2>/dev/null || true)
version=${version:-2.5.0}
# The commit alone, whatever tags there are: the version comes from the build.
# Outside a git checkout the commit is unknown, as the build says it (g0000000).
commit=$(git -C "$top" describe --always --abbrev=7 --dirty --exclude='*' 2>/dev/null || echo 0000000)
tag=$version-g$commit
if [ "$mode" = tag ]; then
  echo "$tag"
  exit 0
fi
ref=${2:-qv-oci-mon:$tag}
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
  printf '%s\t%s\n' "$p" "$1" >>"$ctx/copied"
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

# The Debian package of each copied file. dpkg knows a file by the path its
# package ships (/bin/mv, /lib64/ld-linux-x86-64.so.2) while merged /usr puts
# it under /usr: both spellings are asked, in one query (dpkg reads its whole
# database for each). Diversions are not owners. The CA bundle is made on the
# machine by update-ca-certificates, from the ca-certificates package.
packages() {
  local admin=$root/var/lib/dpkg p pkgs=()
  mkdir -p "$admin/info" "$admin/updates" "$root/usr/share/qv-oci-mon"
  # The database layout that names a multi-arch package's files list
  # <name>:<arch>.list.
  cp /var/lib/dpkg/info/format "$admin/info/format"
  # Each copied file's candidate spellings, in order: image path, path as
  # named, and each without or with /usr in front.
  awk -F'\t' '{ n = $2; sub(/^\/usr/, "", n); print $1; print $2; s = $1; sub(/^\/usr/, "", s); print s; print "/usr" n }' \
    "$ctx/copied" | sort -u >"$ctx/candidates"
  mapfile -t cands <"$ctx/candidates"
  { dpkg-query -S "${cands[@]}" 2>/dev/null || true; } | awk 'index($0, "diversion by ") != 1 {
      i = index($0, ": "); o = substr($0, 1, i - 1); sub(/, .*/, "", o); print substr($0, i + 2) "\t" o }' \
    >"$ctx/known"
  awk -F'\t' -v bundle=/etc/ssl/certs/ca-certificates.crt '
    FNR == NR { owner[$1] = $2; next }
    {
      n = $2; sub(/^\/usr/, "", n); s = $1; sub(/^\/usr/, "", s)
      o = $1 == bundle ? "ca-certificates" : \
          ($1 in owner) ? owner[$1] : ($2 in owner) ? owner[$2] : (s in owner) ? owner[s] : \
          (("/usr" n) in owner) ? owner["/usr" n] : ""
      if (o != "") print o "\t" $1; else print $2 >"/dev/stderr"
    }' "$ctx/known" "$ctx/copied" >"$ctx/owners" 2>"$ctx/unowned"
  while read -r p; do say "no Debian package owns $p (not recorded)"; done <"$ctx/unowned"
  mapfile -t pkgs < <(cut -f1 "$ctx/owners" | sort -u)
  : >"$admin/status"
  for p in "${pkgs[@]}"; do
    # The entry as this machine's dpkg has it, and the package's files that
    # are in the image (named as the image has them).
    dpkg-query -s "$p" >>"$admin/status"
    echo >>"$admin/status"
    awk -F'\t' -v p="$p" '$1 == p {print $2}' "$ctx/owners" | sort -u >"$admin/info/$p.list"
    # Checksums of its regular files as copied, for dpkg --verify and scanners.
    (cd "$root" && while read -r f; do if [ -f ".$f" ] && [ ! -L ".$f" ]; then md5sum "${f#/}"; fi; done) \
      <"$admin/info/$p.list" >"$admin/info/$p.md5sums"
  done
  { dpkg-query -W -f '${Package} ${Version} ${Architecture}\n' "${pkgs[@]}"
    if [ -f "$build/debian-sources.txt" ]; then cat "$build/debian-sources.txt"; fi; } | sort -u \
    >"$root/usr/share/qv-oci-mon/packages.txt"
  say "recorded ${#pkgs[@]} packages for $(wc -l <"$ctx/owners") files"
}
packages

# Name look-ups from files (glibc's own "files" and "dns" sources, no
# module to load); the runtime mounts its own hosts and resolv.conf.
printf '%s\n' 'passwd: files' 'group: files' 'shadow: files' 'hosts: files dns' >"$root/etc/nsswitch.conf"
printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' 'nobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin' \
  >"$root/etc/passwd"
printf '%s\n' 'root:x:0:' 'nogroup:x:65534:' >"$root/etc/group"
printf '%s\n' '127.0.0.1 localhost' '::1 localhost ip6-localhost ip6-loopback' >"$root/etc/hosts"
: >"$root/etc/ld.so.conf"
ldconfig -r "$root"

if [ "$mode" = rootfs ]; then
  mkdir -p "$out"
  cp -a "$root/." "$out/"
  for p in "${progs[@]}"; do cp -p "$ctx/$p" "$out/"; done
  echo "$out"
  exit 0
fi

# Fixed owners, order and times: the same files make the same layer, which
# the daemon and the nodes keep from one build to the next.
tar -C "$root" --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -cf "$ctx/rootfs.tar" .
rm -rf "$root"
cp "$top/deploy/Dockerfile" "$ctx/"
source=${QV_IMAGE_SOURCE:-$(git -C "$top" remote get-url origin 2>/dev/null || echo "file://$top")}
created=$(date -u ${SOURCE_DATE_EPOCH:+-d "@$SOURCE_DATE_EPOCH"} +%Y-%m-%dT%H:%M:%SZ)
say "building $ref"
dk build -q -t "$ref" \
  --label "org.opencontainers.image.title=qv-oci-mon" \
  --label "org.opencontainers.image.version=$tag" \
  --label "org.opencontainers.image.revision=$(git -C "$top" rev-parse HEAD 2>/dev/null || echo "$commit")" \
  --label "org.opencontainers.image.source=$source" \
  --label "org.opencontainers.image.created=$created" \
  "$ctx" >/dev/null
echo "$ref"
