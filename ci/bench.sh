#!/usr/bin/env bash
# Builds the benchmarks (optimised, with the test fixtures they reuse) and runs them
# all once. The table at the end compares module and bare figures from this one run,
# since the machine's speed drifts between runs; absolute figures are context only.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${ORQ_BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DORQ_BUILD_BENCH=ON -DORQ_BUILD_TESTS=ON \
  -DORQ_BUILD_TOOLS=OFF -DORQ_SANITIZE= >/dev/null
cmake --build "$build" -j"$(nproc)" --target orq_bench
"$build/bench/orq_bench" "$@"
