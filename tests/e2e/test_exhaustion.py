"""Running out of resources: slow clients, too few file descriptors, memory over limit changes.

Run as `python3 -B test_exhaustion.py --binary PATH_TO_API [--long] [unittest options]`; --long,
or EXHAUSTION_LONG=1 in the environment, selects the long versions (more connections, longer runs,
more limit changes). The slow-client tests drive the Debian package slowhttptest; all load goes to
127.0.0.1 only, is bounded in count and time, and stops by itself.
"""

import os
import re
import resource
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import harness
from harness import DATA_BODY, NOT_FOUND_BODY, STDERR_LINE_RE

LONG = os.environ.get("EXHAUSTION_LONG", "") == "1"

READ_DEADLINE = 30.0  # seconds a request may take to arrive; also an idle keep-alive wait

# A probe's GET /data waits its random delay (< 0.5 s); the rest is room for a loaded two-core
# machine. A server that no longer accepts or serves makes the probe wait PROBE_GIVE_UP instead.
PROBE_BOUND = 1.5
PROBE_GIVE_UP = 5.0
PROBE_EVERY = 2.0
SAMPLE_EVERY = 1.0

LIMIT_IN_LINE_RE = re.compile(r"\blimit:(\d+)\b")
ANSI_RE = re.compile(r"\x1b\[[0-9;]*m")

SLOWHTTPTEST = "slowhttptest"
URL = f"http://127.0.0.1:{harness.PORT}"

# name, slowhttptest options for the mode, whether slowhttptest sees the server's close. A slow
# reader's answers sit unread in socket buffers, so it only reads the end of its connection after
# the run; the server's own descriptors show the close all the same.
SLOW_MODES = [
    ("slow headers (slowloris)", ["-H", "-i", "5", "-u", URL + "/data"], True),
    ("slow body to POST /limit",
     ["-B", "-i", "5", "-s", "8192", "-x", "10", "-u", URL + "/limit"], True),
    # Ten pipelined GET /data per connection, read 5 bytes a second through a tiny window.
    ("slow read", ["-X", "-k", "10", "-n", "1", "-z", "5", "-w", "1", "-y", "512",
                   "-u", URL + "/data"], False),
]


def slow_run_size():
    """(connections, connections per second, seconds) of one slowhttptest run."""
    if LONG:
        return 1000, 100, 60
    return 300, 100, 34


def note(text):
    """A figure for the person reading the run; the tests do not depend on it."""
    sys.stderr.write(f"    | {text}\n")
    sys.stderr.flush()


def raise_open_files_limit(wanted):
    """Raises this process's descriptor limit to at least wanted (children inherit it)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != resource.RLIM_INFINITY and soft < wanted:
        new_hard = hard if hard == resource.RLIM_INFINITY or hard >= wanted else wanted
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (wanted, new_hard))
        except (ValueError, OSError):
            if hard != resource.RLIM_INFINITY:
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    soft = resource.getrlimit(resource.RLIMIT_NOFILE)[0]
    return soft == resource.RLIM_INFINITY or soft >= wanted


def fd_targets(pid):
    """What each open descriptor of a process refers to ("socket:[123]", a path, ...)."""
    fd_dir = f"/proc/{pid}/fd"
    for name in os.listdir(fd_dir):
        try:
            yield os.readlink(os.path.join(fd_dir, name))
        except FileNotFoundError:  # closed while we looked
            continue


def descriptors(pid):
    """(all open descriptors, sockets among them) of a process."""
    targets = list(fd_targets(pid))
    return len(targets), sum(t.startswith("socket:") for t in targets)


def listening_inodes():
    """Inodes of the TCP sockets in the listening state (IPv4 and IPv6) of this network."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if len(fields) > 9 and fields[3] == "0A":
                        inodes.add(fields[9])
        except OSError:
            pass
    return inodes


def open_connections(pid):
    """The sockets of a process other than its listeners (it listens through one per worker)."""
    listening = listening_inodes()
    return sum(t.startswith("socket:[") and t[len("socket:["):-1] not in listening
               for t in fd_targets(pid))


