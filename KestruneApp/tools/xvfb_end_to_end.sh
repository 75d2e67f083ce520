#!/usr/bin/env bash
# End to end in a real X server: start vantoc with a fresh configuration,
# drop a clip on it from vantoc-dragsource, press Return, wait for the
# compressed clip in the default place, check it with the engine, quit with
# Ctrl+Q and make sure no engine process outlives the application.
#
#   xvfb_end_to_end.sh BIN_DIR
# Exit status 77 (skipped) when Xvfb or xdotool is missing.
set -uo pipefail

bin=$(cd "${1:?usage: $0 BIN_DIR}" && pwd)
for tool in Xvfb xdotool; do
  if ! command -v "$tool" >/dev/null; then
    echo "skipped: $tool is not installed"
    exit 77
  fi
done

work=$(mktemp -d)
xvfb_pid=""
app_pid=""
source_pid=""
cleanup() {
  for pid in $source_pid $app_pid $xvfb_pid; do
    kill "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  if [ -n "${DISPLAY:-}" ] && command -v import >/dev/null; then
    import -window root "$work/failure.png" 2>/dev/null && cp "$work/failure.png" "${TMPDIR:-/tmp}/vantoc-e2e-failure.png"
    echo "screenshot: ${TMPDIR:-/tmp}/vantoc-e2e-failure.png" >&2
  fi
  [ -f "$work/app.log" ] && sed 's/^/vantoc: /' "$work/app.log" >&2
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.2
  done
}

# A free display: the server picks it and tells us.
mkfifo "$work/displayfd"
Xvfb -displayfd 3 -screen 0 2000x1200x24 -nolisten tcp 3>"$work/displayfd" >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 20 display <"$work/displayfd" || fail "Xvfb did not start"
export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$work/clips"
chmod 700 "$XDG_RUNTIME_DIR"
# Every process started from here carries this mark, engines included.
export KESTRUNE_E2E_MARK="$work"
unset DBUS_SESSION_BUS_ADDRESS

clip="$work/clips/A001_C001.CRM"
"$bin/crmkit" "$clip" --width 1920 --height 1080 --frames 3 --no-audio >/dev/null || fail "crmkit"

"$bin/vantoc" >"$work/app.log" 2>&1 &
app_pid=$!
app_window=$(timeout 20 xdotool search --sync --onlyvisible --name '^Vantoc$' | head -1) || fail "no Vantoc window"
xdotool windowmove "$app_window" 0 0

"$bin/vantoc-dragsource" "$clip" >"$work/source.log" 2>&1 &
source_pid=$!
source_window=$(timeout 20 xdotool search --sync --onlyvisible --name '^vantoc-dragsource$' | head -1) ||
  fail "no drag source window"
xdotool windowmove "$source_window" 1600 900
sleep 0.5

# Press in the source, move in small steps onto the queue area, release.
xdotool mousemove 1700 1000 mousedown 1
for step in $(seq 1 20); do
  xdotool mousemove $((1700 - step * 55)) $((1000 - step * 30))
  sleep 0.05
done
xdotool mousemove 600 420
sleep 0.3
xdotool mouseup 1
wait_for 10 grep -q "drop: accepted" "$work/source.log" || fail "the drop was not accepted"

# Return starts the run once the clip is probed (it is pending then);
# pressing again meanwhile does nothing.
output_dir="$work/clips/Compressed Light"
started() {
  xdotool windowfocus "$app_window" 2>/dev/null
  xdotool key Return
  ls "$output_dir"/*.CRM >/dev/null 2>&1
}
wait_for 120 started || fail "no compressed clip in $output_dir"
output=$(ls "$output_dir"/*.CRM | head -1)
"$bin/quenby" probe --json "$output" >"$work/probe.json" || fail "quenby cannot read $output"
grep -q '"frames":3' "$work/probe.json" || fail "unexpected probe: $(cat "$work/probe.json")"
if find "$work/clips" -name '*.partial' -o -name '*.tolvane.tmp' | grep -q .; then
  fail "temporary files left beside the output"
fi

# Ctrl+Q ends the application and every engine it started.
xdotool windowfocus "$app_window" 2>/dev/null
xdotool key ctrl+q
wait_for 20 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "vantoc still running 20 s after Ctrl+Q"
wait "$app_pid"
status=$?
app_pid=""
[ $status -eq 0 ] || fail "vantoc exited with status $status"
left=""
for environ in /proc/[0-9]*/environ; do
  pid=${environ#/proc/}
  pid=${pid%/environ}
  [ "$pid" = "$source_pid" ] || [ "$pid" = "$$" ] && continue
  if { tr '\0' '\n' <"$environ"; } 2>/dev/null | grep -qx "KESTRUNE_E2E_MARK=$work"; then
    cmd=$({ tr '\0' ' ' <"/proc/$pid/cmdline"; } 2>/dev/null)
    case "$cmd" in *quenby*|*vantoc\ *|*/vantoc) left="$left $pid:$cmd" ;; esac
  fi
done
[ -z "$left" ] || fail "processes left after quitting:$left"

echo "ok: dropped, compressed to ${output#$work/}, probed, quit cleanly"
