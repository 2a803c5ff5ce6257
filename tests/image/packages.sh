#!/usr/bin/env bash
# The monitor image's package records, read back the way scanners and dpkg
# read them: lays out the image's files with scripts/build-image.sh --rootfs
# (no daemon needed) and asks dpkg-query against that tree.
#   tests/image/packages.sh <build-dir>
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:?build dir}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fail() { echo "FAIL - $*"; exit 1; }

"$top/scripts/build-image.sh" --rootfs "$build" "$dir/root" >/dev/null 2>"$dir/err" ||
  { cat "$dir/err"; fail "build-image.sh --rootfs"; }
root=$dir/root
admin=$root/var/lib/dpkg

# libcurl, OpenSSL and libsystemd, each at the version this machine has.
for p in libcurl4 libssl3 libsystemd0; do
  fmt='${Version} ${Architecture} ${db:Status-Status}'
  got=$(dpkg-query --admindir="$admin" -W -f "$fmt" "$p") || fail "$p not in the image's dpkg status"
  want=$(dpkg-query -W -f "$fmt" "$p")
  [ "$got" = "$want" ] || fail "$p: image says '$got', this machine '$want'"
  case $got in *" installed") ;; *) fail "$p: status '$got'" ;; esac
  list=$(cat "$root/usr/share/qv-oci-mon/packages.txt")
  grep -qxF "$p ${want% installed}" <<<"$list" || fail "$p ${want% installed} not in packages.txt"
  echo "ok - $p ${want% installed}"
done

# dpkg finds the database whole (status, files lists, checksums).
audit=$(dpkg --admindir="$admin" --audit 2>&1) || fail "dpkg --audit: $audit"
[ -z "$audit" ] || fail "dpkg --audit: $audit"

# A file's owner as the image's database says.
own=$(dpkg-query --admindir="$admin" -S /usr/lib/x86_64-linux-gnu/libcurl.so.4 | cut -d: -f1)
[ "$own" = libcurl4 ] || fail "libcurl.so.4 owned by '$own'"

# Every file copied from this machine is recorded: all but the programs, the
# few files the build writes itself and the records themselves.
unrecorded=$(cd "$root" && find . \( -type f -o -type l \) ! -path ./bin ! -path ./sbin ! -path ./lib ! -path ./lib64 \
  | sed 's|^\.||' | grep -vxE '/qv-oci-mon|/qv-log-tail|/qv-oci-mon-ctd\.so|/etc/(nsswitch\.conf|passwd|group|hosts|ld\.so\.conf|ld\.so\.cache)|/var/lib/dpkg/.*|/usr/share/qv-oci-mon/packages\.txt' \
  | sort >"$dir/files"; cat "$admin"/info/*.list | sort -u >"$dir/listed"; comm -23 "$dir/files" "$dir/listed")
[ -z "$unrecorded" ] || fail "files without a package record: $unrecorded"
echo "ok - $(wc -l <"$dir/files") files, $(wc -l <"$root/usr/share/qv-oci-mon/packages.txt") packages recorded"
