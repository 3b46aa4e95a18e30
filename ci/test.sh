#!/usr/bin/env bash
# Sets everything up and runs every test: the native build and its suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash ci/setup.sh
build=${ORQ_BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"
