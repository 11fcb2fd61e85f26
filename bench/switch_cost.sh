#!/usr/bin/env bash
# Context switches and migrations per request, the service beside nginx+Lua sleeping the same
# 0-499 ms, and where the service's CPU goes (perf record, top symbols, kernel against user).
# One paced wrk run each (limit 1e6), in a private network namespace, on 127.0.0.1 only; stops by
# itself. The counts come from runs without sampling; the profile from a third run of the service.
#
#   bash bench/switch_cost.sh [BINARY]   # BINARY: build/release/api
#   SWITCH_CONNS=10000 SWITCH_DURATION=8
#   SWITCH_SERVICE_ARGS="--worker-threads 8"   # options for the service
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"
die() {
  echo "switch_cost.sh: $*" >&2
  exit 1
}
# The threads of process $1, as the kernel counts them.
threads() { awk '/^Threads:/ {print $2}' "/proc/$1/status"; }
if [[ "${SWITCH_INSIDE:-}" != 1 ]]; then
  [[ "$(id -u)" == 0 ]] || die "needs root (unshare -n, perf)"
  export SWITCH_INSIDE=1
  exec unshare -n -- bash "${BASH_SOURCE[0]}" "$@"
fi
ip link set lo up
binary="${1:-$root/build/release/api}"
conns="${SWITCH_CONNS:-10000}"
duration="${SWITCH_DURATION:-8}"
((duration >= 1 && duration <= 30)) || die "SWITCH_DURATION must be 1..30"
ulimit -n "$(ulimit -Hn)"
tmp="$(mktemp -d /tmp/switch_cost.XXXXXX)"
chmod 755 "$tmp"
svc_pid=""
ngx_pid=""
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [[ -z "$svc_pid" ]] || { kill -TERM "$svc_pid" 2>/dev/null || true; wait "$svc_pid" 2>/dev/null || true; }
  [[ -z "$ngx_pid" ]] || { kill -QUIT "$ngx_pid" 2>/dev/null || true; wait "$ngx_pid" 2>/dev/null || true; }
  echo "kept: $tmp"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

read -r -a svc_args <<<"${SWITCH_SERVICE_ARGS:-}"
"$binary" "${svc_args[@]}" >"$tmp/service.out" 2>"$tmp/service.err" &
svc_pid=$!
# shellcheck source=SCRIPTDIR/nginx_floor.sh
source "$here/nginx_floor.sh"
nginx_floor_config "$tmp" 8081 >"$tmp/nginx.conf"
nginx -e "$tmp/nginx-error.log" -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off;' >"$tmp/nginx.out" 2>&1 &
ngx_pid=$!
for _ in $(seq 50); do
  (exec 3<>/dev/tcp/127.0.0.1/8080) 2>/dev/null && (exec 3<>/dev/tcp/127.0.0.1/8081) 2>/dev/null && break
  sleep 0.1
done
curl -fsS -o /dev/null -X POST -H 'Content-Type: application/json' -d '{"limit":1000000}' \
  http://127.0.0.1:8080/limit || die "POST /limit failed"
ngx_workers="$(pgrep -P "$ngx_pid" | paste -sd,)"
echo "switch_cost.sh: $(date -u '+%F %T UTC'), load average $(cut -d' ' -f1-3 /proc/loadavg); service" \
  "$svc_pid ($(threads "$svc_pid") threads), nginx workers $ngx_workers; $conns connections, $duration s"

run() { # run NAME PORT PIDS RECORD(0/1): counted, or (1) sampled instead
  local name="$1" port="$2" pids="$3" rec="$4" stat_pid="" rec_pid=""
  if [[ "$rec" == 0 ]]; then
    perf stat -x, -e task-clock,context-switches,cpu-migrations,page-faults -p "$pids" \
      -o "$tmp/stat-$name.txt" -- sleep "$((duration + 1))" &
    stat_pid=$!
  else
    perf record -q -F 999 -g -p "$pids" -o "$tmp/cpu-$name.data" -- sleep "$duration" 2>/dev/null &
    rec_pid=$!
  fi
  wrk -t7 -c"$conns" -d"${duration}s" --timeout 5s "http://127.0.0.1:$port/data" >"$tmp/wrk-$name.txt" 2>&1
  [[ -z "$stat_pid" ]] || wait "$stat_pid" || true
  [[ -z "$rec_pid" ]] || { wait "$rec_pid" || true; return 0; }
  local reqs
  reqs="$(awk '/requests in/{print $1}' "$tmp/wrk-$name.txt")"
  python3 - "$name" "$reqs" "$tmp/stat-$name.txt" <<'PY'
import sys
name, reqs, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
v = {}
for line in open(path):
    f = line.strip().split(",")
    if len(f) > 3 and f[0] and f[0][0].isdigit():
        v[f[2]] = float(f[0])
cs, mig, pf, ms = (v.get(k, 0) for k in ("context-switches", "cpu-migrations", "page-faults", "task-clock"))
print(f"  {name:8s} {reqs:8d} requests  task-clock {ms / 1000:6.2f} s = {ms * 1000 / reqs:6.1f} µs/req  "
      f"switches {cs:9.0f} = {cs / reqs:5.2f}/req  migrations {mig:8.0f} = {mig / reqs:5.3f}/req  "
      f"page faults {pf / reqs:5.2f}/req")
PY
}
run service 8080 "$svc_pid" 0
run nginx 8081 "$ngx_workers" 0
run service-sampled 8080 "$svc_pid" 1

echo "== where the service's CPU goes (perf record -F 999, all threads)"
# head closes the pipe early: perf then dies of SIGPIPE, which pipefail would make the script's end.
perf report -i "$tmp/cpu-service-sampled.data" --no-children --sort sym -g none -q 2>/dev/null |
  grep -v "^$" | head -n 15 | cut -c1-150 | sed 's/^/  /' || true
perf report -i "$tmp/cpu-service-sampled.data" --no-children --sort dso -g none -q 2>/dev/null | grep -v "^$" |
  head -n 6 | sed 's/^/  /' || true
