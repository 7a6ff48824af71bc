#!/usr/bin/env bash
# Music API on a synthetic library (default 20000 tracks), signed in, beside the
# same SQL run alone on the same database file in the same run (Python's sqlite3,
# which releases its lock while SQLite works):
#   GET /api/tracks, 1 client: p50 and p99 against the count and page SQL alone;
#   GET /api/tracks, 16 clients: requests/s against the SQL on 8 connections;
#   GET /api/albums, 1 client and 16 clients: the same against the catalogue SQL;
#   GET /api/tracks, its favourites and deep offsets (the middle and the last page),
#   and GET /api/videos over 10,000 movie rows (first page, a deep page in another
#   order), 16 clients: requests/s and p99 against nginx serving the same bytes
#   (each list's first page in turns with nginx over three rounds),
#   and each offset's p99 and rate against the first page's, measured in turns;
#   the server's resident memory once every list has been answered.
# Each row prints ours, the reference and the ratio.
# Usage: bench/api.sh [tracks] [seconds]
# VORLIN_BINARY names a server built elsewhere; by default the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
count=${1:-20000}
seconds=${2:-5}

server=$(bench_server)
work=$(mktemp -d)
server_pid=
nginx_pid=
trap 'kill $server_pid $nginx_pid 2>/dev/null || true; wait 2>/dev/null; rm -rf "$work"' EXIT

port=$(free_port)
music="$work/music"
mkdir -p "$music"

# The first start adds the folder to config.json; later starts read it from there.
start_server() {
  "$server" --state "$work/state" --listen "127.0.0.1:$port" "$@" >"$work/server.log" 2>&1 &
  server_pid=$!
  wait_http "http://127.0.0.1:$port/" "$server_pid"
}

# First start: creates config.json and the schema with the folder configured.
start_server --root "$music"
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true

# Synthetic rows: 50 tracks per artist, 10 per album. The folder itself is
# removed so that the start-up scan reports it offline and keeps the rows.
python3 - "$work/state/library.sqlite" "$music" "$count" <<'PY'
import hashlib, random, sqlite3, sys
db = sqlite3.connect(sys.argv[1])
root, count = sys.argv[2], int(sys.argv[3])
random.seed(7)
words = ["love", "night", "blue", "river", "fire", "dream", "city", "rain", "gold", "heart",
         "road", "light", "shadow", "summer", "echo", "stone", "wild", "silver", "ocean", "glass"]
rows = []
for i in range(count):
    artist = f"Artist {i // 50:04d}"
    pick = random.Random(i // 10)  # the same album title for the 10 tracks of an album
    album = f"{pick.choice(words).title()} {pick.choice(words)} {i // 10:05d}"
    title = " ".join(random.choice(words) for _ in range(3)).capitalize()
    path = f"{root}/{artist}/{album}/{i % 10 + 1:02d} {title}.mp3"
    rows.append((hashlib.sha256(path.encode()).hexdigest(), path, root, title, artist, album,
                 artist if i % 7 else "", i % 10 + 1, 1, 180.0 + i % 60, "MP3",
                 4_000_000 + i, 1_700_000_000 + i, 1 if i % 97 == 0 else 0, 1, "tags"))
db.executemany("INSERT INTO tracks(id,path,root,title,artist,album,album_artist,track_no,disc,"
               "duration,format,size,modified,favorite,metadata_revision,metadata_source) "
               "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
# 10,000 movie rows for the movie list, of a movie folder that is offline, which
# every scan leaves alone.
import json, os
offline = os.path.join(os.path.dirname(sys.argv[1]), "offline-movies")
config_path = os.path.join(os.path.dirname(sys.argv[1]), "config.json")
config = json.load(open(config_path))
config["video_roots"] = config.get("video_roots", []) + [offline]
open(config_path, "w").write(json.dumps(config, indent=2))
movies = []
for i in range(10000):
    path = f"{offline}/Film {i:05d}.mkv"
    movies.append((hashlib.sha256(path.encode()).hexdigest(), path, offline,
                   f"Film {i:05d}", float(i % 7200), 1920, 1080, "h264", "aac", "MKV",
                   1000000 + i, 1700000000 + i))
db.executemany("INSERT INTO videos(id,path,root,title,duration,width,height,video_codec,audio_codec,"
               "format,size,modified) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)", movies)
db.commit()
PY
rmdir "$music"
start_server

base="http://127.0.0.1:$port"
cookie=$(sign_in "$work/state" "$base")
tracks_total=$(curl -s -H "Cookie: $cookie" "$base/api/tracks" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])')
albums_total=$(curl -s -H "Cookie: $cookie" "$base/api/albums" | python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])')

