#!/usr/bin/env bash
# Streaming throughput: wrk with Range requests on GET /api/stream/{id} of a 10 MB
# file (signed in), against nginx serving the same file in the same run.
# Prints requests/s, transfer rate and p99 latency for each, and the ratio.
# Usage: bench/stream.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-16}
threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))

scripts/build release vorlin >/dev/null
work=$(mktemp -d)
server_pid=
nginx_pid=
trap 'kill $server_pid $nginx_pid 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
music="$work/music"
mkdir -p "$music" "$work/www"
head -c 10000000 /dev/urandom >"$music/song.mp3"
cp "$music/song.mp3" "$work/www/song.mp3"
id=$(printf '%s' "$music/song.mp3" | sha256sum | cut -d' ' -f1)

port=$(free_port)
build/release/vorlin --state "$work/state" --listen "127.0.0.1:$port" --root "$music" \
  >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 200); do grep -q "listening" "$work/server.log" 2>/dev/null && break; sleep 0.05; done

nginx_port=$(free_port)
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
    listen 127.0.0.1:$nginx_port;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

password=$(python3 -c "import json; print(json.load(open('$work/state/config.json'))['password'])")
cookie=$(curl -s -i -H 'Content-Type: application/json' -d "{\"password\":\"$password\"}" \
  "http://127.0.0.1:$port/api/login" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(vorlin_session=[^;]*\).*/\1/p' | head -1)
if [ -z "$cookie" ]; then echo "no session: password login unavailable" >&2; exit 1; fi
# The first scan indexes the file.
for _ in $(seq 200); do
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" -H 'Range: bytes=0-0' \
    "http://127.0.0.1:$port/api/stream/$id")
  [ "$status" = 206 ] && break
  sleep 0.05
done
[ "$status" = 206 ] || { echo "the track was not indexed" >&2; exit 1; }

declare -A rate
measure() {
  local name=$1 url=$2 range=$3; shift 3
  local out rps transfer p99
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "Range: $range" "$@" "$url" 2>&1)
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  transfer=$(echo "$out" | awk '/Transfer\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  rate[$name]=$rps
  printf '%-30s %10s req/s %12s/s   p99 %s\n' "$name" "$rps" "$transfer" "$p99"
}

echo "wrk: $threads threads, $connections connections, ${seconds}s each; file 10 MB"
for range in "bytes=0-1048575" "bytes=4000000-" "bytes=0-"; do
  measure "vorlin $range" "http://127.0.0.1:$port/api/stream/$id" "$range" -H "Cookie: $cookie"
  measure "nginx $range" "http://127.0.0.1:$nginx_port/song.mp3" "$range"
  python3 -c "print(f'  ratio vorlin/nginx: {float(\"${rate["vorlin $range"]}\") / float(\"${rate["nginx $range"]}\"):.2f}')"
done
