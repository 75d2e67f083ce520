#!/usr/bin/env bash
# Small clips in every container variant the kit writes: camera and plain
# layouts, moov before and after mdat, co64 and stco, audio conventions,
# timecode forms. Run with CRMKIT (the crmkit program) and OUT (a folder).
set -euo pipefail
: "${CRMKIT:?}" "${OUT:?}"
small=(--width 64 --height 32 --mdat-align 0)

"$CRMKIT" "$OUT/camera.CRM" "${small[@]}" --frames 1
"$CRMKIT" "$OUT/camera-moov-last-stco.CRM" "${small[@]}" --frames 2 --moov-last --stco
"$CRMKIT" "$OUT/camera-aligned.CRM" --width 64 --height 32 --frames 1 --mdat-align 4096 --no-audio
"$CRMKIT" "$OUT/plain.CRM" "${small[@]}" --frames 2 --plain-layout --no-audio
"$CRMKIT" "$OUT/plain-moov-last-24bit.CRM" "${small[@]}" --frames 1 --plain-layout --moov-last \
  --audio 2 --audio-bits 24 --audio-true-sizes
"$CRMKIT" "$OUT/drop-frame.CRM" "${small[@]}" --frames 2 --plain-layout --fps 29.97 --drop-frame \
  --timecode "00:01:00;02" --chunk-frames 1 --no-audio
"$CRMKIT" "$OUT/one-level.CRM" "${small[@]}" --frames 1 --plain-layout --levels 1 --header-tail 8 \
  --extra-bytes 0 --partial --mdhd-v1 --no-timecode --no-audio
"$CRMKIT" "$OUT/constant-size.CRM" "${small[@]}" --frames 2 --plain-layout --video-stsz-constant --stco --no-audio \
  --blank-frames
"$CRMKIT" "$OUT/no-frames.CRM" "${small[@]}" --frames 0 --audio 1
