#!/usr/bin/env python3
"""A fleet of loadtarget replicas on many simulated hosts, behind the shipped HAProxy config, under
a distributed Locust load: what it measures against what tools/plan predicts, and how it behaves
through a rolling restart, a scale-up and a hung replica.

  sudo python3 bench/fleet.py                      # k = 4, 8, 16; about 5 minutes (1.5 for k = 4)
  sudo python3 bench/fleet.py --quick              # smoke run: k = 4, one load point, under a minute
  sudo python3 bench/fleet.py --k 16 --factors 1.2 --scenarios none

Every host is a network namespace of its own (prefix h17b-): k replica hosts, one for HAProxy,
and client hosts with one Locust worker each (the master runs on the first). They share one
bridge, which lives in a namespace of its own (h17b-net), so nothing is added to the machine's
own network. Each host's link goes through a vde_switch hub and a wirefilter that delays both
directions (1 ms +- 0.2 ms by default), and every host has static ARP entries for the others.

The driver itself stays in the machine's namespace; it reads the replicas' /metrics from a thread
that has joined a client host's namespace, and HAProxy's stats socket by its path. Everything is
bounded in time and torn down at the end, on an error and on Ctrl-C.

Needs root, build/release/api, and the Debian packages python3-locust, vde-switch, vde-wirefilter
and haproxy (`bash scripts/deps.sh bench`).
"""

import argparse
import concurrent.futures
import ctypes
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))
import haproxy_config  # noqa: E402
HAPROXY_CONFIG = os.path.join(ROOT, "deploy", "haproxy", "haproxy.cfg")
PLAN = os.path.join(ROOT, "tools", "plan")
PREFIX = "h17b-"
NET_NS = "h17b-net"  # holds the bridge, the per-host bridges and the taps
BRIDGE = "h17b-br"
SUBNET = "10.77.0.0/16"
LB_IP = "10.77.0.2"
SERVICE_PORT, METRICS_PORT, MASTER_PORT = 8080, 9100, 5557
STALL_MS = 1000  # a client latency above this counts as a stalled request
CLONE_NEWNET = 0x40000000

# The Locust file, written into the run's directory. Each worker appends one line per answer to a
# file of its own (end time, status, latency): the driver needs every answer with its time to
# count errors within the phases of a scenario, which Locust's own statistics do not give.
LOCUSTFILE = '''
import os, time
import locust.runners
from locust import FastHttpUser, constant, events, task

# Debian's python3-locust 2.12.1-1 has an empty version string, and a master takes a worker that
# announces an empty version for a pre-2.0 one and refuses it: give master and workers the same one.
if not locust.runners.__version__:
    locust.runners.__version__ = "2.12.1"

_out = open(os.environ["FLEET_RECORDS"], "a", buffering=1)


@events.request.add_listener
def record(request_type, name, response_time, response_length, response=None, exception=None,
           **kwargs):
    status = getattr(response, "status_code", 0) or 0  # 0: no answer (connection error)
    error = type(exception).__name__ if exception is not None and status == 0 else "-"
    _out.write("%.4f %d %d %s\\n" % (time.time(), status, response_time, error))


class ClosedLoopClient(FastHttpUser):
    # Closed loop: the next request goes out the moment the answer is in, on the same connection.
    wait_time = constant(0)
    # Longer than the service's own 30 s wait for a token, so that Locust never gives up first.
    network_timeout = 60.0
    connection_timeout = 10.0

    @task
    def data(self):
        self.client.get("/data")
'''

_libc = ctypes.CDLL(None, use_errno=True)


def run(*cmd, check=True, input=None):
    """Runs an ip/sh command; its output, or an error naming the command."""
    p = subprocess.run(cmd, capture_output=True, text=True, input=input)
    if check and p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: exit {p.returncode}: {p.stderr.strip()}")
    return p.stdout


def enter_namespace(name):
    """Moves the calling thread (only it) into a network namespace: sockets it opens afterwards
    are on that host."""
    fd = os.open(f"/run/netns/{name}", os.O_RDONLY)
    try:
        if _libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, f"setns {name}: {os.strerror(err)}")
    finally:
        os.close(fd)


def mac_of(ip):
    a, b, c, d = (int(x) for x in ip.split("."))
    return f"02:17:b0:{b:02x}:{c:02x}:{d:02x}"


