"""The request log when standard output stops taking lines: a pipe nobody reads, a file at its
size limit, and SIGHUP. The service keeps serving and counts what it drops; every line of an
answered request is either written or counted, exactly; a torn line is never glued to the next.
"""

import os
import re
import resource
import signal
import subprocess
import threading
import time

import harness
from harness import LOG_LINE_RE, SHUTDOWN_DEADLINE, SHUTDOWN_STARTED

OPERATOR_PORT = 19100
OPERATOR_ADDR = f"127.0.0.1:{OPERATOR_PORT}"
DROPPED = "loadtarget_log_lines_dropped_total"
# How long past the shutdown deadline the service gives the request log (http.cpp), and how long
# SIGHUP waits for it (main.cpp).
LOG_GRACE = 1.0
HANGUP_LOG_WAIT = 1.0

STALLED_RE = re.compile(
    r"^request log: standard output is not taking lines \((?P<reason>.+)\); "
    r"dropping them until it does$")
TAKING_RE = re.compile(
    r"^request log: standard output takes lines again; (?P<dropped>\d+) dropped meanwhile$")
STOPPED_RE = re.compile(
    r"^request log: stopped while standard output takes no lines; (?P<stall>\d+) dropped since "
    r"it stopped taking them, (?P<total>\d+) in all$")


def scrape_dropped():
    with harness.Connection(port=OPERATOR_PORT) as conn:
        conn.request("GET", "/metrics", host=OPERATOR_ADDR)
        resp = conn.read_response()
    for line in resp.body.decode().splitlines():
        if line.startswith(DROPPED + " "):
            return int(float(line.split()[1]))
    raise AssertionError(f"no {DROPPED} in /metrics")


def operator_status(path):
    with harness.Connection(port=OPERATOR_PORT, timeout=5.0) as conn:
        conn.request("GET", path, host=OPERATOR_ADDR)
        return conn.read_response().status


def stderr_messages(server):
    """The messages of standard error, without their timestamps."""
    out = []
    for line in server.stderr_lines():
        m = harness.STDERR_LINE_RE.match(line)
        out.append(m.group("message") if m else line)
    return out


def request_lines(text):
    """The request-log lines of a standard output (the banners and limiter lines left out), and
    the others."""
    lines, others = [], []
    for line in text.split("\n"):
        if not line or line.startswith(("server listening on ", "metrics listening on ",
                                        harness.NEW_LIMITER_PREFIX)):
            continue
        (lines if LOG_LINE_RE.match(line) else others).append(line)
    return lines, others


class PipedServer(harness.ServerProcess):
    """The service with standard output on a pipe that the test reads only when it says so, on
    two CPUs at most (so that a few thousand lines fill the shards the workers use)."""

    def __init__(self, args=(), ignore_hangup=False, stderr_too=False):
        """stderr_too: standard error on the same pipe, as with `api 2>&1 | reader`."""
        super().__init__(args=args)
        self.ignore_hangup = ignore_hangup
        self.stderr_too = stderr_too
        self.read_end = None

    def child_setup(self):
        harness.raise_nofile_limit()
        cpus = sorted(os.sched_getaffinity(0))[:2]
        os.sched_setaffinity(0, cpus)
        if self.ignore_hangup:
            signal.signal(signal.SIGHUP, signal.SIG_IGN)

    def start(self, wait_listening=True, check_port_free=True):
        open(self.stdout_path, "wb").close()  # describe() reads it; the lines are in the pipe
        self.read_end, write_end = os.pipe()
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [harness.BINARY, *self.args], stdin=subprocess.DEVNULL, stdout=write_end,
                stderr=write_end if self.stderr_too else err, env=self.env,
                preexec_fn=self.child_setup)
        os.close(write_end)
        if wait_listening:
            self.wait_listening()
        return self

    def read_all(self):
        """Everything the service wrote, once it has exited (the pipe's end of file)."""
        chunks = []
        while True:
            data = os.read(self.read_end, 1 << 20)
            if not data:
                return b"".join(chunks).decode("utf-8", "replace")
            chunks.append(data)

    def close(self):
        super().close()
        if self.read_end is not None:
            os.close(self.read_end)
            self.read_end = None


class FileServer(harness.ServerProcess):
    """The service with standard output on a file that may grow to limit bytes only, as under
    `ulimit -f`. SIGXFSZ is left as the parent has it (its default ends the process): the service
    must not die of a full log."""

    def __init__(self, args=(), limit=resource.RLIM_INFINITY, ignore_hangup=False):
        super().__init__(args=args)
        self.limit = limit
        self.ignore_hangup = ignore_hangup

    def child_setup(self):
        harness.raise_nofile_limit()
        hard = resource.getrlimit(resource.RLIMIT_FSIZE)[1]
        resource.setrlimit(resource.RLIMIT_FSIZE, (self.limit, hard))
        if self.ignore_hangup:
            signal.signal(signal.SIGHUP, signal.SIG_IGN)


