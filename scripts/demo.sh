#!/usr/bin/env bash
# scripts/demo.sh [CLIP]: sets up, then compresses CLIP (or a synthetic 4K
# demo clip made by crmkit) with --preset medium and reports what it did.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

bin=build/bin
work=build/demo
mkdir -p "$work"
if [ $# -ge 1 ]; then
  clip=$1
else
  clip=$work/A001_demo.CRM
  if [ ! -f "$clip" ]; then
    echo "demo: making a synthetic 4096 × 2160 clip (48 frames, two audio tracks) with crmkit"
    "$bin/crmkit" "$clip" --frames 48
  fi
fi

name=$(basename "$clip")
out=$work/${name%.*}_medium.CRM
rm -f "$out"

echo "demo: probing $clip"
"$bin/quenby" probe --json "$clip"
echo "demo: compressing with --preset medium into $out"
done_line=$("$bin/quenby" compress "$clip" --output "$out" --preset medium --json --quiet | tail -n 1) || true
echo "$done_line"

field() { printf '%s' "$done_line" | grep -o "\"$1\":[^,}]*" | head -n 1 | cut -d: -f2; }
if [ "$(field event)" != '"done"' ]; then
  echo "demo: compress failed: $done_line" >&2
  exit 1
fi
in_bytes=$(field input_bytes) out_bytes=$(field output_bytes)
echo "demo: input  $in_bytes bytes"
echo "demo: output $out_bytes bytes ($(awk -v i="$in_bytes" -v o="$out_bytes" 'BEGIN { printf "%.1f %% of the input, ratio %.2f:1", o / i * 100, i / o }'))"
echo "demo: $(field frames) frames in $(awk -v s="$(field seconds)" 'BEGIN { printf "%.2f", s }') s, $(awk -v f="$(field fps)" 'BEGIN { printf "%.1f", f }') frames per second"
echo "demo: checking the output against the source"
"$bin/quenby" compare "$clip" "$out" --every 12 | tail -n 3
