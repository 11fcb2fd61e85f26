#!/usr/bin/env python3
"""How the service degrades as load outgrows its limit, measured beside tools/loadmodel.py.

  python3 bench/degradation.py [BINARY]        # BINARY: build/release/api by default
  python3 bench/degradation.py --replot        # redraw the plots and the table from points.csv
  python3 bench/degradation.py --calibrate     # only measure the collapse model's costs
  python3 bench/degradation.py --only closed:10:15,open:10:30 --out /tmp/d --plots /tmp/d

First it measures the costs of the collapse-aware model (tools/loadmodel.py, collapse_aware) at
limits of its own and stores them in docs/degradation/costs.json. Then, for limits 10 and 100,
it sweeps closed-loop clients C from L/2 to 20 L with wrk, Poisson arrivals at rates from below
the limit's capacity (L / 0.2495 200s a second) to beyond it with a client of its own, and a few
closed-loop points again with twice wrk's threads. Every point is run 5 times (--repeats), the
repeats going round the points, each run on a freshly started service. Statuses, rates and
latencies are counted from the service's request log and from the client, with the checks of
the measurement itself: Little's law, the load generator's CPU, and open loop whether the client
sent each arrival on time. Every run goes to docs/degradation/points.csv; the means with their
95 % intervals, the models' figures beside them, to table.md, and the plots to
docs/degradation-*.png. About 30 minutes; every run is bounded in time and the whole stops by
itself. The open-loop client sends at most 1,200 arrivals a second and holds at most 1,500
connections: an arrival that finds them all busy is not sent and is counted as dropped.

As root it re-runs itself in a private network namespace (unshare -n), so that nothing else on
port 8080 is in the way and no traffic leaves the namespace; --no-netns stays on the host's
loopback. Needs wrk and python3-matplotlib (bash scripts/deps.sh bench).
Exit status: 0, 1 when the runs could not be made, 2 for a usage error.
"""

import argparse
import asyncio
import importlib.util
import calendar
import csv
import json
import math
import os
import random
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))
import loadmodel  # noqa: E402

PORT = 8080
START_LIMIT = 10
LIMITS = (10, 100)
# C / L: denser where the curve bends (just above L, and from 2 L where the collapse begins).
CLIENT_FACTORS = (0.5, 1, 1.1, 1.2, 1.5, 1.75, 2, 2.5, 3, 5, 10, 20)
# Arrival rates as multiples of the limit's capacity for 200s. 12.5 is past the point where the
# line never falls below the limit (L * L per mean sleep) at L = 10.
RATE_FACTORS = (0.5, 1, 1.5, 2.5, 12.5)
REPEATS = 5
# Points run a second time with twice wrk's threads, to see whether the load generator is what
# limits a figure: below the limit, at the edge of the collapse, in it, and at its fastest. Each
# C is a multiple of both thread counts, since wrk gives each thread C / threads connections.
GENERATOR_CHECK = ((10, 18), (10, 30), (100, 200), (100, 1000))
# The calibration of the collapse model's costs, at limits the sweep does not use, so that the
# sweep tests the model rather than repeating its calibration: a point in the collapse region at
# 5 L, where the costs show, and one at 20 L with ten times the clients, where answers come as
# fast as the machine allows.
CALIBRATION = (("5 L", 20, 100), ("20 L", 50, 1000))
# What one asyncio process sends on time, with room to spare; faster points are left out.
OPEN_RATE_MAX = 1200.0
# Connections the open-loop client holds at most. An arrival that finds all of them busy is not
# sent and is counted as dropped; at these rates the line stays short and none should be.
OPEN_CONNECTIONS_MAX = 1500
RUN_SLACK = 40  # seconds a run may take beyond its duration before it is stopped

LOG_RE = re.compile(r'^(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) "GET http://[^/\s]*/data HTTP/1\.[01]" '
                    r'from \S+ - (\d{3}) \d+B in (\S+)$')
DURATION_RE = re.compile(r"^(?:(\d+)h)?(?:(\d+)m)?(\d+(?:\.\d+)?)(ns|µs|us|ms|s)$")
UNITS = {"ns": 1e-9, "µs": 1e-6, "us": 1e-6, "ms": 1e-3, "s": 1.0}

FIELDS = [
    "mode", "limit", "clients", "rate", "repeat", "seed", "wrk_threads", "duration_s", "collapse",
    "client_answers", "client_200", "client_500", "client_socket_errors", "client_dropped",
    "client_answers_per_s", "client_200_per_s", "client_500_fraction",
    "client_p50_ms", "client_p90_ms", "client_p99_ms",
    "client_200_p50_ms", "client_200_p99_ms", "client_mean_ms",
    "client_cpu_s", "service_cpu_s", "little_residual", "little_residual_wrk",
    "open_scheduled", "open_sent", "open_achieved_ratio", "open_late_p99_ms",
    "log_answers", "log_200", "log_500", "log_other", "log_500_fraction",
    "log_window_s", "log_steady_answers_per_s", "log_steady_200_per_s", "log_steady_500_fraction",
    "log_p50_ms", "log_p99_ms", "log_200_p50_ms", "log_200_p99_ms",
    "log_500_p50_ms", "log_500_p99_ms", "log_mean_ms",
]


def die(message):
    print(f"degradation.py: {message}", file=sys.stderr)
    sys.exit(1)


# ---- set-up: interpreter, namespace, limits ---------------------------------------------------

def have_matplotlib(python):
    return subprocess.run([python, "-c", "import matplotlib"], capture_output=True).returncode == 0


def ensure_matplotlib(argv):
    """Re-runs under Debian's python3 when this interpreter (a pyenv one, say) lacks matplotlib;
    it is checked now rather than after ten minutes of runs."""
    if importlib.util.find_spec("matplotlib") is not None:
        return
    system = "/usr/bin/python3"
    if os.path.realpath(sys.executable) != os.path.realpath(system) and os.path.exists(system) \
            and have_matplotlib(system):
        os.execv(system, [system, os.path.abspath(__file__), *argv])
    die("matplotlib is missing: apt-get install -y --no-install-recommends python3-matplotlib "
        "(or bash scripts/deps.sh bench)")


def enter_private_network(argv):
    if os.environ.get("DEGRADATION_NETNS_INSIDE") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return "private namespace (unshare -n)"
    can = os.geteuid() == 0 and shutil.which("unshare") and shutil.which("ip")
    if can and subprocess.run(["unshare", "-n", "sh", "-c", "ip link set lo up"],
                              capture_output=True).returncode == 0:
        os.environ["DEGRADATION_NETNS_INSIDE"] = "1"
        os.execvp("unshare", ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__),
                              *argv])
    return "host loopback"


