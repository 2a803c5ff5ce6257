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

# The lab cluster's Kubernetes programs build from source (about 20 minutes
# on 2 cores, cached under /var/cache/qvlab after the first time) while the
# tests below run: those mostly wait on their peers, so the build takes their
# idle processor time at the lowest priority.
step "kubernetes programs for the lab cluster (in the background, log: build/k8s-build.log)"
mkdir -p build
(nice -n 19 bash lab/k8s-build.sh >build/k8s-build.log 2>&1; echo $? >build/k8s-build.rc) &
k8s_build=$!

step "node lab"
lab/lab.sh up dockerd registry sysd prometheus

step "tests"
status=0
(cd build && ctest --output-on-failure --timeout 900 -LE cluster "$@") || status=$?

step "waiting for the kubernetes build"
wait $k8s_build || true
if [ "$(cat build/k8s-build.rc 2>/dev/null)" != 0 ]; then
  tail -30 build/k8s-build.log
  echo "the kubernetes build failed" >&2
  exit 1
fi
step "cluster tests"
(cd build && ctest --output-on-failure --timeout 1800 -L cluster "$@") || status=$?
[ $status = 0 ] || exit $status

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
