#!/usr/bin/env bash
# Smoke test of the real program under an X server of its own:
#   smoke_test.sh LAUNCHER PROBE_LAUNCHER PAGE_PROBE_LAUNCHER X11_CLOSE SCREENSHOT
# The launcher starts with a temporary home, maps its window with the class KAVESKLauncherWindow,
# shows its page (the screenshot is not blank), answers the page's first app_get_state through the
# bridge, hands a second start over to the first (exit 0, window still shown) and exits 0 when its
# window is closed. The test build's page then checks the content policy and the bridge's replies
# and events, an event sent before the page existed included, and judges the navigations of a child
# view (only a link the player clicks is the player's, never a link its script clicks). Its page's web
# process is killed: the page comes back and the progress of running work reaches it; killed three
# times, the work lets the window go and asks the player in its box (a second start meanwhile shows
# nothing else), whose close ends the launcher as the window's close would. The window's own process is ended: with the page's web process
# killed and the new one killed as soon as it appears, ten launches over, the work runs on every time
# and a new window takes it over; aborted three times within a minute, a box asks the player, whose
# "try again" brings a window back to the running work and whose close ends the launcher; a window
# whose work is killed ends by itself. Last, the
# real page with an update found before it loaded: its overlay is up, and the header's close button
# still ends the launcher.
set -euo pipefail

launcher=$1
probe=$2
page_probe=$3
x11_close=$4
screenshot=$5
source "$(dirname "$0")/lib.sh"
start_display

# A display with no X server behind it: a first start says so on its terminal, in the player's language,
# and ends.
no_server=:65000
first_code=$(DISPLAY=$no_server WAYLAND_DISPLAY= timeout "$(patient 90)" "$launcher" >"$work/no-display.log" 2>&1; echo $?)
[ "$first_code" = 101 ] || failure "a first start on a display with no server exited with $first_code"
grep -q "Окно лаунчера KAVESK не открылось: не удалось подключиться к экрану $no_server" "$work/no-display.log" ||
  failure "a first start on a display with no server did not say so: $(cat "$work/no-display.log")"
grep -q "Окно лаунчера KAVESK не открылось: лаунчер завершается." "$work/no-display.log" ||
  failure "a first start on a display with no server did not say it ends: $(cat "$work/no-display.log")"
! grep -qi "error while running\|did not start" "$work/no-display.log" ||
  failure "a first start on a display with no server speaks English: $(cat "$work/no-display.log")"

# --- the real program
"$launcher" >"$work/launcher-out.log" 2>"$work/launcher.log" &
launcher_pid=$!
pids+=("$launcher_pid")

wait_until 90 window_shown || failure "no visible window of class $class"
window=$(visible_window)
timeout 5 xprop -id "$window" WM_CLASS | grep -q "\"$class\", \"$class\"" || failure "WM_CLASS is not $class"
geometry=$(timeout 5 xwininfo -id "$window")
width=$(awk '/Width:/ {print $2}' <<<"$geometry")
height=$(awk '/Height:/ {print $2}' <<<"$geometry")
[ "$width" = 1400 ] && [ "$height" = 768 ] || failure "window is ${width}x${height}, not 1400x768"

wait_until 60 grep -q "bridge: app_get_state " "$work/launcher.log" || failure "app_get_state was not answered"

# The page paints a moment after its load: the window must come to show more than one colour.
window_painted() {
  timeout 20 import -window "$window" "$work/window.png" 2>/dev/null || return 1
  spread=$(convert "$work/window.png" -format '%[fx:standard_deviation]' info:)
  awk -v s="$spread" 'BEGIN { exit !(s > 0.01) }'
}
wait_until 60 window_painted || failure "the window stays blank (deviation ${spread:-none})"
cp "$work/window.png" "$work/plain.png"
timeout 20 import -window root "$screenshot" || failure "no screenshot"

