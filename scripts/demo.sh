#!/usr/bin/env bash
# Builds the monitor and shows it on this machine: its usage, then a dry start
# that stops at its first missing mount (this machine is not a prepared node).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
echo "== building"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=OFF -DQV_BENCH=OFF >/dev/null
ninja -C build qv-oci-mon qv-log-tail
echo "== qv-oci-mon -h"
./build/qv-oci-mon -h || echo "(exit status $?)"
echo "== dry start: qv-oci-mon --foo bar REGISTRY_PASS=secret"
./build/qv-oci-mon --foo bar REGISTRY_PASS=secret || echo "(exit status $?)"
