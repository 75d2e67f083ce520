#!/usr/bin/env bash
# Header-fuzz inputs: a 2-byte big-endian CMP1 length, the CMP1 payload, then
# frame 0 (header area and beyond), in the variants the kit can write.
# Run with CRMKIT (the crmkit program) and OUT (a folder).
set -euo pipefail
: "${CRMKIT:?}" "${OUT:?}"
# seed NAME WIDTH HEIGHT [options]
seed() { name=$1 w=$2 h=$3; shift 3; "$CRMKIT" "$OUT/$name.bin" --dump-header-seed --width "$w" --height "$h" "$@"; }

seed levels3 64 32
seed levels2 64 32 --levels 2
seed levels1 64 32 --levels 1 --margin 0
seed tail-extra 64 32 --header-tail 12 --extra-bytes 40 --partial
seed short-cmp1 64 32 --short-cmp1 --bits 14
seed median 64 32 --median-bits 10 --cfa 3
seed odd-size 63 33 --levels 2
seed version-0x100 64 32 --crx-version 0x100
seed bits-15 64 32 --bits 15
seed no-extra 64 32 --extra-bytes 0 --margin 0 --levels 1
