#!/usr/bin/env bash
# Builds the fuzz targets (libFuzzer, ASan, UBSan) through CMake (-DORQ_FUZZ=ON) in a
# folder outside the source tree and runs each one. Any crash, leak or broken invariant
# fails the script.
#
# Two modes:
#   landing (default, what CI runs): every target replays its whole committed corpus
#     (fuzz/corpus/<target>) and every regression input (fuzz/regressions/<target>,
#     one file per fault found so far), then explores for a fixed number of runs from
#     a fixed seed. The same tree gives the same verdict.
#   explore (bash ci/fuzz-explore.sh): time-bounded runs from a random seed, for a
#     person hunting new faults. A find goes into fuzz/regressions/<target> with its fix.
#
#   ORQ_FUZZ_MODE     landing or explore (default landing)
#   ORQ_FUZZ_RUNS     landing: explored inputs per target (default 500000)
#   ORQ_FUZZ_SEED     landing: the seed (default 1)
#   ORQ_FUZZ_TARGET_LIMIT  landing: seconds one target may run in all before it fails (default 900)
#   ORQ_FUZZ_SECONDS  explore: run time per target (default 60)
#   ORQ_FUZZ_BUILD    build folder (default $TMPDIR/orq-fuzz-build-<clone>, one per clone;
#                     under CI=true it is removed when the script ends)
#   ORQ_FUZZ_TARGETS  space-separated subset of targets (default: all)
#   JOBS              parallel compiles (default: the machine's cores)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mode=${ORQ_FUZZ_MODE:-landing}
seconds=${ORQ_FUZZ_SECONDS:-60}
runs_limit=${ORQ_FUZZ_RUNS:-500000}
seed=${ORQ_FUZZ_SEED:-1}
case "$mode" in
  landing|explore) ;;
  *) echo "fuzz: ORQ_FUZZ_MODE must be landing or explore, not '$mode'" >&2; exit 2 ;;
esac
# Each clone builds in a folder of its own: CMake refuses a folder configured from
# another source tree, and two clones on one machine must not meet in one folder.
clone_key=$(printf '%s' "$root" | sha256sum | cut -c1-12)
build=${ORQ_FUZZ_BUILD:-${TMPDIR:-/tmp}/orq-fuzz-build-$clone_key}
if [[ -z ${ORQ_FUZZ_BUILD:-} && ${CI:-} == true ]]; then
  # A CI run builds from a fresh clone every time: its folder is never reused.
  trap 'rm -rf "$build"' EXIT
fi
cxx=${ORQ_FUZZ_CXX:-clang++-14}
jobs=${JOBS:-$(nproc)}

