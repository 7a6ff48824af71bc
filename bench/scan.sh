#!/usr/bin/env bash
# Library scan benchmark: bench/scan.sh N
#
# Times, through the real server, the initial scan of a synthetic library of N
# tracks, an unchanged rescan and a rescan after touching 1% of the files, each
# until GET /api/status reports "scanning":false. Beside them, in the same run,
# the limits: find + stat of the tree, and bench/scan_tags reading every file's
# tags with TagLib on all cores into SQLite. Reports the server's peak RSS.
#
# The library is generated once (ffmpeg templates re-tagged by scan_tags) and
# cached in ${VORLIN_BENCH_CACHE:-/tmp/vorlin-bench}/library-N.
set -euo pipefail
cd "$(dirname "$0")/.."
count=${1:-5000}
cache=${VORLIN_BENCH_CACHE:-/tmp/vorlin-bench}
library=$cache/library-$count
mkdir -p "$cache"

# VORLIN_BINARY names a server built elsewhere; by default the release build.
if [ -z "${VORLIN_BINARY:-}" ]; then scripts/build release vorlin >/dev/null; fi
server=${VORLIN_BINARY:-build/release/vorlin}
helper=$cache/scan_tags
if [ ! -x "$helper" ] || [ bench/scan_tags.cpp -nt "$helper" ]; then
  c++ -O2 -std=c++20 bench/scan_tags.cpp $(pkg-config --cflags --libs taglib sqlite3) -pthread -o "$helper"
fi

if [ ! -f "$library/.complete" ]; then
  templates=$cache/templates
  mkdir -p "$templates"
  ff() { /usr/bin/ffmpeg -nostdin -v error -y "$@"; }
  ff -f lavfi -i color=c=blue:s=300x300 -frames:v 1 "$templates/cover.jpg"
  tone=(-f lavfi -i "sine=frequency=330:duration=1.5")
  for kind in tagged plain; do
    if [ $kind = tagged ]; then tags=(-metadata title=T -metadata artist=A -metadata album=B); else tags=(-map_metadata -1); fi
    ff "${tone[@]}" -i "$templates/cover.jpg" -map 0:a -map 1:v -c:a libmp3lame -b:a 64k -c:v copy \
      -disposition:v attached_pic -id3v2_version 3 "${tags[@]}" "$templates/$kind.mp3"
    ff "${tone[@]}" -i "$templates/cover.jpg" -map 0:a -map 1:v -c:a flac -c:v copy \
      -disposition:v attached_pic "${tags[@]}" "$templates/$kind.flac"
    ff "${tone[@]}" -i "$templates/cover.jpg" -map 0:a -map 1:v -c:a aac -b:a 64k -c:v copy \
      -disposition:v attached_pic "${tags[@]}" "$templates/$kind.m4a"
    ff "${tone[@]}" -c:a libvorbis "${tags[@]}" "$templates/$kind.ogg"
    ff "${tone[@]}" -c:a libopus -b:a 48k "${tags[@]}" "$templates/$kind.opus"
  done
  rm -rf "$library"
  "$helper" generate "$templates" "$library" "$count"
  touch "$library/.complete"
fi

state=$(mktemp -d /tmp/vorlin-bench-state-XXXXXX)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
jar=$state/cookies
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$state"
}
trap cleanup EXIT

now() { date +%s.%N; }
api() { curl -s -b "$jar" -c "$jar" "$@"; }
status() { api "http://127.0.0.1:$port/api/status"; }
# Waits until the scan revision passes $1 and no scan runs.
wait_scan() {
  local body
  while true; do
    body=$(status)
    if [[ $body == *'"scanning":false'* ]]; then
      local revision=${body#*\"scan_revision\":}
      revision=${revision%%[,\}]*}
      if [ "$revision" -gt "$1" ]; then echo "$revision"; return; fi
    fi
    alive
    sleep 0.005
  done
}
revision_now() { local body; body=$(status); body=${body#*\"scan_revision\":}; echo "${body%%[,\}]*}"; }

# The limits first, with the file cache warm.
find "$library" -type f -printf '%s %T@\n' >/dev/null
start=$(now); find "$library" -type f -printf '%s %T@\n' >/dev/null; find_time=$(echo "$(now) - $start" | bc -l)
read -r tags_time tags_files < <("$helper" read "$library" "$state/limit.sqlite")

"$server" --state "$state/home" --listen "127.0.0.1:$port" >"$state/out" 2>"$state/err" &
pid=$!
alive() { kill -0 "$pid" 2>/dev/null || { echo "the server stopped:" >&2; cat "$state/err" >&2; exit 1; }; }
until [ -f "$state/home/config.json" ] && curl -s -o /dev/null "http://127.0.0.1:$port/api/auth/mode"; do alive; sleep 0.02; done
password=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["password"])' "$state/home/config.json")
key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["local_key"])' "$state/home/config.json")
api -o /dev/null -H 'content-type: application/json' -d "{\"password\":\"$password\"}" "http://127.0.0.1:$port/api/login"
revision=$(wait_scan 0)  # the empty start-up scan

start=$(now)
api -o /dev/null -H 'content-type: application/json' -H "x-vorlin-local-key: $key" \
  -d "{\"path\":\"$library\"}" "http://127.0.0.1:$port/api/roots"
revision=$(wait_scan "$revision"); initial=$(echo "$(now) - $start" | bc -l)
stored=$(sqlite3 "$state/home/library.sqlite" 'SELECT count(*) FROM tracks')

start=$(now)
api -o /dev/null -X POST "http://127.0.0.1:$port/api/scan"
revision=$(wait_scan "$revision"); unchanged=$(echo "$(now) - $start" | bc -l)

find "$library" -type f \( -name '*.mp3' -o -name '*.flac' -o -name '*.m4a' -o -name '*.ogg' -o -name '*.opus' \) \
  | awk 'NR % 100 == 0' | while IFS= read -r file; do touch -d "@$(( $(date +%s) - 1000 ))" "$file"; done
start=$(now)
api -o /dev/null -X POST "http://127.0.0.1:$port/api/scan"
revision=$(wait_scan "$revision"); touched=$(echo "$(now) - $start" | bc -l)
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")

printf 'tracks                 %d generated, %d stored, %d cores\n' "$count" "$stored" "$(nproc)"
printf 'find + stat            %.3f s\n' "$find_time"
printf 'tag limit (scan_tags)  %.3f s for %d files\n' "$tags_time" "$tags_files"
printf 'initial scan           %.3f s  (%.2fx the tag limit; goal 1.25x)\n' "$initial" "$(echo "$initial / $tags_time" | bc -l)"
printf 'unchanged rescan       %.3f s  (%.2fx find + stat; goal 2x)\n' "$unchanged" "$(echo "$unchanged / $find_time" | bc -l)"
printf 'rescan, 1%% touched     %.3f s\n' "$touched"
printf 'peak RSS               %.1f MiB (goal 150)\n' "$(echo "$peak / 1024" | bc -l)"
