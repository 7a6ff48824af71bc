#!/usr/bin/env bash
# Remote-access signalling, one row per measurement:
#   envelope checks per second on one core (the home's and a computer's), against
#   `openssl speed ecdsap256` verify/s on the same core, medians of three runs
#   (aim >= 0.7);
#   the diagnostics report under 16 parallel clients for 10 s: p50 and p99;
#   the home polling loop's CPU over 60 s against an idle service (aim < 0.1 %).
# Each row is one function below; add a row by adding a function and its call.
# Usage: bench/signal.sh [iterations]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
iterations=${1:-5000}
core=${VORLIN_BENCH_CORE:-0}

envelope_checks() {
  scripts/build release bench_signal_verify >/dev/null
  local host=() device=() reference=() out
  for _ in 1 2 3; do
    out=$(taskset -c "$core" build/release/bench_signal_verify "$iterations")
    host+=("$(awk '/host_envelope_verify_per_s/ {print $2}' <<<"$out")")
    device+=("$(awk '/device_envelope_verify_per_s/ {print $2}' <<<"$out")")
    reference+=("$(taskset -c "$core" openssl speed -seconds 3 ecdsap256 2>/dev/null |
      awk '/ecdsa \(nistp256\)/ {print $NF}')")
  done
  local h d r
  h=$(printf '%s\n' "${host[@]}" | median)
  d=$(printf '%s\n' "${device[@]}" | median)
  r=$(printf '%s\n' "${reference[@]}" | median)
  printf '%-40s %10s /s   (runs: %s)\n' "home envelope check" "$h" "${host[*]}"
  printf '%-40s %10s /s   (runs: %s)\n' "computer envelope check" "$d" "${device[*]}"
  printf '%-40s %10s /s   (runs: %s)\n' "openssl speed ecdsap256 verify" "$r" "${reference[*]}"
  echo "ratio home/openssl $(ratio "$h" "$r"), computer/openssl $(ratio "$d" "$r") (aim >= 0.7)"
}

# The real server on a free port with a fresh state directory.
start_server() {
  server_binary=$(bench_server)
  work=$(mktemp -d)
  trap 'kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
  port=$(free_port)
  base="http://127.0.0.1:$port"
  "$server_binary" --state "$work/state" --listen "127.0.0.1:$port" >"$work/server.log" 2>&1 &
  server=$!
  wait_http "$base/api/auth/mode" "$server"
  cookie=$(sign_in "$work/state" "$base")
  local_key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["local_key"])' \
    "$work/state/config.json")
}

report_latency() {
  local line
  line=$(wrk -t4 -c16 -d10s --timeout 30s --latency -H "Cookie: $cookie" \
    -H "x-vorlin-local-key: $local_key" "$base/api/admin/direct/diagnostics" 2>&1 |
    awk 'function ms(v) { if (v ~ /us$/) return v/1000; if (v ~ /ms$/) return v+0; if (v ~ /s$/) return v*1000; return v }
         $1=="50%" {p50=ms($2)} $1=="99%" {p99=ms($2)} /Requests\/sec/ {rps=$2} /Non-2xx/ {bad=$NF}
         END {printf "%s %s %s %s", p50, p99, rps, bad + 0}')
  read -r p50 p99 rps bad <<<"$line"
  if [ "$bad" != 0 ]; then
    echo "the report answered $bad times with an error" >&2
    return 1
  fi
  printf '%-40s p50 %8.2f ms   p99 %8.2f ms   %s requests/s\n' \
    "diagnostics report, 16 clients" "$p50" "$p99" "$rps"
}

# The home polling loop's CPU over 60 s while remote access is on and the
# coordination service answers every poll with no requests (bench/coordination.py).
# The server needs a home identity, and with it the fixed backend port, so it runs
# in a network namespace of its own. Aim: under 0.1 % of one core.
idle_polling_row() {
  local server=$1
  if [ "$(id -u)" != 0 ]; then
    echo "idle polling: skipped (needs root for a network namespace)"
    return 0
  fi
  unshare --net bash -s "$server" "${IDLE_SECONDS:-60}" <<'INNER'
set -euo pipefail
server=$1 seconds=$2
ip link set lo up
source bench/lib.sh
work=$(mktemp -d)
python3 bench/coordination.py "$work" & service=$!
trap 'kill $service ${pid:-} 2>/dev/null; wait 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
port=$(free_port)
VORLIN_COORDINATION_URL="https://127.0.0.1:$(cat "$work/port")" VORLIN_EXTRA_CA_FILE="$work/ca.pem" \
  "$server" --state "$work/state" --listen "127.0.0.1:$port" --lan-host bench.local >/dev/null 2>&1 &
pid=$!
wait_http "http://127.0.0.1:$port/" "$pid"
cookie=$(sign_in "$work/state" "http://127.0.0.1:$port")
key=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["local_key"])' "$work/state/config.json")
answer=$(curl -s -H "Cookie: $cookie" -H "x-vorlin-local-key: $key" -H 'Content-Type: application/json' \
  -d '{"enabled":true}' "http://127.0.0.1:$port/api/admin/direct")
[ "$answer" = '{"enabled":true,"media_relay":false}' ] || { echo "enabling failed: $answer" >&2; exit 1; }
# Let the interval grow past the first idle polls, then measure.
sleep 20
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
before=$(ticks)
sleep "$seconds"
after=$(ticks)
python3 - "$before" "$after" "$seconds" "$(getconf CLK_TCK)" <<'PY'
import sys
before, after, seconds, hz = (float(v) for v in sys.argv[1:])
share = (after - before) / hz / seconds * 100
print(f"idle polling: {share:.3f} % of one core over {seconds:.0f} s (aim < 0.1 %)")
PY
INNER
}

echo "machine: $(machine)"
envelope_checks
start_server
report_latency
idle_polling_row "$server_binary"