# wrk: "p50 p99 requests/s" in milliseconds. A slow answer needs a run that is
# long enough to finish several of them.
ours() {
  local connections=$1 target=$2 duration=$3
  local threads=$(( connections < 4 ? connections : 4 ))
  wrk -t"$threads" -c"$connections" -d"${duration}s" --timeout 60s --latency -H "Cookie: $cookie" "$base$target" 2>&1 |
    awk 'function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
         $1=="50%" {p50=ms($2)} $1=="99%" {p99=ms($2)} /Requests\/sec/ {rps=$2}
         END {print p50, p99, rps}'
}

# The SQL alone: "p50 p99 requests/s" over repeated runs on `connections` threads.
reference() {
  local kind=$1 connections=$2
  local duration=$3
  python3 - "$work/state/library.sqlite" "$kind" "$connections" "$duration" "$music" <<'PY'
import json, sqlite3, statistics, sys, threading, time
path, kind, connections, seconds, root = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
visible = ("instr('/'||replace(path,char(92),'/'),'/._')=0 AND "
           "instr('/'||replace(path,char(92),'/')||'/','/__MACOSX/')=0")
cond = ("(title LIKE ?1 ESCAPE '\\' OR artist LIKE ?1 ESCAPE '\\' OR album LIKE ?1 ESCAPE '\\') "
        "AND (?2=0 OR favorite=1) AND " + visible)
cols = "id,title,artist,album,album_artist,track_no,disc,duration,format,size,favorite,modified,metadata_source"
def norm(c):
    s = f"trim({c},char(9)||char(10)||char(11)||char(12)||char(13)||' ')"
    return (f"CASE WHEN lower({s}) IN ('','unknown','unknown album','unknown artist','<unknown>',"
            f"'(unknown)','n/a','null','-') THEN NULL ELSE {s} END")
usable = "(duration>0 AND duration<=1.7976931348623157e308)"
cte = (f"WITH eligible AS (SELECT {cols} FROM tracks WHERE root IN (SELECT value FROM json_each(?1)) AND {visible}),"
       f"normalized AS (SELECT *,{norm('album')} AS normalized_album,{norm('album_artist')} AS normalized_album_artist,"
       f"{norm('artist')} AS normalized_artist FROM eligible),"
       "identified AS (SELECT *,coalesce(normalized_album,'Unknown album') AS record_album,"
       "coalesce(normalized_album_artist,normalized_artist,'Unknown artist') AS record_artist,"
       "CASE WHEN normalized_album IS NULL THEN id ELSE '' END AS unknown_track,"
       "normalized_album IS NULL AS album_unknown,"
       "(normalized_album_artist IS NULL AND normalized_artist IS NULL) AS artist_unknown FROM normalized),"
       "catalog AS (SELECT record_album,record_artist,unknown_track,min(id) AS artwork_track_id,count(*) AS track_count,"
       f"total(CASE WHEN {usable} THEN duration ELSE 0 END) AS known_duration,"
       f"sum(CASE WHEN {usable} THEN 0 ELSE 1 END) AS unknown_duration_count,max(album_unknown) AS album_unknown,"
       "max(artist_unknown) AS artist_unknown,max(record_album LIKE ?2 ESCAPE '\\' OR record_artist LIKE ?2 ESCAPE '\\' "
       "OR title LIKE ?2 ESCAPE '\\' OR artist LIKE ?2 ESCAPE '\\') AS search_match FROM identified "
       "GROUP BY record_album,record_artist,unknown_track)")
def run(db):
    if kind == "tracks":
        db.execute("SELECT count(*) FROM tracks WHERE " + cond, ("%%", 0)).fetchall()
        db.execute(f"SELECT {cols} FROM tracks WHERE {cond} ORDER BY artist COLLATE NOCASE,album COLLATE NOCASE,"
                   "disc,track_no,title COLLATE NOCASE LIMIT 200 OFFSET ?3", ("%%", 0, 0)).fetchall()
    else:
        roots = json.dumps([root])
        db.execute(cte + " SELECT count(*) FROM catalog WHERE search_match", (roots, "%%")).fetchall()
        db.execute(cte + " SELECT record_album,record_artist,unknown_track,artwork_track_id,track_count,known_duration,"
                   "unknown_duration_count,album_unknown,artist_unknown FROM catalog WHERE search_match ORDER BY "
                   "record_album COLLATE NOCASE,record_artist COLLATE NOCASE,record_album,record_artist,unknown_track "
                   "LIMIT ?3 OFFSET ?4", (roots, "%%", 60, 0)).fetchall()
times = []
lock = threading.Lock()
def worker():
    db = sqlite3.connect(f"file:{path}?mode=ro", uri=True, check_same_thread=False)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        start = time.monotonic()
        run(db)
        with lock:
            times.append(time.monotonic() - start)
threads = [threading.Thread(target=worker) for _ in range(connections)]
begin = time.monotonic()
for t in threads: t.start()
for t in threads: t.join()
elapsed = time.monotonic() - begin
times.sort()
p = lambda q: times[min(len(times) - 1, int(q * len(times)))] * 1000
print(f"{p(0.5):.2f} {p(0.99):.2f} {len(times) / elapsed:.2f}")
PY
}

