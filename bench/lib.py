"""Shared by the benchmarks' Python parts: the server on a free loopback port,
calls to it, signing in, waiting for a scan, and percentiles.

A script embedded in a shell benchmark imports it with
`sys.path.insert(0, "bench"); import lib` (the shell part runs from the
repository root)."""
import atexit
import http.client
import json
import os
import socket
import subprocess
import sys
import time


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def percentile(values, share):
    """The nearest-rank quantile; percentile(values, 0.5) is the lower middle of
    an even count."""
    ordered = sorted(values)
    index = max(1, min(len(ordered), int(len(ordered) * share + 0.999999)))
    return ordered[index - 1]


def machine():
    """The machine's state for the report line of every benchmark."""
    return f"{os.cpu_count()} cores, load " + " ".join(f"{value:.2f}" for value in os.getloadavg())


class Server:
    """One server process with its state under STATE/home, its standard error
    appended to STATE/err, listening on a fresh loopback port at each start."""

    def __init__(self, binary, state, *arguments, timeout=600):
        self.binary = binary
        self.state = state
        self.home = os.path.join(state, "home")
        self.arguments = list(arguments)
        self.timeout = timeout
        self.process = None
        self.port = 0
        self.cookie = ""
        atexit.register(self.stop)

    def start(self):
        self.port = free_port()
        self.process = subprocess.Popen(
            [self.binary, "--state", self.home, "--listen", f"127.0.0.1:{self.port}", *self.arguments],
            stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.state, "err"), "a"))

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait()

    def url(self, path=""):
        return f"http://127.0.0.1:{self.port}{path}"

    def call(self, method, path, body=None, headers=None):
        """(response, body bytes); waits while the server is not listening yet."""
        text = None if body is None else json.dumps(body)
        for _ in range(500):
            if self.process.poll() is not None:
                sys.exit("the server stopped: " + open(os.path.join(self.state, "err")).read())
            try:
                connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
                all_headers = {"Cookie": self.cookie, **(headers or {})}
                if text is not None:
                    all_headers["Content-Type"] = "application/json"
                connection.request(method, path, body=text, headers=all_headers)
                response = connection.getresponse()
                return response, response.read()
            except ConnectionRefusedError:
                time.sleep(0.02)
        sys.exit("the server did not answer")

    def sign_in(self):
        """Signs in with the password the first start wrote; returns the config."""
        config_path = os.path.join(self.home, "config.json")
        while not os.path.exists(config_path):
            if self.process.poll() is not None:
                sys.exit("the server stopped: " + open(os.path.join(self.state, "err")).read())
            time.sleep(0.02)
        config = json.load(open(config_path))
        response, body = self.call("POST", "/api/login", {"password": config["password"]})
        if response.status != 200:
            sys.exit(f"login failed: {response.status} {body}")
        self.cookie = response.getheader("Set-Cookie").split(";")[0]
        return config

    def status(self):
        return json.loads(self.call("GET", "/api/status")[1])

    def wait_scan(self, after=0, interval=0.05):
        """Until no scan runs and scan_revision is above AFTER; the status."""
        while True:
            status = self.status()
            if not status["scanning"] and status["scan_revision"] > after:
                return status
            time.sleep(interval)
