#!/usr/bin/env bash
# Music API on a 50000-track library: wrk against GET /api/tracks (first page, a
# middle page, a search), GET /api/albums and one album detail, signed in.
# Prints requests/s and p99 latency for each.
# Usage: bench/api.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
connections=${2:-4}
threads=$(( connections < 2 ? 1 : 2 ))

scripts/build release vorlin >/dev/null
work=$(mktemp -d)
server_pid=
trap 'kill $server_pid 2>/dev/null || true; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }
port=$(free_port)
music="$work/music"
mkdir -p "$music"

start_server() {
  build/release/vorlin --state "$work/state" --listen "127.0.0.1:$port" --root "$music" \
    >"$work/server.log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do grep -q "listening" "$work/server.log" 2>/dev/null && break; sleep 0.05; done
}

# First start: creates config.json and the schema with the folder configured.
start_server
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true

# 50000 synthetic rows: 1000 artists, 5000 albums of 10 tracks. The folder itself is
# removed so that the start-up scan reports it offline and keeps the rows.
python3 - "$work/state/library.sqlite" "$music" <<'PY'
import hashlib, random, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
root = sys.argv[2]
random.seed(7)
words = ["love", "night", "blue", "river", "fire", "dream", "city", "rain", "gold", "heart",
         "road", "light", "shadow", "summer", "echo", "stone", "wild", "silver", "ocean", "glass"]
rows = []
for i in range(50000):
    artist = f"Artist {i // 50:04d}"
    album = f"{random.choice(words).title()} {random.choice(words)} {i // 10:05d}"
    title = " ".join(random.choice(words) for _ in range(3)).capitalize()
    path = f"{root}/{artist}/{album}/{i % 10 + 1:02d} {title}.mp3"
    rows.append((hashlib.sha256(path.encode()).hexdigest(), path, root, title, artist, album,
                 artist if i % 7 else "", i % 10 + 1, 1, 180.0 + i % 60, "MP3",
                 4_000_000 + i, 1_700_000_000 + i, 1 if i % 97 == 0 else 0, 1, "tags"))
db.executemany("INSERT INTO tracks(id,path,root,title,artist,album,album_artist,track_no,disc,"
               "duration,format,size,modified,favorite,metadata_revision,metadata_source) "
               "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
db.commit()
PY
rmdir "$music"
start_server

password=$(python3 -c "import json; print(json.load(open('$work/state/config.json'))['password'])")
cookie=$(curl -s -i -H 'Content-Type: application/json' -d "{\"password\":\"$password\"}" \
  "http://127.0.0.1:$port/api/login" | tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(vorlin_session=[^;]*\).*/\1/p' | head -1)
if [ -z "$cookie" ]; then echo "no session: password login unavailable" >&2; exit 1; fi
base="http://127.0.0.1:$port"
total=$(curl -s -H "Cookie: $cookie" "$base/api/tracks" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])')
albums=$(curl -s -H "Cookie: $cookie" "$base/api/albums" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])')
# An album from the middle of the catalogue: the detail looks albums up in order.
album=$(curl -s -H "Cookie: $cookie" "$base/api/albums?offset=$((albums / 2))" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["albums"][0]["id"])')

measure() {
  local name=$1 target=$2
  local out rps p99
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "Cookie: $cookie" "$base$target" 2>&1)
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  printf '%-34s %10s req/s   p99 %s\n' "$name" "$rps" "$p99"
}

echo "library: $total tracks, $albums albums; wrk: $threads threads, $connections connections, ${seconds}s each"
measure "/api/tracks first page" "/api/tracks"
measure "/api/tracks middle page" "/api/tracks?offset=25000"
measure "/api/tracks search q=river" "/api/tracks?q=river"
measure "/api/albums first page" "/api/albums"
measure "/api/albums/{id}/tracks (middle)" "/api/albums/$album/tracks"
