#!/usr/bin/env bash
# Builds the third-party libraries ORQPort links statically into ORQPort.dll
# (OpenSSL, jsoncpp, googletest+gmock, plus the single-header cpp-httplib), and
# those orq.exe adds for its QR codes (libqrencode, libpng, zlib), for
# i686-w64-mingw32, from Debian's own source packages.
#
# Usage:  DEPS=$(bash ci/win32-deps.sh | tail -1)
#         cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i686-w64-mingw32.cmake \
#               -DORQ_WIN32_DEPS="$DEPS" ...
#
# Everything is built from Debian sources rather than vendored so that the
# versions (and Debian's security backports) follow the distribution, and the
# clone stays free of third-party code.  Results are cached outside the clone;
# a rerun with unchanged inputs only checks packages and prints the path.
#
# All progress goes to stderr; stdout carries nothing but the final path.
# JOBS sets the parallel compiles of a build (default: the machine's cores).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
export LC_ALL=C

exec 3>&1 1>&2

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/.." && pwd)"
toolchain="$repo/cmake/toolchain-i686-w64-mingw32.cmake"
triple=i686-w64-mingw32

log() { printf '[win32-deps] %s\n' "$*"; }
die() { printf '[win32-deps] error: %s\n' "$*"; exit 1; }

source "$here/lib.sh"

# ---------------------------------------------------------------- packages --
# Only the posix thread model: GCC 12's win32 model has no std::mutex /
# std::thread, which the module needs.  The mingw-w64 meta-package would pull
# in the win32 variants too and make the unsuffixed compiler names ambiguous.
# dpkg-dev brings apt-get source's unpacker and make, patch and perl, which the
# OpenSSL build uses; ninja-build is the generator ci/win32-test.sh builds with.
build_pkgs=(g++-mingw-w64-i686-posix cmake ninja-build dpkg-dev)
wine_pkgs=(wine wine32:i386)

apt_update() { log "apt-get update"; apt_q update >/dev/null; }

if ! packages_installed "${build_pkgs[@]}"; then
    apt_update
    apt_q install --no-install-recommends "${build_pkgs[@]}"
fi

arch_changed=0
# (No grep -q on pipes here: with pipefail, grep leaving early makes the
# writer die of SIGPIPE and the whole test read as false.)
if ! dpkg --print-foreign-architectures | grep -x i386 >/dev/null; then
    as_root dpkg --add-architecture i386
    arch_changed=1
fi

# Source entries are derived from whatever archive this machine already uses,
# so no mirror is ever named here and CI follows the machine's own setup.
src_changed=0
if ! grep -rqsE '^[[:space:]]*(deb-src|Types:.*deb-src)' \
        /etc/apt/sources.list /etc/apt/sources.list.d/ \
   || [[ -e /etc/apt/sources.list.d/orq-src.sources || -e /etc/apt/sources.list.d/orq-src.list ]]; then
    tmp_src="$(mktemp)"
    if [[ -f /etc/apt/sources.list.d/debian.sources ]]; then
        dest_src=/etc/apt/sources.list.d/orq-src.sources
        sed -E 's/^Types:.*$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources >"$tmp_src"
    elif [[ -f /etc/apt/sources.list ]] && grep -qE '^[[:space:]]*deb[[:space:]]' /etc/apt/sources.list; then
        dest_src=/etc/apt/sources.list.d/orq-src.list
        sed -nE 's/^[[:space:]]*deb([[:space:]])/deb-src\1/p' /etc/apt/sources.list >"$tmp_src"
    else
        rm -f "$tmp_src"
        die "no Debian apt source found to derive a deb-src entry from"
    fi
    if ! cmp -s "$tmp_src" "$dest_src" 2>/dev/null; then
        log "adding source entries in $dest_src"
        as_root install -m 0644 "$tmp_src" "$dest_src"
        src_changed=1
    fi
    rm -f "$tmp_src"
fi

