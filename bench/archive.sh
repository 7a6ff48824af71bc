#!/usr/bin/env bash
# Archive benchmark: bench/archive.sh [PHOTOS] [FILES] [PARALLEL]
#
# Through the real server, each beside a reference run in the same script:
#  - the initial archive scan of FILES small files (default 100000) in 1000
#    folders plus PHOTOS photos, against find printing size and time of every file,
#    and against find plus the same rows inserted alone by Python's sqlite3 into
#    the same schema (what the table costs whoever writes it). The scan is timed
#    by itself: the server starts on two empty folders, which then receive hard
#    links to the files, and a scan is asked for; the time runs from that request
#    until the status says the scan ended. Three rounds in turns with find, each
#    into an empty archive again; the medians and each round's ratio are printed;
#  - 480-pixel previews GET /api/archive/photos/{id}/image of PHOTOS 12-megapixel
#    JPEGs (default 300), PARALLEL at a time (default 4), against vipsthumbnail
#    making the same 480x480-box JPEGs (quality 86) PARALLEL processes at a time,
#    and 2 processes at a time (the server decodes at most 2 photos at once);
#  - the first page of the FILES listing and a search, 200 requests each (p50 and
#    p99; goal p99 < 50 ms), against the same three queries run by Python's sqlite3;
#  - the first page of the FILES listing at 16 clients (wrk), requests/s and p99
#    against nginx serving the same bytes, in turns over three rounds;
#  - the server's peak RSS after 50 previews were requested at once.
#
# The photos and the files are generated once and cached in
# ${VORLIN_BENCH_CACHE:-/tmp/vorlin-bench}/archive-photos-PHOTOS and archive-files-FILES.
# Twelve different photos are drawn (test pattern, shifted hue, noise); the rest
# are copies of them, since every preview decodes its whole file either way.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
photos=${1:-300}
files=${2:-100000}
parallel=${3:-4}
cache=${VORLIN_BENCH_CACHE:-/tmp/vorlin-bench}
photo_root=$cache/archive-photos-$photos
file_root=$cache/archive-files-$files
mkdir -p "$cache"
server=$(bench_server)

if [ ! -f "$photo_root/.complete" ]; then
  mkdir -p "$photo_root"
  make_photo() {
    [ -f "$2/IMG_$1.jpg" ] && return 0
    /usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i "testsrc2=s=4000x3000" -frames:v 1 \
      -vf "hue=h=$(($1 * 7 % 360)),noise=alls=20:allf=t" -q:v 3 -f image2 "$2/.IMG_$1.part" &&
      mv "$2/.IMG_$1.part" "$2/IMG_$1.jpg"
  }
  export -f make_photo
  distinct=$((photos < 12 ? photos : 12))
  seq 1 "$distinct" | xargs -P "$(nproc)" -I{} bash -c 'make_photo "$1" "$2"' _ {} "$photo_root"
  for ((i = distinct + 1; i <= photos; i++)); do
    cp "$photo_root/IMG_$(((i - 1) % distinct + 1)).jpg" "$photo_root/IMG_$i.jpg"
  done
  touch "$photo_root/.complete"
fi
if [ ! -f "$file_root/.complete" ]; then
  rm -rf "$file_root"
  python3 - "$file_root" "$files" <<'PY'
import os, sys
root, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    folder = os.path.join(root, f"{2000 + i % 25}", f"set_{i % 1000:03d}")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, f"img_{i:06d}.txt"), "w") as out:
        out.write(f"note {i}\n")
PY
  touch "$file_root/.complete"
fi

state=$(mktemp -d /tmp/vorlin-archive-state-XXXXXX)
port=$(free_port)
base=http://127.0.0.1:$port
pid=
nginx_pid=
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  rm -rf "$state"
}
trap cleanup EXIT

now() { date +%s.%N; }

