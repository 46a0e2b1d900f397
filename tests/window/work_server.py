#!/usr/bin/env python3
"""The world the launcher's running work talks to, on 127.0.0.1, for the window test of work that
outlives its page:  work_server.py DIR
DIR holds what it serves (client.json, client.json.sig, client.zip, and each game's files as
GAME/<path> with GAME/etags.json, served under /bucket/GAME/)
and gets `port` once it listens and `requests.log` (method and path, and the range asked for, one a
line). The client package and the game files go out slowly, so that a page can end while they
download. Also the account site: registration open with a captcha, whose page the captcha view
shows."""
import http.server
import json
import os
import re
import sys
import threading
import time

root = sys.argv[1]
log_lock = threading.Lock()
RATE = 256 * 1024  # bytes a second for the slow files
CAPTCHA_PAGE = (b"<!doctype html><title>captcha</title><body style='background:#3a6'>"
                b"<a id=done href='/launcher-captcha/done#token=tok'>done</a></body>")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def note(self):
        with log_lock, open(os.path.join(root, "requests.log"), "a") as log:
            wanted = self.headers.get("Range")
            log.write(f"{self.command} {self.path}" + (f" {wanted}" if wanted else "") + "\n")

    def send(self, status, body, kind="application/json", headers=()):
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def send_slowly(self, data, etag=None):
        start, end = 0, len(data)
        status = 200
        headers = [("Accept-Ranges", "bytes")]
        if etag:
            headers.append(("ETag", f'"{etag}"'))
        wanted = re.match(r"bytes=(\d+)-(\d*)$", self.headers.get("Range", ""))
        if wanted:
            start = int(wanted.group(1))
            if wanted.group(2):
                end = int(wanted.group(2)) + 1
            status = 206
            headers.append(("Content-Range", f"bytes {start}-{end - 1}/{len(data)}"))
        self.send_response(status)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(end - start))
        for name, value in headers:
            self.send_header(name, value)
        self.end_headers()
        if self.command == "HEAD":
            return
        chunk = RATE // 10
        try:
            for at in range(start, end, chunk):
                self.wfile.write(data[at:min(end, at + chunk)])
                self.wfile.flush()
                time.sleep(0.1)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def file(self, name):
        with open(os.path.join(root, name), "rb") as f:
            return f.read()

    def do_GET(self):
        self.note()
        path = self.path.split("?")[0]
        if path == "/api/auth/config":
            return self.send(200, b'{"registrationEnabled":true,"captchaSiteKey":"site-key"}')
        if path == "/launcher-captcha.html":
            return self.send(200, CAPTCHA_PAGE, "text/html")
        if path in ("/client.json", "/client.json.sig"):
            return self.send(200, self.file(path[1:]), "text/plain")
        if path == "/client.zip":
            return self.send_slowly(self.file("client.zip"))
        served = re.match(r"/bucket/(\w+)/(.+)$", path)
        if served:
            game, name = served.groups()
            etags = json.loads(self.file(game + "/etags.json")) if os.path.isdir(os.path.join(root, game)) else {}
            if name in etags:
                return self.send_slowly(self.file(game + "/" + name), etags[name])
        self.send(404, b"{}")

    do_HEAD = do_GET

    def do_POST(self):
        self.note()
        length = int(self.headers.get("Content-Length", "0"))
        self.rfile.read(length)
        self.send(200, b"{}")


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
with open(os.path.join(root, "port.tmp"), "w") as f:
    f.write(str(server.server_address[1]))
os.rename(os.path.join(root, "port.tmp"), os.path.join(root, "port"))
server.serve_forever()
