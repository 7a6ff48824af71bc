#!/usr/bin/env bash
# The QUIC route's data path against the plain listener, in the same run, on the
# loopback of a network namespace of its own with a public test address:
#   a 64 MiB download through one QUIC stream (the test client's tunnel, the
#   endpoint, the session's bridge, the encrypted listener) against the same
#   download over TCP+TLS straight to the listener (aim: at least 0.5x), each
#   the median of three, interleaved;
#   handshake time, p50 and p99, of new connections including their Retry.
# Usage: bench/quic.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ -z "${VORLIN_QUIC_BENCH_NAMESPACE:-}" ]; then
  exec unshare --net env VORLIN_QUIC_BENCH_NAMESPACE=1 "$0" "$@"
fi
ip link set lo up
ip addr add 192.88.99.10/32 dev lo
rounds=${1:-200}

scripts/build release bench_quic >/dev/null
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c $((64 << 20)) /dev/urandom >"$work/download.bin"
mapfile -t results < <(build/release/bench_quic "$work/state" "$work/download.bin" 192.88.99.10 "$rounds")
p50=${results[0]}
p99=${results[1]}
quic=${results[2]}
tls=${results[3]}
echo "handshake with Retry: p50 ${p50} ms, p99 ${p99} ms over $rounds connections"
awk -v q="$quic" -v t="$tls" 'BEGIN {
  printf "64 MiB download, median of 3: QUIC stream %.2f s (%.1f MiB/s), TCP+TLS %.2f s (%.1f MiB/s), ratio %.2f (aim >= 0.5)\n",
    q, 64 / q, t, 64 / t, t / q }'