if (( arch_changed || src_changed )) || ! packages_installed "${wine_pkgs[@]}" \
   || ! apt-cache showsrc openssl 2>/dev/null | grep '^Package:' >/dev/null; then
    apt_update
fi
if ! packages_installed "${wine_pkgs[@]}"; then
    apt_q install --no-install-recommends "${wine_pkgs[@]}"
fi

# Every program this script, ci/win32-test.sh and ci/wine-run.sh run by name (the
# base system's aside): a package that stops shipping one fails here, by name.
require_programs "$triple-gcc-posix" "$triple-g++-posix" "$triple-windres" "$triple-objdump" "$triple-strings" \
                 cmake ctest ninja make perl patch dpkg-source flock sha256sum wine wineboot wineserver

# ------------------------------------------------------------- cache key --
# OpenSSL is pinned to the release so a stray newer suite in the machine's
# sources cannot move it off bookworm's 3.0 line.  The security suite is ahead
# of the point release, but its source files are not served to our build
# machines; where they are, ORQ_OPENSSL_SOURCE=openssl/bookworm-security.
src_pkgs=("${ORQ_OPENSSL_SOURCE:-openssl/bookworm}" cpp-httplib libjsoncpp googletest zlib libpng1.6 qrencode)

# The .dsc file names carry the exact versions apt would fetch; asking for
# URIs costs no download.
dsc_names=""
for s in "${src_pkgs[@]}"; do
    d="$(apt-get source --print-uris -qq "$s" 2>/dev/null | awk '$2 ~ /\.dsc$/ {print $2; exit}')"
    [[ -n $d ]] || die "apt cannot find source package $s"
    dsc_names+="$d"$'\n'
done

cxx="$triple-g++-posix"
command -v "$cxx" >/dev/null || die "$cxx not found"
[[ -f $toolchain ]] || die "missing $toolchain"

key="$( {
    cat "${BASH_SOURCE[0]}"
    cat "$toolchain"
    printf '%s' "$dsc_names"
    "$cxx" --version
} | sha256sum | cut -c1-16 )"

cache_root="${ORQ_DEPS_CACHE:-$HOME/.cache/orqport-win32-deps}"
prefix="$cache_root/$key"
stamp="$prefix/.orq-deps-complete"

mkdir -p "$cache_root"
# A parallel job on the same machine must not build into the same prefix.
exec 9>"$cache_root/.$key.lock"
flock 9

# Prefixes of older inputs pile up across branches and compiler updates; the
# stamp's age says when a prefix was last handed out.
prune_stale() {
    local d
    for d in "$cache_root"/*/; do
        d="${d%/}"
        [[ $d == "$prefix" || ! -f $d/.orq-deps-complete ]] && continue
        if [[ -n $(find "$d/.orq-deps-complete" -mtime +14 2>/dev/null) ]]; then
            log "removing stale $d"
            rm -rf "$d" "$cache_root/.${d##*/}.lock"
        fi
    done
}

if [[ -f $stamp ]]; then
    touch "$stamp"
    prune_stale
    log "cached: $prefix"
    printf '%s\n' "$prefix" >&3
    exit 0
fi

log "building into $prefix"
printf '%s' "$dsc_names" | sed 's/^/[win32-deps]   /'
start=$SECONDS
jobs="${JOBS:-$(nproc)}"

# The prefix is baked into pkg-config files, so build in place rather than in
# a temporary folder that gets renamed; the stamp marks it usable.
rm -rf "$prefix"
mkdir -p "$prefix/include" "$prefix/lib"
work="$cache_root/work-$key"
rm -rf "$work"
mkdir -p "$work"
# apt drops privileges to _apt for downloads when run as root.
chmod 0755 "$work"
cd "$work"

# Quiet build steps: full output to a log, its tail on failure.
step() {
    local name=$1; shift
    log "$name"
    if ! "$@" >"$work/$name.log" 2>&1; then
        tail -n 60 "$work/$name.log"
        die "$name failed (log: $work/$name.log)"
    fi
}

