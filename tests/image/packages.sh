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

list=$(cat "$root/usr/share/qv-oci-mon/packages.txt")
# A package of this machine, recorded at the version this machine has.
recorded() {
  local p=$1 fmt='${Version} ${Architecture} ${db:Status-Status}' got want
  got=$(dpkg-query --admindir="$admin" -W -f "$fmt" "$p") || fail "$p not in the image's dpkg status"
  want=$(dpkg-query -W -f "$fmt" "$p")
  [ "$got" = "$want" ] || fail "$p: image says '$got', this machine '$want'"
  case $got in *" installed") ;; *) fail "$p: status '$got'" ;; esac
  grep -qxF "$p ${want% installed}" <<<"$list" || fail "$p ${want% installed} not in packages.txt"
  echo "ok - $p ${want% installed}"
}
recorded libssl3
recorded libsystemd0

# dpkg finds the database whole (status, files lists, checksums).
audit=$(dpkg --admindir="$admin" --audit 2>&1) || fail "dpkg --audit: $audit"
[ -z "$audit" ] || fail "dpkg --audit: $audit"

# libcurl as the program links it: Debian's shared library, recorded like the
# others, or the static one, named by the Debian source it was built from.
libcurl=$(ldd "$build/qv-oci-mon" | awk '$1 ~ /^libcurl/ {print $3}')
if [ -n "$libcurl" ]; then
  recorded libcurl4
  own=$(dpkg-query --admindir="$admin" -S "$libcurl" | cut -d: -f1)
  [ "$own" = libcurl4 ] || fail "$libcurl owned by '$own'"
else
  src=$(cat "$build/debian-sources.txt") || fail "static libcurl without the build's debian-sources.txt"
  re='^curl ([0-9.]+)-[^ ]+ source$'
  [[ $src =~ $re ]] || fail "debian-sources.txt: '$src'"
  grep -qxF "$src" <<<"$list" || fail "'$src' not in packages.txt"
  # The program carries that release (the version libcurl reports).
  grep -qaF "libcurl/${BASH_REMATCH[1]}" "$build/qv-oci-mon" || fail "qv-oci-mon holds no libcurl/${BASH_REMATCH[1]}"
  # Nor the shared library nor what only it brought are in the image.
  for p in libcurl4 libnghttp2-14 librtmp1 libssh2-1 libpsl5 libldap-2.5-0 libgssapi-krb5-2; do
    if dpkg-query --admindir="$admin" -W "$p" >/dev/null 2>&1; then fail "$p recorded: the static libcurl needs it not"; fi
  done
  stray=$(cd "$root" && find . -name 'libcurl*')
  [ -z "$stray" ] || fail "libcurl files in the image: $stray"
  echo "ok - $src, static"
fi

# Every file copied from this machine is recorded: all but the programs, the
# few files the build writes itself and the records themselves.
unrecorded=$(cd "$root" && find . \( -type f -o -type l \) ! -path ./bin ! -path ./sbin ! -path ./lib ! -path ./lib64 \
  | sed 's|^\.||' | grep -vxE '/qv-oci-mon|/qv-log-tail|/qv-oci-mon-ctd\.so|/etc/(nsswitch\.conf|passwd|group|hosts|ld\.so\.conf|ld\.so\.cache)|/var/lib/dpkg/.*|/usr/share/qv-oci-mon/packages\.txt' \
  | sort >"$dir/files"; cat "$admin"/info/*.list | sort -u >"$dir/listed"; comm -23 "$dir/files" "$dir/listed")
[ -z "$unrecorded" ] || fail "files without a package record: $unrecorded"
echo "ok - $(wc -l <"$dir/files") files, $(wc -l <"$root/usr/share/qv-oci-mon/packages.txt") packages recorded"
