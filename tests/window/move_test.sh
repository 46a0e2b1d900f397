#!/usr/bin/env bash
# A later start on another live X screen moves the running launcher's window there, and the window goes
# only where it is seen:
#   move_test.sh PAGE_PROBE_LAUNCHER
# Two moves between live screens, without a window manager and then under openbox, are sampled screen by
# screen: no sample finds the window on neither (the screen left is looked at first, so a window gone
# there was on the other by then), and the later start's line that the window is shown there comes only
# once it is. A screen whose X server goes as the window comes up there (as it maps, and once its page
# has loaded) leaves the window where it was with nothing running, and the libraries' English about a
# display that cannot be opened stays off the first start's terminal. A start from a live screen followed at once by one from a terminal with a stale
# name: each hears what came of its own screen. Last, with the box up and nothing running, a start from
# a stale name leaves the box where it is and the launcher running, and the box's answer brings the
# window back.
set -euo pipefail

page_probe=$1
source "$(dirname "$0")/lib.sh"
start_display
export KAVESK_PROBE_NO_BACKGROUND=1

# Whether the launcher's window is on the screen of the X display $1.
shown_on() { DISPLAY=$1 window_shown; }
# Whether any window of the launcher is mapped on $1, a staged one (beyond the screen's edge) included.
mapped_on() { [ -n "$(DISPLAY=$1 timeout 5 xdotool search --onlyvisible --class "$class" 2>/dev/null)" ]; }

start_page_probe first
launcher_pid=$probe_pid
here=$DISPLAY

# A later start on the live screen $1 while the window is on `here`, with the screens sampled until the
# window has left `here`; $2 names the run. The later start's line must come only once the window is
# on $1, and no two samples in a row may find it on neither screen (one such sample is the frame or
# two a window manager takes to put its frame around a window it maps).
move_to() {
  local there=$1 run=$2
  rm -f "$work/stop-sampling"
  (
    while [ ! -e "$work/stop-sampling" ]; do
      left=0 arrived=0
      shown_on "$here" && left=1
      shown_on "$there" && arrived=1
      echo "$left $arrived"
    done
  ) >"$work/$run-samples.txt" &
  local sampler=$!
  pids+=("$sampler")
  sleep 1
  : >"$work/$run-later.log"
  DISPLAY=$there timeout "$(patient 90)" "$page_probe" >"$work/$run-later.log" 2>&1 &
  local later=$!
  pids+=("$later")
  local limit=$((SECONDS + $(patient 90)))
  until [ -s "$work/$run-later.log" ]; do
    ((SECONDS < limit)) || failure "$run: the later start said nothing"
    sleep 0.05
  done
  shown_on "$there" || failure "$run: the later start said \"$(cat "$work/$run-later.log")\" before the window was on $there"
  wait_exit "$later" 90
  [ "$code" = 0 ] || failure "$run: the later start exited with $code"
  grep -qx "Окно лаунчера KAVESK показано на экране $there." "$work/$run-later.log" ||
    failure "$run: the later start did not say the window is shown there: $(cat "$work/$run-later.log")"
  wait_until 30 bash -c "! DISPLAY=$here xdotool search --onlyvisible --class $class >/dev/null 2>&1" ||
    failure "$run: the window stayed on $here as well"
  sleep 1
  touch "$work/stop-sampling"
  wait_exit "$sampler" 30
  local neither
  neither=$(awk '$1 == 0 && $2 == 0 { run++; if (run > most) most = run; next } { run = 0 } END { print most + 0 }' \
    "$work/$run-samples.txt")
  echo "$run: $(wc -l <"$work/$run-samples.txt") samples, at most $neither in a row on neither screen"
  grep -q '^1 ' "$work/$run-samples.txt" && grep -q ' 1$' "$work/$run-samples.txt" ||
    failure "$run: the samples did not see the window on both screens"
  ((neither <= 1)) || failure "$run: $neither samples in a row found the window on neither screen"
  kill -0 "$launcher_pid" 2>/dev/null || failure "$run: the launcher ended"
  here=$there
}

# --- two live screens, no window manager
start_x
move_to "$x_display" no-wm
# --- and back, under openbox on the screen it comes to
first=$DISPLAY
DISPLAY=$first openbox --sm-disable >"$work/wm.log" 2>&1 &
pids+=($!)
wait_until 20 bash -c "DISPLAY=$first xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'" ||
  failure "openbox did not start"
move_to "$first" openbox