# The server starts on two empty folders and ends its first scan, so that start-up
# and sign-in are behind it; the folders then receive hard links to the files.
mkdir -p "$state/folders/photos" "$state/folders/files"
"$server" --state "$state/home" --listen "127.0.0.1:$port" --photo-root "$state/folders/photos" \
  --file-root "$state/folders/files" >"$state/out" 2>"$state/err" &
pid=$!
wait_http "$base/api/auth/mode" "$pid"
cookie=$(sign_in "$state/home" "$base")
wait_scan "$base" "$cookie"
revision=$(scan_revision "$base" "$cookie")
source_photos=$photo_root
source_files=$file_root
photo_root=$state/folders/photos
file_root=$state/folders/files

# The first scan in turns with find, three rounds, each on a warm page cache: the
# folders receive the links, find walks them twice (the second is timed), and a
# first scan of the files into the empty archive is timed from the request that
# starts it to the status that says it ended. Before the next round the folders
# are emptied and a scan forgets every row, so that the archive is empty again.
# One scan alone swings with whatever else the machine runs, and so does find.
scan_rounds=()
for round in 1 2 3; do
  if [ "$round" -gt 1 ]; then
    find "$photo_root" "$file_root" -mindepth 1 -delete
    curl -s -o /dev/null -X POST -H "cookie: $cookie" "$base/api/scan"
    wait_scan "$base" "$cookie" "$revision"
    revision=$(scan_revision "$base" "$cookie")
  fi
  cp -al "$source_photos/." "$photo_root/"
  cp -al "$source_files/." "$file_root/"
  find "$photo_root" "$file_root" -type f -printf '%s %T@\n' >/dev/null
  start=$(now)
  find "$photo_root" "$file_root" -type f -printf '%s %T@\n' >/dev/null
  round_find=$(echo "$(now) - $start" | bc -l)
  start=$(now)
  curl -s -o /dev/null -X POST -H "cookie: $cookie" "$base/api/scan"
  wait_scan "$base" "$cookie" "$revision"
  round_scan=$(echo "$(now) - $start" | bc -l)
  revision=$(scan_revision "$base" "$cookie")
  scan_rounds+=("$round_scan $round_find")
done
read -r scan_time find_time scan_ratio scan_each <<<"$(python3 -c 'import statistics, sys
v = [list(map(float, r.split())) for r in sys.argv[1:]]
m = statistics.median
print(m(r[0] for r in v), m(r[1] for r in v), m(r[0] / r[1] for r in v),
      ",".join(f"{r[0] / r[1]:.2f}" for r in v))' "${scan_rounds[@]}")"
indexed=$(sqlite3 "$state/home/library.sqlite" 'SELECT count(*) FROM archive')
# The floor the table sets: the same rows inserted by Python's sqlite3 into a new
# database with the same schema and settings, in the scan's batches of 4096.
insert_time=$(python3 - "$state/home/library.sqlite" "$state/plain.sqlite" <<'PY'
import sqlite3, sys, time
source = sqlite3.connect(sys.argv[1])
schema = [row[0] for row in source.execute(
    "SELECT sql FROM sqlite_master WHERE tbl_name='archive' AND sql IS NOT NULL")]
rows = source.execute("SELECT id,kind,path,root,name,folder,extension,size,modified FROM archive "
                      "ORDER BY rowid").fetchall()
db = sqlite3.connect(sys.argv[2], isolation_level=None)
for pragma in ("journal_mode=WAL", "synchronous=NORMAL", "cache_size=-16384"):
    db.execute("PRAGMA " + pragma)
for statement in schema:
    db.execute(statement)
start = time.perf_counter()
for first in range(0, len(rows), 4096):
    db.execute("BEGIN")
    db.executemany("INSERT INTO archive(id,kind,path,root,name,folder,extension,size,modified) "
                   "VALUES(?,?,?,?,?,?,?,?,?)", rows[first:first + 4096])
    db.execute("COMMIT")
print(time.perf_counter() - start)
PY
)