class LimitedServer(harness.ServerProcess):
    """The service with a descriptor limit of its own, lowered once it runs. The service's port
    stops short of the limit it started with, by a reserve for the operator listener and the
    process's own files; a limit lowered later (prlimit) runs it out of descriptors all the same,
    and that is what the accept back-off is for."""

    def __init__(self, open_files):
        super().__init__()
        self.open_files = open_files

    def start(self, **kwargs):
        super().start(**kwargs)
        resource.prlimit(self.pid, resource.RLIMIT_NOFILE, (self.open_files, self.open_files))
        return self


def stdout_records(server):
    """(request-log entries, limiter lines) of stdout; any other line after the banner fails."""
    entries, limiters = [], []
    for line in server.stdout_lines()[1:]:
        if line.startswith(harness.NEW_LIMITER_PREFIX):
            limiters.append(line)
            continue
        m = harness.LOG_LINE_RE.match(line)
        if not m:
            raise AssertionError(f"stdout line neither logs a request nor a limit: {line!r}")
        entries.append(harness.LogEntry(line, m))
    return entries, limiters


def probe():
    """GET /data on a fresh connection: (status or None, seconds taken, error or None)."""
    started = time.monotonic()
    try:
        with harness.Connection(timeout=PROBE_GIVE_UP) as conn:
            conn.request("GET", "/data", headers=[("Connection", "close")])
            resp = conn.read_response()
        return resp.status, time.monotonic() - started, None
    except (OSError, EOFError) as e:
        return None, time.monotonic() - started, repr(e)


class Monitor(threading.Thread):
    """Samples the server's descriptors every second and probes it every two, until stopped."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.started = time.monotonic()
        self.samples = []  # (seconds since start, descriptors, sockets)
        self.probes = []  # (seconds since start, status, seconds taken, error)
        self.halt = threading.Event()

    def run(self):
        next_probe = self.started + 1.0
        next_sample = self.started
        while not self.halt.is_set():
            if self.server.proc.poll() is not None:
                return
            now = time.monotonic()
            if now >= next_probe:
                status, took, error = probe()
                self.probes.append((now - self.started, status, took, error))
                next_probe = max(next_probe + PROBE_EVERY, time.monotonic())
            if now >= next_sample:
                try:
                    total, sockets = descriptors(self.server.pid)
                except FileNotFoundError:
                    return
                self.samples.append((time.monotonic() - self.started, total, sockets))
                next_sample = max(next_sample + SAMPLE_EVERY, time.monotonic())
            self.halt.wait(max(0.0, min(next_probe, next_sample) - time.monotonic()))

    def stop(self):
        self.halt.set()
        self.join(PROBE_GIVE_UP + 5)


def read_slowhttptest_csv(path):
    """[(second, closed, pending, connected, service available)] of slowhttptest's -g report."""
    rows = []
    try:
        with open(path) as f:
            for line in f.read().splitlines()[1:]:
                fields = line.split(",")
                if len(fields) == 5 and all(x.strip().isdigit() for x in fields):
                    rows.append(tuple(int(x) for x in fields))
    except FileNotFoundError:
        pass
    return rows


def slowhttptest_summary(text):
    """The lines of slowhttptest's report worth showing: how it ended and its last status."""
    text = ANSI_RE.sub("", text)
    summary = {}
    for key in ("test type", "number of connections", "URL"):
        m = re.search(rf"^{key}:\s*(.*)$", text, re.M)
        if m:
            summary[key] = m.group(1).strip()
    for key in ("error", "service available"):
        found = re.findall(rf"^{key}:\s*(\S+)", text, re.M)
        if found:
            summary[f"last {key}"] = found[-1]
    availability = re.findall(r"^service available:\s*(\S+)", text, re.M)
    summary["reports of service unavailable"] = availability.count("NO")
    m = re.search(r"Test ended on (\d+)\w* second", text)
    summary["ended on second"] = int(m.group(1)) if m else None
    m = re.search(r"^Exit status:\s*(.*)$", text, re.M)
    summary["exit status"] = m.group(1).strip() if m else None
    return summary


