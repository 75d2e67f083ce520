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
# 4. Watch Folders ▸ Add Folder…, the folder to watch chosen by typing its
#    path and tapping Return, the output folder by typing its path and
#    holding Return for 1.5 s: the press accepts the chooser, and its
#    repeats and release press nothing in Add Watch Folder, which stays open
#    with nothing stored; a new tap of Return then adds the folder.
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

# 4. A held Return that accepts a chooser inside Add Watch Folder.
mkdir -p "$work/watched" "$work/out"
shown() { xdotool search --onlyvisible --name "$1" >/dev/null 2>&1; }
gone() { ! shown "$1"; }
folders_stored() { grep -q '"watch.folders"' "$XDG_CONFIG_HOME/Kestrune/Vantoc/defaults.json" 2>/dev/null; }
xdotool windowfocus "$app_window" 2>/dev/null
sleep 0.3
xdotool key ctrl+alt+w
watch_window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Watch Folders$' | head -1) ||
  fail "Ctrl+Alt+W did not open Watch Folders"
xdotool windowmove --sync "$watch_window" 400 200
xdotool mousemove --window "$watch_window" 700 26 click 1  # Add Folder…
add_dialog=$(timeout 60 xdotool search --sync --onlyvisible --name '^Add Watch Folder$' | head -1) ||
  fail "Add Folder… did not open Add Watch Folder"
# choose Y TITLE PATH: the Choose… button at height Y, the path typed into its chooser.
# Once in a loaded CI run the click right after the first chooser closed
# opened nothing; a click that opened nothing is given once more.
choose() {
  local chooser
  xdotool mousemove --window "$add_dialog" 495 "$1" click 1
  if ! chooser=$(timeout 30 xdotool search --sync --onlyvisible --name "$2" | head -1); then
    shown '^Choose' && fail "another chooser opened instead of $2"
    xdotool mousemove --window "$add_dialog" 10 10 mousemove --window "$add_dialog" 495 "$1" click 1
    chooser=$(timeout 60 xdotool search --sync --onlyvisible --name "$2" | head -1) || fail "no chooser $2"
  fi
  xdotool windowfocus "$chooser" 2>/dev/null
  sleep 0.5
  xdotool type --delay 20 "$3"
  sleep 0.5
}
choose 70 '^Choose the folder to watch$' "$work/watched"
xdotool key Return
wait_for 60 gone '^Choose the folder to watch$' || fail "a tapped Return did not accept the folder chooser"
choose 108 '^Choose the output folder$' "$work/out"
xdotool keydown Return
sleep 1.5
xdotool keyup Return
wait_for 60 gone '^Choose the output folder$' || fail "the held Return did not accept the output chooser"
sleep 1
shown '^Add Watch Folder$' || fail "the held Return's repeats pressed Add in Add Watch Folder"
folders_stored && fail "a watch folder was stored though Add was never pressed"
xdotool windowfocus "$add_dialog" 2>/dev/null
sleep 0.3
xdotool key Return
wait_for 60 folders_stored || fail "a new Return in Add Watch Folder did not add the folder"
wait_for 60 gone '^Add Watch Folder$' || fail "Add Watch Folder stayed open after Add"

xdotool windowfocus "$app_window" 2>/dev/null
xdotool key ctrl+q
wait_for 60 sh -c "! kill -0 $app_pid 2>/dev/null" || fail "vantoc still running 60 s after Ctrl+Q"
app_pid=""
echo "ok: no menu from Space after Escape, nothing started by a held Return in a field; away and back, Space, Return: compressed, the original stayed and nothing went to the Trash; a held Return accepting a chooser pressed nothing in Add Watch Folder"
