#!/usr/bin/env bash
# The server tried as a hostile client, a careless user and an unlucky machine
# would try it, against the sanitizer build: a fuzzer of malformed requests, an
# idle-connection flood past the default descriptor limit, kill -9 during a scan
# and favourite writes (then PRAGMA integrity_check), and a tiny full disk in a
# mount namespace. Bounded to a few minutes; exits 1 when a phase finds a fault.
# Usage: bench/robustness.sh [fuzz-seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
fuzz_seconds=${1:-20}
scripts/build asan vorlin >/dev/null
binary="$PWD/build/asan/vorlin"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
driver="$PWD/bench/robustness.py"
status=0
python3 "$driver" "$binary" fuzz "$fuzz_seconds" || status=1
python3 "$driver" "$binary" flood 1100 || status=1
python3 "$driver" "$binary" kill 5 || status=1
disk=$(mktemp -d)
unshare --mount --propagation private sh -c \
  "mount -t tmpfs -o size=4m tmpfs '$disk' && python3 '$driver' '$binary' disk '$disk'" || status=1
rmdir "$disk" 2>/dev/null || true
exit $status
