#!/usr/bin/env bash
# Movie conversion benchmark: bench/hls.sh
#
# On a 60 s 1080p fixture, through the real server: prepare -> first playable
# segment of the 360 and of the 720 rung (the rung playlist lists a segment and
# the segment answers 200) and prepare -> "complete"; beside it, in the same run,
# the same ffmpeg ladder command run by hand (first segment file of each rung,
# exit). Then segment serving: wrk on one 720 segment through the server against
# nginx serving a copy of the same segment. Last, a poster frame grab against one
# `ffmpeg -ss ... -frames:v 1` by hand.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
cache=${VORLIN_BENCH_CACHE:-/tmp/vorlin-bench}
mkdir -p "$cache"
server=$(bench_server)
fixture=$cache/hls-1080p-60s.mp4
if [ ! -f "$fixture" ]; then
  /usr/bin/ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30:duration=60 \
    -f lavfi -i sine=frequency=440:duration=60 -c:v libx264 -preset veryfast -pix_fmt yuv420p \
    -c:a aac -b:a 128k -shortest -f mp4 "$fixture.part"
  mv "$fixture.part" "$fixture"
fi
state=$(mktemp -d /tmp/vorlin-bench-hls-XXXXXX)
trap 'rm -rf "$state"' EXIT
mkdir -p "$state/movies"
cp "$fixture" "$state/movies/Bench.mp4"

python3 - "$server" "$state" <<'PYTHON'
import atexit, json, os, re, shutil, subprocess, sys, time
sys.path.insert(0, "bench")
import lib

binary, state = sys.argv[1:]
movies = os.path.join(state, "movies")
movie = os.path.join(movies, "Bench.mp4")
server = lib.Server(binary, state, "--video-root", movies)
home = server.home
call = server.call
server.start()
server.sign_in()
server.wait_scan()
videos = json.loads(call("GET", "/api/videos")[1])["videos"]
movie_id = videos[0]["id"]

# The ladder by hand: the same arguments the server gives ffmpeg.
by_hand = os.path.join(state, "by-hand")
os.makedirs(by_hand)
arguments = ["-nostdin", "-v", "error", "-y", "-protocol_whitelist", "file,pipe", "-i", movie]
for height, rate in ((360, 700), (720, 2300)):
    arguments += ["-map", "0:v:0", "-map", "0:a:0?", "-sn", "-vf", f"scale=-2:'trunc(min({height},ih)/2)*2'",
                  "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-b:v", f"{rate}k",
                  "-maxrate", f"{rate}k", "-bufsize", f"{2 * rate}k", "-force_key_frames",
                  "expr:gte(t,n_forced*4)", "-c:a", "aac", "-b:a", "128k", "-ac", "2", "-f", "hls",
                  "-hls_time", "4", "-hls_playlist_type", "event", "-hls_list_size", "0", "-hls_flags",
                  "independent_segments+temp_file", "-hls_segment_filename",
                  os.path.join(by_hand, f"{height}-%06d.ts"), "-master_pl_name", f"master-{height}.m3u8",
                  os.path.join(by_hand, f"{height}.m3u8")]
began = time.monotonic()
ladder = subprocess.Popen(["/usr/bin/ffmpeg"] + arguments, stdin=subprocess.DEVNULL)
first = {}
while ladder.poll() is None:
    for height in (360, 720):
        if height not in first and os.path.exists(os.path.join(by_hand, f"{height}-000000.ts")):
            first[height] = time.monotonic() - began
    time.sleep(0.01)
hand_total = time.monotonic() - began
for height in (360, 720):
    first.setdefault(height, hand_total)

# The server.
began = time.monotonic()
status = json.loads(call("POST", f"/api/video/{movie_id}/prepare")[1])["status"]
served = {}
while True:
    for height in (360, 720):
        if height in served:
            continue
        response, text = call("GET", f"/api/video/{movie_id}/hls/{height}.m3u8")
        if response.status == 200 and b".ts" in text:
            segment = re.search(rb"^(\d+-\d{6}\.ts)$", text, re.M).group(1).decode()
            if call("GET", f"/api/video/{movie_id}/hls/{segment}")[0].status == 200:
                served[height] = time.monotonic() - began
    job = json.loads(call("GET", f"/api/video/{movie_id}/job")[1])
    if job["status"] == "complete":
        break
    if job["status"] == "failed":
        sys.exit("conversion failed: " + str(job["error"]))
    time.sleep(0.01)
