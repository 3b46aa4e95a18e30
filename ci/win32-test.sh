#!/usr/bin/env bash
# CI for the Windows module: cross-builds ORQPort.dll, orq.exe and the test programs
# for i686 with mingw-w64, runs the whole suite under Wine through ctest, and checks
# the DLL's export and import tables. The suite includes the kit's tests (label kit):
# the zip of the `package` target, signed with a test certificate, unpacked, and hosts
# built from it alone; and orq.exe against the development service, which is built
# for this machine beside (the native build's packages: ci/setup.sh).
#   ci/win32-test.sh            (build folders: build-win32 and build-win32-native in the clone)
#   ORQ_WIN32_BUILD  build folder; JOBS  parallel compiles (default: the machine's cores)
# The cases run one at a time whatever JOBS says: they share the prefix's user root
# store (tests/CMakeLists.txt).
# A fresh Wine prefix per run, so no state (user root store, registry) carries
# over from an earlier run; its wineserver is stopped at the end either way.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$here/lib.sh"
repo="$(cd "$here/.." && pwd)"
build="${ORQ_WIN32_BUILD:-$repo/build-win32}"
triple=i686-w64-mingw32
jobs="${JOBS:-$(nproc)}"

log() { printf '[win32-test] %s\n' "$*"; }

deps="$(bash "$here/win32-deps.sh" | tail -1)"
[[ -d $deps ]] || { log "no dependency prefix"; exit 1; }

# The kit's tools: llvm-dlltool makes ORQPort.lib; LLVM's development files build
# dwarf-to-pdb, which writes ORQPort.pdb; clang-cl, lld-link, llvm-readobj, llvm-pdbutil
# and llvm-symbolizer build and check the Microsoft-ABI host and the symbols; osslsigncode
# signs the zip's binaries and checks them against a CA the kit test makes with openssl.
# The notices of what the DLL links in come from the Debian packages of those libraries.
kit_pkgs=(clang-14 clang-tools-14 lld-14 llvm-14 llvm-14-dev libssl3 libjsoncpp-dev libcpp-httplib-dev
          gcc-mingw-w64-base mingw-w64-common osslsigncode openssl)
install_missing_packages "${kit_pkgs[@]}"

ORQ_WINEPREFIX="$(mktemp -d /tmp/orq-wine-ci.XXXXXX)"
rmdir "$ORQ_WINEPREFIX"  # wine-run.sh creates it, with its own permissions
export ORQ_WINEPREFIX
unset WINEPREFIX
cleanup() {
    bash "$here/wine-stop.sh" || true
    rm -rf "$ORQ_WINEPREFIX" "$ORQ_WINEPREFIX.lock"
}
trap cleanup EXIT

start=$SECONDS
# The development service orq.exe's tests reach, built for this machine.
native="$build-native"
cmake -S "$repo" -B "$native" -G Ninja -DORQ_BUILD_TESTS=OFF >/dev/null
cmake --build "$native" -j"$jobs" --target orq-devservice
cmake -S "$repo" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/toolchain-i686-w64-mingw32.cmake" \
    -DORQ_WIN32_DEPS="$deps" -DORQ_NATIVE_DEVSERVICE="$native/bin/orq-devservice" \
    -DORQ_BUILD_TESTS=ON
cmake --build "$build" -j"$jobs"
log "build: $((SECONDS - start))s"

dll="$build/module/ORQPort.dll"
log "ORQPort.dll: $(stat -c %s "$dll") bytes stripped; ORQPort.pdb: $(stat -c %s "$build/module/ORQPort.pdb") bytes;" \
    "ORQPort.debug: $(stat -c %s "$build/module/ORQPort.debug") bytes"
dump="$("$triple-objdump" -p "$dll")"
log "imports:"
printf '%s\n' "$dump" | sed -n 's/^\tDLL Name: /    /p'
names="$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed '1d;/^$/d')"
log "named exports: $(printf '%s\n' "$names" | grep -c . ) ($(printf '%s\n' "$names" | grep -c '4Json') of the JSON library)"
printf '%s\n' "$names" | grep -v '_Z' | sed 's/^\s*/    /'

# The host gets only system DLLs: no mingw runtime, no OpenSSL DLL.
system_dlls='^(advapi32|crypt32|iphlpapi|kernel32|msvcrt|setupapi|user32|wininet|winhttp|ws2_32|bcrypt|ole32|shell32|gdi32)\.dll$'
bad="$(printf '%s\n' "$dump" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | grep -Ev "$system_dlls" || true)"
if [[ -n $bad ]]; then
    log "error: non-system imports: $bad"
    exit 1
fi
# Ordinal 32 is in the export address table but has no name.
if ! printf '%s\n' "$dump" | grep -E '^\s+\[ *31\] \+base\[ *32\]' >/dev/null; then
    log "error: no export at ordinal 32"
    exit 1
fi
if printf '%s\n' "$names" | grep -E 'ORQGetDeviceKey|\[ *31\]' >/dev/null; then
    log "error: ordinal 32 carries a name"
    exit 1
fi
log "ordinal 32 exported without a name; only system DLLs imported"
orq_exe="$build/bin/orq.exe"
[[ -f $orq_exe ]] || { log "error: orq.exe was not built"; exit 1; }
bad="$("$triple-objdump" -p "$orq_exe" | sed -n 's/^\tDLL Name: //p' | tr 'A-Z' 'a-z' | grep -Ev "$system_dlls" || true)"
if [[ -n $bad ]]; then
    log "error: orq.exe imports non-system DLLs: $bad"
    exit 1
fi
log "orq.exe: $(stat -c %s "$orq_exe") bytes, only system DLLs imported"

# The event test that pushes the semaphore's whole count through (some 6000 TLS
# exchanges) skips itself in light runs; under Wine it outlasts its per-request
# bound, so it is left to the native build.
export ORQ_TEST_LIGHT=1
start=$SECONDS
rc=0
ctest --test-dir "$build" --output-on-failure --timeout 900 || rc=$?
log "tests: $((SECONDS - start))s (ctest exit $rc)"
exit "$rc"
