#!/usr/bin/env python3
"""How the service degrades as load outgrows its limit, measured beside tools/loadmodel.py.

  python3 bench/degradation.py [BINARY]        # BINARY: build/release/api by default
  python3 bench/degradation.py --replot        # redraw the plots and the table from points.csv
  python3 bench/degradation.py --only closed:10:15,open:10:30 --out /tmp/d --plots /tmp/d

For limits 10 and 100 it sweeps closed-loop clients C from L/2 to 20 L with wrk, then Poisson
arrivals at rates from well below the limit's capacity (L / 0.2495 200s a second) to beyond it
with a client of its own, twice as long per point. Each point gets a freshly started service.
Statuses and latencies are counted from the service's request log and from the client; the
results go to docs/degradation/points.csv and table.md, the plots to docs/degradation-*.png.
About 10 minutes; every run is bounded in time and the whole stops by itself. The open-loop
client sends at most 1,200 arrivals a second and holds at most 1,500 connections: an arrival
that finds them all busy is not sent and is counted as dropped.

As root it re-runs itself in a private network namespace (unshare -n), so that nothing else on
port 8080 is in the way and no traffic leaves the namespace; --no-netns stays on the host's
loopback. Needs wrk and python3-matplotlib (bash scripts/deps.sh bench).
Exit status: 0, 1 when the runs could not be made, 2 for a usage error.
"""