# A second start hands over to the first and exits 0, saying where the window is; the first keeps its
# window.
second=$(timeout "$(patient 90)" "$launcher" >"$work/second.log" 2>&1; echo $?)
[ "$second" = 0 ] || failure "second instance exited with $second"
kill -0 "$launcher_pid" 2>/dev/null || failure "the first launcher ended when the second started"
window_shown || failure "the first window is gone after the second start"
grep -qx "Окно лаунчера KAVESK показано на экране $DISPLAY." "$work/second.log" ||
  failure "the second start did not say where the window is: $(cat "$work/second.log")"

# A start from a terminal that kept the name of a display with no server behind it (a tmux pane, an ssh
# session) exits 0 saying the window could not be shown there; 25 s later the launcher, with nothing
# running, runs on, its window where it was.
stale=$(DISPLAY=$no_server WAYLAND_DISPLAY= timeout "$(patient 90)" "$launcher" >"$work/stale.log" 2>&1; echo $?)
[ "$stale" = 0 ] || failure "a start on a display with no server exited with $stale"
grep -qx "Окно лаунчера KAVESK не удалось показать на экране $no_server: оно осталось на экране $DISPLAY." \
  "$work/stale.log" || failure "a start on a display with no server did not say so: $(cat "$work/stale.log")"
sleep 25
kill -0 "$launcher_pid" 2>/dev/null || failure "the launcher ended after a start on a display with no server"
window_shown || failure "the window went after a start on a display with no server"

"$x11_close" "$window"
wait_exit "$launcher_pid" 30
[ "$code" = 0 ] || failure "closing the window ended the launcher with $code"

# --- the test build: content policy and bridge
KAVESK_PROBE_EARLY_EVENT='{"event":"probe:early","payload":{"n":7}}' \
  "$probe" >"$work/probe-out.log" 2>"$work/probe.log" &
probe_pid=$!
pids+=("$probe_pid")
wait_until 90 grep -q "csp-probe: done" "$work/probe-out.log" || failure "the probe page did not finish"
expect() { grep -qF "csp-probe: $1" "$work/probe-out.log" || failure "probe: expected '$1'"; }
expect "inline-script blocked"
expect "foreign-script blocked"
expect "inline-violation reported"
expect "foreign-violation reported"
expect "nonce-style applied"
expect "unknown-command rejected: Command no_such_command not found"
expect "events [1]"
expect "early-events [7]"
expect "language ru"
expect "storage empty"
probe_window=$(visible_window)
[ -n "$probe_window" ] || failure "the probe's window is not shown"
"$x11_close" "$probe_window"
wait_exit "$probe_pid" 30
[ "$code" = 0 ] || failure "closing the probe's window ended it with $code"

# A second run of the page finds the storage the first run left.
"$probe" >"$work/probe-out2.log" 2>"$work/probe2.log" &
probe_pid=$!
pids+=("$probe_pid")
wait_until 90 grep -q "csp-probe: done" "$work/probe-out2.log" || failure "the probe page did not finish again"
grep -qF "csp-probe: storage kept" "$work/probe-out2.log" || failure "the page's storage did not survive a restart"
probe_window=$(visible_window)
"$x11_close" "$probe_window"
wait_exit "$probe_pid" 30

# --- a child view of the test build: only a link the player activates counts as the player's
# navigation; a script that navigates within a click's gesture window does not.
KAVESK_PROBE_NO_BACKGROUND=1 KAVESK_PROBE_CHILD_VIEW=1 "$probe" >"$work/child-out.log" 2>"$work/child.log" &
child_pid=$!
pids+=("$child_pid")
wait_until 90 grep -q "csp-probe: navigation data:" "$work/child-out.log" || failure "the child view did not load"
wait_until 30 window_shown || failure "the child view's window is not shown"
child_window=$(visible_window)
# The view paints a moment after its load: wait until its green area is there.
child_painted() {
  timeout 20 import -window "$child_window" -crop 1x1+250+175 txt:- 2>/dev/null | grep -qw green
}
wait_until 30 child_painted || failure "the child view did not paint"
timeout 10 xdotool mousemove --window "$child_window" 250 175 click 1
wait_until 20 grep -q "csp-probe: navigation https://script.example.invalid/" "$work/child-out.log" ||
  failure "the child view's script did not navigate"
