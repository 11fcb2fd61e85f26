"""The dashboard and the rules against the real service and a real Prometheus: Prometheus loads
deploy/prometheus/loadtarget.rules.yml and scrapes the operator listener every second while
closed-loop clients load the service below the limit, above it, and in the collapse region, and
then the service stops. Every query of deploy/grafana/loadtarget.json and every rule's
expression, read from the shipped files, is evaluated through Prometheus's HTTP API: each
returns data, and the 500 fraction, the 200 rate and the p99 of 200s agree with what the
clients received; each alert's expression is empty while nothing is wrong and returns the
replica while its condition holds. Then, at the README's quick-start load (15 closed-loop
clients on limit 10) and at twice the limit, each on a fresh service and Prometheus: the
recorded p50 and p99 of 200s, and the README's example query for the p99, are within 5 % of the
same quantile of the 200s' durations in the request log.
"""

import json
import math
import os
import re
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import harness

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RULES = os.path.join(ROOT, "deploy", "prometheus", "loadtarget.rules.yml")
DASHBOARD = os.path.join(ROOT, "deploy", "grafana", "loadtarget.json")

OPERATOR_ADDR = "127.0.0.1:19100"
PROMETHEUS_PORT = 19090
PROMETHEUS_URL = f"http://127.0.0.1:{PROMETHEUS_PORT}"
JOB = "loadtarget"
WINDOW = 60.0  # seconds: every rule's rates and averages look back one minute ([1m])

