#!/usr/bin/env python3
"""A stand-in for one HEOS speaker, for tests and benchmarks only.

It listens on the given IPv4 address at TCP port 1255 and speaks the speaker's
line protocol ("heos://command?args" lines in, one JSON line out), answers SSDP
searches on UDP 1900 (joined to 239.255.255.250) from that address, and fetches
stream links over HTTP like a speaker does. Every byte it receives is recorded.

A test drives it through a control port on loopback: one JSON object per line
in, one JSON object per line out. Operations:
  {"op": "players", "players": [...]}            payload of player/get_players
  {"op": "state", "state": "play"}              state of player/get_play_state
  {"op": "script", "command": C, "replies": [B]} behaviours for the next requests
      named C, used in order; B is {"kind": "lines", "lines": [text...], "close": bool}
      (sent as written, then the connection closed when asked), {"kind": "silent"}, {"kind": "close"} or
      {"kind": "half", "first": text, "pause": seconds, "rest": text}
  {"op": "event", "line": text}                  text + CRLF to every event connection
  {"op": "raw_event", "data": text}              text as is to every event connection
  {"op": "close_events"}                         closes the event connections
  {"op": "ssdp", "answers": n, "from": address}  how to answer searches
  {"op": "log"}                                  everything received so far
  {"op": "wait", "what": "connections"|"events"|"ssdp"|"heartbeats", "count": n,
   "timeout": s}                                 waits until that many were seen
  {"op": "fetch", "url": u, "method": m, "headers": {...}, "save": path,
   "limit": n, "hold": s}                        reads at most n bytes, then keeps
                                                 the connection open s seconds
  {"op": "fetch_many", "url": u, "headers": {...}, "count": n}  parallel fetches
"""
import argparse
import http.client
import json
import socket
import socketserver
import struct
import threading
import time
import urllib.parse

LOCK = threading.Condition()
STATE = {
    "players": [{"pid": 1, "name": "Kitchen", "model": "HEOS 1"}],
    "play_state": "play",
    "scripts": {},
    "connections": [],
    "ssdp": [],
    "ssdp_answers": 1,
    "ssdp_from": None,
    "held": 0,
}
EVENT_SOCKETS = []


def text_of(data):
    return data.decode("latin-1")


class Speaker(socketserver.BaseRequestHandler):
    def handle(self):
        record = {"received": "", "event": False, "closed": False}
        with LOCK:
            STATE["connections"].append(record)
            LOCK.notify_all()
        sock = self.request
        pending = b""
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                with LOCK:
                    record["received"] += text_of(data)
                    LOCK.notify_all()
                pending += data
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    if not self.answer(sock, record, text_of(line).rstrip("\r")):
                        return
        except OSError:
            pass
        finally:
            with LOCK:
                record["closed"] = True
                if sock in EVENT_SOCKETS:
                    EVENT_SOCKETS.remove(sock)
                LOCK.notify_all()
            try:
                sock.close()
            except OSError:
                pass

    def answer(self, sock, record, line):
        if not line.startswith("heos://"):
            return True
        command = line[len("heos://"):]
        name, _, arguments = command.partition("?")
        with LOCK:
            script = STATE["scripts"].get(name)
            behaviour = script.pop(0) if script else None
        if behaviour is None:
            send(sock, default_reply(name, arguments, record))
            if name == "system/register_for_change_events":
                mark_event(sock, record)
            return True
        kind = behaviour["kind"]
        if kind == "lines":
            for text in behaviour["lines"]:
                send(sock, text)
            if behaviour.get("close"):
                return False
        elif kind == "silent":
            return True
        elif kind == "close":
            return False
        elif kind == "half":
            send(sock, behaviour["first"])
            time.sleep(behaviour.get("pause", 6))
            send(sock, behaviour["rest"])
        if name == "system/register_for_change_events":
            mark_event(sock, record)
        return True


def mark_event(sock, record):
    with LOCK:
        record["event"] = True
        if sock not in EVENT_SOCKETS:
            EVENT_SOCKETS.append(sock)
        LOCK.notify_all()


def default_reply(name, arguments, record):
    heos = {"command": name, "result": "success", "message": arguments}
    reply = {"heos": heos}
    if name == "player/get_players":
        with LOCK:
            reply["payload"] = STATE["players"]
    elif name == "player/get_play_state":
        with LOCK:
            heos["message"] = arguments + "&state=" + STATE["play_state"]
    return json.dumps(reply) + "\r\n"


def send(sock, text):
    if sock is not None:
        sock.sendall(text.encode("latin-1"))


class Threading(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def ssdp_loop(address):
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM, socket.IPPROTO_UDP)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    receiver.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    receiver.bind(("239.255.255.250", 1900))
    membership = struct.pack("4s4s", socket.inet_aton("239.255.255.250"), socket.inet_aton(address))
    receiver.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    while True:
        data, source = receiver.recvfrom(65536)
        with LOCK:
            STATE["ssdp"].append({"data": text_of(data), "source": source[0]})
            answers = STATE["ssdp_answers"]
            origin = STATE["ssdp_from"] or address
            LOCK.notify_all()
        reply = ("HTTP/1.1 200 OK\r\nST: urn:schemas-denon-com:device:ACT-Denon:1\r\n"
                 "LOCATION: http://%s:60006/upnp/desc/aios_device/aios_device.xml\r\n\r\n" % origin)
        for _ in range(answers):
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sender.bind((origin, 0))
            sender.sendto(reply.encode(), source)
            sender.close()


