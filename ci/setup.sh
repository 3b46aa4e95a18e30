#!/usr/bin/env bash
# Installs what the native build, the tools, the tests, the sanitizer and fuzz runs and
# the benchmarks need, when it is missing, then checks that every program they call
# beyond the base system is there. Works as root or through sudo, without questions.
# (The Windows build's packages: ci/win32-deps.sh.)
set -euo pipefail

# python3: the member journey reads orq's JSON with it. ca-certificates: the benchmarks
# compare against the system's trust bundle. clang-14 and its runtimes: the fuzz targets.
# help2man: the tools' manual pages.
packages=(build-essential cmake ninja-build pkg-config libjsoncpp-dev libcpp-httplib-dev libssl-dev
          googletest libgtest-dev libgmock-dev libbenchmark-dev libqrencode-dev libpng-dev
          zlib1g-dev libbrotli-dev clang-14 libclang-rt-14-dev valgrind openssl ca-certificates
          python3 util-linux help2man)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    sudo=()
  elif command -v sudo >/dev/null 2>&1; then
    sudo=(sudo)
  else
    echo "setup: missing packages (${missing[*]}); run as root or install sudo" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# What ci/test.sh, ci/journey.sh, ci/sanitize.sh, ci/fuzz.sh, ci/bench.sh and the tests
# run by name (coreutils and the like aside). Named here so a package that stops
# shipping one fails the set-up, not a later step that would otherwise go quiet.
programs=(cc c++ make cmake ctest ninja pkg-config nm clang++-14 python3 setarch)
absent=()
for p in "${programs[@]}"; do
  command -v "$p" >/dev/null 2>&1 || absent+=("$p")
done
if [ ${#absent[@]} -gt 0 ]; then
  echo "setup: still missing after the install: ${absent[*]}" >&2
  exit 1
fi
# The tests' servers listen on loopback and are reached as localhost, the name their
# certificates carry; a system without the usual /etc/hosts entry cannot find them.
if ! getent hosts localhost >/dev/null; then
  echo "setup: the name localhost does not resolve (add '127.0.0.1 localhost' to /etc/hosts)" >&2
  exit 1
fi