LIMIT = harness.START_LIMIT
# (name, closed-loop clients, seconds): below the limit, above it (and below twice it, where
# the model holds).
PHASES = [("below the limit", LIMIT // 2, 8.0), ("above the limit", LIMIT + LIMIT // 2, 16.0)]
COLLAPSE_CLIENTS = 6 * LIMIT  # far past twice the limit
QUIET = 3.0  # seconds without load before the figures are read: two scrapes and evaluations

# Bucket bounds of loadtarget_http_request_duration_seconds (README, "Metrics").
DURATION_BUCKETS = [0.005, 0.01, 0.025, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3, 0.35, 0.4, 0.45, 0.5,
                    0.525, 0.55, 0.575, 0.6, 0.625, 0.65, 0.675, 0.7, 0.725, 0.75, 0.775, 0.8,
                    1.0, 5.0, 30.0]
# What a client's latency adds to the server's duration of the same request (writing the answer,
# the way back over loopback, a Python thread's turn), at most; generous for the sanitizer
# builds.
CLIENT_OVERHEAD = 0.03
# The 200 rate: the counts are the clients' own, but rate() extrapolates to the end of its window
# by up to one scrape interval past the last sample (1 s against about 30 s sampled here).
RATE_TOLERANCE = 0.06
# The 500 fraction: a ratio of two series of the same scrapes, both at 0 before the first
# request, so the extrapolations cancel and only the float division is left.
FRACTION_TOLERANCE = 0.005
# The latency quantiles of 200s against the request log's (README, "Dashboard and rules"): the
# quick-start load and twice the limit, each alone in the rules' window, long enough for some
# 1,600 200s (the p99 then rests on the slowest 16).
QUANTILE_LOADS = [LIMIT + LIMIT // 2, 2 * LIMIT]
QUANTILE_LOAD_SECONDS = 40.0
QUANTILE_TOLERANCE = 0.05  # relative
# The README's example query for the p99 of 200s, read from its "Metrics" section.
README = os.path.join(ROOT, "README.md")
README_P99_RE = re.compile(r"`(histogram_quantile\(0\.99, [^`]*)`")

NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))

try:
    import yaml
except ImportError:  # reported as a missing tool, which fails under CI=true
    yaml = None


def shipped_queries():
    """[(where, expression)] of every dashboard query and every rule."""
    with open(DASHBOARD) as f:
        dash = json.load(f)
    with open(RULES) as f:
        groups = yaml.safe_load(f)["groups"]
    panels = [(f"panel {p['title']!r} {t['refId']}", t["expr"])
              for p in dash["panels"] for t in p["targets"]]
    records = [(rule["record"], rule["expr"]) for g in groups for rule in g["rules"]
               if "record" in rule]
    alerts = [(rule["alert"], rule["expr"]) for g in groups for rule in g["rules"]
              if "alert" in rule]
    return panels, records, alerts


class Prometheus:
    """Prometheus with the shipped rules, scraping the operator listener and evaluating every
    second, its data in a temporary directory."""

    def __init__(self, workdir):
        self.dir = workdir
        self.log_path = os.path.join(workdir, "prometheus.log")
        self.proc = None

    def start(self):
        if harness.port_accepts(port=PROMETHEUS_PORT):
            raise RuntimeError(f"port {PROMETHEUS_PORT} is already taken by another process")
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                    f"rule_files:\n  - {RULES}\n"
                    f"scrape_configs:\n  - job_name: {JOB}\n    static_configs:\n"
                    f"      - targets: ['{OPERATOR_ADDR}']\n")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                ["prometheus", f"--config.file={config}",
                 f"--storage.tsdb.path={os.path.join(self.dir, 'data')}",
                 f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"],
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(f"prometheus exited with {self.proc.returncode}\n{self.log()}")
            try:
                with NO_PROXY.open(PROMETHEUS_URL + "/-/ready", timeout=5) as resp:
                    if resp.status == 200:
                        return self
            except OSError:
                pass
            time.sleep(0.2)
        raise AssertionError(f"prometheus not ready within 60 s\n{self.log()}")

    def log(self, limit=4000):
        with open(self.log_path, "rb") as f:
            return f.read()[-limit:].decode("utf-8", "replace")

    def query(self, expr):
        """[(labels without __name__, value)] of an instant query now; an error fails."""
        url = PROMETHEUS_URL + "/api/v1/query?" + urllib.parse.urlencode({"query": expr})
        try:
            with NO_PROXY.open(url, timeout=10) as resp:
                answer = json.load(resp)
        except urllib.error.HTTPError as e:
            raise AssertionError(f"query failed: {expr}\n{e.read().decode(errors='replace')}")
        if answer.get("status") != "success" or answer["data"]["resultType"] != "vector":
            raise AssertionError(f"query failed: {expr}\n{answer}")
        return [({k: v for k, v in s["metric"].items() if k != "__name__"}, float(s["value"][1]))
                for s in answer["data"]["result"]]

    def value(self, expr):
        """The single value of expr; anything else fails."""
        result = self.query(expr)
        if len(result) != 1:
            raise AssertionError(f"{expr}: {len(result)} series, one expected: {result}")
        return result[0][1]

    def wait_for(self, expr, timeout):
        """Polls expr until it returns data; returns the result, or [] after timeout s."""
        deadline = time.monotonic() + timeout
        while True:
            result = self.query(expr)
            if result or time.monotonic() > deadline:
                return result
            time.sleep(0.25)

    def stop(self):
        harness.stop_process(self.proc)


class Clients:
    """Closed-loop clients: each sends GET /data on its keep-alive connection the moment it has
    an answer. Every answer is kept as (status, latency in seconds)."""

    def __init__(self, count):
        self.count = count
        self.answers = []
        self.errors = []
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.threads = [threading.Thread(target=self.client, daemon=True) for _ in range(count)]

    def client(self):
        mine = []
        try:
            with harness.Connection(timeout=40) as conn:
                while not self.stopping.is_set():
                    sent = time.monotonic()
                    conn.request("GET", "/data")
                    resp = conn.read_response()
                    mine.append((resp.status, time.monotonic() - sent))
        except Exception as e:  # reported by run()
            with self.lock:
                self.errors.append(repr(e))
        with self.lock:
            self.answers += mine

    def run(self, seconds):
        for t in self.threads:
            t.start()
        time.sleep(seconds)
        self.stopping.set()
        for t in self.threads:
            t.join(40)
        if self.errors or any(t.is_alive() for t in self.threads):
            raise AssertionError(f"clients failed: {self.errors[:5]}")
        return self.answers


def nearest_rank(values, q):
    ordered = sorted(values)
    return ordered[max(0, math.ceil(len(ordered) * q) - 1)] if ordered else None


def bucket_quantile(q, durations):
    """What histogram_quantile gives for durations in the service's buckets: the bucket where
    the rank q * n falls, and a straight line within it (from 0 below the first bound)."""
    bounds = DURATION_BUCKETS
    counts = [sum(1 for d in durations if d <= b) for b in bounds]
    rank = q * len(durations)
    lower, below = 0.0, 0
    for upper, cumulative in zip(bounds, counts):
        if cumulative >= rank:
            return lower + (upper - lower) * (rank - below) / (cumulative - below)
        lower, below = upper, cumulative
    return bounds[-1]  # in the +Inf bucket: the highest finite bound


def readme_p99_query():
    """The README's example query for the 99th percentile of the 200s' latency."""
    with open(README) as f:
        text = f.read()
    metrics = text[text.index("\n### Metrics\n"):text.index("\n### Dashboard and rules\n")]
    queries = README_P99_RE.findall(metrics)
    if len(queries) != 1:
        raise AssertionError(f"one p99 query expected in the README's Metrics: {queries}")
    return queries[0]


@harness.require_tool("prometheus")
@unittest.skipIf(yaml is None, "python3-yaml is not installed")
class DashboardAndRulesTest(harness.ServerTestCase):
    def start_service_and_prometheus(self):
        """A fresh service with its operator listener and a fresh Prometheus scraping it; returns
        them with a function that describes both for a failure, once the first scrape is in."""
        server = harness.ServerProcess(args=("--metrics-addr", OPERATOR_ADDR))
        self.addCleanup(server.close)
        server.start()
        work = tempfile.TemporaryDirectory(prefix="api-e2e-rules-")
        self.addCleanup(work.cleanup)
        prometheus = Prometheus(work.name)
        self.addCleanup(prometheus.stop)
        prometheus.start()
        self.assertTrue(prometheus.wait_for(f'loadtarget_build_info{{job="{JOB}"}} == 1', 30),
                        f"no scrape of the service\n{prometheus.log()}")
        detail = lambda: f"\n{server.describe()}\n--- prometheus ---\n{prometheus.log()}"  # noqa: E731
        return server, prometheus, detail

    def test_latency_quantiles_of_200s_agree_with_the_request_log(self):
        readme_p99 = readme_p99_query()
        job = f'{{job="{JOB}"}}'
        for clients in QUANTILE_LOADS:
            with self.subTest(clients=clients, limit=LIMIT):
                server, prometheus, detail = self.start_service_and_prometheus()
                scraped = time.monotonic()  # the first scrape, every bucket at 0, is in
                self.assertTrue(Clients(clients).run(QUANTILE_LOAD_SECONDS))
                time.sleep(QUIET)
                # The same answers on both sides: every one counted between the first scrape and
                # the last, all inside the rules' window.
                self.assertLess(time.monotonic() - scraped, WINDOW - 5,
                                "the load outlasted the rules' window")
                durations = [e.duration for e in server.log_entries()
                             if e.status == 200 and e.uri == "/data"]
                self.assertGreater(len(durations), 20 * QUANTILE_LOAD_SECONDS, detail())
                figures = [
                    ("p50", "recorded", 0.5,
                     f"job:loadtarget_data_200_duration_seconds:p50_rate1m{job}"),
                    ("p99", "recorded", 0.99,
                     f"job:loadtarget_data_200_duration_seconds:p99_rate1m{job}"),
                    ("p99", "README's query", 0.99, readme_p99),
                ]
                report = []
                for name, source, q, expr in figures:
                    logged = nearest_rank(durations, q)
                    got = prometheus.value(expr)
                    report.append(f"{name} {source} {got * 1000:.1f} ms (log {logged * 1000:.1f})")
                    with self.subTest(name, source=source):
                        self.assertLessEqual(
                            abs(got / logged - 1), QUANTILE_TOLERANCE,
                            f"{name} of 200s at {clients} clients on limit {LIMIT}: {source} "
                            f"{got:.4f} s, the request log's {logged:.4f} s over {len(durations)} "
                            f"200s ({expr}){detail()}")
                print(f"\n{clients} clients, {len(durations)} 200s: " + "; ".join(report))
                server.close()
                prometheus.stop()

    def test_every_query_against_a_known_load(self):
        panels, records, alerts = shipped_queries()
        server, prometheus, detail = self.start_service_and_prometheus()
        started = time.monotonic()

        answers = []
        for name, count, seconds in PHASES:
            got = Clients(count).run(seconds)
            self.assertTrue(got, name)
            answers += got
        time.sleep(QUIET)
        self.assertLess(time.monotonic() - started, WINDOW - 5,
                        "the load outlasted the rules' window; the figures would miss its start")

        # Every query and every recording rule returns data, and so does every recorded series.
        for where, expr in panels + records:
            with self.subTest(where):
                self.assertTrue(prometheus.query(expr), f"{where}: no data for {expr}{detail()}")
        for name, _ in records:
            with self.subTest(recorded=name):
                self.assertTrue(prometheus.query(name), f"{name} not recorded{detail()}")
        # Nothing is wrong yet: no alert's expression returns anything.
        for name, expr in alerts:
            with self.subTest(quiet=name):
                self.assertEqual(prometheus.query(expr), [], f"{name} while quiet{detail()}")

        # The figures against what the clients received. Every answer lies inside the window,
        # which began before the service did.
        statuses = [s for s, _ in answers]
        self.assertLessEqual(set(statuses), {200, 500})
        ok, failed = statuses.count(200), statuses.count(500)
        self.assertGreater(failed, 0, "no 500 above the limit")
        job = f'{{job="{JOB}"}}'
        fraction = prometheus.value(f"job:loadtarget_data_500:ratio_rate1m{job}")
        self.assertAlmostEqual(fraction, failed / (ok + failed), delta=FRACTION_TOLERANCE,
                               msg=f"{ok} 200s and {failed} 500s received")
        self.assertAlmostEqual(
            prometheus.value(f"instance:loadtarget_data_500:ratio_rate1m{job}"), fraction,
            delta=1e-9)
        rate_200 = prometheus.value(f'job_code:loadtarget_data_answers:rate1m{{job="{JOB}",code="200"}}')
        self.assertAlmostEqual(rate_200, ok / WINDOW, delta=RATE_TOLERANCE * ok / WINDOW,
                               msg=f"{ok} 200s received in the window")
        rate_500 = prometheus.value(f'job_code:loadtarget_data_answers:rate1m{{job="{JOB}",code="500"}}')
        self.assertAlmostEqual(rate_500, failed / WINDOW, delta=RATE_TOLERANCE * failed / WINDOW)
        # histogram_quantile knows only how many fall in each bucket and draws a straight line
        # within it. What it gives for the server's durations lies between what it gives for the
        # clients' latencies and for those latencies less the most a client adds to the server's
        # time. (How close it comes to the log's own quantile: the test below.)
        latencies = [t for s, t in answers if s == 200]
        client_p99 = nearest_rank(latencies, 0.99)
        p99 = prometheus.value(f"job:loadtarget_data_200_duration_seconds:p99_rate1m{job}")
        low = bucket_quantile(0.99, [t - CLIENT_OVERHEAD for t in latencies])
        high = bucket_quantile(0.99, latencies)
        self.assertTrue(low - 1e-9 <= p99 <= high + 1e-9,
                        f"p99 of 200s {p99:.3f} s; from the clients' latencies {low:.3f} to "
                        f"{high:.3f} s (their own p99 {client_p99:.3f} s)")
        p50 = prometheus.value(f"job:loadtarget_data_200_duration_seconds:p50_rate1m{job}")
        self.assertLess(p50, p99)
        model = prometheus.value(f"job:loadtarget_model_500:ratio{job}")
        self.assertTrue(0 <= model <= 1, model)
        print(f"\n{ok} 200s, {failed} 500s received; 500 fraction {fraction:.4f} (clients "
              f"{failed / (ok + failed):.4f}), 200/s {rate_200:.2f} (clients {ok / WINDOW:.2f}), "
              f"p99 of 200s {p99:.3f} s (clients' buckets {low:.3f}-{high:.3f}, their p99 "
              f"{client_p99:.3f} s), p50 {p50:.3f} s, "
              f"model {model:.3f}")

        # The collapse region: far more clients than twice the limit keep the line above it.
        collapse = Clients(COLLAPSE_CLIENTS)
        loader = threading.Thread(target=collapse.run, args=(10.0,), daemon=True)
        loader.start()
        try:
            for name, expr in alerts:
                if "Collapse" in name:
                    with self.subTest(collapse=name):
                        self.assertTrue(prometheus.wait_for(expr, 8.0),
                                        f"{name}: nothing in the collapse region{detail()}")
            # Prometheus evaluates the alert itself: pending, before its minute is out.
            self.assertTrue(prometheus.wait_for(
                'ALERTS{alertname="LoadtargetReplicaInCollapse",alertstate="pending"}', 5.0),
                detail())
        finally:
            loader.join(60)
        self.assertFalse(loader.is_alive())
        self.assertTrue(collapse.answers, "no answers in the collapse region")

        # A replica that stops answering scrapes.
        self.assertEqual(server.stop(), 0, server.describe())
        down = [expr for name, expr in alerts if name == "LoadtargetReplicaDown"]
        self.assertEqual(len(down), 1)
        result = prometheus.wait_for(down[0], 10.0)
        self.assertEqual([labels.get("instance") for labels, _ in result], [OPERATOR_ADDR],
                         detail())
        self.assertTrue(prometheus.wait_for(
            'ALERTS{alertname="LoadtargetReplicaDown",alertstate="pending"}', 5.0), detail())


if __name__ == "__main__":
    harness.main()
