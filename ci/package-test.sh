#!/usr/bin/env bash
# The Linux packages as a team installs them: makes them in the native build folder
# (`cmake --build build --target package`: the tarball and the Debian packages
# liborqport1, orqport-dev, orqport-tools), holds them to Debian's conventions with
# lintian (any error or warning fails), installs them with apt, builds the example
# host the -dev package carries with find_package and with pkg-config and runs both
# without LD_LIBRARY_PATH, checks the installed library's symbol version, reads the
# tools' manual pages, runs the installed orq, then removes the packages and checks
# that none of their files is left. Needs root or sudo (lintian and man-db are
# installed when missing); the packages are removed however the run ends, and a
# machine that already has them installed is left alone (the script stops before it
# installs anything) unless CI=true, where only a killed run can have left them and
# they are purged first.
#   ORQ_BUILD_DIR  build folder (default build); JOBS  parallel compiles
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${ORQ_BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}

source ci/lib.sh
log() { printf '[package-test] %s\n' "$*"; }

bash ci/setup.sh
start=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"
rm -rf "$build/packages"
cmake --build "$build" --target package
names=(liborqport1 orqport-dev orqport-tools)
debs=()
for n in "${names[@]}"; do
    f=$(ls "$build"/packages/"${n}"_*.deb)
    debs+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")")
done
ls "$build"/packages/ORQPort-*-linux-*.tar.gz >/dev/null
log "packages: $(cd "$build/packages" && ls ./*.deb ./*.tar.gz | tr '\n' ' ')"

# Debian's own checks of a package: no error and no warning (informational tags are
# shown); an override in a package says why its tag does not apply.
install_missing_packages lintian man-db
log "lintian --display-info --fail-on error,warning ${debs[*]##*/}"
if ! lintian --display-info --fail-on error,warning "${debs[@]}" 2> >(grep -v 'running with root privileges' >&2); then
    log "error: lintian finds errors or warnings in the packages (above)"
    exit 1
fi

for n in "${names[@]}"; do
    if dpkg-query -W -f='${Status}' "$n" 2>/dev/null | grep 'install ok' >/dev/null; then
        if [[ ${CI:-} == true ]]; then
            # Only a run that was killed before its clean-up leaves them on a CI machine.
            log "$n is installed already (a run ended before its clean-up): purging it first"
            apt_q purge "${names[@]}" >/dev/null
            break
        fi
        log "error: $n is installed already; remove it first (apt purge ${names[*]})"
        exit 1
    fi
done

work=$(mktemp -d /tmp/orq-package-test.XXXXXX)
files="$work/files"
cleanup() {
    apt_q purge "${names[@]}" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap cleanup EXIT

apt_q install --no-install-recommends "${debs[@]}"
for n in "${names[@]}"; do dpkg-query -L "$n"; done | sort -u > "$files"

unset LD_LIBRARY_PATH
examples=/usr/share/doc/orqport-dev/examples
# The example host the -dev package carries, through the CMake package: /usr is
# searched without any prefix named.
cmake -S "$examples" -B "$work/cmake" -G Ninja >/dev/null
cmake --build "$work/cmake"
"$work/cmake/orq-example" | tee "$work/out-cmake"
grep '^version: ORQPort ' "$work/out-cmake" >/dev/null
# Through pkg-config, with the compiler alone; the flags name no path of their own, as
# the headers and the library lie where the compiler and linker look anyway.
flags=$(pkg-config --cflags --libs orqport)
if ! [[ $flags =~ ^[[:space:]]*-lORQPort[[:space:]]*$ ]]; then
    log "error: pkg-config --cflags --libs orqport gives '$flags', expected -lORQPort"
    exit 1
fi
c++ -std=c++11 "$examples/host.cpp" $flags -o "$work/orq-example-pc"
"$work/orq-example-pc" | tee "$work/out-pc"
grep '^version: ORQPort ' "$work/out-pc" >/dev/null
# The installed (stripped) library keeps its exports under their symbol version.
lib=$(dpkg-query -L liborqport1 | grep '/libORQPort\.so\.[0-9]*$')
cmake -DREADELF=readelf -DLIB="$lib" -DMAP="$repo/module/exports.map" -P "$repo/tests/abi/CheckSymbolVersions.cmake"
# The tools find the installed module by themselves, and their manual pages are there.
/usr/bin/orq version | grep 'ORQPort ' >/dev/null
/usr/bin/orq-devservice --help >/dev/null
for page in orq orq-devservice; do
    MANWIDTH=80 man "$page" 2>/dev/null | grep -A1 '^NAME' | grep -E "^ *$page +- " >/dev/null || {
        log "error: man $page shows no manual page of $page"
        exit 1
    }
done

trap - EXIT
apt_q purge "${names[@]}"
left=()
while read -r f; do
    # Folders the system owns (/usr, /usr/lib, ...) stay; every file of the packages goes.
    if [[ -e $f && ! -d $f ]]; then left+=("$f"); fi
done < "$files"
rm -rf "$work"
if [[ ${#left[@]} -gt 0 ]]; then
    log "error: left after removal: ${left[*]}"
    exit 1
fi
log "lintian clean, installed, built against with find_package and pkg-config, run, manual pages read, and removed cleanly: $((SECONDS - start)) s"
