#!/usr/bin/env bash
# The ICE probe inside the test lab (network namespaces with public test
# addresses and coturn; see README): the home's handler and `vorlin
# --ice-probe` through the coordination stand-in, both families. Reports the
# time from the home's "ice-offer" to the client's result (p50 and worst; aim
# at most 2 s), and the client's CPU seconds and peak RSS per run (aim under
# 30 MiB). Needs root, as the lab does.
# Usage: bench/probe.sh [rounds]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-10}
scripts/build release vorlin bench_probe >/dev/null
build/release/bench_probe "$rounds" | sort -n | awk -v rounds="$rounds" '
  { seconds[NR] = $1; cpu += $2; if ($3 > rss) rss = $3 }
  END {
    if (NR != rounds) { print "only " NR " of " rounds " rounds completed"; exit 1 }
    printf "offer to result: p50 %.3f s, worst %.3f s over %d rounds (aim <= 2 s)\n",
      seconds[int((NR + 1) / 2)], seconds[NR], NR
    printf "--ice-probe: %.3f CPU s per run, peak RSS %.1f MiB (aim < 30 MiB)\n",
      cpu / NR, rss / 1024
  }'
