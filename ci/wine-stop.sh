#!/usr/bin/env bash
# Stops the wineserver that ci/wine-run.sh left running for its prefix, so a
# CI run does not end with Wine processes still attached to it.
set -euo pipefail
export WINEPREFIX="${WINEPREFIX:-${ORQ_WINEPREFIX:-/tmp/orq-wine-$(id -u)}}"
if [[ -d $WINEPREFIX ]]; then
    wineserver -k 2>/dev/null || true
fi
