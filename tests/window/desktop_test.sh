#!/usr/bin/env bash
# The first seconds of the real page's window as a player sees them, on a desktop coloured by
# kavesk-x11-desk, first without a window manager and then under openbox:
#   desktop_test.sh PAGE_PROBE_LAUNCHER X11_CLOSE X11_DESK FRAMES_DIR
# Screenshots are taken one after another from the start; each must show either the bare desktop or
# the window at its place as it stays once settled: never a black, blank or half-drawn window, and
# never a page whose card has not come in yet. Under openbox, a close during a game download with no
# tray on the desktop minimises the window (it comes back from the task bar); with a tray it hides it,
# and a second start brings it back: the window goes where the tray rule (shell/tray.hpp, send_away)
# says, on a real desktop, and a window that takes the place of an aborted one goes there too. Last,
# a page whose web process ends comes back, and its header's minimise and close work. The frames of a failed run are kept in FRAMES_DIR.
set -euo pipefail

page_probe=$1
x11_close=$2
x11_desk=$3
frames_dir=$4
source "$(dirname "$0")/lib.sh"
start_display
rm -rf "$frames_dir"
mkdir -p "$frames_dir"

# The background work stays out, so that nothing but the test changes the screen.
export KAVESK_PROBE_NO_BACKGROUND=1

start_desk() {
  "$x11_desk" "$@" >"$work/desk-out.log" 2>"$work/desk.log" &
  desk_pid=$!
  pids+=("$desk_pid")
  wait_until 20 grep -q ready "$work/desk-out.log" || failure "the desktop did not start"
}
stop_desk() {
  kill "$desk_pid" 2>/dev/null || true
  wait_exit "$desk_pid" 20
  : >"$work/desk-out.log"
}

# Films the screen from now until `$work/stop` exists, into $1/NNNN.png; a test that never makes it
# still ends.
film() {
  local dir=$1 n=0
  mkdir -p "$dir"
  while [ ! -e "$work/stop" ] && ((n < 1000)); do
    timeout 20 import -window root "$dir/$(printf %04d $n).png" 2>/dev/null || true
    n=$((n + 1))
  done
}

# The share of pixels of $1 that differ from $2 by more than a little (antialiasing, the caret).
differing() {
  local count
  count=$(compare -metric AE -fuzz 12% "$1" "$2" null: 2>&1 || true)
  awk -v c="${count%% *}" 'BEGIN { printf "%.5f", c / (1600 * 900) }'
}

