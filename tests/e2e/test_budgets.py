"""What hostile or careless clients cannot take from a replica: its memory (many unfinished heads
or bodies, each within its own limit, or any one shape of client holding the budget from the
well-behaved ones), its probes (a flood of pipelined scrapes, or of the service's port), and the
descriptors one port needs while the other is flooded; and /readyz saying when the budget leaves
the replica unable to serve.

Each attack runs against the real binary with the operator listener on, in this test's own
network namespace, bounded in connections and time.
"""

import collections
import multiprocessing
import os
import re
import resource
import select
import selectors
import shutil
import socket
import time
import types

import harness

OPERATOR_PORT = 19100
OPERATOR_ADDR = f"127.0.0.1:{OPERATOR_PORT}"
MIB = 1 << 20
# The sanitizer the binary was built with, if any (tests/e2e/CMakeLists.txt): its shadow memory
# and allocator make the process's RSS say nothing about the service's own memory.
SANITIZER = os.environ.get("API_SANITIZER", "")

# The largest head and body the service reads (README: 1 MiB each), less a little.
UNFINISHED_HEAD = 1_048_000
UNFINISHED_BODY = 1_048_000
# The budget the memory test gives the process, and the share of it a large request may use.
BUDGET = 16 * MIB
LARGE_SHARE = BUDGET - BUDGET // 8
# What the process may grow beyond its budget while the budget is full: the allocator's arenas,
# the attackers' connections themselves and the answers in flight.
RSS_SLACK = 16 * MIB

# Descriptors the service's port leaves for the process's own files (README).
OWN_FILES_RESERVE = 64
PROBE_P99 = 0.100  # seconds: /healthz and /readyz during a flood
PROBE_EVERY = 0.02
# What a probe may take on the operator port whatever holds its other connections (README).
PROBE_TIMEOUT = 1.0


def operator_server(*args, **kwargs):
    return harness.ServerProcess(args=("--metrics-addr", OPERATOR_ADDR, *args), **kwargs)


def rss_bytes(server):
    kib = server.status_field("VmRSS")
    return None if kib is None else kib * 1024


def get(path, port=harness.PORT, timeout=5.0):
    """One GET on a new connection: (status, body, seconds taken)."""
    host = OPERATOR_ADDR if port == OPERATOR_PORT else harness.HOST_HEADER
    started = time.monotonic()
    with harness.Connection(port=port, timeout=timeout) as conn:
        conn.request("GET", path, host=host, headers=[("Connection", "close")])
        resp = conn.read_response()
    return resp.status, resp.body, time.monotonic() - started


def metric(text, name):
    """The value of an unlabelled series in an exposition, or None."""
    m = re.search(r"^" + re.escape(name) + r" (\S+)$", text, re.MULTILINE)
    return float(m.group(1)) if m else None


def send_unfinished(data, piece=64 * 1024, timeout=10.0):
    """Sends data on a new connection piece by piece without ever finishing the request. Returns
    (socket or None, what the server did): "held" when it took everything and still waits,
    the status line it answered with, or "closed"."""
    sock = socket.create_connection(("127.0.0.1", harness.PORT), timeout=timeout)
    try:
        for start in range(0, len(data), piece):
            sock.sendall(data[start:start + piece])
            # An answer before the request is finished is a refusal: read it before the server's
            # close resets the connection and loses it.
            sock.setblocking(False)
            try:
                got = sock.recv(4096)
            except BlockingIOError:
                got = None
            finally:
                sock.setblocking(True)
                sock.settimeout(timeout)
            if got is not None:
                sock.close()
                return None, got.split(b"\r\n", 1)[0].decode("latin-1") if got else "closed"
    except (BrokenPipeError, ConnectionResetError):
        sock.close()
        return None, "closed"
    # A refusal of the last piece may still be on its way.
    readable, _, _ = select.select([sock], [], [], 0.2)
    if readable:
        try:
            got = sock.recv(4096)
        except ConnectionResetError:
            got = b""
        sock.close()
        return None, got.split(b"\r\n", 1)[0].decode("latin-1") if got else "closed"
    return sock, "held"