class Processes:
    """Every process the benchmark starts, by PID, so that teardown ends exactly those."""

    def __init__(self):
        self.popen = []  # (Popen, kill the whole process group too)
        self.pids = []  # daemons known only by their PID file

    def start(self, namespace, args, log_path, env=None, group=False):
        with open(log_path, "ab") as log:
            p = subprocess.Popen(["ip", "netns", "exec", namespace, *args],
                                 stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                 env=env, start_new_session=True)
        self.popen.append((p, group))
        return p

    def end_all(self):
        for p, group in reversed(self.popen):
            if p.poll() is None:
                try:
                    # SIGCONT first: a replica left stopped would ignore the SIGKILL until woken.
                    os.kill(p.pid, signal.SIGCONT)
                    if group:
                        os.killpg(p.pid, signal.SIGKILL)  # its own session: sh, sleep, wirefilter
                    else:
                        p.kill()
                except ProcessLookupError:
                    pass
        for p, _ in self.popen:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
        for pid in self.pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def cpu_seconds(self):
        """User + system CPU of every process started (and of their children), from /proc."""
        tick = os.sysconf("SC_CLK_TCK")
        pids = [p.pid for p, _ in self.popen if p.poll() is None] + self.pids
        total = 0.0
        for pid in pids:
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                # utime, stime, cutime, cstime
                total += sum(int(x) for x in fields[11:15]) / tick
            except (OSError, IndexError):
                pass
        # Process groups: the wirefilters sit below a sh; count every member of our sessions.
        for p, group in self.popen:
            if group and p.poll() is None:
                total += self._group_cpu(p.pid, tick, exclude=p.pid)
        return total

    @staticmethod
    def _group_cpu(sid, tick, exclude):
        total = 0.0
        for entry in os.listdir("/proc"):
            if not entry.isdigit() or int(entry) == exclude:
                continue
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[3]) == sid:  # session id
                    total += sum(int(x) for x in fields[11:13]) / tick
            except (OSError, IndexError, ValueError):
                pass
        return total


class Network:
    """The bridge, the hosts on it, and the delay on each host's link."""

    def __init__(self, workdir, procs, delay_ms, jitter_ms):
        self.workdir, self.procs = workdir, procs
        self.delay = f"{delay_ms:g}+{jitter_ms:g}U"
        self.namespaces = []
        self.hosts = {}  # name -> ip

    def create(self):
        self.add_namespace(NET_NS)
        self.ip_in(NET_NS, "link", "set", "lo", "up")
        self.ip_in(NET_NS, "link", "add", BRIDGE, "type", "bridge", "stp_state", "0",
                   "forward_delay", "0")
        self.ip_in(NET_NS, "link", "set", BRIDGE, "up")

    def add_namespace(self, name):
        run("ip", "netns", "add", name)
        self.namespaces.append(name)

    @staticmethod
    def ip_in(namespace, *args):
        return run("ip", "-n", namespace, *args)

    def add_host(self, name, ip):
        """A namespace h17b-NAME with one interface h17b-eth at ip. Its link: veth -> a bridge of
        its own with tap A -> vde_switch hub -> wirefilter (the delay) -> tap B -> the bridge."""
        ns = PREFIX + name
        veth, hub_bridge = f"h17b-v-{name}", f"h17b-h-{name}"
        tap_a, tap_b = f"h17b-a-{name}", f"h17b-b-{name}"
        self.add_namespace(ns)
        self.ip_in(NET_NS, "link", "add", veth, "type", "veth", "peer", "name", "h17b-eth",
                   "netns", ns)
        self.ip_in(ns, "link", "set", "h17b-eth", "address", mac_of(ip))
        self.ip_in(ns, "addr", "add", f"{ip}/16", "dev", "h17b-eth")
        self.ip_in(ns, "link", "set", "h17b-eth", "up")
        self.ip_in(ns, "link", "set", "lo", "up")
        self.ip_in(NET_NS, "link", "add", hub_bridge, "type", "bridge", "stp_state", "0",
                   "forward_delay", "0")
        for tap in (tap_a, tap_b):
            self.ip_in(NET_NS, "tuntap", "add", "dev", tap, "mode", "tap")
        self.ip_in(NET_NS, "link", "set", veth, "master", hub_bridge)
        self.ip_in(NET_NS, "link", "set", tap_a, "master", hub_bridge)
        self.ip_in(NET_NS, "link", "set", tap_b, "master", BRIDGE)
        for dev in (veth, hub_bridge, tap_a, tap_b):
            self.ip_in(NET_NS, "link", "set", dev, "up")

        sock_dir = os.path.join(self.workdir, f"vde-{name}")
        pidfile = os.path.join(self.workdir, f"vde-{name}.pid")
        with open(os.path.join(self.workdir, f"vde-{name}.log"), "wb") as log:
            subprocess.run(["ip", "netns", "exec", NET_NS, "vde_switch", "--daemon", "--hub",
                            "--tap", tap_a, "--sock", sock_dir, "--pidfile", pidfile],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                           check=True)
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline and not (os.path.exists(pidfile)
                                                   and os.path.getsize(pidfile)):
            time.sleep(0.02)
        with open(pidfile) as f:
            self.procs.pids.append(int(f.read().strip()))
        # wirefilter keeps a management session on its standard input and ends at its EOF:
        # "sleep infinity |" holds it open. Its own session, so teardown ends the group.
        self.procs.start(NET_NS, ["sh", "-c", f"sleep infinity | exec wirefilter -v "
                                  f"{sock_dir}:tap://{tap_b} -d {self.delay}"],
                         os.path.join(self.workdir, f"wirefilter-{name}.log"), group=True)
        self.hosts[ns] = ip
        return ns

    def add_static_arp(self):
        """Every host knows every other host's MAC: no ARP traffic or ARP delay under load."""
        for ns in self.hosts:
            batch = "".join(f"neigh replace {ip} lladdr {mac_of(ip)} dev h17b-eth nud permanent\n"
                            for other, ip in self.hosts.items() if other != ns)
            run("ip", "-n", ns, "-batch", "-", input=batch)

    def destroy(self):
        for ns in reversed(self.namespaces):
            run("ip", "netns", "del", ns, check=False)
        self.namespaces = []