# Starts the page, films its first seconds, and checks every frame against the settled window. $1
# names the run; the launcher's pid is left in `launcher_pid`, its window in `window`.
start_and_film() {
  local run=$1
  shift
  rm -f "$work/stop"
  film "$work/$run" &
  local filming=$!
  pids+=("$filming")
  start_page_probe "$run" "$@"
  launcher_pid=$probe_pid
  window=$probe_window
  # Settled: the page has nothing left to change by itself.
  sleep 3
  touch "$work/stop"
  wait_exit "$filming" 60
  timeout 20 import -window root "$work/$run-settled.png" || failure "$run: no screenshot"
  local desk=$work/$run/0000.png frame share blank_frames=0 window_frames=0
  for frame in "$work/$run"/*.png; do
    [ -s "$frame" ] || continue
    # The staged window keeps one column of pixels on the screen's left edge: that is all of it.
    share=$(differing "$frame" "$desk")
    if awk -v s="$share" 'BEGIN { exit !(s < 0.001) }'; then
      blank_frames=$((blank_frames + 1))
      continue
    fi
    share=$(differing "$frame" "$work/$run-settled.png")
    if ! awk -v s="$share" 'BEGIN { exit !(s < 0.002) }'; then
      cp "$work/$run"/*.png "$work/$run-settled.png" "$frames_dir/"
      failure "$run: $(basename "$frame") is neither the bare desktop nor the settled window ($share differs)"
    fi
    window_frames=$((window_frames + 1))
  done
  ((blank_frames > 0 && window_frames > 0)) ||
    failure "$run: filmed $blank_frames frames of the bare desktop and $window_frames of the window"
  echo "$run: $blank_frames frames of the bare desktop, then $window_frames of the whole window"
}

wm_state() { timeout 5 xprop -id "$window" WM_STATE 2>/dev/null | awk '/window state:/ {print $3}'; }
window_viewable() { timeout 5 xwininfo -id "$window" | grep -q "Map State: IsViewable"; }
# A minimised window of the launcher's, if there is one.
iconic_window() {
  local w
  for w in $(timeout 5 xdotool search --class "$class" 2>/dev/null); do
    if [ "$(timeout 5 xprop -id "$w" WM_STATE 2>/dev/null | awk '/window state:/ {print $3}')" = Iconic ]; then
      echo "$w"
      return
    fi
  done
  true
}
has_iconic_window() { [ -n "$(iconic_window)" ]; }

# Aborts the launcher's window process as a library's abort does, and waits until a new window's
# process has painted its page; $1 names the run (its log is $work/$1.log).
abort_window() {
  local run=$1 old painted
  old=$(window_of "$launcher_pid")
  [ -n "$old" ] || failure "$run: the launcher has no window process"
  painted=$(grep -c "page painted" "$work/$run.log" || true)
  kill -ABRT "$old"
  new_window_painted() {
    local now
    now=$(window_of "$launcher_pid")
    [ -n "$now" ] && [ "$now" != "$old" ] && [ "$(grep -c "page painted" "$work/$run.log" || true)" -gt "$painted" ]
  }
  wait_until 90 new_window_painted || failure "$run: no new window painted its page after the window's abort"
  kill -0 "$launcher_pid" 2>/dev/null || failure "$run: the launcher ended with its window"
}

# --- no window manager
start_desk
start_and_film no-wm
"$x11_close" "$window"
wait_exit "$launcher_pid" 30
[ "$code" = 0 ] || failure "no-wm: closing the window ended the launcher with $code"
stop_desk

# --- openbox, no tray: a close during a game download minimises
openbox --sm-disable >"$work/wm.log" 2>&1 &
pids+=($!)
wait_until 20 bash -c "xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" || failure "openbox did not start"
start_desk
start_and_film openbox KAVESK_PROBE_GAME_DOWNLOAD=1
"$x11_close" "$window"
wait_until 30 bash -c "[ \"\$(timeout 5 xprop -id $window WM_STATE | awk '/window state:/ {print \$3}')\" = Iconic ]" ||
  failure "openbox: a close during a game download without a tray did not minimise the window (state $(wm_state))"
kill -0 "$launcher_pid" 2>/dev/null || failure "openbox: the launcher ended on the close"
grep -q "no tray to hold the icon" "$work/openbox.log" || failure "openbox: the shell did not say why it minimised"
# The window that takes the place of an aborted one comes up minimised, as the old one was.
abort_window openbox
wait_until 30 has_iconic_window || failure "openbox: the window started after the abort is not minimised"
window_shown && failure "openbox: the window started after the abort is on the screen"
window=$(iconic_window)
timeout 10 xdotool windowactivate "$window" 2>/dev/null || true
wait_until 30 window_viewable || failure "openbox: the minimised window did not come back"

# --- openbox with a tray: the same close hides the window to the tray
stop_desk
start_desk --tray
"$x11_close" "$window"
wait_until 30 bash -c "! timeout 5 xwininfo -id $window | grep -q 'Map State: IsViewable'" ||
  failure "openbox with a tray: the window was not hidden"
[ "$(wm_state)" != Iconic ] || failure "openbox with a tray: the window was minimised, not sent to the tray"
grep -q "window sent to the tray" "$work/openbox.log" || failure "openbox with a tray: no trip to the tray"
kill -0 "$launcher_pid" 2>/dev/null || failure "openbox with a tray: the launcher ended on the close"
# The window that takes the place of an aborted one stays in the tray, as the old one was.
abort_window openbox
in_tray_again() { [ "$(grep -c "window sent to the tray" "$work/openbox.log")" -ge 2 ]; }
wait_until 30 in_tray_again || failure "openbox with a tray: the window started after the abort is not in the tray"
sleep 1
window_shown && failure "openbox with a tray: the window started after the abort is on the screen"
second=$(timeout "$(patient 90)" "$page_probe" >"$work/second.log" 2>&1; echo $?)
[ "$second" = 0 ] || failure "openbox with a tray: the second start exited with $second"
wait_until 30 window_shown || failure "openbox with a tray: the second start did not bring the window back"
window=$(visible_window)
wait_until 30 window_viewable || failure "openbox with a tray: the second start did not bring the window back"

# --- openbox: the page's web process ends; the page comes back and its header's buttons work again
kill "$launcher_pid" 2>/dev/null || true
wait_exit "$launcher_pid" 30
start_page_probe reloaded
launcher_pid=$probe_pid
window=$probe_window
ended=$(page_process "$launcher_pid")
[ -n "$ended" ] || failure "reloaded: no web process of the page"
kill -KILL $ended
painted_twice() { [ "$(grep -c "page painted" "$work/reloaded.log")" -ge 2 ]; }
wait_until 90 painted_twice || failure "reloaded: the page did not come back"
grep -q "bridge: app_get_state ok" <(sed -n '/page process crashed/,$p' "$work/reloaded.log") ||
  failure "reloaded: the page that came back had no answer to its first call"
# The header's minimise button, left of its close button.
timeout 10 xdotool mousemove --window "$window" $((1400 - 6 - 42 - 21)) 28 click 1
wait_until 30 bash -c "[ \"\$(timeout 5 xprop -id $window WM_STATE | awk '/window state:/ {print \$3}')\" = Iconic ]" ||
  failure "reloaded: the header's minimise did not minimise the window (state $(wm_state))"
timeout 10 xdotool windowactivate "$window" 2>/dev/null || true
wait_until 30 window_viewable || failure "reloaded: the minimised window did not come back"
timeout 10 xdotool mousemove --window "$window" $((1400 - 6 - 21)) 28 click 1
wait_exit "$launcher_pid" 30
[ "$code" = 0 ] || failure "reloaded: the header's close after the page came back ended the launcher with $code"

rm -rf "$frames_dir"
echo "desktop test passed"
