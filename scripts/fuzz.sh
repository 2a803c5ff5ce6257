#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while.
#   scripts/fuzz.sh [seconds-per-target] [target...]
#   RUNS=10000000 scripts/fuzz.sh 3600 cmdline_fuzz   # stop after RUNS inputs, or the seconds
# Undefined behaviour halts a run like a memory error, so it is reported as a crash.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-600}; shift || true
cmake -S . -B build-fuzz -G Ninja -DQV_FUZZ=ON -DQV_TESTS=OFF -DQV_BENCH=OFF \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in fuzz/*_fuzz.cc; do targets+=("$(basename "$f" .cc)"); done
fi
ninja -C build-fuzz "${targets[@]}"
for t in "${targets[@]}"; do
  mkdir -p "build-fuzz/corpus/$t" build-fuzz/artifacts
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds+=("fuzz/corpus/$t")
  runs=()
  [ -n "${RUNS:-}" ] && runs+=("-runs=$RUNS")
  echo "== $t for ${secs}s${RUNS:+ or $RUNS runs}"
  start=$(date +%s)
  UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1} \
    "build-fuzz/fuzz/$t" -max_total_time="$secs" "${runs[@]}" -print_final_stats=1 -artifact_prefix=build-fuzz/artifacts/ \
    "build-fuzz/corpus/$t" "${seeds[@]}" 2>&1 \
    | grep -E 'stat::number_of_executed_units|stat::peak_rss|ERROR|SUMMARY|runtime error|Done' || true
  echo "   $(($(date +%s) - start)) s"
done