def ping(namespace, target, count, interval=0.2):
    """(avg, mdev) round trip in ms, or None."""
    out = run("ip", "netns", "exec", namespace, "ping", "-q", "-c", str(count), "-i",
              str(interval), "-W", "2", target, check=False)
    m = re.search(r"= [\d.]+/([\d.]+)/[\d.]+/([\d.]+) ms", out)
    return (float(m.group(1)), float(m.group(2))) if m else None


class Replica:
    def __init__(self, index, ns, ip):
        self.index, self.ns, self.ip = index, ns, ip
        self.name = f"replica{index}"
        self.process = None

    def start(self, procs, binary, limit, workdir):
        self.process = procs.start(
            self.ns, [binary, "--addr", f":{SERVICE_PORT}", "--metrics-addr", f":{METRICS_PORT}",
                      "--limit", str(limit)], os.path.join(workdir, f"{self.name}.log"))

    def running(self):
        return self.process is not None and self.process.poll() is None

    def terminate(self, timeout=15):
        """SIGTERM and wait for the exit; its exit code."""
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout=timeout)

    def admitted(self, timeout=0.5):
        """(GET /data requests that held a token, 200s and 500s, since the process started; the
        sum of all GET /data durations in seconds), or None if /metrics does not answer in time
        (a stopped replica). Call from a thread in a client host's namespace."""
        try:
            conn = http.client.HTTPConnection(self.ip, METRICS_PORT, timeout=timeout)
            conn.request("GET", "/metrics")
            text = conn.getresponse().read().decode()
            conn.close()
        except OSError:
            return None
        return data_totals(text, f"{self.name}'s /metrics")


class MissingSeries(RuntimeError):
    """A scrape lacks a series the figures are made of: a renamed metric or label would
    otherwise turn into a silent 0."""


_SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{([^}]*)\})? (\S+)', re.M)
_LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')
REQUESTS = "loadtarget_http_requests_total"
DURATION_SUM = "loadtarget_http_request_duration_seconds_sum"
# Both series exist from the start at 0 for these codes of route="data" (README, "Metrics").
ADMITTED_CODES = ("200", "500")


def data_totals(text, source="the scrape"):
    """From a Prometheus text scrape: (route="data" requests answered 200 or 500, the sum over
    every code of route="data" durations in seconds). Both metrics carry route and code; a series
    of either for code 200 or 500 that is not there raises MissingSeries naming it."""
    values = {}  # (name, route, code) -> value
    for m in _SAMPLE.finditer(text):
        name = m.group(1)
        if name not in (REQUESTS, DURATION_SUM):
            continue
        labels = dict(_LABEL.findall(m.group(2) or ""))
        if labels.get("route") == "data":
            key = (name, labels.get("code"))
            values[key] = values.get(key, 0.0) + float(m.group(3))
    for name in (REQUESTS, DURATION_SUM):
        for code in ADMITTED_CODES:
            if (name, code) not in values:
                raise MissingSeries(f'{name}{{route="data",code="{code}"}} is missing from '
                                    f"{source}")
    admitted = sum(values[(REQUESTS, code)] for code in ADMITTED_CODES)
    duration = sum(v for (name, _), v in values.items() if name == DURATION_SUM)
    return admitted, duration


