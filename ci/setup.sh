#!/usr/bin/env bash
# Installs what the native build, the tools and the tests need, when it is missing.
# Works as root or through sudo, without questions.
set -euo pipefail

packages=(build-essential cmake ninja-build pkg-config libjsoncpp-dev libcpp-httplib-dev libssl-dev
          googletest libgtest-dev libgmock-dev libbenchmark-dev libqrencode-dev libpng-dev
          zlib1g-dev libbrotli-dev clang-14 libclang-rt-14-dev valgrind openssl)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
