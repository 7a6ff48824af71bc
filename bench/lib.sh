# Shared by the shell benchmarks; source it after `cd` to the repository root.
# It defines functions only: where the server is, free loopback ports, waiting
# for a listener, signing in, waiting for a scan, and the statistics.

# The server to measure: VORLIN_BINARY names one built elsewhere; otherwise the
# release build of this checkout, built first.
bench_server() {
  if [ -n "${VORLIN_BINARY:-}" ]; then
    echo "$VORLIN_BINARY"
    return
  fi
  scripts/build release vorlin >/dev/null
  echo "$PWD/build/release/vorlin"
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# wait_http URL [PID]: until something answers HTTP at URL (any status). Fails
# after 20 s, or at once when the process PID has ended.
wait_http() {
  local url=$1 pid=${2:-}
  for _ in $(seq 400); do
    curl -s -o /dev/null "$url" && return 0
    if [ -n "$pid" ] && ! kill -0 "$pid" 2>/dev/null; then
      echo "the process $pid ended before $url answered" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "nothing answers at $url" >&2
  return 1
}

# sign_in STATE_DIR BASE_URL: prints the session cookie ("vorlin_session=…") of a
# sign-in with the password that the first start wrote into STATE_DIR/config.json.
sign_in() {
  local state=$1 base=$2 body cookie
  for _ in $(seq 400); do
    [ -f "$state/config.json" ] && break
    sleep 0.05
  done
  body=$(python3 -c 'import json,sys; print(json.dumps({"password": json.load(open(sys.argv[1]))["password"]}))' \
    "$state/config.json")
  cookie=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' -d "$body" "$base/api/login" |
    tr -d '\r' | sed -n 's/^[Ss]et-[Cc]ookie: \(vorlin_session=[^;]*\).*/\1/p' | head -1)
  if [ -z "$cookie" ]; then
    echo "no session cookie from the sign-in at $base" >&2
    return 1
  fi
  echo "$cookie"
}

# scan_revision BASE_URL COOKIE: the status call's scan_revision, or -1 while a
# scan runs.
# Read from the compact JSON with the shell: a Python start per poll (0.3-0.4 s
# here) would be most of what a scan's time measures.
scan_revision() {
  local status
  status=$(curl -s -H "Cookie: $2" "$1/api/status")
  case $status in
    *'"scanning":false'*) ;;
    *) echo -1; return ;;
  esac
  status=${status#*'"scan_revision":'}
  echo "${status%%[!0-9]*}"
}

# wait_scan BASE_URL COOKIE [AFTER]: until no scan runs and scan_revision is
# above AFTER (default 0: the first scan has ended).
wait_scan() {
  local base=$1 cookie=$2 after=${3:-0} revision
  while true; do
    revision=$(scan_revision "$base" "$cookie")
    [ "$revision" -gt "$after" ] && return 0
    sleep 0.01
  done
}

# percentile Q: the nearest-rank Q quantile (0 < Q <= 1) of the numbers on
# standard input, one a line. median is percentile 0.5 (the lower middle of an
# even count).
percentile() {
  sort -g | awk -v q="$1" '{a[NR] = $1}
    END {i = int(NR * q + 0.999999); if (i < 1) i = 1; if (i > NR) i = NR; print a[i]}'
}
median() { percentile 0.5; }

# ratio A B: A/B with two decimals.
ratio() { python3 -c 'import sys; print(f"{float(sys.argv[1]) / float(sys.argv[2]):.2f}")' "$1" "$2"; }

# wrk_rate WRK_ARGUMENTS...: wrk's requests/s. Fails when any answer was not 2xx
# or 3xx (a reference that answers 403 for every request would otherwise look
# fast) or wrk saw socket errors other than timeouts.
# WRK_PREFIX, when set, is a command wrk runs under (e.g. "taskset -c 2").
wrk_rate() {
  local out
  # shellcheck disable=SC2086
  out=$(${WRK_PREFIX:-} wrk "$@" 2>&1)
  if grep -qE 'Non-2xx|Socket errors: connect [1-9]|read [1-9]|write [1-9]' <<<"$out"; then
    echo "wrk $*: answers were not all successful:" >&2
    echo "$out" >&2
    return 1
  fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}

# The machine's state for the report line of every benchmark.
machine() { echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"; }

# fetch_each BASE PREFIX SUFFIX FOLDER PARALLEL COOKIE IDS: GET BASE PREFIX id SUFFIX
# for every id in the file IDS (one a line) into FOLDER/id.jpg, over PARALLEL kept-alive
# connections of one client process, so that no client start-up is timed with
# the answers. An answer that is not 200 writes no file; their count goes to
# standard error.
fetch_each() {
  python3 - "$@" <<'PY'
import http.client, queue, sys, threading, urllib.parse
base, prefix, suffix, folder, parallel, cookie, listing = sys.argv[1:]
address = urllib.parse.urlsplit(base)
ids = queue.Queue()
for line in open(listing):
    if line.strip():
        ids.put(line.strip())
failures = []
def worker():
    connection = http.client.HTTPConnection(address.hostname, address.port, timeout=120)
    while True:
        try:
            item = ids.get_nowait()
        except queue.Empty:
            return
        connection.request("GET", prefix + item + suffix, headers={"Cookie": cookie})
        response = connection.getresponse()
        body = response.read()
        if response.status != 200:
            failures.append(f"{prefix}{item}{suffix}: {response.status} {body[:200]!r}")
            continue
        with open(f"{folder}/{item}.jpg", "wb") as out:
            out.write(body)
threads = [threading.Thread(target=worker) for _ in range(int(parallel))]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
if failures:
    print(f"{len(failures)} answers were not 200, the first: {failures[0]}", file=sys.stderr)
PY
}

# Starts nginx on 127.0.0.1:PORT serving the files of DIR/www (JSON by their
# ending), with its configuration, pid and log in DIR; sets nginx_pid for the
# caller's clean-up and waits until it answers.
serve_with_nginx() {
  local dir=$1 port=$2
  cat >"$dir/nginx.conf" <<CONF
worker_processes 4;
pid $dir/nginx.pid;
error_log $dir/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  types { application/json json; }
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
  }
}
CONF
  nginx -c "$dir/nginx.conf" -g 'daemon off;' &
  nginx_pid=$!
  wait_http "http://127.0.0.1:$port/" "$nginx_pid"
}
