#!/usr/bin/env bash
# scripts/demo.sh [CLIP]: sets up, then compresses CLIP (or a synthetic 4K
# demo clip made by crmkit) with --preset medium and prints the sizes.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

bin=build/bin
work=build/demo
mkdir -p "$work"
if [ $# -ge 1 ]; then
  clip=$1
else
  clip=$work/demo-4k.CRM
  if [ ! -f "$clip" ]; then
    echo "demo: making a synthetic 4096 × 2160 clip with crmkit"
    "$bin/crmkit" "$clip" --frames 24
  fi
fi
"$bin/quenby" probe --json "$clip"
