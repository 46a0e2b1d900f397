#!/usr/bin/env bash
# Work that outlives its page, with the real page in the test build, under an X server of its own:
#   work_test.sh PAGE_PROBE_LAUNCHER X11_FILM FRAMES_DIR
# The page's web process is killed while the client installs, while the game downloads and while the
# registration's captcha is open. The page that loads in its place shows the install's sheet and
# progress and then its "успешно установлен"; the download's view with its bar, a "Пауза" that pauses,
# and then the download's end; and no captcha view, with no registration sent. Between the kill and
# the new page the window shows the page's background, never black nor a colour of its own, also on a
# Russian desktop (its locale writes a decimal with a comma). Killed once more while every core is
# busy, the window is filmed until the new page stands still: every frame shows the page's background
# or the download's view as it then stays, never a screen half built (the frames of a failed run are
# kept in FRAMES_DIR). Last, the launcher itself is killed as an abort ends it during a client install, and
# started again: the install starts anew, and nothing of the cut work is left beside the client; and
# so during a game download: the download goes on from the bytes its part file had, and ends with
# every file as served and no part file left. And the window's own process is aborted, as its web
# library aborts it, during a client install and a game download: the launcher's work goes on, and a
# new window shows each with its controls and its end; the install is not started again, the download
# keeps its bytes flowing and never asks for a file from its start again. Every way of losing the
# window goes down one road during a long download, the X server's end and a display on another number
# among them; with nothing running, a launcher whose X server ends ends too. A local server on
# 127.0.0.1 plays the client's download host, the game's mirror and the account site (work_server.py). The test reads and drives the page
# through the test build's script hook.
set -euo pipefail

page_probe=$1
film=$2
frames_dir=$3
source "$(dirname "$0")/lib.sh"
start_display
export KAVESK_PROBE_NO_BACKGROUND=1
# The launcher is killed as an abort would end it: no core files.
ulimit -c 0
rm -rf "$frames_dir"

# --- the servers' files: a signed client build and a game, both large enough to take a while (the
# client's 12 MiB go out in 48 s, so that an install outlives a page's end and return on a busy machine)
site=$work/site
mkdir -p "$site/game" "$work/keys"
python3 - "$site" <<'PY'
import hashlib, json, os, sys, zipfile
site = sys.argv[1]
required = ["KAVESK_MP.exe", "components.json", "legitimacy.dll", "sticky.dll", "bin/libcef.dll", "citizen/ui.zip"]
with zipfile.ZipFile(os.path.join(site, "client.zip"), "w", zipfile.ZIP_STORED) as z:
    for name in required:
        z.writestr(name, "content of " + name)
    z.writestr("citizen/common/data.rpf", os.urandom(12 * 1024 * 1024))
package = open(os.path.join(site, "client.zip"), "rb").read()
with open(os.path.join(site, "client.json"), "w") as f:
    json.dump({"build": 9, "package": "client.zip", "sha256": hashlib.sha256(package).hexdigest()}, f)
# The game runs long enough for three ends of its page; the one whose launcher is cut, long enough
# for the cut to land in its first file's middle; the long one through every way of losing the window.
for game, size in (("game", 12), ("cut", 3), ("long", 48)):
    files = {"x64/data.rpf": os.urandom(size * 1024 * 1024), "RDR2.exe": b"MZ" + os.urandom(2000)}
    etags = {}
    listed = []
    for n, (path, data) in enumerate(files.items()):
        os.makedirs(os.path.dirname(os.path.join(site, game, path)), exist_ok=True)
        open(os.path.join(site, game, path), "wb").write(data)
        etags[path] = f"{n + 1:032x}"
        listed.append({"path": path, "size": len(data), "etag": etags[path]})
    json.dump(etags, open(os.path.join(site, game, "etags.json"), "w"))
    json.dump(listed, open(os.path.join(site, game + "-list.json"), "w"))
PY
minisign -G -W -f -p "$work/keys/k.pub" -s "$work/keys/k.key" >/dev/null 2>&1 </dev/null
minisign -S -s "$work/keys/k.key" -t "timestamp:1700000000	file:client.json" -m "$site/client.json" \
  -x "$work/keys/client.json.minisig" >/dev/null 2>&1 </dev/null
base64 -w0 "$work/keys/client.json.minisig" >"$site/client.json.sig"
client_key=$(sed -n 2p "$work/keys/k.pub")

python3 "$(dirname "$0")/work_server.py" "$site" >"$work/server.log" 2>&1 &
pids+=($!)
wait_until 20 test -s "$site/port" || failure "the local server did not start"
port=$(cat "$site/port")
# What the server was asked, among the logs a failure shows.
touch "$site/requests.log"
ln -s "$site/requests.log" "$work/requests.log"
server=http://127.0.0.1:$port
served() { grep -c "$1" "$site/requests.log" 2>/dev/null || true; }

