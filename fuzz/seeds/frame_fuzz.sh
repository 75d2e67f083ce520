#!/usr/bin/env bash
# Frame-fuzz inputs: a 2-byte big-endian CMP1 length, the CMP1 payload, then
# frame 0, from tiny clips whose frames are real coded scenes (and a blank
# and a lossless one), in the shapes and variants the kit can write.
# Run with CRMKIT (the crmkit program) and OUT (a folder).
set -euo pipefail
: "${CRMKIT:?}" "${OUT:?}"
# seed NAME WIDTH HEIGHT [options]
seed() { name=$1 w=$2 h=$3; shift 3; "$CRMKIT" "$OUT/$name.bin" --dump-header-seed --width "$w" --height "$h" "$@"; }

seed levels3 64 32 --margin 0
seed levels2-plain 64 32 --margin 0 --levels 2 --no-partial
seed levels1 48 24 --margin 0 --levels 1
seed lossless 32 16 --margin 0 --lossless-frames
seed blank 64 32 --blank-frames
seed tail-extra 40 24 --margin 0 --header-tail 12 --extra-bytes 40
seed margin 32 16 --margin 4 --cfa 2
seed width-1 2 30 --margin 0 --levels 3
seed width-2-height-1 4 2 --margin 0 --levels 2
seed odd-planes 30 22 --margin 0 --levels 3 --bits 14 --median-bits 14
seed median-10 48 20 --margin 0 --median-bits 10 --cfa 3
seed wide 250 8 --margin 0 --levels 2