# --- a screen whose X server goes as the window comes up there: as soon as the window maps there, and
# once its page has loaded there (it has taken the work over, and is not yet in its place). The window
# stays where it was, the launcher, with nothing running, runs on, and the first start's terminal hears
# nothing of the libraries' English about a display that cannot be opened.
for when in mapped loaded; do
  start_x
  gone=$x_display
  loaded=$(grep -c "page loaded" "$work/first.log" || true)
  DISPLAY=$gone timeout "$(patient 90)" "$page_probe" >"$work/gone-$when-later.log" 2>&1 &
  later=$!
  pids+=("$later")
  page_loaded_there() { [ "$(grep -c "page loaded" "$work/first.log" || true)" -gt "$loaded" ]; }
  limit=$((SECONDS + $(patient 60)))
  if [ "$when" = mapped ]; then
    until mapped_on "$gone"; do
      ((SECONDS < limit)) || failure "gone $when: no window came up on $gone"
    done
  else
    until page_loaded_there; do
      ((SECONDS < limit)) || failure "gone $when: no page loaded on $gone"
      sleep 0.02
    done
  fi
  kill_x
  wait_exit "$later" 90
  [ "$code" = 0 ] || failure "gone $when: the later start exited with $code"
  grep -qx "Окно лаунчера KAVESK не удалось показать на экране $gone: оно осталось на экране $here." \
    "$work/gone-$when-later.log" ||
    failure "gone $when: the later start did not say the window stayed: $(cat "$work/gone-$when-later.log")"
  sleep 10
  kill -0 "$launcher_pid" 2>/dev/null || failure "gone $when: the launcher ended"
  wait_until 30 shown_on "$here" || failure "gone $when: the window is not on $here"
  ! grep -q "cannot open display\|Gtk-WARNING" "$work/first.log" ||
    failure "gone $when: the libraries' English reached the terminal: $(grep "cannot open display\|Gtk-WARNING" "$work/first.log")"
  ! grep -q "не открылось" "$work/first.log" || failure "gone $when: the first start's terminal says the window did not open"
done

# --- a start from a live screen and, 0.4 s later, one from a terminal with a stale name: each hears what
# came of its own screen.
start_x
live=$x_display
DISPLAY=$live timeout "$(patient 90)" "$page_probe" >"$work/live-later.log" 2>&1 &
later=$!
pids+=("$later")
sleep 0.4
stale=$(DISPLAY=:65000 WAYLAND_DISPLAY= timeout "$(patient 90)" "$page_probe" >"$work/stale-later.log" 2>&1; echo $?)
wait_exit "$later" 90
[ "$code" = 0 ] && [ "$stale" = 0 ] || failure "live and stale: the later starts exited with $code and $stale"
grep -qx "Окно лаунчера KAVESK показано на экране $live." "$work/live-later.log" ||
  failure "live and stale: the start on $live did not hear the window came there: $(cat "$work/live-later.log")"
grep -qxE "Окно лаунчера KAVESK не удалось показать на экране :65000: оно осталось на экране ($live|$here)." \
  "$work/stale-later.log" || failure "live and stale: the stale start did not hear of its screen: $(cat "$work/stale-later.log")"
wait_until 30 shown_on "$live" || failure "live and stale: the window is not on $live"
here=$live
export DISPLAY=$here

# --- the box, nothing running, and a start from a stale name: the box stays where it is, answerable,
# and the launcher runs on.
end_page() {
  local ended
  ended=$(page_process "$launcher_pid")
  [ -n "$ended" ] || failure "box: no web process of the page"
  kill -KILL $ended
  process_replaced() { local now; now=$(page_process "$launcher_pid"); [ -n "$now" ] && [ "$now" != "$ended" ]; }
  [ "${1:-}" = last ] || wait_until 60 process_replaced || failure "box: no web process came back for the page"
}
end_page
end_page
end_page last
wait_until 60 lost_box_shown || failure "box: no box after three ends of the page"
stale=$(DISPLAY=:65000 WAYLAND_DISPLAY= timeout "$(patient 90)" "$page_probe" >"$work/box-stale.log" 2>&1; echo $?)
[ "$stale" = 0 ] || failure "box: a start from a stale name exited with $stale"
grep -qx "Лаунчер KAVESK ждёт ответа на свой вопрос на экране $here." "$work/box-stale.log" ||
  failure "box: a start from a stale name did not hear where the question is: $(cat "$work/box-stale.log")"
sleep 5
kill -0 "$launcher_pid" 2>/dev/null || failure "box: the launcher ended after a start from a stale name"
lost_box_shown || failure "box: the box went after a start from a stale name"
painted=$(grep -c "page painted" "$work/first.log")
timeout 5 xdotool windowfocus --sync "$(lost_box)" key Return
painted_again() { [ "$(grep -c "page painted" "$work/first.log")" -gt "$painted" ]; }
wait_until 90 painted_again || failure "box: the box's answer brought no window"
wait_until 30 window_shown || failure "box: the window is not shown after the box's answer"

kill "$launcher_pid"
wait_exit "$launcher_pid" 30
echo "move test passed"
