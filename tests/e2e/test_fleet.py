"""Several replicas run as one fleet: scripts/fleet sets a total limit over them and reads their
state, and a real HAProxy, run from deploy/haproxy/haproxy.cfg, spreads requests over them, lets a
stopping replica drain and drops a dead one, without failing its clients' requests.

Three replicas on 127.0.0.1:1808N (operator port 1910N) and HAProxy on 127.0.0.1:18000.
"""

import collections
import csv
import importlib.machinery
import importlib.util
import io
import math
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
import unittest
from unittest import mock

import harness
from harness import DATA_BODY, FAILURE_BODY

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))
import haproxy_config  # noqa: E402
FLEET = os.path.join(ROOT, "scripts", "fleet")
HAPROXY_CONFIG = os.path.join(ROOT, "deploy", "haproxy", "haproxy.cfg")

SERVICE_PORTS = (18081, 18082, 18083)
METRICS_PORTS = (19101, 19102, 19103)
PROXY_PORT = 18000
PROXY_HOST = f"127.0.0.1:{PROXY_PORT}"
BACKEND = "replicas"  # the backend of the shipped config
# Where no replica listens: the fleet command's view of a replica that is down.
ABSENT_PORT, ABSENT_METRICS_PORT = 18089, 19109
ABSENT = f"127.0.0.1:{ABSENT_PORT}/{ABSENT_METRICS_PORT}"

# What the README says of the shipped HAProxy configuration ("Running more than one", HAProxy): a
# stopping replica leaves the rotation about 0.5 s after its shutdown begins, and a rolling restart
# costs about 1 s per replica. The bounds below give a slow shared machine room over those figures
# and stay below what slower health checks would cost: with checks every 2 s a replica is out of
# rotation 2 s or more after SIGTERM, and a roll takes 4 s or more per replica.
README_CHECK_INTERVAL = 0.25
README_OUT_OF_ROTATION = 0.5
README_ROLL_PER_REPLICA = 1.0
OUT_OF_ROTATION_BOUND = 1.75
ROLL_BOUND = 3.0
# How long the rolling restart keeps a request in flight on a stopping replica: at least four
# check intervals, and at most until the proxy has taken it out of rotation or this long, well
# below the service's 5 s drain.
MIN_HOLD = 4 * README_CHECK_INTERVAL
HOLD_SECONDS = 3.0
# The resolver that the configuration check is given in place of the machine's (an address in a
# test's network namespace where nothing answers; the check only parses it).
TEST_NAMESERVER = "127.0.0.1:18053"

CLIENTS = 20  # closed-loop clients through the proxy while replicas stop and start
HIGH_TOTAL = 300  # so high that nobody waits for a token: any failure is the proxy's or a stop's
# Generous, for a slow shared machine: how long a replica may take to stop, or to get back into
# rotation once it listens.
STOP_TIMEOUT = 30.0
REJOIN_TIMEOUT = 30.0

SAMPLE_RE = re.compile(
    r"^(?P<name>[A-Za-z_:][A-Za-z0-9_:]*)(?:\{(?P<labels>.*)\})?\s+(?P<value>\S+)$")
LABEL_RE = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')
SET_LIMIT_LINE_RE = re.compile(r"^(?P<address>\S+)\s+limit (?P<share>\d+)\s+(?P<outcome>.+)$")


class Metrics:
    """One scrape of a replica's /metrics."""

    def __init__(self, text):
        self.samples = []
        for line in text.splitlines():
            m = SAMPLE_RE.match(line)
            if m and not line.startswith("#"):
                labels = dict(LABEL_RE.findall(m.group("labels") or ""))
                self.samples.append((m.group("name"), labels, float(m.group("value"))))

    def value(self, name, **labels):
        """The sum over the series of name whose labels include these."""
        return sum(v for n, ls, v in self.samples
                   if n == name and all(ls.get(k) == want for k, want in labels.items()))