# Previews.
sqlite3 "$state/home/library.sqlite" "SELECT id FROM archive WHERE kind='photos' ORDER BY name" >"$state/ids"
mkdir -p "$state/server" "$state/vips"
fetch_all() {
  fetch_each "$base" /api/archive/photos/ /image "$state/server" "$parallel" "$cookie" "$state/ids"
}
thumbnail_all() {
  local processes=$1
  find "$photo_root" -name '*.jpg' -print0 |
    xargs -0 -P "$processes" -n $(((photos + processes - 1) / processes)) \
      vipsthumbnail --size 480x480 -o "$state/vips/%s.jpg[Q=86,strip]"
}
fetch_all; thumbnail_all "$parallel"
start=$(now); fetch_all; preview_time=$(echo "$(now) - $start" | bc -l)
start=$(now); thumbnail_all "$parallel"; vips_time=$(echo "$(now) - $start" | bc -l)
start=$(now); thumbnail_all 2; vips2_time=$(echo "$(now) - $start" | bc -l)
made=$(find "$state/server" -name '*.jpg' -size +1k | wc -l)

# Listing and search latencies.
timed() {
  for _ in $(seq 1 200); do
    curl -s -o /dev/null -w '%{time_total}\n' -H "cookie: $cookie" "$base$1"
  done
}
timed "/api/archive/files" >"$state/list"
timed "/api/archive/files?q=img_0420" >"$state/search"
python3 - "$state/home/library.sqlite" "$file_root" >"$state/sql" <<'PY'
import json, sqlite3, sys, time
db = sqlite3.connect(sys.argv[1])
roots = json.dumps([sys.argv[2]])
where = ("kind=?1 AND instr(lower(name||' '||folder),?2)>0 AND (?3 IS NULL OR folder=?3) "
         "AND root IN (SELECT value FROM json_each(?4))")
def once(text):
    start = time.perf_counter()
    db.execute("SELECT count(*) FROM archive WHERE " + where, ("files", text, None, roots)).fetchall()
    db.execute("SELECT id,name,folder,extension,size,modified FROM archive WHERE " + where +
               " ORDER BY folder COLLATE NOCASE,name COLLATE NOCASE LIMIT 120 OFFSET 0",
               ("files", text, None, roots)).fetchall()
    db.execute("SELECT folder,count(*) FROM archive WHERE kind=?1 AND root IN (SELECT value FROM "
               "json_each(?2)) GROUP BY folder ORDER BY folder COLLATE NOCASE LIMIT 2000",
               ("files", roots)).fetchall()
    return time.perf_counter() - start
