#!/usr/bin/env bash
# Builds the benchmarks (optimised, with the test fixtures they reuse) and runs them
# all once. The table at the end compares module and bare figures from this one run,
# since the machine's speed drifts between runs; absolute figures are context only.
#   ORQ_BENCH_BUILD_DIR (default build-bench), JOBS parallel compiles (default: the machine's cores)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORQ_BENCH_BUILD_DIR:-build-bench}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORQ_BUILD_BENCH=ON -DORQ_BUILD_TESTS=ON \
  -DORQ_BUILD_TOOLS=OFF -DORQ_SANITIZE= >/dev/null
cmake --build "$build" -j"$jobs" --target orq_bench
"$build/bench/orq_bench" "$@"
