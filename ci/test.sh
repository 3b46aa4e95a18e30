#!/usr/bin/env bash
# Sets everything up and runs every test: the native build and its suite.
#   ORQ_BUILD_DIR  build folder (default build)
#   JOBS           parallel compiles and test processes (default: the machine's cores)
# One test: ctest --test-dir build -R <part of its name>; ctest -N lists them all.
set -euo pipefail
cd "$(dirname "$0")/.."
bash ci/setup.sh
build=${ORQ_BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs"