class SlowClientTest(harness.ServerTestCase):
    """slowhttptest holds many slow connections; the server must stay responsive to others and
    cut the slow ones at its 30 s deadlines."""

    def warm_up(self, server):
        """Touches every worker of the server so that their descriptors exist before the idle
        count is taken; returns that count (descriptors, sockets)."""
        workers = 4 * max(os.cpu_count() or 1, len(os.sched_getaffinity(0))) + 16
        conns = [harness.Connection() for _ in range(workers)]
        for conn in conns:
            conn.request("GET", "/")
        for conn in conns:
            self.assertEqual(conn.read_response().status, 404)
            conn.close()
        self.assertTrue(
            server.wait_for(lambda: open_connections(server.pid) == 0, timeout=10.0),
            f"warm-up connections still open: {descriptors(server.pid)}",
        )
        return descriptors(server.pid)

    def test_slow_clients_are_cut_and_others_served(self):
        self.assertIsNotNone(
            shutil.which(SLOWHTTPTEST),
            "slowhttptest is not installed (Debian package slowhttptest; scripts/deps.sh)",
        )
        connections, rate, length = slow_run_size()
        self.assertTrue(raise_open_files_limit(connections + 1000), "descriptor limit too low")
        for name, options, sees_close in SLOW_MODES:
            with self.subTest(name):
                self.run_slow_clients(name, options, sees_close, connections, rate, length)

    def run_slow_clients(self, name, options, sees_close, connections, rate, length):
        with harness.ServerProcess() as server, tempfile.TemporaryDirectory(
            prefix="slowhttptest-"
        ) as work:
            server.start()
            with harness.Connection() as conn:
                # Probes must never wait for a token; the slow clients may well take some.
                self.assertEqual(harness.set_limit(conn, 100000).status, 200)
            idle_total, idle_sockets = self.warm_up(server)

            report = os.path.join(work, "report")
            args = [SLOWHTTPTEST, *options, "-c", str(connections), "-r", str(rate),
                    "-l", str(length), "-p", "3", "-g", "-o", report]
            output_path = os.path.join(work, "output")
            monitor = Monitor(server)
            with open(output_path, "wb") as output:
                tool = subprocess.Popen(args, cwd=work, stdin=subprocess.DEVNULL,
                                        stdout=output, stderr=subprocess.STDOUT)
                monitor.start()
                try:
                    tool.wait(timeout=length + 30)
                except subprocess.TimeoutExpired:
                    tool.kill()
                    tool.wait()
                    self.fail(f"slowhttptest ran past {length + 30} s")
            ended = time.monotonic() - monitor.started

            # After the run, the server's descriptors go back to what it held idle.
            def back_to_idle():
                total, sockets = descriptors(server.pid)
                return sockets <= idle_sockets and total <= idle_total + 4

            returned = server.wait_for(back_to_idle, timeout=READ_DEADLINE + 5)
            back_after = time.monotonic() - monitor.started - ended
            monitor.stop()

            with open(output_path, "rb") as f:
                summary = slowhttptest_summary(f.read().decode("utf-8", "replace"))
            csv = read_slowhttptest_csv(report + ".csv")
            self.report(name, summary, csv, monitor, idle_total, idle_sockets, ended, back_after)

            self.assertIsNone(server.proc.poll(), f"server exited\n{server.describe()}")
            self.assertEqual(tool.returncode, 0, f"slowhttptest failed: {summary}")
            slow = [p for p in monitor.probes
                    if p[1] not in (200, 500) or p[2] > PROBE_BOUND]
            self.assertEqual(slow, [], "probes not answered in time (second, status, took, "
                             f"error)\n{server.describe()}")
            self.assertGreaterEqual(len(monitor.probes), int(ended / PROBE_EVERY) - 3,
                                    monitor.probes)
            self.assertTrue(
                returned, f"descriptors not back to idle ({idle_total}, {idle_sockets} sockets) "
                f"{READ_DEADLINE + 5} s after the run: {descriptors(server.pid)}\n"
                f"{server.describe()}",
            )
            self.assertEqual(server.stderr_lines(), [], server.describe())
            entries, limiters = stdout_records(server)
            self.assertEqual(len(limiters), 1, "a limit was set that the test did not set")
            if "-B" in options:
                # Bodies cut off by the deadline never reach the handler.
                posts = [e for e in entries if e.method == "POST"]
                self.assertEqual(len(posts), 1, posts[:5])

            self.assertSlowConnectionsCut(monitor.samples, csv, connections, idle_sockets,
                                          sees_close, summary)

    def assertSlowConnectionsCut(self, samples, csv, connections, idle_sockets, sees_close,
                                 summary):
        """The slow connections stay until the read deadline comes near and, in the long
        version, are all gone soon after it."""
        held = [(t, sockets - idle_sockets) for t, _, sockets in samples]
        full = [t for t, n in held if n >= 0.95 * connections]
        self.assertTrue(full, f"slowhttptest never held {connections} connections: {held}")
        opened_by = full[0]
        # Connections opened from the start on are first cut 30 s after their first byte.
        early = [(t, n) for t, n in held if opened_by <= t <= READ_DEADLINE - 5 and
                 n < 0.9 * connections]
        self.assertEqual(early, [], "slow connections cut before the read deadline")
        if not LONG:
            return
        # The last one opened by opened_by; slow reads wait up to ten data delays first.
        cut_by = opened_by + READ_DEADLINE + 5 + 8
        first_drop = next((t for t, n in held if t > opened_by and n < 0.9 * connections), None)
        self.assertIsNotNone(first_drop, f"slow connections never cut: {held}")
        self.assertGreaterEqual(first_drop, READ_DEADLINE - 3, held)
        if sees_close:
            # slowhttptest stops by itself once the server has closed every connection.
            closed_early = [r for r in csv
                            if r[0] < READ_DEADLINE - 3 and r[1] > 0.02 * connections]
            self.assertEqual(closed_early, [], "slowhttptest saw connections closed early")
            self.assertEqual(summary["exit status"], "No open connections left", summary)
            self.assertLessEqual(summary["ended on second"], cut_by, summary)
        else:
            gone = [t for t, n in held if t >= first_drop and n <= 0.02 * connections + 2]
            self.assertTrue(gone and gone[0] <= cut_by,
                            f"slow connections not all cut by {cut_by:.0f} s: {held}")

    def report(self, name, summary, csv, monitor, idle_total, idle_sockets, ended, back_after):
        held = [(round(t), sockets - idle_sockets) for t, _, sockets in monitor.samples]
        peak = max((n for _, n in held), default=0)
        cut = [t for t, n in held if n < 0.9 * peak and t > 10] if peak else []
        note(f"{name}: slowhttptest {summary}")
        if csv:
            closed = [(r[0], r[1]) for r in csv if r[1]]
            note(f"  slowhttptest: most connected {max(r[3] for r in csv)}; seconds without "
                 f"service {sum(1 for r in csv if r[4] == 0)}; (second, closed so far): "
                 f"{closed[:3]} ... {closed[-2:]}")
        note(f"  server: idle {idle_total} descriptors ({idle_sockets} socket); peak {peak} slow "
             f"sockets; first below 90 % of peak at {cut[0] if cut else None} s; run ended at "
             f"{ended:.1f} s; back to idle {back_after:.1f} s after")
        took = [p[2] for p in monitor.probes]
        note(f"  probes: {len(took)}, statuses {sorted({p[1] for p in monitor.probes}, key=str)}, "
             f"slowest {max(took, default=0):.3f} s")


