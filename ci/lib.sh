# Sourced by the ci/ scripts: root for what needs it, Debian packages installed when
# missing, and the programs a script runs checked by name, the same way in every script.
#   source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
# A failure ends the script through its own die() when it has one, else with
# "<script>: <message>" on standard error.

ci_name="$(basename "$0" .sh)"

ci_fail() {
    if declare -F die >/dev/null; then
        die "$@"
    fi
    printf '%s: %s\n' "$ci_name" "$*" >&2
    exit 1
}

ci_can_root() { [[ $(id -u) -eq 0 ]] || command -v sudo >/dev/null 2>&1; }

# Root is only needed when something is missing, so a user without sudo can still
# build once the packages are in place. sudo -n: a run without a terminal (CI) must
# fail rather than wait for a password.
as_root() {
    if [[ $(id -u) -eq 0 ]]; then
        env DEBIAN_FRONTEND=noninteractive "$@"
    elif command -v sudo >/dev/null 2>&1; then
        sudo -n env DEBIAN_FRONTEND=noninteractive "$@"
    else
        ci_fail "need root or sudo for: $*"
    fi
}

apt_q() { as_root apt-get -y -q -o Dpkg::Use-Pty=0 "$@"; }

# True when every package named is installed. dpkg-query prints one status line per
# installed architecture (libssl3 may be there for i386 too, for Wine); one is enough.
# (No grep -q on the pipe: with pipefail, grep leaving early makes the writer die of
# SIGPIPE and the test read as false.)
packages_installed() {
    local p
    for p in "$@"; do
        dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -x 'install ok installed' >/dev/null || return 1
    done
}

# Installs those of the packages named that are missing, the package lists updated
# first; nothing when all are there.
install_missing_packages() {
    local missing=() p
    for p in "$@"; do
        packages_installed "$p" || missing+=("$p")
    done
    [[ ${#missing[@]} -gt 0 ]] || return 0
    ci_can_root || ci_fail "missing packages (${missing[*]}); run as root or install sudo"
    printf '[%s] installing %s\n' "$ci_name" "${missing[*]}"
    apt_q update >/dev/null
    apt_q install --no-install-recommends "${missing[@]}"
}

# Fails, naming each, when any program named is not on the PATH: a package that stops
# shipping one fails here rather than at a later step that would go quiet.
require_programs() {
    local absent=() p
    for p in "$@"; do
        command -v "$p" >/dev/null 2>&1 || absent+=("$p")
    done
    [[ ${#absent[@]} -eq 0 ]] || ci_fail "still missing after the install: ${absent[*]}"
}