row_latency() {
  local name=$1 target=$2 kind=$3 duration=$4
  read -r o50 o99 _ <<<"$(ours 1 "$target" "$duration")"
  read -r r50 r99 _ <<<"$(reference "$kind" 1 "$duration")"
  python3 -c 'import sys; n,a,b,c,d=sys.argv[1:]; print(f"{n:<28} 1 client    vorlin p50 {float(a):8.2f} ms p99 {float(b):8.2f} ms   SQL alone p50 {float(c):8.2f} ms p99 {float(d):8.2f} ms   ratio p50 {float(a)/float(c):.2f}")' \
    "$name" "$o50" "$o99" "$r50" "$r99"
}

row_throughput() {
  local name=$1 target=$2 kind=$3 duration=$4
  read -r _ _ orps <<<"$(ours 16 "$target" "$duration")"
  read -r _ _ rrps <<<"$(reference "$kind" 8 "$duration")"
  python3 -c 'import sys; n,a,b=sys.argv[1:]; print(f"{n:<28} 16 clients  vorlin {float(a):10.1f} req/s   SQL on 8 connections {float(b):10.1f} req/s   ratio {float(a)/float(b):.2f}")' \
    "$name" "$orps" "$rrps"
}

echo "library: $tracks_total tracks, $albums_total albums; ${seconds}s per figure; $(machine)"
row_latency "GET /api/tracks" "/api/tracks" tracks "$seconds"
row_throughput "GET /api/tracks" "/api/tracks" tracks "$seconds"
row_latency "GET /api/albums" "/api/albums" albums $(( seconds * 3 ))
row_throughput "GET /api/albums" "/api/albums" albums $(( seconds * 3 ))

# The same bytes from nginx: each answer saved once and served as a static file.
mkdir -p "$work/www"
chmod 755 "$work" "$work/www"
last=$(( tracks_total > 200 ? (tracks_total - 1) / 200 * 200 : 0 ))
middle=$(( tracks_total / 2 / 200 * 200 ))
targets=("/api/tracks" "/api/tracks?favorite=true" "/api/tracks?offset=$middle" "/api/tracks?offset=$last"
         "/api/videos" "/api/videos?sort=duration_desc&offset=5000")