FLOOD = 1000
BACKOFF_RE = re.compile(
    r"^http: Accept error: accept tcp (?P<addr>\S+): accept4: too many open files; "
    r"retrying in (?P<delay>\d+ms|1s)$"
)


def backoff_ms(text):
    return 1000 if text == "1s" else int(text[:-2])


def backoff_steps(expected_first=5, cap=1000):
    """The delays of one back-off run: 5, 10, 20, ... 640, then 1000 for ever."""
    delay = expected_first
    while True:
        yield delay
        delay = min(delay * 2, cap)


def backoff_lines(server):
    """The accept back-off lines on the server's stderr so far."""
    lines = []
    for line in server.stderr_lines():
        m = STDERR_LINE_RE.match(line)
        if m and BACKOFF_RE.match(m.group("message")):
            lines.append(line)
    return lines


def connect_many(count, timeout=10.0):
    """count non-blocking connects to the server; returns (sockets, how many connected)."""
    socks = []
    poller = select.poll()
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", harness.PORT))
        socks.append(s)
        poller.register(s.fileno(), select.POLLOUT)
    by_fd = {s.fileno(): s for s in socks}
    pending, connected = set(by_fd), 0
    deadline = time.monotonic() + timeout
    while pending and time.monotonic() < deadline:
        for fd, _ in poller.poll(100):
            if fd in pending:
                pending.discard(fd)
                poller.unregister(fd)
                if by_fd[fd].getsockopt(socket.SOL_SOCKET, socket.SO_ERROR) == 0:
                    connected += 1
    return socks, connected