export KAVESK_CLIENT_MANIFEST_URL=$server/client.json
export KAVESK_CLIENT_SIGNATURE_URL=$server/client.json.sig
export KAVESK_CLIENT_PACKAGE_URL=$server/client.zip
export KAVESK_AUTH_URL=$server
source_of() {
  python3 -c 'import json,sys; print(json.dumps({"base": sys.argv[1], "list": open(sys.argv[2]).read()}))' \
    "$server/bucket/$1/" "$site/$1-list.json"
}
game_source=$(source_of game)
cut_source=$(source_of cut)
long_source=$(source_of long)

# --- reading and driving the page
# Runs a script in the page of run $1 and prints its value (JSON).
page_eval() {
  local run=$1 script=$2 n
  printf '%s\n' "$script" >>"$work/$run.scripts"
  n=$(wc -l <"$work/$run.scripts")
  wait_until 20 grep -q "^csp-probe: script $n " "$work/$run-out.log" || failure "$run: no answer to: $script"
  grep -m1 "^csp-probe: script $n " "$work/$run-out.log" | cut -d' ' -f4-
}
page_text() { page_eval "$1" 'document.body.innerText'; }
# Waits up to $3 seconds until the page's text holds $2.
page_shows() {
  local run=$1 text=$2 limit=$3
  shows() { page_text "$run" | grep -qF -- "$text"; }
  wait_until "$limit" shows
}
click_button() {
  page_eval "$1" "(() => { const b = [...document.querySelectorAll('button')].find((x) => x.textContent.trim() === '$2' && !x.disabled); if (b) b.click(); return !!b; })()"
}
start_run() {
  local run=$1
  shift
  : >"$work/$run.scripts"
  start_page_probe "$run" KAVESK_PROBE_SCRIPTS="$work/$run.scripts" "$@"
}

# What a filmed frame shows, against the page's background colour $2 ("R G B", 0-255): "black", the
# "cover" (all of the page's background), "one colour" that is not it, or a "picture" of more than one.
frame_kind() {
  local frame=$1 background=$2 r g b spread
  read -r r g b spread < <(timeout 60 convert "$frame" \
    -format '%[fx:255*mean.r] %[fx:255*mean.g] %[fx:255*mean.b] %[fx:standard_deviation]\n' info:) ||
    failure "$frame could not be read"
  if awk -v r="$r" -v g="$g" -v b="$b" 'BEGIN { exit !((r + g + b) / 3 < 255 * 0.03) }'; then
    echo black
  elif ! awk -v s="$spread" 'BEGIN { exit !(s < 0.002) }'; then
    echo picture
  elif awk -v r="$r" -v g="$g" -v b="$b" -v want="$background" 'BEGIN {
      split(want, w, " "); d = 2.5
      exit !(r - w[1] < d && w[1] - r < d && g - w[2] < d && w[2] - g < d && b - w[3] < d && w[3] - b < d) }'; then
    echo cover
  else
    echo "one colour"
  fi
}

# The frame checks must be able to fail: frames made here of a known kind are told as that kind.
check_frame_kinds() {
  local background="16 16 16" made want got
  while read -r made want; do
    timeout 60 convert -size 160x90 $made "$work/kind.ppm" || failure "could not make a frame of $made"
    got=$(frame_kind "$work/kind.ppm" "$background") || got=unreadable
    [ "$got" = "${want//_/ }" ] || failure "a frame of $made is told as $got, not ${want//_/ }"
  done <<'KINDS'
xc:rgb(16,16,16) cover
xc:rgb(18,17,15) cover
xc:black black
xc:rgb(120,16,16) one_colour
xc:rgb(30,30,30) one_colour
xc:white one_colour
gradient:rgb(16,16,16)-white picture
KINDS
}
check_frame_kinds

# The page's background, as its run $1 draws it ("R G B"): the colour the window's cover must have.
background_of() {
  page_eval "$1" 'getComputedStyle(document.body).backgroundColor' |
    sed -n 's/^"rgba\{0,1\}(\([0-9]*\), \([0-9]*\), \([0-9]*\).*/\1 \2 \3/p'
}

