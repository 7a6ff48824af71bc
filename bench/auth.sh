#!/usr/bin/env bash
# Sign-in from afar: passkey and computer-key finishes per second on one core,
# compared with `openssl speed ecdsap256` verify/s on the same core in the same
# run (the signature check dominates a finish), medians of three runs each; then
# the shared sign-in limit under 200 parallel attempts against the real server,
# which must let exactly 30 through.
# Usage: bench/auth.sh [iterations]
set -euo pipefail
cd "$(dirname "$0")/.."
iterations=${1:-2000}
core=${VORLIN_BENCH_CORE:-0}

scripts/build release vorlin bench_auth_finish >/dev/null

median() { sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
passkey=(); computer=(); reference=(); trip=(); record=()
for _ in 1 2 3; do
  out=$(taskset -c "$core" build/release/bench_auth_finish "$iterations")
  passkey+=("$(echo "$out" | awk '/passkey_finish_per_s/ {print $2}')")
  computer+=("$(echo "$out" | awk '/computer_finish_per_s/ {print $2}')")
  trip+=("$(echo "$out" | awk '/pool_round_trip_us/ {print $2}')")
  record+=("$(echo "$out" | awk '/sign_in_record_us/ {print $2}')")
  reference+=("$(taskset -c "$core" openssl speed -seconds 3 ecdsap256 2>/dev/null |
    awk '/ecdsa \(nistp256\)/ {print $NF}')")
done
p=$(printf '%s\n' "${passkey[@]}" | median)
c=$(printf '%s\n' "${computer[@]}" | median)
r=$(printf '%s\n' "${reference[@]}" | median)
printf '%-36s %10s /s   (runs: %s)\n' "passkey authenticate finish" "$p" "${passkey[*]}"
printf '%-36s %10s /s   (runs: %s)\n' "computer-key finish" "$c" "${computer[*]}"
printf '%-36s %10s /s   (runs: %s)\n' "openssl speed ecdsap256 verify" "$r" "${reference[*]}"
awk -v p="$p" -v c="$c" -v r="$r" 'BEGIN {
  printf "ratio passkey/openssl %.2f, computer/openssl %.2f (aim >= 0.5)\n", p / r, c / r }'
# Where a finish's time goes besides the signature check: every finish makes one
# trip to the blocking pool and writes one sign-in record.
t=$(printf '%s\n' "${trip[@]}" | median)
w=$(printf '%s\n' "${record[@]}" | median)
awk -v p="$p" -v c="$c" -v r="$r" -v t="$t" -v w="$w" 'BEGIN {
  printf "per finish: passkey %.0f us, computer %.0f us; of which verify %.0f us, pool round trip %.0f us, sign-in record %.0f us\n",
    1e6 / p, 1e6 / c, 1e6 / r, t, w
  printf "ceiling with nothing else: %.2f of openssl\n", (1e6 / r) / (1e6 / r + t + w) }'

# The limit under 200 parallel attempts, in a network namespace of its own so that
# the fixed backend port of a public origin meets no other server.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unshare --net bash -s "$work" <<'SH'
set -euo pipefail
work=$1
ip link set lo up
build/release/vorlin --state "$work/state" --listen 127.0.0.1:19473 \
  --public-origin https://home.example:8443 >"$work/server.log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; wait $server 2>/dev/null || true' EXIT
for _ in $(seq 200); do grep -q "listening" "$work/server.log" 2>/dev/null && break; sleep 0.05; done
seq 200 | xargs -P 200 -I{} curl -s -o /dev/null -w '%{http_code}\n' \
  -H 'Host: home.example:8443' -H 'Origin: https://home.example:8443' \
  -H 'Content-Type: application/json' \
  -d '{"device":"unknown"}' http://127.0.0.1:19473/api/native/authenticate/start >"$work/codes"
counted=$(grep -c '^403$' "$work/codes" || true)
limited=$(grep -c '^429$' "$work/codes" || true)
echo "200 parallel sign-in attempts: $counted counted (want 30), $limited refused with 429 (want 170)"
SH
