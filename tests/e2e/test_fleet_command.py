"""scripts/fleet against replicas that misbehave: one that is down, one that trickles its answer a
byte at a time, one whose /metrics never ends, one that counts at a known rate (small Python
servers), beside real api processes; and a name that resolves to both 127.0.0.1 and ::1.

Every listener is on a port the system hands out, on loopback; nothing here uses a fixed port.
"""

import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import harness

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FLEET = os.path.join(ROOT, "scripts", "fleet")

# Generous, for a slow shared machine: how late after its promised bound the command may end.
SLACK = 3.0
SET_LIMIT_LINE_RE = re.compile(r"^(?P<address>\S+)\s+limit (?P<share>\d+)\s+(?P<outcome>.+)$")
# A name the test maps to both loopback addresses, in a hosts file of its own.
DUAL_NAME = "dual.fleet.test"


def free_ports(count, family=socket.AF_INET, address="127.0.0.1"):
    """count ports that nothing listens on now, in increasing order."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket(family, socket.SOCK_STREAM)
            s.bind((address, 0))
            sockets.append(s)
        return sorted(s.getsockname()[1] for s in sockets)
    finally:
        for s in sockets:
            s.close()


def read_request(conn):
    """Reads one request (head and Content-Length body); returns the head's first line and body."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    m = re.search(rb"(?im)^content-length:\s*(\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(body) < length:
        chunk = conn.recv(4096)
        if not chunk:
            break
        body += chunk
    return head.split(b"\r\n", 1)[0].decode("latin-1"), body


def metrics_text(requests=0.0, failures=0.0, limit=10):
    return (f"loadtarget_limiter_limit {limit}\n"
            "loadtarget_limiter_active_tokens 0\n"
            "loadtarget_limiter_waiting 0\n"
            f'loadtarget_http_requests_total{{route="data",code="200"}} {requests - failures}\n'
            f'loadtarget_http_requests_total{{route="data",code="500"}} {failures}\n')


class FakeReplica:
    """A listener on 127.0.0.1 whose every connection gets behaviour(fake, conn), which takes the
    service port and the operator port at once. Stops with close()."""

    def __init__(self, behaviour, port=0):
        self.behaviour = behaviour
        self.stopped = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", port))
        self.port = self.listener.getsockname()[1]
        self.requests = []  # (request line, body) of every request read
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    @property
    def address(self):
        return f"127.0.0.1:{self.port}"

    @property
    def argument(self):  # as the fleet command takes it: both ports on the same listener
        return f"{self.address}/{self.port}"

    def accept(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self.serve, args=(conn,), daemon=True).start()

    def serve(self, conn):
        with conn:
            try:
                line, body = read_request(conn)
                if line is None:
                    return
                with self.lock:
                    self.requests.append((line, body))
                self.behaviour(self, conn)
            except OSError:
                pass

    def close(self):
        self.stopped.set()
        self.listener.close()


def trickle(fake, conn):
    """An answer one byte every 0.5 s, for as long as the fake runs: the status line never ends."""
    for byte in b"HTTP/1.1 200 OK but slowly" * 1000:
        if fake.stopped.wait(0.5):
            return
        conn.sendall(bytes([byte]))


def endless_metrics(fake, conn):
    """A /metrics answer without a length whose samples never end."""
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4\r\n\r\n"
                 + metrics_text().encode())
    filler = b"".join(b"loadtarget_filler_total{n=\"%d\"} 1\n" % i for i in range(1000))
    while not fake.stopped.is_set():
        conn.sendall(filler)


class CountingReplica:
    """Counts requests at a known rate: /metrics shows requests_rate × seconds since the start
    (failures_rate of them 500s); POST /limit is taken and recorded."""

    def __init__(self, requests_rate, failures_rate):
        self.start = time.monotonic()
        self.requests_rate = requests_rate
        self.failures_rate = failures_rate
        self.limit = 10

    def __call__(self, fake, conn):
        line, body = fake.requests[-1]
        if line.startswith("POST /limit"):
            self.limit = int(re.search(rb"\d+", body).group())
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")
            return
        elapsed = time.monotonic() - self.start
        text = metrics_text(self.requests_rate * elapsed, self.failures_rate * elapsed,
                            self.limit).encode()
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(text) + text)


