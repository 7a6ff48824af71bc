#!/usr/bin/env bash
# The encrypted local listener against nginx serving the same file over TLS 1.3
# with the same certificate, in the same run, on the loopback of a network
# namespace of its own (the listener's port 19477 is fixed):
#   1 MiB ranges (bytes=0-1048575) of a 10 MB file at 1 and 64 connections;
#   new TLS handshakes per second (openssl s_time -new, 8 clients at once);
#   resident memory with 1,000 open TLS connections, each after one request.
# Each row prints ours, nginx's and the ratio ours/nginx (aim: at least 0.8 for
# the rates). The listener runs in bench_lan_serve: lan::start with the home
# identity in front of one route that answers the file as the stream route does.
# Usage: bench/lan.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VORLIN_LAN_BENCH_NAMESPACE:-}" ]; then
  exec unshare --net env VORLIN_LAN_BENCH_NAMESPACE=1 "$0" "$@"
fi
ip link set lo up
source bench/lib.sh
seconds=${1:-5}

scripts/build release bench_lan_serve >/dev/null
work=$(mktemp -d)
server_pid=
nginx_pid=
trap 'kill $server_pid $nginx_pid 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$work/www"
# nginx's workers run as an ordinary user: they must be able to read its root.
chmod 755 "$work" "$work/www"
head -c 10000000 /dev/urandom >"$work/www/song.mp3"

build/release/bench_lan_serve "$work/state" "$work/www/song.mp3" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 400); do
  grep -q "Encrypted same-network library ready" "$work/server.log" && break
  sleep 0.05
done
grep -q "Encrypted same-network library ready" "$work/server.log" ||
  { cat "$work/server.log" >&2; exit 1; }

threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))
nginx_port=19478
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  types { audio/mpeg mp3; }
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/state/home.pem;
    ssl_certificate_key $work/state/home.key;
    ssl_protocols TLSv1.3;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
for _ in $(seq 400); do
  curl -sk -o /dev/null "https://127.0.0.1:$nginx_port/song.mp3" && break
  sleep 0.05
done

ours="https://127.0.0.1:19477/song.mp3"
theirs="https://127.0.0.1:$nginx_port/song.mp3"
host="Host: studio.local:19477"

ratio_row() {
  python3 -c 'import sys; n,c,u,o,t=sys.argv[1:]; print(f"{n:<34} {c:>5}  vorlin {float(o):>10.0f} {u}  nginx {float(t):>10.0f} {u}  ratio {float(o)/float(t):.2f}")' "$@"
}

rate() {
  local connections=$1; shift
  local wrk_threads=$(( connections < threads ? connections : threads ))
  wrk_rate -t"$wrk_threads" -c"$connections" -d"${seconds}s" "$@"
}

echo "TLS 1.3 on loopback, ${seconds}s per figure, up to $threads client threads; $(machine)"
for connections in 1 64; do
  ratio_row "range 1 MiB over TLS" "$connections" "req/s" \
    "$(rate "$connections" -H "$host" -H "Range: bytes=0-1048575" "$ours")" \
    "$(rate "$connections" -H "Range: bytes=0-1048575" "$theirs")"
done

# Full handshakes per second: 8 clients at once, each closing and opening anew.
handshakes() {
  local port=$1 i clients=()
  for i in 1 2 3 4 5 6 7 8; do
    openssl s_time -connect "127.0.0.1:$port" -new -time "$seconds" >"$work/s_time.$i" 2>&1 &
    clients+=($!)
  done
  wait "${clients[@]}" || true
  python3 - "$work" <<'PY'
import glob, re, sys
total = 0.0
for name in glob.glob(sys.argv[1] + "/s_time.*"):
    match = re.search(r"(\d+) connections in (\d+) real seconds", open(name).read())
    if match and int(match.group(2)) > 0:
        total += int(match.group(1)) / int(match.group(2))
print(total)
PY
}
ours_handshakes=$(handshakes 19477)
theirs_handshakes=$(handshakes "$nginx_port")
ratio_row "new TLS handshakes" "8 cl" "/s   " "$ours_handshakes" "$theirs_handshakes"

# Resident memory (kB) of each server with 1,000 TLS connections open and idle
# after one request each; nginx's is its master and workers together.
rss_of() {
  local total=0 pid
  for pid in "$@"; do
    total=$(( total + $(awk '/VmRSS/ {print $2}' "/proc/$pid/status") ))
  done
  echo "$total"
}
hold_connections() {
  python3 - "$1" "$2" "$work/held" <<'PY'
import resource, socket, ssl, sys, time
port, host, flag = int(sys.argv[1]), sys.argv[2], sys.argv[3]
resource.setrlimit(resource.RLIMIT_NOFILE, (4096, resource.getrlimit(resource.RLIMIT_NOFILE)[1]))
context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
context.check_hostname = False
context.verify_mode = ssl.CERT_NONE
held = []
request = f"GET /song.mp3 HTTP/1.1\r\nHost: {host}\r\nRange: bytes=0-0\r\n\r\n".encode()
for _ in range(1000):
    connection = context.wrap_socket(socket.create_connection(("127.0.0.1", port)))
    connection.sendall(request)
    answer = b""
    while True:
        answer += connection.recv(65536)
        head, separator, body = answer.partition(b"\r\n\r\n")
        if separator and body:
            break
    held.append(connection)
open(flag, "w").write("ready")
time.sleep(20)
PY
}
rss_row() {
  local port=$1 host=$2; shift 2
  rm -f "$work/held"
  hold_connections "$port" "$host" &
  local holder=$!
  while [ ! -f "$work/held" ]; do
    kill -0 "$holder" 2>/dev/null || { echo "the client could not hold 1000 connections" >&2; exit 1; }
    sleep 0.1
  done
  sleep 0.5
  rss_of "$@"
  kill "$holder" 2>/dev/null || true
  wait "$holder" 2>/dev/null || true
}
ours_rss=$(rss_row 19477 "studio.local:19477" "$server_pid")
theirs_rss=$(rss_row "$nginx_port" "127.0.0.1" "$nginx_pid" $(pgrep -P "$nginx_pid"))
ratio_row "RSS at 1,000 open TLS connections" "1000" "kB   " "$ours_rss" "$theirs_rss"
