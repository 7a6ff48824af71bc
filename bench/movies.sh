#!/usr/bin/env bash
# Movie scan benchmark: bench/movies.sh [N]
#
# Through the real server: the initial movie scan of N small movie files (made by
# ffmpeg with -c copy from a few templates), then an unchanged rescan, each timed
# from the request until GET /api/status (polled every 5 ms) reports the scan
# ended. Beside them, in the same run: the same ffprobe command over the same
# files with xargs -P<cores> and one at a time (the scan probes strictly one file
# after another), and find + stat of the tree. Last, GET /api/videos with 10,000
# rows: latency percentiles from wrk against the p99 aim of 25 ms.
#
# The files are cached in ${VORLIN_BENCH_CACHE:-/tmp/vorlin-bench}/movies-N.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
count=${1:-2000}
cache=${VORLIN_BENCH_CACHE:-/tmp/vorlin-bench}
library=$cache/movies-$count
mkdir -p "$cache"
server=$(bench_server)
cores=$(nproc)

if [ ! -f "$library/.complete" ]; then
  templates=$cache/movie-templates
  mkdir -p "$templates"
  ff() { /usr/bin/ffmpeg -nostdin -v error -y "$@"; }
  source=(-f lavfi -i testsrc2=size=160x120:rate=25:duration=2 -f lavfi -i sine=frequency=440:duration=2)
  ff "${source[@]}" -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -b:a 32k -shortest "$templates/t.mp4"
  ff -i "$templates/t.mp4" -c copy "$templates/t.mkv"
  ff -i "$templates/t.mp4" -c copy "$templates/t.mov"
  ff -i "$templates/t.mp4" -c copy "$templates/t.ts"
  rm -rf "$library"
  mkdir -p "$library"
  for ((i = 0; i < count; i++)); do
    extensions=(mp4 mkv mov ts)
    extension=${extensions[$((i % 4))]}
    echo "$templates/t.$extension $library/folder-$((i / 100))/Movie.$i.$extension"
  done | xargs -P "$cores" -n 2 sh -c 'mkdir -p "$(dirname "$2")" && /usr/bin/ffmpeg -nostdin -v error -y -i "$1" -c copy "$2"' sh
  touch "$library/.complete"
fi

state=$(mktemp -d /tmp/vorlin-bench-state-XXXXXX)
trap 'rm -rf "$state"' EXIT

# The references first, with the file cache warm.
find "$library" -type f -name 'Movie.*' -printf '%s %T@\n' >/dev/null
start=$(date +%s.%N)
find "$library" -type f -name 'Movie.*' -printf '%s %T@\n' >/dev/null
find_time=$(echo "$(date +%s.%N) - $start" | bc -l)
start=$(date +%s.%N)
find "$library" -type f -name 'Movie.*' -print0 | xargs -0 -P "$cores" -n 1 /usr/bin/ffprobe -v error \
  -protocol_whitelist file,pipe -show_entries \
  'format=duration:stream=index,codec_name,codec_type,width,height,duration:stream_tags=language,title' \
  -of json >/dev/null
probe_time=$(echo "$(date +%s.%N) - $start" | bc -l)
start=$(date +%s.%N)
find "$library" -type f -name 'Movie.*' -print0 | xargs -0 -P 1 -n 1 /usr/bin/ffprobe -v error \
  -protocol_whitelist file,pipe -show_entries \
  'format=duration:stream=index,codec_name,codec_type,width,height,duration:stream_tags=language,title' \
  -of json >/dev/null
serial_time=$(echo "$(date +%s.%N) - $start" | bc -l)

python3 - "$server" "$state" "$library" "$count" "$find_time" "$probe_time" "$cores" "$serial_time" <<'PYTHON'
import hashlib, json, os, re, sqlite3, subprocess, sys, time
sys.path.insert(0, "bench")
import lib

binary, state, library, count, find_time, probe_time, cores, serial_time = sys.argv[1:]
find_time, probe_time, serial_time = float(find_time), float(probe_time), float(serial_time)
server = lib.Server(binary, state)
home = server.home

server.start()
config = server.sign_in()
revision = server.wait_scan()["scan_revision"]

began = time.monotonic()
server.call("POST", "/api/video/roots", {"path": library}, {"x-vorlin-local-key": config["local_key"]})
# Polled every 5 ms: the unchanged rescan of a few thousand files takes tens of
# milliseconds, so a coarser poll would be most of what is measured.
status = server.wait_scan(revision, interval=0.005)
initial = time.monotonic() - began
movies, revision = status["movies"], status["scan_revision"]

began = time.monotonic()
server.call("POST", "/api/scan")
server.wait_scan(revision, interval=0.005)
unchanged = time.monotonic() - began

