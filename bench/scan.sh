#!/usr/bin/env bash
# Library scan benchmark: bench/scan.sh N
#
# Times, through the real server, the initial scan of a synthetic library of N
# tracks, an unchanged rescan and a rescan after touching 1% of the files. Each
# scan is timed twice: polled (GET /api/status every 25 ms until it reports
# "scanning":false, as a client would) and unpolled (nothing asks the server
# anything; the scan ends where the server's CPU time stops growing, checked
# afterwards with one status call). Beside them, in the same run, the
# references: find + stat of the tree, and bench/scan_tags reading every file's
# tags with TagLib on all cores into SQLite (the best of three runs). Reports the
# server's peak RSS.
#
# The library is generated once (ffmpeg templates re-tagged by scan_tags) and
# cached in ${VORLIN_BENCH_CACHE:-/tmp/vorlin-bench}/library-N.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
count=${1:-5000}
cache=${VORLIN_BENCH_CACHE:-/tmp/vorlin-bench}
library=$cache/library-$count
mkdir -p "$cache"

# VORLIN_BINARY names a server built elsewhere; by default the release build.
server=$(bench_server)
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
trap 'rm -rf "$state"' EXIT

# The limits first, with the file cache warm.
find "$library" -type f -printf '%s %T@\n' >/dev/null
start=$(date +%s.%N)
find "$library" -type f -printf '%s %T@\n' >/dev/null
find_time=$(echo "$(date +%s.%N) - $start" | bc -l)
# The best of three: a run right after other disk work can wait seconds for the
# file system's flush at its closing checkpoint.
tags_time=
for _ in 1 2 3; do
  read -r time tags_files < <("$helper" read "$library" "$state/limit.sqlite")
  if [ -z "$tags_time" ] || [ "$(echo "$time < $tags_time" | bc -l)" = 1 ]; then tags_time=$time; fi
done

# The server part.
python3 - "$server" "$state" "$library" "$count" "$find_time" "$tags_time" "$tags_files" <<'PYTHON'
import json, os, sys, time
sys.path.insert(0, "bench")
import lib

binary, state, library, count, find_time, tags_time, tags_files = sys.argv[1:]
find_time, tags_time = float(find_time), float(tags_time)
server = lib.Server(binary, state, timeout=30)
server.start()
process = server.process
call = server.call

def wait_scan(after):
    return server.wait_scan(after, interval=0.025)["scan_revision"]

def cpu_ticks():
    fields = open(f"/proc/{process.pid}/stat").read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])

def wait_idle(after):
    """The end of the scan without asking the server: the last moment its CPU
    time grew, once it has not grown for 300 ms. One status call confirms."""
    last_ticks, last_change = cpu_ticks(), time.monotonic()
    while time.monotonic() - last_change < 0.3:
        time.sleep(0.005)
        ticks = cpu_ticks()
        if ticks != last_ticks:
            last_ticks, last_change = ticks, time.monotonic()
    status = json.loads(call("GET", "/api/status")[1])
    if status["scanning"] or status["scan_revision"] <= after:
        return wait_scan(after), time.monotonic()
    return status["scan_revision"], last_change

def timed(start_scan, revision, polled):
    start = time.monotonic()
    start_scan()
    if polled:
        revision = wait_scan(revision)
        return revision, time.monotonic() - start
    revision, end = wait_idle(revision)
    return revision, end - start

add = lambda: call("POST", "/api/roots", {"path": library}, {"x-vorlin-local-key": config["local_key"]})
rescan = lambda: call("POST", "/api/scan")
def remove():
    response, body = call("POST", "/api/admin/library/folders/change",
                          {"kind": "music", "path": library, "replacement": None},
                          {"x-vorlin-local-key": config["local_key"]})
    if response.status != 200:
        sys.exit(f"removing the folder failed: {response.status} {body}")
    return json.loads(call("GET", "/api/status")[1])["scan_revision"]

config = server.sign_in()
revision = wait_scan(0)  # the empty start-up scan

revision, initial_polled = timed(add, revision, True)
stored = json.loads(call("GET", "/api/status")[1])["tracks"]
revision, unchanged_polled = timed(rescan, revision, True)
revision = remove()
revision, initial_unpolled = timed(add, revision, False)
revision, unchanged_unpolled = timed(rescan, revision, False)

audio = [os.path.join(folder, name) for folder, _, names in os.walk(library)
         for name in names if not name.startswith(".")]
earlier = time.time() - 1000
for path in audio[::100]:
    os.utime(path, (earlier, earlier))
revision, touched = timed(rescan, revision, True)

peak = next(int(line.split()[1]) for line in open(f"/proc/{process.pid}/status")
            if line.startswith("VmHWM"))
server.stop()
print(f"tracks                 {count} generated, {stored} stored; {lib.machine()}")
print(f"reference find + stat  {find_time:.3f} s")
print(f"reference scan_tags    {tags_time:.3f} s for {tags_files} files (TagLib + SQLite, all cores)")
print(f"initial scan, polled   {initial_polled:.3f} s  ratio {initial_polled / tags_time:.2f} to scan_tags (goal 1.25)")
print(f"initial scan, unpolled {initial_unpolled:.3f} s  ratio {initial_unpolled / tags_time:.2f} to scan_tags (goal 1.25)")
print(f"unchanged, polled      {unchanged_polled:.3f} s  ratio {unchanged_polled / find_time:.2f} to find + stat (goal 1.5)")
print(f"unchanged, unpolled    {unchanged_unpolled:.3f} s  ratio {unchanged_unpolled / find_time:.2f} to find + stat (goal 1.5)")
print(f"rescan, 1% touched     {touched:.3f} s  ({len(audio[::100])} files, polled)")
print(f"peak RSS               {peak / 1024:.1f} MiB (goal under 150)")
PYTHON