class Clients:
    """count threads, each on a keep-alive connection of its own sending GET /data then GET
    /nowhere until stop(); every answer is counted, the /data ones by the second they came in."""

    def __init__(self, count):
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.answered = 0
        self.data_times = []
        self.errors = []
        self.threads = [threading.Thread(target=self._run) for _ in range(count)]

    def start(self):
        for t in self.threads:
            t.start()
        return self

    def _run(self):
        try:
            with harness.Connection(timeout=30.0) as conn:
                while not self.stopping.is_set():
                    for target in ("/data", "/nowhere"):
                        conn.request("GET", target)
                        resp = conn.read_response()
                        with self.lock:
                            self.answered += 1
                            if target == "/data" and resp.status in (200, 500):
                                self.data_times.append(time.monotonic())
        except Exception as e:  # noqa: BLE001 - reported by the test
            with self.lock:
                self.errors.append(repr(e))

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(60.0)


def send_requests(count, connections=10):
    """count GET / requests (404, each logged) over a few keep-alive connections; how many were
    answered."""
    answered = [0] * connections

    def client(i):
        with harness.Connection() as conn:
            for _ in range(count // connections):
                conn.request("GET", "/")
                conn.read_response()
                answered[i] += 1

    threads = [threading.Thread(target=client, args=(i,)) for i in range(connections)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60.0)
    return sum(answered)


class StalledPipeTest(harness.ServerTestCase):
    WINDOW = 10.0  # seconds of load while nothing reads the pipe
    CLIENTS = 200

    def test_serving_goes_on_and_every_line_is_written_or_counted(self):
        server = PipedServer(args=["--metrics-addr", OPERATOR_ADDR, "--limit", "1000"])
        self.addCleanup(server.close)
        server.start()

        clients = Clients(self.CLIENTS).start()
        began = time.monotonic()
        probes = []
        while time.monotonic() - began < self.WINDOW:
            time.sleep(1.0)
            probes.append((operator_status("/healthz"), operator_status("/readyz")))
        clients.stop()
        self.assertEqual(clients.errors, [], server.describe())

        # /data answered in every second of the window: nothing waits for the pipe.
        seconds = [0] * int(self.WINDOW)
        for t in clients.data_times:
            i = int(t - began)
            if 0 <= i < len(seconds):
                seconds[i] += 1
        self.assertTrue(all(n > 0 for n in seconds),
                        f"GET /data answers per second: {seconds}\n{server.describe()}")
        # The replica serves, so it stays ready; the counter and standard error tell the rest.
        self.assertEqual(set(probes), {(200, 200)}, probes)
        dropped_before_stop = scrape_dropped()
        self.assertGreater(dropped_before_stop, 0)
        said = stderr_messages(server)
        self.assertTrue(said and STALLED_RE.match(said[0]), server.describe())

        signalled = time.monotonic()
        server.send_signal(signal.SIGTERM)
        status = server.wait_exit(SHUTDOWN_DEADLINE + LOG_GRACE + 5.0)
        took = time.monotonic() - signalled
        self.assertEqual(status, 0, server.describe())
        self.assertLess(took, SHUTDOWN_DEADLINE + LOG_GRACE, server.describe())

        lines, others = request_lines(server.read_all())
        self.assertEqual(others, [], "stdout lines that are no request-log line")
        said = stderr_messages(server)
        self.assertEqual(len(said), 3, server.describe())
        self.assertTrue(STALLED_RE.match(said[0]), said)
        self.assertEqual(said[1], SHUTDOWN_STARTED)
        stopped = STOPPED_RE.match(said[2])
        self.assertTrue(stopped, said)
        total = int(stopped.group("total"))
        self.assertGreaterEqual(total, dropped_before_stop)
        self.assertEqual(int(stopped.group("stall")), total)  # one stall, never over
        self.assertEqual(clients.answered, len(lines) + total,
                         f"answered {clients.answered}, lines {len(lines)}, dropped {total}")


    def test_nothing_waits_for_good_when_stderr_is_the_same_stalled_pipe(self):
        # Standard output and error one pipe that nobody reads: the diagnostics cannot be
        # written either, and neither POST /limit (which prints a line on standard output) nor
        # the stop (which prints one on standard error) waits for them for good.
        server = PipedServer(stderr_too=True)
        self.addCleanup(server.close)
        server.start()
        clients = Clients(50).start()
        time.sleep(3.0)  # the pipe fills, the writer gives up on it
        with harness.Connection(timeout=10.0) as conn:
            began = time.monotonic()
            self.assertEqual(harness.set_limit(conn, 50).status, 200)
            self.assertLess(time.monotonic() - began, 5.0)
        clients.stop()
        self.assertEqual(clients.errors, [])

        signalled = time.monotonic()
        server.send_signal(signal.SIGTERM)
        status = server.wait_exit(SHUTDOWN_DEADLINE + LOG_GRACE + 5.0)
        self.assertEqual(status, 0, "the stop waited for standard error")
        self.assertLess(time.monotonic() - signalled, SHUTDOWN_DEADLINE + LOG_GRACE + 1.0)
        lines, _ = request_lines(server.read_all())
        self.assertGreater(len(lines), 0)


class FullFileTest(harness.ServerTestCase):
    LIMIT = 64 * 1024  # bytes the file of standard output may hold at first
    BEFORE = 2000  # requests while the limit holds: far more lines than fit
    AFTER = 300  # requests once it is lifted

    def test_a_torn_line_is_never_glued_and_the_count_is_exact(self):
        server = FileServer(args=["--metrics-addr", OPERATOR_ADDR], limit=self.LIMIT)
        self.addCleanup(server.close)
        server.start()

        answered = send_requests(self.BEFORE)
        self.assertTrue(server.wait_for(lambda: scrape_dropped() > 0, timeout=10.0),
                        server.describe())
        self.assertIsNone(server.proc.poll(), f"the service died\n{server.describe()}")
        # Room again, as when a full disk is cleaned up.
        hard = resource.prlimit(server.pid, resource.RLIMIT_FSIZE)[1]
        resource.prlimit(server.pid, resource.RLIMIT_FSIZE, (hard, hard))
        answered += send_requests(self.AFTER)
        self.assertTrue(
            server.wait_for(lambda: len(request_lines(server.stdout_bytes().decode(
                "utf-8", "replace"))[0]) + scrape_dropped() >= answered, timeout=10.0),
            server.describe())
        dropped = scrape_dropped()

        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(SHUTDOWN_DEADLINE + LOG_GRACE + 5.0), 0,
                         server.describe())
        text = server.stdout_bytes().decode("utf-8", "replace")
        self.assertTrue(text.endswith("\n"))
        lines, others = request_lines(text)
        # The line the limit cut ends on its own, a beginning of a request-log line; none holds
        # two timestamps.
        self.assertEqual(len(others), 1, others[:3])
        torn = others[0]
        self.assertLess(len(torn), 200)
        self.assertIsNone(re.search(harness.TIMESTAMP + r".*" + harness.TIMESTAMP, torn), torn)
        self.assertGreater(dropped, 0)
        self.assertEqual(answered, len(lines) + dropped,
                         f"answered {answered}, lines {len(lines)}, dropped {dropped}")
        said = stderr_messages(server)
        self.assertEqual(len(said), 3, server.describe())
        self.assertEqual(STALLED_RE.match(said[0]).group("reason"), "write: file too large")
        self.assertEqual(int(TAKING_RE.match(said[1]).group("dropped")), dropped)
        self.assertEqual(said[2], SHUTDOWN_STARTED)


