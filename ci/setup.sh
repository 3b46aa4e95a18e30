#!/usr/bin/env bash
# Installs what the native build, the tools, the tests, the sanitizer and fuzz runs and
# the benchmarks need, when it is missing, then checks that every program they call
# beyond the base system is there. Works as root or through sudo, without questions.
# (The Windows build's packages: ci/win32-deps.sh.)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# python3: the member journey reads orq's JSON with it. ca-certificates: the benchmarks
# compare against the system's trust bundle. clang-14 and its runtimes: the fuzz targets.
# help2man: the tools' manual pages.
packages=(build-essential cmake ninja-build pkg-config libjsoncpp-dev libcpp-httplib-dev libssl-dev
          googletest libgtest-dev libgmock-dev libbenchmark-dev libqrencode-dev libpng-dev
          zlib1g-dev libbrotli-dev clang-14 libclang-rt-14-dev valgrind openssl ca-certificates
          python3 util-linux help2man)

install_missing_packages "${packages[@]}"

# What ci/test.sh, ci/journey.sh, ci/sanitize.sh, ci/fuzz.sh, ci/bench.sh and the tests
# run by name (coreutils and the like aside). Named here so a package that stops
# shipping one fails the set-up, not a later step that would otherwise go quiet.
programs=(cc c++ make cmake ctest ninja pkg-config nm clang++-14 python3 setarch)
require_programs "${programs[@]}"
# The tests' servers listen on loopback and are reached as localhost, the name their
# certificates carry; a system without the usual /etc/hosts entry cannot find them.
if ! getent hosts localhost >/dev/null; then
  echo "setup: the name localhost does not resolve (add '127.0.0.1 localhost' to /etc/hosts)" >&2
  exit 1
fi