# Kills the web process $2 of run $1's page and films the window until the page that comes in its
# place has painted: every frame must show the page's background (the cover) or the page, never black
# nor a colour of its own. Prints the seconds from the kill to the new page's paint.
kill_and_film() {
  local run=$1 victim=$2 frames painted_before
  frames=$work/$run-gap
  painted_before=$(grep -c "page painted" "$work/$run.log")
  mkdir -p "$frames"
  local started
  started=$(date +%s.%N)
  kill -KILL $victim
  # As long as the page may take under load (kill_loaded_and_film), however slow each frame is.
  local n=0 give_up=$((SECONDS + $(patient 120))) left
  painted_again() { [ "$(grep -c "page painted" "$work/$run.log")" -gt "$painted_before" ]; }
  until painted_again; do
    left=$((give_up - SECONDS))
    ((left > 0)) || failure "$run: the page did not come back"
    timeout $((left < 20 ? left : 20)) import -window "$probe_window" "$frames/$(printf %04d $n).png" 2>/dev/null || true
    n=$((n + 1))
    ((n < 400)) || failure "$run: the page did not come back"
  done
  local took
  took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  local frame kind
  for frame in "$frames"/*.png; do
    [ -s "$frame" ] || continue
    kind=$(frame_kind "$frame" "$page_background") || kind=unreadable
    case $kind in
      cover | picture) ;;
      *) failure "$run: $(basename "$frame") of the gap after the kill is $kind, not the cover" ;;
    esac
  done
  echo "$took"
}

# Kills the web process $2 of run $1's page while every core is busy, and films the window from the
# kill until the page in its place has stood for a while: every frame must show the cover (all of the
# page's background) or the page as it then stays, which must show $3; never black nor a colour of its
# own, never a screen half built. The download's figures move meanwhile, so a frame may differ from
# the last one by a little.
kill_loaded_and_film() {
  local run=$1 victim=$2 settled_text=$3 frames=$work/$1-loaded painted_before
  mkdir -p "$frames"
  painted_before=$(grep -c "page painted" "$work/$run.log")
  local load=() n
  for n in $(seq "$(nproc)"); do
    bash -c 'while :; do :; done' &
    load+=($!)
  done
  pids+=("${load[@]}")
  rm -f "$work/film-stop"
  "$film" "$probe_window" "$frames" "$work/film-stop" &
  local filming=$!
  pids+=("$filming")
  kill -KILL $victim
  painted_again() { [ "$(grep -c "page painted" "$work/$run.log")" -gt "$painted_before" ]; }
  wait_until 120 painted_again || failure "$run: the page did not come back under load"
  sleep 3
  touch "$work/film-stop"
  wait_exit "$filming" 60
  kill "${load[@]}" 2>/dev/null || true
  page_shows "$run" "$settled_text" 20 || failure "$run: the page that came back under load does not show $settled_text"
  local settled frame kind share covers=0 pages=0
  settled=$(ls "$frames"/*.ppm | tail -n 1)
  for frame in "$frames"/*.ppm; do
    kind=$(frame_kind "$frame" "$page_background") || kind=unreadable
    case $kind in
      cover)
        covers=$((covers + 1))
        continue
        ;;
      picture) ;;
      *)
        mkdir -p "$frames_dir" && cp -r "$frames" "$frames_dir/"
        failure "$run: $(basename "$frame") after the kill under load is $kind, not the cover"
        ;;
    esac
    share=$(timeout 60 compare -metric AE -fuzz 12% "$frame" "$settled" null: 2>&1 || true)
    share=$(awk -v c="${share%% *}" 'BEGIN { printf "%.5f", c / (1400 * 768) }')
    if ! awk -v s="$share" 'BEGIN { exit !(s < 0.01) }'; then
      mkdir -p "$frames_dir" && cp -r "$frames" "$frames_dir/"
      failure "$run: $(basename "$frame") after the kill under load is neither the cover nor the page as it stays ($share differs)"
    fi
    pages=$((pages + 1))
  done
  ((covers > 0)) || failure "$run: no frame of the cover was filmed under load"
  echo "$run: under load, $covers distinct frames of the cover, then $pages of the page ($(wc -l <"$frames/times") filmed)"
}

# --- the client install
start_run install KAVESK_PROBE_SESSION=rider KAVESK_PROBE_CLIENT_KEY="$client_key"
install_pid=$probe_pid
page_background=$(background_of install)
[ -n "$page_background" ] || failure "install: the page's background cannot be read"
page_shows install "УСТАНОВИТЬ" 30 || failure "install: no install sheet"
[ "$(click_button install "УСТАНОВИТЬ")" = true ] || failure "install: no install button"
percent() { page_eval "$1" "(() => { const m = document.body.innerText.match(/(\\d+)%/); return m ? Number(m[1]) : -1; })()"; }
install_running() { [ "$(percent install)" -ge 5 ]; }
wait_until 60 install_running || failure "install: no progress: $(page_text install)"
took=$(kill_and_film install "$(page_process "$install_pid")")
echo "install: the page came back $took s after the kill"
# The game is not set yet, so the install shows under the game copies sheet, as on the page that
# started it.
page_text install | grep -qF "Загрузка KAVESK_MP…" || failure "install: the page that came back does not show the install"
! page_text install | grep -qF "УСТАНОВИТЬ" || failure "install: the page that came back offers to install again"
[ "$(percent install)" -ge 5 ] || failure "install: the page that came back shows no progress"
page_shows install "KAVESK_MP успешно установлен" 180 || failure "install: the install's end was not shown"
[ "$(served "GET /client.zip")" = 1 ] || failure "install: the package was fetched more than once"
kill "$install_pid"
wait_exit "$install_pid" 30

# --- the game download
mkdir -p "$work/games"
# On a Russian desktop: the window's own style must not go through its locale.
start_run download LANG=ru_RU.UTF-8 LC_ALL=ru_RU.UTF-8 KAVESK_PROBE_SESSION=rider \
  KAVESK_PROBE_GAME_SOURCE="$game_source"
download_pid=$probe_pid
# Started as the copies sheet's "Скачать бесплатно" starts it, without its folder dialog.
page_eval download "window.__KAVESK__.invoke('game_download', { dir: '$work/games/RedDeadRedemption2' }).then((r) => { window.firstAnswer = r; }); 1" >/dev/null
downloading() { [ "$(served "GET /bucket/game/x64/data.rpf")" -ge 1 ]; }
wait_until 30 downloading || failure "download: the game download did not start: $(page_eval download 'window.firstAnswer')"
sleep 2
took=$(kill_and_film download "$(page_process "$download_pid")")
echo "download: the page came back $took s after the kill"
page_shows download "Загрузка Red Dead Redemption 2" 20 || failure "download: the page that came back does not show the download"
bar_shown() { [ "$(page_eval download "!!document.querySelector('[role=progressbar][aria-label=\"Загрузка игры\"]')")" = true ]; }
wait_until 10 bar_shown || failure "download: no progress bar on the page that came back: $(page_text download)"
[ "$(click_button download "Пауза")" = true ] || failure "download: no Пауза on the page that came back"
page_shows download "Загрузка на паузе. Файлы сохранены." 30 || failure "download: the pause did not reach the page"
[ "$(click_button download "Продолжить")" = true ] || failure "download: no Продолжить after the pause"
page_shows download "Пауза" 20 || failure "download: the download did not continue"
sleep 2
kill_loaded_and_film download "$(page_process "$download_pid")" "Загрузка Red Dead Redemption 2"
page_shows download "Игра скачана. Выберите копию для запуска." 90 ||
  failure "download: the download's end was not shown: $(page_text download)"
kill "$download_pid"
wait_exit "$download_pid" 30

# --- the registration's captcha
start_run captcha
captcha_pid=$probe_pid
page_pid=$(page_process "$captcha_pid")
[ "$(click_button captcha "Регистрация")" = true ] || failure "captcha: no registration tab"
fill="(() => { const set = (name, value) => { const f = document.querySelectorAll('form input')[name];
  f.value = value; f.dispatchEvent(new Event('input', { bubbles: true })); };
  set(0, 'rider42'); set(1, 'rider@example.org'); set(2, 'Secret-pass-42'); set(3, 'Secret-pass-42'); return true; })()"
page_eval captcha "$(tr '\n' ' ' <<<"$fill")" >/dev/null
[ "$(click_button captcha "Создать аккаунт")" = true ] || failure "captcha: no Создать аккаунт"
views_up() { page_eval captcha '!views' | grep -q captcha-; }
wait_until 30 views_up || failure "captcha: the captcha view did not come up"
took=$(kill_and_film captcha "$page_pid")
echo "captcha: the page came back $took s after the kill"
[ "$(page_eval captcha '!views')" = "[]" ] || failure "captcha: a child view outlived its page"
sleep 2
[ "$(served "POST /api/auth/register")" = 0 ] || failure "captcha: a registration was sent for a page that is gone"
signing_in=$(page_eval captcha "!!document.querySelector('input[autocomplete=current-password]')")
[ "$signing_in" = true ] || failure "captcha: the page that came back shows no sign-in form"
kill "$captcha_pid"
wait_exit "$captcha_pid" 30

# --- the launcher itself ends during work, as an abort in the window's library ends it
# The client install: the next install starts anew, and the cut one's staging folder goes with it. A
# home of its own, where no client is installed yet.
cut_home=$work/cut-home
mkdir -p "$cut_home"
cut_env=(HOME="$cut_home" XDG_CONFIG_HOME="$cut_home/.config" XDG_DATA_HOME="$cut_home/.local/share"
  XDG_CACHE_HOME="$cut_home/.cache")
data_home=$cut_home/.local/share
own_leftovers() { find "$data_home" -maxdepth 1 \( -name 'KAVESK_MP.staging-*' -o -name 'KAVESK_MP.backup-*' \) -printf '%f\n'; }
start_run cut-install "${cut_env[@]}" KAVESK_PROBE_SESSION=rider KAVESK_PROBE_CLIENT_KEY="$client_key"
cut_pid=$probe_pid
page_shows cut-install "УСТАНОВИТЬ" 30 || failure "cut-install: no install sheet"
[ "$(click_button cut-install "УСТАНОВИТЬ")" = true ] || failure "cut-install: no install button"
cut_running() { [ "$(percent cut-install)" -ge 5 ]; }
wait_until 60 cut_running || failure "cut-install: no progress: $(page_text cut-install)"
[ -n "$(own_leftovers)" ] || failure "cut-install: no staging folder while the install runs"
kill -ABRT "$cut_pid"
wait_exit "$cut_pid" 30
start_run reinstall "${cut_env[@]}" KAVESK_PROBE_SESSION=rider KAVESK_PROBE_CLIENT_KEY="$client_key"
reinstall_pid=$probe_pid
page_shows reinstall "УСТАНОВИТЬ" 30 || failure "reinstall: no install sheet after the cut install"
[ "$(click_button reinstall "УСТАНОВИТЬ")" = true ] || failure "reinstall: no install button"
page_shows reinstall "KAVESK_MP успешно установлен" 180 || failure "reinstall: the install did not end: $(page_text reinstall)"
[ -z "$(own_leftovers)" ] || failure "reinstall: left behind beside the client folder: $(own_leftovers)"
[ -f "$data_home/KAVESK_MP/KAVESK_MP.exe" ] || failure "reinstall: the client is not installed"
kill "$reinstall_pid"
wait_exit "$reinstall_pid" 30

# The game download: started again, it asks the mirror only for what its part file lacks, and ends with
# every file as served and nothing of the cut run left beside the game.
cut_games=$cut_home/games
mkdir -p "$cut_games"
start_run cut-download "${cut_env[@]}" KAVESK_PROBE_SESSION=rider KAVESK_PROBE_GAME_SOURCE="$cut_source"
cut_pid=$probe_pid
download_cut() {
  page_eval "$1" "window.__KAVESK__.invoke('game_download', { dir: '$cut_games/RedDeadRedemption2' }).then((r) => { window.firstAnswer = r; }); 1" >/dev/null
}
download_cut cut-download
cut_size=$(stat -c %s "$site/cut/x64/data.rpf")
# The download fills a work folder beside the game's and gives it the game's name only at its end,
# so the part file is looked for in the whole folder.
part_len() { find "$cut_games" -name 'data.rpf.kavesk-part' -printf '%s\n' | head -n 1; }
part_started() { local n; n=$(part_len); [ -n "$n" ] && [ "$n" -gt 0 ]; }
wait_until 30 part_started || failure "cut-download: no part file got bytes: $(page_eval cut-download 'window.firstAnswer')"
kill -ABRT "$cut_pid"
wait_exit "$cut_pid" 30
had=$(part_len)
asked_before=$(wc -l <"$site/requests.log")
((had > 0 && had < cut_size)) || failure "cut-download: the cut did not land in the file's middle ($had of $cut_size bytes)"
start_run redownload "${cut_env[@]}" KAVESK_PROBE_SESSION=rider KAVESK_PROBE_GAME_SOURCE="$cut_source"
redownload_pid=$probe_pid
download_cut redownload
downloaded() { [ "$(page_eval redownload 'window.firstAnswer?.ok === true && window.firstAnswer.gamePath')" = "\"$cut_games/RedDeadRedemption2\"" ]; }
wait_until 60 downloaded || failure "redownload: the download did not end: $(page_eval redownload 'window.firstAnswer')"
# The first request for the file after the cut asks only for what its part file lacks.
resumed_from=$(tail -n +$((asked_before + 1)) "$site/requests.log" | grep -m1 '^GET /bucket/cut/x64/data.rpf' |
  sed -n 's|.* bytes=\([0-9]*\)-.*|\1|p' || true)
[ -n "$resumed_from" ] && ((resumed_from >= had)) ||
  failure "redownload: the download did not go on from the $had bytes it had (asked from ${resumed_from:-the start})"
for file in x64/data.rpf RDR2.exe; do
  cmp -s "$site/cut/$file" "$cut_games/RedDeadRedemption2/$file" || failure "redownload: $file is not as served"
done
# Beside the game folder nothing, and in it only the listed files and the download's own marker.
leftovers=$(find "$cut_games" -mindepth 1 -maxdepth 1 ! -name RedDeadRedemption2 -printf '%f\n'
  find "$cut_games/RedDeadRedemption2" -type f ! -path '*/x64/data.rpf' ! -path '*/RDR2.exe' ! -name .kavesk-download)
[ -z "$leftovers" ] || failure "redownload: left behind: $leftovers"
kill "$redownload_pid"
wait_exit "$redownload_pid" 30

# --- the window's own process ends as an abort in its web library ends it (the signal of abort()):
# the work does not end with it. A new window comes up, takes the running work over and shows it with
# its controls and its end: the game download's bytes keep flowing with no new request from a file's
# start, and the client install is not started again. A home of its own, where no client is installed.
lost_home=$work/lost-home
mkdir -p "$lost_home/games"
lost_env=(HOME="$lost_home" XDG_CONFIG_HOME="$lost_home/.config" XDG_DATA_HOME="$lost_home/.local/share"
  XDG_CACHE_HOME="$lost_home/.cache")
# Aborts the window's process of run $1 and waits until a window in its place has painted its page.
abort_window() {
  local run=$1 launcher=$probe_pid victim painted_before
  victim=$(window_of "$launcher")
  [ -n "$victim" ] || failure "$run: no window process below the launcher"
  painted_before=$(grep -c "page painted" "$work/$run.log")
  kill -ABRT "$victim"
  painted_again() { [ "$(grep -c "page painted" "$work/$run.log")" -gt "$painted_before" ]; }
  wait_until 120 painted_again || failure "$run: no window came back after its process ended"
  kill -0 "$launcher" 2>/dev/null || failure "$run: the launcher ended with its window"
  local now
  now=$(window_of "$launcher")
  [ -n "$now" ] && [ "$now" != "$victim" ] || failure "$run: the page came back without a new window process"
  wait_until 30 window_shown || failure "$run: the new window is not shown"
  probe_window=$(visible_window)
}

start_run lost-install "${lost_env[@]}" KAVESK_PROBE_SESSION=rider KAVESK_PROBE_CLIENT_KEY="$client_key"
zips_before=$(served "GET /client.zip")
page_shows lost-install "УСТАНОВИТЬ" 30 || failure "lost-install: no install sheet"
[ "$(click_button lost-install "УСТАНОВИТЬ")" = true ] || failure "lost-install: no install button"
lost_running() { [ "$(percent lost-install)" -ge 5 ]; }
wait_until 60 lost_running || failure "lost-install: no progress: $(page_text lost-install)"
abort_window lost-install
page_shows lost-install "Загрузка KAVESK_MP…" 20 || failure "lost-install: the new window does not show the install"
! page_text lost-install | grep -qF "УСТАНОВИТЬ" || failure "lost-install: the new window offers to install again"
[ "$(percent lost-install)" -ge 5 ] || failure "lost-install: the new window shows no progress"
page_shows lost-install "KAVESK_MP успешно установлен" 180 || failure "lost-install: the install's end was not shown"
[ "$(served "GET /client.zip")" = $((zips_before + 1)) ] || failure "lost-install: the install started again"
kill "$probe_pid"
wait_exit "$probe_pid" 30

start_run lost-download "${lost_env[@]}" KAVESK_PROBE_SESSION=rider KAVESK_PROBE_GAME_SOURCE="$game_source"
lost_games=$lost_home/games
page_eval lost-download "window.__KAVESK__.invoke('game_download', { dir: '$lost_games/RedDeadRedemption2' }).then((r) => { window.firstAnswer = r; }); 1" >/dev/null
lost_part() { find "$lost_games" -name 'data.rpf.kavesk-part' -printf '%s\n' | head -n 1; }
lost_started() { local n; n=$(lost_part); [ -n "$n" ] && [ "$n" -gt 0 ]; }
wait_until 30 lost_started || failure "lost-download: no part file got bytes: $(page_eval lost-download 'window.firstAnswer')"
sleep 1
asked_before=$(wc -l <"$site/requests.log")
had=$(lost_part)
abort_window lost-download
grown() { [ "$(lost_part)" -gt "$had" ]; }
wait_until 20 grown || failure "lost-download: the part file stopped at $had bytes with the window"
page_shows lost-download "Загрузка Red Dead Redemption 2" 20 || failure "lost-download: the new window does not show the download"
lost_bar() { [ "$(page_eval lost-download "!!document.querySelector('[role=progressbar][aria-label=\"Загрузка игры\"]')")" = true ]; }
wait_until 10 lost_bar || failure "lost-download: no progress bar in the new window: $(page_text lost-download)"
page_shows lost-download "Пауза" 10 || failure "lost-download: no Пауза in the new window"
page_shows lost-download "Игра скачана. Выберите копию для запуска." 120 ||
  failure "lost-download: the download's end was not shown: $(page_text lost-download)"
# No request for the file after the window's end asks for it from its start.
from_start=$(tail -n +$((asked_before + 1)) "$site/requests.log" | grep '^GET /bucket/game/x64/data.rpf' |
  grep -v ' bytes=[1-9]' || true)
[ -z "$from_start" ] || failure "lost-download: the file was asked for from its start again: $from_start"
cmp -s "$site/game/x64/data.rpf" "$lost_games/RedDeadRedemption2/x64/data.rpf" ||
  failure "lost-download: the file is not as served"
kill "$probe_pid"
wait_exit "$probe_pid" 30

# --- every way the window is lost goes down one road in the work, while a game download goes on and its
# part file grows throughout. The page's web process killed three times within a minute brings the
# work's box, whose Enter brings a new window showing the download's progress; the window's process
# stopped is replaced within the work's deadline; the X server killed leaves the download running with
# the work near idle, and a start on a new X server of another number brings the running launcher's
# window there with the download; that X server killed too, the download runs to its end and the
# launcher, left with nothing to do and no display, ends, and a start on a third X server shows the
# download's end. Every X server is the test's own, on a number it took. A home of its own.
road_home=$work/road-home
road_games=$road_home/games
mkdir -p "$road_games"
road_env=(HOME="$road_home" XDG_CONFIG_HOME="$road_home/.config" XDG_DATA_HOME="$road_home/.local/share"
  XDG_CACHE_HOME="$road_home/.cache")
start_run road "${road_env[@]}" KAVESK_PROBE_SESSION=rider KAVESK_PROBE_GAME_SOURCE="$long_source"
road_pid=$probe_pid
page_eval road "window.__KAVESK__.invoke('game_download', { dir: '$road_games/RedDeadRedemption2' }).then((r) => { window.firstAnswer = r; }); 1" >/dev/null
road_part() { find "$road_games" -name 'data.rpf.kavesk-part' -printf '%s\n' | head -n 1; }
road_had=0
# The part file has grown since this last looked.
road_grows() {
  local now
  now=$(road_part)
  [ -n "$now" ] && ((now > road_had)) || return 1
  road_had=$now
}
wait_until 30 road_grows || failure "road: no part file got bytes: $(page_eval road 'window.firstAnswer')"
road_painted=0
painted_here() { [ "$(grep -c "page painted" "$work/road.log")" -gt "$road_painted" ]; }
# The window of run road shows the download with its bar, and the bytes still flow.
road_shows_download() {
  wait_until 30 window_shown || failure "road: $1: the window is not shown"
  probe_window=$(visible_window)
  page_shows road "Загрузка Red Dead Redemption 2" 20 || failure "road: $1: the window does not show the download"
  road_bar() { [ "$(page_eval road "!!document.querySelector('[role=progressbar][aria-label=\"Загрузка игры\"]')")" = true ]; }
  wait_until 10 road_bar || failure "road: $1: no progress bar: $(page_text road)"
  wait_until 20 road_grows || failure "road: $1: the part file stopped at $road_had bytes"
}
road_started=$SECONDS
for n in 1 2 3; do
  victim=$(page_process "$road_pid")
  [ -n "$victim" ] || failure "road: no web process of the page ($n)"
  road_painted=$(grep -c "page painted" "$work/road.log")
  kill -KILL $victim
  ((n == 3)) || wait_until 60 painted_here || failure "road: the page did not come back after its end $n"
  wait_until 20 road_grows || failure "road: the part file stopped at $road_had bytes with the page's end $n"
done
((SECONDS - road_started < 60)) || failure "road: the page's three ends took more than a minute"
wait_until 60 lost_box_shown || failure "road: no box after three ends of the page"
kill -0 "$road_pid" 2>/dev/null || failure "road: the launcher ended with its page"
wait_until 20 road_grows || failure "road: the part file stopped at $road_had bytes under the box"
road_painted=$(grep -c "page painted" "$work/road.log")
timeout 5 xdotool windowfocus --sync "$(lost_box)" key Return
wait_until 120 painted_here || failure "road: Enter on the box brought no window"
kill -0 "$road_pid" 2>/dev/null || failure "road: the launcher ended on the box's Enter"
road_shows_download "after the box"

# The window's process stops (as a hung one does): the work ends it and a new one takes its place.
stopped=$(window_of "$road_pid")
[ -n "$stopped" ] || failure "road: no window process below the launcher"
road_painted=$(grep -c "page painted" "$work/road.log")
stopped_at=$SECONDS
kill -STOP "$stopped"
wait_until 90 painted_here || failure "road: no window came in place of the stopped one"
echo "road: a new window painted $((SECONDS - stopped_at)) s after the window's process stopped"
[ -z "$(ps -o stat= -p "$stopped" 2>/dev/null)" ] || failure "road: the stopped window's process was left behind"
road_shows_download "after the stopped window"

# A start from a terminal that kept the name of a display with no server behind it (a tmux pane, an ssh
# session) while the download runs: it says the window could not be shown there, and 25 s later the
# same window still shows the download on the player's display, no new page came, and the bytes flow.
kept_window=$(window_of "$road_pid")
road_painted=$(grep -c "page painted" "$work/road.log")
stale=$(env "${road_env[@]}" DISPLAY=:65000 WAYLAND_DISPLAY= timeout "$(patient 90)" "$page_probe" \
  >"$work/road-stale.log" 2>&1; echo $?)
[ "$stale" = 0 ] || failure "road: a start on a display with no server exited with $stale"
grep -qx "Окно лаунчера KAVESK не удалось показать на экране :65000: оно осталось на экране $DISPLAY." \
  "$work/road-stale.log" || failure "road: a start on a display with no server did not say so: $(cat "$work/road-stale.log")"
sleep 25
kill -0 "$road_pid" 2>/dev/null || failure "road: the launcher ended after a start on a display with no server"
[ "$(window_of "$road_pid")" = "$kept_window" ] || failure "road: a start on a display with no server took the window"
painted_here && failure "road: a start on a display with no server brought a new page"
road_shows_download "after a start on a display with no server"

# The X server ends: the window with it, and no new one nor the box can be shown.
size=$(stat -c %s "$site/long/x64/data.rpf")
(($(road_part) < size - 16 * 256 * 1024)) || failure "road: too little of the download was left to lose the X server in"
kill_x
# The window's end and the tries that follow at once.
sleep 4
kill -0 "$road_pid" 2>/dev/null || failure "road: the launcher ended with its X server"
# The work's own CPU time over a few seconds (utime and stime, in ticks), as a share of one core.
cpu_ticks() { cut -d')' -f2 "/proc/$road_pid/stat" | awk '{ print $12 + $13 }'; }
ticks=$(cpu_ticks)
since=$(date +%s.%N)
sleep 5
share=$(awk -v a="$ticks" -v b="$(cpu_ticks)" -v hz="$(getconf CLK_TCK)" -v t0="$since" -v t1="$(date +%s.%N)" \
  'BEGIN { printf "%.3f", (b - a) / hz / (t1 - t0) }')
echo "road: without an X server the work used $share of a core"
awk -v s="$share" 'BEGIN { exit !(s < 0.10) }' || failure "road: without an X server the work is busy ($share of a core)"
wait_until 20 road_grows || failure "road: the part file stopped at $road_had bytes with the X server"

# The player logs in again and the display comes back on another number: a start there brings the
# running launcher's window to it at once, with the download's progress.
first_display=$DISPLAY
start_x
export DISPLAY=$x_display
[ "$DISPLAY" != "$first_display" ] || failure "road: the new X server took the number of the one that ended"
road_painted=$(grep -c "page painted" "$work/road.log")
asked_at=$SECONDS
second=$(env "${road_env[@]}" timeout "$(patient 90)" "$page_probe" >"$work/road-second.log" 2>&1; echo $?)
[ "$second" = 0 ] || failure "road: the second start exited with $second"
grep -qx "Окно лаунчера KAVESK показано на экране $DISPLAY." "$work/road-second.log" ||
  failure "road: the second start did not say the window came: $(cat "$work/road-second.log")"
wait_until 30 painted_here || failure "road: the second start on $DISPLAY brought no window of the running launcher"
wait_until 30 window_shown || failure "road: the window on $DISPLAY is not shown"
echo "road: the window came to the new display $((SECONDS - asked_at)) s after the start there"
((SECONDS - asked_at <= 30)) || failure "road: the window took more than 30 s to come to the new display"
own_x_server || failure "road: the X server at $DISPLAY is not the test's own"
road_shows_download "on the new display"

# That display goes as well while the download runs: the download runs to its end, and then the
# launcher, which can show nothing and holds no work, ends, keeping the end no page has shown.
(($(road_part) < size - 4 * 256 * 1024)) || failure "road: too little of the download was left to lose the second X server in"
kill_x
road_done() { [ -z "$(road_part)" ] && cmp -s "$site/long/x64/data.rpf" "$road_games/RedDeadRedemption2/x64/data.rpf"; }
wait_until 180 road_done || failure "road: the download did not end without an X server (part file at $(road_part) bytes)"
done_at=$SECONDS
wait_exit "$road_pid" 130 as_asserted
echo "road: the launcher ended $((SECONDS - done_at)) s after the download's end, with $code"
[ "$code" = 101 ] || failure "road: the launcher with no display and no work did not end (or ended with $code)"
# A new display and a start there: a launcher of its own shows the end the one before could not.
start_x
export DISPLAY=$x_display
start_run road-next "${road_env[@]}" KAVESK_PROBE_SESSION=rider
page_shows road-next "Игра скачана. Выберите копию для запуска." 30 ||
  failure "road: the next start does not show the download's end: $(page_text road-next)"
kill "$probe_pid"
wait_exit "$probe_pid" 30

# --- nothing running when the X server ends (signed out, nothing started), with the launcher's own
# background work as it runs for a player: the launcher, which can show no window and has nothing to
# do, ends.
start_x
export DISPLAY=$x_display
idle_home=$work/idle-home
mkdir -p "$idle_home"
unset KAVESK_PROBE_NO_BACKGROUND
start_run idle HOME="$idle_home" XDG_CONFIG_HOME="$idle_home/.config" XDG_DATA_HOME="$idle_home/.local/share" \
  XDG_CACHE_HOME="$idle_home/.cache"
export KAVESK_PROBE_NO_BACKGROUND=1
idle_pid=$probe_pid
kill_x
lost_at=$SECONDS
wait_exit "$idle_pid" 125 as_asserted
echo "idle: the launcher ended $((SECONDS - lost_at)) s after its X server, with $code"
[ "$code" = 101 ] || failure "idle: the launcher with no display and nothing to do did not end within 2 minutes (or ended with $code)"

echo "work test passed"
