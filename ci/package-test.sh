#!/usr/bin/env bash
# The Linux packages as a team installs them: makes them in the native build folder
# (`cmake --build build --target package`: the tarball and the Debian packages
# orqport1, orqport-dev, orqport-tools), installs the Debian packages with apt, builds
# examples/ against the installed packages with find_package and with pkg-config and
# runs both without LD_LIBRARY_PATH, runs the installed orq, then removes the packages
# and checks that none of their files is left. Needs root or sudo; the packages are
# removed however the run ends, and a machine that already has them installed is left
# alone (the script stops before it installs anything).
#   ORQ_BUILD_DIR  build folder (default build); JOBS  parallel compiles
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=${ORQ_BUILD_DIR:-build}
jobs=${JOBS:-$(nproc)}

log() { printf '[package-test] %s\n' "$*"; }
if [[ $(id -u) -eq 0 ]]; then sudo=(); else sudo=(sudo -n); fi
apt_q() { "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -y -q -o Dpkg::Use-Pty=0 "$@"; }

bash ci/setup.sh
start=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$jobs"
rm -rf "$build/packages"
cmake --build "$build" --target package
names=(orqport1 orqport-dev orqport-tools)
debs=()
for n in "${names[@]}"; do
    f=$(ls "$build"/packages/"${n}"_*.deb)
    debs+=("$(cd "$(dirname "$f")" && pwd)/$(basename "$f")")
done
ls "$build"/packages/ORQPort-*-linux-*.tar.gz >/dev/null
log "packages: $(cd "$build/packages" && ls ./*.deb ./*.tar.gz | tr '\n' ' ')"

for n in "${names[@]}"; do
    if dpkg-query -W -f='${Status}' "$n" 2>/dev/null | grep 'install ok' >/dev/null; then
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
# Through the CMake package: /usr is searched without any prefix named.
cmake -S "$repo/examples" -B "$work/cmake" -G Ninja >/dev/null
cmake --build "$work/cmake"
"$work/cmake/orq-example" | tee "$work/out-cmake"
grep '^version: ORQPort ' "$work/out-cmake" >/dev/null
# Through pkg-config, with the compiler alone.
c++ -std=c++11 "$repo/examples/host.cpp" $(pkg-config --cflags --libs orqport) -o "$work/orq-example-pc"
"$work/orq-example-pc" | tee "$work/out-pc"
grep '^version: ORQPort ' "$work/out-pc" >/dev/null
# The tools find the installed module by themselves.
/usr/bin/orq version | grep 'ORQPort ' >/dev/null
/usr/bin/orq-devservice --help >/dev/null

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
log "installed, built against with find_package and pkg-config, run, and removed cleanly: $((SECONDS - start)) s"
