#!/usr/bin/env bash
# Builds a static libcurl from Debian's own curl source package with only what
# the monitor uses: HTTP and HTTPS (OpenSSL), proxies (HTTP, HTTPS, SOCKS),
# Unix sockets and the threaded resolver. Debian's shared libcurl brings 23
# more shared objects (LDAP, Kerberos, SSH, RTMP, IDN, PSL, HTTP/2) that the
# monitor maps and relocates at every start and never calls.
#   scripts/build-curl.sh [prefix]   (default $QV_CURL_PREFIX, else /var/cache/qv-oci-mon/curl)
# The prefix then holds include/curl/, lib/libcurl.a, lib/pkgconfig/libcurl.pc
# and share/qv-curl/debian-source ("curl <version> source": the source package
# the library came from, for the image's package list). Cached: a second run
# with the same source version and options does nothing. The version is the
# one of the installed libcurl4-openssl-dev when Debian still serves it (the
# same code as the shared library, built smaller), else the newest. Needs
# deb-src entries: derived from the machine's Debian sources when missing
# (as root). Quiet: one line per step; on failure the log's end and the step.
set -euo pipefail
prefix=${1:-${QV_CURL_PREFIX:-/var/cache/qv-oci-mon/curl}}
say() { echo "build-curl: $*" >&2; }
die() { say "error: $*"; exit 1; }

# What the monitor's HTTP client (src/common/http.cc) needs is kept: proxies
# from the environment (socks too, as libcurl reads them), Basic auth, custom
# CA/client certificate blobs, Unix sockets, the CA bundle's path that
# SystemCAFile reports, verbose strings (curl_easy_strerror is empty without
# them) and the socketpair that wakes curl_multi_poll. No content decoding is
# asked for (no CURLOPT_ACCEPT_ENCODING), so no zlib.
opts=(
  --disable-shared --enable-static --with-pic --disable-dependency-tracking --disable-silent-rules
  --with-openssl --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt --with-ca-path=/etc/ssl/certs
  --enable-http --enable-proxy --enable-unix-sockets --enable-threaded-resolver --enable-ipv6
  --enable-verbose --enable-socketpair
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict --disable-telnet
  --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher --disable-mqtt
  --disable-manual --disable-libcurl-option --disable-crypto-auth --disable-ntlm --disable-ntlm-wb
  --disable-tls-srp --disable-cookies --disable-doh --disable-mime --disable-netrc --disable-alt-svc
  --disable-hsts --disable-websockets --disable-get-easy-options --disable-headers-api
  --without-zlib --without-brotli --without-zstd --without-libpsl --without-libgsasl --without-libidn2
  --without-librtmp --without-libssh2 --without-libssh --without-wolfssh --without-nghttp2 --without-ngtcp2
  --without-nghttp3 --without-quiche --without-msh3 --without-hyper --without-gssapi
  --without-zsh-functions-dir --without-fish-functions-dir
)

# The source version: the installed headers' package if the archive has it.
installed=$(dpkg-query -W -f '${Version}' libcurl4-openssl-dev 2>/dev/null || true)
served() { apt-cache showsrc curl 2>/dev/null | sed -n 's/^Version: //p'; }
if [ -z "$(served)" ]; then
  [ "$(id -u)" = 0 ] || die "no deb-src entries for curl (run as root once to add them)"
  [ -f /etc/apt/sources.list.d/debian.sources ] || die "no /etc/apt/sources.list.d/debian.sources to derive deb-src from"
  # The same entries as the machine's Debian sources, for source packages.
  sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >/etc/apt/sources.list.d/qvlab-src.sources
  apt-get update -qq >/dev/null 2>&1 || die "apt-get update failed after adding the deb-src entries"
  [ -n "$(served)" ] || die "Debian serves no curl source package"
fi
versions=$(served)
version=""
for v in $versions; do
  if [ "$v" = "$installed" ]; then version=$v; break; fi
  if [ -z "$version" ] || dpkg --compare-versions "$v" gt "$version"; then version=$v; fi
done

# The flags Debian builds its own curl with (hardening included).
cflags_env() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
stamp="curl $version source
$(printf '%s\n' "${opts[@]}")
$(cflags_env CFLAGS | sed 's/-ffile-prefix-map=[^ ]*//') $(cflags_env CPPFLAGS) $(cflags_env LDFLAGS)"
if [ -f "$prefix/share/qv-curl/stamp" ] && [ "$(cat "$prefix/share/qv-curl/stamp")" = "$stamp" ] &&
  [ -f "$prefix/lib/libcurl.a" ]; then
  say "curl $version cached in $prefix"
  exit 0
fi
if [ -e "$prefix" ] && [ ! -e "$prefix/share/qv-curl" ] && [ -n "$(ls -A "$prefix")" ]; then
  die "$prefix exists and holds something else; give another prefix"
fi

work=$prefix.work
log=$work.log
rm -rf "$work"
mkdir -p "$work"
: >"$log"
step=""
# shellcheck disable=SC2154 # rc is set in the trap itself
trap 'rc=$?; if [ $rc != 0 ]; then tail -25 "$log" >&2; die "$step failed (exit $rc; whole log: $log)"; fi' EXIT
run() { step=$1; shift; say "$step"; "$@" >>"$log" 2>&1; }

# apt drops root for the download and needs a directory its user may write.
if id _apt >/dev/null 2>&1; then chown _apt "$work"; fi
run "fetching Debian's curl $version source" sh -c "cd '$work' && apt-get source -q --download-only 'curl=$version'"
run "unpacking it with Debian's patches" dpkg-source -x "$work"/curl_*.dsc "$work/src"
src=$work/src
# The last two patches make the GnuTLS and NSS flavours; Debian's OpenSSL
# flavour is built without them.
for p in 99_nss.patch 90_gnutls.patch; do
  if grep -qxF "$p" "$src/debian/patches/series"; then
    run "taking $p back out" patch -d "$src" -R -p1 -i "debian/patches/$p"
  fi
done

cc=${CC:-gcc}
if command -v ccache >/dev/null 2>&1; then cc="ccache $cc"; fi
cd "$src"
run "configuring (HTTP, HTTPS, proxies, Unix sockets)" env CC="$cc" \
  CFLAGS="$(cflags_env CFLAGS)" CPPFLAGS="$(cflags_env CPPFLAGS)" LDFLAGS="$(cflags_env LDFLAGS)" \
  ./configure --prefix="$prefix" "${opts[@]}"
run "building the library" make -C lib -j"$(nproc)"

stage=$work/stage
run "installing into $prefix" sh -c "make -C lib install DESTDIR='$stage' && make -C include install DESTDIR='$stage' &&
  make install-pkgconfigDATA DESTDIR='$stage'"
rm -rf "$prefix"
mkdir -p "$(dirname "$prefix")"
mv "$stage$prefix" "$prefix"
rm -f "$prefix"/lib/*.la
mkdir -p "$prefix/share/qv-curl"
echo "curl $version source" >"$prefix/share/qv-curl/debian-source"
# Written last: an interrupted build is built again.
printf '%s\n' "$stamp" >"$prefix/share/qv-curl/stamp"
cd /
rm -rf "$work" "$log"
trap - EXIT
say "curl $version built into $prefix"