class Replica:
    """One slot of the fleet: its ports, its server name in HAProxy, and the process in it now."""

    def __init__(self, index):
        self.port = SERVICE_PORTS[index]
        self.metrics_port = METRICS_PORTS[index]
        self.address = f"127.0.0.1:{self.port}"
        self.argument = f"{self.address}/{self.metrics_port}"  # as the fleet command takes it
        self.name = f"replica{index + 1}"
        self.process = None
        self.ended = []  # earlier processes, kept for their output until the end

    def start(self):
        self.process = harness.ServerProcess(
            args=("--addr", self.address, "--metrics-addr", f"127.0.0.1:{self.metrics_port}"),
            port=self.port)
        self.process.start()
        return self

    def running(self):
        return self.process is not None and self.process.proc.poll() is None

    def retire(self):
        """Keeps the ended process for its output and leaves the slot free for a new one."""
        self.ended.append(self.process)
        self.process = None

    def close(self):
        for process in [*self.ended, self.process]:
            if process is not None:
                process.close()

    def metrics(self):
        with harness.Connection(port=self.metrics_port, timeout=10) as conn:
            conn.request("GET", "/metrics", host=f"127.0.0.1:{self.metrics_port}")
            resp = conn.read_response()
        if resp.status != 200:
            raise AssertionError(f"/metrics of {self.address}: {resp}")
        return Metrics(resp.body.decode("utf-8"))

    def set_limit(self, limit):
        with harness.Connection(port=self.port, timeout=10) as conn:
            conn.request("POST", "/limit", host=self.address, body=b'{"limit":%d}' % limit)
            resp = conn.read_response()
        if resp.status != 200:
            raise AssertionError(f"POST /limit to {self.address}: {resp}")

    def data_answers(self):
        """{status code: GET /data answers} of the process running now."""
        answers = collections.Counter()
        for name, labels, value in self.metrics().samples:
            if name == "loadtarget_http_requests_total" and labels.get("route") == "data":
                answers[labels["code"]] += value
        return answers

    def describe(self):
        return (f"--- {self.address} ---\n"
                + (self.process.describe() if self.process else "(not running)\n"))


REPLICAS = []


def setUpModule():
    if harness.port_accepts(port=ABSENT_PORT) or harness.port_accepts(port=ABSENT_METRICS_PORT):
        raise RuntimeError(f"{ABSENT} must have nothing listening: the tests use it as a replica "
                           "that is down")
    unittest.addModuleCleanup(close_replicas)
    for index in range(len(SERVICE_PORTS)):
        REPLICAS.append(Replica(index))
        REPLICAS[-1].start()


def close_replicas():
    for replica in REPLICAS:
        replica.close()


def describe_fleet():
    return "".join(r.describe() for r in REPLICAS)


def run_fleet(*args):
    return subprocess.run([sys.executable, "-B", FLEET, *args], capture_output=True, text=True,
                          timeout=120)