def raise_nofile():
    """wrk and the service each hold thousands of connections at C = 2000."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY:
        hard = int(open("/proc/sys/fs/nr_open").read())
    if soft < hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def port_taken():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=0.3):
            return True
    except OSError:
        return False


# ---- the service ------------------------------------------------------------------------------

class Service:
    def __init__(self, binary, workdir):
        self.binary = binary
        self.out_path = os.path.join(workdir, "service.out")
        self.err_path = os.path.join(workdir, "service.err")
        self.proc = None

    def start(self, limit, seed):
        if port_taken():
            die(f"port {PORT} is taken; stop whatever listens there")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            # UTC, so that the log's time stamps compare with time.time() as they are. Without a
            # seed of its own every start would draw the same delays, and the repeats of a point
            # would not be independent runs.
            self.proc = subprocess.Popen([self.binary, "--random-seed", str(seed)],
                                         stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=err, env=dict(os.environ, TZ="UTC"))
        deadline = time.monotonic() + 10
        while not port_taken():
            if self.proc.poll() is not None or time.monotonic() > deadline:
                self.stop()
                die(f"the service did not start listening:\n{open(self.err_path).read()[-2000:]}")
            time.sleep(0.05)
        if limit != START_LIMIT:
            body = json.dumps({"limit": limit}).encode()
            with socket.create_connection(("127.0.0.1", PORT), timeout=5) as s:
                s.sendall(b"POST /limit HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                          b"Content-Length: %d\r\n\r\n%s" % (len(body), body))
                reply = b""
                while chunk := s.recv(4096):
                    reply += chunk
            if not reply.startswith(b"HTTP/1.1 200"):
                self.stop()
                die(f"POST /limit {limit} answered {reply[:100]!r}")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc = None

    def log(self):
        """(second of the time stamp, status, latency in s) of every GET /data in the log."""
        entries = []
        with open(self.out_path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = LOG_RE.match(line.rstrip("\n"))
                if m:
                    stamp = calendar.timegm(time.strptime(m.group(1), "%Y/%m/%d %H:%M:%S"))
                    entries.append((stamp, int(m.group(2)), seconds(m.group(3))))
        return entries


def seconds(text):
    m = DURATION_RE.match(text)
    if not m:
        raise ValueError(f"not a duration: {text!r}")
    return (int(m.group(1) or 0) * 3600 + int(m.group(2) or 0) * 60
            + float(m.group(3)) * UNITS[m.group(4)])


# ---- closed loop: wrk -------------------------------------------------------------------------

WRK_REPORT = """
done = function(summary, latency, requests)
  local e = summary.errors
  local function pct(p) if summary.requests > 0 then return latency:percentile(p) end return -1 end
  local mean = -1
  if summary.requests > 0 then mean = latency.mean end
  io.write(string.format(
    'DEGJSON {"requests": %d, "duration_us": %d, "p50": %f, "p90": %f, "p99": %f, ' ..
    '"mean": %f, "status": %d, "connect": %d, "read": %d, "write": %d, "timeout": %d}\\n',
    summary.requests, summary.duration, pct(50), pct(90), pct(99), mean,
    e.status, e.connect, e.read, e.write, e.timeout))
