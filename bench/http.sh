#!/usr/bin/env bash
# HTTP core throughput on loopback: wrk against GET /api/status (signed in) and a
# static asset of the server, beside nginx serving the same asset bytes in the same
# run. Prints requests/s and p99 latency for each.
# Usage: bench/http.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-64}
threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))

scripts/build release vorlin >/dev/null
work=$(mktemp -d)
trap 'kill $server_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

port=$(free_port)
build/release/vorlin --state "$work/state" --listen "127.0.0.1:$port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do grep -q "listening" "$work/server.log" 2>/dev/null && break; sleep 0.05; done

# The same asset bytes for nginx.
mkdir -p "$work/www"
cp web/app.js "$work/www/app.js"
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    location / { default_type text/javascript; add_header Cache-Control no-store; }
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
sleep 0.5

password=$(python3 -c "import json,sys; print(json.load(open('$work/state/config.json'))['password'])")
cookie=$(curl -s -i -H 'Content-Type: application/json' -d "{\"password\":\"$password\"}" \
  "http://127.0.0.1:$port/api/login" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(vorlin_session=[^;]*\).*/\1/p' | head -1)

measure() {
  local name=$1; shift
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" 2>&1)
  local rps p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  printf '%-28s %12s req/s   p99 %s\n' "$name" "$rps" "$p99"
}

echo "wrk: $threads threads, $connections connections, ${seconds}s each"
measure "vorlin asset /app.js" "http://127.0.0.1:$port/app.js"
measure "nginx same bytes" "http://127.0.0.1:$nginx_port/app.js"
if [ -n "$cookie" ]; then
  measure "vorlin /api/status" -H "Cookie: $cookie" "http://127.0.0.1:$port/api/status"
else
  echo "vorlin /api/status: no session (password login unavailable); skipped"
fi