# A source package whose Debian part the archive does not serve (seen for qrencode)
# is built from its upstream tarball alone, which apt has checked against the .dsc.
fetch_source() {
    local s=$1 name=${1%%/*} orig
    apt-get source -q "$s" && return 0
    orig="$(find "$work" -maxdepth 1 -name "${name}_*.orig.tar.*" | head -1)"
    [[ -n $orig ]] || return 1
    echo "only the upstream tarball $orig: unpacking it without the Debian part"
    tar -xf "$orig" -C "$work"
}
for s in "${src_pkgs[@]}"; do
    step "fetch-${s%%/*}" fetch_source "$s"
done

srcdir() {
    local d
    d="$(find "$work" -mindepth 1 -maxdepth 1 -type d -name "$1-*" | head -1)"
    [[ -n $d ]] || die "no unpacked source for $1"
    printf '%s' "$d"
}

# ------------------------------------------------------------------ OpenSSL --
ossl="$(srcdir openssl)"
cd "$ossl"
# Debian's pic.patch rewrites the x86 perlasm for ELF position independence,
# which yields assembly the COFF/mingw target cannot assemble.  Every other
# Debian patch (security backports included) stays applied.
if [[ -f debian/patches/pic.patch ]]; then
    step openssl-unpatch-pic patch -R -p1 -i debian/patches/pic.patch
fi

# OpenSSL reads openssl.cnf from OPENSSLDIR, and that file can name engines or
# providers to load, i.e. run code inside the host process.  On Windows a
# Unix-style path like /usr/local/ssl resolves against the current drive,
# where any user may create \usr\local\ssl.  Two independent defences:
#  - no-autoload-config: libssl/libcrypto never read the config file unless
#    the caller asks for it, which ORQPort does not.  This is the one relied
#    on.
#  - OPENSSLDIR, ENGINESDIR and MODULESDIR point below the Windows directory,
#    which only administrators can create entries in, so even an explicit
#    config load or a default verify-path lookup cannot be redirected by an
#    unprivileged user.
# Configure judges absoluteness by the build host's rules and would glue the
# drive-letter path onto the prefix, so the three are also set on the make
# command line, which is what ends up compiled in (checked below).
win_protected='C:/Windows/System32/ORQPort-OpenSSL'
# Frame pointers and line tables, as in the module (cmake/toolchain-i686-w64-mingw32.cmake
# says why): CFLAGS replaces the target's "-Wall -O3 -fomit-frame-pointer" (its -m32
# and defines stay). The assembly routines use EBP as a register all the same.
step openssl-configure env CC=gcc-posix ./Configure mingw \
    --cross-compile-prefix="$triple-" \
    no-shared no-module no-tests no-autoload-config \
    CFLAGS="-Wall -O3 -fno-omit-frame-pointer -g1" \
    --prefix="$prefix" --libdir=lib \
    --openssldir="$win_protected"
ossl_dirs=(
    OPENSSLDIR="$win_protected"
    ENGINESDIR="$win_protected/engines-3"
    MODULESDIR="$win_protected/ossl-modules"
)
step openssl-build make -j"$jobs" "${ossl_dirs[@]}" build_libs
step openssl-install make "${ossl_dirs[@]}" install_dev
if "$triple-strings" -a "$prefix/lib/libcrypto.a" | grep -F "$prefix" >/dev/null; then
    die "libcrypto.a still carries a build-host path; OPENSSLDIR override failed"
fi
cd "$work"

# -------------------------------------------------------- CMake-built libs --
cmake_common=(
    -DCMAKE_TOOLCHAIN_FILE="$toolchain"
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_INSTALL_PREFIX="$prefix"
    -DCMAKE_INSTALL_LIBDIR=lib
    -DBUILD_SHARED_LIBS=OFF
    "-DCMAKE_C_FLAGS=-fno-omit-frame-pointer -g1"
    "-DCMAKE_CXX_FLAGS=-fno-omit-frame-pointer -g1"
)

jsoncpp="$(srcdir libjsoncpp)"
step jsoncpp-configure cmake -S "$jsoncpp" -B "$work/build-jsoncpp" "${cmake_common[@]}" \
    -DBUILD_STATIC_LIBS=ON -DBUILD_OBJECT_LIBS=OFF \
    -DJSONCPP_WITH_TESTS=OFF -DJSONCPP_WITH_POST_BUILD_UNITTEST=OFF \
    -DJSONCPP_WITH_EXAMPLE=OFF \
    -DJSONCPP_WITH_PKGCONFIG_SUPPORT=ON -DJSONCPP_WITH_CMAKE_PACKAGE=ON
step jsoncpp-build cmake --build "$work/build-jsoncpp" -j"$jobs"
step jsoncpp-install cmake --install "$work/build-jsoncpp"

gtest="$(srcdir googletest)"
step googletest-configure cmake -S "$gtest" -B "$work/build-googletest" "${cmake_common[@]}" \
    -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
step googletest-build cmake --build "$work/build-googletest" -j"$jobs"
step googletest-install cmake --install "$work/build-googletest"

# ------------------------------------------------------ orq's QR libraries --
# zlib's own list names its static library zlibstatic on Windows; only that one is
# built, and installed under the name libpng and the linkers look for.
zlib="$(srcdir zlib)"
step zlib-configure cmake -S "$zlib" -B "$work/build-zlib" "${cmake_common[@]}"
step zlib-build cmake --build "$work/build-zlib" -j"$jobs" --target zlibstatic
install -m 0644 "$work/build-zlib/libzlibstatic.a" "$prefix/lib/libz.a"
install -m 0644 "$zlib/zlib.h" "$work/build-zlib/zconf.h" "$prefix/include/"

libpng="$(srcdir libpng1.6)"
step libpng-configure cmake -S "$libpng" -B "$work/build-libpng" "${cmake_common[@]}" \
    -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_EXECUTABLES=OFF -DPNG_TESTS=OFF \
    -DZLIB_LIBRARY="$prefix/lib/libz.a" -DZLIB_INCLUDE_DIR="$prefix/include"
step libpng-build cmake --build "$work/build-libpng" -j"$jobs"
step libpng-install cmake --install "$work/build-libpng"

qrencode="$(srcdir qrencode)"
step qrencode-configure cmake -S "$qrencode" -B "$work/build-qrencode" "${cmake_common[@]}" \
    -DWITH_TOOLS=NO -DWITH_TESTS=NO -DWITHOUT_PNG=YES
step qrencode-build cmake --build "$work/build-qrencode" -j"$jobs"
step qrencode-install cmake --install "$work/build-qrencode"

# ----------------------------------------------------------------- httplib --
# Debian's binary package ships httplib split into a header plus a compiled
# part; the source package still carries the upstream single header, which
# is what the module compiles with OpenSSL enabled.
httplib="$(srcdir cpp-httplib)"
[[ -f $httplib/httplib.h ]] || die "httplib.h missing from $httplib"
install -m 0644 "$httplib/httplib.h" "$prefix/include/httplib.h"

# --------------------------------------------------------------- finish --
for f in lib/libssl.a lib/libcrypto.a lib/libjsoncpp.a lib/libgtest.a \
         lib/libgtest_main.a lib/libgmock.a lib/libgmock_main.a \
         lib/libz.a lib/libpng16.a lib/libqrencode.a include/zlib.h include/png.h include/qrencode.h \
         include/openssl/ssl.h include/json/json.h include/gtest/gtest.h \
         include/gmock/gmock.h include/httplib.h; do
    [[ -f $prefix/$f ]] || die "expected $prefix/$f after the build"
done

{
    printf 'key %s\n' "$key"
    printf '%s' "$dsc_names"
    "$cxx" --version | head -1
} >"$prefix/VERSIONS"

cd "$cache_root"
rm -rf "$work"
touch "$stamp"
prune_stale
log "done in $((SECONDS - start))s"
printf '%s\n' "$prefix" >&3