import argparse
import asyncio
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
CLIENT_FACTORS = (0.5, 1, 1.1, 1.2, 1.3, 1.5, 1.75, 2, 2.5, 3, 5, 10, 20)  # C / L
# Arrival rates as multiples of the limit's capacity for 200s. 12.5 is past the point where the
# line never falls below the limit (L * L per mean sleep) at L = 10.
RATE_FACTORS = (0.25, 0.5, 0.75, 1, 1.5, 2.5, 12.5)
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
    "mode", "limit", "clients", "rate", "duration_s", "collapse",
    "client_answers", "client_200", "client_500", "client_socket_errors", "client_dropped",
    "client_answers_per_s", "client_200_per_s", "client_500_fraction",
    "client_p50_ms", "client_p90_ms", "client_p99_ms",
    "client_200_p50_ms", "client_200_p99_ms",
    "log_answers", "log_200", "log_500", "log_other", "log_500_fraction",
    "log_window_s", "log_steady_answers_per_s", "log_steady_200_per_s", "log_steady_500_fraction",
    "log_p50_ms", "log_p99_ms", "log_200_p50_ms", "log_200_p99_ms",
    "log_500_p50_ms", "log_500_p99_ms",
    "model_500_fraction", "model_200_per_s", "model_answers_per_s",
    "model_200_p50_ms", "model_200_p99_ms",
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
    try:
        import matplotlib  # noqa: F401
        return
    except ImportError:
        pass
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

    def start(self, limit):
        if port_taken():
            die(f"port {PORT} is taken; stop whatever listens there")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            # UTC, so that the log's time stamps compare with time.time() as they are.
            self.proc = subprocess.Popen([self.binary], stdin=subprocess.DEVNULL, stdout=out,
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
  io.write(string.format(
    'DEGJSON {"requests": %d, "duration_us": %d, "p50": %f, "p90": %f, "p99": %f, ' ..
    '"status": %d, "connect": %d, "read": %d, "write": %d, "timeout": %d}\\n',
    summary.requests, summary.duration, pct(50), pct(90), pct(99),
    e.status, e.connect, e.read, e.write, e.timeout))
end
"""


def wrk_threads(clients):
    """wrk gives each thread connections / threads of them: a divisor keeps all C."""
    return max(d for d in (1, 2, 3, 4) if clients % d == 0)


def run_closed(clients, duration, workdir):
    script = os.path.join(workdir, "report.lua")
    with open(script, "w") as f:
        f.write(WRK_REPORT)
    cmd = ["wrk", "-c", str(clients), "-t", str(wrk_threads(clients)), "-d", f"{duration}s",
           "--timeout", "30s", "-s", script, f"http://127.0.0.1:{PORT}/data"]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=duration + RUN_SLACK)
    line = next((l for l in run.stdout.splitlines() if l.startswith("DEGJSON ")), None)
    if run.returncode != 0 or line is None:
        die(f"wrk failed ({run.returncode}):\n{run.stdout}\n{run.stderr}")
    r = json.loads(line[len("DEGJSON "):])
    span = r["duration_us"] / 1e6
    failed = r["status"]  # non-2xx/3xx answers: the 500s
    return dict(
        client_answers=r["requests"], client_200=r["requests"] - failed, client_500=failed,
        client_socket_errors=r["connect"] + r["read"] + r["write"] + r["timeout"],
        client_dropped=0, span=span,
        client_p50_ms=r["p50"] / 1000, client_p90_ms=r["p90"] / 1000,
        client_p99_ms=r["p99"] / 1000, client_200_p50_ms=None, client_200_p99_ms=None)


# ---- open loop: Poisson arrivals --------------------------------------------------------------

REQUEST = f"GET /data HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode()


async def open_loop(rate, duration, seed):
    """Arrivals at the times of a seeded Poisson process, each one request on an idle
    keep-alive connection, a new one opened while fewer than OPEN_CONNECTIONS_MAX are open.
    Latency runs from the arrival's scheduled time, so that the client's own delays count."""
    loop = asyncio.get_running_loop()
    rng = random.Random(seed)
    times, t = [], rng.expovariate(rate)
    while t < duration:
        times.append(t)
        t += rng.expovariate(rate)
    idle, opened = [], [0]
    results, errors, dropped, late = [], [0], [0], [0.0]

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
        late[0] = max(late[0], loop.time() - (start + t))
        tasks.append(asyncio.create_task(one(start + t)))
    if tasks:
        _, pending = await asyncio.wait(tasks, timeout=RUN_SLACK)
        for task in pending:
            task.cancel()
            errors[0] += 1
    for _, writer in idle:
        writer.close()
    return results, errors[0], dropped[0], late[0]


def run_open(rate, duration, seed):
    results, errors, dropped, late = asyncio.run(open_loop(rate, duration, seed))
    ok = [lat for status, lat in results if status == 200]
    every = [lat for _, lat in results]
    all_p = loadmodel.percentiles(every) or (None,) * 3
    ok_p = loadmodel.percentiles(ok) or (None,) * 3
    return dict(
        client_answers=len(results), client_200=len(ok), client_500=len(results) - len(ok),
        client_socket_errors=errors, client_dropped=dropped, span=duration, late=late,
        client_p50_ms=ms(all_p[0]), client_p90_ms=ms(all_p[1]), client_p99_ms=ms(all_p[2]),
        client_200_p50_ms=ms(ok_p[0]), client_200_p99_ms=ms(ok_p[2]))


def ms(value):
    return None if value is None else value * 1000


# ---- one point ---------------------------------------------------------------------------------

def model_figures(limit, clients=None, rate=None):
    if clients is not None:
        figures = loadmodel.closed_form(limit, clients)
        # The ideal rules' latency in the collapse region is left out: they do not describe it.
        sim = (None if loadmodel.in_collapse(limit, clients=clients) else
               loadmodel.simulate(limit, clients=clients, seconds=60, seed=clients))
    else:
        figures = sim = loadmodel.simulate(limit, rate=rate, seconds=200, seed=int(rate))
    lat = sim.latency["200"] if sim and sim.latency["200"] else (None, None, None)
    return dict(model_500_fraction=figures.fail_fraction, model_200_per_s=figures.ok_per_s,
                model_answers_per_s=figures.answers_per_s, model_200_p50_ms=ms(lat[0]),
                model_200_p99_ms=ms(lat[2]))


def measure(service, mode, limit, load, duration, workdir):
    service.start(limit)
    try:
        began = time.time()
        if mode == "closed":
            client = run_closed(load, duration, workdir)
        else:
            # Twice as long: at the lower rates a few hundred answers hold only a handful of 500s.
            client = run_open(load, 2 * duration, seed=limit * 100000 + int(load))
        ended = time.time()
        time.sleep(0.6)  # answers in flight when the client stopped reach the log within 0.5 s
    finally:
        service.stop()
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
    late = client.pop("late", None)
    row = dict(mode=mode, limit=limit, clients=load if mode == "closed" else "",
               rate=load if mode == "open" else "", duration_s=round(span, 3),
               collapse=loadmodel.in_collapse(limit, clients=load) if mode == "closed"
               else loadmodel.in_collapse(limit, rate=load), **client)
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
        log_steady_500_fraction=len(failed) / len(steady) if steady else None)
    row["log_500_fraction"] = row["log_500"] / len(log) if log else None
    for name, values in (("log", [lat for _, lat in steady]), ("log_200", ok), ("log_500", failed)):
        p = loadmodel.percentiles(values) or (None, None, None)
        row[f"{name}_p50_ms"], row[f"{name}_p99_ms"] = ms(p[0]), ms(p[2])
    row.update(model_figures(limit, clients=load if mode == "closed" else None,
                             rate=load if mode == "open" else None))
    return row, late


def points(only):
    plan = []
    for limit in LIMITS:
        for f in CLIENT_FACTORS:
            plan.append(("closed", limit, int(round(f * limit))))
    for limit in LIMITS:
        capacity = limit / loadmodel.MEAN_SLEEP
        for f in RATE_FACTORS:
            rate = round(f * capacity, -1 if capacity * f >= 100 else 0)
            if rate <= OPEN_RATE_MAX:
                plan.append(("open", limit, rate))
    if only:
        plan = [(m, int(l), int(x) if m == "closed" else float(x)) for m, l, x in only]
    return plan


def progress(i, n, row, late, took):
    load = f"C={row['clients']}" if row["mode"] == "closed" else f"rate={row['rate']:g}/s"
    fmt = lambda v, style: "-" if v is None or v == "" else format(v, style)  # noqa: E731
    text = (f"[{i:2}/{n}] {row['mode']:6} L={row['limit']:<3} {load:<11} "
            f"500 fraction {fmt(row['client_500_fraction'], '.3f')} "
            f"(log {fmt(row['log_steady_500_fraction'], '.3f')}, "
            f"model {row['model_500_fraction']:.3f}), "
            f"200/s {row['client_200_per_s']:.1f} (log {fmt(row['log_steady_200_per_s'], '.1f')}, "
            f"model {row['model_200_per_s']:.1f}), "
            f"answers/s {row['client_answers_per_s']:.0f} "
            f"(log {fmt(row['log_steady_answers_per_s'], '.0f')}, "
            f"model {row['model_answers_per_s']:.0f}), "
            f"200 p50/p99 {fmt(row['log_200_p50_ms'], '.0f')}/"
            f"{fmt(row['log_200_p99_ms'], '.0f')} ms"
            f"{' [collapse]' if row['collapse'] else ''}; {took:.1f} s")
    if row["client_socket_errors"] or row["client_dropped"]:
        text += f"; socket errors {row['client_socket_errors']}, dropped {row['client_dropped']}"
    if late is not None:
        text += f"; arrivals up to {late * 1000:.1f} ms late"
    # Every answer the client counted is in the log; closed loop, the log also has those of up
    # to C requests still in flight when wrk stopped.
    extra = row["log_answers"] - row["client_answers"]
    if not 0 <= extra <= (row["clients"] if row["mode"] == "closed" else 0):
        text += f"; note: the log has {extra:+d} answers against the client's count"
    print(text, flush=True)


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
            for k in ("limit", "clients"):
                if row[k] is not None:
                    row[k] = int(row[k])
            rows.append(row)
    return rows


def write_table(rows, path, header):
    def f(v, style=".3f"):
        return "–" if v is None or v == "" else format(v, style)

    out = [header, ""]
    for mode, title, col in (("closed", "Closed loop (wrk)", "C"),
                             ("open", "Open loop (Poisson arrivals)", "rate/s")):
        sel = [r for r in rows if r["mode"] == mode]
        if not sel:
            continue
        out += [f"### {title}", "",
                f"| L | {col} | 500 fraction: client | log | model | 200/s: client | log "
                f"| model | answers/s: client | log | model | 200 p50 ms: log | model "
                f"| 200 p99 ms: log | model | |",
                "|" + "---:|" * 15 + "---|"]
        for r in sel:
            load = r["clients"] if mode == "closed" else f"{r['rate']:g}"
            out.append(
                f"| {r['limit']} | {load} | {f(r['client_500_fraction'])} "
                f"| {f(r['log_steady_500_fraction'])} | {f(r['model_500_fraction'])} "
                f"| {f(r['client_200_per_s'], '.1f')} | {f(r['log_steady_200_per_s'], '.1f')} "
                f"| {f(r['model_200_per_s'], '.1f')} "
                f"| {f(r['client_answers_per_s'], '.0f')} "
                f"| {f(r['log_steady_answers_per_s'], '.0f')} "
                f"| {f(r['model_answers_per_s'], '.0f')} "
                f"| {f(r['log_200_p50_ms'], '.0f')} | {f(r['model_200_p50_ms'], '.0f')} "
                f"| {f(r['log_200_p99_ms'], '.0f')} | {f(r['model_200_p99_ms'], '.0f')} "
                f"| {'collapse' if r['collapse'] else ''} |")
        out.append("")
    out.append(
        "client: counted by the client over the whole run (wrk counts non-2xx answers, the "
        "open-loop client each status). log: the service's request log over the whole seconds "
        "of the run less the first and the last (wrk's start, when the first L requests find "
        "nobody waiting, and its end, when the line drains); latencies of 200s from the log. "
        "model: tools/loadmodel.py (closed form for closed loop, simulation for open loop and "
        "for latencies). In the collapse region the model's figures are those of the ideal "
        "rules, which the service does not follow there.")
    with open(path, "w") as fh:
        fh.write("\n".join(out) + "\n")


def plot(rows, plots_dir):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colors = {10: "tab:blue", 100: "tab:orange"}
    closed = [r for r in rows if r["mode"] == "closed"]
    limits = sorted({r["limit"] for r in closed})

    def model_grid(limit):
        top = 20 * limit
        cs = sorted({max(1, int(round(limit / 2 * (40 ** (i / 400))))) for i in range(401)})
        cs = [c for c in cs if c <= top]
        return cs, [loadmodel.closed_form(limit, c) for c in cs]

    def frame(ax, limit, ylabel):
        ax.axvspan(2 * limit, 20 * limit * 1.05, color="0.85", zorder=0,
                   label="collapse region (C > 2 L)")
        ax.axvline(limit, color="0.6", lw=0.8, ls=":")
        ax.set_xscale("log")
        ax.set_xlim(limit / 2 * 0.9, 20 * limit * 1.1)
        ax.set_xlabel("concurrent clients C (closed loop)")
        ax.set_ylabel(ylabel)
        ax.set_title(f"limit L = {limit}")
        ax.grid(True, which="both", alpha=0.3)

    def per_limit_figure():
        """A figure with one panel per limit, and the (panel, limit) pairs."""
        fig, axes = plt.subplots(1, len(limits), figsize=(6 * len(limits), 4.2), squeeze=False)
        return fig, list(zip(axes[0], limits))

    def save(fig, title, name):
        fig.suptitle(title)
        fig.tight_layout()
        fig.savefig(os.path.join(plots_dir, name), dpi=110)
        plt.close(fig)

    def series(limit, key):
        sel = sorted((r for r in closed if r["limit"] == limit), key=lambda r: r["clients"])
        return [r["clients"] for r in sel], [r[key] for r in sel]

    # 500 fraction
    fig, panels = per_limit_figure()
    for ax, limit in panels:
        frame(ax, limit, "fraction of answers that are 500")
        cs, fs = model_grid(limit)
        ax.plot(cs, [f.fail_fraction for f in fs], color=colors.get(limit, "k"),
                label="model (ideal rules)")
        x, y = series(limit, "client_500_fraction")
        ax.plot(x, y, "o", color="k", ms=5, label="measured (client)")
        x, y = series(limit, "log_steady_500_fraction")
        ax.plot(x, y, "x", color="tab:red", ms=6, label="measured (request log, steady)")
        ax.set_ylim(-0.03, 1.03)
        ax.legend(loc="lower right", fontsize=8)
    save(fig, "500 fraction against concurrent clients", "degradation-500-fraction.png")

    # rates
    fig, panels = per_limit_figure()
    for ax, limit in panels:
        frame(ax, limit, "per second")
        cs, fs = model_grid(limit)
        ax.plot(cs, [f.ok_per_s for f in fs], color="tab:green", label="200/s, model")
        ax.plot(cs, [f.answers_per_s for f in fs], color="tab:purple", label="answers/s, model")
        x, y = series(limit, "client_200_per_s")
        ax.plot(x, [max(v, 0.05) for v in y], "o", color="tab:green",
                label="200/s, measured (client)")
        x, y = series(limit, "log_steady_200_per_s")
        ax.plot(x, [max(v or 0, 0.05) for v in y], "x", color="darkgreen", ms=7,
                label="200/s, measured (log, steady)")
        x, y = series(limit, "client_answers_per_s")
        ax.plot(x, y, "s", color="tab:purple", mfc="none", label="answers/s, measured (client)")
        ax.set_yscale("log")
        ax.legend(loc="lower left", fontsize=8)
    save(fig, "200s and all answers per second (a 200 rate of 0 is drawn at 0.05)",
         "degradation-rates.png")

    # latency of 200s
    fig, panels = per_limit_figure()
    for ax, limit in panels:
        frame(ax, limit, "latency of 200s, ms (request log)")
        for key, mark, label in (("200_p50_ms", "o", "p50"), ("200_p99_ms", "^", "p99")):
            x, y = series(limit, "model_" + key)
            pts = [(a, b) for a, b in zip(x, y) if b is not None]
            ax.plot([a for a, _ in pts], [b for _, b in pts], color="0.3",
                    ls="-" if label == "p50" else "--", label=f"{label}, model (simulated)")
            x, y = series(limit, "log_" + key)
            pts = [(a, b) for a, b in zip(x, y) if b is not None]
            ax.plot([a for a, _ in pts], [b for _, b in pts], mark, color=colors.get(limit, "k"),
                    label=f"{label}, measured")
        ax.set_ylim(0, 800)
        ax.legend(loc="lower left", fontsize=8, ncol=2)
    save(fig, "Latency of 200s against concurrent clients (no point: no 200 in the steady "
         "seconds of the run)", "degradation-latency.png")

    # open loop
    opened = [r for r in rows if r["mode"] == "open"]
    olimits = sorted({r["limit"] for r in opened})
    if not olimits:
        return
    fig, axes = plt.subplots(2, len(olimits), figsize=(6 * len(olimits), 7.5), squeeze=False)
    for col, limit in enumerate(olimits):
        sel = sorted((r for r in opened if r["limit"] == limit), key=lambda r: r["rate"])
        capacity = limit / loadmodel.MEAN_SLEEP
        rates = [r["rate"] for r in sel]
        for row, (key, model_key, ylabel) in enumerate((
                ("client_500_fraction", "model_500_fraction", "fraction of answers that are 500"),
                ("client_200_per_s", "model_200_per_s", "200s per second"))):
            ax = axes[row][col]
            ax.axvline(capacity, color="0.5", ls=":", label=f"L / 0.2495 = {capacity:.0f}/s")
            edge = limit * limit / loadmodel.MEAN_SLEEP
            if edge < max(rates) * 1.2:
                ax.axvspan(edge, max(rates) * 1.2, color="0.85", zorder=0,
                           label="λ > L² / 0.2495 (line never below L)")
            ax.plot(rates, [r[model_key] for r in sel], "-", color=colors.get(limit, "k"),
                    label="model (simulated)")
            ax.plot(rates, [r[key] for r in sel], "o", color="k", label="measured")
            ax.set_xscale("log")
            ax.set_xlabel("arrival rate λ per second (Poisson, open loop)")
            ax.set_ylabel(ylabel)
            ax.set_title(f"limit L = {limit}")
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(loc="upper left", fontsize=8)
    save(fig, "Open loop: 500 fraction and 200s per second against the arrival rate",
         "degradation-open-loop.png")


# ---- main --------------------------------------------------------------------------------------

def parse_args(argv):
    p = argparse.ArgumentParser(prog="degradation.py", description=__doc__.split("\n\n")[0])
    p.add_argument("binary", nargs="?", default=os.path.join(ROOT, "build", "release", "api"))
    p.add_argument("--out", default=os.path.join(ROOT, "docs", "degradation"),
                   help="where points.csv and table.md go (default docs/degradation)")
    p.add_argument("--plots", default=os.path.join(ROOT, "docs"),
                   help="where the PNG plots go (default docs)")
    p.add_argument("--duration", type=int, default=8,
                   help="seconds per closed-loop point, twice that open loop (default 8, 4-30)")
    p.add_argument("--only", default="",
                   help="comma-separated points MODE:LIMIT:LOAD, e.g. closed:10:15,open:10:30")
    p.add_argument("--replot", action="store_true",
                   help="only redraw the plots and the table from OUT/points.csv")
    p.add_argument("--no-netns", action="store_true", help="stay on the host's loopback")
    args = p.parse_args(argv)
    # Below 4 s no whole second is left for the log's steady state once the first and the last
    # are dropped.
    if not 4 <= args.duration <= 30:
        p.error("--duration must be 4 to 30 seconds")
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


def main(argv):
    args = parse_args(argv)
    ensure_matplotlib(argv)
    os.makedirs(args.out, exist_ok=True)
    os.makedirs(args.plots, exist_ok=True)
    csv_path, table_path = os.path.join(args.out, "points.csv"), os.path.join(args.out, "table.md")
    if args.replot:
        rows = read_csv(csv_path)
        header = open(table_path).read().split("\n", 1)[0] if os.path.exists(table_path) else ""
        write_table(rows, table_path, header)
        plot(rows, args.plots)
        print(f"redrawn from {csv_path}")
        return 0

    if not shutil.which("wrk"):
        die("wrk is missing (bash scripts/deps.sh bench)")
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        die(f"no service binary at {binary} (cmake --build --preset release --target api)")
    network = "host loopback" if args.no_netns else enter_private_network(argv)
    nofile = raise_nofile()
    plan = points(args.only)
    started = time.time()
    header = (f"Measured {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime(started))} on "
              f"{os.cpu_count()} CPUs (load average {os.getloadavg()[0]:.2f} at the start), "
              f"{os.path.relpath(binary, ROOT)}, {args.duration} s per point, {network}.")
    print(f"degradation.py: {len(plan)} points, {args.duration} s each; binary {binary}; "
          f"{network}; open files {nofile}", flush=True)
    rows = []
    with tempfile.TemporaryDirectory(prefix="degradation-") as workdir:
        service = Service(binary, workdir)
        try:
            for i, (mode, limit, load) in enumerate(plan, 1):
                t0 = time.monotonic()
                row, late = measure(service, mode, limit, load, args.duration, workdir)
                rows.append(row)
                progress(i, len(plan), row, late, time.monotonic() - t0)
        finally:
            service.stop()
    write_csv(rows, csv_path)
    rows = read_csv(csv_path)
    write_table(rows, table_path, header)
    plot(rows, args.plots)
    print(f"degradation.py: {len(rows)} points in {time.time() - started:.0f} s; "
          f"{csv_path}, {table_path}, plots in {args.plots}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
