#!/usr/bin/env python3
"""A coordination service for the benchmarks: HTTPS POST /api/direct on 127.0.0.1
answering every envelope with {"ok":true,"messages":[]} (an idle service).

Usage: coordination.py DIR — writes DIR/ca.pem (the CA to trust) and DIR/port once
it listens, then serves until killed. Certificates come from the openssl tool.
"""
import http.server
import pathlib
import ssl
import subprocess
import sys

directory = pathlib.Path(sys.argv[1])
ca_key, ca, key, request, certificate, extensions = (
    directory / name for name in ("ca.key", "ca.pem", "server.key", "server.csr", "server.pem",
                                  "server.ext"))


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", str(ca_key), "-out", str(ca), "-days", "2", "-subj", "/CN=bench CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
        str(key), "-out", str(request), "-subj", "/CN=coordination")
extensions.write_text("subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                      "basicConstraints=critical,CA:FALSE\n")
openssl("x509", "-req", "-in", str(request), "-CA", str(ca), "-CAkey", str(ca_key),
        "-CAcreateserial", "-out", str(certificate), "-days", "2", "-extfile", str(extensions))


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_POST(self):
        length = int(self.headers.get("content-length", "0"))
        self.rfile.read(length)
        body = b'{"ok":true,"messages":[]}'
        self.send_response(200 if self.path == "/api/direct" else 404)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(str(certificate), str(key))
server.socket = context.wrap_socket(server.socket, server_side=True)
(directory / "port").write_text(str(server.server_address[1]))
server.serve_forever()
