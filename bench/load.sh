#!/usr/bin/env bash
# Load runs with wrk against the service on 127.0.0.1:8080, each beside its floor measured in the
# same run: nginx with its Lua module answering the same body after the same 0-499 ms sleep on
# 127.0.0.1:8081 for the paced runs, plain nginx on 127.0.0.1:8082 as the client's ceiling for the
# overload run. One table at the end. About two minutes; stops by itself.
#
#   bash bench/load.sh [BINARY]        # BINARY: build/bench/api if present, else build/api
#   LOAD_THREADS=4 bash bench/load.sh  # wrk threads (default: nproc/2, kept within 4..8)
#   LOAD_DURATION=5 bash bench/load.sh # seconds per wrk run (default 15)
#   LOAD_NETNS=0 bash bench/load.sh    # stay on the host network instead of a private one
#   LOAD_KEEP=1 bash bench/load.sh     # keep the temporary directory (logs, wrk output)
#   LOAD_SERVICE_ARGS="--worker-threads 8" bash bench/load.sh  # options for the service
#   LOAD_METRICS=1 bash bench/load.sh  # the service with its operator listener on 127.0.0.1:9100,
#                                      # scraped once a second as Prometheus would; the time of
#                                      # each scrape is reported per run
#
# Needs wrk, nginx and its Lua module (bash scripts/deps.sh bench). As root it re-runs itself in a
# private network namespace (unshare -n), so nothing else on the machine that uses port 8080 is
# in the way and nothing of ours reaches anyone else; without that it uses the host's loopback
# and checks that ports 8080 to 8082 are free.
#
# Exit status: 0 when every target was met, 3 when the runs went through but a target was missed,
# 1 when the runs could not be made.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/.." && pwd)"

die() {
  echo "load.sh: $*" >&2
  exit 1
}

