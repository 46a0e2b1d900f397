# What the window tests share: sourced by them after `set -euo pipefail`. Sets `work` (a temporary
# folder removed at the end), `pids` (processes ended at the end) and, through start_display, DISPLAY
# and a home of the test's own.

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # One that does not end on its signal is killed: the test ends, whatever hangs.
  for pid in "${pids[@]}"; do wait_exit "$pid" 20; done
  # A web process of the last launcher may still be writing its caches as it goes.
  for _ in 1 2 3 4 5 6; do
    rm -rf "$work" 2>/dev/null && break
    sleep 0.5
  done
  true
}
trap cleanup EXIT
# A command that fails where no check expects it ends the test as a failed check does, saying which
# (in the test's own shell: what fails inside a command substitution or a background job is the
# business of the command that runs it).
set -E
trap 'if [ "$BASHPID" = "$$" ]; then failure "${BASH_SOURCE[0]##*/}:$LINENO: $BASH_COMMAND failed"; fi' ERR

failure() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] || continue
    echo "--- $(basename "$log")" >&2
    tail -n 40 "$log" >&2
  done
  # Once more below the logs, for a reader who sees only the end of the output.
  echo "FAIL: $*" >&2
  exit 1
}

# A wait here guards against a hang, never measures a speed: on a machine that needs it every wait
# is stretched by KAVESK_TEST_PATIENCE (a factor of at least 1, as for the native tests). The limits
# written in the tests hold for the sanitized build on a quiet machine with room to spare, and a wait
# ends as soon as what it waits for holds.
patience=${KAVESK_TEST_PATIENCE:-1}
# $1 seconds stretched by the patience, in whole seconds.
patient() {
  awk -v s="$1" -v f="$patience" 'BEGIN { f += 0; if (f < 1) f = 1; t = s * f; printf "%d", (t == int(t)) ? t : int(t) + 1 }'
}

