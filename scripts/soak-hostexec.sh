#!/usr/bin/env bash
# Soak of the host executor: 10 000 host commands (or $1) in a row through
# the real nsenter into a namespace test host, with the zombie reaper
# running; reports time, zombies and descriptors, and fails on a leak.
# Run as root.  scripts/soak-hostexec.sh [count] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-10000}
build=${2:-build}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja >/dev/null
ninja -C "$build" itest_common
QV_SOAK_COUNT=$count "$build/tests/itest_common" --gtest_also_run_disabled_tests \
  --gtest_filter='HexecSoak.*'