# ---- dependencies -----------------------------------------------------------------------------
missing=()
command -v wrk >/dev/null 2>&1 || missing+=(wrk)
command -v nginx >/dev/null 2>&1 || [[ -x /usr/sbin/nginx ]] || missing+=(nginx)
command -v python3 >/dev/null 2>&1 || missing+=(python3)
lua_module=/usr/share/nginx/modules/ngx_http_lua_module.so
ndk_module=/usr/share/nginx/modules/ndk_http_module.so
[[ -f "$lua_module" && -f "$ndk_module" ]] || missing+=(libnginx-mod-http-lua)
if ((${#missing[@]})); then
  echo "load.sh: missing: ${missing[*]}" >&2
  echo "install them with:  bash scripts/deps.sh bench" >&2
  exit 1
fi
nginx_bin="$(command -v nginx 2>/dev/null || echo /usr/sbin/nginx)"

# ---- private network namespace ----------------------------------------------------------------
# unshare(1) without --fork execs the script in place, so its PID (and Ctrl-C) stay the same.
if [[ "${LOAD_NETNS:-1}" != 0 && "${LOAD_NETNS_INSIDE:-}" != 1 && "$(id -u)" == 0 ]] &&
  command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 &&
  unshare -n sh -c 'ip link set lo up' >/dev/null 2>&1; then
  export LOAD_NETNS_INSIDE=1
  exec unshare -n -- bash "${BASH_SOURCE[0]}" "$@"
fi
if [[ "${LOAD_NETNS_INSIDE:-}" == 1 ]]; then
  ip link set lo up || die "cannot bring up lo in the private network namespace"
  network="private namespace (unshare -n)"
else
  network="host loopback"
fi

# ---- settings ---------------------------------------------------------------------------------
binary="${1:-}"
if [[ -z "$binary" ]]; then
  if [[ -x "$root/build/bench/api" ]]; then binary="$root/build/bench/api"; else binary="$root/build/api"; fi
fi
[[ -x "$binary" ]] || die "no service binary at $binary (make build, or cmake --build --preset bench)"
binary="$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")"

ncpu="$(nproc)"
threads="${LOAD_THREADS:-$((ncpu / 2))}"
if [[ -z "${LOAD_THREADS:-}" ]]; then
  ((threads >= 4)) || threads=4
  ((threads <= 8)) || threads=8
fi
duration="${LOAD_DURATION:-15}"
if ! [[ "$duration" =~ ^[0-9]+$ ]] || ((duration < 1 || duration > 30)); then
  die "LOAD_DURATION must be 1..30 seconds"
fi
clk_tck="$(getconf CLK_TCK)"
svc_port=8080
ngx_port=8081   # paced: the same sleep as the service, in Lua
plain_port=8082 # no sleep: what the client reaches at most
metrics_port=9100
metrics="${LOAD_METRICS:-0}"
svc_args=()
[[ "$metrics" == 1 ]] && svc_args=(--metrics-addr "127.0.0.1:$metrics_port")
read -r -a extra_svc_args <<<"${LOAD_SERVICE_ARGS:-}"
svc_args+=("${extra_svc_args[@]}")

# Both the service and wrk need far more descriptors than the usual soft limit of 1024.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
nofile="$(ulimit -n)"

for port in "$svc_port" "$ngx_port" "$plain_port" "$metrics_port"; do
  if ss -Hltn "sport = :$port" 2>/dev/null | grep -q .; then
    die "port $port is already in use on this network; stop whatever listens there (ss -ltnp)"
  fi
done

# ---- temporary directory, cleanup -------------------------------------------------------------
tmp="$(mktemp -d "${TMPDIR:-/tmp}/load.XXXXXX")"
chmod 755 "$tmp" # nginx workers run as an unprivileged user and open nothing here themselves
svc_pid=""
ngx_pid=""
wrk_pid=""
scrape_pid=""
svc_status="not stopped"

stop_pid() { # stop_pid PID SIGNAL SECONDS: signal, wait up to SECONDS, then SIGKILL
  local pid="$1" sig="$2" secs="$3" i
  kill -0 "$pid" 2>/dev/null || return 0
  kill "-$sig" "$pid" 2>/dev/null || true
  for ((i = 0; i < secs * 10; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    # a child that has exited but was not reaped yet still answers kill -0
    [[ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" == Z ]] && return 0
    sleep 0.1
  done
  echo "load.sh: PID $pid did not stop after SIG$sig; sending SIGKILL" >&2
  kill -KILL "$pid" 2>/dev/null || true
}

stop_service() {
  [[ -n "$svc_pid" ]] || return 0
  stop_pid "$svc_pid" TERM 8
  local rc=0
  wait "$svc_pid" 2>/dev/null || rc=$?
  svc_status="exit $rc"
  svc_pid=""
}

ngx_workers=()
stop_nginx() {
  [[ -n "$ngx_pid" ]] || return 0
  stop_pid "$ngx_pid" QUIT 5
  wait "$ngx_pid" 2>/dev/null || true
  local w
  for w in "${ngx_workers[@]}"; do
    # only if it is still an nginx process of ours (the PID could have been reused)
    if [[ "$(awk '{print $4}' "/proc/$w/stat" 2>/dev/null)" == 1 ]] &&
      grep -q nginx "/proc/$w/comm" 2>/dev/null; then
      kill -KILL "$w" 2>/dev/null || true
    fi
  done
  ngx_pid=""
}

# shellcheck disable=SC2317  # called from the traps below
cleanup() {
  local rc=$?
  trap - EXIT INT TERM
  [[ -z "$scrape_pid" ]] || kill -TERM "$scrape_pid" 2>/dev/null || true
  if [[ -n "$wrk_pid" ]]; then
    kill -TERM "$wrk_pid" 2>/dev/null || true
    wait "$wrk_pid" 2>/dev/null || true
  fi
  stop_service
  stop_nginx
  if [[ "${LOAD_KEEP:-0}" == 1 ]]; then
    echo "kept: $tmp"
  else
    rm -rf "$tmp"
  fi
  exit "$rc"
}
trap cleanup EXIT
trap 'echo; echo "load.sh: interrupted" >&2; exit 130' INT
trap 'echo "load.sh: terminated" >&2; exit 143' TERM

# ---- helpers (python3 standard library) -------------------------------------------------------
cat >"$tmp/helper.py" <<'PY'
import http.client, json, os, re, sys

def ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        rest = f.read().rsplit(")", 1)[1].split()
    # rest[0] is field 3 (state); utime and stime are fields 14 and 15
    return int(rest[11]) + int(rest[12]), int(rest[1])

def cpu(pids, with_children):
    """utime+stime in clock ticks of the given PIDs and, optionally, of their direct children."""
    pids = {int(p) for p in pids}
    if with_children:
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if ticks(entry)[1] in pids:
                        pids.add(int(entry))
                except (OSError, IndexError):
                    pass
    total = 0
    for p in pids:
        try:
            total += ticks(p)[0]
        except OSError:
            pass
    return total

def request(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", int(port), timeout=5)
    c.request(method, path, body=body,
              headers={"Content-Type": "application/json"} if body else {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, r.getheader("Content-Type"), data

def elapsed_us(text):
    """The request log's elapsed time ("231.512345ms", "1.503s", "2m3.5s") in microseconds."""
    m = re.fullmatch(r"([0-9.]+)(ns|\u00b5s|ms)", text)
    if m:
        return float(m.group(1)) * {"ns": 1e-3, "\u00b5s": 1.0, "ms": 1e3}[m.group(2)]
    total = 0.0
    for value, unit in re.findall(r"([0-9.]+)([hms])", text):
        total += float(value) * {"h": 3600e6, "m": 60e6, "s": 1e6}[unit]
    return total

def log_max(path, first, last):
    """The longest elapsed time in lines first+1..last of the service's request log."""
    worst = None
    with open(path, errors="replace") as f:
        for i, line in enumerate(f):
            if i < first:
                continue
            if i >= last:
                break
            cut = line.rfind(" in ")
            if cut < 0:
                continue
            us = elapsed_us(line[cut + 4:].strip())
            worst = us if worst is None or us > worst else worst
    return worst

def fmt_ms(us):
    return "-" if us is None else f"{us / 1000:.1f}"

def floor_of(rows, r):
    for f in rows:
        if f["server"] == "nginx+lua" and f["conns"] == r["conns"]:
            return f
    return None

def judge(rows):
    """Targets of the service's rows; the paced ones against the paced nginx of the same run."""
    for r in rows:
        misses = []
        if r["kind"] == "paced":
            f = floor_of(rows, r)
            r["ratio"] = r["cpu_us"] / f["cpu_us"] if f and f["cpu_us"] else None
            r["target"] = "max≤505, log≤502, p50 250±5, cpu≤1.0× floor"
            if r["max"] is None or r["max"] / 1000 > 505: misses.append("max")
            if r["logmax"] is None or r["logmax"] / 1000 > 502: misses.append("log max")
            if r["p50"] is None or abs(r["p50"] / 1000 - 250) > 5: misses.append("p50")
            if r["ratio"] is None or r["ratio"] > 1.0: misses.append("cpu")
        elif r["kind"] == "overload":
            r["target"] = "≥110k rps, p50≤18"
            if r["rps"] < 110e3: misses.append("rps")
            if r["p50"] is None or r["p50"] / 1000 > 18: misses.append("p50")
        else:
            r["target"] = "-"
            continue
        r["met"] = "no: " + ",".join(misses) if misses else "yes"

def table(path):
    rows = [json.loads(line) for line in open(path)]
    judge(rows)
    head = ["run", "server", "conns", "requests", "rps", "200/s", "p50 ms", "p99 ms", "max ms",
            "log max ms", "sock err", "cores", "stolen", "cpu µs/req", "× floor", "target", "met"]
    out = [head]
    for r in rows:
        ratio = r.get("ratio")
        out.append([r["run"], r["server"], str(r["conns"]), str(r["requests"]),
                    f'{r["rps"]:.0f}', f'{r["ok_rps"]:.0f}', fmt_ms(r["p50"]), fmt_ms(r["p99"]),
                    fmt_ms(r["max"]), fmt_ms(r.get("logmax")), str(r["sockerr"]),
                    f'{r["cores"]:.2f}', f'{r["stolen"]:.1f}', f'{r["cpu_us"]:.1f}',
                    "-" if ratio is None else f"{ratio:.2f}", r.get("target", "-"),
                    r.get("met", "")])
    widths = [max(len(row[i]) for row in out) for i in range(len(head))]
    for row in out:
        cells = [row[0].ljust(widths[0]), row[1].ljust(widths[1])]
        cells += [c.rjust(w) for c, w in zip(row[2:15], widths[2:15])]
        cells += [row[15].ljust(widths[15]), row[16]]
        print("  ".join(cells).rstrip())

cmd = sys.argv[1]
if cmd == "cpu":            # cpu [--children] PID...
    kids = sys.argv[2] == "--children"
    print(cpu(sys.argv[3:] if kids else sys.argv[2:], kids))
elif cmd == "children":     # children PID: direct children
    parent = int(sys.argv[2])
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if ticks(entry)[1] == parent:
                    print(entry)
            except (OSError, IndexError):
                pass
elif cmd == "limit":        # limit PORT N
    status, _, data = request(sys.argv[2], "POST", "/limit",
                              json.dumps({"limit": int(sys.argv[3])}).encode())
    print(status, data.decode(errors="replace").strip()[:200] or "(empty body)")
    sys.exit(0 if status == 200 else 1)
elif cmd == "check":        # check PORT: GET /data once
    status, ctype, data = request(sys.argv[2], "GET", "/data")
    print(f"{status} {ctype!r} {len(data)} bytes")
    sys.exit(0 if status == 200 else 1)
elif cmd == "steal":        # steal: clock ticks the hypervisor gave to others, all CPUs
    with open("/proc/stat") as f:
        print(int(f.readline().split()[8]))
elif cmd == "record":
    # record OUT WRKLOG RUN SERVER CONNS CPU_TICKS CLK_TCK KIND STEAL_TICKS [LOG FIRST LAST]
    out, wrklog, run, server, conns, ticks_used, clk, kind, steal = sys.argv[2:11]
    res = None
    for line in open(wrklog, errors="replace"):
        if line.startswith("LOADJSON "):
            res = json.loads(line[len("LOADJSON "):])
    if res is None:
        sys.exit(f"no result from wrk in {wrklog}")
    reqs = res["requests"]
    secs = res["duration"] / 1e6
    cpu_s = int(ticks_used) / int(clk)
    cpu_us = cpu_s * 1e6 / reqs if reqs else float("inf")
    e = res["errors"]
    logmax = None
    if len(sys.argv) > 13:
        logmax = log_max(sys.argv[11], int(sys.argv[12]), int(sys.argv[13]))
    row = dict(run=run, server=server, kind=kind, conns=int(conns), requests=reqs,
               rps=reqs / secs, ok_rps=(reqs - e["status"]) / secs, p50=res["p50"],
               p99=res["p99"], max=res["max"], logmax=logmax, non2xx=e["status"],
               sockerr=e["connect"] + e["read"] + e["write"] + e["timeout"],
               cpu_s=cpu_s, cores=cpu_s / secs, cpu_us=cpu_us,
               stolen=int(steal) / int(clk) / secs)
    with open(out, "a") as f:
        f.write(json.dumps(row) + "\n")
    print(f"  {reqs} requests in {secs:.1f} s, {e['status']} non-2xx, socket errors connect "
          f"{e['connect']} read {e['read']} write {e['write']} timeout {e['timeout']}; "
          f"cpu {cpu_s:.2f} s = {cpu_s / secs:.2f} cores = {cpu_us:.1f} µs/request; "
          f"{int(steal) / int(clk) / secs:.1f} CPUs stolen by the host"
          + ("" if logmax is None else f"; log max {logmax / 1000:.1f} ms"))
elif cmd == "scrape":       # scrape PORT OUT: GET /metrics once a second until killed
    import time
    port, out = sys.argv[2], sys.argv[3]
    while True:
        start = time.time()
        t0 = time.monotonic()
        try:
            status, _, data = request(port, "GET", "/metrics")
        except OSError:
            status, data = 0, b""
        took_ms = (time.monotonic() - t0) * 1000
        with open(out, "a") as f:
            f.write(f"{start:.3f} {took_ms:.3f} {status} {len(data)}\n")
        time.sleep(max(0.0, 1.0 - (time.monotonic() - t0)))
elif cmd == "scrapes":      # scrapes SCRAPES WINDOWS: scrape times within each run's window
    scrapes = [line.split() for line in open(sys.argv[2])]
    for line in open(sys.argv[3]):
        name, start, end = line.rstrip("\n").rsplit(" ", 2)
        inside = sorted(float(s[1]) for s in scrapes if float(start) <= float(s[0]) <= float(end))
        failed = sum(1 for s in scrapes if float(start) <= float(s[0]) <= float(end) and s[2] != "200")
        sizes = [int(s[3]) for s in scrapes if float(start) <= float(s[0]) <= float(end)]
        if not inside:
            print(f"  {name}: no scrape")
            continue
        print(f"  {name}: {len(inside)} scrapes, p50 {inside[len(inside) // 2]:.2f} ms, "
              f"max {inside[-1]:.2f} ms, {failed} not 200, {max(sizes)} bytes at most")
elif cmd == "table":
    table(sys.argv[2])
elif cmd == "missed":       # missed RESULTS: exit 3 when a target was missed
    rows = [json.loads(line) for line in open(sys.argv[2])]
    judge(rows)
    bad = [f'{r["run"]} {r["server"]} {r["conns"]} ({r["met"][4:]})'
           for r in rows if r.get("met", "").startswith("no")]
    for b in bad:
        print(f"note: target missed: {b}")
    sys.exit(3 if bad else 0)
PY
helper() { python3 "$tmp/helper.py" "$@"; }

# wrk prints its usual report; this adds one machine-readable line (latencies in µs). Only done()
# is defined, so wrk keeps its fast path and runs no Lua per request.
cat >"$tmp/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local e = summary.errors
  local function pct(p) if summary.requests > 0 then return latency:percentile(p) end return "null" end
  io.write(string.format(
    'LOADJSON {"requests": %d, "duration": %d, "p50": %s, "p99": %s, "max": %s, ' ..
    '"errors": {"connect": %d, "read": %d, "write": %d, "status": %d, "timeout": %d}}\n',
    summary.requests, summary.duration, pct(50), pct(99),
    summary.requests > 0 and latency.max or "null",
    e.connect, e.read, e.write, e.status, e.timeout))
end
LUA

results="$tmp/results.jsonl"
: >"$results"

wait_port() { # wait_port PORT PID: until something accepts on 127.0.0.1:PORT (5 s)
  local i
  for ((i = 0; i < 50; i++)); do
    kill -0 "$2" 2>/dev/null || return 1
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}

# run_wrk NAME SERVER CONNS PORT KIND TIMEOUT CPU_ARGS...: one wrk run and its row. The service's
# rows also get the longest elapsed time among the request-log lines the run added.
run_wrk() {
  local name="$1" server="$2" conns="$3" port="$4" kind="$5" wrk_timeout="$6"
  shift 6
  local log="$tmp/wrk-$server-$conns-$kind.txt" before after rc=0 lines_before=0 logrange=()
  local steal_before steal_after
  echo "== $name: $server, $conns connections, ${duration} s (wrk -t$threads --timeout $wrk_timeout)"
  [[ "$server" == service ]] && lines_before="$(wc -l <"$tmp/service.out")"
  before="$(helper cpu "$@")"
  steal_before="$(helper steal)"
  local window_start
  window_start="$(date +%s.%N)"
  timeout -s TERM $((duration + 40)) \
    wrk -t"$threads" -c"$conns" -d"${duration}s" --timeout "$wrk_timeout" --latency \
    -s "$tmp/report.lua" "http://127.0.0.1:$port/data" >"$log" 2>&1 &
  wrk_pid=$!
  wait "$wrk_pid" || rc=$?
  wrk_pid=""
  after="$(helper cpu "$@")"
  steal_after="$(helper steal)"
  [[ "$server" != service ]] || echo "$name, $conns connections $window_start $(date +%s.%N)" >>"$tmp/windows.txt"
  if ((rc != 0)); then
    cat "$log" >&2
    die "wrk failed (status $rc)"
  fi
  if [[ "$server" == service ]]; then
    sleep 0.6 # requests still in flight when wrk stopped write their lines within 0.5 s
    logrange=("$tmp/service.out" "$lines_before" "$(wc -l <"$tmp/service.out")")
  fi
  helper record "$results" "$log" "$name" "$server" "$conns" $((after - before)) "$clk_tck" \
    "$kind" $((steal_after - steal_before)) "${logrange[@]}"
}

# ---- start ------------------------------------------------------------------------------------
echo "load.sh: $(date -u '+%Y-%m-%d %H:%M:%S UTC'), nproc $ncpu, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "  binary $binary${svc_args[*]:+ ${svc_args[*]}}"
echo "  network $network; open files $nofile; wrk $(wrk -v 2>&1 | head -1 | cut -d' ' -f1-2), $threads threads; $($nginx_bin -v 2>&1 | sed 's/.*: //')"

"$binary" "${svc_args[@]}" >"$tmp/service.out" 2>"$tmp/service.err" &
svc_pid=$!
wait_port "$svc_port" "$svc_pid" || {
  tail -n 20 "$tmp/service.err" >&2 || true
  die "the service did not start listening on 127.0.0.1:$svc_port"
}
echo "service PID $svc_pid: GET /data -> $(helper check "$svc_port")"
if [[ "$metrics" == 1 ]]; then
  wait_port "$metrics_port" "$svc_pid" || die "no operator listener on 127.0.0.1:$metrics_port"
  # python3 itself in the background, not the helper function: $! must be the scraper's PID
  python3 "$tmp/helper.py" scrape "$metrics_port" "$tmp/scrapes.txt" &
  scrape_pid=$!
  echo "operator listener on 127.0.0.1:$metrics_port, scraped once a second (PID $scrape_pid)"
fi

# One nginx, two servers: the paced floor and the plain one (bench/nginx_floor.sh).
# shellcheck source=SCRIPTDIR/nginx_floor.sh
source "$here/nginx_floor.sh"
nginx_floor_config "$tmp" "$ngx_port" "$plain_port" >"$tmp/nginx.conf"
"$nginx_bin" -e "$tmp/nginx-error.log" -p "$tmp" -c "$tmp/nginx.conf" -g 'daemon off;' \
  >"$tmp/nginx.out" 2>&1 &
ngx_pid=$!
if ! { wait_port "$ngx_port" "$ngx_pid" && wait_port "$plain_port" "$ngx_pid"; }; then
  cat "$tmp/nginx.out" "$tmp/nginx-error.log" >&2 2>/dev/null || true
  die "nginx did not start listening on 127.0.0.1:$ngx_port and :$plain_port"
fi
mapfile -t ngx_workers < <(helper children "$ngx_pid")
echo "nginx PID $ngx_pid (${#ngx_workers[@]} workers): paced GET /data -> $(helper check "$ngx_port");" \
  "plain -> $(helper check "$plain_port")"

echo "POST /limit {\"limit\":1000000} -> $(helper limit "$svc_port" 1000000)"

# Each service row is followed by its floor, so that both see about the same machine load. Every
# run opens its connections at once: the burst of new connections is part of what is measured.
run_wrk "paced, limit 1e6" service 1000 "$svc_port" paced 5s "$svc_pid"
run_wrk "paced" nginx+lua 1000 "$ngx_port" floor 5s --children "$ngx_pid"
run_wrk "paced, limit 1e6" service 10000 "$svc_port" paced 5s "$svc_pid"
run_wrk "paced" nginx+lua 10000 "$ngx_port" floor 5s --children "$ngx_pid"

echo "POST /limit {\"limit\":100} -> $(helper limit "$svc_port" 100)"
run_wrk "overload, limit 100" service 2000 "$svc_port" overload 30s "$svc_pid"
run_wrk "no sleep (client ceiling)" nginx 2000 "$plain_port" ceiling 30s --children "$ngx_pid"

svc_lines="$(wc -l <"$tmp/service.out")"
if [[ -n "$scrape_pid" ]]; then
  kill -TERM "$scrape_pid" 2>/dev/null || true
  wait "$scrape_pid" 2>/dev/null || true
  scrape_pid=""
fi
stop_service
stop_nginx
acc_errors="$(grep -ci accept "$tmp/service.err" || true)"

echo
echo "load.sh: nproc $ncpu, load average now $(cut -d' ' -f1-3 /proc/loadavg); service $svc_status" \
  "(SIGTERM), $svc_lines stdout lines, $acc_errors stderr lines mentioning accept"
helper table "$results"
if [[ "$metrics" == 1 ]]; then
  echo "scrapes of /metrics during the service's runs:"
  helper scrapes "$tmp/scrapes.txt" "$tmp/windows.txt"
fi
rc=0
helper missed "$results" || rc=$?
exit "$rc"
