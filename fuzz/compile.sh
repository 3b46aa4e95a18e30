#!/usr/bin/env bash
# The fuzz build's compiler launcher (CMAKE_CXX_COMPILER_LAUNCHER): runs the compile
# with every path named from the build folder, the clone reached through its link
# "src" there. The sanitizers name each source and some headers in the binary, and
# libFuzzer learns from compared values, pointers among them: so the same commit
# builds the same targets, and explores the same inputs, wherever it is cloned and
# built.
#   compile.sh <source root> <build root> <compiler> <argument>...
set -euo pipefail
src=$1 bin=$2
shift 2
args=()
for a in "$@"; do
  a=${a//"$bin/"/}
  args+=("${a//"$src/"/src/}")
done
cd "$bin"
exec "${args[@]}"
