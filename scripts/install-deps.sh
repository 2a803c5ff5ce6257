#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the node-lab demo need.
# Idempotent and non-interactive; run as root on Debian 12.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive

pkgs=(
  # build
  build-essential cmake ninja-build pkg-config git clang clang-format libclang-rt-14-dev
  nlohmann-json3-dev libre2-dev libcurl4-openssl-dev libcpp-httplib-dev libssl-dev
  libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libsystemd-dev libyaml-cpp-dev libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev prometheus-cpp-dev
  # runtime peers used by the monitor and by the tests
  util-linux rsync curl jq ca-certificates openssl iproute2 procps
  docker.io busybox-static docker-registry skopeo containerd runc prometheus
  dbus python3-gi python3-yaml systemd-journal-remote debootstrap
  golang-github-containerd-containerd-dev golang-github-gogo-protobuf-dev golang-github-gogo-googleapis-dev
  # REST benchmark: load generator and the reference server; memory benchmark: the reference agent
  wrk nginx prometheus-node-exporter
)

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi

# The monitor's libcurl: Debian's curl source built with only what the monitor
# uses, static (cached; the build links it when it is there).
bash "$(dirname "$0")/build-curl.sh"
