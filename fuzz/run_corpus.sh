#!/usr/bin/env bash
# run_corpus.sh TARGET CRMKIT COMMITTED_DIR WORK_DIR SEED_SCRIPT
# Builds the generated seeds (when the target has a seed script), then replays
# them together with the committed corpus.
set -euo pipefail
target=$1 crmkit=$2 committed=$3 work=$4 seeds=$5
rm -rf "$work" && mkdir -p "$work"
if [ -f "$seeds" ]; then CRMKIT="$crmkit" OUT="$work" bash "$seeds"; fi
dirs=("$work")
[ -d "$committed" ] && dirs+=("$committed")
exec "$target" "${dirs[@]}"