# 10,000 rows: the scanned ones plus rows of a second, offline folder, which every
# scan leaves alone (its folder check fails).
server.stop()
offline = os.path.join(state, "offline")
config = json.load(open(os.path.join(home, "config.json")))
config["video_roots"].append(offline)
open(os.path.join(home, "config.json"), "w").write(json.dumps(config, indent=2))
db = sqlite3.connect(os.path.join(home, "library.sqlite"))
rows = []
for i in range(10000 - movies):
    path = f"{offline}/Film {i:05d}.mkv"
    rows.append((hashlib.sha256(path.encode()).hexdigest(), path, offline, f"Film {i:05d}",
                 float(i % 7200), 1920, 1080, "h264", "aac", "MKV", 1000000 + i, 1700000000 + i,
                 '[{"index":2,"language":"eng","title":"English","codec":"subrip"}]'))
db.executemany("INSERT INTO videos(id,path,root,title,duration,width,height,video_codec,audio_codec,"
               "format,size,modified,captions) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?)", rows)
db.commit(); db.close()
server.start()
server.sign_in()
server.wait_scan()
total = json.loads(server.call("GET", "/api/videos")[1])["total"]

def wrk(target):
    output = subprocess.run(["wrk", "-t1", "-c1", "-d5s", "--latency", "-H", f"Cookie: {server.cookie}",
                             server.url(target)], capture_output=True, text=True).stdout
    def field(name):
        match = re.search(rf"^\s+{name}%\s+([\d.]+)(us|ms|s)", output, re.M)
        if not match:
            alive = "running" if server.process.poll() is None else f"ended ({server.process.returncode})"
            sys.exit(f"wrk gave no latencies for {target}; the server is {alive}:\n{output}")
        value, unit = float(match.group(1)), match.group(2)
        return value / 1000 if unit == "us" else value * 1000 if unit == "s" else value
    return field("50"), field("99")

print(f"movie scan of {movies} files (made {count}); {lib.machine()}")
print(f"  initial scan      ours {initial:7.2f} s   ffprobe xargs -P{cores} {probe_time:7.2f} s   ratio {initial / probe_time:5.2f} (aim <= 1.3)")
print(f"                    ours {initial:7.2f} s   ffprobe one at a time  {serial_time:7.2f} s   ratio {initial / serial_time:5.2f} (the scan probes one file at a time)")
print(f"  unchanged rescan  ours {unchanged:7.3f} s   find+stat {find_time:7.3f} s   ratio {unchanged / find_time:5.2f} (aim <= 2)")
# The reference: the list's count and page SQL alone on the same file, 50 times.
orders = {"title": "title COLLATE NOCASE, id",
          "duration_desc": "CASE WHEN duration <= 0 THEN 1 ELSE 0 END, duration DESC, title COLLATE NOCASE, id",
          "modified_desc": "modified DESC, title COLLATE NOCASE, id"}
def sql_alone(text, sort, offset):
    db = sqlite3.connect(f"file:{os.path.join(home, 'library.sqlite')}?mode=ro", uri=True)
    pattern = "%" + "".join("\\" + c if c in "\\%_" else c for c in text) + "%"
    times = []
    for _ in range(50):
        began = time.perf_counter()
        db.execute("SELECT count(*) FROM videos WHERE title LIKE ?1 ESCAPE '\\'", (pattern,)).fetchall()
        db.execute("SELECT id,title,duration,width,height,video_codec,audio_codec,format,size,progress,captions "
                   "FROM videos WHERE title LIKE ?1 ESCAPE '\\' ORDER BY " + orders[sort] + " LIMIT 100 OFFSET ?2",
                   (pattern, offset)).fetchall()
        times.append((time.perf_counter() - began) * 1000)
    db.close()
    return lib.percentile(times, 0.5), lib.percentile(times, 0.99)

print(f"GET /api/videos with {total} rows (wrk, one connection, 5 s each; the SQL alone 50 times)")
for target, text, sort, offset in [("/api/videos", "", "title", 0),
                                   ("/api/videos?sort=duration_desc&offset=5000", "", "duration_desc", 5000),
                                   ("/api/videos?q=Film%200999", "Film 0999", "title", 0),
                                   ("/api/videos?q=50%25&sort=modified_desc", "50%", "modified_desc", 0)]:
    p50, p99 = wrk(target)
    s50, s99 = sql_alone(text, sort, offset)
    print(f"  {target:45s} p50 {p50:6.2f} ms   p99 {p99:6.2f} ms (aim p99 < 25 ms);"
          f" SQL alone p50 {s50:6.2f} ms p99 {s99:6.2f} ms; p50 ratio {p50 / s50:5.2f}")
server.stop()
PYTHON
