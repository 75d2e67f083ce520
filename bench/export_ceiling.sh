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
start=$(date +%s.%N)
"$@"
end=$(date +%s.%N)

python3 - "$done_line" "$start" "$end" "$frames" <<'EOF'
import json, sys
done = json.loads(sys.argv[1])
start, end, frames = float(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
export_fps = done["frames"] / done["seconds"]
ceiling_fps = frames / (end - start)
print(f"export:  {export_fps:6.2f} frames/s ({done['frames']} frames, {done['width']}x{done['height']})")
print(f"ceiling: {ceiling_fps:6.2f} frames/s (ffmpeg from a raw rgb48 file)")
print(f"ratio:   {export_fps / ceiling_fps:6.2f}")
EOF