end
"""


def wrk_threads(clients):
    """wrk gives each thread connections / threads of them: a divisor keeps all C."""
    return max(d for d in (1, 2, 3, 4) if clients % d == 0)


def children_cpu():
    """CPU seconds, user and system, of the children waited for so far."""
    u = resource.getrusage(resource.RUSAGE_CHILDREN)
    return u.ru_utime + u.ru_stime


def run_closed(clients, duration, workdir, threads):
    script = os.path.join(workdir, "report.lua")
    with open(script, "w") as f:
        f.write(WRK_REPORT)
    cmd = ["wrk", "-c", str(clients), "-t", str(threads), "-d", f"{duration}s",
           "--timeout", "30s", "-s", script, f"http://127.0.0.1:{PORT}/data"]
    cpu = children_cpu()
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + RUN_SLACK)
    cpu = children_cpu() - cpu
    line = next((l for l in run.stdout.splitlines() if l.startswith("DEGJSON ")), None)
    if run.returncode != 0 or line is None:
        die(f"wrk failed ({run.returncode}):\n{run.stdout}\n{run.stderr}")
    r = json.loads(line[len("DEGJSON "):])
    span = r["duration_us"] / 1e6
    failed = r["status"]  # non-2xx/3xx answers: the 500s
    return dict(
        client_answers=r["requests"], client_200=r["requests"] - failed, client_500=failed,
        client_socket_errors=r["connect"] + r["read"] + r["write"] + r["timeout"],
        client_dropped=0, span=span, client_cpu_s=cpu,
        client_p50_ms=r["p50"] / 1000, client_p90_ms=r["p90"] / 1000,
        client_p99_ms=r["p99"] / 1000, client_mean_ms=r["mean"] / 1000,
        client_200_p50_ms=None, client_200_p99_ms=None)


# ---- open loop: Poisson arrivals --------------------------------------------------------------

REQUEST = f"GET /data HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode()


async def open_loop(rate, duration, seed):
    """Arrivals at the times of a seeded Poisson process, each one request on an idle
    keep-alive connection, a new one opened while fewer than OPEN_CONNECTIONS_MAX are open.
    Latency runs from the arrival's intended time in the schedule, not from when the request
    went out, so that the client's own delays count against the service as a user would see
    them (no coordinated omission)."""
    loop = asyncio.get_running_loop()
    rng = random.Random(seed)
    times, t = [], rng.expovariate(rate)
    while t < duration:
        times.append(t)
        t += rng.expovariate(rate)
    idle, opened = [], [0]
    results, errors, dropped, late = [], [0], [0], []

    async def connect():
        opened[0] += 1
        return await asyncio.open_connection("127.0.0.1", PORT)

    async def one(at):
        if idle:
            conn = idle.pop()
        elif opened[0] < OPEN_CONNECTIONS_MAX:
            try:
                conn = await connect()
            except OSError:
                errors[0] += 1
                return
        else:
            dropped[0] += 1
            return
        reader, writer = conn
        try:
            writer.write(REQUEST)
            late.append(loop.time() - at)
            head = await reader.readuntil(b"\r\n\r\n")
            status = int(head.split(b" ", 2)[1])
            length = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
            await reader.readexactly(int(length.group(1)) if length else 0)
        except (OSError, asyncio.IncompleteReadError, ValueError, AttributeError):
            errors[0] += 1
            opened[0] -= 1
            writer.close()
            return
        results.append((status, loop.time() - at))
        idle.append(conn)

    # Connections for the line that is to be expected, opened before the clock starts.
    for _ in range(min(OPEN_CONNECTIONS_MAX, int(rate * 0.6) + 20)):
        idle.append(await connect())
    start = loop.time()
    tasks = []
    for t in times:
        delay = start + t - loop.time()
        if delay > 0:
            await asyncio.sleep(delay)
        tasks.append(asyncio.create_task(one(start + t)))
    if tasks:
        _, pending = await asyncio.wait(tasks, timeout=RUN_SLACK)
        for task in pending:
            task.cancel()
            errors[0] += 1
    for _, writer in idle:
        writer.close()
    return results, errors[0], dropped[0], len(times), late


def self_cpu():
    u = resource.getrusage(resource.RUSAGE_SELF)
    return u.ru_utime + u.ru_stime


def run_open(rate, duration, seed):
    cpu = self_cpu()
    results, errors, dropped, scheduled, late = asyncio.run(open_loop(rate, duration, seed))
    cpu = self_cpu() - cpu
    ok = [lat for status, lat in results if status == 200]
    every = [lat for _, lat in results]
    all_p = loadmodel.percentiles(every) or (None,) * 3
    ok_p = loadmodel.percentiles(ok) or (None,) * 3
    late_p = loadmodel.percentiles(late) or (None,) * 3
    return dict(
        client_answers=len(results), client_200=len(ok), client_500=len(results) - len(ok),
        client_socket_errors=errors, client_dropped=dropped, span=duration, client_cpu_s=cpu,
        client_p50_ms=ms(all_p[0]), client_p90_ms=ms(all_p[1]), client_p99_ms=ms(all_p[2]),
        client_mean_ms=ms(sum(every) / len(every)) if every else None,
        client_200_p50_ms=ms(ok_p[0]), client_200_p99_ms=ms(ok_p[2]),
        open_scheduled=scheduled, open_sent=len(late),
        open_achieved_ratio=len(late) / scheduled if scheduled else None,
        open_late_p99_ms=ms(late_p[2]))


def ms(value):
    return None if value is None else value * 1000


# ---- one run -----------------------------------------------------------------------------------

def measure(service, mode, limit, load, duration, workdir, repeat=0, threads=None):
    """One run of one point on a freshly started service: the client's figures and the request
    log's, and the checks of the measurement itself."""
    # A seed of its own for every run: of the point, the repeat and the thread count.
    seed = (((limit * 100003 + int(load)) * 31 + repeat) * 17 + (threads or 0)) % 2 ** 63
    service.start(limit, seed)
    try:
        began = time.time()
        if mode == "closed":
            threads = threads or wrk_threads(load)
            client = run_closed(load, duration, workdir, threads)
        else:
            client = run_open(load, duration, seed=limit * 100000 + int(load) + 7919 * repeat)
        ended = time.time()
        time.sleep(0.6)  # answers in flight when the client stopped reach the log within 0.5 s
    finally:
        cpu = children_cpu()
        service.stop()
        service_cpu = children_cpu() - cpu
    log = service.log()
    # The steady state, from the log: whole seconds of its time stamps inside the run, less the
    # first (when wrk opens all its connections, the first L requests find nobody waiting and
    # succeed) and the end (once wrk closes its connections the line drains, and requests
    # admitted then, answered to nobody, succeed more often).
    first, stop = math.ceil(began + 1.0), math.floor(ended - 0.5)
    window = max(0, stop - first)
    steady = [(status, lat) for stamp, status, lat in log if first <= stamp < stop]
    ok = [lat for status, lat in steady if status == 200]
    failed = [lat for status, lat in steady if status == 500]
    span = client.pop("span")
    row = dict(mode=mode, limit=limit, clients=load if mode == "closed" else "",
               rate=load if mode == "open" else "", repeat=repeat, seed=seed,
               wrk_threads=threads if mode == "closed" else "", duration_s=round(span, 3),
               collapse=loadmodel.in_collapse(limit, clients=load) if mode == "closed"
               else loadmodel.in_collapse(limit, rate=load), service_cpu_s=service_cpu,
               **client)
    answers = client["client_answers"]
    row.update(
        client_answers_per_s=answers / span, client_200_per_s=client["client_200"] / span,
        client_500_fraction=client["client_500"] / answers if answers else None,
        log_answers=len(log), log_200=sum(1 for _, s, _ in log if s == 200),
        log_500=sum(1 for _, s, _ in log if s == 500),
        log_other=sum(1 for _, s, _ in log if s not in (200, 500)),
        log_window_s=window,
        log_steady_answers_per_s=len(steady) / window if window else None,
        log_steady_200_per_s=len(ok) / window if window else None,
        log_steady_500_fraction=len(failed) / len(steady) if steady else None,
        log_mean_ms=ms(sum(lat for _, lat in steady) / len(steady)) if steady else None)
    row["log_500_fraction"] = row["log_500"] / len(log) if log else None
    for name, values in (("log", [lat for _, lat in steady]), ("log_200", ok), ("log_500", failed)):
        p = loadmodel.percentiles(values) or (None, None, None)
        row[f"{name}_p50_ms"], row[f"{name}_p99_ms"] = ms(p[0]), ms(p[2])
    # Little's law for the closed loop: C clients = answers a second x seconds per answer, with
    # no think time. Taken from the log (every answer, in the steady seconds) what it leaves
    # unexplained is time the clients spend outside the service: turning around, in the kernel
    # and in wrk, between an answer and the next request. Taken from wrk's own figures it also
    # checks wrk's latency statistics against its count of answers.
    if mode == "closed":
        if steady:
            row["little_residual"] = 1 - row["log_steady_answers_per_s"] * row["log_mean_ms"] \
                / 1000 / load
        if client["client_mean_ms"] is not None and answers:
            row["little_residual_wrk"] = 1 - row["client_answers_per_s"] \
                * client["client_mean_ms"] / 1000 / load
    return row


def points(only):
    plan = []
    for limit in LIMITS:
        for f in CLIENT_FACTORS:
            plan.append(("closed", limit, int(round(f * limit)), None))
    for limit in LIMITS:
        capacity = limit / loadmodel.MEAN_SLEEP
        for f in RATE_FACTORS:
            rate = round(f * capacity, -1 if capacity * f >= 100 else 0)
            if rate <= OPEN_RATE_MAX:
                plan.append(("open", limit, rate, None))
    for limit, clients in GENERATOR_CHECK:
        plan.append(("closed", limit, clients, 2 * wrk_threads(clients)))
    if only:
        plan = [(m, int(l), int(x) if m == "closed" else float(x), None) for m, l, x in only]
    return plan


def progress(i, n, row, took):
    load = f"C={row['clients']}" if row["mode"] == "closed" else f"rate={row['rate']:g}/s"
    fmt = lambda v, style: "-" if v is None or v == "" else format(v, style)  # noqa: E731
    text = (f"[{i:3}/{n}] {row['mode']:6} L={row['limit']:<3} {load:<11} "
            f"#{row['repeat']}"
            + (f" t={row['wrk_threads']}" if row["mode"] == "closed" else "")
            + f" 500 fraction {fmt(row['client_500_fraction'], '.3f')} "
            f"(log {fmt(row['log_steady_500_fraction'], '.3f')}), "
            f"200/s {row['client_200_per_s']:.1f} (log {fmt(row['log_steady_200_per_s'], '.1f')}), "
            f"answers/s {row['client_answers_per_s']:.0f} "
            f"(log {fmt(row['log_steady_answers_per_s'], '.0f')}), "
            f"200 p50/p99 {fmt(row['log_200_p50_ms'], '.0f')}/"
            f"{fmt(row['log_200_p99_ms'], '.0f')} ms, client CPU {row['client_cpu_s']:.1f} s"
            f"{' [collapse]' if row['collapse'] else ''}; {took:.1f} s")
    if row["mode"] == "closed" and row.get("little_residual") is not None:
        text += f"; Little residual {row['little_residual']:+.3f}"
        if row.get("little_residual_wrk") is not None:
            text += f" (wrk's {row['little_residual_wrk']:+.3f})"
    if row["client_socket_errors"] or row["client_dropped"]:
        text += f"; socket errors {row['client_socket_errors']}, dropped {row['client_dropped']}"
    if row["mode"] == "open":
        text += (f"; sent {row['open_sent']}/{row['open_scheduled']}, "
                 f"p99 {fmt(row['open_late_p99_ms'], '.1f')} ms late")
    # Every answer the client counted is in the log; closed loop, the log also has those of up
    # to C requests still in flight when wrk stopped.
    extra = row["log_answers"] - row["client_answers"]
    if not 0 <= extra <= (row["clients"] if row["mode"] == "closed" else 0):
        text += f"; note: the log has {extra:+d} answers against the client's count"
    print(text, flush=True)


