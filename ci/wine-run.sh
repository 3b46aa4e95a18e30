#!/usr/bin/env bash
# Runs a Windows console program headless under Wine and hands back its exit
# code, so it can serve as CMAKE_CROSSCOMPILING_EMULATOR for ctest.
#   ci/wine-run.sh path/to/test.exe [args...]
#
# The prefix is shared by every call in a CI run (creating one takes seconds,
# and ctest starts one process per test); WINEPREFIX wins when the caller
# already has one.  ci/wine-stop.sh shuts its wineserver down at the end.
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 program.exe [args...]" >&2
    exit 2
fi

export WINEPREFIX="${WINEPREFIX:-${ORQ_WINEPREFIX:-/tmp/orq-wine-$(id -u)}}"
export WINEDEBUG=-all
# No Mono or Gecko: their install prompts would hang a headless run, and
# console tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
# Keep Wine from looking for a display; console programs do not need one.
unset DISPLAY WAYLAND_DISPLAY

# Parallel ctest jobs race to create the prefix on first use, and to start its
# session (below).
mkdir -p "$(dirname "$WINEPREFIX")"
exec 9>"$WINEPREFIX.lock"
flock 9
if [[ ! -f $WINEPREFIX/.orq-ready ]]; then
    rm -rf "$WINEPREFIX"
    mkdir -m 0700 "$WINEPREFIX"
    wineboot -i >/dev/null 2>&1 9>&-
    # wineboot returns before the registry is flushed to disk.
    wineserver -w
    touch "$WINEPREFIX/.orq-ready"
fi
# The first program of a Wine session starts its system processes (services.exe and
# the like), which keep the standard error they are handed until the session ends, 3 s
# after its last program; ctest waits for that stream to close, so every test would
# last those 3 s. The session starts here instead, writing nowhere, with a server that
# stays 30 s after the last program (ci/wine-stop.sh ends it at once). wineserver
# fails when one already serves the prefix. Neither gets the lock: what they leave
# running would hold it.
if wineserver -p30 </dev/null >/dev/null 2>&1 9>&-; then
    wine cmd.exe /c exit </dev/null >/dev/null 2>&1 9>&- || true
fi
exec 9>&-

exec wine "$@"