for index in "${!targets[@]}"; do
  curl -s -H "Cookie: $cookie" "$base${targets[$index]}" >"$work/www/page$index.json"
done
nginx_port=$(free_port)
serve_with_nginx "$work" "$nginx_port"

nginx_run() {
  local target=$1 duration=$2
  wrk -t4 -c16 -d"${duration}s" --timeout 60s --latency "http://127.0.0.1:$nginx_port$target" 2>&1 |
    awk 'function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
         $1=="99%" {p99=ms($2)} /Requests\/sec/ {rps=$2}
         END {print p99, rps}'
}

# A deep page against its list's first page: both sub-millisecond at 16 clients,
# where one window's p99 swings with whatever else the machine does. They are
# measured in turns (first page, deep page), three rounds: the judged p99 figure
# is the median of the rounds' ratios, each round pairing the two pages under
# the same conditions; the medians of the p99s and of the rates are printed too.
against_first_page() {
  local first=$1 target=$2 duration=$3
  local first_p99s=() target_p99s=() first_rates=() target_rates=() p99 rate
  for _ in 1 2 3; do
    read -r _ p99 rate <<<"$(ours 16 "$first" "$duration")"
    first_p99s+=("$p99"); first_rates+=("$rate")
    read -r _ p99 rate <<<"$(ours 16 "$target" "$duration")"
    target_p99s+=("$p99"); target_rates+=("$rate")
  done
  python3 -c 'import statistics, sys
t, f, a = sys.argv[1], sys.argv[2], sys.argv[3:]
fp, tp, fr, tr = ([float(v) for v in a[i * 3:i * 3 + 3]] for i in range(4))
m = statistics.median
ratios = [x / y for x, y in zip(tp, fp)]
print(f"{t:<36} in turns with {f}, 3 rounds: p99 {m(ratios):.2f}x first page (rounds " + " ".join(f"{r:.2f}" for r in ratios) +
      f"; medians {m(tp):6.2f} ms against {m(fp):6.2f} ms)   req/s median {m(tr):9.1f} against {m(fr):9.1f} = {m(tr)/m(fr):.2f}")' \
    "$target" "$first" "${first_p99s[@]}" "${target_p99s[@]}" "${first_rates[@]}" "${target_rates[@]}"
}

# A list's first page against nginx: in turns, three rounds, the medians of the
# rates and p99s and the medians of the rounds' rate and p99 ratios (the judged
# figures); another page: one window each.
first=
for index in "${!targets[@]}"; do
  target=${targets[$index]}
  rounds=1
  case $target in /api/tracks | /api/videos) rounds=3 ;; esac
  measured=()
  for _ in $(seq "$rounds"); do
    read -r _ o99 orps <<<"$(ours 16 "$target" "$seconds")"
    read -r n99 nrps <<<"$(nginx_run "/page$index.json" "$seconds")"
    measured+=("$orps $o99 $nrps $n99")
  done
  python3 -c 'import statistics, sys
n, v = sys.argv[1], [list(map(float, r.split())) for r in sys.argv[2:]]
m = statistics.median
a, b, c, d = (m(r[i] for r in v) for i in range(4))
turns = f"  (in turns, {len(v)} rounds, medians; p99 rounds " + " ".join(f"{r[1] / r[3]:.2f}" for r in v) + f"; ratio of the medians {b / d:.2f})" if len(v) > 1 else ""
print(f"{n:<36} 16 clients  vorlin {a:9.1f} req/s p99 {b:7.2f} ms   nginx same bytes {c:9.1f} req/s p99 {d:6.2f} ms   ratio {m(r[0] / r[2] for r in v):.2f}  p99 {m(r[1] / r[3] for r in v):.2f}x nginx{turns}")' \
    "$target" "${measured[@]}"
  case $target in
    /api/tracks | /api/videos) first=$target ;;
    *offset=*) against_first_page "$first" "$target" "$seconds" ;;
  esac
done
echo "server resident memory after the lists: $(awk '/VmRSS/ {printf "%.1f MiB", $2/1024}' /proc/$server_pid/status); $(machine)"
