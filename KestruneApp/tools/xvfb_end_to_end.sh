#!/usr/bin/env bash
# End to end in a real X server: start vantoc with a fresh configuration,
# drop a clip on it from vantoc-dragsource, press Return, wait for the
# compressed clip in the default place, check it with the engine, quit with
# Ctrl+Q and make sure no engine process outlives the application.
#
#   xvfb_end_to_end.sh BIN_DIR
# Exit status 77 (skipped) when Xvfb or xdotool is missing.
set -uo pipefail

xvfb_name=e2e
source "$(dirname "$0")/xvfb_session.sh"
# Every process started from here carries this mark, engines included.
export KESTRUNE_E2E_MARK="$work"

start_app_with_clip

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
wait_for 60 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "vantoc still running 60 s after Ctrl+Q"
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
