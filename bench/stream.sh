#!/usr/bin/env bash
# Streaming and asset throughput on loopback, ours beside nginx in the same run:
#   bytes=0-1 of a 10 MB mp3 at 1 and 64 connections,
#   1 MiB ranges at 1 and 64 connections,
#   the asset /app.js at 64 connections.
# Each row measures ours and nginx (sendfile on, serving the same bytes) in
# turns, three rounds, and prints the median requests/s of each and the median
# of the rounds' ratios ours/nginx.
# At one connection a request is a ping-pong between wrk and the server: most of
# its time is the loopback path and the two wake-ups, and their cost depends on
# the CPUs the scheduler picks for the two ends (several times less when they
# share one). So the judged one-connection rows ("placed") put wrk on one CPU
# and the server on another, the same pair for ours and nginx within a round and
# another pair each round; the same rows left to the scheduler follow them.
# Usage: bench/stream.sh [seconds]
# VORLIN_BINARY names a server built elsewhere; by default the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
seconds=${1:-5}

server=$(bench_server)
work=$(mktemp -d)
server_pid=
nginx_pid=
trap 'kill $server_pid $nginx_pid 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT


music="$work/music"
mkdir -p "$music" "$work/www"
# nginx's workers run as an ordinary user: they must be able to read its root.
chmod 755 "$work" "$work/www"
head -c 10000000 /dev/urandom >"$music/song.mp3"
cp "$music/song.mp3" "$work/www/song.mp3"
cp web/app.js "$work/www/app.js"
id=$(printf '%s' "$music/song.mp3" | sha256sum | cut -d' ' -f1)

port=$(free_port)
"$server" --state "$work/state" --listen "127.0.0.1:$port" --root "$music" >"$work/server.log" 2>&1 &
server_pid=$!
wait_http "http://127.0.0.1:$port/" "$server_pid"

threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))
nginx_port=$(free_port)
cat >"$work/nginx.conf" <<CONF
worker_processes $threads;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  types { audio/mpeg mp3; text/javascript js; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/www;
    add_header Cache-Control no-store;
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!
wait_http "http://127.0.0.1:$nginx_port/" "$nginx_pid"

cookie=$(sign_in "$work/state" "http://127.0.0.1:$port")

# The first scan indexes the file.
status=
for _ in $(seq 200); do
  status=$(curl -s -o /dev/null -w '%{http_code}' -H "Cookie: $cookie" -H 'Range: bytes=0-0' \
    "http://127.0.0.1:$port/api/stream/$id")
  [ "$status" = 206 ] && break
  sleep 0.05
done
[ "$status" = 206 ] || { echo "the track was not indexed" >&2; exit 1; }

# wrk's requests/s for one target; wrk needs at least one connection per thread.
rate() {
  local connections=$1; shift
  local wrk_threads=$(( connections < threads ? connections : threads ))
  wrk_rate -t"$wrk_threads" -c"$connections" -d"${seconds}s" "$@"
}

# The CPUs this benchmark may use, and those of one round of a placed row:
# "client server", a different pair each round; nothing with a single CPU.
mapfile -t cpu_list < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
cpus=${#cpu_list[@]}
pair() {
  local round=$1
  [ "$cpus" -ge 2 ] || return 0
  echo "${cpu_list[(2 * round) % cpus]} ${cpu_list[(2 * round + 1) % cpus]}"
}
# Puts every thread of both servers on the CPUs named (a list for taskset).
place_servers() {
  local list=$1 pid
  for pid in "$server_pid" "$nginx_pid" $(pgrep -P "$nginx_pid"); do
    taskset -a -p -c "$list" "$pid" >/dev/null
  done
}

# One row: ours and nginx in turns, three rounds; prints the medians of the
# rates and the median of the three ratios (each ours against the nginx window
# right after it), with the rounds' ratios. One window alone swings with what
# else the machine runs and where the scheduler puts both ends.
# With placed=1, each round runs on its own pair of CPUs (see pair).
row() {
  local name=$1 connections=$2 ours_url=$3 theirs_url=$4; shift 4
  local ours=() theirs=() round client_cpu server_cpu WRK_PREFIX=
  for round in 0 1 2; do
    client_cpu= server_cpu=
    [ "${placed:-0}" = 1 ] && read -r client_cpu server_cpu <<<"$(pair "$round")"
    if [ -n "$server_cpu" ]; then
      place_servers "$server_cpu"
      WRK_PREFIX="taskset -c $client_cpu"
    fi
    ours+=("$(rate "$connections" -H "Cookie: $cookie" "$@" "$ours_url")")
    theirs+=("$(rate "$connections" "$@" "$theirs_url")")
  done
  [ -z "$WRK_PREFIX" ] || place_servers "$(IFS=,; echo "${cpu_list[*]}")"
  python3 -c 'import statistics, sys
n, c, v = sys.argv[1], sys.argv[2], [float(x) for x in sys.argv[3:]]
o, t = v[:3], v[3:]
r = [a / b for a, b in zip(o, t)]
m = statistics.median
print(f"{n:<38} {c:>3} conn  vorlin {m(o):>10.0f} req/s  nginx {m(t):>10.0f} req/s  ratio {m(r):.2f}  (rounds {r[0]:.2f} {r[1]:.2f} {r[2]:.2f})")' \
    "$name" "$connections" "${ours[@]}" "${theirs[@]}"
}

echo "wrk ${seconds}s per window, ours and nginx in turns, 3 rounds per row; up to $threads threads; file 10 MB; $(machine)"
stream="http://127.0.0.1:$port/api/stream/$id"
song="http://127.0.0.1:$nginx_port/song.mp3"
for range in 0-1 0-1048575; do
  label="range bytes=$range"
  [ "$range" = 0-1 ] || label="range 1 MiB (bytes=$range)"
  placed=1 row "$label, placed" 1 "$stream" "$song" -H "Range: bytes=$range"
  row "$label" 1 "$stream" "$song" -H "Range: bytes=$range"
  row "$label" 64 "$stream" "$song" -H "Range: bytes=$range"
done
row "asset /app.js" 64 "http://127.0.0.1:$port/app.js" "http://127.0.0.1:$nginx_port/app.js"
