#!/usr/bin/env bash
# Builds and runs the whole test suite: the unit and integration tests against
# the node lab's real peers, then the unit tests again under AddressSanitizer
# and UndefinedBehaviorSanitizer. Run as root on Debian 12.
#   scripts/test.sh [--no-sanitize] [ctest args...]
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

sanitize=1
if [ "${1:-}" = "--no-sanitize" ]; then sanitize=0; shift; fi

bash scripts/install-deps.sh
step() { echo "== $(date +%H:%M:%S) $*"; }

step "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQV_TESTS=ON >/dev/null
ninja -C build

step "node lab"
lab/lab.sh up dockerd registry sysd prometheus

step "tests"
(cd build && ctest --output-on-failure --timeout 900 "$@")

if [ $sanitize = 1 ]; then
  step "unit tests under ASan+UBSan"
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQV_SANITIZE=ON -DQV_BENCH=OFF >/dev/null
  # Only the unit-test binaries: the sanitizer pass runs the unit label.
  ninja -C build-asan $(ninja -C build-asan -t targets all | sed -n 's/^\(test_[a-z0-9_]*\): .*/\1/p' | sort -u)
  export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
  (cd build-asan && ctest --output-on-failure --timeout 900 -L unit "$@")
fi
step "all tests passed"