case "$build" in
  "$root"|"$root"/*) echo "fuzz: build folder must be outside the source tree" >&2; exit 2 ;;
esac
# A folder configured from another clone is not reused (CMake would refuse it anyway).
if [[ -f $build/CMakeCache.txt ]] && ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$root" "$build/CMakeCache.txt"; then
  echo "fuzz: $build was configured from another source tree; set ORQ_FUZZ_BUILD to another folder" >&2
  exit 2
fi
# The targets are the build's own (ORQ_FUZZ, fuzz/CMakeLists.txt): the module's folder
# libraries with the module's flags, instrumented for the fuzzer and the sanitizers.
# The build folder's name and the clone's never enter a binary (fuzz/CMakeLists.txt).
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORQ_FUZZ=ON \
      -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="${cxx/clang++/clang}" \
      -DORQ_BUILD_TESTS=OFF -DORQ_BUILD_TOOLS=OFF >/dev/null

mapfile -t all_targets < <(cd "$root/fuzz" && ls *_fuzz.cpp | sed 's/\.cpp$//')
read -r -a targets <<< "${ORQ_FUZZ_TARGETS:-${all_targets[*]}}"
echo "fuzz: building ${targets[*]} in $build"
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export HOME="$build/home"  # no trace file under a fresh HOME
mkdir -p "$HOME"

# Address-space randomisation changes the comparison values libFuzzer records (some
# are pointers), and with them which inputs it keeps: the landing run goes without it.
fixed=()
if [[ $mode == landing ]]; then
  if setarch "$(uname -m)" -R true 2>/dev/null; then
    fixed=(setarch "$(uname -m)" -R)
  else
    echo "fuzz: warning: cannot turn off address randomisation here; the explored inputs may vary" >&2
  fi
fi

# libFuzzer's per-input time-out works by a timer signal each second, which lands in
# the target at load-dependent moments and interrupts its system calls: what an input
# covers, and so what is explored next, then varies with the machine's load. The
# landing run goes without it; a hanging input still fails it, by this bound on the
# whole run of a target.
bounded=()
if [[ $mode == landing ]]; then
  bounded=(timeout --signal=KILL "${ORQ_FUZZ_TARGET_LIMIT:-900}")
fi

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
  common=(-max_len=65536 -rss_limit_mb=2048 -artifact_prefix="$work/artifacts/")
  rc=0
  if [[ $mode == landing ]]; then
    # Replay first: each committed input runs once, so a fault already found fails
    # here whatever the exploration below does.
    mapfile -t replay < <(find "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t" -type f 2>/dev/null | sort)
    echo "fuzz: $t replays ${#replay[@]} inputs, then explores $runs_limit runs from seed $seed"
    if [[ ${#replay[@]} -gt 0 ]]; then
      "${fixed[@]}" "${bounded[@]}" "$build/fuzz/$t" "${common[@]}" -timeout=0 "${replay[@]}" > "$work/log" 2>&1 || rc=$?
    fi
    if [[ $rc -eq 0 ]]; then
      # One process, no time limit, and a process that looks the same wherever the
      # clone is: the same short environment and relative names in a folder of the
      # same length. libFuzzer also learns from compared values, pointers among them,
      # and those move with the size of the environment and the arguments; so the
      # inputs tried depend only on the seed, the corpus, the dictionary and the binary.
      cp "$build/fuzz/$t" "$work/target"
      local_dict=()
      if [[ ${#dict[@]} -gt 0 ]]; then
        cp "$root/fuzz/$t.dict" "$work/target.dict"
        local_dict=(-dict=target.dict)
      fi
      (cd "$work" && "${fixed[@]}" "${bounded[@]}" env -i PATH=/usr/bin:/bin HOME=/nonexistent \
          ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="$UBSAN_OPTIONS" \
          ./target corpus "${local_dict[@]}" -max_len=65536 -rss_limit_mb=2048 -artifact_prefix=artifacts/ \
          -timeout=0 -seed="$seed" -runs="$runs_limit" -reload=0 -print_final_stats=1) >> "$work/log" 2>&1 || rc=$?
    fi
  else
    echo "fuzz: $t explores for ${seconds}s from a random seed"
    "$build/fuzz/$t" "$work/corpus" "${dict[@]}" "${common[@]}" -timeout=25 -max_total_time="$seconds" \
        -print_final_stats=1 > "$work/log" 2>&1 || rc=$?
  fi
  # A crashed run prints no "Done" line: count its executions from the last status line.
  runs=$( { grep -o 'Done [0-9]* runs' "$work/log" || grep -o '^#[0-9]*' "$work/log" || true; } | tail -1 | tr -dc '0-9')
  size=$(find "$work/corpus" -type f | wc -l)
  if [[ $rc -ne 0 ]]; then
    failed+=("$t")
    echo "fuzz: $t FAILED (exit $rc); log and inputs kept in $work" >&2
    grep -E 'ERROR|SUMMARY|invariant broken|runtime error|Running: ' "$work/log" | tail -20 >&2 || true
    ls "$work/artifacts" >&2 || true
    summary+=("$t: FAILED after ${runs:-?} runs, corpus $size files ($work)")
  else
    summary+=("$t: ${runs:-?} runs, corpus $size files")
    rm -rf "$work"
  fi
done
echo "fuzz: summary ($mode)"
printf '  %s\n' "${summary[@]}"
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "fuzz: failing targets: ${failed[*]}" >&2
  if [[ $mode == explore ]]; then
    echo "fuzz: put each input that failed into fuzz/regressions/<target>/ with its fix" >&2
  fi
  exit 1
fi
