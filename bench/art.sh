#!/usr/bin/env bash
# Artwork benchmark: bench/art.sh [ALBUMS] [PARALLEL]
#
# Through the real server: GET /api/art/{id} for one track of each of ALBUMS
# albums (default 200), whose FLAC files carry a different embedded 1000x1000 JPEG
# cover each, PARALLEL requests at a time (default 4). Beside it, in the same run,
# vipsthumbnail makes the same 800x1000 JPEGs (quality 88) from the same covers,
# PARALLEL processes at a time, and 2 processes at a time (the server decodes at
# most two pictures at once). Reports the time per image of both and their ratio
# (goal: within 1.3x of vipsthumbnail) for the first request of each picture, the
# same for a repeated round, and the server's peak RSS.
#
# The library is generated once and cached in
# ${VORLIN_BENCH_CACHE:-/tmp/vorlin-bench}/art-ALBUMS.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
albums=${1:-200}
parallel=${2:-4}
cache=${VORLIN_BENCH_CACHE:-/tmp/vorlin-bench}
library=$cache/art-$albums
mkdir -p "$cache"

# VORLIN_BINARY names a server built elsewhere; by default the release build.
server=$(bench_server)

if [ ! -f "$library/.complete" ]; then
  rm -rf "$library"
  mkdir -p "$library/music" "$library/covers"
  /usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i "anullsrc=r=44100:cl=stereo" -t 1 -c:a flac \
    "$library/silence.flac"
  make_album() {
    local i=$1 library=$2
    local cover=$library/covers/$i.jpg
    # A different picture per album: test pattern, shifted hue and noise.
    /usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=1000x1000" -frames:v 1 \
      -vf "hue=h=$((i * 7 % 360)),noise=alls=20:allf=t" -q:v 3 "$cover"
    mkdir -p "$library/music/Album $i"
    /usr/bin/ffmpeg -nostdin -v error -y -i "$library/silence.flac" -i "$cover" -map 0:a -map 1:v \
      -c:a copy -c:v copy -disposition:v attached_pic -metadata title="Track $i" \
      -metadata artist="Artist $i" -metadata album="Album $i" -metadata album_artist="Artist $i" \
      "$library/music/Album $i/01.flac"
  }
  export -f make_album
  seq 1 "$albums" | xargs -P "$(nproc)" -I{} bash -c 'make_album "$1" "$2"' _ {} "$library"
  touch "$library/.complete"
fi

state=$(mktemp -d /tmp/vorlin-art-state-XXXXXX)
port=$(free_port)
base=http://127.0.0.1:$port
pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$state"
}
trap cleanup EXIT

now() { date +%s.%N; }

"$server" --state "$state/home" --listen "127.0.0.1:$port" --root "$library/music" \
  >"$state/out" 2>"$state/err" &
pid=$!
wait_http "$base/api/auth/mode" "$pid"
cookie=$(sign_in "$state/home" "$base")
wait_scan "$base" "$cookie"

sqlite3 "$state/home/library.sqlite" 'SELECT id FROM tracks ORDER BY album' >"$state/ids"
count=$(wc -l <"$state/ids")
if [ "$count" -ne "$albums" ]; then echo "expected $albums tracks, found $count" >&2; exit 1; fi

mkdir -p "$state/server" "$state/vips"
fetch_all() {
  fetch_each "$base" /api/art/ "" "$state/server" "$parallel" "$cookie" "$state/ids"
}
# vipsthumbnail with $1 processes at a time (default: as many as the client's requests).
thumbnail_all() {
  local processes=${1:-$parallel}
  find "$library/covers" -name '*.jpg' -print0 |
    xargs -0 -P "$processes" -n $(((albums + processes - 1) / processes)) \
      vipsthumbnail --size 800x1000 -o "$state/vips/%s.jpg[Q=88,strip]"
}
# Both read from the page cache: the files are read once, and vipsthumbnail has
# one warm-up round. The server's first round is each picture's first request;
# the second round repeats them, answered from the server's kept pictures.
find "$library/music" -name '*.flac' -exec cat {} + >/dev/null
thumbnail_all

start=$(now); fetch_all; server_time=$(echo "$(now) - $start" | bc -l)
start=$(now); thumbnail_all; vips_time=$(echo "$(now) - $start" | bc -l)
# The server decodes at most two pictures at once (its two image slots).
start=$(now); thumbnail_all 2; vips_two_time=$(echo "$(now) - $start" | bc -l)
start=$(now); fetch_all; repeat_time=$(echo "$(now) - $start" | bc -l)
made=$(find "$state/server" -name '*.jpg' -size +1k | wc -l)
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")

printf 'albums                 %d (%d answered), %d at a time; %s\n' "$albums" "$made" "$parallel" "$(machine)"
printf 'server  /api/art/{id}  %.3f s, %.2f ms per image\n' "$server_time" "$(echo "$server_time * 1000 / $albums" | bc -l)"
printf 'vipsthumbnail          %.3f s, %.2f ms per image\n' "$vips_time" "$(echo "$vips_time * 1000 / $albums" | bc -l)"
printf 'ratio                  %sx (goal 1.3x)\n' "$(ratio "$server_time" "$vips_time")"
printf 'vipsthumbnail, 2 procs %.3f s, %.2f ms per image; ratio server to it %sx\n' "$vips_two_time" \
  "$(echo "$vips_two_time * 1000 / $albums" | bc -l)" "$(ratio "$server_time" "$vips_two_time")"
printf 'server, repeated       %.3f s, %.2f ms per image; ratio to vipsthumbnail %sx\n' "$repeat_time" \
  "$(echo "$repeat_time * 1000 / $albums" | bc -l)" "$(ratio "$repeat_time" "$vips_time")"
printf 'server peak RSS        %.1f MiB\n' "$(echo "$peak / 1024" | bc -l)"