grep -qF "csp-probe: navigation https://script.example.invalid/ by_player 0" "$work/child-out.log" ||
  failure "a script's navigation in the child view counted as the player's"
timeout 10 xdotool mousemove --window "$child_window" 250 325 click 1
wait_until 20 grep -q "csp-probe: navigation https://link.example.invalid/" "$work/child-out.log" ||
  failure "the child view's link did not navigate"
grep -qF "csp-probe: navigation https://link.example.invalid/ by_player 1" "$work/child-out.log" ||
  failure "a link the player clicked in the child view did not count as the player's"
# A link the script makes and clicks, during the player's click elsewhere and a moment after it.
timeout 10 xdotool mousemove --window "$child_window" 250 475 click 1
wait_until 20 grep -q "csp-probe: navigation https://scriptlink.example.invalid/later" "$work/child-out.log" ||
  failure "the child view's script did not click its links"
for when in now later; do
  grep -qF "csp-probe: navigation https://scriptlink.example.invalid/$when by_player 0" "$work/child-out.log" ||
    failure "a link the child view's script clicked ($when) counted as the player's"
done
"$x11_close" "$child_window"
wait_exit "$child_pid" 30
[ "$code" = 0 ] || failure "closing the child view's window ended it with $code"

# --- the page's web process ends: the page comes back in the same window, answers calls, and the
# progress of work that runs on reaches it; the work does not start again. Three ends within a minute:
# the work gives up on the window and asks the player in its box; closing the box ends the launcher as
# the window's close would end it.
KAVESK_PROBE_NO_BACKGROUND=1 KAVESK_PROBE_WORK=1 "$probe" >"$work/ends-out.log" 2>"$work/ends.log" &
ends_pid=$!
pids+=("$ends_pid")
pages_done() { [ "$(grep -c "csp-probe: done" "$work/ends-out.log")" -ge "$1" ]; }
progress_reports() { [ "$(grep -c "csp-probe: progress" "$work/ends-out.log")" -ge "$1" ]; }
wait_until 90 pages_done 1 || failure "the page did not finish"
wait_until 30 progress_reports 1 || failure "the work's progress did not reach the page"
ends_window=$(visible_window)
# Kills the page's web process and waits until another one draws the page in its place.
end_page() {
  local ended
  ended=$(page_process "$ends_pid")
  [ -n "$ended" ] || failure "no web process of the page"
  kill -KILL $ended
  process_replaced() { local now; now=$(page_process "$ends_pid"); [ -n "$now" ] && [ "$now" != "$ended" ]; }
  [ "${1:-}" = last ] || wait_until 60 process_replaced || failure "no web process came back for the page"
}
end_page
wait_until 90 pages_done 2 || failure "the page did not come back after its web process ended"
grep -q "page process crashed" "$work/ends.log" || failure "the shell did not see the page's process end"
wait_until 30 progress_reports 2 || failure "the work's progress did not reach the page that came back"
read -r before after < <(awk '/csp-probe: progress/ {printf "%s ", $3} END {print ""}' "$work/ends-out.log")
((after > before)) || failure "the work started again (progress $before, then $after)"
[ "$(grep -c "csp-probe: work started" "$work/ends-out.log")" = 1 ] || failure "the work started twice"
window_shown || failure "the window is not shown after its page came back"
end_page
end_page last
wait_until 30 grep -q "gives up on the window" "$work/ends.log" || failure "the work did not give up on the window"
wait_until 30 lost_box_shown || failure "no message box"
box=$(lost_box)
# Enter gives "Открыть окно снова": the box shows it as its default answer.
box_marks_default "$box" || failure "the box marks no default answer"
# The window that lost its page went; the box is the work's own.
ends_window_gone() { ! timeout 5 xwininfo -id "$ends_window" >/dev/null 2>&1; }
wait_until 30 ends_window_gone || failure "the window that lost its page is still there under the box"
kill -0 "$ends_pid" 2>/dev/null || failure "the launcher ended before the player read the message"
# A second start meanwhile shows nothing else: no window without its page, and none behind the box.
second=$(KAVESK_PROBE_NO_BACKGROUND=1 timeout "$(patient 90)" "$probe" >"$work/ends-second.log" 2>&1; echo $?)
[ "$second" = 0 ] || failure "a second start during the message box exited with $second"
grep -qx "Лаунчер KAVESK ждёт ответа на свой вопрос на экране $DISPLAY." "$work/ends-second.log" ||
  failure "a second start during the message box did not say the box is up: $(cat "$work/ends-second.log")"
