#!/usr/bin/env bash
# Runs the benchmarks by hand (make bench builds preset "bench" first, then runs this) and prints
# their tables. Load goes only to 127.0.0.1; every part stops by itself.
#
#   bash bench/run.sh            # everything
#   BUILD_DIR=build/bench bash bench/run.sh
#   LIMITER_ARGS="--seconds 1" bash bench/run.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
status=0

echo "== rendezvous queue hand-over and token making (Google Benchmark)"
timeout 300 "$build/bench/rendezvous_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true ${RENDEZVOUS_ARGS:-} || status=1
echo

echo "== limiter acquire+release throughput"
# shellcheck disable=SC2086  # word splitting of the extra arguments is intended
timeout 600 "$build/bench/limiter_bench" ${LIMITER_ARGS:-} || status=1
echo

echo "== memory per waiting request"
if ss -Hltn 'sport = :8080' 2>/dev/null | grep -q .; then
  echo "port 8080 is in use; skipping the memory benchmark (run bench/waiting_memory.py later)"
  status=1
else
  timeout 150 python3 "$root/bench/waiting_memory.py" "$build/api" || status=1
fi
exit "$status"