class Haproxy:
    """HAProxy from the shipped config, its servers the replicas' addresses."""

    def __init__(self, workdir, replicas):
        self.workdir = workdir
        self.socket_path = os.path.join(workdir, "haproxy.sock")
        self.config_path = os.path.join(workdir, "haproxy.cfg")
        with open(HAPROXY_CONFIG) as f:
            text = render_config(f.read(), self.socket_path, replicas)
        with open(self.config_path, "w") as f:
            f.write(text)
        self.process = None

    def start(self, procs, ns):
        self.process = procs.start(ns, ["haproxy", "-db", "-f", self.config_path],
                                   os.path.join(self.workdir, "haproxy.log"))
        if not wait_until(lambda: self.servers() is not None, 15):
            raise RuntimeError(f"haproxy did not start; see {self.workdir}/haproxy.log")

    def command(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(2)
            s.connect(self.socket_path)  # a path: reachable from any network namespace
            s.sendall(line.encode() + b"\n")
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    return b"".join(chunks).decode()
                chunks.append(chunk)

    def servers(self):
        """{server name: its `show stat` row as a dict} for the backend, or None."""
        try:
            text = self.command("show stat")
        except OSError:
            return None
        lines = text.splitlines()
        if not lines or not lines[0].startswith("# "):
            return None
        header = lines[0][2:].split(",")
        rows = {}
        for line in lines[1:]:
            row = dict(zip(header, line.split(",")))
            if row.get("pxname") == "replicas" and row.get("svname") not in ("BACKEND", None):
                rows[row["svname"]] = row
        return rows

    def is_up(self, name):
        rows = self.servers() or {}
        return rows.get(name, {}).get("status", "").startswith("UP")

    def is_down(self, name):
        rows = self.servers() or {}
        return rows.get(name, {}).get("status", "").startswith("DOWN")


def render_config(text, socket_path, replicas):
    """The shipped configuration with this run's addresses and stats socket."""
    return haproxy_config.render(text, f"{LB_IP}:{SERVICE_PORT}", socket_path,
                                 [(r.name, f"{r.ip}:{SERVICE_PORT}", METRICS_PORT)
                                  for r in replicas])


def wait_until(predicate, timeout, interval=0.05):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


class Sampler:
    """Reads every replica's admitted count (and HAProxy's server rows) every `interval` seconds
    in a thread that sits in a client host's namespace, until stopped."""

    def __init__(self, probe, replicas, haproxy, interval=0.5):
        self.probe, self.replicas, self.haproxy, self.interval = probe, replicas, haproxy, interval
        self.samples = []  # (time, {replica name: admitted or None}, haproxy rows)
        self._stop = threading.Event()
        self._thread = None
        self.error = None

    def start(self):
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()
        return self

    def _loop(self):
        while not self._stop.is_set():
            t = time.time()
            try:
                counts = self.probe.submit(self._scrape).result()
            except MissingSeries as e:
                self.error = e  # stop() raises it in the measuring thread
                return
            self.samples.append((t, counts, self.haproxy.servers()))
            self._stop.wait(max(0.0, self.interval - (time.time() - t)))

    def _scrape(self):
        futures = {r.name: _scrape_pool.submit(r.admitted) for r in self.replicas if r.running()}
        return {name: f.result() for name, f in futures.items()}

    def stop(self):
        self._stop.set()
        if self._thread:
            self._thread.join(timeout=10)
        if self.error is not None:
            raise self.error

    def nearest(self, t):
        return min(self.samples, key=lambda s: abs(s[0] - t))

    def delta(self, t0, t1, name, which=0):
        """Growth of a replica's admitted count (which=0) or duration sum (1) between the samples
        nearest t0 and t1, over the seconds between them."""
        a, b = self.nearest(t0), self.nearest(t1)
        va, vb = a[1].get(name), b[1].get(name)
        if va is None or vb is None:
            raise RuntimeError(f"{name}'s /metrics did not answer at "
                               f"{'the start' if va is None else 'the end'} of the window")
        return vb[which] - va[which], b[0] - a[0]


_scrape_pool = None  # a thread pool in a client host's namespace, for parallel /metrics reads


class Fleet:
    """The hosts, the replicas, HAProxy and the load generator for one k."""

    def __init__(self, args, k, workdir, procs, network, client_hosts):
        self.args, self.k, self.workdir, self.procs = args, k, workdir, procs
        self.network = network
        self.client_hosts = client_hosts  # [(ns, ip)]
        self.replicas = [Replica(i + 1, PREFIX + f"r{i + 1}",
                                 network.hosts[PREFIX + f"r{i + 1}"]) for i in range(k)]
        self.haproxy = None
        self.probe = concurrent.futures.ThreadPoolExecutor(
            max_workers=1, initializer=enter_namespace, initargs=(client_hosts[0][0],))

    def start(self, running=None):
        """Starts the first `running` replicas (all by default) and HAProxy; returns when HAProxy
        has those up and the others down."""
        running = self.k if running is None else running
        for r in self.replicas[:running]:
            r.start(self.procs, self.args.binary, self.args.limit, self.workdir)
        self.haproxy = Haproxy(os.path.join(self.workdir), self.replicas)
        self.haproxy.start(self.procs, PREFIX + "lb")
        self.wait_for_rotation(self.replicas[:running], self.replicas[running:])

    def wait_for_rotation(self, up, down, timeout=30):
        def settled():
            rows = self.haproxy.servers() or {}
            return (all(rows.get(r.name, {}).get("status", "").startswith("UP") for r in up)
                    and all(rows.get(r.name, {}).get("status", "").startswith("DOWN")
                            for r in down))
        if not wait_until(settled, timeout, 0.1):
            states = {n: r.get("status") for n, r in (self.haproxy.servers() or {}).items()}
            raise RuntimeError(f"HAProxy did not settle within {timeout} s: {states}")

    def stop(self):
        for r in self.replicas:
            if r.running():
                r.process.send_signal(signal.SIGCONT)
                r.terminate()
        if self.haproxy and self.haproxy.process.poll() is None:
            self.haproxy.process.terminate()
            self.haproxy.process.wait(timeout=10)
        self.probe.shutdown(wait=False)

    # ---- load --------------------------------------------------------------------------------

    def run_load(self, users, max_seconds, during=None):
        """Closed-loop Locust load of `users` through HAProxy, for at most max_seconds. With
        `during`, calls during(t_first_answer) once answers flow and stops the load when it
        returns. Returns the sorted answer records [(end time, status, latency ms)] and the CPU
        seconds all our processes used over the run, with its wall time."""
        rundir = tempfile.mkdtemp(prefix="load-", dir=self.workdir)
        locustfile = os.path.join(rundir, "locustfile.py")
        with open(locustfile, "w") as f:
            f.write(LOCUSTFILE)
        master_ns, master_ip = self.client_hosts[0]
        host = f"http://{LB_IP}:{SERVICE_PORT}"
        record_files = []
        cpu0, wall0 = self.procs.cpu_seconds(), time.time()
        workers = []
        for i, (ns, _) in enumerate(self.client_hosts):
            path = os.path.join(rundir, f"records-{i}.txt")
            record_files.append(path)
            env = dict(os.environ, FLEET_RECORDS=path, PYTHONDONTWRITEBYTECODE="1")
            workers.append(self.procs.start(
                ns, ["locust", "-f", locustfile, "--worker", "--master-host", master_ip,
                     "--master-port", str(MASTER_PORT), "--host", host, "--loglevel", "WARNING"],
                os.path.join(rundir, f"worker-{i}.log"), env=env))
        master = self.procs.start(
            master_ns, ["locust", "-f", locustfile, "--master", "--headless",
                        "--master-bind-host", master_ip, "--master-bind-port", str(MASTER_PORT),
                        "--expect-workers", str(len(workers)), "--expect-workers-max-wait", "30",
                        "-u", str(users), "-r", str(users), "-t", f"{int(max_seconds)}s",
                        "--host", host, "--only-summary", "--loglevel", "WARNING",
                        "--stop-timeout", "0"],
            os.path.join(rundir, "master.log"),
            env=dict(os.environ, FLEET_RECORDS=os.devnull, PYTHONDONTWRITEBYTECODE="1"))
        stop_at = None
        try:
            flowing = wait_until(lambda: any(os.path.exists(p) and os.path.getsize(p) > 0
                                             for p in record_files), 40, 0.05)
            if not flowing:
                raise RuntimeError(f"no answers within 40 s; see {rundir}")
            t_first = time.time()
            if during is not None:
                during(t_first)
                stop_at = time.time()
                # Before the Locust processes exit, while /proc still has their CPU times.
                cpu1, wall1 = self.procs.cpu_seconds(), time.time()
                if master.poll() is None:
                    master.send_signal(signal.SIGTERM)  # the master tells its workers to quit
            master.wait(timeout=max_seconds + 60)
            for w in workers:
                w.wait(timeout=20)
        finally:
            for p in [master, *workers]:
                if p.poll() is None:
                    p.kill()
                    p.wait(timeout=10)
        if stop_at is None:
            cpu1, wall1 = self.procs.cpu_seconds(), time.time()
        cpu, wall = cpu1 - cpu0, wall1 - wall0
        records = []
        for path in record_files:
            if not os.path.exists(path):
                continue
            with open(path) as f:
                for line in f:
                    parts = line.split()
                    if len(parts) == 4:
                        records.append((float(parts[0]), int(parts[1]), int(parts[2])))
        records.sort()
        if stop_at is not None:
            records = [r for r in records if r[0] <= stop_at]
        return records, cpu, wall

    # ---- the measurements --------------------------------------------------------------------

    def measure_point(self, factor):
        """A steady closed-loop load of factor x k*L clients; the window leaves out the start."""
        args = self.args
        users = round(factor * self.k * args.limit)
        sampler = Sampler(self.probe, self.replicas, self.haproxy).start()
        rtt = {}
        pinger = threading.Thread(target=lambda: rtt.update(
            v=ping(self.client_hosts[0][0], self.replicas[0].ip,
                   int((args.seconds - args.warmup) / 0.2) - 2)))

        def steady(t_first):
            time.sleep(args.warmup)
            pinger.start()  # the round trip from a client host to a replica host, under load
            time.sleep(args.seconds - args.warmup)
            pinger.join()

        try:
            records, cpu, wall = self.run_load(users, args.seconds + 30, during=steady)
        finally:
            sampler.stop()
        t0 = records[0][0] + args.warmup
        t1 = records[-1][0] - 0.3
        s = summarize(records, t0, t1)
        # Admitted per replica over the window, from its own counters.
        per = [sampler.delta(t0, t1, r.name) for r in self.replicas]
        span = per[0][1]
        admitted = sum(n for n, _ in per)
        # The model has no network: a client is always either waiting or being served. Here each
        # one also spends the round trips through HAProxy in transit, away from every limiter.
        # The clients the replicas do see, on average (Little's law): the seconds spent in the
        # replicas per second, from their duration sums.
        seen = sum(sampler.delta(t0, t1, r.name, 1)[0] for r in self.replicas) / span
        return dict(k=self.k, limit=args.limit, factor=factor, users=users, **s,
                    spread_min=min(n for n, _ in per) / span,
                    spread_max=max(n for n, _ in per) / span, admitted_per_s=admitted / span,
                    seen_clients=seen, rtt=rtt.get("v"), cpu=cpu / wall,
                    model=plan(self.k, args.limit, users),
                    model_seen=plan(self.k, args.limit, max(1, round(seen))))

    def rolling_restart(self, factor):
        """SIGTERM each replica in turn under load, wait for its exit, start it again, wait until
        HAProxy has it up. Any answer other than 200/500, and any connection error, is a failure."""
        users = round(factor * self.k * self.args.limit)
        steps = []

        def restart_all(t_first):
            time.sleep(self.args.warmup)
            for r in self.replicas:
                t = time.time()
                code = r.terminate()
                r.start(self.procs, self.args.binary, self.args.limit, self.workdir)
                up = wait_until(lambda: self.haproxy.is_up(r.name), 30, 0.05)
                steps.append(dict(name=r.name, exit=code, seconds=time.time() - t, up=bool(up)))
            time.sleep(1.0)

        records, _, _ = self.run_load(users, 60 + 5 * self.k, during=restart_all)
        s = summarize(records, records[0][0], records[-1][0])
        return dict(users=users, steps=steps, total_s=sum(x["seconds"] for x in steps),
                    max_step_s=max(x["seconds"] for x in steps),
                    exits=sorted({x["exit"] for x in steps}), answers=s["answers"],
                    failures=s["other"], fail_500=s["fail_fraction"])

    def scale_up(self, factor, observe_s=4.0):
        """From k/2 replicas to k under a load of factor x k*L: the new replicas start with
        --limit L; their admitted counts per second right after they join, against the old ones'."""
        half = self.k // 2
        old, new = self.replicas[:half], self.replicas[half:]
        for r in new:
            if r.running():
                r.terminate()
        self.wait_for_rotation(old, new)
        users = round(factor * self.k * self.args.limit)
        sampler = Sampler(self.probe, self.replicas, self.haproxy, interval=0.25).start()
        marks = {}

        def add_replicas(t_first):
            time.sleep(self.args.warmup + 2)
            marks["start"] = time.time()
            for r in new:
                r.start(self.procs, self.args.binary, self.args.limit, self.workdir)
            wait_until(lambda: all(self.haproxy.is_up(r.name) for r in new), 30, 0.05)
            marks["up"] = time.time()
            time.sleep(observe_s)

        try:
            records, _, _ = self.run_load(users, 60, during=add_replicas)
        finally:
            sampler.stop()
        # Per-second admitted counts of each replica over the first seconds after "up".
        seconds = []
        for i in range(int(observe_s) - 1):
            a, b = sampler.nearest(marks["up"] + i), sampler.nearest(marks["up"] + i + 1)
            span = b[0] - a[0]
            rate = {r.name: ((b[1].get(r.name) or (0,))[0] - (a[1].get(r.name) or (0,))[0]) / span
                    for r in self.replicas}
            seconds.append(dict(
                second=i + 1, old=[rate[r.name] for r in old], new=[rate[r.name] for r in new]))
        before = summarize(records, records[0][0] + self.args.warmup, marks["start"])
        after = summarize(records, marks["up"] + 1, records[-1][0])
        return dict(users=users, half=half, join_s=marks["up"] - marks["start"], seconds=seconds,
                    before=before, after=after, model_before=plan(half, self.args.limit, users),
                    model_after=plan(self.k, self.args.limit, users),
                    failures=summarize(records, records[0][0], records[-1][0])["other"])

    def hung_replica(self, factor, hold_s=4.0):
        """SIGSTOP one replica under load (it keeps its sockets: connections are accepted by the
        kernel, nothing answers), SIGCONT it after HAProxy has taken it out plus hold_s. How long
        HAProxy took, when it last sent the replica a new request, how many requests stalled."""
        users = round(factor * self.k * self.args.limit)
        victim = self.replicas[0]
        timeline = []  # (time, status, stot) of the victim from `show stat`, every 50 ms
        marks = {}

        def hang(t_first):
            time.sleep(self.args.warmup)
            row = (self.haproxy.servers() or {}).get(victim.name, {})
            timeline.append((time.time(), row.get("status", ""), int(row.get("stot") or 0)))
            marks["stop"] = time.time()
            victim.process.send_signal(signal.SIGSTOP)
            deadline = marks["stop"] + 30
            while time.time() < deadline:
                row = (self.haproxy.servers() or {}).get(victim.name, {})
                timeline.append((time.time(), row.get("status", ""), int(row.get("stot") or 0)))
                if row.get("status", "").startswith("DOWN") and "down" not in marks:
                    marks["down"] = time.time()
                if "down" in marks and time.time() > marks["down"] + hold_s:
                    break
                time.sleep(0.05)
            marks["cont"] = time.time()
            victim.process.send_signal(signal.SIGCONT)
            wait_until(lambda: self.haproxy.is_up(victim.name), 30, 0.05)
            marks["up"] = time.time()
            time.sleep(2.0)

        records, _, _ = self.run_load(users, 90, during=hang)
        stot_at_stop = timeline[0][2] if timeline else 0
        # The sample at which the victim's session count last grew: its last new request.
        last_new = max((t for (t, _, stot), (_, _, before) in zip(timeline[1:], timeline)
                        if stot > before), default=None)
        at_down = max((stot for t, _, stot in timeline if t <= marks.get("down", 0)),
                      default=stot_at_stop)
        s = summarize(records, records[0][0], records[-1][0])
        stalled = [r for r in records if r[2] > STALL_MS]
        return dict(users=users, down_s=marks.get("down", float("nan")) - marks["stop"],
                    last_new_s=(last_new - marks["stop"]) if last_new else None,
                    sent_after_stop=(timeline[-1][2] - stot_at_stop) if timeline else 0,
                    sent_after_down=(timeline[-1][2] - at_down) if timeline else 0,
                    stopped_s=marks["cont"] - marks["stop"], rejoin_s=marks["up"] - marks["cont"],
                    stalled=len(stalled), stalled_max_ms=max((r[2] for r in stalled), default=0),
                    failures=s["other"], answers=s["answers"])


def summarize(records, t0, t1):
    window = [r for r in records if t0 <= r[0] <= t1]
    n200 = sum(1 for r in window if r[1] == 200)
    n500 = sum(1 for r in window if r[1] == 500)
    span = max(t1 - t0, 1e-9)
    lat = sorted(r[2] for r in window if r[1] == 200)
    return dict(answers=len(window), ok=n200, fail=n500, other=len(window) - n200 - n500,
                fail_fraction=n500 / (n200 + n500) if n200 + n500 else 0.0, ok_per_s=n200 / span,
                p50=lat[len(lat) // 2] if lat else 0, stalled=sum(1 for r in window
                                                                   if r[2] > STALL_MS),
                seconds=span)


def plan(k, limit, users):
    out = subprocess.run([sys.executable, PLAN, "--replicas", str(k), "--limit", str(k * limit),
                          "--clients", str(users), "--sim-seconds", "5", "--json"],
                         capture_output=True, text=True, check=True)
    f = json.loads(out.stdout)["figures"]
    return dict(fail_fraction=f["fail_fraction"], ok_per_s=f["ok_per_s"])


# ---- report ----------------------------------------------------------------------------------

def points_table(points):
    rows = ["| k | clients (× k·L) | 500 fraction: measured / model (diff) | 200/s: measured / "
            "model (diff) | clients in the replicas → model's 500 fraction | other failures | "
            "admitted/s per replica: min–max | RTT client→replica ms | CPU cores |",
            "| --- | --- | --- | --- | --- | --- | --- | --- | --- |"]
    for p in points:
        m = p["model"]
        rtt = f"{p['rtt'][0]:.1f} ± {p['rtt'][1]:.1f}" if p["rtt"] else "–"
        rows.append(
            f"| {p['k']} | {p['users']} ({p['factor']:g}) | {p['fail_fraction']:.3f} / "
            f"{m['fail_fraction']:.3f} ({p['fail_fraction'] - m['fail_fraction']:+.3f}) | "
            f"{p['ok_per_s']:.0f} / {m['ok_per_s']:.0f} "
            f"({100 * (p['ok_per_s'] / m['ok_per_s'] - 1):+.1f} %) | {p['seen_clients']:.1f} → "
            f"{p['model_seen']['fail_fraction']:.3f} | {p['other']} | "
            f"{p['spread_min']:.1f}–{p['spread_max']:.1f} | {rtt} | {p['cpu']:.1f} |")
    return "\n".join(rows)


def scenarios_table(results):
    rows = ["| k | rolling restart | scale-up k/2 → k | hung replica (SIGSTOP) |",
            "| --- | --- | --- | --- |"]
    for k, sc in results:
        rr, su, hung = sc.get("rolling"), sc.get("scale"), sc.get("hung")
        cells = []
        if rr:
            cells.append(f"{rr['users']} clients, {k} restarts in {rr['total_s']:.1f} s (at most "
                         f"{rr['max_step_s']:.2f} s each, exit {','.join(map(str, rr['exits']))}); "
                         f"{rr['answers']} answers, **{rr['failures']} failed**")
        else:
            cells.append("–")
        if su:
            firsts = "; ".join(
                f"s{x['second']}: old {mean(x['old']):.0f}, new {min(x['new']):.0f}–"
                f"{max(x['new']):.0f}" for x in su["seconds"])
            cells.append(
                f"{su['users']} clients; up in HAProxy {su['join_s']:.2f} s after start; "
                f"admitted/s per replica {firsts}; 500 fraction {su['before']['fail_fraction']:.3f}"
                f" (model {su['model_before']['fail_fraction']:.3f}) → "
                f"{su['after']['fail_fraction']:.3f} (model "
                f"{su['model_after']['fail_fraction']:.3f}); {su['failures']} failed")
        else:
            cells.append("–")
        if hung:
            cells.append(
                f"{hung['users']} clients; DOWN {hung['down_s']:.2f} s after SIGSTOP; "
                f"new requests sent to it after SIGSTOP: {hung['sent_after_stop']}"
                + (f" (the last {hung['last_new_s']:.2f} s after, {hung['sent_after_down']} once "
                   f"DOWN)" if hung['last_new_s'] is not None else "")
                + f"; stopped {hung['stopped_s']:.1f} s; **{hung['stalled']} stalled** "
                f"> {STALL_MS / 1000:g} s (max {hung['stalled_max_ms'] / 1000:.1f} s); "
                f"{hung['failures']} failed")
        else:
            cells.append("–")
        rows.append(f"| {k} | " + " | ".join(cells) + " |")
    return "\n".join(rows)


def mean(xs):
    return sum(xs) / len(xs) if xs else 0.0


# ---- main ------------------------------------------------------------------------------------

def parse_args(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--k", default="4,8,16", help="fleet sizes (default 4,8,16)")
    p.add_argument("--limit", type=int, default=10, help="each replica's --limit L (default 10)")
    p.add_argument("--factors", default="0.8,1.2,1.5",
                   help="clients as multiples of k*L (default 0.8,1.2,1.5), or none")
    p.add_argument("--seconds", type=float, default=15, help="seconds per load point (default 15)")
    p.add_argument("--warmup", type=float, default=3, help="seconds left out at the start (3)")
    p.add_argument("--scenarios", default="rolling,scale,hung",
                   help="any of rolling,scale,hung, or none (default all three)")
    p.add_argument("--scenario-factor", type=float, default=0.8,
                   help="clients as a multiple of k*L during the scenarios (default 0.8)")
    p.add_argument("--client-hosts", type=int, default=0,
                   help="Locust workers, one per client host (default 2, 4 for k >= 16)")
    p.add_argument("--delay", type=float, default=1.0, help="link delay in ms (default 1)")
    p.add_argument("--jitter", type=float, default=0.2, help="link jitter in ms (default 0.2)")
    p.add_argument("--binary", default=os.path.join(ROOT, "build", "release", "api"))
    p.add_argument("--out", help="also write the tables and the raw figures (JSON) here")
    p.add_argument("--quick", action="store_true",
                   help="smoke run: k = 4, one point at 1.2, 6 s points, every scenario")
    args = p.parse_args(argv)
    if args.quick:
        args.k, args.factors, args.seconds, args.warmup = "4", "1.2", 6, 2
    args.ks = [int(x) for x in args.k.split(",")]
    args.factor_list = [] if args.factors == "none" else [float(x)
                                                          for x in args.factors.split(",")]
    args.scenario_list = [] if args.scenarios == "none" else args.scenarios.split(",")
    return args


def check_prerequisites(args):
    if os.geteuid() != 0:
        sys.exit("fleet.py: needs root (network namespaces)")
    for tool in ("ip", "haproxy", "locust", "vde_switch", "wirefilter", "ping"):
        if not shutil.which(tool):
            sys.exit(f"fleet.py: {tool} not found (bash scripts/deps.sh bench)")
    if not os.access(args.binary, os.X_OK):
        sys.exit(f"fleet.py: {args.binary} missing (cmake --preset release && "
                 "cmake --build --preset release --target api)")
    leftover = [n.split()[0] for n in run("ip", "netns", "list").splitlines()
                if n.startswith(PREFIX)]
    if leftover:
        sys.exit(f"fleet.py: namespaces of an earlier run are still there: {' '.join(leftover)} "
                 "(ip netns del NAME)")


def raise_interrupt(signum, frame):
    raise KeyboardInterrupt()


def main(argv):
    args = parse_args(argv)
    check_prerequisites(args)
    # SIGTERM and SIGHUP end the run through the same clean-up as Ctrl-C.
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, raise_interrupt)
    workdir = tempfile.mkdtemp(prefix="h17b-fleet-")
    procs = Processes()
    network = Network(workdir, procs, args.delay, args.jitter)
    points, scenarios = [], []
    global _scrape_pool
    started = time.time()
    try:
        kmax = max(args.ks)
        n_clients = args.client_hosts or (4 if kmax >= 16 else 2)
        network.create()
        network.add_host("lb", LB_IP)
        for i in range(1, kmax + 1):
            network.add_host(f"r{i}", f"10.77.1.{i}")
        client_hosts = [(network.add_host(f"c{i}", f"10.77.2.{i}"), f"10.77.2.{i}")
                        for i in range(1, n_clients + 1)]
        network.add_static_arp()
        _scrape_pool = concurrent.futures.ThreadPoolExecutor(
            max_workers=8, initializer=enter_namespace, initargs=(client_hosts[0][0],))
        idle_rtt = ping(client_hosts[0][0], "10.77.1.1", 10)
        print(f"# {len(network.hosts)} hosts on one bridge; link delay {network.delay} ms each "
              f"way per link; idle RTT client->replica {idle_rtt[0]:.2f} ± {idle_rtt[1]:.2f} ms "
              f"(4 link crossings); {n_clients} Locust workers; workdir {workdir}", flush=True)
        for k in args.ks:
            fleet = Fleet(args, k, workdir, procs, network, client_hosts)
            try:
                fleet.start()
                for factor in args.factor_list:
                    p = fleet.measure_point(factor)
                    points.append(p)
                    print(points_table([p]).splitlines()[-1], flush=True)
                sc = {}
                if "rolling" in args.scenario_list:
                    sc["rolling"] = fleet.rolling_restart(args.scenario_factor)
                if "hung" in args.scenario_list:
                    sc["hung"] = fleet.hung_replica(args.scenario_factor)
                if "scale" in args.scenario_list:
                    sc["scale"] = fleet.scale_up(args.scenario_factor)
                if sc:
                    scenarios.append((k, sc))
                    print(scenarios_table([(k, sc)]).splitlines()[-1], flush=True)
            finally:
                fleet.stop()
    except KeyboardInterrupt:
        print("fleet.py: interrupted; cleaning up", file=sys.stderr)
        return 130
    except MissingSeries as e:
        print(f"fleet.py: {e}; the logs are in {workdir}", file=sys.stderr)
        return 1
    finally:
        procs.end_all()
        network.destroy()
        if _scrape_pool:
            _scrape_pool.shutdown(wait=False)
    header = (f"python3 bench/fleet.py {' '.join(argv)}".strip() +
              f"  ({time.time() - started:.0f} s; L = {args.limit}, {args.seconds:g} s per point, "
              f"first {args.warmup:g} s left out; link {args.delay:g} ± {args.jitter:g} ms)")
    text = f"{header}\n"
    if points:
        text += f"\n{points_table(points)}\n"
    if scenarios:
        text += f"\n{scenarios_table(scenarios)}\n"
    print("\n" + text)
    if args.out:
        with open(args.out, "w") as f:
            f.write(text + "\n```json\n" + json.dumps(dict(points=points, scenarios=scenarios),
                                                     indent=1, default=str) + "\n```\n")
    shutil.rmtree(workdir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