class DescriptorsTest(harness.ServerTestCase):
    """With too few descriptors the server keeps what it has, backs off, and accepts again."""

    # name, descriptor limit (None: two above what the idle server holds), keep-alive
    # connections made before the flood, flood connections, whether the back-off runs through
    # once while the flood is held. With only two to spare, descriptors that the C library opens
    # for a moment (when a thread first allocates, say) can let one accept through, and a
    # successful accept starts the back-off over.
    CASES = [
        ("limit 256", 256, 5, FLOOD, True),
        # Workers not yet used when descriptors run out must not take the server down.
        ("limit just above the idle server's descriptors", None, 1, 50, False),
    ]

    def test_out_of_descriptors(self):
        self.assertTrue(raise_open_files_limit(FLOOD + 1000), "descriptor limit too low")
        for name, limit, keep_alive, flood, one_run in self.CASES:
            with self.subTest(name):
                if limit is None:
                    with harness.ServerProcess() as idle_server:
                        idle_server.start()
                        pid = idle_server.pid
                        # Once the connection that saw it listening is gone.
                        idle_server.wait_for(lambda: open_connections(pid) == 0)
                        limit = descriptors(pid)[0] + 2
                with LimitedServer(limit) as server:
                    server.start()
                    try:
                        self.run_flood(server, limit, keep_alive, flood, one_run)
                    except (OSError, EOFError) as e:
                        self.fail(f"{e!r}; server exit status {server.proc.poll()}\n"
                                  f"{server.describe()}")

    def run_flood(self, server, limit, keep_alive, flood, one_run):
        address = "[::]:8080" if harness.ipv6_available() else "0.0.0.0:8080"
        # The connection that saw the server listening may still hold a descriptor there.
        self.assertTrue(server.wait_for(lambda: open_connections(server.pid) == 0))
        conns = [harness.Connection(timeout=5.0) for _ in range(keep_alive)]
        for conn in conns:
            self.addCleanup(conn.close)
            conn.request("GET", "/")
            self.assertEqual(conn.read_response().status, 404)
        idle_sockets = descriptors(server.pid)[1]
        answered = len(conns)  # requests sent on the keep-alive connections and answered

        socks, connected = connect_many(flood)
        try:
            self.assertTrue(
                server.wait_for(lambda: backoff_lines(server), timeout=10.0),
                f"no accept back-off line\n{server.describe()}",
            )
            at_limit = descriptors(server.pid)
            # A connection made now waits in the listen backlog until the server accepts again.
            waiting = harness.Connection(timeout=10.0)
            self.addCleanup(waiting.close)
            waiting.request("GET", "/")

            # Hold the flood for about three seconds and use the connections the server has.
            held_from = time.monotonic()
            rounds = 0
            while time.monotonic() - held_from < 3.0:
                for conn in conns:
                    conn.request("GET", "/data")
                for conn in conns:
                    resp = conn.read_response()
                    self.assertEqual((resp.status, resp.body), (200, DATA_BODY))
                answered += len(conns)
                rounds += 1
                time.sleep(0.2)
            self.assertIsNone(server.proc.poll(), f"server exited\n{server.describe()}")
            held_lines = server.stderr_lines()
            held_for = time.monotonic() - held_from
        finally:
            for s in socks:
                s.close()
        closed_at = time.monotonic()

        resp = waiting.read_response()
        waited = time.monotonic() - closed_at
        self.assertEqual((resp.status, resp.body), (404, NOT_FOUND_BODY))
        waiting.close()  # with a tight limit, the server needs its descriptor back
        resp, _ = harness.fetch("GET", "/")
        fresh_after = time.monotonic() - closed_at
        self.assertEqual(resp.status, 404)
        self.assertLess(fresh_after, 10.0, "not accepting again after the flood")
        for conn in conns:
            conn.request("GET", "/")
            self.assertEqual(conn.read_response().status, 404)
        answered += len(conns)
        self.assertTrue(
            server.wait_for(lambda: descriptors(server.pid)[1] <= idle_sockets + 1, timeout=10.0),
            f"flood connections still held after it closed: {descriptors(server.pid)}",
        )

        lines = server.stderr_lines()
        matches = [STDERR_LINE_RE.match(line) for line in lines]
        self.assertTrue(all(matches), f"stderr lines without a timestamp\n{server.describe()}")
        messages = [m.group("message") for m in matches]
        backoffs = [BACKOFF_RE.match(m) for m in messages]
        self.assertTrue(all(backoffs), f"stderr lines besides the back-off\n{server.describe()}")
        self.assertLocalTimestamp(matches[0].group("time"))
        self.assertEqual({b.group("addr") for b in backoffs}, {address})
        delays = [backoff_ms(b.group("delay")) for b in backoffs]

        note(f"limit {limit}: {connected} of {flood} flood connects completed (listen backlog); "
             f"server at {at_limit[0]} descriptors ({at_limit[1]} sockets) when it backed off; "
             f"{rounds} rounds on {len(conns)} keep-alive connections while held "
             f"{held_for:.1f} s; backlog connection answered {waited:.2f} s and a fresh one "
             f"{fresh_after:.2f} s after the flood closed")
        note(f"  back-off delays in ms: {delays}")
        note(f"  first line: {lines[0]}")

        # One line a step: each run of the back-off (a run starts over at 5 ms once an accept
        # went through) doubles from 5 ms up to 1 s and stays there.
        runs = []
        for i, d in enumerate(delays):
            if d == 5 or not runs:
                runs.append((i, []))
            runs[-1][1].append(d)
        for _, run in runs:
            steps = backoff_steps()
            self.assertEqual(run, [next(steps) for _ in run], f"back-off run {run}")
        # While the flood is held the back-off reaches 1 s, with one line a step at most.
        held = [run[: len(held_lines) - start] for start, run in runs if start < len(held_lines)]
        longest = max(len(run) for run in held)
        self.assertGreaterEqual(longest, 9, "the back-off did not reach 1 s in about 3 s")
        self.assertLessEqual(longest, 9 + int(held_for) + 2, "more than one line a step")
        if one_run:
            # Nothing frees a descriptor while the flood is held.
            self.assertEqual(len(held), 1, f"the back-off started over while held: {delays}")

        # Request-log lines come a few milliseconds after their answers.
        entries = server.wait_for_log_entries(answered + 2)
        self.assertEqual(len(entries), answered + 2, "request-log lines")  # + waiting, fresh