# Waits up to $1 seconds (stretched by the patience) for the command after it to succeed.
wait_until() {
  local limit
  limit=$(patient "$1")
  shift
  local deadline=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# Waits up to $2 seconds (stretched by the patience) for the process $1 to end and sets `code` to its
# exit code (137 when it had to be killed). With `as_asserted` as $3 the limit is what the test asserts
# of the program (it ends by itself within it) and is not stretched.
wait_exit() {
  local pid=$1 limit=$2
  [ "${3:-}" = as_asserted ] || limit=$(patient "$limit")
  (sleep "$limit" && kill -9 "$pid" 2>/dev/null) &
  local watchdog=$!
  code=0
  wait "$pid" || code=$?
  # Killed outright: a shell forked a moment ago still carries this one's traps, and a signal it may
  # catch would run the test's clean-up there, taking the test's folder away under it.
  kill -KILL "$watchdog" 2>/dev/null || true
  wait "$watchdog" 2>/dev/null || true
}

# An X server of the test's own (its process: `xvfb_pid`, its number: `x_display`) on a number no
# other server holds and this test has not used before: each call starts a new server on a new number.
# The server takes its number by its lock file; one that finds the number taken (another server took
# it since the look) ends, and the next number is tried.
start_x() {
  local n
  for n in $(seq 90 250); do
    [[ " ${x_numbers[*]} " != *" $n "* ]] || continue
    [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ] || continue
    x_numbers+=("$n")
    Xvfb ":$n" -screen 0 1600x900x24 -nolisten tcp >>"$work/xvfb.log" 2>&1 &
    xvfb_pid=$!
    pids+=("$xvfb_pid")
    x_display=":$n"
    holds_or_gone() { own_x_server || ! kill -0 "$xvfb_pid" 2>/dev/null; }
    wait_until 20 holds_or_gone || failure "Xvfb at $x_display neither took its number nor ended"
    own_x_server || continue
    DISPLAY=$x_display wait_until 20 xdpyinfo >/dev/null 2>&1 || failure "Xvfb at $x_display does not answer"
    own_x_server || failure "the X server at $x_display is not the test's own"
    return
  done
  failure "no free display number"
}
x_numbers=()
# Whether the X server at `x_display` is the one this test started (`xvfb_pid`): its lock names it.
own_x_server() {
  [ "$(tr -d ' \n' 2>/dev/null <"/tmp/.X${x_display#:}-lock")" = "$xvfb_pid" ]
}
# Ends the test's X server as a crash ends it, and takes away what it leaves behind, while it is still
# that server's.
kill_x() {
  own_x_server || failure "the X server at $x_display is not the test's own"
  kill -KILL "$xvfb_pid"
  wait_exit "$xvfb_pid" 10
  rm -f "/tmp/.X${x_display#:}-lock" "/tmp/.X11-unix/X${x_display#:}"
}

# An X server of the test's own, and a home of its own, so that nothing of the machine's user is read
# or written.
start_display() {
  start_x
  export DISPLAY=$x_display
  mkdir -p "$work/home" "$work/run"
  chmod 700 "$work/run"
  export HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" XDG_DATA_HOME="$work/home/.local/share"
  export XDG_CACHE_HOME="$work/home/.cache" XDG_RUNTIME_DIR="$work/run"
  export GSETTINGS_BACKEND=memory NO_AT_BRIDGE=1 KAVESK_SHELL_TRACE=1
  # The background client update looks for a new build at start: keep it on this machine.
  export KAVESK_CLIENT_MANIFEST_URL=http://127.0.0.1:9/client.json
  export KAVESK_CLIENT_SIGNATURE_URL=http://127.0.0.1:9/client.json.sig
  export KAVESK_CLIENT_PACKAGE_URL=http://127.0.0.1:9/client.zip
  unset DBUS_SESSION_BUS_ADDRESS
}

class=KAVESKLauncherWindow
# A window of the launcher on the screen, or nothing. A window still staged beyond the screen's edge
# while its page draws is mapped too, but as an override-redirect window that no player sees: it does
# not count, and it is out of sight for a moment as it comes into its place.
visible_window() {
  local id
  for id in $(timeout 5 xdotool search --onlyvisible --class "$class" 2>/dev/null); do
    if timeout 5 xwininfo -id "$id" 2>/dev/null | grep -q "Override Redirect State: no"; then
      echo "$id"
      return
    fi
  done
  true
}
window_shown() { [ -n "$(visible_window)" ]; }

# Starts the test build with the real page ($page_probe) under the environment given after the run's
# name $1 (its logs: $work/$1.log and $work/$1-out.log), and waits until the page has painted and the
# window has come into its place, centred. Sets `probe_pid` and `probe_window`.
start_page_probe() {
  local name=$1
  shift
  env "$@" "$page_probe" >"$work/$name-out.log" 2>"$work/$name.log" &
  probe_pid=$!
  pids+=("$probe_pid")
  wait_until 90 grep -q "page painted" "$work/$name.log" || failure "$name: the page did not paint"
  wait_until 30 window_shown || failure "$name: the window is not shown"
  probe_window=$(visible_window)
  wait_until 30 bash -c "timeout 5 xwininfo -id $probe_window | grep -q 'Absolute upper-left X:  100'" ||
    failure "$name: the window did not come into its place"
}

# The web processes below the launcher $1 (its page's, and any of its child views'), directly or
# under the sandbox's launcher. The name is cut to the kernel's 15 characters.
page_process() {
  local launcher=$1 pid parent found=()
  for pid in $(pgrep -x WebKitWebProces); do
    parent=$pid
    while [ -n "$parent" ] && [ "$parent" -gt 1 ]; do
      parent=$(ps -o ppid= -p "$parent" 2>/dev/null | tr -d ' ')
      if [ "$parent" = "$launcher" ]; then
        found+=("$pid")
        break
      fi
    done
  done
  echo "${found[@]}"
}

# The window's own process of the launcher $1 (the launcher's work runs in $1 itself).
window_of() {
  local child
  for child in $(pgrep -P "$1"); do
    if tr '\0' ' ' <"/proc/$child/cmdline" 2>/dev/null | grep -q -- '--link='; then
      echo "$child"
      return
    fi
  done
  true
}

# The box of a window that keeps ending: a dialog of the product's name (the main window bears it too).
lost_box() {
  local id
  for id in $(timeout 5 xdotool search --onlyvisible --name '^KAVESK$' 2>/dev/null); do
    if timeout 5 xprop -id "$id" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q DIALOG; then
      echo "$id"
      return
    fi
  done
  true
}
lost_box_shown() { [ -n "$(lost_box)" ]; }
# How many pixels of the part $2 (a geometry with gravity East or West) of the box $1 are in the
# theme's accent colour (blue), in which it draws the answer it suggests.
accent_pixels() {
  timeout 20 import -window "$1" "$work/box.png" 2>/dev/null || return 1
  convert "$work/box.png" -gravity "$2" -crop 50%x100%+0+0 +repage \
    -fx '(b - r > 0.3 && b - g > 0.15) ? 1 : 0' -format '%[fx:round(mean*w*h)]' info:
}
# Whether the box $1 marks its default answer, the right one ("Открыть окно снова", which Enter
# gives), and that one alone.
box_marks_default() {
  local right left
  right=$(accent_pixels "$1" East) && left=$(accent_pixels "$1" West) || return 1
  echo "the box's accent pixels: $left on the left, $right on the right"
  ((right > 300 && left < 30))
}
