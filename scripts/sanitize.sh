#!/usr/bin/env bash
# Builds the tree under one sanitizer and runs the whole suite (unit and
# integration, not the end-to-end run) against the node lab's real peers.
#   scripts/sanitize.sh asan|tsan [ctest args...]
# asan: AddressSanitizer + UndefinedBehaviorSanitizer in build-asan;
# tsan: ThreadSanitizer in build-tsan. JOBS=n limits the build's parallelism
# (the build runs under nice so it leaves the CPU to others).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD

kind=${1:-}
case "$kind" in
  asan) dir=build-asan; flag=-DQV_SANITIZE=ON ;;
  tsan) dir=build-tsan; flag=-DQV_TSAN=ON ;;
  *) echo "usage: $0 asan|tsan [ctest args...]" >&2; exit 2 ;;
esac
shift

step() { echo "== $(date +%H:%M:%S) $*"; }

step "configure $dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug "$flag" -DQV_BENCH=OFF >/dev/null

step "build $dir"
# The whole tree: the suites run the built programs and the test doubles too.
nice -n 19 ninja -C "$dir" ${JOBS:+-j"$JOBS"}

step "node lab"
lab/lab.sh up dockerd registry sysd

if [ "$kind" = asan ]; then
  export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1
  export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
else
  # Reports inside uninstrumented system libraries are suppressed, each entry
  # with its reason in the file.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$top/tests/tsan.supp"
fi

step "tests under $kind"
(cd "$dir" && ctest -E e2e --output-on-failure --timeout 900 "$@")
step "all tests passed under $kind"
