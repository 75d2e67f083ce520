#!/usr/bin/env bash
# Stray keys in a real X server: with a clip queued, give another window the
# focus, come back to the main window, press Space, then Return. Space must
# not arm Delete Originals (Qt hands the focus to the first control that
# takes Tab when a window is activated with nothing focused); Return starts
# the run. When the run is over the original is still in place and nothing
# is in the Trash.
#
#   xvfb_stray_keys.sh BIN_DIR
# Exit status 77 (skipped) when Xvfb or xdotool is missing.
set -uo pipefail

xvfb_name=keys
source "$(dirname "$0")/xvfb_session.sh"

start_app_with_clip

# Away and back, Space, Return: until Return has started the run (the clip
# must be probed first), every round begins with a fresh activation.
output_dir="$work/clips/Compressed Light"
round() {
  xdotool windowfocus "$source_window" 2>/dev/null
  sleep 0.3
  xdotool windowfocus "$app_window" 2>/dev/null
  sleep 0.3
  xdotool key space
  sleep 0.2
  xdotool key Return
  sleep 0.3
  ls "$output_dir"/*.CRM >/dev/null 2>&1
}
wait_for 120 round || fail "Return did not start the run"
# The output is complete once no partial file is left; the trash step (were
# it armed) comes right after it.
no_partials() { ! find "$work/clips" -name '*.partial' -o -name '*.tolvane.tmp' | grep -q .; }
wait_for 60 no_partials || fail "the run did not end"
sleep 2

[ -f "$clip" ] || fail "the original was moved away"
if [ -d "$XDG_DATA_HOME/Trash/files" ] && [ -n "$(ls -A "$XDG_DATA_HOME/Trash/files")" ]; then
  fail "something went to the Trash: $(ls -A "$XDG_DATA_HOME/Trash/files")"
fi

xdotool windowfocus "$app_window" 2>/dev/null
xdotool key ctrl+q
wait_for 60 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "vantoc still running 60 s after Ctrl+Q"
app_pid=""
echo "ok: away and back, Space, Return: compressed, the original stayed and nothing went to the Trash"