class MemoryTest(harness.ServerTestCase):
    """Replacing the limiter again and again does not make the server grow."""

    def test_rss_stays_flat_over_limit_changes(self):
        calls = 100_000 if LONG else 20_000
        server = self.start_server()
        expected_limits = []
        with harness.Connection() as conn:
            rss_first = None
            for i in range(1, calls + 1):
                limit = 1 + (i - 1) % 500
                expected_limits.append(limit)
                resp = harness.set_limit(conn, limit)
                if resp.status != 200:
                    self.fail(f"POST /limit {limit} (call {i}): {resp}\n{server.describe()}")
                if i % 1000 == 0:
                    conn.request("GET", "/data")
                    resp = conn.read_response()
                    self.assertEqual((resp.status, resp.body), (200, DATA_BODY))
                    if i == 1000:
                        rss_first = server.status_field("VmRSS")
            rss_last = server.status_field("VmRSS")
        note(f"{calls} limit changes: VmRSS {rss_first} KiB after 1000, {rss_last} KiB after "
             f"the last ({(rss_last - rss_first) / rss_first:+.1%})")
        self.assertLessEqual(rss_last, rss_first * 1.10, "memory grows with limit changes")

        self.assertEqual(server.stderr_lines(), [], server.describe())
        # Request-log lines come a few milliseconds after their answers.
        server.wait_for(lambda: len(stdout_records(server)[0]) >= calls + calls // 1000)
        entries, limiters = stdout_records(server)
        self.assertEqual(
            [int(LIMIT_IN_LINE_RE.search(line).group(1)) for line in limiters], expected_limits
        )
        self.assertEqual(len(entries), calls + calls // 1000)


if __name__ == "__main__":
    if "--long" in sys.argv:
        sys.argv.remove("--long")
        LONG = True
    harness.main()
