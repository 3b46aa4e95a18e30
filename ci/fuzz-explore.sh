#!/usr/bin/env bash
# Open-ended fuzzing for a person: each target runs for ORQ_FUZZ_SECONDS (default 60)
# from a random seed. Not part of CI, whose verdict must depend only on the tree.
# Anything found goes into fuzz/regressions/<target>/ together with its fix, where the
# landing run replays it from then on.
set -euo pipefail
ORQ_FUZZ_MODE=explore exec bash "$(dirname "$0")/fuzz.sh" "$@"