sleep 2
! timeout 5 xwininfo -id "$ends_window" 2>/dev/null | grep -q "Map State: IsViewable" ||
  failure "a second start during the message box showed the window that lost its page"
window_shown && failure "a second start during the message box showed a window"
lost_box_shown || failure "the message box went with the second start"
"$x11_close" "$box"
wait_exit "$ends_pid" 30
[ "$code" = 0 ] || failure "the launcher that gave up on its window ended with $code"
grep -qF "csp-probe: work stopped" "$work/ends-out.log" || failure "the running work did not stop as at shutdown"

# --- the window's own process ends (an abort in its web library, the double kill of a player's tour:
# the page's web process killed, and the new one killed as soon as it appears): the work runs on and a
# new window takes it over. Ten launches over, the work runs every time. Three ends of the window within
# a minute: a box asks the player; trying again brings a window back to the work, closing the box ends
# the launcher as its window's close would.
ulimit -c 0
pages_in() { [ "$(grep -c "csp-probe: done" "$work/$1-out.log")" -ge "$2" ]; }
progress_in() { awk '/csp-probe: progress/ {n = $3} END {print n + 0}' "$work/$1-out.log"; }
# The work goes on through what ended: it started once, did not stop, and the page in the ended one's
# place hears a later step of it than the first page did.
work_went_on() {
  local run=$1 pid=$2 first=$3
  kill -0 "$pid" 2>/dev/null || failure "$run: the launcher ended"
  [ "$(grep -c "csp-probe: work started" "$work/$run-out.log")" = 1 ] || failure "$run: the work started again"
  ! grep -qF "csp-probe: work stopped" "$work/$run-out.log" || failure "$run: the work stopped"
  (($(progress_in "$run") > first)) || failure "$run: the page that came back saw no later step of the work"
}
for try in $(seq 10); do
  : >"$work/double-out.log"
  KAVESK_PROBE_NO_BACKGROUND=1 KAVESK_PROBE_WORK=1 "$probe" >"$work/double-out.log" 2>"$work/double.log" &
  double_pid=$!
  pids+=("$double_pid")
  wait_until 90 pages_in double 1 || failure "double kill $try: the page did not finish"
  first_step=$(progress_in double)
  first_process=$(page_process "$double_pid")
  [ -n "$first_process" ] || failure "double kill $try: no web process of the page"
  kill -KILL $first_process
  newcomer=""
  for _ in $(seq 3000); do
    newcomer=$(page_process "$double_pid")
    [ -n "$newcomer" ] && [ "$newcomer" != "$first_process" ] && break
    newcomer=""
    sleep 0.01
  done
  [ -n "$newcomer" ] || failure "double kill $try: no new web process appeared"
  kill -KILL $newcomer 2>/dev/null || true
  wait_until 120 pages_in double 2 || failure "double kill $try: no page came back to the work"
  work_went_on double "$double_pid" "$first_step"
  kill "$double_pid"
  wait_exit "$double_pid" 30
done