ours_total = time.monotonic() - began

print(f"HLS ladder of a 60 s 1080p movie (seconds); {lib.machine()}")
for height in (360, 720):
    print(f"  first {height} segment   ours {served[height]:6.2f}   by hand {first[height]:6.2f}   ratio {served[height] / first[height]:5.2f} (aim <= 1.1)")
print(f"  complete            ours {ours_total:6.2f}   by hand {hand_total:6.2f}   ratio {ours_total / hand_total:5.2f} (aim <= 1.1)")

# Segment serving: one 720 segment through the server against nginx.
folder = [os.path.join(home, "video-cache", name) for name in os.listdir(os.path.join(home, "video-cache"))][0]
segment = "720-000003.ts"
nginx_port = lib.free_port()
nginx_root = os.path.join(state, "nginx")
os.makedirs(os.path.join(nginx_root, "logs"))
# nginx serves a copy of the same segment: its workers run as an ordinary user,
# who cannot enter the server's private state folder.
nginx_www = os.path.join(nginx_root, "www")
os.makedirs(nginx_www)
shutil.copyfile(os.path.join(folder, segment), os.path.join(nginx_www, segment))
for path in (state, nginx_root, nginx_www):
    os.chmod(path, 0o755)
open(os.path.join(nginx_root, "nginx.conf"), "w").write(f"""
worker_processes 4; daemon off; error_log {nginx_root}/logs/error.log; pid {nginx_root}/nginx.pid;
events {{ worker_connections 1024; }}
http {{ access_log off; sendfile on; server {{ listen 127.0.0.1:{nginx_port}; root {nginx_www}; }} }}
""")
nginx = subprocess.Popen(["nginx", "-p", nginx_root, "-c", os.path.join(nginx_root, "nginx.conf")],
                         stderr=subprocess.DEVNULL)
atexit.register(nginx.terminate)
time.sleep(0.5)

def wrk(url, headers=()):
    command = ["wrk", "-t2", "-c16", "-d5s"]
    for header in headers:
        command += ["-H", header]
    output = subprocess.run(command + [url], capture_output=True, text=True).stdout
    # A reference that answers every request with an error would look fast.
    if "Non-2xx" in output:
        sys.exit(f"{url}: answers were not all successful:\n{output}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", output).group(1))

ours_rate = wrk(server.url(f"/api/video/{movie_id}/hls/{segment}"), [f"Cookie: {server.cookie}"])
nginx_rate = wrk(f"http://127.0.0.1:{nginx_port}/{segment}")
nginx.terminate(); nginx.wait()
size = os.path.getsize(os.path.join(folder, segment))
print(f"segment serving ({size} bytes, wrk 2 threads 16 connections 5 s)")
print(f"  ours {ours_rate:9.0f} req/s   nginx {nginx_rate:9.0f} req/s   ratio {ours_rate / nginx_rate:5.2f} (aim >= 0.8)")

# Poster: the server's first grab (no file beside the movie) against one grab by hand.
began = time.monotonic()
response, image = call("GET", f"/api/video/{movie_id}/poster")
ours_poster = time.monotonic() - began
assert response.status == 200, response.status
began = time.monotonic()
subprocess.run(["/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe", "-ss", "6.000",
                "-i", movie, "-frames:v", "1", "-vf", "scale=640:-2", "-f", "image2pipe", "-vcodec", "mjpeg",
                "pipe:1"], stdout=subprocess.DEVNULL, check=True)
hand_poster = time.monotonic() - began
print(f"poster frame   ours {ours_poster * 1000:7.1f} ms   by hand {hand_poster * 1000:7.1f} ms   ratio {ours_poster / hand_poster:5.2f}")
server.stop()
PYTHON
