#!/usr/bin/env bash
# Stray keys in a real X server, with a clip queued:
# 1. The File menu opened with a click and closed with Escape, a click on the
#    clip, then Space: no menu opens (the menu bar's keyboard mode must not
#    outlive the click).
# 2. Beside Original, "_x" typed into the name field, Return held for 1.5 s:
#    the press stores the name and its auto-repeats (which X11 sends as
#    release/press pairs, only some flagged by Qt) start nothing.
# 3. Another window given the focus and this one again, then Space and
#    Return: Space does not arm Delete Originals (Qt hands the focus to the
#    first control that takes Tab when a window is activated with nothing
#    focused); Return starts the run. When it is over the original is still
#    in place and nothing is in the Trash.
#
#   xvfb_stray_keys.sh BIN_DIR
# Exit status 77 (skipped) when Xvfb or xdotool is missing.
set -uo pipefail

xvfb_name=keys
source "$(dirname "$0")/xvfb_session.sh"

start_app_with_clip

# Points in the main window, which sits at (0,0) at its default size.
file_menu="20 8"
first_clip="300 130"
beside_original="911 47"
name_field="425 83"  # once Beside Original shows it

# The application's visible windows: a menu that opens adds one.
app_windows() { xdotool search --onlyvisible --pid "$app_pid" 2>/dev/null | wc -l; }
# Any file the run would write beside the clip or in the subfolder.
outputs() { find "$work/clips" \( -name '*.CRM' -o -name '*.partial' -o -name '*.tolvane.tmp' \) ! -path "$clip" | grep -q .; }

# 1. The menu bar's keyboard mode.
xdotool windowfocus "$app_window" 2>/dev/null
sleep 0.3
windows=$(app_windows)
menu_open() { [ "$(app_windows)" -gt "$windows" ]; }
menu_closed() { [ "$(app_windows)" -eq "$windows" ]; }
xdotool mousemove $file_menu click 1
wait_for 60 menu_open || fail "the File menu did not open"
xdotool key Escape
wait_for 60 menu_closed || fail "Escape did not close the File menu"
xdotool mousemove $first_clip click 1
sleep 0.3
xdotool key space
sleep 0.5
[ "$(app_windows)" -eq "$windows" ] || fail "Space opened a menu after Escape and a click on the clip"
# Nothing selected again (Return with one clip selected is the preview's).
xdotool mousemove $first_clip keydown ctrl click 1 keyup ctrl

# 2. Return held in a settings-bar field.
xdotool mousemove $beside_original click 1
# The field shows once the choice is made, and the choice is stored with it.
wait_for 60 sh -c "grep -q '\"output.sameFolder\": true' '$XDG_CONFIG_HOME/Kestrune/Vantoc/defaults.json' 2>/dev/null" ||
  fail "Beside Original was not chosen"
xdotool mousemove $name_field click 1
sleep 0.3
xdotool key End
xdotool type _x
xdotool keydown Return
sleep 1.5
xdotool keyup Return
wait_for 60 grep -q '_x' "$XDG_CONFIG_HOME/Kestrune/Vantoc/defaults.json" || fail "the typed name was not stored"
# The edit has ended; a run the repeats started would be writing by now.
sleep 3
outputs && fail "holding Return in the name field started the run"

# 3. Away and back, Space, Return: until Return has started the run (the clip
# must be probed first), every round begins with a fresh activation.
round() {
  xdotool windowfocus "$source_window" 2>/dev/null
  sleep 0.3
  xdotool windowfocus "$app_window" 2>/dev/null
  sleep 0.3
  xdotool key space
  sleep 0.2
  xdotool key Return
  sleep 0.3
  outputs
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
echo "ok: no menu from Space after Escape, nothing started by a held Return in a field; away and back, Space, Return: compressed, the original stayed and nothing went to the Trash"
