"""What an operator sees: the /metrics, /healthz and /readyz listener, as a real Prometheus and
promtool read it; readiness across start and shutdown; the command line and the addresses it
binds, and how a start fails when the operator's address is taken.
"""

import collections
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.parse
import urllib.request

import harness
from harness import (
    DATA_BODY, FAILURE_BODY, NOT_FOUND_BODY, SHUTDOWN_DEADLINE,
    SHUTDOWN_STARTED,
)

OPERATOR_PORT = 19100
OPERATOR_ADDR = f"127.0.0.1:{OPERATOR_PORT}"
OPERATOR_ARGS = ("--metrics-addr", OPERATOR_ADDR)
OPERATOR_BANNER = f"metrics listening on {OPERATOR_ADDR}"
PROMETHEUS_PORT = 19090
PROMETHEUS_URL = f"http://127.0.0.1:{PROMETHEUS_PORT}"
PROMETHEUS_JOB = "loadtarget"

METRICS_CONTENT_TYPE = "text/plain; version=0.0.4; charset=utf-8"
HELP_HINT = "Run with --help for more information."
SERVICE_TAKEN = "error starting server: listen tcp :8080: bind: address already in use"
OPERATOR_TAKEN = f"error starting server: listen tcp {OPERATOR_ADDR}: bind: address already in use"

# Every family an operator's dashboards and alerts may rely on, with its type.
FAMILIES = {
    "loadtarget_http_requests_total": "counter",
    "loadtarget_http_request_duration_seconds": "histogram",
    "loadtarget_http_refused_total": "counter",
    "loadtarget_http_connections_open": "gauge",
    "loadtarget_http_connections_accepted_total": "counter",
    "loadtarget_http_accept_errors_total": "counter",
    "loadtarget_limiter_limit": "gauge",
    "loadtarget_limiter_active_tokens": "gauge",
    "loadtarget_limiter_waiting": "gauge",
    "loadtarget_limiter_replaced_draining": "gauge",
    "loadtarget_limiter_replaced_active_tokens": "gauge",
    "loadtarget_limiter_replaced_waiting": "gauge",
    "loadtarget_limiter_replacements_total": "counter",
    "loadtarget_faults_injected_total": "counter",
    "loadtarget_handler_failures_total": "counter",
    "loadtarget_limiter_wait_seconds": "histogram",
    "loadtarget_log_lines_dropped_total": "counter",
    "loadtarget_build_info": "gauge",
    "process_cpu_seconds_total": "counter",
    "process_resident_memory_bytes": "gauge",
    "process_virtual_memory_bytes": "gauge",
    "process_open_fds": "gauge",
    "process_max_fds": "gauge",
    "process_start_time_seconds": "gauge",
}

# Prometheus and the test talk over loopback only; a proxy from the environment must not step in.
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))


def operator_get(path, method="GET"):
    """One request to the operator listener on a new connection."""
    with harness.Connection(port=OPERATOR_PORT) as conn:
        conn.request(method, path, host=OPERATOR_ADDR)
        return conn.read_response()


def operator_server(*extra_args):
    return harness.ServerProcess(args=(*OPERATOR_ARGS, *extra_args))


def request_log(server):
    """The request-log lines on stdout; any other line but the banners and the new-limiter lines
    fails."""
    return server.log_entries(skip_limiter_lines=True)


def metric_types(text):
    """{family: type} from the # TYPE lines of an exposition."""
    types = {}
    for line in text.splitlines():
        parts = line.split()
        if len(parts) == 4 and parts[:2] == ["#", "TYPE"]:
            types[parts[2]] = parts[3]
    return types


def series_values(text):
    """{series as exposed, e.g. 'loadtarget_http_refused_total{code="400"}': value} of an
    exposition."""
    values = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, _, value = line.rpartition(" ")
            values[series] = float(value)
    return values


def scrape_values():
    resp = operator_get("/metrics")
    if resp.status != 200:
        raise AssertionError(f"/metrics answered {resp}")
    return series_values(resp.body.decode("utf-8"))