class HangupTest(harness.ServerTestCase):
    REQUESTS = 3000

    def test_hangup_writes_the_pending_lines_then_ends_as_sighup_would(self):
        cases = [
            # (name, server, whether the parent left SIGHUP ignored)
            ("stdout a file", lambda ign: FileServer(ignore_hangup=ign), False),
            ("stdout a pipe nobody reads", lambda ign: PipedServer(ignore_hangup=ign), False),
            ("SIGHUP ignored by the parent (nohup)", lambda ign: FileServer(ignore_hangup=ign), True),
        ]
        for name, make, ignored in cases:
            with self.subTest(name):
                server = make(ignored)
                self.addCleanup(server.close)
                server.start()
                answered = send_requests(self.REQUESTS, connections=20)
                # At once: the last lines are still on their way to the writer.
                signalled = time.monotonic()
                server.send_signal(signal.SIGHUP)
                status = server.wait_exit(HANGUP_LOG_WAIT + 5.0)
                took = time.monotonic() - signalled
                if ignored:
                    self.assertIsNone(status, "SIGHUP ended a process that had it ignored")
                    server.send_signal(signal.SIGTERM)
                    self.assertEqual(server.wait_exit(SHUTDOWN_DEADLINE + 2.0), 0)
                    lines, _ = request_lines(server.stdout_bytes().decode("utf-8", "replace"))
                    self.assertEqual(len(lines), answered)
                    continue
                self.assertEqual(status, -signal.SIGHUP, server.describe())
                self.assertLess(took, HANGUP_LOG_WAIT + 2.0)
                said = stderr_messages(server)
                if isinstance(server, PipedServer):
                    lines, others = request_lines(server.read_all())
                    self.assertEqual(others, [])
                    self.assertEqual(len(said), 2, server.describe())
                    self.assertTrue(STALLED_RE.match(said[0]), said)
                    stopped = STOPPED_RE.match(said[1])
                    self.assertTrue(stopped, said)
                    self.assertEqual(answered, len(lines) + int(stopped.group("total")))
                else:
                    lines, others = request_lines(server.stdout_bytes().decode("utf-8", "replace"))
                    self.assertEqual(others, [])
                    self.assertEqual(said, [])
                    self.assertEqual(len(lines), answered, "lines of answered requests lost")


if __name__ == "__main__":
    harness.main()