class MemoryBudgetTest(harness.ServerTestCase):
    """Unfinished requests hold at most the budget together; beyond it a connection is refused
    with 503 and closed, and small requests and probes go on being answered."""

    # name, what each attacking connection sends (never the whole request)
    CASES = [
        ("heads", b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + b"p" * UNFINISHED_HEAD),
        ("bodies", b"POST /limit HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n"
         % (UNFINISHED_BODY + 575) + b"{" * UNFINISHED_BODY),
    ]
    ATTACKERS = 40  # each holding about 1 MiB: more than twice the budget

    def test_unfinished_requests_stay_within_the_budget(self):
        for name, data in self.CASES:
            with self.subTest(name):
                env = {"ASAN_OPTIONS": "quarantine_size_mb=0:detect_leaks=0"} if SANITIZER else {}
                with operator_server("--memory-budget", str(BUDGET), env_extra=env) as server:
                    server.start()
                    self.run_attack(server, data)

    def run_attack(self, server, data):
        for _ in range(20):  # every worker thread touched once, before the baseline
            self.assertEqual(get("/")[0], 404)
        baseline = rss_bytes(server)
        held, outcomes, peak = [], [], baseline
        try:
            for _ in range(self.ATTACKERS):
                sock, outcome = send_unfinished(data)
                outcomes.append(outcome)
                if sock:
                    held.append(sock)
                peak = max(peak, rss_bytes(server) or 0)
            # Still answering: a small request on the service's port, and the probes.
            status, _, took = get("/")
            self.assertEqual(status, 404, server.describe())
            for path in ("/healthz", "/readyz"):
                self.assertEqual(get(path, port=OPERATOR_PORT)[0], 200)
            time.sleep(0.5)
            peak = max(peak, rss_bytes(server) or 0)
        finally:
            for sock in held:
                sock.close()
        self.assertIsNone(server.proc.poll(), server.describe())
        refused = [o for o in outcomes if o != "held"]
        detail = f"outcomes {outcomes}\n{server.describe(limit=1500)}"
        # Each held connection keeps at least what it sent; a large one may fill LARGE_SHARE.
        self.assertLessEqual(len(held), LARGE_SHARE // len(data) + 1, detail)
        self.assertGreaterEqual(len(refused), self.ATTACKERS - LARGE_SHARE // len(data) - 1,
                                detail)
        self.assertIn("HTTP/1.1 503 Service Unavailable", refused, detail)
        self.assertTrue(set(refused) <= {"HTTP/1.1 503 Service Unavailable", "closed"}, detail)
        print(f"{len(held)} held, {len(refused)} refused; RSS {baseline / MIB:.1f} MiB before, "
              f"peak {peak / MIB:.1f} MiB")
        if SANITIZER != "thread":
            # TSan's shadow takes several times the memory it watches: RSS says nothing there.
            self.assertLess(peak - baseline, BUDGET + RSS_SLACK, detail)
        # The refusals are counted, and the budget comes back once the attackers have gone.
        with harness.Connection(port=OPERATOR_PORT) as conn:
            conn.request("GET", "/metrics", host=OPERATOR_ADDR)
            text = conn.read_response().body.decode()
        self.assertIn('loadtarget_http_refused_total{code="503"}', text)
        def held_again():
            sock, outcome = send_unfinished(data)
            if sock:
                sock.close()
            return outcome == "held"

        self.assertTrue(server.wait_for(held_again, timeout=10),
                        "a large request is still refused after the attackers went")


class DefaultBudgetTest(harness.ServerTestCase):
    """Started without arguments, the service's port holds unfinished requests up to the default
    budget the README states, 96 MiB: seven eighths of it for large ones, the rest refused."""

    DEFAULT_BUDGET = 96 * MIB
    ATTACKERS = 100  # each holding about 1 MiB: more than the default budget's seven eighths

    def test_default_budget_is_96_mib(self):
        data = MemoryBudgetTest.CASES[0][1]
        share = self.DEFAULT_BUDGET - self.DEFAULT_BUDGET // 8
        server = self.start_server()
        most = share // len(data) + 1
        socks = []
        try:
            socks = open_attackers(self.ATTACKERS, data)
            # The refusals come as the service reads what was sent: a busy machine may take a
            # while to read 100 MiB.
            outcomes = ["held"] * len(socks)
            deadline = time.monotonic() + 20.0
            while True:
                for i, sock in enumerate(socks):
                    if outcomes[i] == "held":
                        outcomes[i] = attacker_outcomes([sock])[0]
                if outcomes.count("held") <= most or time.monotonic() > deadline:
                    break
                time.sleep(0.2)
            status, _, _ = get("/")
        finally:
            for sock in socks:
                sock.close()
        held = [o for o in outcomes if o == "held"]
        detail = f"{len(held)} held; outcomes {collections.Counter(outcomes)}\n" \
                 f"{server.describe(limit=1500)}"
        self.assertEqual(status, 404, detail)
        # What each held request costs beyond the bytes it sent leaves room for a few fewer.
        self.assertLessEqual(len(held), most, detail)
        self.assertGreaterEqual(len(held), share // len(data) - 4, detail)
        self.assertTrue(set(outcomes) <= {"held", "HTTP/1.1 503 Service Unavailable", "closed"},
                        detail)


def exchange(method, path, body=b"", timeout=10.0):
    """One well-behaved request on a new connection, as a browser-like client sends it: (status,
    body)."""
    with harness.Connection(timeout=timeout) as conn:
        headers = [("User-Agent", "good"), ("Accept", "*/*"), ("Connection", "close")]
        if body:
            headers.append(("Content-Type", "application/json"))
        conn.request(method, path, headers=headers, body=body)
        resp = conn.read_response()
    return resp.status, resp.body


def scrape():
    with harness.Connection(port=OPERATOR_PORT) as conn:
        conn.request("GET", "/metrics", host=OPERATOR_ADDR)
        return conn.read_response().body.decode()


def refused_503(text):
    m = re.search(r'^loadtarget_http_refused_total\{code="503"\} (\S+)$', text, re.MULTILINE)
    return float(m.group(1)) if m else None


def open_attackers(count, data):
    """count connections that each send data (never a whole request) and then wait."""
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", harness.PORT))
        socks.append(s)
    pending = {s: 0 for s in socks} if data else {}
    by_fd = {s.fileno(): s for s in pending}
    poller = select.poll()
    for s in pending:
        poller.register(s, select.POLLOUT)
    deadline = time.monotonic() + 30
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(500):
            s = by_fd[fd]
            if s not in pending:
                continue
            try:
                pending[s] += s.send(data[pending[s]:])
            except BlockingIOError:
                continue
            except OSError:
                pending[s] = len(data)  # refused already: seen below
            if pending[s] >= len(data):
                del pending[s]
                poller.unregister(s)
    return socks


def attacker_outcomes(socks):
    """What each attacker has had from the service: "held" (nothing yet), the status line it was
    answered with, or "closed"."""
    out = []
    for s in socks:
        try:
            got = s.recv(4096)
        except BlockingIOError:
            out.append("held")
            continue
        except OSError:
            got = b""
        out.append(got.split(b"\r\n", 1)[0].decode("latin-1") if got else "closed")
    return out


def head_of(size):
    start = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: "
    return start + b"p" * (size - len(start))


class ClientShapesTest(harness.ServerTestCase):
    """No shape of unfinished request fills the budget for well-behaved clients (README,
    "Security"): idle connections cost it nothing, and when a small request does not fit, the
    requests that have waited longest for more of their input are shed (503 and close). Each shape
    fills a small budget more than once over; GET /data, GET / and POST /limit keep their normal
    answers and /readyz says 200 throughout."""

    SMALL_BUDGET = 4 * MIB
    # name, budget, what each attacker sends, attackers. A first read takes a buffer of 512 bytes;
    # one byte more than 32 KiB doubles it to 64 KiB, which counts as a small share.
    CASES = [
        ("unfinished heads of 32 KiB + 1", SMALL_BUDGET, head_of(32 * 1024 + 1),
         SMALL_BUDGET // (64 * 1024) * 3 // 2),
        ("idle connections", SMALL_BUDGET, b"", 8300),
        ("one byte each", SMALL_BUDGET, b"G", 8300),
        ("unfinished heads of 1,048,000 bytes", BUDGET, head_of(UNFINISHED_HEAD), 40),
    ]
    ROUNDS = 3

    def test_well_behaved_clients_are_served_whatever_the_shape(self):
        limit = harness.raise_nofile_limit()
        for name, budget, data, attackers in self.CASES:
            with self.subTest(name):
                # Both ends of every attacker's connection, here and in the service, with room for
                # the service's own reserve (README, "Descriptors").
                if limit < attackers + 2 * OWN_FILES_RESERVE + 1024 + 100:
                    self.skipTest(f"{attackers} connections need a descriptor limit above {limit}")
                env = {"ASAN_OPTIONS": "quarantine_size_mb=0:detect_leaks=0"} if SANITIZER else {}
                with operator_server("--memory-budget", str(budget), env_extra=env) as server:
                    server.start()
                    self.run_shape(server, data, attackers)

    def run_shape(self, server, data, attackers):
        refused_before = refused_503(scrape())
        socks = open_attackers(attackers, data)
        try:
            self.assertTrue(server.wait_for(
                lambda: metric(scrape(), "loadtarget_http_connections_accepted_total") >= attackers,
                timeout=30), server.describe())
            time.sleep(0.5)  # every attacker's bytes read
            for _ in range(self.ROUNDS):
                self.assertEqual(exchange("GET", "/data"), (200, harness.DATA_BODY))
                self.assertEqual(exchange("GET", "/")[0], 404)
                self.assertEqual(exchange("POST", "/limit", b'{"limit":10}')[0], 200)
                self.assertEqual(get("/readyz", port=OPERATOR_PORT)[:2], (200, b"ok\n"))
            time.sleep(0.5)  # the last ones shed have had their answer
            outcomes = attacker_outcomes(socks)
        finally:
            for s in socks:
                s.close()
        self.assertIsNone(server.proc.poll(), server.describe())
        answered = [o for o in outcomes if o != "held"]
        print(f"{len(answered)} of {attackers} attackers shed or refused")
        self.assertTrue(set(answered) <= {"HTTP/1.1 503 Service Unavailable"},
                        f"{collections.Counter(outcomes)}\n{server.describe(limit=1500)}")
        # Each one shed or refused is counted with the refusals.
        self.assertGreaterEqual(refused_503(scrape()) - refused_before, len(answered))


def closed_loop_flood(request, connections, seconds, statuses):
    """Runs in a process of its own: connections that each send request, read its answer and send
    it again for seconds, opening a new connection for each one the service closes. statuses (a
    shared array of 600 counters) ends as the count of each status answered."""
    sel = selectors.DefaultSelector()

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", harness.PORT))
        sel.register(s, selectors.EVENT_WRITE, [b""])

    for _ in range(connections):
        open_one()
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for key, events in sel.select(timeout=0.1):
            s, st = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE:
                    s.sendall(request)
                    sel.modify(s, selectors.EVENT_READ, st)
                    continue
                data = s.recv(65536)
            except OSError:
                data = b""
            if data:
                st[0] += data
                head, sep, rest = st[0].partition(b"\r\n\r\n")
                length = re.search(rb"(?i)content-length: (\d+)", head) if sep else None
                if not length or len(rest) < int(length.group(1)):
                    continue
                statuses[int(head.split(b" ", 2)[1])] += 1
                st[0] = b""
                if b"close" not in head.lower():
                    sel.modify(s, selectors.EVENT_WRITE, st)
                    continue
            sel.unregister(s)
            s.close()
            open_one()
    for key in list(sel.get_map().values()):
        key.fileobj.close()


class ReadinessTest(harness.ServerTestCase):
    """/readyz says when the replica cannot serve (README, "Security"): requests in their handlers,
    which are never shed, fill a small budget, and it answers 503 `memory budget full`; once they
    are answered, 200 `ok` again."""

    BUDGET = 4 * MIB
    # GET /data requests sleeping in their handlers (the limit far above them, so none waits for
    # a token): each holds its head and what its request keeps, about 2.3 KiB, several times the
    # budget together.
    CONNECTIONS = 4000
    SECONDS = 6.0

    def test_readyz_says_when_requests_being_served_fill_the_budget(self):
        harness.raise_nofile_limit()
        with operator_server("--memory-budget", str(self.BUDGET), "--limit", "100000",
                             "--request-log", "off") as server:
            server.start()
            self.assertEqual(get("/readyz", port=OPERATOR_PORT)[:2], (200, b"ok\n"))
            statuses = multiprocessing.Array("q", 600)
            request = f"GET /data HTTP/1.1\r\nHost: {harness.HOST_HEADER}\r\n\r\n".encode()
            flood = multiprocessing.get_context("fork").Process(
                target=closed_loop_flood, args=(request, self.CONNECTIONS, self.SECONDS, statuses))
            flood.start()
            probes = []
            try:
                deadline = time.monotonic() + self.SECONDS - 0.5
                while time.monotonic() < deadline:
                    probes.append(get("/readyz", port=OPERATOR_PORT)[:2])
                    time.sleep(PROBE_EVERY)
            finally:
                flood.join(self.SECONDS + 30)
                if flood.is_alive():
                    flood.kill()
                    flood.join()
            answered = {code: n for code, n in enumerate(statuses) if n}
            seen = collections.Counter(probes)
            print(f"flood answers {answered}; /readyz during it {dict(seen)}")
            self.assertIsNone(server.proc.poll(), server.describe())
            # The budget was full of requests being served: some were refused, and the probe said
            # so; nothing else made it answer 503.
            self.assertGreater(answered.get(200, 0), 0, answered)
            self.assertGreater(answered.get(503, 0), 0, answered)
            self.assertIn((503, b"memory budget full\n"), seen)
            self.assertTrue(set(seen) <= {(200, b"ok\n"), (503, b"memory budget full\n")}, seen)
            # Once they are answered, it serves again.
            self.assertTrue(server.wait_for(
                lambda: get("/readyz", port=OPERATOR_PORT)[:2] == (200, b"ok\n"), timeout=10))
            self.assertEqual(exchange("GET", "/")[0], 404)


class OperatorLimitsTest(harness.ServerTestCase):
    """The operator listener's own limits (README): heads of 16 KiB at most, and no body."""

    KIB = 1024
    # name, bytes sent, status
    CASES = [
        ("head under 16 KiB", b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: %s\r\n\r\n"
         % (b"p" * (15 * KIB)), 200),
        ("head over 16 KiB", b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Pad: %s\r\n\r\n"
         % (b"p" * (17 * KIB)), 431),
        ("a body", b"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}", 413),
        ("a chunked body",
         b"GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
         413),
    ]

    def test_heads_and_bodies_of_the_operator_listener(self):
        with operator_server() as server:
            server.start()
            for name, data, status in self.CASES:
                with self.subTest(name), harness.Connection(port=OPERATOR_PORT) as conn:
                    conn.send(data)
                    resp = conn.read_response()
                    self.assertEqual(resp.status, status, server.describe())
                    if status != 200:
                        self.assertIn("close", resp.header_tokens("Connection"))


def pipelined_flood(port, host, target, connections, depth, seconds, answered):
    """Runs in a process of its own: connections that each keep depth requests in flight, every
    answer read, for seconds. answered (a shared value) ends as the number of answers."""
    request = f"GET {target} HTTP/1.1\r\nHost: {host}\r\n\r\n".encode() * depth
    marker = b"HTTP/1.1 "
    sel = selectors.DefaultSelector()
    state = {}
    for _ in range(connections):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        state[s] = {"pending": 0, "tail": b""}
        sel.register(s, selectors.EVENT_WRITE)
    count = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for key, events in sel.select(timeout=0.1):
            s, st = key.fileobj, state[key.fileobj]
            try:
                if events & selectors.EVENT_WRITE:
                    s.sendall(request)
                    st["pending"] += depth
                    sel.modify(s, selectors.EVENT_READ)
                    continue
                data = s.recv(1 << 20)
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                continue
            seen = (st["tail"] + data).count(marker) - st["tail"].count(marker)
            st["tail"] = data[-len(marker):]
            count += seen
            st["pending"] -= seen
            if st["pending"] <= depth // 2:
                try:
                    s.sendall(request)
                    st["pending"] += depth
                except OSError:
                    pass
    for s in state:
        s.close()
    answered.value = count


def probe_latencies(seconds):
    """Probes /healthz and /readyz in turn on new connections for seconds: [(path, status or
    error, seconds taken)]."""
    out = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        for path in ("/healthz", "/readyz"):
            started = time.monotonic()
            try:
                status, _, took = get(path, port=OPERATOR_PORT, timeout=5.0)
            except (OSError, EOFError) as e:
                status, took = repr(e), time.monotonic() - started
            out.append((path, status, took))
            time.sleep(PROBE_EVERY)
    return out


class ProbesDuringFloodsTest(harness.ServerTestCase):
    """/healthz and /readyz answer within 100 ms (p99) while other clients flood the operator
    port with pipelined scrapes, or the service's port with pipelined requests."""

    # The flood's size: what the build serves with room to spare (TSan's is the slowest).
    FLOOD = {"": 1000, "address": 300, "thread": 200}[SANITIZER]
    # name, port, target, connections, requests in flight on each
    CASES = [
        ("pipelined scrapes", OPERATOR_PORT, "/metrics", FLOOD, 64),
        ("pipelined service requests", harness.PORT, "/", FLOOD, 64),
    ]
    SECONDS = 8.0

    def test_probes_answer_during_floods(self):
        harness.raise_nofile_limit()
        for name, port, target, connections, depth in self.CASES:
            with self.subTest(name):
                with operator_server() as server:
                    server.start()
                    host = OPERATOR_ADDR if port == OPERATOR_PORT else harness.HOST_HEADER
                    answered = multiprocessing.Value("q", 0)
                    flood = multiprocessing.get_context("fork").Process(
                        target=pipelined_flood,
                        args=(port, host, target, connections, depth, self.SECONDS + 1.0,
                              answered))
                    flood.start()
                    try:
                        time.sleep(1.0)  # the flood under way
                        probes = probe_latencies(self.SECONDS - 1.0)
                    finally:
                        flood.join(self.SECONDS + 30)
                        if flood.is_alive():
                            flood.kill()
                            flood.join()
                    self.assertIsNone(server.proc.poll(), server.describe())
                    took = sorted(t for _, _, t in probes)
                    p99 = took[min(len(took) - 1, int(len(took) * 0.99))]
                    failed = [p for p in probes if p[1] != 200]
                    print(f"{name}: {answered.value} flood answers; {len(probes)} probes, "
                          f"p50 {took[len(took) // 2] * 1000:.1f} ms, p99 {p99 * 1000:.1f} ms, "
                          f"max {took[-1] * 1000:.1f} ms")
                    self.assertFalse(failed, f"probes not answered 200: {failed[:5]}")
                    # The flood was one: every connection had its first requests answered.
                    self.assertGreaterEqual(answered.value, connections * depth // 2)
                    self.assertLess(p99, PROBE_P99, f"probe latencies (s): {took[-10:]}")


class BehindHaproxyTest(harness.ServerTestCase):
    """HAProxy with deploy/haproxy/haproxy.cfg checks /readyz every 250 ms and takes a replica out
    after two failed checks: a flood of pipelined scrapes must not take the replica out."""

    CONNECTIONS = ProbesDuringFloodsTest.FLOOD
    SECONDS = 10.0

    def test_replica_stays_up_through_a_scrape_flood(self):
        if not shutil.which("haproxy"):
            self.skipTest("haproxy is not installed (scripts/deps.sh installs it)")
        import test_fleet  # its HAProxy, with the shipped configuration pointed at loopback

        harness.raise_nofile_limit()
        with operator_server() as server:
            server.start()
            replica = types.SimpleNamespace(name="replica1", address=f"127.0.0.1:{harness.PORT}",
                                            metrics_port=OPERATOR_PORT)
            proxy = test_fleet.Haproxy([replica])
            self.addCleanup(proxy.close)
            proxy.start()
            proxy.wait_state("replica1", "UP", timeout=30.0)
            answered = multiprocessing.Value("q", 0)
            flood = multiprocessing.get_context("fork").Process(
                target=pipelined_flood,
                args=(OPERATOR_PORT, OPERATOR_ADDR, "/metrics", self.CONNECTIONS, 64,
                      self.SECONDS, answered))
            flood.start()
            states = []
            try:
                deadline = time.monotonic() + self.SECONDS
                while time.monotonic() < deadline:
                    row = proxy.stats()["replica1"]
                    states.append((row["status"], int(row["chkfail"] or 0)))
                    time.sleep(0.05)
            finally:
                flood.join(self.SECONDS + 30)
                if flood.is_alive():
                    flood.kill()
                    flood.join()
            down = [st for st in states if not st[0].startswith("UP")]
            print(f"{answered.value} flood answers; {len(states)} samples of the replica's state, "
                  f"{len(down)} not UP; failed checks {states[-1][1] if states else None}")
            self.assertGreaterEqual(answered.value, self.CONNECTIONS * 64 // 2)
            self.assertEqual(len(down), 0, f"the replica left the rotation: {down[:5]}\n"
                             f"{proxy.log_tail()}")


class LimitedServer(harness.ServerProcess):
    """With the operator listener, and a soft descriptor limit of its own set in the child."""

    def __init__(self, soft_limit):
        super().__init__(args=("--metrics-addr", OPERATOR_ADDR))
        self.soft_limit = soft_limit

    def child_setup(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (self.soft_limit, hard))


def connect_idle(port, count):
    """count connections to port that send nothing; the listen queue takes what is not
    accepted."""
    socks = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        socks.append(s)
    time.sleep(1.0)  # accepted, or queued
    return socks


class DescriptorsTest(harness.ServerTestCase):
    """Idle connections on one port, more than the descriptor limit allows, leave the other port
    answering; an accept that fails for want of descriptors on the operator port is counted."""

    SOFT_LIMIT = 256
    FLOOD = 400

    def test_each_port_answers_while_the_other_is_flooded(self):
        harness.raise_nofile_limit()
        # flooded port, port then probed, the probe
        cases = [
            ("service port flooded", harness.PORT, OPERATOR_PORT, "/readyz", 200),
            ("operator port flooded", OPERATOR_PORT, harness.PORT, "/", 404),
        ]
        for name, flooded, probed, path, status in cases:
            with self.subTest(name), LimitedServer(self.SOFT_LIMIT) as server:
                server.start()
                socks = connect_idle(flooded, self.FLOOD)
                try:
                    results = []
                    for _ in range(10):
                        try:
                            results.append(get(path, port=probed, timeout=2.0)[0])
                        except (OSError, EOFError) as e:
                            results.append(repr(e))
                    self.assertEqual(results, [status] * 10, server.describe())
                    fds = len(os.listdir(f"/proc/{server.pid}/fd"))
                    self.assertGreaterEqual(self.SOFT_LIMIT - fds, OWN_FILES_RESERVE,
                                            "the process's own reserve was used up")
                finally:
                    for s in socks:
                        s.close()
                # Once the flood has gone, the flooded port answers again.
                flooded_path, flooded_status = ("/", 404) if flooded == harness.PORT else (
                    "/healthz", 200)
                self.assertEqual(get(flooded_path, port=flooded, timeout=10.0)[0], flooded_status)

    def test_probes_get_through_whatever_holds_the_operator_port(self):
        # At a limit of 256 the operator port takes 32 connections. However many connections hold
        # it without being answered (sending nothing, or a head that never ends, or idle after an
        # answer), a probe takes the place of one of them and is answered within a probe's
        # time-out, and the service's descriptors are untouched.
        harness.raise_nofile_limit()
        host = f"Host: {OPERATOR_ADDR}\r\n".encode()
        cases = [
            ("connections that send nothing", b""),
            ("heads that never end", b"GET /metrics HTTP/1.1\r\n" + host),
            ("idle after an answer", b"GET /healthz HTTP/1.1\r\n" + host + b"\r\n"),
        ]
        for name, sent in cases:
            with self.subTest(name), LimitedServer(self.SOFT_LIMIT) as server:
                server.start()
                socks = connect_idle(OPERATOR_PORT, self.FLOOD)
                try:
                    for s in socks:
                        try:
                            if sent:
                                s.send(sent)
                        except OSError:
                            pass  # still in the listen queue, or already made room
                    time.sleep(0.5)
                    took = []
                    for path in ["/healthz", "/readyz"] * 5:
                        try:
                            status, _, seconds = get(path, port=OPERATOR_PORT, timeout=2.0)
                            took.append((status, seconds < PROBE_TIMEOUT))
                        except (OSError, EOFError) as e:
                            took.append((repr(e), False))
                    self.assertEqual(took, [(200, True)] * 10, server.describe())
                    self.assertEqual(get("/", timeout=2.0)[0], 404)
                    fds = len(os.listdir(f"/proc/{server.pid}/fd"))
                    self.assertGreaterEqual(self.SOFT_LIMIT - fds, OWN_FILES_RESERVE // 2,
                                            "the process's own reserve was used up")
                finally:
                    for s in socks:
                        s.close()

    def test_operator_accept_errors_are_counted(self):
        if SANITIZER == "address":
            # UBSan checks a dynamic type through a pipe it opens; with no descriptor free it
            # reports a false error and ends the process.
            self.skipTest("the process runs with no descriptor free, which UBSan cannot")
        harness.raise_nofile_limit()
        with operator_server() as server:
            server.start()
            # The limit drops to what the process holds once it runs: no reserve helps then, and
            # the operator listener's accepts fail. (None goes through: a sanitizer's checks on a
            # new connection need descriptors of their own.)
            open_now = len(os.listdir(f"/proc/{server.pid}/fd"))
            _, hard = resource.prlimit(server.pid, resource.RLIMIT_NOFILE)
            resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (open_now, hard))
            socks = connect_idle(OPERATOR_PORT, 20)
            for s in socks:
                s.close()
            resource.prlimit(server.pid, resource.RLIMIT_NOFILE, (hard, hard))
            self.assertTrue(
                server.wait_for(lambda: any("accept tcp " + OPERATOR_ADDR in line
                                            for line in server.stderr_lines()), timeout=5.0),
                server.describe())
            try:
                status, body, _ = get("/metrics", port=OPERATOR_PORT, timeout=10.0)
            except OSError as e:
                self.fail(f"{e!r}; exit status {server.proc.poll()}\n{server.describe()}")
            self.assertEqual(status, 200)
            errors = metric(body.decode(), "loadtarget_http_accept_errors_total")
            self.assertIsNotNone(errors, body[:2000])
            self.assertGreater(errors, 0)


if __name__ == "__main__":
    harness.main()