class Prometheus:
    """A Prometheus server scraping the operator listener every second, its data in a temp dir."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="api-e2e-prometheus-")
        self.log_path = os.path.join(self.dir.name, "prometheus.log")
        self.proc = None

    def start(self):
        if harness.port_accepts(port=PROMETHEUS_PORT):
            raise RuntimeError(f"port {PROMETHEUS_PORT} is already taken by another process")
        config = os.path.join(self.dir.name, "prometheus.yml")
        with open(config, "w") as f:
            f.write(
                "global:\n"
                "  scrape_interval: 1s\n"
                "  evaluation_interval: 1s\n"
                "scrape_configs:\n"
                f"  - job_name: {PROMETHEUS_JOB}\n"
                "    static_configs:\n"
                f"      - targets: ['{OPERATOR_ADDR}']\n"
            )
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["prometheus", f"--config.file={config}",
                 f"--storage.tsdb.path={os.path.join(self.dir.name, 'data')}",
                 f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
            )
        return self

    def log_tail(self, limit=4000):
        with open(self.log_path, "rb") as f:
            return f.read()[-limit:].decode("utf-8", "replace")

    def wait_ready(self, timeout=60.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(
                    f"prometheus exited with {self.proc.returncode}\n{self.log_tail()}")
            try:
                with NO_PROXY.open(PROMETHEUS_URL + "/-/ready", timeout=5) as resp:
                    if resp.status == 200:
                        return
            except OSError:
                pass
            time.sleep(0.2)
        raise AssertionError(f"prometheus not ready within {timeout} s\n{self.log_tail()}")

    def query(self, expr):
        """{label tuple without job and instance: value} of an instant query."""
        url = PROMETHEUS_URL + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        with NO_PROXY.open(url, timeout=10) as resp:
            answer = json.load(resp)
        if answer.get("status") != "success":
            raise AssertionError(f"query {expr!r} failed: {answer}")
        values = {}
        for sample in answer["data"]["result"]:
            labels = {k: v for k, v in sample["metric"].items()
                      if k not in ("__name__", "job", "instance")}
            values[tuple(sorted(labels.items()))] = float(sample["value"][1])
        return values

    def stop(self):
        harness.stop_process(self.proc)

    def close(self):
        self.stop()
        self.dir.cleanup()


def burst(count, target="/data"):
    """count GET requests sent at once, each on its own connection; their responses."""
    responses, errors = [], []
    lock = threading.Lock()
    barrier = threading.Barrier(count)

    def client():
        try:
            barrier.wait(30)
            resp, _ = harness.fetch("GET", target)
        except Exception as e:  # reported by the caller
            with lock:
                errors.append(repr(e))
            return
        with lock:
            responses.append(resp)

    threads = [threading.Thread(target=client) for _ in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    if errors or len(responses) != count:
        raise AssertionError(f"{len(responses)} of {count} answered; errors: {errors}")
    return responses


@unittest.skipUnless(shutil.which("prometheus"), "prometheus is not installed")
class PrometheusScrapeTest(harness.ServerTestCase):
    # (method, target, route it is counted under, how many times), all sent one after the other
    # while no request waits for a token.
    QUIET_REQUESTS = [
        ("GET", "/data", "data", 4),
        ("GET", "/data/sub", "data", 2),
        ("POST", "/data", "data", 2),
        ("GET", "/", "other", 3),
        ("GET", "/nowhere", "other", 1),
        ("GET", "/limit", "limit", 2),
    ]
    SMALL_LIMIT = 2
    BURST = 30  # far above SMALL_LIMIT: admitted requests fail as long as others wait

    def test_scraped_series_match_what_clients_received(self):
        server = operator_server()
        self.addCleanup(server.close)
        server.start()
        prometheus = Prometheus()
        self.addCleanup(prometheus.close)
        prometheus.start().wait_ready()

        counts = collections.Counter()  # (route, code) -> answers received
        for method, target, route, times in self.QUIET_REQUESTS:
            for _ in range(times):
                resp, _ = harness.fetch(method, target)
                counts[(route, f"{resp.status:03d}")] += 1
        with harness.Connection() as conn:
            resp = harness.set_limit(conn, self.SMALL_LIMIT)
        self.assertEqual(resp.status, 200, resp)
        # The handler writes nothing and the server completes the answer: the log shows 000, the
        # metrics what the client got.
        counts[("limit", "200")] += 1
        responses = burst(self.BURST)
        self.assertLessEqual(
            {(r.status, r.body) for r in responses}, {(200, DATA_BODY), (500, FAILURE_BODY)})
        statuses = collections.Counter(r.status for r in responses)
        self.assertGreater(statuses[500], 0, "no request failed while others waited")
        for status, n in statuses.items():
            counts[("data", f"{status:03d}")] += n
        failures = sum(n for (route, code), n in counts.items() if route == "data" and code == "500")

        want_requests = {(("code", code), ("route", route)): n for (route, code), n in counts.items()}
        want_durations = want_requests
        job = f'{{job="{PROMETHEUS_JOB}"}}'

        def nonzero(values):
            # Series a server creates before their first use read 0; they say nothing here.
            return {k: v for k, v in values.items() if v != 0}

        deadline = time.monotonic() + 60
        while True:
            got_requests = nonzero(prometheus.query("loadtarget_http_requests_total" + job))
            got_durations = nonzero(
                prometheus.query("loadtarget_http_request_duration_seconds_count" + job))
            if (got_requests, got_durations) == (want_requests, want_durations):
                break
            if time.monotonic() > deadline:
                break
            time.sleep(0.5)
        detail = f"\n{server.describe()}\n--- prometheus ---\n{prometheus.log_tail()}"
        self.assertEqual(got_requests, want_requests, detail)
        self.assertEqual(got_durations, want_durations, detail)

        # Every answer was in before the scrape that matched, so the gauges have settled too.
        expected = [
            ("loadtarget_limiter_limit", self.SMALL_LIMIT),
            ("loadtarget_faults_injected_total", failures),
            ("loadtarget_limiter_replacements_total", 1),
            ("loadtarget_limiter_waiting", 0),
            ("loadtarget_limiter_active_tokens", 0),
            ("loadtarget_handler_failures_total", 0),
            ("up", 1),
        ]
        for name, value in expected:
            with self.subTest(name):
                self.assertEqual(prometheus.query(name + job), {(): value}, detail)


class ExpositionTest(harness.ServerTestCase):
    def scrape(self):
        resp = operator_get("/metrics")
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(resp.header("Content-Type"), METRICS_CONTENT_TYPE)
        return resp.body.decode("utf-8")

    @unittest.skipUnless(shutil.which("promtool"), "promtool is not installed")
    def test_promtool_accepts_the_exposition_idle_and_under_load(self):
        server = operator_server()
        self.addCleanup(server.close)
        server.start()
        scrapes = [("idle", self.scrape())]

        # Far more requests than tokens: while the scrapes run, the limiter has a line and the
        # counters and histograms move.
        conns = []
        for _ in range(200):
            conn = harness.Connection(timeout=60)
            self.addCleanup(conn.close)
            conn.request("GET", "/data")
            conns.append(conn)
        for i in range(3):
            scrapes.append((f"under load #{i + 1}", self.scrape()))
        statuses = collections.Counter(conn.read_response().status for conn in conns)
        self.assertLessEqual(set(statuses), {200, 500}, statuses)
        with harness.Connection() as conn:
            self.assertEqual(harness.set_limit(conn, 3).status, 200)
        scrapes.append(("after the load and a new limiter", self.scrape()))

        for name, text in scrapes:
            with self.subTest(name):
                check = subprocess.run(
                    ["promtool", "check", "metrics"], input=text.encode(), capture_output=True,
                    timeout=60,
                )
                report = (f"exit {check.returncode}\n--- stdout ---\n{check.stdout.decode()}"
                          f"--- stderr ---\n{check.stderr.decode()}--- exposition ---\n{text}")
                self.assertEqual(
                    (check.returncode, check.stdout, check.stderr), (0, b"", b""), report)

    def test_every_family_is_exposed_with_its_type(self):
        server = operator_server()
        self.addCleanup(server.close)
        server.start()
        text = self.scrape()
        types = metric_types(text)
        self.assertEqual({name: types.get(name) for name in FAMILIES}, FAMILIES)
        # What a ratio or a quantile divides by is there before the first request, at 0.
        values = series_values(text)
        for labels in ('code="200",route="data"', 'code="500",route="data"'):
            for series in (f"loadtarget_http_requests_total{{{labels}}}",
                           f"loadtarget_http_request_duration_seconds_count{{{labels}}}",
                           f'loadtarget_http_request_duration_seconds_bucket{{{labels},le="+Inf"}}'):
                self.assertEqual(values.get(series), 0, series)
        version = subprocess.run([harness.BINARY, "--version"], capture_output=True,
                                 timeout=20).stdout.decode().split()[-1]
        self.assertEqual(values.get(f'loadtarget_build_info{{version="{version}"}}'), 1, text)


class HeldBindServer(harness.ServerProcess):
    """The server run under strace, which holds every bind after the first (the operator
    listener's) for HOLD seconds: the moment between the two binds, over in microseconds
    otherwise, lasts long enough to ask /readyz in it."""

    HOLD = 3.0

    def start(self, wait_listening=False, check_port_free=True):
        if check_port_free and harness.port_accepts(port=self.port):
            raise RuntimeError(f"port {self.port} is already taken by another process; stop it first")
        # The sanitizers' leak check cannot run under a tracer; leaks are not this test's matter.
        asan = self.env.get("ASAN_OPTIONS", "")
        self.env["ASAN_OPTIONS"] = (asan + ":" if asan else "") + "detect_leaks=0"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=bind",
                 "-e", f"inject=bind:delay_enter={int(self.HOLD * 1e6)}:when=2+",
                 harness.BINARY, *self.args],
                stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=self.env,
            )
        return self

    def server_pid(self):
        """The api process under the tracer, or None before it is forked or after it ended."""
        try:
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                children = f.read().split()
        except OSError:
            return None
        return int(children[0]) if children else None

    def stop(self):
        # The tracer does not pass a SIGTERM on; the server gets it, and the tracer ends with it.
        if self.proc is None or self.proc.poll() is not None:
            return None if self.proc is None else self.proc.returncode
        pid = self.server_pid()
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for target in ([pid] if pid else []) + ([self.proc.pid] if sig == signal.SIGKILL else []):
                try:
                    os.kill(target, sig)
                except ProcessLookupError:
                    pass
            if self.wait_exit(10.0) is not None:
                break
        return self.proc.returncode


class ReadinessTest(harness.ServerTestCase):
    def start_held(self, server):
        """Starts a HeldBindServer and waits until its operator listener accepts; skips where
        tracing is not permitted."""
        server.start(check_port_free=False)
        if not server.wait_for(lambda: harness.port_accepts(port=OPERATOR_PORT)
                               or server.proc.poll() is not None, timeout=30.0):
            self.fail(f"operator listener not up within 30 s\n{server.describe()}")
        if server.proc.poll() is not None:
            if "ptrace" in server.stderr_bytes().decode("utf-8", "replace"):
                self.skipTest(f"tracing is not permitted here: {server.stderr_lines()[:1]}")
            self.fail(f"exited with {server.proc.returncode}\n{server.describe()}")

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_not_ready_while_the_service_port_is_not_bound(self):
        # Ready only once the service's port is bound: a "ready" before would send a load
        # balancer's traffic to a port that refuses it.
        if harness.port_accepts():
            raise RuntimeError(f"port {harness.PORT} is already taken by another process")
        server = HeldBindServer(args=OPERATOR_ARGS)
        self.addCleanup(server.close)
        self.start_held(server)

        # (status, body, whether the service port accepted right after the answer)
        answers = []
        deadline = time.monotonic() + HeldBindServer.HOLD + 30.0
        while time.monotonic() < deadline:
            resp = operator_get("/readyz")
            answers.append((resp.status, resp.body, harness.port_accepts(timeout=2.0)))
            if answers[-1][2]:
                break
            time.sleep(0.05)
        while_unbound = [a for a in answers if not a[2]]
        self.assertTrue(while_unbound, f"the service port was bound at once: {answers}")
        self.assertEqual({a[:2] for a in while_unbound}, {(503, b"not ready\n")}, server.describe())
        self.assertTrue(answers[-1][2], f"service port not bound in time\n{server.describe()}")
        self.assertTrue(
            server.wait_for(lambda: operator_get("/readyz").status == 200, timeout=10.0),
            server.describe())
        self.assertEqual(operator_get("/readyz").body, b"ok\n")

    @unittest.skipUnless(shutil.which("strace"), "strace is not installed")
    def test_start_fails_when_the_service_port_is_taken(self):
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", harness.PORT))
            holder.listen()
            # The operator listener is up while the service's bind is held; the bind then fails.
            server = HeldBindServer(args=OPERATOR_ARGS)
            self.addCleanup(server.close)
            self.start_held(server)
            answers = []
            while server.proc.poll() is None:
                try:
                    answers.append(operator_get("/readyz").status)
                except (OSError, EOFError):
                    break  # the process is on its way out
                time.sleep(0.05)
            status = server.wait_exit(timeout=10.0)
        self.assertTrue(answers, "no /readyz answer while the operator listener was up")
        self.assertEqual(set(answers), {503}, server.describe())
        self.assertEqual(status, 1, server.describe())
        self.assertStderrMessages(server, [SERVICE_TAKEN])

    def test_not_ready_but_alive_while_draining(self):
        server = operator_server()
        self.addCleanup(server.close)
        server.start()
        self.assertEqual((operator_get("/readyz").status, operator_get("/readyz").body), (200, b"ok\n"))

        # A GET /data whose head is still arriving holds the shutdown until the test sends the
        # rest: the checks below run while it is in flight whatever the machine's speed, which
        # a request waiting out its random delay cannot promise.
        before = server.socket_inodes()
        conn = harness.Connection(timeout=30)
        self.addCleanup(conn.close)
        conn.send(b"GET /data HTTP/1.1\r\nHost: " + harness.HOST_HEADER.encode() + b"\r\n")
        self.assertTrue(
            server.wait_for(lambda: len(server.socket_inodes() - before) >= 1, timeout=10.0),
            server.describe())
        time.sleep(0.3)  # for the server to read what has arrived
        server.send_signal(signal.SIGTERM)
        signalled = time.monotonic()

        self.assertTrue(
            server.wait_for(lambda: operator_get("/readyz").status == 503, timeout=3.0),
            server.describe())
        checks = [
            ("/readyz", 503, b"not ready\n"),
            ("/healthz", 200, b"ok\n"),
            ("/metrics", 200, None),
            ("/readyz", 503, b"not ready\n"),  # and it stays so
        ]
        for path, status, body in checks:
            resp = operator_get(path)
            self.assertEqual(resp.status, status, f"{path}: {resp}")
            if body is not None:
                self.assertEqual(resp.body, body, path)
        self.assertLess(time.monotonic() - signalled, SHUTDOWN_DEADLINE,
                        "the checks outlasted the drain; the machine is too slow for this test")
        self.assertIsNone(server.proc.poll(), "stopped with a request in flight")

        conn.send(b"\r\n")
        resp = conn.read_response()
        self.assertEqual((resp.status, resp.body), (200, DATA_BODY), server.describe())
        status = server.wait_exit(timeout=SHUTDOWN_DEADLINE + 5 - (time.monotonic() - signalled))
        self.assertEqual(status, 0, server.describe())
        self.assertStderrMessages(server, [SHUTDOWN_STARTED])

    def test_operator_paths_answer_without_request_log_lines(self):
        server = operator_server()
        self.addCleanup(server.close)
        server.start()
        paths = [
            ("/healthz", 200, b"ok\n"),
            ("/readyz", 200, b"ok\n"),
            ("/metrics", 200, None),
            ("/", 404, NOT_FOUND_BODY),
            ("/data", 404, NOT_FOUND_BODY),
            ("/limit", 404, NOT_FOUND_BODY),
            ("/metrics/", 404, NOT_FOUND_BODY),
            ("/healthz/", 404, NOT_FOUND_BODY),
            ("/readyz/x", 404, NOT_FOUND_BODY),
            ("/metricsx", 404, NOT_FOUND_BODY),
        ]
        for path, status, body in paths:
            with self.subTest(path):
                resp = operator_get(path)
                self.assertEqual(resp.status, status, resp)
                if body is not None:
                    self.assertEqual(resp.body, body)

        # One service request after them: once its line is there, any line of theirs would be too.
        resp, port = harness.fetch("GET", "/")
        self.assertEqual(resp.status, 404)
        server.wait_for(lambda: len(request_log(server)) >= 1)
        time.sleep(0.2)
        self.assertEqual(server.stdout_lines()[:2], [OPERATOR_BANNER, harness.BANNER])
        self.assertEqual(
            [(e.method, e.uri, e.peer) for e in request_log(server)],
            [("GET", "/", f"127.0.0.1:{port}")], server.describe())


class ServiceCountsTest(harness.ServerTestCase):
    """The service's connection and refusal counters count the service's own clients: each one
    exactly once, and none of the operator listener's."""

    HEAD = f"Host: {harness.HOST_HEADER}\r\n".encode()
    # (status, bytes of one request the server refuses before routing)
    REFUSALS = [
        (400, b"GARBAGE\r\n\r\n"),
        (413, b"POST /limit HTTP/1.1\r\n" + HEAD + b"Content-Length: 2000000\r\n\r\n"),
        (431, b"GET / HTTP/1.1\r\n" + HEAD + b"X-Big: " + b"a" * (1 << 20) + b"\r\n\r\n"),
        (501, b"POST /limit HTTP/1.1\r\n" + HEAD + b"Transfer-Encoding: gzip, chunked\r\n\r\n"
              b"5\r\nhello\r\n0\r\n\r\n"),
        (505, b"GET / HTTP/2.0\r\n" + HEAD + b"\r\n"),
    ]
    ACCEPTED = "loadtarget_http_connections_accepted_total"
    OPEN = "loadtarget_http_connections_open"

    def test_each_refusal_counts_once_under_its_code_and_scrapes_count_nowhere(self):
        server = operator_server()
        self.addCleanup(server.close)
        server.start()
        codes = [code for code, _ in self.REFUSALS]

        def refused(values):
            return {code: values[f'loadtarget_http_refused_total{{code="{code}"}}'] for code in codes}

        # Scrapes come over connections of the operator listener: counted, they would move the
        # service's figures from one scrape to the next.
        # (The start's own check that the port accepts may still be counted open at first.)
        self.assertTrue(server.wait_for(lambda: scrape_values()[self.OPEN] == 0), server.describe())
        first = scrape_values()
        for _ in range(5):
            again = scrape_values()
            self.assertEqual((again[self.ACCEPTED], again[self.OPEN]), (first[self.ACCEPTED], 0),
                             "operator connections counted as the service's")

        before = first
        for i, (code, request) in enumerate(self.REFUSALS, start=1):
            with self.subTest(code=code):
                with harness.Connection(timeout=30) as conn:
                    conn.send(request)
                    resp = conn.read_response()
                    self.assertEqual(resp.status, code, resp)
                    self.assertTrue(conn.closed_by_peer(timeout=10.0), "not closed after the refusal")
                # The session has ended once the connection is counted closed.
                self.assertTrue(server.wait_for(lambda: scrape_values()[self.OPEN] == 0),
                                server.describe())
                after = scrape_values()
                want = refused(before)
                want[code] += 1
                self.assertEqual(refused(after), want)
                self.assertEqual(after[self.ACCEPTED], first[self.ACCEPTED] + i)
                before = after
        # Refused requests are not routed: no request-log line, no request counted.
        self.assertEqual(request_log(server), [])
        self.assertEqual(
            {k: v for k, v in before.items()
             if k.startswith("loadtarget_http_requests_total") and v != 0}, {})


class RequestLogOptionTest(harness.ServerTestCase):
    LIMITER_LINE = re.compile(r"setting new rate limiter: &\{.*limit:3 .*\}")

    def test_off_writes_every_line_but_the_request_log(self):
        # (arguments, request-log lines expected for the four requests below)
        cases = [((), 4), (("--request-log", "on"), 4), (("--request-log", "off"), 0),
                 (("--request-log=off",), 0)]
        for args, lines in cases:
            with self.subTest(args=args):
                server = operator_server(*args)
                self.addCleanup(server.close)
                server.start()
                for method, target, body, status in [("GET", "/data", b"", 200),
                                                     ("GET", "/", b"", 404),
                                                     ("POST", "/limit", b'{"limit":3}', 200)]:
                    resp, _ = harness.fetch(method, target, body=body)
                    self.assertEqual(resp.status, status, resp)
                # A failed request: no answer, its stack trace on standard error.
                with harness.Connection() as conn:
                    conn.request("POST", "/limit", body=b'{"limit":0}')
                    self.assertTrue(conn.closed_by_peer(timeout=10.0))
                counted = scrape_values()
                server.send_signal(signal.SIGTERM)
                self.assertEqual(server.wait_exit(timeout=SHUTDOWN_DEADLINE + 5), 0, server.describe())

                self.assertEqual(len(request_log(server)), lines, server.describe())
                out = server.stdout_lines()
                self.assertEqual(out[:2], [OPERATOR_BANNER, harness.BANNER])
                self.assertEqual(len([l for l in out if self.LIMITER_LINE.fullmatch(l)]), 1, out)
                self.assertEqual(len(out), 3 + lines, out)
                err = server.stderr_bytes().decode("utf-8", "replace")
                self.assertIn("http: panic serving 127.0.0.1:", err)
                self.assertIn(SHUTDOWN_STARTED, err)
                # Counted whether logged or not.
                for series, n in [('{code="200",route="data"}', 1), ('{code="404",route="other"}', 1),
                                  ('{code="200",route="limit"}', 1), ('{code="000",route="limit"}', 1)]:
                    self.assertEqual(counted["loadtarget_http_requests_total" + series], n, series)


class CommandLineTest(unittest.TestCase):
    # (arguments, exit status, stream of the line, that stream's first line as a regular
    # expression, texts the stream holds somewhere)
    CASES = [
        (["--version"], 0, "stdout", re.escape("loadtarget 0.4.0"), []),
        (["--help"], 0, "stdout", r".+", ["Usage:", "--addr", "--metrics-addr", "--version"]),
        (["--bogus"], 2, "stderr", re.escape("The following argument was not expected: --bogus"), []),
        (["stray"], 2, "stderr", re.escape("The following argument was not expected: stray"), []),
        (["--addr", "8080"], 2, "stderr",
         re.escape("--addr: address 8080: missing port (HOST:PORT or :PORT)"), []),
        (["--addr", ":99999"], 2, "stderr", r"--addr: address :99999: .+", []),
        (["--addr", "[::1:80"], 2, "stderr", r"--addr: address \[::1:80: .+", []),
        (["--metrics-addr", ""], 2, "stderr", r"--metrics-addr: .+", []),
        (["--metrics-addr"], 2, "stderr", r"--metrics-addr: .+", []),
        (["--addr", ":18080", "--metrics-addr", "127.0.0.1"], 2, "stderr",
         r"--metrics-addr: address 127\.0\.0\.1: .+", []),
        (["--help"], 0, "stdout", r".+", ["--limit N=10", "k replicas admit k times N"]),
    ] + [
        (["--limit", value], 2, "stderr",
         re.escape(f"--limit: '{value}' is not a whole number from 1 to 9223372036854775807"), [])
        for value in ("0", "-1", "x", "1.5", "+4", "1e3", "9223372036854775808", "")
    ] + [
        (["--limit"], 2, "stderr", r"--limit: .+", []),
        (["--help"], 0, "stdout", r".+", ["--request-log on|off=on"]),
        (["--request-log", "x"], 2, "stderr", re.escape("--request-log: x not in {on,off}"), []),
        (["--request-log=OFF"], 2, "stderr", r"--request-log: OFF .+", []),
        (["--request-log"], 2, "stderr", r"--request-log: .+", []),
        # --help and --version answer a line that is otherwise sound; anything else on it is
        # the usage error it would be without them.
        (["--version", "x"], 2, "stderr",
         re.escape("The following argument was not expected: x"), []),
        (["x", "--version"], 2, "stderr",
         re.escape("The following argument was not expected: x"), []),
        (["--help", "x"], 2, "stderr", re.escape("The following argument was not expected: x"), []),
        (["--version", "--bogus"], 2, "stderr",
         re.escape("The following argument was not expected: --bogus"), []),
        (["--version", "--limit", "0"], 2, "stderr", r"--limit: .+", []),
        (["--help", "--limit", "5"], 0, "stdout", r".+", ["Usage:"]),
        (["--help"], 0, "stdout", r".+", ["--memory-budget BYTES=100663296"]),
    ] + [
        (["--memory-budget", value], 2, "stderr",
         re.escape(f"--memory-budget: '{value}' is not a whole number from 4194304 to "
                   "9223372036854775807"), [])
        for value in ("0", "4194303", "x", "1.5e8", "")
    ] + [
        (["--help"], 0, "stdout", r".+", ["--worker-threads N", "one per CPU the process may use"]),
    ] + [
        (["--worker-threads", value], 2, "stderr",
         re.escape(f"--worker-threads: '{value}' is not a whole number from 1 to 1024"), [])
        for value in ("0", "1025", "-2", "x", "")
    ] + [
        (["--help"], 0, "stdout", r".+", ["--random-seed N", "runs repeat their draws"]),
    ] + [
        (["--random-seed", value], 2, "stderr",
         re.escape(f"--random-seed: '{value}' is not a whole number from 0 to "
                   "9223372036854775807"), [])
        for value in ("-1", "x", "1.5", "", "9223372036854775808")
    ]

    def run_binary(self, args):
        """(exit status, stdout, stderr); a process that does not end by itself fails the test."""
        proc = subprocess.Popen(
            [harness.BINARY, *args], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=dict(os.environ, TZ=harness.SERVER_TZ),
        )
        try:
            out, err = proc.communicate(timeout=20)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            out, err = proc.communicate()
            self.fail(f"{args} still ran after 20 s\nstdout: {out!r}\nstderr: {err!r}")
        finally:
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
                proc.wait()
        return proc.returncode, out.decode("utf-8", "replace"), err.decode("utf-8", "replace")

    def test_options_and_their_errors(self):
        for args, status, stream, first_line, texts in self.CASES:
            with self.subTest(args=args):
                for port in (harness.PORT, 18080, OPERATOR_PORT):
                    if harness.port_accepts(port=port):
                        raise RuntimeError(f"port {port} is already taken by another process")
                got_status, out, err = self.run_binary(args)
                streams = {"stdout": out, "stderr": err}
                detail = f"stdout: {out!r}\nstderr: {err!r}"
                self.assertEqual(got_status, status, detail)
                lines = streams[stream].splitlines()
                self.assertTrue(lines, detail)
                self.assertRegex(lines[0], "^(?:" + first_line + ")$")
                for text in texts:
                    self.assertIn(text, streams[stream])
                other = "stderr" if stream == "stdout" else "stdout"
                self.assertEqual(streams[other], "", f"nothing expected on {other}\n{detail}")
                if status == 2:
                    self.assertEqual(lines[1:2], [HELP_HINT], detail)
                for port in (harness.PORT, 18080, OPERATOR_PORT):
                    self.assertFalse(harness.port_accepts(port=port), f"port {port} bound")


class AddressTest(harness.ServerTestCase):
    # (--addr, family, address to connect to, banner, Host header and peer host in the log)
    CASES = [
        ("127.0.0.1:18080", socket.AF_INET, "127.0.0.1", "server listening on 127.0.0.1:18080",
         "127.0.0.1:18080", "127.0.0.1"),
        ("[::1]:18080", socket.AF_INET6, "::1", "server listening on [::1]:18080",
         "[::1]:18080", "[::1]"),
    ]

    def test_service_listens_where_told_and_only_there(self):
        for addr, family, address, banner, host, peer_host in self.CASES:
            with self.subTest(addr):
                if family == socket.AF_INET6 and not harness.ipv6_available():
                    self.skipTest("no IPv6 loopback on this machine")
                with harness.ServerProcess(args=["--addr", addr], port=18080) as server:
                    server.start(wait_listening=False)
                    self.wait_accepting(server, address, family, timeout=10.0)
                    self.assertEqual(server.stdout_lines()[:1], [banner])

                    with harness.Connection(address, family, port=18080) as conn:
                        conn.request("GET", "/data", host=host)
                        resp = conn.read_response()
                        peer = f"{peer_host}:{conn.local_port}"
                    self.assertEqual((resp.status, resp.body), (200, DATA_BODY))
                    server.wait_for(lambda: len(request_log(server)) >= 1)
                    self.assertEqual(
                        [(e.method, e.host, e.uri, e.peer, e.status, e.bytes)
                         for e in request_log(server)],
                        [("GET", host, "/data", peer, 200, len(DATA_BODY))], server.describe())
                    for family_8080, address_8080 in {(socket.AF_INET, "127.0.0.1"), (family, address)}:
                        self.assertFalse(
                            harness.port_accepts(family_8080, address_8080, port=harness.PORT),
                            f"{address_8080} port {harness.PORT} accepts too")

    V4, V6 = socket.AF_INET, socket.AF_INET6
    # (option, address it is given, (family, address) that must accept on its port, (family,
    # address) on the same port that must refuse): a host in the option binds that host alone.
    # All of 127.0.0.0/8 reaches loopback, so 127.0.0.2 finds a listener on every interface.
    ONLY_THERE = [
        ("--addr", "127.0.0.1:18080", (V4, "127.0.0.1"), (V4, "127.0.0.2")),
        ("--addr", "127.0.0.1:18080", (V4, "127.0.0.1"), (V6, "::1")),
        ("--addr", "[::1]:18080", (V6, "::1"), (V4, "127.0.0.1")),
        ("--metrics-addr", "127.0.0.1:18080", (V4, "127.0.0.1"), (V4, "127.0.0.2")),
        ("--metrics-addr", "127.0.0.1:18080", (V4, "127.0.0.1"), (V6, "::1")),
        ("--metrics-addr", "[::1]:18080", (V6, "::1"), (V4, "127.0.0.1")),
    ]

    def test_a_host_binds_that_host_alone(self):
        for option, value, (family, address), (refused_family, refused) in self.ONLY_THERE:
            with self.subTest(option=option, value=value, refused=refused):
                if self.V6 in (family, refused_family) and not harness.ipv6_available():
                    self.skipTest("no IPv6 loopback on this machine")
                with harness.ServerProcess(args=[option, value], port=18080) as server:
                    server.start(wait_listening=False)
                    self.wait_accepting(server, address, family, timeout=10.0)
                    if option == "--metrics-addr":
                        with harness.Connection(address, family, port=18080) as conn:
                            conn.request("GET", "/healthz", host=value)
                            self.assertEqual(conn.read_response().status, 200)
                        # The service itself listens on every interface as ever.
                        self.assertTrue(server.wait_for(lambda: harness.port_accepts()))
                    self.assertFalse(
                        harness.port_accepts(refused_family, refused, port=18080),
                        f"{refused} port 18080 accepts too\n{server.describe()}")

    def test_port_zero_banners_name_the_ports_bound(self):
        # The system picks the ports; the banners say which, and those are where it answers.
        for addr, host in (("127.0.0.1:0", "127.0.0.1"), (":0", "")):
            with self.subTest(addr), harness.ServerProcess(
                    args=["--addr", addr, "--metrics-addr", addr]) as server:
                server.start(wait_listening=False, check_port_free=False)
                server.wait_for(lambda: len(server.stdout_lines()) >= 2, timeout=10.0)
                lines = server.stdout_lines()[:2]
                patterns = (f"metrics listening on {re.escape(host)}:([0-9]+)",
                            f"server listening on {re.escape(host)}:([0-9]+)")
                matches = [re.fullmatch(p, line) for p, line in zip(patterns, lines)]
                self.assertTrue(len(lines) == 2 and all(matches), server.describe())
                metrics_port, service_port = (int(m.group(1)) for m in matches)
                self.assertNotIn(0, (metrics_port, service_port))
                with harness.Connection(port=metrics_port) as conn:
                    conn.request("GET", "/healthz")
                    self.assertEqual(conn.read_response().status, 200)
                with harness.Connection(port=service_port) as conn:
                    conn.request("GET", "/")
                    self.assertEqual(conn.read_response().status, 404)

    def wait_accepting(self, server, address, family, timeout):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if server.proc.poll() is not None:
                raise AssertionError(f"server exited with {server.proc.returncode}\n{server.describe()}")
            if harness.port_accepts(family, address, timeout=0.2, port=18080):
                return
            time.sleep(0.05)
        raise AssertionError(f"[{address}]:18080 did not accept within {timeout} s\n{server.describe()}")


class OperatorBindFailureTest(harness.ServerTestCase):
    def test_taken_operator_address_stops_the_start(self):
        with socket.socket() as holder:
            holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            holder.bind(("127.0.0.1", OPERATOR_PORT))
            holder.listen()
            server = operator_server()
            self.addCleanup(server.close)
            server.start(wait_listening=False)
            # Watched for as long as the process lives: the service must take no work at all.
            service_accepted = False
            deadline = time.monotonic() + 10.0
            while server.proc.poll() is None and time.monotonic() < deadline:
                service_accepted |= harness.port_accepts(timeout=0.2)
            status = server.wait_exit(timeout=0)
        self.assertEqual(status, 1, server.describe())
        self.assertFalse(service_accepted or harness.port_accepts(), "the service port was bound")
        self.assertStderrMessages(server, [OPERATOR_TAKEN])
        self.assertEqual(
            [line for line in server.stdout_lines() if line.startswith("server listening")], [],
            server.describe())


if __name__ == "__main__":
    harness.main()
