#!/usr/bin/env bash
# Speaker casting, inside a fresh network namespace (the server refuses speakers
# on loopback, and nothing here touches the host network):
#  1. cast link throughput: wrk with Range requests on the speaker listener's
#     /cast/{token}/audio.mp3 of a 10 MB file, against nginx serving the same
#     file in the same run;
#  2. resume first byte: 20 sequential fetches of a resumed link (ffmpeg makes
#     AAC from 42.5 s on), each timed from the request to the first byte of the
#     body and then hung up, as a speaker that only starts would; against the
#     same ffmpeg command started by hand, timed to its first byte of output.
# Prints ours, the reference and the ratio. Needs root (unshare --net).
# Usage: bench/speakers.sh [seconds] [connections]
# VORLIN_BINARY names a server built elsewhere; by default the release build.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
if [ "${VORLIN_IN_NAMESPACE:-}" != 1 ]; then
  VORLIN_BINARY=$(bench_server)
  export VORLIN_BINARY
  exec unshare --net env VORLIN_IN_NAMESPACE=1 "$0" "$@"
fi
seconds=${1:-10}
connections=${2:-16}
threads=$(( $(nproc) > 4 ? 4 : $(nproc) ))

ip link set lo up
ip link set lo multicast on
ip addr add 10.77.0.2/32 dev lo
ip addr add 10.77.0.3/32 dev lo
ip route add 239.0.0.0/8 dev lo

work=$(mktemp -d)
server_pid=
nginx_pid=
speaker_pid=
trap 'kill $server_pid $nginx_pid $speaker_pid 2>/dev/null || true; rm -rf "$work"' EXIT

music="$work/music"
mkdir -p "$music" "$work/www"
# nginx workers run as an unprivileged user: they must be able to read the copy.
chmod 755 "$work" "$work/www"
# A 10 MB mp3 that ffmpeg can decode (the resume transcode needs real audio).
ffmpeg -nostdin -v error -f lavfi -i "sine=frequency=440:duration=625" -b:a 128k "$music/song.mp3"
cp "$music/song.mp3" "$work/www/song.mp3"
id=$(printf '%s' "$music/song.mp3" | sha256sum | cut -d' ' -f1)

python3 tests/heos/fake_speaker.py --address 10.77.0.3 --control 7100 --no-ssdp >"$work/speaker.log" 2>&1 &
speaker_pid=$!
"$VORLIN_BINARY" --state "$work/state" --listen 127.0.0.1:7101 --root "$music" --enable-heos \
  >"$work/server.log" 2>&1 &
server_pid=$!
wait_http http://127.0.0.1:7101/api/auth/mode "$server_pid"
for _ in $(seq 200); do grep -q ready "$work/speaker.log" && break; sleep 0.05; done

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
    listen 10.77.0.2:7102;
    root $work/www;
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
nginx_pid=$!

control() { python3 -c 'import json,socket,sys
s=socket.create_connection(("127.0.0.1",7100)); s.sendall(sys.argv[1].encode()+b"\n")
print(s.makefile().readline().strip())' "$1"; }
cookie=$(sign_in "$work/state" http://127.0.0.1:7101)
api() { curl -s -H "Cookie: $cookie" -H 'Content-Type: application/json' "$@"; }
for _ in $(seq 200); do
  api "http://127.0.0.1:7101/api/tracks?offset=0" | grep -q "$id" && break
  sleep 0.05
done
api -d '{"ip":"10.77.0.3"}' http://127.0.0.1:7101/api/heos/discover >/dev/null
link_of() {
  control '{"op":"log"}' | python3 -c 'import json,re,sys
text="".join(c["received"] for c in json.load(sys.stdin)["connections"])
print(re.findall(r"url=(\S+)\r\n", text)[-1])'
}
api -d "{\"pid\":\"1\",\"track\":\"$id\"}" http://127.0.0.1:7101/api/heos/play >/dev/null
plain=$(link_of)

declare -A rate
measure() {
  local name=$1 url=$2 range=$3
  local out rps transfer p99
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "Range: $range" "$url" 2>&1)
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  transfer=$(echo "$out" | awk '/Transfer\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  rate[$name]=$rps
  printf '%-32s %10s req/s %12s/s   p99 %s\n' "$name" "$rps" "$transfer" "$p99"
}
echo "cast link Range throughput (wrk: $threads threads, $connections connections, ${seconds}s; 10 MB file); $(machine)"
for range in "bytes=0-1" "bytes=0-1048575" "bytes=4000000-"; do
  measure "vorlin $range" "$plain" "$range"
  measure "nginx $range" "http://10.77.0.2:7102/song.mp3" "$range"
  echo "  ratio vorlin/nginx: $(ratio "${rate["vorlin $range"]}" "${rate["nginx $range"]}")"
done

# Resume: one queue that starts at 42.5 s; each fetch of its link is a new transcode.
api -d "{\"pid\":\"1\",\"track\":\"$id\",\"position\":42.5}" http://127.0.0.1:7101/api/heos/play >/dev/null
resumed=$(link_of)
# Seconds from the request to the first byte of the body; then it hangs up (a
# resumed stream has no end short of the song's, and ffmpeg stops with it).
first_byte_ours() {
  python3 - "$1" <<'PY'
import http.client, sys, time, urllib.parse
url = urllib.parse.urlsplit(sys.argv[1])
start = time.monotonic()
connection = http.client.HTTPConnection(url.hostname, url.port, timeout=60)
connection.request("GET", url.path, headers={"Range": "bytes=0-4095"})
response = connection.getresponse()
if response.status not in (200, 206):
    sys.exit(f"the resumed link answered {response.status}: {response.read(300)!r}")
if len(response.read(1)) != 1:
    sys.exit("the resumed link answered no audio")
print(f"{time.monotonic() - start:.4f}")
connection.close()
PY
}
first_byte_ffmpeg() {
  python3 - "$music/song.mp3" <<'PY'
import subprocess, sys, time
start = time.monotonic()
child = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", "-ss", "42.500", "-i", sys.argv[1], "-map", "0:a:0",
                          "-vn", "-c:a", "aac", "-b:a", "192k", "-f", "adts", "pipe:1"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
child.stdout.read(1)
print(f"{time.monotonic() - start:.4f}")
child.kill(); child.wait()
PY
}
ours=(); theirs=()
for _ in $(seq 20); do
  ours+=("$(first_byte_ours "$resumed")")
  theirs+=("$(first_byte_ffmpeg)")
done
printf '%s\n' "${ours[@]}" >"$work/ours"
printf '%s\n' "${theirs[@]}" >"$work/theirs"
ms() { python3 -c 'import sys; print(f"{float(sys.argv[1]) * 1000:7.1f}")' "$1"; }
echo "resume first byte over ${#ours[@]} requests; $(machine)"
echo "  vorlin         p50 $(ms "$(median <"$work/ours")") ms   p99 $(ms "$(percentile 0.99 <"$work/ours")") ms"
echo "  ffmpeg by hand p50 $(ms "$(median <"$work/theirs")") ms   p99 $(ms "$(percentile 0.99 <"$work/theirs")") ms"
echo "  ratio vorlin/ffmpeg p50 $(ratio "$(median <"$work/ours")" "$(median <"$work/theirs")")   p99 $(ratio "$(percentile 0.99 <"$work/ours")" "$(percentile 0.99 <"$work/theirs")")"
