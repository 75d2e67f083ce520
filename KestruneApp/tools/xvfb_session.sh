# Shared by the tests that drive the application in a real X server: source
# it with the test's short name in xvfb_name and BIN_DIR as $1. It skips (77)
# without Xvfb or xdotool, starts a private Xvfb on a free display with a
# fresh configuration under a scratch folder ($work), and gives fail and
# wait_for; start_app_with_clip gives the application a synthetic clip; the
# EXIT trap ends $source_pid, $app_pid and the server.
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
    import -window root "$work/failure.png" 2>/dev/null && cp "$work/failure.png" "${TMPDIR:-/tmp}/vantoc-$xvfb_name-failure.png"
    echo "screenshot: ${TMPDIR:-/tmp}/vantoc-$xvfb_name-failure.png" >&2
  fi
  [ -f "$work/app.log" ] && sed 's/^/vantoc: /' "$work/app.log" >&2
  exit 1
}

# Waits up to $1 seconds for the command after it to succeed. The limits
# given are safety nets against a hang, never a measure of speed: a loaded
# machine must never reach them.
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
read -r -t 60 display <"$work/displayfd" || fail "Xvfb did not start"
export DISPLAY=":$display"
export QT_QPA_PLATFORM=xcb
export XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_DATA_HOME" "$work/clips"
chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS

# Makes $clip, starts vantoc ($app_window) and drops the clip on its queue
# from vantoc-dragsource ($source_window, which stays open).
start_app_with_clip() {
  clip="$work/clips/A001_C001.CRM"
  "$bin/crmkit" "$clip" --width 1920 --height 1080 --frames 3 --no-audio >/dev/null || fail "crmkit"

  "$bin/vantoc" >"$work/app.log" 2>&1 &
  app_pid=$!
  app_window=$(timeout 60 xdotool search --sync --onlyvisible --name '^Vantoc$' | head -1) ||
    fail "no Vantoc window"
  xdotool windowmove "$app_window" 0 0

  "$bin/vantoc-dragsource" "$clip" >"$work/source.log" 2>&1 &
  source_pid=$!
  source_window=$(timeout 60 xdotool search --sync --onlyvisible --name '^vantoc-dragsource$' | head -1) ||
    fail "no drag source window"
  xdotool windowmove --sync "$source_window" 1600 900

  # Press in the source, move in small steps onto the queue area, release.
  xdotool mousemove 1700 1000 mousedown 1
  for step in $(seq 1 20); do
    xdotool mousemove $((1700 - step * 55)) $((1000 - step * 30))
    sleep 0.05
  done
  xdotool mousemove 600 420
  # Released only once the queue has answered that it takes the drag: a
  # release before its answer would end the drag unaccepted.
  wait_for 60 grep -q "drag: taken" "$work/source.log" || fail "the queue did not take the drag"
  xdotool mouseup 1
  wait_for 60 grep -q "drop: accepted" "$work/source.log" || fail "the drop was not accepted"
}
