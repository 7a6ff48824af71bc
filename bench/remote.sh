#!/usr/bin/env bash
# Remote access inside the test lab (network namespaces with public test
# addresses, coturn and the coordination stand-in; see README): the time from a
# native client's connect-request to its "ready" line without the poll
# interval, and a download through the client's CONNECT proxy against the same
# download straight from the encrypted listener, direct and relay-only. Needs
# root, as the lab does. Aims: ready within 1.5 s direct, at least 0.3x.
# Usage: bench/remote.sh [MiB]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release vorlin bench_remote >/dev/null
build/release/bench_remote "${1:-64}"