# ---- calibration of the collapse model -----------------------------------------------------------

def calibrate(service, duration, workdir, repeats):
    """Measures the collapse model's costs (tools/loadmodel.py, Costs and collapse_aware) on
    this binary, at the CALIBRATION points, each run `repeats` times; see costs_from_runs."""
    runs = {name: [] for name, _, _ in CALIBRATION}
    for repeat in range(repeats):
        for name, limit, clients in CALIBRATION:
            row = measure(service, "closed", limit, clients, duration, workdir, repeat)
            runs[name].append(dict(limit=limit, clients=clients,
                                   answers_per_s=row["log_steady_answers_per_s"],
                                   ok_per_s=row["log_steady_200_per_s"]))
            print(f"calibration at {name} #{repeat}: L={limit} C={clients}: answers/s "
                  f"{row['log_steady_answers_per_s']:.0f}, 200/s "
                  f"{row['log_steady_200_per_s']:.1f}", flush=True)
    try:
        return costs_from_runs(runs)
    except ValueError as e:
        die(str(e))


def costs_from_runs(runs):
    """The costs from the calibration's runs: {name: [{limit, clients, answers_per_s,
    ok_per_s}, ...]} for the two CALIBRATION points.

    In the collapse region every token is either asleep on a 200 (MEAN_SLEEP each) or failing a
    request, so the 200s a second tell how many tokens are failing, and those over the failures
    a second are the time one failure holds a token; measured at C and at ten times C, it gives
    how that time grows with the clients. The line stays about L (1 - p) long, p the fraction of
    200s, so at the first point the clients neither holding a token nor in line, C - 2 L + L p
    of them, are turning around: over the answers a second, the time each takes. The capacity
    is the answers a second at the second point. The answers a second of one run in the
    collapse region can differ from the next by half, so each figure is the mean of the runs."""
    (near, _, _), (far, _, _) = CALIBRATION

    def point(name):
        rows = runs[name]
        answers = interval([r["answers_per_s"] for r in rows])[0]
        ok = interval([r["ok_per_s"] for r in rows])[0]
        limit, clients = rows[0]["limit"], rows[0]["clients"]
        failing = limit - ok * loadmodel.MEAN_SLEEP
        if not answers or failing <= 0:
            raise ValueError(f"the calibration found no collapse at L={limit} C={clients} "
                             f"({answers:.0f} answers/s, {ok:.1f} 200/s); the costs cannot be "
                             f"measured")
        return limit, clients, answers, ok, failing / (answers - ok)

    limit, clients, answers, ok, fail_near = point(near)
    _, clients_far, answers_far, _, fail_far = point(far)
    per_client = max(0.0, (fail_far - fail_near) / (clients_far - clients))
    base = fail_near - per_client * clients
    turnaround = (clients - 2 * limit + limit * ok / answers) / answers
    return loadmodel.Costs(fail_base_s=base, fail_per_client_s=per_client,
                           turnaround_s=turnaround, capacity_per_s=max(answers_far, answers),
                           runs=runs)


# ---- output ------------------------------------------------------------------------------------