class RealReplica:
    """The api binary on 127.0.0.1 with its operator listener beside it."""

    def __init__(self, port, metrics_port, host="127.0.0.1"):
        host_text = f"[{host}]" if ":" in host else host
        self.address = f"{host_text}:{port}"
        self.port, self.metrics_port = port, metrics_port
        self.argument = f"{self.address}/{metrics_port}"
        self.process = harness.ServerProcess(
            args=("--addr", self.address, "--metrics-addr", f"{host_text}:{metrics_port}"),
            port=port)

    def start(self, wait_host="127.0.0.1"):
        self.process.start(wait_listening=False)
        family = socket.AF_INET6 if ":" in wait_host else socket.AF_INET
        deadline = time.monotonic() + 10
        while not harness.port_accepts(family, wait_host, 0.2, self.metrics_port):
            if self.process.proc.poll() is not None or time.monotonic() > deadline:
                raise AssertionError(f"{self.address} did not start\n{self.process.describe()}")
            time.sleep(0.05)
        return self

    def limit(self, host="127.0.0.1"):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        with harness.Connection(host, family, 10, self.metrics_port) as conn:
            conn.request("GET", "/metrics")
            resp = conn.read_response()
        m = re.search(rb"(?m)^loadtarget_limiter_limit (\S+)$", resp.body)
        return float(m.group(1))

    def close(self):
        self.process.close()


def run_fleet(*args, prefix=()):
    """(the finished command, the seconds it took)."""
    started = time.monotonic()
    result = subprocess.run([*prefix, sys.executable, "-B", FLEET, *args], capture_output=True,
                            text=True, timeout=120)
    return result, time.monotonic() - started


def set_limit_lines(test, result):
    matches = [SET_LIMIT_LINE_RE.match(line) for line in result.stdout.splitlines()]
    test.assertTrue(matches and all(matches), f"unexpected output\n{result.stdout}{result.stderr}")
    return [(m.group("address"), int(m.group("share")), m.group("outcome")) for m in matches]


def status_rows(test, result):
    """{first column: the rest} of status's table, the header checked and left out."""
    header, *rows = [line.split(None, 1) for line in result.stdout.splitlines()]
    test.assertEqual(header[1].split(), ["limit", "active", "waiting", "req/s", "500/s"],
                     result.stdout)
    table = {}
    for first, rest in rows:
        if first == "fleet":  # "fleet (3)" or "fleet (2 of 3)"
            count, rest = rest.split(")", 1)
            first = f"fleet {count})"
        table[first] = rest.strip() if "failed:" in rest else rest.split()
    return table


class MisbehavingReplicasTest(unittest.TestCase):
    """A down replica that sorts first, two real ones, one that trickles, one whose /metrics never
    ends: each gets its line, the healthy ones do what was asked, and the command ends on time."""

    @classmethod
    def setUpClass(cls):
        # The replica that is down has the lowest port, so it sorts first.
        down_port, *ports = free_ports(8)
        cls.down = f"127.0.0.1:{down_port}"
        cls.down_argument = f"{cls.down}/{ports[6]}"
        cls.real = [RealReplica(ports[0], ports[2]), RealReplica(ports[1], ports[3])]
        cls.addClassCleanup(lambda: [r.close() for r in cls.real])
        for replica in cls.real:
            replica.start()
        cls.trickling = FakeReplica(trickle, ports[4])
        cls.endless = FakeReplica(endless_metrics, ports[5])
        cls.addClassCleanup(cls.trickling.close)
        cls.addClassCleanup(cls.endless.close)

    def describe(self):
        return "".join(r.process.describe() for r in self.real)

    def test_set_limit_gives_each_replica_its_line_and_the_healthy_their_share(self):
        timeout = 2.0
        # Shares in the order of addresses: the down one first, then by port.
        others = sorted([*self.real, self.trickling], key=lambda r: r.port)
        arguments = [self.down_argument, *[r.argument for r in others]]
        result, took = run_fleet("set-limit", "--timeout", str(timeout), "25",
                                 *reversed(arguments))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        lines = set_limit_lines(self, result)
        self.assertEqual([(a, s) for a, s, _ in lines],
                         [(self.down, 7)] + [(r.address, 6) for r in others], result.stdout)
        outcomes = dict((a, o) for a, _, o in lines)
        self.assertIn("refused", outcomes[self.down])
        self.assertEqual(outcomes[self.trickling.address],
                         f"failed: no answer within {timeout:g} s")
        for replica in self.real:
            self.assertEqual(outcomes[replica.address], "ok")
            self.assertEqual(replica.limit(), 6, self.describe())
        self.assertIn(self.down, result.stderr)
        self.assertIn(self.trickling.address, result.stderr)
        self.assertLess(took, timeout + SLACK, result.stdout)

    def test_status_gives_each_replica_its_line(self):
        timeout, interval = 3.0, 0.5
        result, took = run_fleet("set-limit", "20", *[r.argument for r in self.real])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        arguments = [self.down_argument, self.trickling.argument,
                     self.endless.argument, *[r.argument for r in self.real]]
        result, took = run_fleet("status", "--timeout", str(timeout), "--interval", str(interval),
                                 *arguments)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        rows = status_rows(self, result)
        self.assertEqual(len(rows), 6, result.stdout)
        self.assertRegex(rows[self.down], r"^failed: .*refused")
        self.assertEqual(rows[self.trickling.address], f"failed: no answer within {timeout:g} s")
        # The endless answer is cut off at the size the README gives, long before the time-out.
        self.assertEqual(rows[self.endless.address], "failed: answer larger than 4 MiB")
        for replica in self.real:
            self.assertEqual(rows[replica.address][:3], ["10", "0", "0"], result.stdout)
        self.assertEqual(rows["fleet (2 of 5)"][:3], ["20", "0", "0"], result.stdout)
        # Two reads, --interval apart, each within --timeout.
        self.assertLess(took, 2 * timeout + interval + SLACK, result.stdout)

    def test_the_deadline_bounds_the_whole_command(self):
        # (command and its options, the line the trickling replica gets)
        late = "failed: not done within the command's deadline of 2 s"
        cases = [
            (("set-limit", "--timeout", "60", "--deadline", "2", "20"), late),
            (("status", "--timeout", "60", "--deadline", "2", "--interval", "0.5"), late),
        ]
        for args, want in cases:
            with self.subTest(command=args[0]):
                result, took = run_fleet(*args, self.trickling.argument,
                                         *[r.argument for r in self.real])
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                line = rf"(?m)^{re.escape(self.trickling.address)}\s+.*{re.escape(want)}$"
                self.assertRegex(result.stdout, line)
                for replica in self.real:
                    self.assertRegex(result.stdout, rf"(?m)^{re.escape(replica.address)}\s")
                self.assertLess(took, 2 + SLACK, result.stdout)


