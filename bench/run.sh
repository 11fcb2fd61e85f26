#!/usr/bin/env bash
# Runs the benchmarks by hand (make bench builds preset "bench" first, then runs this) and prints
# their tables. Load goes only to 127.0.0.1; every part stops by itself.
#
#   bash bench/run.sh                        # everything, about 5 minutes
#   BUILD_DIR=build/bench bash bench/run.sh  # the build tree to take the binaries from
#   LIMITER_ARGS="--seconds 1" bash bench/run.sh
#
# Exits non-zero only when a benchmark could not run or did not end cleanly; missed targets are
# listed at the end.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/bench}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
status=0
notes=()

echo "== rendezvous queue hand-over and token making (Google Benchmark)"
# shellcheck disable=SC2086  # word splitting of the extra arguments is intended
timeout 300 "$build/bench/rendezvous_bench" --benchmark_repetitions=3 \
  --benchmark_report_aggregates_only=true ${RENDEZVOUS_ARGS:-} || status=1
echo

echo "== limiter acquire+release throughput"
limiter_out="$(mktemp)"
trap 'rm -f "$limiter_out"' EXIT
# shellcheck disable=SC2086
timeout 900 "$build/bench/limiter_bench" ${LIMITER_ARGS:---repeat 3} | tee "$limiter_out" || status=1
missed="$(awk '$1 ~ /^[ab]$/ && $10 + 0 < 1 {printf " %s/%s/%s", $1, $4, $5}' "$limiter_out")"
[[ -z "$missed" ]] || notes+=("limiter below target (case/threads/loop):$missed")
echo

# A Python benchmark that starts the service on port 8080: skipped while the port is taken. Exit
# status 1 means a target was missed (noted), anything else but 0 that it could not run.
run_on_8080() {
  local script="$1" seconds="$2" what="$3" rc=0
  if ss -Hltn 'sport = :8080' 2>/dev/null | grep -q .; then
    echo "port 8080 is in use; skipped (run bench/$script when it is free)"
    notes+=("$what skipped: port 8080 in use")
    return
  fi
  timeout "$seconds" python3 "$root/bench/$script" "$build/api" || rc=$?
  case "$rc" in
    0) ;;
    1) notes+=("$what: a target was missed (see above)") ;;
    *) status=1 ;;
  esac
}

echo "== memory per waiting request"
run_on_8080 waiting_memory.py 150 "memory per waiting request"

echo; echo "== RSS after a flood of 10,000 requests"
run_on_8080 flood_rss.py 90 "RSS after a flood"

echo; echo "== RSS over 100,000 POST /limit calls"
if ss -ltn 2>/dev/null | grep -q ':8080 '; then
  echo "port 8080 is in use; skipped (run bench/limit_churn.py when it is free)"
else
  timeout 200 python3 "$root/bench/limit_churn.py" "$build/api" || status=1
fi

echo; echo "== load with wrk, beside paced nginx"; timeout 300 bash "$root/bench/load.sh" "$build/api" || case $? in 3) notes+=("load: a target was missed (see the table above)") ;; *) status=1 ;; esac
if ((${#notes[@]})); then
  echo
  printf 'note: %s\n' "${notes[@]}"
fi
exit "$status"
