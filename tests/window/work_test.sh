#!/usr/bin/env bash
# Work that outlives its page, with the real page in the test build, under an X server of its own:
#   work_test.sh PAGE_PROBE_LAUNCHER
# The page's web process is killed while the client installs, while the game downloads and while the
# registration's captcha is open. The page that loads in its place shows the install's sheet and
# progress and then its "успешно установлен"; the download's view with its bar, a "Пауза" that pauses,
# and then the download's end; and no captcha view, with no registration sent. Between the kill and
# the new page the window shows the page's background, never black. A local server on 127.0.0.1 plays
# the client's download host, the game's mirror and the account site (work_server.py). The test reads
# and drives the page through the test build's script hook.
set -euo pipefail

page_probe=$1
source "$(dirname "$0")/lib.sh"
start_display
export KAVESK_PROBE_NO_BACKGROUND=1

# --- the servers' files: a signed client build and a game, both large enough to take a while
site=$work/site
mkdir -p "$site/game" "$work/keys"
python3 - "$site" <<'PY'
import hashlib, json, os, sys, zipfile
site = sys.argv[1]
required = ["KAVESK_MP.exe", "components.json", "legitimacy.dll", "sticky.dll", "bin/libcef.dll", "citizen/ui.zip"]
with zipfile.ZipFile(os.path.join(site, "client.zip"), "w", zipfile.ZIP_STORED) as z:
    for name in required:
        z.writestr(name, "content of " + name)
    z.writestr("citizen/common/data.rpf", os.urandom(6 * 1024 * 1024))
package = open(os.path.join(site, "client.zip"), "rb").read()
with open(os.path.join(site, "client.json"), "w") as f:
    json.dump({"build": 9, "package": "client.zip", "sha256": hashlib.sha256(package).hexdigest()}, f)
files = {"x64/data.rpf": os.urandom(4 * 1024 * 1024), "RDR2.exe": b"MZ" + os.urandom(2000)}
etags = {}
listed = []
for n, (path, data) in enumerate(files.items()):
    os.makedirs(os.path.dirname(os.path.join(site, "game", path)), exist_ok=True)
    open(os.path.join(site, "game", path), "wb").write(data)
    etags[path] = f"{n + 1:032x}"
    listed.append({"path": path, "size": len(data), "etag": etags[path]})
json.dump(etags, open(os.path.join(site, "game", "etags.json"), "w"))
json.dump(listed, open(os.path.join(site, "game-list.json"), "w"))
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
game_source=$(python3 -c 'import json,sys; print(json.dumps({"base": sys.argv[1], "list": open(sys.argv[2]).read()}))' \
  "$server/bucket/game/" "$site/game-list.json")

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

# Kills the web process $2 of run $1's page and films the window until the page that comes in its
# place has painted: every frame must show the page's background or the page, never black. Prints the
# seconds from the kill to the new page's paint.
kill_and_film() {
  local run=$1 victim=$2 frames painted_before
  frames=$work/$run-gap
  painted_before=$(grep -c "page painted" "$work/$run.log")
  mkdir -p "$frames"
  local started
  started=$(date +%s.%N)
  kill -KILL $victim
  local n=0
  painted_again() { [ "$(grep -c "page painted" "$work/$run.log")" -gt "$painted_before" ]; }
  until painted_again; do
    timeout 20 import -window "$probe_window" "$frames/$(printf %04d $n).png" 2>/dev/null || true
    n=$((n + 1))
    ((n < 400)) || failure "$run: the page did not come back"
  done
  local took
  took=$(awk -v a="$started" -v b="$(date +%s.%N)" 'BEGIN { printf "%.2f", b - a }')
  local frame mean
  for frame in "$frames"/*.png; do
    [ -s "$frame" ] || continue
    mean=$(convert "$frame" -format '%[fx:mean]' info:)
    awk -v m="$mean" 'BEGIN { exit !(m < 0.03) }' &&
      failure "$run: $(basename "$frame") of the gap after the kill is black (mean $mean)"
  done
  echo "$took"
}

# --- the client install
start_run install KAVESK_PROBE_SESSION=rider KAVESK_PROBE_CLIENT_KEY="$client_key"
install_pid=$probe_pid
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
page_shows install "KAVESK_MP успешно установлен" 90 || failure "install: the install's end was not shown"
[ "$(served "GET /client.zip")" = 1 ] || failure "install: the package was fetched more than once"
kill "$install_pid"
wait_exit "$install_pid" 30

# --- the game download
mkdir -p "$work/games"
start_run download KAVESK_PROBE_SESSION=rider KAVESK_PROBE_GAME_SOURCE="$game_source"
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
took=$(kill_and_film download "$(page_process "$download_pid")")
echo "download: the page came back $took s after the second kill"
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

echo "work test passed"