class SetLimitWithoutOperatorPortsTest(unittest.TestCase):
    """set-limit talks to the service ports only: replicas given without an operator port, which
    all default to 9100, or with one and the same, are still two processes and get their shares."""

    def test_the_operator_port_is_no_part_of_set_limit(self):
        ports = free_ports(4)
        real = [RealReplica(ports[0], ports[2]), RealReplica(ports[1], ports[3])]
        for replica in real:
            self.addCleanup(replica.close)
            replica.start()
        # (what the replicas are given as, the total)
        cases = [
            ([r.address for r in real], 30),
            ([f"{r.address}/{ports[2]}" for r in real], 32),
            ([f"{r.address}/9100" for r in real], 34),
            ([r.address for r in real] + [real[0].argument], 36),
        ]
        for arguments, total in cases:
            with self.subTest(arguments=arguments):
                result, _ = run_fleet("set-limit", str(total), *arguments)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertEqual(set_limit_lines(self, result),
                                 [(r.address, total // 2, "ok") for r in real])
                for replica in real:
                    self.assertEqual(replica.limit(), total // 2)


class RatesTest(unittest.TestCase):
    """status divides what the counters gained by the time between its two reads."""

    def test_a_known_rate(self):
        counting = CountingReplica(requests_rate=100.0, failures_rate=25.0)
        fake = FakeReplica(counting)
        self.addCleanup(fake.close)
        result, _ = run_fleet("status", "--interval", "2", fake.argument)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        row = status_rows(self, result)[fake.address]
        self.assertAlmostEqual(float(row[3]), 100.0, delta=20.0, msg=result.stdout)
        self.assertAlmostEqual(float(row[4]), 25.0, delta=5.0, msg=result.stdout)

    def test_paced_load_on_a_real_replica(self):
        rate, clients = 40.0, 30
        port, metrics_port = free_ports(2)
        replica = RealReplica(port, metrics_port).start()
        self.addCleanup(replica.close)
        # High enough that no request waits for a token (each takes under 0.5 s).
        result, _ = run_fleet("set-limit", "100", replica.argument)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

        tickets = threading.Semaphore(0)
        stop = threading.Event()
        errors = []
        answered_at = []  # monotonic times of the 200s

        def client():
            try:
                with harness.Connection(port=port, timeout=30) as conn:
                    while not stop.is_set():
                        if not tickets.acquire(timeout=0.1):
                            continue
                        conn.request("GET", "/data", host=replica.address)
                        if conn.read_response().status != 200:
                            errors.append("not 200")
                        answered_at.append(time.monotonic())
            except Exception as e:  # reported below
                errors.append(e)

        def pacer():
            # One request every 1/rate seconds, on the clock, whatever the answers take.
            started = time.monotonic()
            sent = 0
            while not stop.is_set():
                due = int((time.monotonic() - started) * rate)
                for _ in range(due - sent):
                    tickets.release()
                sent = max(sent, due)
                time.sleep(0.005)

        threads = [threading.Thread(target=client) for _ in range(clients)]
        threads.append(threading.Thread(target=pacer))
        for t in threads:
            t.start()
        try:
            time.sleep(1.0)  # the load runs at its rate before the first read
            began = time.monotonic()
            result, _ = run_fleet("status", "--interval", "3", replica.argument)
            ended = time.monotonic()
        finally:
            stop.set()
            for t in threads:
                t.join(30)
        self.assertEqual(errors, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        row = status_rows(self, result)[replica.address]
        # Against the rate the replica answered at while status ran, not the pacer's: a busy
        # machine may answer fewer than asked.
        answered = sum(began <= t <= ended for t in answered_at) / (ended - began)
        self.assertGreater(float(row[3]), answered * 0.6, f"{answered:.1f}/s\n{result.stdout}")
        self.assertLess(float(row[3]), answered * 1.4, f"{answered:.1f}/s\n{result.stdout}")
        self.assertEqual(float(row[4]), 0.0, result.stdout)


def chunked(body, size=100):
    """body in the chunked transfer coding, with a chunk extension and a trailer field."""
    pieces = [b"%x;ext=1\r\n%s\r\n" % (len(body[i:i + size]), body[i:i + size])
              for i in range(0, len(body), size)]
    return b"".join(pieces) + b"0\r\nX-Trailer: 1\r\n\r\n"


def answering(head, body, pieces=1):
    """A behaviour that sends head and body in pieces writes, a little apart, then closes."""
    def behaviour(fake, conn):
        data = head + body
        step = max(1, -(-len(data) // pieces))
        for i in range(0, len(data), step):
            conn.sendall(data[i:i + step])
            time.sleep(0.01)
    return behaviour


class AnswerFramingTest(unittest.TestCase):
    """Answers framed every way HTTP/1.1 allows are read whole, however they are split; broken
    ones fail their replica with what was wrong."""

    def test_framings(self):
        body = metrics_text(limit=42).encode() * 3  # the sums triple: limit 126
        length_head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body)
        chunked_head = b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
        eof_head = b"HTTP/1.0 200 OK\r\n\r\n"
        # (name, behaviour, the row's start or the failure)
        cases = [
            ("length", answering(length_head, body), "126"),
            ("length in pieces", answering(length_head, body, pieces=7), "126"),
            ("chunked", answering(chunked_head, chunked(body)), "126"),
            ("chunked in pieces", answering(chunked_head, chunked(body), pieces=9), "126"),
            ("to the end", answering(eof_head, body, pieces=3), "126"),
            ("bare LF", answering(b"HTTP/1.1 200 OK\nContent-Length: %d\n\n" % len(body), body),
             "126"),
            ("short body", answering(length_head, body[:-10]),
             "failed: connection closed in the middle of the answer's body"),
            ("short chunked", answering(chunked_head, chunked(body)[:-20]),
             "failed: connection closed in the middle of the answer's body"),
            ("chunked without its last line", answering(chunked_head, chunked(body)[:-2]),
             "failed: connection closed in the middle of the answer's body"),
            ("no answer", answering(b"", b""), "failed: connection closed without an answer"),
            ("not HTTP", answering(b"SSH-2.0-OpenSSH_9.2\r\n\r\n", b""),
             "failed: not an HTTP answer: b'SSH-2.0-OpenSSH_9.2'"),
            ("error status", answering(b"HTTP/1.1 503 Service Unavailable\r\n"
                                       b"Content-Length: 0\r\n\r\n", b""),
             "failed: /metrics on {address} answered HTTP 503"),
        ]
        for name, behaviour, want in cases:
            with self.subTest(name):
                fake = FakeReplica(behaviour)
                self.addCleanup(fake.close)
                result, _ = run_fleet("status", "--timeout", "5", "--interval", "0.1",
                                      fake.argument)
                self.assertEqual(result.returncode, 0 if want == "126" else 1,
                                 result.stdout + result.stderr)
                row = status_rows(self, result)[fake.address]
                if want == "126":
                    self.assertEqual(row[0], want, result.stdout)
                else:
                    self.assertEqual(row, want.format(address=fake.address), result.stdout)


class OneProcessManyAddressesTest(unittest.TestCase):
    """One process reached through several addresses is one replica: a name with an IPv4 and an
    IPv6 address, or a name and an address, given together."""

    @classmethod
    def setUpClass(cls):
        if not harness.ipv6_available():
            raise unittest.SkipTest("no IPv6 loopback here")
        cls.dir = tempfile.TemporaryDirectory(prefix="fleet-hosts-")
        cls.addClassCleanup(cls.dir.cleanup)
        hosts = os.path.join(cls.dir.name, "hosts")
        with open(hosts, "w") as f:
            f.write(f"127.0.0.1 localhost {DUAL_NAME}\n::1 localhost {DUAL_NAME}\n")
        # The fleet command runs in a mount namespace of its own that sees this hosts file.
        cls.prefix = ["unshare", "-m", "--", "sh", "-c",
                      'mount --bind "$0" /etc/hosts && exec "$@"', hosts]
        probe = subprocess.run(
            [*cls.prefix, sys.executable, "-c",
             f"import socket; print(sorted({{i[4][0] for i in socket.getaddrinfo("
             f"'{DUAL_NAME}', 80, 0, socket.SOCK_STREAM)}}))"],
            capture_output=True, text=True, timeout=30)
        if probe.stdout.strip() != "['127.0.0.1', '::1']":
            raise unittest.SkipTest(f"cannot map {DUAL_NAME} to both loopback addresses in a "
                                    f"mount namespace here: {probe.stdout}{probe.stderr}")

    def test_one_replica_per_process(self):
        # (the api's host, the host to wait for it on, the arguments for it, the addresses the
        # command may show it under)
        cases = [
            ("127.0.0.1", "127.0.0.1", [f"{DUAL_NAME}:{{port}}/{{mport}}"], ["127.0.0.1"]),
            ("127.0.0.1", "127.0.0.1", ["localhost:{port}/{mport}"], ["127.0.0.1"]),
            ("::1", "::1", [f"{DUAL_NAME}:{{port}}/{{mport}}"], ["[::1]"]),
            # Every interface: both addresses reach the one process.
            ("", "127.0.0.1", [f"{DUAL_NAME}:{{port}}/{{mport}}"], ["127.0.0.1", "[::1]"]),
            ("127.0.0.1", "127.0.0.1",
             [f"{DUAL_NAME}:{{port}}/{{mport}}", "127.0.0.1:{port}/{mport}"], ["127.0.0.1"]),
        ]
        for host, wait_host, arguments, shown in cases:
            with self.subTest(host=host, arguments=arguments):
                port, mport = free_ports(2, socket.AF_INET6, "::")
                replica = RealReplica(port, mport, host)
                self.addCleanup(replica.close)
                replica.start(wait_host)
                given = [a.format(port=port, mport=mport) for a in arguments]
                result, _ = run_fleet("set-limit", "7", *given, prefix=self.prefix)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                lines = set_limit_lines(self, result)
                self.assertEqual(len(lines), 1, result.stdout)
                self.assertIn(lines[0][0], [f"{s}:{port}" for s in shown])
                self.assertEqual(lines[0][1:], (7, "ok"))
                self.assertEqual(replica.limit(wait_host), 7)

                result, _ = run_fleet("status", "--interval", "0.2", *given, prefix=self.prefix)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                rows = status_rows(self, result)
                self.assertEqual(rows["fleet (1)"][0], "7", result.stdout)
                replica.close()



class UsageTest(unittest.TestCase):
    def test_usage_errors_exit_with_2_and_send_nothing(self):
        # (arguments, what the message names); nothing listens on these ports, and nothing may
        # be sent: the arguments are refused first.
        cases = [
            (("status", "127.0.0.1:18081/19101", "127.0.0.1:18082/19101"),
             "one process has one operator port"),
            (("status", "127.0.0.1:18081", "127.0.0.1:18082"), "one process has one operator port"),
            # set-limit never talks to an operator port, so it is not told one.
            (("set-limit", "--metrics-port", "9101", "10", "127.0.0.1"), "--metrics-port"),
            (("status", "--deadline", "1", "--interval", "2", "127.0.0.1"),
             "--deadline 1 leaves no time"),
            (("status", "--deadline", "2", "--interval", "2", "127.0.0.1"),
             "--deadline 2 leaves no time"),
            (("set-limit", "--deadline", "0", "10", "127.0.0.1"), "--deadline"),
            (("set-limit", "--deadline", "soon", "10", "127.0.0.1"), "--deadline"),
            (("set-limit", "--timeout", "-1", "10", "127.0.0.1"), "--timeout"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                result, _ = run_fleet(*args)
                self.assertEqual(result.returncode, 2, result.stdout + result.stderr)
                self.assertIn("usage:", result.stderr)
                self.assertIn(named, result.stderr)
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    harness.main()