def write_csv(rows, path):
    with open(path, "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=FIELDS)
        w.writeheader()
        for r in rows:
            w.writerow({k: ("" if r.get(k) is None else
                            f"{r[k]:.6g}" if isinstance(r[k], float) else r[k]) for k in FIELDS})


def read_csv(path):
    rows = []
    with open(path, newline="") as f:
        for r in csv.DictReader(f):
            row = {}
            for k, v in r.items():
                if k in ("mode",):
                    row[k] = v
                elif k == "collapse":
                    row[k] = v == "True"
                else:
                    row[k] = None if v == "" else float(v)
            for k in ("limit", "clients", "repeat", "seed", "wrk_threads"):
                if row.get(k) is not None:
                    row[k] = int(row[k])
            rows.append(row)
    return rows


# Student's t for a two-sided 95 % interval, by degrees of freedom.
T95 = {1: 12.706, 2: 4.303, 3: 3.182, 4: 2.776, 5: 2.571, 6: 2.447, 7: 2.365, 8: 2.306, 9: 2.262,
       10: 2.228, 12: 2.179, 15: 2.131, 19: 2.093}


def interval(values):
    """(mean, half-width of its 95 % interval) of the runs' values; the half-width is None for
    fewer than two values, and both are None for none."""
    values = [v for v in values if v is not None]
    if not values:
        return None, None
    n = len(values)
    mean = sum(values) / n
    if n < 2:
        return mean, None
    sd = math.sqrt(sum((v - mean) ** 2 for v in values) / (n - 1))
    t = T95[max(d for d in T95 if d <= n - 1)]
    return mean, t * sd / math.sqrt(n)


# The figures summarised over a point's runs, with their intervals.
SUMMARISED = (
    "client_500_fraction", "log_steady_500_fraction", "client_200_per_s", "log_steady_200_per_s",
    "client_answers_per_s", "log_steady_answers_per_s", "client_p50_ms", "client_p99_ms",
    "client_mean_ms", "client_200_p50_ms", "client_200_p99_ms", "log_p50_ms", "log_p99_ms",
    "log_200_p50_ms", "log_200_p99_ms", "little_residual", "little_residual_wrk",
    "client_cores", "service_cores",
    "open_achieved_ratio", "open_late_p99_ms")


def model_latency(limit, clients=None, rate=None):
    """The ideal rules' latencies (p50, p99 in ms of all answers and of 200s) from the
    simulation, and its figures in open loop; no latencies in the collapse region."""
    if clients is not None:
        if loadmodel.in_collapse(limit, clients=clients):
            return {}, None
        sim = loadmodel.simulate(limit, clients=clients, seconds=60, seed=clients)
    else:
        sim = loadmodel.simulate(limit, rate=rate, seconds=200, seed=int(rate))
    out = {}
    for which in ("all", "200"):
        p = sim.latency[which]
        if p:
            out[f"model_{which}_p50_ms"], out[f"model_{which}_p99_ms"] = ms(p[0]), ms(p[2])
    return out, sim


def summarise(rows, costs):
    """One entry per point and wrk thread count: each figure's mean and interval over the runs,
    the ideal rules' figures and, closed loop, the collapse-aware model's."""
    groups = {}
    for r in rows:
        r = dict(r)
        for who in ("client", "service"):
            cpu = r.get(f"{who}_cpu_s")
            r[f"{who}_cores"] = cpu / r["duration_s"] if cpu is not None else None
        load = r["clients"] if r["mode"] == "closed" else r["rate"]
        groups.setdefault((r["mode"], r["limit"], load, r.get("wrk_threads")), []).append(r)
    points = []
    for (mode, limit, load, threads), runs in sorted(groups.items(),
                                                     key=lambda kv: (kv[0][0], kv[0][1],
                                                                     kv[0][2], kv[0][3] or 0)):
        p = dict(mode=mode, limit=limit, load=load, threads=threads, runs=len(runs),
                 collapse=runs[0]["collapse"],
                 socket_errors=sum(r["client_socket_errors"] or 0 for r in runs),
                 dropped=sum(r["client_dropped"] or 0 for r in runs),
                 achieved_min=min((r["open_achieved_ratio"] for r in runs
                                   if r.get("open_achieved_ratio") is not None), default=None),
                 late_p99_max=max((r["open_late_p99_ms"] for r in runs
                                   if r.get("open_late_p99_ms") is not None), default=None))
        for key in SUMMARISED:
            p[key], p[key + "_ci"] = interval([r.get(key) for r in runs])
        latency, sim = model_latency(limit, clients=load if mode == "closed" else None,
                                     rate=load if mode == "open" else None)
        p.update(latency)
        ideal = loadmodel.closed_form(limit, load) if mode == "closed" else sim
        p.update(ideal_500_fraction=ideal.fail_fraction, ideal_200_per_s=ideal.ok_per_s,
                 ideal_answers_per_s=ideal.answers_per_s)
        if mode == "closed" and costs is not None:
            aware = loadmodel.collapse_aware(limit, load, costs)
            p.update(aware_500_fraction=aware.fail_fraction, aware_200_per_s=aware.ok_per_s,
                     aware_answers_per_s=aware.answers_per_s)
        points.append(p)
    default = [p for p in points if p["mode"] == "open" or p["threads"] == wrk_threads(p["load"])]
    doubled = {(p["limit"], p["load"]): p for p in points
               if p["mode"] == "closed" and p["threads"] != wrk_threads(p["load"])}
    checks = [(p, doubled[(p["limit"], p["load"])]) for p in default
              if p["mode"] == "closed" and (p["limit"], p["load"]) in doubled]
    return dict(points=default, checks=checks, costs=costs)


def cell(mean, half=None, style=".3f"):
    if mean is None:
        return "–"
    text = format(mean, style)
    return text if half is None else f"{text} ± {format(half, style)}"


def rate_style(value):
    return ",.0f" if value is not None and value >= 1000 else ".1f"


def agreement(p):
    """Where the collapse-aware model stands against the measured means: the 500 fraction's
    difference, and the rates' ratios less one."""
    out = {}
    if p.get("aware_500_fraction") is None:
        return out
    out["fraction"] = p["aware_500_fraction"] - p["log_steady_500_fraction"]
    for key in ("200_per_s", "answers_per_s"):
        measured, aware = p[f"log_steady_{key}"], p[f"aware_{key}"]
        if measured:
            out[key] = aware / measured - 1
        else:  # none measured: the model agrees if it has none either, to the first decimal
            out[key] = 0.0 if aware < 0.05 else None
    return out


def inside(p):
    """The figures for which the collapse-aware model lies inside the runs' 95 % interval."""
    out = []
    for key, label in (("500_fraction", "500 fraction"), ("200_per_s", "200/s"),
                       ("answers_per_s", "answers/s")):
        mean, half = p[f"log_steady_{key}"], p[f"log_steady_{key}_ci"]
        if mean is not None and half is not None and abs(p[f"aware_{key}"] - mean) <= half:
            out.append(label)
    return out


# What the collapse-aware model is held to from 2 L to 10 L.
GOAL_FRACTION, GOAL_RATE = 0.02, 0.15


def write_table(summary, path, header):
    points, checks, costs = summary["points"], summary["checks"], summary["costs"]
    out = [header, ""]
    if costs is not None:
        out += [f"Collapse model costs (docs/degradation/costs.json): {costs}.", ""]
    closed = [p for p in points if p["mode"] == "closed"]
    if closed:
        out += ["### Closed loop (wrk)", "",
                "Each figure is the mean of the runs ± the half-width of its 95 % interval "
                "(Student's t). ideal: the rules' closed form; aware: the collapse-aware model "
                "with the measured costs (the closed form up to 2 L).", "",
                "| L | C | C/L | runs | 500 fraction: log | client | ideal | aware "
                "| 200/s: log | client | ideal | aware | answers/s: log | client | ideal | aware "
                "| all answers p50 / p99 ms: log | wrk | model | 200s p50 / p99 ms: log | model "
                "| Little residual: log | wrk | wrk CPU cores | service CPU cores |",
                "|" + "---:|" * 24]
        for p in closed:
            style = rate_style(p["log_steady_answers_per_s"])
            out.append("| " + " | ".join([
                str(p["limit"]), str(p["load"]), f"{p['load'] / p['limit']:g}", str(p["runs"]),
                cell(p["log_steady_500_fraction"], p["log_steady_500_fraction_ci"]),
                cell(p["client_500_fraction"], p["client_500_fraction_ci"]),
                cell(p["ideal_500_fraction"]), cell(p.get("aware_500_fraction")),
                cell(p["log_steady_200_per_s"], p["log_steady_200_per_s_ci"], ".1f"),
                cell(p["client_200_per_s"], p["client_200_per_s_ci"], ".1f"),
                cell(p["ideal_200_per_s"], None, ".1f"),
                cell(p.get("aware_200_per_s"), None, ".1f"),
                cell(p["log_steady_answers_per_s"], p["log_steady_answers_per_s_ci"], style),
                cell(p["client_answers_per_s"], p["client_answers_per_s_ci"], style),
                cell(p["ideal_answers_per_s"], None, style),
                cell(p.get("aware_answers_per_s"), None, style),
                f"{cell(p['log_p50_ms'], p['log_p50_ms_ci'], '.0f')} / "
                f"{cell(p['log_p99_ms'], p['log_p99_ms_ci'], '.0f')}",
                f"{cell(p['client_p50_ms'], p['client_p50_ms_ci'], '.0f')} / "
                f"{cell(p['client_p99_ms'], p['client_p99_ms_ci'], '.0f')}",
                f"{cell(p.get('model_all_p50_ms'), None, '.0f')} / "
                f"{cell(p.get('model_all_p99_ms'), None, '.0f')}",
                f"{cell(p['log_200_p50_ms'], p['log_200_p50_ms_ci'], '.0f')} / "
                f"{cell(p['log_200_p99_ms'], p['log_200_p99_ms_ci'], '.0f')}",
                f"{cell(p.get('model_200_p50_ms'), None, '.0f')} / "
                f"{cell(p.get('model_200_p99_ms'), None, '.0f')}",
                cell(p["little_residual"], p["little_residual_ci"]),
                cell(p["little_residual_wrk"], p["little_residual_wrk_ci"]),
                cell(p["client_cores"], p["client_cores_ci"], ".2f"),
                cell(p["service_cores"], p["service_cores_ci"], ".2f")]) + " |")
        out.append("")
        region = [p for p in closed if 2 * p["limit"] <= p["load"] <= 10 * p["limit"]]
        if region and costs is not None:
            out += ["### The collapse-aware model from 2 L to 10 L", "",
                    f"Against the request log's means; the goal is the 500 fraction within "
                    f"±{GOAL_FRACTION} and the rates within ±{GOAL_RATE:.0%}.", "",
                    "| L | C | C/L | 500 fraction: aware − measured | ideal − measured "
                    "| 200/s: aware ÷ measured − 1 | ideal | answers/s: aware ÷ measured − 1 "
                    "| ideal | goal met | aware inside the measured 95 % interval |",
                    "|" + "---:|" * 9 + "---|---|"]
            for p in region:
                a = agreement(p)
                measured = {k: p[f"log_steady_{k}"] for k in ("200_per_s", "answers_per_s")}
                ideal = {k: p[f"ideal_{k}"] / v - 1 if v else None for k, v in measured.items()}
                met = (abs(a["fraction"]) <= GOAL_FRACTION
                       and all(a[k] is not None and abs(a[k]) <= GOAL_RATE
                               for k in ("200_per_s", "answers_per_s")))
                out.append("| " + " | ".join([
                    str(p["limit"]), str(p["load"]), f"{p['load'] / p['limit']:g}",
                    f"{a['fraction']:+.3f}",
                    f"{p['ideal_500_fraction'] - p['log_steady_500_fraction']:+.3f}",
                    cell(a["200_per_s"], None, "+.0%"), cell(ideal["200_per_s"], None, "+.0%"),
                    cell(a["answers_per_s"], None, "+.0%"),
                    cell(ideal["answers_per_s"], None, "+.0%"),
                    "yes" if met else "no", ", ".join(inside(p)) or "none"]) + " |")
            out.append("")
    if checks:
        out += ["### The load generator: twice wrk's threads", "",
                "Each point's figures with wrk's usual threads and with twice as many, and the "
                "change in the mean; a change over 3 % that the intervals do not cover is "
                "marked.", "",
                "| L | C | threads | answers/s | 200/s | 500 fraction | all answers p50 ms "
                "| wrk CPU cores | change in the means |",
                "|" + "---:|" * 8 + "---|"]
        for base, twice in checks:
            changes = []
            for key, label in (("log_steady_answers_per_s", "answers/s"),
                               ("log_steady_200_per_s", "200/s"),
                               ("log_steady_500_fraction", "500 fraction"),
                               ("client_p50_ms", "p50")):
                a, b = base[key], twice[key]
                if a and b is not None:
                    change = b / a - 1
                    gap = abs(b - a)
                    covered = gap <= (base[key + "_ci"] or 0) + (twice[key + "_ci"] or 0)
                    mark = " **(moved)**" if abs(change) > 0.03 and not covered else ""
                    changes.append(f"{label} {change:+.1%}{mark}")
            for p in (base, twice):
                style = rate_style(p["log_steady_answers_per_s"])
                out.append("| " + " | ".join([
                    str(p["limit"]), str(p["load"]), str(p["threads"]),
                    cell(p["log_steady_answers_per_s"], p["log_steady_answers_per_s_ci"], style),
                    cell(p["log_steady_200_per_s"], p["log_steady_200_per_s_ci"], ".1f"),
                    cell(p["log_steady_500_fraction"], p["log_steady_500_fraction_ci"]),
                    cell(p["client_p50_ms"], p["client_p50_ms_ci"], ".1f"),
                    cell(p["client_cores"], p["client_cores_ci"], ".2f"),
                    ", ".join(changes) if p is twice else ""]) + " |")
        out.append("")
    opened = [p for p in points if p["mode"] == "open"]
    if opened:
        out += ["### Open loop (Poisson arrivals)", "",
                "sent ÷ scheduled: the arrivals the client sent over those its Poisson schedule "
                "held at the target rate (the least over the runs); late: how long after its "
                "scheduled time an arrival went out (p99, the most over the runs). Latencies run "
                "from the scheduled time.", "",
                "| L | rate/s | runs | 500 fraction: log | client | model | 200/s: log | client "
                "| model | answers/s: log | model | all answers p50 / p99 ms (client) | model "
                "| 200s p50 / p99 ms (client) | model | sent ÷ scheduled | late p99 ms "
                "| client CPU cores |",
                "|" + "---:|" * 18]
        for p in opened:
            out.append("| " + " | ".join([
                str(p["limit"]), f"{p['load']:g}", str(p["runs"]),
                cell(p["log_steady_500_fraction"], p["log_steady_500_fraction_ci"]),
                cell(p["client_500_fraction"], p["client_500_fraction_ci"]),
                cell(p["ideal_500_fraction"]),
                cell(p["log_steady_200_per_s"], p["log_steady_200_per_s_ci"], ".1f"),
                cell(p["client_200_per_s"], p["client_200_per_s_ci"], ".1f"),
                cell(p["ideal_200_per_s"], None, ".1f"),
                cell(p["log_steady_answers_per_s"], p["log_steady_answers_per_s_ci"], ".0f"),
                cell(p["ideal_answers_per_s"], None, ".0f"),
                f"{cell(p['client_p50_ms'], p['client_p50_ms_ci'], '.0f')} / "
                f"{cell(p['client_p99_ms'], p['client_p99_ms_ci'], '.0f')}",
                f"{cell(p.get('model_all_p50_ms'), None, '.0f')} / "
                f"{cell(p.get('model_all_p99_ms'), None, '.0f')}",
                f"{cell(p['client_200_p50_ms'], p['client_200_p50_ms_ci'], '.0f')} / "
                f"{cell(p['client_200_p99_ms'], p['client_200_p99_ms_ci'], '.0f')}",
                f"{cell(p.get('model_200_p50_ms'), None, '.0f')} / "
                f"{cell(p.get('model_200_p99_ms'), None, '.0f')}",
                cell(p["achieved_min"], None, ".4f"), cell(p["late_p99_max"], None, ".1f"),
                cell(p["client_cores"], p["client_cores_ci"], ".2f")]) + " |")
        out.append("")
    out.append(
        "log: the service's request log over the whole seconds of each run less the first and "
        "the last (wrk's start, when the first L requests find nobody waiting, and its end, "
        "when the line drains). client: counted by the client over the whole run (wrk counts "
        "non-2xx answers, the open-loop client each status); wrk's latencies are over all "
        "answers. Little residual: 1 − answers/s × mean latency ÷ C, from the log's answers and "
        "latencies (the share of the time the clients spend outside the service: in the kernel "
        "and in wrk, between an answer and the next request) and from wrk's own (which also "
        "tests wrk's latency statistics against its count of answers). CPU cores: CPU seconds "
        "over the run's seconds. "
        "model latencies: the ideal rules' simulation (tools/loadmodel.py), left out in the "
        "collapse region.")
    with open(path, "w") as fh:
        fh.write("\n".join(out) + "\n")


def plot(summary, plots_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    points = summary["points"]
    closed = [p for p in points if p["mode"] == "closed"]
    limits = sorted({p["limit"] for p in closed})

    def grid(limit):
        """C / L from 1/2 to 20, densest where the curve bends."""
        cs = sorted({max(1, int(round(limit / 2 * (40 ** (i / 400))))) for i in range(401)})
        return [c for c in cs if c <= 20 * limit]

    def frame(ax, limit, ylabel):
        ax.axvspan(2, 21, color="0.88", zorder=0, label="collapse region (C > 2 L)")
        ax.axvline(1, color="0.6", lw=0.8, ls=":")
        ax.set_xscale("log")
        ax.set_xlim(0.45, 22)
        ticks = (0.5, 1, 1.5, 2, 3, 5, 10, 20)
        ax.set_xticks(ticks, [f"{t:g}" for t in ticks])
        ax.set_xticks([], minor=True)
        ax.set_xlabel("C ÷ L: concurrent clients per token (closed loop)")
        ax.set_ylabel(ylabel)
        ax.set_title(f"limit L = {limit}")
        ax.grid(True, which="both", alpha=0.3)
        top = ax.secondary_xaxis("top", functions=(lambda x, L=limit: x * L,
                                                    lambda c, L=limit: c / L))
        top.set_xticks([t * limit for t in ticks], [f"{t * limit:g}" for t in ticks])
        top.set_xticks([], minor=True)
        top.set_xlabel("C, concurrent clients")

    def per_limit_figure(count, height=4.6):
        fig, axes = plt.subplots(1, count, figsize=(6.4 * count, height), squeeze=False)
        return fig, axes[0]

    def save(fig, title, name):
        """One legend for the figure, below the panels, clear of every point."""
        handles, labels = [], []
        for ax in fig.axes:
            for h, l in zip(*ax.get_legend_handles_labels()):
                if l not in labels:
                    handles.append(h)
                    labels.append(l)
        fig.suptitle(title)
        fig.legend(handles, labels, loc="lower center", ncol=3, fontsize=8, frameon=False)
        rows = math.ceil(len(labels) / 3)
        fig.tight_layout(rect=(0, 0.035 * rows + 0.03, 1, 1))
        fig.savefig(os.path.join(plots_dir, name), dpi=110)
        plt.close(fig)

    def series(limit, key, positive=False):
        sel = [p for p in closed if p["limit"] == limit and p[key] is not None]
        x = [p["load"] / limit for p in sel]
        y = [max(p[key], 0.05) if positive else p[key] for p in sel]
        err = [p[key + "_ci"] or 0 for p in sel]
        return x, y, err

    def aware_curve(ax, limit, key, floor=None, **style):
        """The collapse-aware model's figure over C; on a log scale a rate of 0 at floor."""
        cs = grid(limit)
        figures = [loadmodel.collapse_aware(limit, c, summary["costs"]) for c in cs]
        values = [getattr(f, key) for f in figures]
        ax.plot([c / limit for c in cs], [max(v, floor) if floor else v for v in values],
                **style)

    # 500 fraction
    fig, axes = per_limit_figure(len(limits))
    for ax, limit in zip(axes, limits):
        frame(ax, limit, "fraction of answers that are 500")
        cs = grid(limit)
        ax.plot([c / limit for c in cs], [loadmodel.closed_form(limit, c).fail_fraction
                                          for c in cs], color="tab:blue", ls="--",
                label="model, ideal rules")
        if summary["costs"]:
            aware_curve(ax, limit, "fail_fraction", color="tab:red",
                        label="model, collapse-aware (measured costs)")
        x, y, e = series(limit, "log_steady_500_fraction")
        ax.errorbar(x, y, yerr=e, fmt="o", color="k", ms=4, capsize=3,
                    label="measured: mean of the runs, 95 % interval (request log)")
        ax.set_ylim(-0.03, 1.03)
    save(fig, "500 fraction against concurrent clients per token", "degradation-500-fraction.png")

    # rates
    fig, axes = per_limit_figure(len(limits))
    for ax, limit in zip(axes, limits):
        frame(ax, limit, "per second")
        cs = grid(limit)
        ideal = [loadmodel.closed_form(limit, c) for c in cs]
        ax.plot([c / limit for c in cs], [f.ok_per_s for f in ideal], color="tab:green", ls="--",
                label="200/s, ideal rules")
        ax.plot([c / limit for c in cs], [f.answers_per_s for f in ideal], color="tab:purple",
                ls="--", label="answers/s, ideal rules")
        if summary["costs"]:
            aware_curve(ax, limit, "ok_per_s", 0.05, color="tab:green",
                        label="200/s, collapse-aware")
            aware_curve(ax, limit, "answers_per_s", 0.05, color="tab:purple",
                        label="answers/s, collapse-aware")
        x, y, e = series(limit, "log_steady_200_per_s", positive=True)
        ax.errorbar(x, y, yerr=e, fmt="o", color="tab:green", ms=4, capsize=3,
                    label="200/s, measured (mean, 95 % interval)")
        x, y, e = series(limit, "log_steady_answers_per_s")
        ax.errorbar(x, y, yerr=e, fmt="s", color="tab:purple", mfc="none", ms=5, capsize=3,
                    label="answers/s, measured (mean, 95 % interval)")
        ax.set_yscale("log")
    save(fig, "200s and all answers per second (a rate of 0 is drawn at 0.05)",
         "degradation-rates.png")

    # latency: all answers, as load generators report it, beside the 200s
    fig, axes = per_limit_figure(len(limits))
    for ax, limit in zip(axes, limits):
        frame(ax, limit, "latency, ms")
        for key, model_key, mark, color, label in (
                ("log_p50_ms", "model_all_p50_ms", "o", "tab:blue", "all answers p50 (log)"),
                ("log_p99_ms", "model_all_p99_ms", "^", "tab:blue", "all answers p99 (log)"),
                ("log_200_p50_ms", "model_200_p50_ms", "o", "tab:orange", "200s p50 (log)"),
                ("log_200_p99_ms", "model_200_p99_ms", "^", "tab:orange", "200s p99 (log)")):
            x, y, e = series(limit, key)
            ax.errorbar(x, y, yerr=e, fmt=mark, color=color, mfc="none" if "all" in label
                        else color, ms=5, capsize=3, label=f"{label}, measured")
            sel = [p for p in closed if p["limit"] == limit and p.get(model_key) is not None]
            ax.plot([p["load"] / limit for p in sel], [p[model_key] for p in sel], color=color,
                    ls="-" if "p50" in label else "--", lw=1,
                    label=f"{label.split(' (')[0]}, model (simulated ideal rules)")
        x, y, e = series(limit, "client_p50_ms")
        ax.errorbar(x, y, yerr=e, fmt="x", color="tab:cyan", ms=6, capsize=3,
                    label="all answers p50, as wrk reports it")
        ax.set_ylim(0, 800)
    save(fig, "Latency over all answers and of 200s (no model point in the collapse region; "
         "no 200 point where no 200 came)", "degradation-latency.png")

    # open loop
    opened = [p for p in points if p["mode"] == "open"]
    olimits = sorted({p["limit"] for p in opened})
    if not olimits:
        return
    fig, axes = plt.subplots(2, len(olimits), figsize=(6.4 * len(olimits), 8), squeeze=False)
    for col, limit in enumerate(olimits):
        sel = [p for p in opened if p["limit"] == limit]
        capacity = limit / loadmodel.MEAN_SLEEP
        rates = [p["load"] for p in sel]
        for row, (key, model_key, ylabel) in enumerate((
                ("log_steady_500_fraction", "ideal_500_fraction",
                 "fraction of answers that are 500"),
                ("log_steady_200_per_s", "ideal_200_per_s", "200s per second"))):
            ax = axes[row][col]
            ax.axvline(capacity, color="0.5", ls=":", label="λ = L / 0.2495 (capacity for 200s)")
            edge = limit * limit / loadmodel.MEAN_SLEEP
            if edge < max(rates) * 1.2:
                ax.axvspan(edge, max(rates) * 1.2, color="0.88", zorder=0,
                           label="λ > L² / 0.2495 (line never below L)")
            ax.plot(rates, [p[model_key] for p in sel], "-", color="tab:blue",
                    label="model (simulated ideal rules)")
            ax.errorbar(rates, [p[key] for p in sel], yerr=[p[key + "_ci"] or 0 for p in sel],
                        fmt="o", color="k", ms=4, capsize=3,
                        label="measured: mean of the runs, 95 % interval (request log)")
            ax.set_xscale("log")
            ax.set_xlabel("arrival rate λ per second (Poisson, open loop)")
            ax.set_ylabel(ylabel)
            ax.set_title(f"limit L = {limit}")
            ax.grid(True, which="both", alpha=0.3)
            ax.set_xticks(rates, [f"{r:g}" for r in rates])
            ax.set_xticks([], minor=True)
            top = ax.secondary_xaxis("top", functions=(lambda x, c=capacity: x / c,
                                                        lambda f, c=capacity: f * c))
            top.set_xticks([r / capacity for r in rates], [f"{r / capacity:.2g}" for r in rates])
            top.set_xticks([], minor=True)
            top.set_xlabel("λ ÷ (L / 0.2495)")
    save(fig, "Open loop: 500 fraction and 200s per second against the arrival rate",
         "degradation-open-loop.png")


# ---- main --------------------------------------------------------------------------------------

def parse_args(argv):
    p = argparse.ArgumentParser(prog="degradation.py", description=__doc__.split("\n\n")[0])
    p.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "release", "api"))
    p.add_argument("--out", default=os.path.join(ROOT, "docs", "degradation"),
                   help="where points.csv, costs.json and table.md go (default docs/degradation)")
    p.add_argument("--plots", default=os.path.join(ROOT, "docs"),
                   help="where the PNG plots go (default docs)")
    p.add_argument("--duration", type=int, default=6,
                   help="seconds per run (default 6, 4-30)")
    p.add_argument("--repeats", type=int, default=REPEATS,
                   help=f"runs per point (default {REPEATS}, 1-20)")
    p.add_argument("--only", default="",
                   help="comma-separated points MODE:LIMIT:LOAD, e.g. closed:10:15,open:10:30; "
                        "the calibration is then left as it is")
    p.add_argument("--calibrate", action="store_true",
                   help="only measure the collapse model's costs into OUT/costs.json")
    p.add_argument("--replot", action="store_true",
                   help="only redraw the plots and the table from OUT/points.csv")
    p.add_argument("--no-netns", action="store_true", help="stay on the host's loopback")
    args = p.parse_args(argv)
    # Below 4 s no whole second is left for the log's steady state once the first and the last
    # are dropped.
    if not 4 <= args.duration <= 30:
        p.error("--duration must be 4 to 30 seconds")
    if not 1 <= args.repeats <= 20:
        p.error("--repeats must be 1 to 20")
    only = []
    for item in filter(None, args.only.split(",")):
        parts = item.split(":")
        if len(parts) != 3 or parts[0] not in ("closed", "open"):
            p.error(f"--only: {item!r} is not MODE:LIMIT:LOAD")
        try:
            limit, load = int(parts[1]), float(parts[2])
        except ValueError:
            p.error(f"--only: {item!r} is not MODE:LIMIT:LOAD")
        if limit < 1 or load <= 0 or parts[0] == "open" and load > OPEN_RATE_MAX:
            p.error(f"--only: {item!r} is out of range")
        only.append((parts[0], limit, load))
    args.only = only
    return args


