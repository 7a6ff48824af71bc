#!/usr/bin/env python3
"""The server tried from outside: malformed requests, an idle-connection flood,
kill -9 during a scan and favourite writes, and a full disk. Each phase prints
its figures; the exit status is 1 when any phase finds a fault.

Usage: robustness.py BINARY PHASE [ARGS]   (phases: fuzz, flood, kill, disk)
"""
import json
import os
import random
import re
import resource
import shutil
import signal
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import urllib.request

BINARY = sys.argv[1]


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


class Server:
    def __init__(self, state, roots=(), descriptor_limit=None):
        self.state = state
        self.port = free_port()
        self.log_path = os.path.join(os.path.dirname(state), f"server-{self.port}.log")
        arguments = [BINARY, "--state", state, "--listen", f"127.0.0.1:{self.port}"]
        for root in roots:
            arguments += ["--root", root]

        def limit():
            if descriptor_limit:
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (descriptor_limit, hard))

        self.log = open(self.log_path, "w")
        self.process = subprocess.Popen(arguments, stdout=subprocess.PIPE, stderr=self.log,
                                        preexec_fn=limit, text=True)
        line = self.process.stdout.readline()
        if "listening" not in line:
            raise RuntimeError(f"server did not start: {line}{self.stderr()}")
        with open(os.path.join(state, "config.json")) as config:
            self.password = json.load(config)["password"]
        self.cookie = None

    def stderr(self):
        with open(self.log_path) as log:
            return log.read()

    def request(self, method, path, body=None, timeout=10):
        headers = {"Content-Type": "application/json"}
        if self.cookie:
            headers["Cookie"] = self.cookie
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data,
                                         headers=headers, method=method)
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                return answer.status, answer.read(), answer.headers
        except urllib.error.HTTPError as error:
            return error.code, error.read(), error.headers

    def login(self):
        status, _, headers = self.request("POST", "/api/login", {"password": self.password})
        if status != 200:
            raise RuntimeError(f"login answered {status}")
        self.cookie = headers["set-cookie"].split(";")[0]

    def peak_memory_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            return int(re.search(r"VmHWM:\s+(\d+)", status.read()).group(1))

    def alive(self):
        return self.process.poll() is None

    def stop(self, sig=signal.SIGTERM):
        if self.alive():
            self.process.send_signal(sig)
        try:
            return self.process.wait(timeout=30)
        finally:
            self.log.close()


def sanitizer_report(text):
    return "AddressSanitizer" in text or "runtime error:" in text or "LeakSanitizer" in text


# ---- malformed requests ------------------------------------------------------

SEEDS = [
    b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vorlin_session=x\r\n\r\n",
    b"POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n{\"password\":\"a\"}",
    b"POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"a\"\r\n0\r\nX-Trailer: y\r\n\r\n",
    b"GET /api/stream/abc?quality=mobile HTTP/1.1\r\nHost: x\r\nRange: bytes=0-1\r\n\r\n",
    b"GET /api/art/%ff%fe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
    b"POST /api/tracks/x/favorite HTTP/1.1\r\nHost: x\r\nOrigin: http://evil\r\nContent-Length: 2\r\n\r\n{}",
]


def mutate(seed, chooser):
    data = bytearray(seed)
    for _ in range(chooser.randint(1, 4)):
        kind = chooser.randrange(7)
        position = chooser.randrange(len(data) + 1)
        if kind == 0 and data:
            data[min(position, len(data) - 1)] = chooser.randrange(256)
        elif kind == 1:
            del data[position:position + chooser.randint(1, 8)]
        elif kind == 2:
            data[position:position] = bytes(chooser.randrange(256) for _ in range(chooser.randint(1, 16)))
        elif kind == 3:
            data[position:position] = b"\r\n"
        elif kind == 4:
            data[position:position] = b"A" * chooser.choice([100, 20000, 70000])
        elif kind == 5:
            data[position:position] = b"\r\nTransfer-Encoding: chunked\r\n"
        else:
            data += b"0\r\nX-T: " + b"t" * chooser.choice([10, 70000, 200000]) + b"\r\n\r\n"
    return bytes(data)


def exchange(port, payload, timeout=0.5):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as client:
        try:
            client.sendall(payload)
            client.recv(65536)
        except OSError:
            pass


def phase_fuzz(seconds):
    work = tempfile.mkdtemp(prefix="vorlin-fuzz-")
    server = Server(os.path.join(work, "state"))
    chooser = random.Random(1234)
    sent = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds and server.alive():
        try:
            exchange(server.port, mutate(chooser.choice(SEEDS), chooser))
        except OSError:
            pass
        sent += 1
    elapsed = time.monotonic() - start
    alive = server.alive()
    status = server.request("GET", "/api/status")[0] if alive else None
    peak = server.peak_memory_kib() if alive else 0
    exit_status = server.stop()
    log = server.stderr()
    ok = alive and status == 401 and exit_status == 0 and not sanitizer_report(log)
    print(f"fuzz: {sent} malformed requests in {elapsed:.1f} s ({sent / elapsed:.0f}/s); "
          f"server alive: {alive}; status call afterwards: {status}; peak RSS {peak // 1024} MiB; "
          f"exit status {exit_status}; sanitizer reports: {sanitizer_report(log)}")
    shutil.rmtree(work, ignore_errors=True)
    return ok


# ---- idle-connection flood ----------------------------------------------------