def wait_until(predicate, timeout, interval=0.05):
    """Polls predicate() until it returns something true; that value, or None after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            return None
        time.sleep(interval)


def wait_quiet(timeout=30.0):
    """Waits until no replica holds a token or has a request waiting."""
    def quiet():
        for replica in REPLICAS:
            m = replica.metrics()
            if m.value("loadtarget_limiter_active_tokens") or m.value("loadtarget_limiter_waiting"):
                return False
        return True

    if not wait_until(quiet, timeout, 0.1):
        raise AssertionError(f"replicas still busy after {timeout} s\n{describe_fleet()}")


def load_fleet_module():
    loader = importlib.machinery.SourceFileLoader("fleet_command", FLEET)
    module_spec = importlib.util.spec_from_loader("fleet_command", loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


class FleetCommandTest(unittest.TestCase):
    def setUp(self):
        for replica in REPLICAS:
            if not replica.running():
                replica.retire()
                replica.start()

    def limits(self):
        return [r.metrics().value("loadtarget_limiter_limit") for r in REPLICAS]

    def set_limit_lines(self, result):
        lines = result.stdout.splitlines()
        matches = [SET_LIMIT_LINE_RE.match(line) for line in lines]
        self.assertTrue(all(matches), f"unexpected output\n{result.stdout}{result.stderr}")
        return [(m.group("address"), int(m.group("share")), m.group("outcome")) for m in matches]

    def test_set_limit_splits_the_total_in_the_order_of_addresses(self):
        # (total, the share of each replica in the order of their ports)
        cases = [(30, [10, 10, 10]), (31, [11, 10, 10]), (32, [11, 11, 10]), (3, [1, 1, 1]),
                 (1000, [334, 333, 333])]
        # Given in reverse: the order is the addresses', whatever the command line's.
        arguments = [r.argument for r in reversed(REPLICAS)]
        for total, shares in cases:
            with self.subTest(total=total):
                result = run_fleet("set-limit", str(total), *arguments)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(
                    self.set_limit_lines(result),
                    [(r.address, share, "ok") for r, share in zip(REPLICAS, shares)])
                self.assertEqual(self.limits(), shares)

    def test_a_total_below_the_number_of_replicas_changes_nothing(self):
        self.assertEqual(run_fleet("set-limit", "30", *[r.argument for r in REPLICAS]).returncode, 0)
        replacements = [r.metrics().value("loadtarget_limiter_replacements_total")
                        for r in REPLICAS]
        result = run_fleet("set-limit", "2", *[r.argument for r in REPLICAS])
        self.assertNotEqual(result.returncode, 0, result.stdout)
        self.assertEqual(result.stdout, "")
        self.assertIn("total of 2", result.stderr)
        self.assertIn("3 replicas", result.stderr)
        self.assertEqual(self.limits(), [10, 10, 10])
        self.assertEqual([r.metrics().value("loadtarget_limiter_replacements_total")
                          for r in REPLICAS], replacements)

    def test_a_replica_that_is_down_is_named_and_fails_the_command(self):
        absent_address = f"127.0.0.1:{ABSENT_PORT}"
        result = run_fleet("set-limit", "40", ABSENT, *[r.argument for r in REPLICAS])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        lines = self.set_limit_lines(result)
        # The replicas that are up take their share all the same; the one that is down is the
        # last in the order of addresses (port 18089).
        self.assertEqual(lines[:3], [(r.address, 10, "ok") for r in REPLICAS])
        self.assertEqual(lines[3][:2], (absent_address, 10))
        self.assertIn("refused", lines[3][2])
        self.assertIn(absent_address, result.stderr)
        self.assertEqual(self.limits(), [10, 10, 10])

        result = run_fleet("status", "--interval", "0.2", ABSENT, *[r.argument for r in REPLICAS])
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertRegex(result.stdout, rf"(?m)^{re.escape(absent_address)}\s+failed: .*refused")
        self.assertIn(absent_address, result.stderr)
        self.assertRegex(result.stdout, r"(?m)^fleet \(3 of 4\)\s+30\s")

    def test_status_shows_each_replica_and_the_fleet(self):
        self.assertEqual(run_fleet("set-limit", "31", *[r.argument for r in REPLICAS]).returncode, 0)
        # Two clients per replica in closed loop: requests move, and nobody waits for a token.
        stop = threading.Event()
        errors = []

        def client(replica):
            try:
                with harness.Connection(port=replica.port, timeout=30) as conn:
                    while not stop.is_set():
                        conn.request("GET", "/data", host=replica.address)
                        resp = conn.read_response()
                        if resp.status != 200:
                            errors.append(resp)
            except Exception as e:  # reported below
                errors.append(e)

        threads = [threading.Thread(target=client, args=(r,)) for r in REPLICAS for _ in range(2)]
        for t in threads:
            t.start()
        try:
            result = run_fleet("status", "--interval", "2", *[r.argument for r in REPLICAS])
        finally:
            stop.set()
            for t in threads:
                t.join(30)
        self.assertEqual(errors, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        header, *rows = [line.split() for line in result.stdout.splitlines()]
        self.assertEqual(header, ["replica", "limit", "active", "waiting", "req/s", "500/s"])
        self.assertEqual(len(rows), 4, result.stdout)
        fleet_row = rows.pop()
        self.assertEqual(fleet_row[:2], ["fleet", "(3)"])
        self.assertEqual([row[0] for row in rows], [r.address for r in REPLICAS])
        for row, limit in zip(rows, [11, 10, 10]):
            with self.subTest(replica=row[0]):
                self.assertEqual(float(row[1]), limit)
                self.assertLessEqual(float(row[2]), 2)  # tokens held by its two clients
                self.assertEqual(float(row[3]), 0)
                self.assertGreater(float(row[4]), 0)  # each client answers within 0.5 s
                self.assertEqual(float(row[5]), 0)
        totals = [sum(float(row[i]) for row in rows) for i in range(1, 6)]
        self.assertEqual([float(v) for v in fleet_row[2:5]], totals[:3])
        self.assertAlmostEqual(float(fleet_row[5]), totals[3], delta=0.2)

    def test_usage_errors_exit_with_2(self):
        cases = [
            (),
            ("set-limit",),
            ("set-limit", "30"),
            ("set-limit", "thirty", REPLICAS[0].argument),
            ("set-limit", "0", REPLICAS[0].argument),
            ("set-limit", "30", "127.0.0.1:99999"),
            ("set-limit", "30", "127.0.0.1:18081/metrics"),
            ("set-limit", "30", "::1:8080"),
            ("status", "--interval", "0", REPLICAS[0].argument),
            ("status", "--timeout", "soon", REPLICAS[0].argument),
            ("restart", REPLICAS[0].argument),
        ]
        before = self.limits()
        for args in cases:
            with self.subTest(args=args):
                result = run_fleet(*args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("usage:", result.stderr)
        self.assertEqual(self.limits(), before)

    def test_a_name_stands_for_every_address_of_one_family_it_resolves_to(self):
        """A headless Service's name resolves to one address per pod; a name of both families is
        taken in one (here, where nothing accepts, the first address's), so that one process is
        never two replicas. No DNS is asked here."""
        fleet = load_fleet_module()
        records = {
            "loadtarget-replicas.default.svc.cluster.local":
                ["10.0.0.12", "10.0.0.9", "10.0.0.100", "10.0.0.9"],
            "dual.example": ["fd00::2", "10.1.0.1", "fd00::1"],
            "10.2.0.1": ["10.2.0.1"],
            "::1": ["::1"],
        }

        def fake_getaddrinfo(host, port, family=0, type=0, *rest):
            if host not in records:
                raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")
            return [(socket.AF_INET6 if ":" in a else socket.AF_INET, socket.SOCK_STREAM, 6, "",
                     (a, port, 0, 0) if ":" in a else (a, port)) for a in records[host]]

        # (arguments, [(address, port, metrics port)] in the order the command takes them)
        cases = [
            (["loadtarget-replicas.default.svc.cluster.local"],
             [("10.0.0.9", 8080, 9100), ("10.0.0.12", 8080, 9100), ("10.0.0.100", 8080, 9100)]),
            (["dual.example:81"], [("fd00::1", 81, 9100), ("fd00::2", 81, 9100)]),
            (["10.2.0.1/9200", "10.2.0.1:8081/9201", "10.2.0.1/9300"],
             [("10.2.0.1", 8080, 9200), ("10.2.0.1", 8081, 9201)]),
            (["[::1]:8081/9101", "10.2.0.1"], [("10.2.0.1", 8080, 9100), ("::1", 8081, 9101)]),
        ]
        with mock.patch.object(fleet.socket, "getaddrinfo", fake_getaddrinfo):
            for args, want in cases:
                with self.subTest(args=args):
                    got = fleet.resolve(args, 8080, 9100)
                    self.assertEqual([(r.address, r.port, r.metrics_port) for r in got], want)
            with mock.patch("sys.stderr", new_callable=io.StringIO) as stderr:
                # Three pods: a total of 2 cannot be split, and nothing is sent.
                with mock.patch.object(fleet, "post_limit") as post:
                    self.assertEqual(fleet.main(
                        ["set-limit", "2", "loadtarget-replicas.default.svc.cluster.local"]), 1)
                post.assert_not_called()
                self.assertEqual(fleet.main(["set-limit", "2", "nowhere.example"]), 1)
            self.assertIn("nowhere.example", stderr.getvalue())


# HAProxy.

def render_config(text, proxy_port, socket_path, replicas):
    """The shipped configuration with the test's loopback addresses in place of the cluster's."""
    return haproxy_config.render(text, f"127.0.0.1:{proxy_port}", socket_path,
                                 [(r.name, r.address, r.metrics_port) for r in replicas])


def with_test_resolver(text):
    """The shipped configuration with a name server the test controls in place of the machine's
    (parse-resolv-conf): checking it then needs no name server of the machine, and nothing else
    changes."""
    lines = text.split("\n")
    hits = [i for i, line in enumerate(lines) if line.strip() == "parse-resolv-conf"]
    if len(hits) != 1:
        raise AssertionError(f"{HAPROXY_CONFIG}: want one parse-resolv-conf line, found {len(hits)}")
    lines[hits[0]] = f"    nameserver test {TEST_NAMESERVER}"
    return "\n".join(lines)


class Haproxy:
    """HAProxy in the foreground (-db) with the rendered configuration, in a temp dir."""

    def __init__(self, replicas):
        self.dir = tempfile.TemporaryDirectory(prefix="api-e2e-haproxy-")
        self.socket_path = os.path.join(self.dir.name, "stats.sock")
        self.config_path = os.path.join(self.dir.name, "haproxy.cfg")
        self.log_path = os.path.join(self.dir.name, "haproxy.log")
        with open(HAPROXY_CONFIG) as f:
            self.config = render_config(f.read(), PROXY_PORT, self.socket_path, replicas)
        with open(self.config_path, "w") as f:
            f.write(self.config)
        self.proc = None

    def start(self, timeout=30.0):
        if harness.port_accepts(port=PROXY_PORT):
            raise RuntimeError(f"port {PROXY_PORT} is already taken by another process")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(["haproxy", "-db", "-f", self.config_path],
                                         stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT)

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(
                    f"haproxy exited with {self.proc.returncode}\n{self.log_tail()}")
            try:
                self.stats()
            except OSError:
                return False
            return harness.port_accepts(port=PROXY_PORT)

        if not wait_until(ready, timeout):
            raise AssertionError(f"haproxy not ready within {timeout} s\n{self.log_tail()}")
        return self

    def log_tail(self, limit=6000):
        with open(self.log_path, "rb") as f:
            data = f.read()
        return data[-limit:].decode("utf-8", "replace")

    def command(self, line):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(10)
            s.connect(self.socket_path)
            s.sendall(line.encode() + b"\n")
            chunks = []
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        return b"".join(chunks).decode()

    def stats(self):
        """{server name or "BACKEND": its row of `show stat`} for the replicas' backend."""
        text = self.command("show stat").lstrip("# ")
        return {row["svname"]: row for row in csv.DictReader(io.StringIO(text))
                if row.get("pxname") == BACKEND}

    def state(self, server):
        """UP or DOWN (a server on its way from one to the other is still what it was)."""
        return self.stats()[server]["status"].split()[0]

    def wait_state(self, server, want, timeout):
        """Seconds until server was in state want; fails after timeout."""
        start = time.monotonic()
        if not wait_until(lambda: self.state(server) == want, timeout, 0.02):
            raise AssertionError(f"{server} not {want} within {timeout} s: "
                                 f"{self.stats()[server]['status']}\n{self.log_tail()}")
        return time.monotonic() - start

    def retries(self):
        """Requests the backend sent again (to another server, or to the same one)."""
        row = self.stats()["BACKEND"]
        return int(row["wretr"] or 0) + int(row["wredis"] or 0)

    def stop(self):
        harness.stop_process(self.proc)

    def close(self):
        self.stop()
        self.dir.cleanup()


def summary(failures):
    """What failed and how often, for a failure message of bounded size."""
    counts = collections.Counter(what[:300] for what in failures)
    common = "; ".join(f"{n} x {what}" for what, n in counts.most_common(10))
    return f"{len(failures)} failed: {common}"


def proxy_connection(timeout=60):
    return harness.Connection(port=PROXY_PORT, timeout=timeout)


def burst(count):
    """count GET /data through the proxy, each on its own connection, sent all at once; the
    answers, or the errors in their place."""
    conns = []
    try:
        for _ in range(count):
            conns.append(proxy_connection())
        request = harness.build_request("GET", "/data", host=PROXY_HOST)
        # One thread sends them back to back: they reach the proxy within a fraction of a
        # millisecond, well before the quickest answer can come back and free a server.
        for conn in conns:
            conn.send(request)
        answers = []
        for conn in conns:
            try:
                answers.append(conn.read_response())
            except Exception as e:  # the caller reports it
                answers.append(e)
        return answers
    finally:
        for conn in conns:
            conn.close()


class Load:
    """Clients in closed loop through the proxy: each sends GET /data on a keep-alive connection
    as soon as its previous answer is in, until stopped, and at most max_seconds."""

    def __init__(self, clients, max_seconds=240.0):
        self.clients = clients
        self.deadline = time.monotonic() + max_seconds
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.statuses = collections.Counter()
        self.failures = []  # (monotonic time, what happened)
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(clients)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(60)

    def answered(self):
        with self.lock:
            return sum(self.statuses.values())

    def failures_since(self, moment, until=math.inf):
        with self.lock:
            return [what for when, what in self.failures if moment <= when < until]

    def fail(self, what):
        with self.lock:
            self.failures.append((time.monotonic(), what))

    def client(self):
        conn = None
        while not self.stopping.is_set() and time.monotonic() < self.deadline:
            try:
                if conn is None:
                    conn = proxy_connection(timeout=40)
                conn.request("GET", "/data", host=PROXY_HOST)
                resp = conn.read_response()
            except Exception as e:
                self.fail(repr(e))
                if conn is not None:
                    conn.close()
                    conn = None
                time.sleep(0.05)
                continue
            with self.lock:
                self.statuses[resp.status] += 1
            if (resp.status, resp.body) != (200, DATA_BODY):
                self.fail(f"{resp.status} {resp.body!r}")
            if "close" in resp.header_tokens("Connection"):
                conn.close()
                conn = None
        if conn is not None:
            conn.close()

    def wait_answers(self, count, timeout=30.0):
        if not wait_until(lambda: self.answered() >= count, timeout):
            raise AssertionError(f"only {self.answered()} answers through the proxy within "
                                 f"{timeout} s; {summary([w for _, w in self.failures])}")


class ProxiedFleetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("haproxy"):
            raise unittest.SkipTest("haproxy is not installed (scripts/deps.sh installs it)")
        cls.proxy = Haproxy(REPLICAS)
        try:
            cls.proxy.start()
        except BaseException:
            cls.proxy.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.proxy.close()

    def setUp(self):
        for replica in REPLICAS:
            if not replica.running():
                replica.retire()
                replica.start()
        for replica in REPLICAS:
            self.proxy.wait_state(replica.name, "UP", REJOIN_TIMEOUT)
        wait_quiet()
        for replica in REPLICAS:
            replica.set_limit(harness.START_LIMIT)

    def describe(self):
        return f"{describe_fleet()}--- haproxy ---\n{self.proxy.log_tail()}"

    def start_load(self):
        load = Load(CLIENTS)
        self.addCleanup(load.stop)
        load.start()
        load.wait_answers(2 * CLIENTS)
        return load

    def restart(self, replica):
        """Starts the slot's process again, at its share of the high total."""
        replica.retire()
        replica.start()
        # Before the health checks let it back in: it must not rejoin at the start limit.
        replica.set_limit(HIGH_TOTAL // len(REPLICAS))

    def wait_serving(self, replica):
        if not wait_until(lambda: replica.data_answers()["200"] > 0, REJOIN_TIMEOUT, 0.1):
            raise AssertionError(f"{replica.address} back in rotation but not served\n"
                                 f"{self.describe()}")

    def test_shipped_configuration_is_valid_as_it_is_and_rendered(self):
        # As shipped, but for its resolver (the check must not depend on the machine's name
        # server), and as this test runs it.
        with open(HAPROXY_CONFIG) as f:
            shipped = with_test_resolver(f.read())
        resolved = os.path.join(self.proxy.dir.name, "shipped-test-resolver.cfg")
        with open(resolved, "w") as f:
            f.write(shipped)
        for path in (resolved, self.proxy.config_path):
            with self.subTest(path=path):
                check = subprocess.run(["haproxy", "-c", "-dW", "-f", path], capture_output=True,
                                       text=True, timeout=60)
                self.assertEqual(check.returncode, 0, check.stdout + check.stderr)

    def test_bursts_spread_evenly(self):
        # (requests at once, what each replica must show). With the start limit of 10 each, 30
        # are all admitted at once, one third on each replica; 90 make about 20 wait on every
        # replica, and each of them fails admitted requests (a failure is answered at once and
        # frees its server early, so the 90 are not split exactly). A 500 is never retried: each
        # request reaches exactly one replica.
        cases = [(30, "all admitted"), (90, "faults on each")]
        for count, expectation in cases:
            with self.subTest(count=count):
                wait_quiet()
                before = [r.metrics() for r in REPLICAS]
                answers = burst(count)
                errors = [a for a in answers if isinstance(a, Exception)]
                self.assertEqual(errors, [], self.describe())
                statuses = collections.Counter(a.status for a in answers)
                self.assertLessEqual({(a.status, a.body) for a in answers},
                                     {(200, DATA_BODY), (500, FAILURE_BODY)}, statuses)
                wait_quiet()
                after = [r.metrics() for r in REPLICAS]

                def delta(name, **labels):
                    return [a.value(name, **labels) - b.value(name, **labels)
                            for a, b in zip(after, before)]

                served = delta("loadtarget_http_requests_total", route="data")
                faults = delta("loadtarget_faults_injected_total")
                self.assertEqual(sum(served), count, self.describe())
                if expectation == "all admitted":
                    self.assertEqual(statuses, {200: count}, self.describe())
                    self.assertEqual(served, [count // len(REPLICAS)] * len(REPLICAS))
                    self.assertEqual(faults, [0] * len(REPLICAS))
                else:
                    self.assertGreater(statuses[500], 0)
                    for replica, n in zip(REPLICAS, faults):
                        self.assertGreater(n, 0, f"no fault on {replica.address}")
                    self.assertEqual(
                        delta("loadtarget_http_requests_total", route="data", code="500"), faults)

    def test_slow_requests_spread_evenly_among_quick_ones(self):
        """Each GET /data followed by two GET / (404 at once): round robin would hand every third
        request, so every /data, to the same replica; leastconn sends each /data to a replica with
        the fewest requests in progress. The 404s are answered before the next /data goes out, so
        in-progress requests are the /data alone."""
        rounds = len(REPLICAS) * harness.START_LIMIT  # all admitted at once when spread evenly
        wait_quiet()
        before = [r.data_answers() for r in REPLICAS]
        slow = []
        try:
            for _ in range(rounds):
                conn = proxy_connection()
                slow.append(conn)
                conn.send(harness.build_request("GET", "/data", host=PROXY_HOST))
                for _ in range(2):
                    with proxy_connection() as quick:
                        quick.request("GET", "/", host=PROXY_HOST)
                        self.assertEqual(quick.read_response().status, 404)
            statuses = collections.Counter(conn.read_response().status for conn in slow)
        finally:
            for conn in slow:
                conn.close()
        wait_quiet()
        spread = [sum(a.values()) - sum(b.values())
                  for a, b in zip((r.data_answers() for r in REPLICAS), before)]
        print(f"slow requests among quick ones: {spread} per replica, {dict(statuses)}",
              file=sys.stderr)
        self.assertEqual(sum(spread), rounds, self.describe())
        # A /data that happens to be answered within the few milliseconds of a round frees its
        # replica early, which may then take one more: a little slack around the even share.
        share = rounds // len(REPLICAS)
        for replica, n in zip(REPLICAS, spread):
            self.assertGreaterEqual(n, share - 3, f"{replica.name}: {spread}\n{self.describe()}")
            self.assertLessEqual(n, share + 3, f"{replica.name}: {spread}\n{self.describe()}")

    def test_rolling_restart_fails_no_request(self):
        self.assertEqual(run_fleet("set-limit", str(HIGH_TOTAL),
                                   *[r.argument for r in REPLICAS]).returncode, 0)
        retries_before = self.proxy.retries()
        load = self.start_load()
        timings = []
        for replica in REPLICAS:
            # A request the stopping replica is still reading (its body half sent) keeps it
            # draining: the proxy must take it out of rotation on its /readyz while it still runs,
            # not only once it has exited and refuses the checks. Retries would hide the
            # difference from the clients.
            held = harness.Connection(port=replica.port, timeout=30)
            self.addCleanup(held.close)
            request = harness.build_request("POST", "/limit", host=replica.address,
                                            body=b'{"limit": %d}' % (HIGH_TOTAL // len(REPLICAS)))
            held.send(request[:-2])
            # Until the replica has read the head: a connection with nothing read yet is idle,
            # and idle ones are closed at once on SIGTERM.
            time.sleep(0.2)
            t0 = time.monotonic()
            replica.process.send_signal(signal.SIGTERM)
            down_while_running = wait_until(
                lambda: replica.running() and self.proxy.state(replica.name) == "DOWN",
                HOLD_SECONDS, 0.02)
            t_down = time.monotonic()
            running_at_down = replica.running()
            # In flight past two check intervals at least, however soon it was taken out.
            time.sleep(max(0.0, t0 + MIN_HOLD - time.monotonic()))
            held.send(request[-2:])
            held_answer = held.read_response()
            held.close()
            status = replica.process.wait_exit(STOP_TIMEOUT)
            t_exit = time.monotonic()
            self.assertEqual(status, 0,
                             f"{replica.address} did not stop cleanly\n{self.describe()}")
            self.assertEqual(held_answer.status, 200, held_answer)
            self.assertTrue(down_while_running and running_at_down,
                            f"{replica.name} was not taken out of rotation while it drained a "
                            f"request for {HOLD_SECONDS} s: /readyz must fail from the start of "
                            f"the shutdown\n{self.describe()}")
            self.assertLess(t_down - t0, OUT_OF_ROTATION_BOUND,
                            f"{replica.name} out of rotation {t_down - t0:.2f} s after SIGTERM; "
                            f"the README says about {README_OUT_OF_ROTATION} s")
            self.proxy.wait_state(replica.name, "DOWN", REJOIN_TIMEOUT)
            self.restart(replica)
            t_listening = time.monotonic()
            self.proxy.wait_state(replica.name, "UP", REJOIN_TIMEOUT)
            t_up = time.monotonic()
            self.wait_serving(replica)
            timings.append((replica.name, t_exit - t0, t_down - t0, t_listening - t_exit,
                            t_up - t_listening, time.monotonic() - t0))
        load.wait_answers(load.answered() + 2 * CLIENTS)
        load.stop()
        for name, *times in timings:
            print(f"{name}: exit {times[0]:.2f} s, out of rotation {times[1]:.2f} s, started "
                  f"{times[2]:.2f} s, back in rotation {times[3]:.2f} s, serving {times[4]:.2f} s "
                  "(exit and out of rotation from SIGTERM, started from exit, back in "
                  "from started, serving from SIGTERM)", file=sys.stderr)
        print(f"rolling restart: {load.answered()} answers, {dict(load.statuses)}, "
              f"{self.proxy.retries() - retries_before} sent again by the proxy", file=sys.stderr)
        failures = load.failures_since(0)
        self.assertEqual(failures, [], f"{summary(failures)}\n{self.describe()}")
        self.assertEqual(set(load.statuses), {200})
        # The roll's cost per replica: from SIGTERM out of rotation, and from its exit to serving
        # again (the time the test itself held a request in between is not the roll's).
        for name, exit_s, down_s, started_s, up_s, serving_s in timings:
            cost = down_s + serving_s - exit_s
            self.assertLess(cost, ROLL_BOUND,
                            f"{name}: a roll of {cost:.2f} s; the README says about "
                            f"{README_ROLL_PER_REPLICA} s per replica")
        # Each stopping replica refused, or closed without an answer, requests the proxy had
        # already sent it: the clients saw none of them fail because the proxy sent them again.
        self.assertGreater(self.proxy.retries(), retries_before,
                           "no request was sent again: the roll did not test the retries")

    def test_killed_replica_leaves_the_rotation_and_rejoins(self):
        self.assertEqual(run_fleet("set-limit", str(HIGH_TOTAL),
                                   *[r.argument for r in REPLICAS]).returncode, 0)
        load = self.start_load()
        victim = REPLICAS[1]
        killed = time.monotonic()
        victim.process.send_signal(signal.SIGKILL)
        self.assertEqual(victim.process.wait_exit(STOP_TIMEOUT), -signal.SIGKILL)
        # The checks see a refused connection at once: out of rotation as fast as a replica that
        # shuts down (the README's 0.5 s).
        down_after = self.proxy.wait_state(victim.name, "DOWN", STOP_TIMEOUT)
        self.assertLess(down_after, OUT_OF_ROTATION_BOUND,
                        f"{victim.name} out of rotation {down_after:.2f} s after SIGKILL; the "
                        f"README says about {README_OUT_OF_ROTATION} s")
        # The other two carry the load alone for a while.
        load.wait_answers(load.answered() + 2 * CLIENTS)
        restarted = time.monotonic()
        failed_while_down = load.failures_since(killed, restarted)

        self.restart(victim)
        self.proxy.wait_state(victim.name, "UP", REJOIN_TIMEOUT)
        self.wait_serving(victim)
        load.wait_answers(load.answered() + 2 * CLIENTS)
        load.stop()
        print(f"killed replica: out of rotation {down_after:.2f} s after SIGKILL; "
              f"{len(failed_while_down)} failed requests; {dict(load.statuses)}", file=sys.stderr)
        # Only requests the dead replica had in progress can fail: with leastconn, at most its
        # share of the clients' requests.
        self.assertLessEqual(len(failed_while_down), math.ceil(CLIENTS / len(REPLICAS)),
                             f"{summary(failed_while_down)}\n{self.describe()}")
        others = load.failures_since(0, killed) + load.failures_since(restarted)
        self.assertEqual(others, [], f"before the kill or after the restart: {summary(others)}"
                                     f"\n{self.describe()}")


if __name__ == "__main__":
    harness.main()