def report(out, plots_dir, header=None):
    """The table and the plots from OUT/points.csv and OUT/costs.json."""
    csv_path, table_path = os.path.join(out, "points.csv"), os.path.join(out, "table.md")
    if header is None:
        header = open(table_path).read().split("\n", 1)[0] if os.path.exists(table_path) else ""
    rows = read_csv(csv_path)
    costs_path = os.path.join(out, "costs.json")
    costs = loadmodel.Costs.load(costs_path) if os.path.exists(costs_path) else None
    summary = summarise(rows, costs)
    write_table(summary, table_path, header)
    plot(summary, plots_dir)


def main(argv):
    args = parse_args(argv)
    ensure_matplotlib(argv)
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(args.plots, exist_ok=True)
    csv_path = os.path.join(args.out, "points.csv")
    costs_path = os.path.join(args.out, "costs.json")
    if args.replot:
        report(args.out, args.plots)
        print(f"redrawn from {csv_path}")
        return 0

    if not shutil.which("wrk"):
        die("wrk is missing (bash scripts/deps.sh bench)")
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        die(f"no service binary at {binary} (cmake --build --preset release --target api)")
    network = "host loopback" if args.no_netns else enter_private_network(argv)
    nofile = raise_nofile()
    plan = [] if args.calibrate else points(args.only)
    runs = [(repeat, point) for repeat in range(args.repeats) for point in plan]
    started = time.time()
    header = (f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))} on "
              f"{os.cpu_count()} CPUs (load average {os.getloadavg()[0]:.2f} at the start), "
              f"{os.path.relpath(binary, ROOT)}, {args.repeats} runs of {args.duration} s per "
              f"point, {network}.")
    print(f"degradation.py: {len(plan)} points x {args.repeats} runs, {args.duration} s each; "
          f"binary {binary}; {network}; open files {nofile}", flush=True)
    rows = []
    with tempfile.TemporaryDirectory(prefix="degradation-") as workdir:
        service = Service(binary, workdir)
        try:
            if args.calibrate or not args.only:
                costs = calibrate(service, args.duration, workdir, args.repeats)
                costs.measured = header.replace(f"{args.repeats} runs of", f"{args.repeats} "
                                                f"calibration runs of")
                costs.save(costs_path)
                print(f"degradation.py: {costs}; {costs_path}", flush=True)
            # The repeats go round the points rather than one point after another, so that a
            # change in the machine's load spreads over every point instead of shifting one.
            for i, (repeat, (mode, limit, load, threads)) in enumerate(runs, 1):
                t0 = time.monotonic()
                row = measure(service, mode, limit, load, args.duration, workdir, repeat,
                              threads)
                rows.append(row)
                progress(i, len(runs), row, time.monotonic() - t0)
                write_csv(rows, csv_path)
        finally:
            service.stop()
    if rows:
        report(args.out, args.plots, header)
    print(f"degradation.py: {len(rows)} runs in {time.time() - started:.0f} s; "
          f"{csv_path}, plots in {args.plots}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
