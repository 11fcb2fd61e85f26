#!/usr/bin/env bash
# What holds the service's worker threads during a paced run: one wrk run against the service
# alone, with a scheduler trace of the whole machine (sched_switch and sched_wakeup with their
# kernel and user stacks, plus a cpu-clock sample every millisecond) taken from just before the
# connections open, then a report of every stretch over PROF_STRETCH_MS in which a thread of the
# service waited runnable or ran without a break, the answers the request log shows as late, and
# how they are spread over the run. Bounded: one wrk run of PROF_DURATION seconds; stops by itself.
#
#   bash bench/sched_profile.sh [BINARY]   # BINARY: build/release/api
#   PROF_CONNS=10000      connections (wrk -t7 -c PROF_CONNS --timeout 5s)
#   PROF_DURATION=8       seconds of wrk
#   PROF_RECORD=4         seconds of trace
#   PROF_AT=0             when the trace starts, in seconds after wrk (0: 0.3 s before it, so
#                         that the burst of connections is in it; PROF_DURATION-1 takes in the end)
#   PROF_STRETCH_MS=2     the report's threshold
#   PROF_OUT=DIR          keep everything there (default: a new directory under /tmp)
#
# Needs root (perf system-wide, unshare -n), perf, wrk, python3. Everything runs in a private
# network namespace; the load goes to 127.0.0.1 only. A binary with frame pointers
# (-fno-omit-frame-pointer) gives whole user stacks; without them only the kernel part is whole.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
die() {
  echo "sched_profile.sh: $*" >&2
  exit 1
}
# The threads of process $1, as the kernel counts them.
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }

if [[ "${PROF_INSIDE:-}" != 1 ]]; then
  [[ "$(id -u)" == 0 ]] || die "needs root (perf -a, unshare -n)"
  export PROF_INSIDE=1
  exec unshare -n -- bash "${BASH_SOURCE[0]}" "$@"
fi
ip link set lo up

binary="${1:-$root/build/release/api}"
[[ -x "$binary" ]] || die "no service binary at $binary"
conns="${PROF_CONNS:-10000}"
duration="${PROF_DURATION:-8}"
record="${PROF_RECORD:-4}"
stretch="${PROF_STRETCH_MS:-2}"
((duration >= 1 && duration <= 30)) || die "PROF_DURATION must be 1..30"
((record >= 1 && record <= 10)) || die "PROF_RECORD must be 1..10"
at="${PROF_AT:-0}"
((at >= 0 && at < duration)) || die "PROF_AT must be 0..PROF_DURATION-1"
out="${PROF_OUT:-$(mktemp -d /tmp/sched_profile.XXXXXX)}"
mkdir -p "$out"
ulimit -n "$(ulimit -Hn)"

svc_pid=""
perf_pid=""
wrk_pid=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  if [[ -n "$wrk_pid" ]]; then kill -TERM "$wrk_pid" 2>/dev/null || true; wait "$wrk_pid" 2>/dev/null || true; fi
  if [[ -n "$perf_pid" ]]; then kill -INT "$perf_pid" 2>/dev/null || true; wait "$perf_pid" 2>/dev/null || true; fi
  if [[ -n "$svc_pid" ]]; then
    kill -TERM "$svc_pid" 2>/dev/null || true
    for _ in $(seq 80); do kill -0 "$svc_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$svc_pid" 2>/dev/null || true
    wait "$svc_pid" 2>/dev/null || true
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$binary" >"$out/service.out" 2>"$out/service.err" &
svc_pid=$!
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && break
  sleep 0.1
done
curl -fsS -o /dev/null http://127.0.0.1:8080/data || die "the service does not answer"
curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"limit":1000000}' \
  http://127.0.0.1:8080/limit || die "POST /limit failed"
echo "sched_profile.sh: $(date -u '+%F %T UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg)," \
  "service PID $svc_pid, $(threads "$svc_pid") threads, ${conns} connections, ${duration} s"

# The main thread, then the pool's workers, then the accept thread: the order they were made in.
find "/proc/$svc_pid/task" -mindepth 1 -maxdepth 1 -printf '%f\n' | sort -n >"$out/tids.txt"

steal() { awk '/^cpu /{print $9}' /proc/stat; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
lines_before="$(wc -l <"$out/service.out")"

start_trace() {
  # CLOCK_MONOTONIC stamps, so that the trace lines up with the start of wrk.
  perf record -q -a -k CLOCK_MONOTONIC -g -m 8M -o "$out/sched.data" \
    -e sched:sched_switch -e sched:sched_wakeup -e cpu-clock -c 1000000 -- sleep "$record" \
    2>"$out/perf-record.err" &
  perf_pid=$!
}
if ((at == 0)); then
  start_trace
  sleep 0.3
fi
steal0="$(steal)"
cpu0="$(cpu_ticks "$svc_pid")"
wrk_start="$(python3 -c 'import time; print(time.monotonic())')"
wall_start="$(date +%s.%N)"
timeout -s TERM $((duration + 30)) wrk -t7 -c"$conns" -d"${duration}s" --timeout 5s --latency \
  http://127.0.0.1:8080/data >"$out/wrk.txt" 2>&1 &
wrk_pid=$!
if ((at > 0)); then
  sleep "$at"
  start_trace
fi
wait "$wrk_pid" || die "wrk failed: $(cat "$out/wrk.txt")"
wrk_pid=""
wall_end="$(date +%s.%N)"
cpu1="$(cpu_ticks "$svc_pid")"
steal1="$(steal)"
wait "$perf_pid" || true
perf_pid=""
sleep 0.6 # requests in flight when wrk stopped log their lines within 0.5 s
lines_after="$(wc -l <"$out/service.out")"

echo "== wrk"
grep -E "Latency|Req/Sec|requests in|Requests/sec|Socket errors|Non-2xx" "$out/wrk.txt" | sed 's/^/  /'
python3 - "$cpu0" "$cpu1" "$steal0" "$steal1" "$wall_start" "$wall_end" "$(getconf CLK_TCK)" "$(nproc)" <<'PY'
import sys
c0, c1, s0, s1 = map(int, sys.argv[1:5])
w0, w1 = float(sys.argv[5]), float(sys.argv[6])
hz, n = int(sys.argv[7]), int(sys.argv[8])
secs = w1 - w0
print(f"  service cpu {(c1 - c0) / hz:.2f} s = {(c1 - c0) / hz / secs:.2f} cores; "
      f"stolen by the host {(s1 - s0) / hz / secs:.2f} CPUs of {n} "
      f"({(s1 - s0) / hz / secs / n * 100:.1f} %)")
PY
grep -v "^$" "$out/perf-record.err" | sed 's/^/  perf: /' || true

echo "== scheduler trace, ${record} s from ${at} s (0: 0.3 s before wrk started)"
perf sched latency -i "$out/sched.data" -p --sort max 2>/dev/null | head -n 25 >"$out/latency.txt" || true
sed -n 4,12p "$out/latency.txt" | cut -c1-150 | sed "s/^/  /"
echo "$svc_pid $wrk_start $wall_start $stretch $lines_before $lines_after" >"$out/args.txt"
# Every event with its stack; the analysis follows the service's threads through them.
perf script -i "$out/sched.data" -F comm,tid,cpu,time,event,trace,ip,sym 2>/dev/null |
  python3 "$here/sched_profile.py" "$out" "$svc_pid" "$wrk_start" "$wall_start" "$stretch" \
    "$lines_before" "$lines_after"
echo "kept: $out"