def fetch(request):
    url = urllib.parse.urlsplit(request["url"])
    connection = http.client.HTTPConnection(url.hostname, url.port or 80, timeout=30)
    path = url.path + ("?" + url.query if url.query else "")
    connection.request(request.get("method", "GET"), path, headers=request.get("headers", {}))
    response = connection.getresponse()
    started = time.monotonic()
    limit = request.get("limit")
    first = None
    length = 0
    head = b""
    out = open(request["save"], "wb") if request.get("save") else None
    try:
        while True:
            chunk = response.read1(65536) if limit is None else response.read1(min(65536, limit - length))
            if not chunk:
                break
            if first is None:
                first = time.monotonic() - started
            if len(head) < 4096:
                head += chunk[:4096 - len(head)]
            length += len(chunk)
            if out:
                out.write(chunk)
            if limit is not None and length >= limit:
                if request.get("hold"):
                    with LOCK:
                        STATE["held"] += 1
                        LOCK.notify_all()
                    time.sleep(request["hold"])
                break
    finally:
        if out:
            out.close()
        connection.close()
    return {"status": response.status, "headers": {k.lower(): v for k, v in response.getheaders()},
            "length": length, "head": head.hex(), "first_byte": first}


def wait_for(request):
    what = request["what"]
    count = request.get("count", 1)
    deadline = time.monotonic() + request.get("timeout", 20)

    def seen():
        if what == "connections":
            return len(STATE["connections"])
        if what == "events":
            return sum(1 for c in STATE["connections"] if c["event"])
        if what == "closed_events":
            return sum(1 for c in STATE["connections"] if c["event"] and c["closed"])
        if what == "held":
            return STATE["held"]
        if what == "ssdp":
            return len(STATE["ssdp"])
        if what == "heartbeats":
            return sum(c["received"].count("heos://system/heart_beat\r\n") for c in STATE["connections"])
        if what == "commands":
            needle = request["text"]
            return sum(c["received"].count(needle) for c in STATE["connections"])
        return 0

    with LOCK:
        while seen() < count:
            left = deadline - time.monotonic()
            if left <= 0:
                return {"ok": False, "seen": seen()}
            LOCK.wait(left)
        return {"ok": True, "seen": seen()}


def control(request):
    op = request["op"]
    if op == "players":
        with LOCK:
            STATE["players"] = request["players"]
    elif op == "state":
        with LOCK:
            STATE["play_state"] = request["state"]
    elif op == "script":
        with LOCK:
            STATE["scripts"].setdefault(request["command"], []).extend(request["replies"])
    elif op in ("event", "raw_event"):
        data = request["line"] + "\r\n" if op == "event" else request["data"]
        with LOCK:
            targets = list(EVENT_SOCKETS)
        for sock in targets:
            try:
                send(sock, data)
            except OSError:
                pass
        return {"ok": True, "sent": len(targets)}
    elif op == "close_events":
        with LOCK:
            targets = list(EVENT_SOCKETS)
        for sock in targets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        return {"ok": True, "closed": len(targets)}
    elif op == "ssdp":
        with LOCK:
            STATE["ssdp_answers"] = request.get("answers", 1)
            STATE["ssdp_from"] = request.get("from")
    elif op == "log":
        with LOCK:
            return {"connections": STATE["connections"], "ssdp": STATE["ssdp"]}
    elif op == "wait":
        return wait_for(request)
    elif op == "fetch":
        return fetch(request)
    elif op == "fetch_many":
        results = [None] * request["count"]

        def one(index):
            try:
                results[index] = fetch(request)
            except Exception as error:  # a refused or broken fetch is a result too
                results[index] = {"error": str(error)}

        threads = [threading.Thread(target=one, args=(i,)) for i in range(request["count"])]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        return {"results": results}
    return {"ok": True}


class Control(socketserver.StreamRequestHandler):
    def handle(self):
        for line in self.rfile:
            try:
                answer = control(json.loads(line))
            except Exception as error:
                answer = {"error": repr(error)}
            self.wfile.write((json.dumps(answer) + "\n").encode())
            self.wfile.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--address", required=True)
    parser.add_argument("--control", type=int, required=True, help="control port on 127.0.0.1")
    parser.add_argument("--no-ssdp", action="store_true")
    options = parser.parse_args()
    speaker = Threading((options.address, 1255), Speaker)
    threading.Thread(target=speaker.serve_forever, daemon=True).start()
    if not options.no_ssdp:
        threading.Thread(target=ssdp_loop, args=(options.address,), daemon=True).start()
    controller = Threading(("127.0.0.1", options.control), Control)
    print("ready", flush=True)
    controller.serve_forever()


if __name__ == "__main__":
    main()
