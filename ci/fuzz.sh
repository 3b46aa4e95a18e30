#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer, ASan, UBSan) from the module's sources outside
# the source tree and runs each one for a bounded time on a copy of its seed corpus.
# Any crash, leak or broken invariant fails the script. The HTTP library is compiled
# with the feature set its packaged build has (TLS, zlib, brotli), so the classes match.
#   ORQ_FUZZ_SECONDS  run time per target (default 60)
#   ORQ_FUZZ_BUILD    build folder (default $TMPDIR/orq-fuzz-build)
#   ORQ_FUZZ_TARGETS  space-separated subset of targets (default: all)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${ORQ_FUZZ_SECONDS:-60}
build=${ORQ_FUZZ_BUILD:-${TMPDIR:-/tmp}/orq-fuzz-build}
cxx=${ORQ_FUZZ_CXX:-clang++-14}
jobs=$(nproc)

case "$build" in
  "$root"|"$root"/*) echo "fuzz: build folder must be outside the source tree" >&2; exit 2 ;;
esac
mkdir -p "$build/obj"

read -r -a json_cflags <<< "$(pkg-config --cflags jsoncpp)"
read -r -a json_libs <<< "$(pkg-config --libs jsoncpp)"
# shellcheck disable=SC2054  # the commas belong to the sanitizer list
flags=(-std=c++17 -g -O1 -fno-omit-frame-pointer -fsanitize=address,undefined -fno-sanitize-recover=undefined
       -I"$root" -I"$root/include" "${json_cflags[@]}"
       -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT -DCPPHTTPLIB_BROTLI_SUPPORT -DORQM_BUILDING_MODULE
       '-DORQ_SERVICE_URL_DEFAULT="https://localhost:8443/"')
libs=(-lcpp-httplib "${json_libs[@]}" -lssl -lcrypto -lpthread)

# The module's sources, POSIX set (the Windows-only files stay out).
mapfile -t sources < <(cd "$root" && ls support/*.cpp support/platform/*.cpp transport/*.cpp session/*.cpp \
                                        business/*.cpp device/*.cpp module/*.cpp 2>/dev/null | grep -v '_win32\.cpp$')
objects=()
for src in "${sources[@]}"; do
  objects+=("$build/obj/${src//\//_}.o")
done
echo "fuzz: compiling ${#sources[@]} module sources into $build"
printf '%s\n' "${sources[@]}" | xargs -P "$jobs" -I{} bash -c '
  src=$1; shift; root=$1; shift; build=$1; shift; cxx=$1; shift
  obj="$build/obj/${src//\//_}.o"
  if [[ ! -f $obj || $root/$src -nt $obj ]]; then
    "$cxx" "$@" -fsanitize=fuzzer-no-link -c "$root/$src" -o "$obj"
  fi' _ {} "$root" "$build" "$cxx" "${flags[@]}"
# Header changes do not show in the timestamps above: a stale object is rebuilt
# when any header is newer than it.
newest_header=$(cd "$root" && ls -t support/*.h support/platform/*.h transport/*.h session/*.h business/*.h \
                                   device/*.h module/*.h include/*.h 2>/dev/null | head -1)
for i in "${!sources[@]}"; do
  if [[ $root/$newest_header -nt ${objects[$i]} ]]; then
    "$cxx" "${flags[@]}" -fsanitize=fuzzer-no-link -c "$root/${sources[$i]}" -o "${objects[$i]}"
  fi
done

mapfile -t all_targets < <(cd "$root/fuzz" && ls *_fuzz.cpp | sed 's/\.cpp$//')
read -r -a targets <<< "${ORQ_FUZZ_TARGETS:-${all_targets[*]}}"
for t in "${targets[@]}"; do
  echo "fuzz: linking $t"
  "$cxx" "${flags[@]}" -fsanitize=fuzzer "$root/fuzz/$t.cpp" "${objects[@]}" "${libs[@]}" -o "$build/$t"
done

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export HOME="$build/home"  # no trace file under a fresh HOME
mkdir -p "$HOME"

failed=()
summary=()
for t in "${targets[@]}"; do
  work=$(mktemp -d "${TMPDIR:-/tmp}/orq-fuzz-$t.XXXXXX")
  mkdir -p "$work/corpus" "$work/artifacts"
  if [[ -d $root/fuzz/corpus/$t ]]; then
    cp -R "$root/fuzz/corpus/$t/." "$work/corpus/"
  fi
  dict=()
  [[ -f $root/fuzz/$t.dict ]] && dict=(-dict="$root/fuzz/$t.dict")
  echo "fuzz: running $t for ${seconds}s"
  set +e
  "$build/$t" "$work/corpus" "${dict[@]}" -max_total_time="$seconds" -max_len=65536 -rss_limit_mb=2048 \
      -timeout=25 -print_final_stats=1 -artifact_prefix="$work/artifacts/" > "$work/log" 2>&1
  rc=$?
  set -e
  # A crashed run prints no "Done" line: count its executions from the last status line.
  runs=$( { grep -o 'Done [0-9]* runs' "$work/log" || grep -o '^#[0-9]*' "$work/log" || true; } | tail -1 | tr -dc '0-9')
  size=$(find "$work/corpus" -type f | wc -l)
  if [[ $rc -ne 0 ]]; then
    failed+=("$t")
    echo "fuzz: $t FAILED (exit $rc); log and inputs kept in $work" >&2
    grep -E 'ERROR|SUMMARY|invariant broken|runtime error' "$work/log" | head -20 >&2 || true
    ls "$work/artifacts" >&2 || true
    summary+=("$t: FAILED after ${runs:-?} runs, corpus $size files ($work)")
  else
    summary+=("$t: ${runs:-?} runs, corpus $size files")
    rm -rf "$work"
  fi
done
echo "fuzz: summary"
printf '  %s\n' "${summary[@]}"
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "fuzz: failing targets: ${failed[*]}" >&2
  exit 1
fi