for text in ("", "img_0420"):
    times = sorted(once(text) for _ in range(50))
    print(times[len(times) // 2])
PY
sql_list=$(sed -n 1p "$state/sql")
sql_search=$(sed -n 2p "$state/sql")

# The first page at 16 clients, beside nginx serving the same bytes.
mkdir -p "$state/www"
chmod 755 "$state" "$state/www"
curl -s -H "cookie: $cookie" "$base/api/archive/files" >"$state/www/files.json"
nginx_port=$(free_port)
serve_with_nginx "$state" "$nginx_port"
wrk16() {
  wrk -t4 -c16 -d5s --timeout 60s --latency "$@" 2>&1 |
    awk 'function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
         $1=="99%" {p99=ms($2)} /Requests\/sec/ {rps=$2} END {print rps, p99}'
}
# In turns, three rounds: the medians of the rates and of the p99s, and the
# medians of the rounds' rate and p99 ratios (the judged figures: each round
# pairs the two under the same conditions). A sub-millisecond p99 of one window
# swings with whatever else the machine runs.
rounds=()
for _ in 1 2 3; do
  read -r rps p99 <<<"$(wrk16 -H "cookie: $cookie" "$base/api/archive/files")"
  read -r nrps np99 <<<"$(wrk16 "http://127.0.0.1:$nginx_port/files.json")"
  rounds+=("$rps $p99 $nrps $np99")
done
read -r ours_rps ours_p99 nginx_rps nginx_p99 rate_ratio p99_ratio p99_rounds <<<"$(python3 -c 'import statistics, sys
v = [list(map(float, r.split())) for r in sys.argv[1:]]
m = statistics.median
print(m(r[0] for r in v), m(r[1] for r in v), m(r[2] for r in v), m(r[3] for r in v),
      m(r[0] / r[2] for r in v), m(r[1] / r[3] for r in v), ",".join(f"{r[1] / r[3]:.2f}" for r in v))' "${rounds[@]}")"

# Peak memory: 50 previews at once.
head -n 50 "$state/ids" | xargs -P 50 -I{} curl -s -o /dev/null -H "cookie: $cookie" \
  "$base/api/archive/photos/{}/image?size=large"
peak=$(awk '/VmHWM/ {print $2}' "/proc/$pid/status")

ms() { echo "$1 * 1000" | bc -l; }
printf 'machine                 %s\n' "$(machine)"
printf 'initial scan            %d rows: %.3f s (scan request to scan end); find+stat %.3f s; ratio %.2fx (aim 3x; medians of 3 rounds in turns, rounds %s)\n' \
  "$indexed" "$scan_time" "$find_time" "$scan_ratio" "$scan_each"
printf '                        the rows alone, inserted by sqlite3: %.3f s; find+stat + that %.3f s; ratio to it %.2fx\n' \
  "$insert_time" "$(echo "$find_time + $insert_time" | bc -l)" "$(echo "$scan_time / ($find_time + $insert_time)" | bc -l)"
printf 'previews 480 px         %d photos (%d answered), %d at a time: server %.2f ms per photo; vipsthumbnail %.2f ms; ratio %.2fx (aim 1.3x)\n' \
  "$photos" "$made" "$parallel" "$(echo "$preview_time * 1000 / $photos" | bc -l)" \
  "$(echo "$vips_time * 1000 / $photos" | bc -l)" "$(echo "$preview_time / $vips_time" | bc -l)"
printf '                        vipsthumbnail 2 at a time (the server decodes 2 at once) %.2f ms; ratio %.2fx\n' \
  "$(echo "$vips2_time * 1000 / $photos" | bc -l)" "$(echo "$preview_time / $vips2_time" | bc -l)"
printf 'first page, %d rows     p50 %.1f ms, p99 %.1f ms (goal p99 < 50 ms); the SQL alone %.1f ms; p50 ratio %.2fx\n' \
  "$files" "$(ms "$(median <"$state/list")")" "$(ms "$(percentile 0.99 <"$state/list")")" "$(ms "$sql_list")" \
  "$(echo "$(median <"$state/list") / $sql_list" | bc -l)"
printf 'search                  p50 %.1f ms, p99 %.1f ms (goal p99 < 50 ms); the SQL alone %.1f ms; p50 ratio %.2fx\n' \
  "$(ms "$(median <"$state/search")")" "$(ms "$(percentile 0.99 <"$state/search")")" "$(ms "$sql_search")" \
  "$(echo "$(median <"$state/search") / $sql_search" | bc -l)"
printf 'first page, 16 clients  in turns, 3 rounds, medians: %.0f req/s p99 %.2f ms; nginx same bytes %.0f req/s p99 %.2f ms; ratio %.2f (aim 0.3), p99 %.2fx nginx (aim 3x; median of the rounds %s; ratio of the medians %.2f)\n' \
  "$ours_rps" "$ours_p99" "$nginx_rps" "$nginx_p99" "$rate_ratio" "$p99_ratio" "$p99_rounds" \
  "$(echo "$ours_p99 / $nginx_p99" | bc -l)"
printf 'peak RSS                %.1f MiB after 50 large previews at once\n' "$(echo "$peak / 1024" | bc -l)"