def phase_flood(count):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, count + 256), hard))
    work = tempfile.mkdtemp(prefix="vorlin-flood-")
    # Started with the usual soft limit of 1024: the server raises it itself.
    server = Server(os.path.join(work, "state"), descriptor_limit=1024)
    idle = []
    for _ in range(count):
        try:
            idle.append(socket.create_connection(("127.0.0.1", server.port), timeout=2))
        except OSError:
            break
    start = time.monotonic()
    status = server.request("GET", "/", timeout=30)[0]
    latency = time.monotonic() - start
    for connection in idle:
        connection.close()
    exit_status = server.stop()
    ok = status == 200 and latency < 2 and exit_status == 0
    print(f"flood: {len(idle)} idle connections opened; a page request during the flood answered "
          f"{status} in {latency * 1000:.0f} ms; exit status {exit_status}")
    shutil.rmtree(work, ignore_errors=True)
    return ok


# ---- kill -9 during a scan and favourite writes --------------------------------

def make_music(folder, count):
    os.makedirs(folder, exist_ok=True)
    first = os.path.join(folder, "song-0000.mp3")
    subprocess.run(["ffmpeg", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=440:duration=1", "-metadata", "title=Tone", "-metadata",
                    "artist=Robustness", "-codec:a", "libmp3lame", "-b:a", "32k", first], check=True)
    for index in range(1, count):
        album = os.path.join(folder, f"album-{index // 50:03d}")
        os.makedirs(album, exist_ok=True)
        shutil.copyfile(first, os.path.join(album, f"song-{index:04d}.mp3"))


def integrity(state):
    with sqlite3.connect(os.path.join(state, "library.sqlite")) as connection:
        return connection.execute("PRAGMA integrity_check").fetchone()[0]


def track_ids(server):
    status, body, _ = server.request("GET", "/api/tracks?q=&offset=0")
    return [track["id"] for track in json.loads(body)["tracks"]] if status == 200 else []


def phase_kill(rounds):
    work = tempfile.mkdtemp(prefix="vorlin-kill-")
    music = os.path.join(work, "music")
    make_music(music, 1500)
    state = os.path.join(work, "state")
    chooser = random.Random(99)
    failures = 0
    acknowledged_total = 0
    for round_number in range(rounds):
        server = Server(state, roots=[music])
        server.login()
        deadline = time.monotonic() + 60
        ids = track_ids(server)
        while len(ids) < 10 and time.monotonic() < deadline:
            time.sleep(0.1)
            ids = track_ids(server)
        server.request("POST", "/api/scan", {})
        acknowledged = {}
        stop_at = time.monotonic() + chooser.uniform(0.2, 1.5)
        while time.monotonic() < stop_at:
            track = chooser.choice(ids)
            value = chooser.random() < 0.5
            status = server.request("POST", f"/api/tracks/{track}/favorite", {"favorite": value})[0]
            if status == 200:
                acknowledged[track] = value
        server.process.kill()
        server.process.wait()
        server.log.close()
        check = integrity(state)
        with sqlite3.connect(os.path.join(state, "library.sqlite")) as connection:
            stored = dict(connection.execute("SELECT id,favorite FROM tracks").fetchall())
        lost = [track for track, value in acknowledged.items() if bool(stored.get(track)) != value]
        acknowledged_total += len(acknowledged)
        if check != "ok" or lost:
            failures += 1
        print(f"kill -9 round {round_number + 1}: integrity_check {check}; {len(acknowledged)} acknowledged "
              f"favourite writes, {len(lost)} lost")
    shutil.rmtree(work, ignore_errors=True)
    return failures == 0


# ---- a full disk ---------------------------------------------------------------

def phase_disk(mount):
    # Run inside `unshare --mount` with a small tmpfs mounted at `mount`.
    state = os.path.join(mount, "state")
    music = tempfile.mkdtemp(prefix="vorlin-disk-music-")
    make_music(music, 20)
    server = Server(state, roots=[music])
    server.login()
    ids = []
    deadline = time.monotonic() + 30
    while len(ids) < 20 and time.monotonic() < deadline:
        time.sleep(0.1)
        ids = track_ids(server)
    filler = os.path.join(mount, "filler")
    with open(filler, "wb") as out:
        try:
            while True:
                out.write(b"\0" * 65536)
                out.flush()
        except OSError:
            pass
    statuses = {}
    for track in ids:
        status = server.request("POST", f"/api/tracks/{track}/favorite", {"favorite": True})[0]
        statuses[status] = statuses.get(status, 0) + 1
    alive = server.alive() and server.request("GET", "/api/status")[0] == 200
    os.remove(filler)
    after = server.request("POST", f"/api/tracks/{ids[0]}/favorite", {"favorite": True})[0]
    exit_status = server.stop()
    check = integrity(state)
    log = server.stderr()
    ok = alive and after == 200 and exit_status == 0 and check == "ok" and not sanitizer_report(log)
    print(f"full disk: favourite writes answered {statuses}; server alive: {alive}; "
          f"after freeing space: {after}; exit status {exit_status}; integrity_check {check}")
    shutil.rmtree(music, ignore_errors=True)
    return ok


PHASES = {"fuzz": lambda: phase_fuzz(float(sys.argv[3]) if len(sys.argv) > 3 else 20),
          "flood": lambda: phase_flood(int(sys.argv[3]) if len(sys.argv) > 3 else 1100),
          "kill": lambda: phase_kill(int(sys.argv[3]) if len(sys.argv) > 3 else 5),
          "disk": lambda: phase_disk(sys.argv[3])}

if __name__ == "__main__":
    sys.exit(0 if PHASES[sys.argv[2]]() else 1)
