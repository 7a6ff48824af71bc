#!/usr/bin/env bash
# HTTP core throughput on loopback: wrk against GET /api/status (signed in) and a
# static asset of the server, beside nginx serving the same asset bytes in the same
# run. Prints requests/s and p99 latency for each.
# Usage: bench/http.sh [seconds] [connections]
# VORLIN_BINARY names a server built elsewhere; by default the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
seconds=${1:-10}
connections=${2:-64}
threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))

server=$(bench_server)
work=$(mktemp -d)
trap 'kill $server_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT

port=$(free_port)
"$server" --state "$work/state" --listen "127.0.0.1:$port" >"$work/server.log" 2>&1 &
server_pid=$!
wait_http "http://127.0.0.1:$port/" "$server_pid"

# The same asset bytes for nginx.
mkdir -p "$work/www"
# nginx's workers run as an ordinary user: they must be able to read its root.
chmod 755 "$work" "$work/www"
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
wait_http "http://127.0.0.1:$nginx_port/app.js" "$nginx_pid"

cookie=$(sign_in "$work/state" "http://127.0.0.1:$port" || true)

measure() {
  local name=$1; shift
  local out
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" 2>&1)
  if grep -q 'Non-2xx' <<<"$out"; then
    echo "$name: answers were not all successful:" >&2
    echo "$out" >&2
    exit 1
  fi
  local rps p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  printf '%-28s %12s req/s   p99 %s\n' "$name" "$rps" "$p99"
}

echo "wrk: $threads threads, $connections connections, ${seconds}s each; $(machine)"
measure "vorlin asset /app.js" "http://127.0.0.1:$port/app.js"
measure "nginx same bytes" "http://127.0.0.1:$nginx_port/app.js"
if [ -n "$cookie" ]; then
  measure "vorlin /api/status" -H "Cookie: $cookie" "http://127.0.0.1:$port/api/status"
else
  echo "vorlin /api/status: no session (password login unavailable); skipped"
fi
