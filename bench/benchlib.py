"""What the window benchmarks share: the release launcher, a small C program built beside it, an X server
and a fresh home per start, and ending a program with everything it started."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
LAUNCHER = Path(os.environ.get("LAUNCHER", ROOT / "build/release/src/shell/gtk/kavesk-launcher"))
PAGE = ROOT / "ui/dist"


def build_launcher():
    # The launcher's window is a program of its own beside it.
    window = LAUNCHER.with_name(LAUNCHER.name + "-window")
    if not LAUNCHER.exists() or not window.exists() or not (PAGE / "index.html").exists():
        subprocess.run([str(ROOT / "scripts/build"), "release"], check=True)


def build_c_program(source, *modules):
    """Builds bench/SOURCE into build/bench/ when it is missing or older than its source."""
    source = ROOT / "bench" / source
    program = ROOT / "build/bench" / source.stem
    if not program.exists() or program.stat().st_mtime < source.stat().st_mtime:
        program.parent.mkdir(parents=True, exist_ok=True)
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", *modules],
                               check=True, capture_output=True, text=True).stdout.split()
        subprocess.run(["cc", "-O2", str(source), "-o", str(program), *flags], check=True)
    return program


def start_x_server():
    for n in range(150, 250):
        if not Path(f"/tmp/.X{n}-lock").exists() and not Path(f"/tmp/.X11-unix/X{n}").exists():
            server = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1600x900x24", "-nolisten", "tcp"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                if subprocess.run(["xdpyinfo", "-display", f":{n}"], capture_output=True).returncode == 0:
                    return server, f":{n}"
                time.sleep(0.1)
            server.kill()
            break
    sys.exit("no X server could be started")


def stop_x_server(server):
    server.kill()
    server.wait()


def fresh_home():
    home = Path(tempfile.mkdtemp(prefix="kavesk-bench-"))
    (home / "run").mkdir(mode=0o700)
    return home


def program_env(display, home):
    """The environment of a program under test: its own display and home, nothing of the machine's user."""
    env = {k: v for k, v in os.environ.items() if k != "DBUS_SESSION_BUS_ADDRESS"}
    env.update(DISPLAY=display, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
               XDG_DATA_HOME=str(home / ".local/share"), XDG_CACHE_HOME=str(home / ".cache"),
               XDG_RUNTIME_DIR=str(home / "run"), GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1",
               KAVESK_SHELL_TRACE="1",
               # The launcher's background client update stays on this machine.
               KAVESK_CLIENT_MANIFEST_URL="http://127.0.0.1:9/client.json",
               KAVESK_CLIENT_SIGNATURE_URL="http://127.0.0.1:9/client.json.sig",
               KAVESK_CLIENT_PACKAGE_URL="http://127.0.0.1:9/client.zip")
    return env


def wait_for_line(process, marker, limit_seconds):
    """Reads the program's error output until a line holds `marker`; gives the time.monotonic() then."""
    deadline = time.monotonic() + limit_seconds
    seen = []
    os.set_blocking(process.stderr.fileno(), True)
    while time.monotonic() < deadline:
        line = process.stderr.readline()
        if not line:
            break
        seen.append(line)
        if marker in line:
            return time.monotonic()
    raise RuntimeError(f"no line with {marker!r} within {limit_seconds} s; the program wrote:\n"
                       + "".join(seen[-20:]))


def drain(process):
    """Keeps reading the program's output so that it never blocks on a full pipe; gives the reader."""
    return subprocess.Popen(["cat"], stdin=process.stderr, stdout=subprocess.DEVNULL)


def descendants(pid):
    children = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        children.setdefault(int(fields[1]), []).append(int(entry.name))
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        found.append(p)
        todo.extend(children.get(p, []))
    return found


def end_tree(process):
    for pid in descendants(process.pid):
        try:
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    process.wait()


def remove_home(home):
    shutil.rmtree(home, ignore_errors=True)
