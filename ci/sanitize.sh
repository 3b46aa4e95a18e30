#!/usr/bin/env bash
# Sanitizer runs of the native build: the whole suite under ASan+UBSan, then the
# threaded tests under TSan. Any report fails the run (the runtimes halt on the first).
#   ORQ_ASAN_BUILD_DIR (default build-asan), ORQ_TSAN_BUILD_DIR (default build-tsan)
#   ORQ_SANITIZE_ONLY  "address" or "thread" to run one half
#   JOBS               parallel compiles and test processes (default: the machine's cores)
set -euo pipefail
cd "$(dirname "$0")/.."
asan_build=${ORQ_ASAN_BUILD_DIR:-build-asan}
tsan_build=${ORQ_TSAN_BUILD_DIR:-build-tsan}
only=${ORQ_SANITIZE_ONLY:-}
jobs=${JOBS:-$(nproc)}

# The sanitizer runtimes come from the C++ compiler the build uses; GCC links them
# into the shared module as well, so the module links with --no-undefined.
configure() {
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORQ_BUILD_TOOLS="$3" -DORQ_SANITIZE="$2" >/dev/null
  cmake --build "$1" -j"$jobs"
}

if [[ -z $only || $only == address ]]; then
  echo "sanitize: ASan+UBSan build in $asan_build"
  # With the tools, so the member journey (orq and the service) runs under LeakSanitizer.
  configure "$asan_build" address ON
  asan="detect_leaks=1"
  ubsan="print_stacktrace=1:halt_on_error=1"
  # The package test builds an uninstrumented example host against the installed
  # module; an instrumented module cannot load into it (the ASan runtime must come
  # first), so it runs in the plain build only. The allocfail test (its own program
  # with a failing operator new) runs here too: every allocation failure it injects
  # must end without a report, a leak included.
  ASAN_OPTIONS=$asan UBSAN_OPTIONS=$ubsan \
    ctest --test-dir "$asan_build" --output-on-failure -j"$jobs" -E '^package$'
fi

if [[ -z $only || $only == thread ]]; then
  echo "sanitize: TSan build in $tsan_build"
  configure "$tsan_build" thread OFF
  export TSAN_OPTIONS=halt_on_error=1 ORQ_TEST_LIGHT=1
  status=0
  # SlotConcurrency: every slot of the root interface from several threads at once.
  # CallCancel: cancels racing with calls on several threads.
  "$tsan_build/tests/test_module" --gtest_filter='Events*:Manager*:LogHandler*:SlotConcurrency*:CallCancel*' || status=1
  "$tsan_build/tests/test_business" --gtest_filter='*Concurrency*' || status=1
  "$tsan_build/tests/test_device" || status=1
  if [[ $status -ne 0 ]]; then
    echo "sanitize: TSan run failed" >&2
    exit 1
  fi
fi
echo "sanitize: no reports"
