#!/bin/sh
# Export speed against the encoder's own ceiling: `quenby export` of a 4096 ×
# 2160 kit clip at 1920 px wide, then ffmpeg with the very same arguments
# reading the same frames from a raw rgb48 file instead of the engine's pipe.
#
#   bench/export_ceiling.sh [BUILD_DIR] [FRAMES]
set -eu

build=${1:-build}
frames=${2:-24}
quenby=$build/bin/quenby
crmkit=$build/bin/crmkit
work=$(mktemp -d "${TMPDIR:-/tmp}/export_ceiling.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM

"$crmkit" "$work/clip.CRM" --width 4096 --height 2160 --frames "$frames" --no-audio >/dev/null

# 1. The engine's rate, from its done event.
"$quenby" export "$work/clip.CRM" --output "$work/out.mp4" --width 1920 >"$work/events"
done_line=$(tail -n 1 "$work/events")
case $done_line in *'"event":"done"'*) ;; *) echo "export failed: $done_line" >&2; exit 1 ;; esac

# 2. The same frames and arguments, captured by a stand-in for ffmpeg.
cat >"$work/capture" <<'EOF'
#!/bin/sh
printf '%s\n' "$@" >"$CAPTURE_DIR/args"
cat >"$CAPTURE_DIR/frames.rgb48"
for a; do last=$a; done
: >"${last#file:}"
EOF
chmod +x "$work/capture"
CAPTURE_DIR=$work "$quenby" export "$work/clip.CRM" --output "$work/captured.mp4" --width 1920 \
  --ffmpeg "$work/capture" >/dev/null

# Replay them: frames from the file, output to a fresh name.
set -- "$(command -v ffmpeg)"
while IFS= read -r arg; do
  case $arg in
    -) arg="file:$work/frames.rgb48" ;;
    file:*captured.mp4.tolvane.tmp) arg="file:$work/ceiling.mp4" ;;
  esac
  set -- "$@" "$arg"
done <"$work/args"
# Twice: as ffmpeg runs by default, and with the huge pages the engine asks
# for on its behalf.
start=$(date +%s.%N)
"$@"
middle=$(date +%s.%N)
GLIBC_TUNABLES=glibc.malloc.hugetlb=1 "$@"
end=$(date +%s.%N)

python3 - "$done_line" "$start" "$middle" "$end" "$frames" <<'EOF'
import json, sys
done = json.loads(sys.argv[1])
start, middle, end, frames = map(float, sys.argv[2:6])
export_fps = done["frames"] / done["seconds"]
print(f"export:                 {export_fps:6.2f} frames/s ({done['frames']} frames, {done['width']}x{done['height']})")
for name, seconds in (("ceiling:", middle - start), ("ceiling, huge pages:", end - middle)):
    fps = frames / seconds
    print(f"{name:23} {fps:6.2f} frames/s, export/ceiling {export_fps / fps:5.2f}")
EOF
