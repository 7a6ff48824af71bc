#!/usr/bin/env bash
# WebRTC links inside the test lab (network namespaces with public test
# addresses and coturn; see README): a curl download from the home's encrypted
# listener through a byte-pipe channel, home <-> home direct and relay-only
# through coturn, against the same download over TLS straight to the listener
# inside the home; the p50/p99 round trip of one 1 KiB message; resident
# memory and threads per open link. Needs root, as the lab does. Aims: at
# least 0.3x the straight download direct, under 8 MiB and no thread per link.
# Usage: bench/link.sh [MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release bench_link >/dev/null
build/release/bench_link "${1:-64}"