: >"$work/lost-out.log"
KAVESK_PROBE_NO_BACKGROUND=1 KAVESK_PROBE_WORK=1 "$probe" >"$work/lost-out.log" 2>"$work/lost.log" &
lost_pid=$!
pids+=("$lost_pid")
wait_until 90 pages_in lost 1 || failure "lost: the page did not finish"
# Aborts the window's process $1 times, each time waiting for the page in its place; `last` aborts it
# once more without waiting, for the end that is one too many.
abort_windows() {
  local n pages victim
  for n in $(seq "$1"); do
    pages=$(grep -c "csp-probe: done" "$work/lost-out.log")
    victim=$(window_of "$lost_pid")
    [ -n "$victim" ] || failure "lost: no window process below the launcher"
    kill -ABRT "$victim"
    [ "${2:-}" = last ] && ((n == $1)) && break
    wait_until 120 pages_in lost $((pages + 1)) || failure "lost: no window came back ($n)"
  done
}
abort_windows 1
first_step=$(progress_in lost)
work_went_on lost "$lost_pid" 0
abort_windows 2 last
wait_until 60 lost_box_shown || failure "lost: no box after three ends of the window"
box=$(lost_box)
sleep 1
kill -0 "$lost_pid" 2>/dev/null || failure "lost: the launcher ended before the player answered"
! grep -qF "csp-probe: work stopped" "$work/lost-out.log" || failure "lost: the work stopped under the box"
pages=$(grep -c "csp-probe: done" "$work/lost-out.log")
timeout 5 xdotool windowfocus --sync "$box" key Return
wait_until 120 pages_in lost $((pages + 1)) || failure "lost: trying again brought no window back"
work_went_on lost "$lost_pid" "$first_step"
window_shown || failure "lost: the window that came back is not shown"
abort_windows 3 last
wait_until 60 lost_box_shown || failure "lost: no box after three more ends of the window"
"$x11_close" "$(lost_box)"
wait_exit "$lost_pid" 30
[ "$code" = 0 ] || failure "lost: closing the box ended the launcher with $code"
grep -qF "csp-probe: work stopped" "$work/lost-out.log" || failure "lost: the running work did not stop as at shutdown"
# A window whose work is gone (killed outright) ends by itself, and leaves no web process behind.
: >"$work/orphan-out.log"
KAVESK_PROBE_NO_BACKGROUND=1 "$probe" >"$work/orphan-out.log" 2>"$work/orphan.log" &
orphan_pid=$!
pids+=("$orphan_pid")
wait_until 90 pages_in orphan 1 || failure "orphan: the page did not finish"
orphan_window=$(window_of "$orphan_pid")
orphan_pages=$(page_process "$orphan_pid")
[ -n "$orphan_window" ] && [ -n "$orphan_pages" ] || failure "orphan: no window or web process below the launcher"
kill -KILL "$orphan_pid"
wait_exit "$orphan_pid" 10
# Gone, or dead and waiting for a parent that no longer reaps it.
alive() { local state; state=$(ps -o stat= -p "$1" 2>/dev/null); [ -n "$state" ] && [[ $state != Z* ]]; }
gone() {
  local pid
  for pid in "$orphan_window" $orphan_pages; do
    ! alive "$pid" || return 1
  done
}
wait_until 30 gone || failure "orphan: the window outlived its work"

# --- the real page under the updater overlay: the window's own close button still works
start_page_probe overlay KAVESK_PROBE_NO_BACKGROUND=1 \
  KAVESK_PROBE_EARLY_EVENT='{"event":"update:available","payload":{"version":"9.9.9"}}'
page_probe_pid=$probe_pid
page_window=$probe_window
# The overlay dims the whole page but its sheet: the window is far darker than without it.
mean_of() { convert "$1" -format '%[fx:mean]' info:; }
plain_mean=$(mean_of "$work/plain.png")
overlay_up() {
  timeout 20 import -window "$page_window" "$work/overlay.png" 2>/dev/null || return 1
  overlay_mean=$(mean_of "$work/overlay.png")
  awk -v o="$overlay_mean" -v p="$plain_mean" 'BEGIN { exit !(o < 0.6 * p) }'
}
wait_until 30 overlay_up || failure "the update overlay is not up (mean ${overlay_mean:-none} against $plain_mean)"
# The header's close button: 6 px from the right edge, 42 x 30 px, in the middle of the 56 px bar.
timeout 10 xdotool mousemove --window "$page_window" $((1400 - 6 - 21)) 28 click 1
wait_exit "$page_probe_pid" 30
[ "$code" = 0 ] || failure "the close button under the update overlay left the launcher running ($code)"

echo "window smoke test passed; screenshot: $screenshot"
