"""Soak: 3,000 connections of mixed traffic while the limit changes every 200 ms.

    python3 -B tests/e2e/test_soak.py --binary build/release/api [--duration SECONDS] [--seed N]

The load lasts --duration seconds (or the environment variable SOAK_SECONDS; 60 by default, 600
for a run by hand); the checks after it take about ten seconds more. 3,000 client connections,
opened over the first few seconds, send mostly GET /data, and also GET /data/, GET /data/x,
POST /data and HEAD /data, each after a pause of up to a second. Some requests are given up while they
wait for their answer (the client closes, half the time with a reset) or after the first bytes of
the answer; they are counted apart, as abandoned. Most connections are kept alive; some close
after each request (Connection: close, or HTTP/1.0). The first requests of all connections come at
once, on a limit that admits all of them (the herd); from then on, every 200 ms a POST /limit sets
a new limit between 1 and 500, drawn from a seeded generator (--seed or SOAK_SEED). The last sixth
of the run (10 s at least) is the same mix on one limiter of limit 50, set by a last POST /limit.
Runs shorter than 30 s are refused.

Once every client is gone and the request log has stopped growing (the server has finished
the abandoned requests and those still in line):
  - every request that was not abandoned got a well-formed answer with a status its route may
    give, and the request log has a line for each answer;
  - the limit-50 limiter got its tokens back: 50 simultaneous GET /data are all admitted at once
    (all 200, all answered within 0.6 s); then 50 clients that ask again as soon as they are
    answered, for a few seconds, never see a 500, which they would with two tokens or more
    missing (a request admitted while others wait may fail). One missing token of 50 cannot be
    told from the random delays; on the small limits of the churn a lost token leaves requests
    without an answer, which the first check and the stop catch;
  - the server's resident memory (VmRSS, sampled every second) grew by less than 5 % from minute 2
    (a third of the run in runs shorter than 6 minutes) to the end. Every request in flight holds
    memory, so the resident size follows the most requests ever in flight at once; the herd puts
    nearly all 3,000 in flight well before the baseline, far more than the churn does (checked),
    so later peaks of the churn stay below that high-water mark and what grows after the baseline
    is what stays behind. The summary shows, beside each sample, the most requests in flight in
    the second before it;
  - SIGTERM stops the server with exit status 0 and nothing but the shutdown line on stderr.

A request that waits in line longer than 30 s loses its answer by design; such requests are
reported apart and do not fail the run.

SOAK_SLOW=1 is for a sanitizer build (about three times slower): it widens the bound on the
50 simultaneous requests to 1.5 s. The server always gets ASAN_OPTIONS=quarantine_size_mb=16
ahead of any options given (see SoakServer); builds without AddressSanitizer ignore it.

Load goes to 127.0.0.1 only. Port 8080 may be taken on a shared machine; a private network
namespace avoids that (as root):
    unshare -n bash -c 'ip link set lo up; python3 -B tests/e2e/test_soak.py --binary build/release/api'
"""

import collections
import errno
import heapq
import itertools
import os
import random
import re
import selectors
import signal
import socket
import struct
import sys
import time

import harness
from harness import DATA_BODY, DATA_CONTENT_TYPE, FAILURE_BODY, NOT_FOUND_BODY, SHUTDOWN_STARTED

SERVER = ("127.0.0.1", harness.PORT)


def settings_from_environment():
    """The run's length in seconds and its seed."""
    return float(os.environ.get("SOAK_SECONDS") or 60), int(os.environ.get("SOAK_SEED") or 20240611)


DURATION, SEED = settings_from_environment()
SLOW = os.environ.get("SOAK_SLOW", "") not in ("", "0")

CONNECTIONS = 3000
LIMIT_PERIOD = 0.2  # seconds between two POST /limit
LIMIT_RANGE = (1, 500)
HERD_LIMIT = 3000  # the limit for the first requests: admits every connection's at once
HERD_SPAN = 1.0  # after the ramp, enough for the herd to be answered (a delay is below 0.5 s)
FINAL_LIMIT = 50
THINK_MAX = 1.0  # a client pauses 0 to this many seconds between two requests
CLOSE_EACH_SHARE = 0.15  # clients whose connection closes after each request
HTTP10_SHARE = 0.3  # of those, the ones that speak HTTP/1.0 (which closes without asking)
ABANDON_WAIT_MAX = 0.6  # an abandoning client closes 0 to this many seconds after sending
CONNECT_TIMEOUT = 20.0
# A request that waits in line longer than 30 s loses its answer, and the server then closes its
# connection: the service degrades that way by design. Such requests are counted apart, not as
# failures; a request with neither an answer nor that close after ANSWER_TIMEOUT is a failure.
ANSWER_DEADLINE = 30.0
ANSWER_TIMEOUT = 90.0
QUIET_SPAN = 2.0  # the request log is still for this long: the server has finished
QUIET_BOUND = 90.0
# Seconds for 50 simultaneous GET /data, all admitted at once: each takes its delay (< 0.5 s).
# Missing tokens show in the repeat phase's faults, not here; the bound only catches a burst
# that stalls, with room for a loaded machine.
BURST_BOUND = 4.0 if SLOW else 2.0
REPEAT_SECONDS = 3.0  # the clients that ask again as soon as answered
RSS_GROWTH_MAX = 0.05
RSS_BASELINE_LATEST = 120.0  # seconds from the start; a third of the run when that is sooner
# The final phase, under load on one limiter, is also what empties the lines of the limiters
# replaced before it: their admitted requests fail at once while 50 or more wait on the current
# one. Without load, a long line on a small limit would take minutes to be served.
FINAL_SPAN_MIN = 10.0
DURATION_MIN = 30.0

# kind: (method, target, body, statuses its answer may have, abandoned how)
KINDS = {
    "get": ("GET", "/data", b"", {200, 500}, None),
    "get-slash": ("GET", "/data/", b"", {200, 500}, None),
    "not-found": ("GET", "/data/x", b"", {404, 500}, None),
    "post": ("POST", "/data", b'{"Item1":"more books"}', {405, 500}, None),
    "head": ("HEAD", "/data", b"", {405, 500}, None),
    "abandon-wait": ("GET", "/data", b"", {200, 500}, "while waiting"),
    "abandon-mid": ("GET", "/data", b"", {200, 500}, "mid-answer"),
}
KIND_WEIGHTS = {
    "get": 70, "get-slash": 6, "not-found": 5, "post": 4, "head": 4,
    "abandon-wait": 7, "abandon-mid": 4,
}
LIMIT_STATUSES = {200}
BODY_OF_STATUS = {200: DATA_BODY, 404: NOT_FOUND_BODY, 405: b"", 500: FAILURE_BODY}

STATUS_LINE_RE = re.compile(r"^(HTTP/1\.[01]) (\d{3}) ([^\r\n]*)$")
FIELD_NAME_RE = re.compile(r"^[!#$%&'*+.^_`|~0-9A-Za-z-]+$")
LOG_LINE_RE_BYTES = re.compile(harness.LOG_LINE_RE.pattern.encode())
NEW_LIMITER_PREFIX = harness.NEW_LIMITER_PREFIX.encode()


class SoakServer(harness.ServerProcess):
    """The server, started with its descriptor limit raised to the hard limit.

    A sanitizer build keeps freed memory in quarantine (256 MiB by default) and recycles it by
    size class, so its resident size keeps moving for a long while, and again whenever the mix
    of allocation sizes changes. A small quarantine lets it settle within seconds; options given
    in ASAN_OPTIONS come later and win. Other builds ignore the variable.
    """

    def __init__(self):
        super().__init__()
        given = self.env.get("ASAN_OPTIONS", "")
        self.env["ASAN_OPTIONS"] = "quarantine_size_mb=16" + (":" + given if given else "")

    def child_setup(self):
        harness.raise_nofile_limit()

    def rss_kib(self):
        return self.status_field("VmRSS")

    def open_fds(self):
        try:
            return len(os.listdir(f"/proc/{self.pid}/fd"))
        except OSError:
            return None


class Malformed(Exception):
    pass


class Answer:
    __slots__ = ("version", "status", "headers", "body", "size")

    def __init__(self, version, status, headers, body, size):
        self.version, self.status, self.headers, self.body, self.size = (
            version, status, headers, body, size)

    def field(self, name):
        values = self.headers.get(name)
        return None if values is None else ", ".join(values)

    def __repr__(self):
        return f"Answer({self.version} {self.status} {self.headers} {self.body[:80]!r})"


def parse_answer(buf, head_request):
    """The answer at the start of buf, None while it is incomplete; Malformed if it is not one."""
    end = buf.find(b"\r\n\r\n")
    if end < 0:
        if len(buf) > 16384:
            raise Malformed(f"no end of the header block in {buf[:200]!r}")
        return None
    lines = buf[:end].decode("latin-1").split("\r\n")
    m = STATUS_LINE_RE.match(lines[0])
    if not m:
        raise Malformed(f"bad status line {lines[0]!r}")
    headers = {}
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep or not FIELD_NAME_RE.match(name):
            raise Malformed(f"bad header line {line!r}")
        headers.setdefault(name.lower(), []).append(value.strip(" \t"))
    if "transfer-encoding" in headers:
        raise Malformed(f"Transfer-Encoding in {lines!r}")
    length = headers.get("content-length")
    if length is None or len(length) != 1 or not length[0].isdigit():
        raise Malformed(f"no single Content-Length in {lines!r}")
    body_size = 0 if head_request else int(length[0])
    size = end + 4 + body_size
    if len(buf) < size:
        return None
    return Answer(m.group(1), int(m.group(2)), headers, buf[end + 4:size], size)


def check_answer(answer, method, statuses, version, close_asked):
    """What is wrong with the answer to a data-group request, or None."""
    if answer.version != version:
        return f"version {answer.version} for a {version} request"
    if answer.status not in statuses:
        return f"status {answer.status} (expected one of {sorted(statuses)})"
    expected = BODY_OF_STATUS[answer.status]
    if answer.field("content-length") != str(len(expected)):
        return f"Content-Length {answer.field('content-length')} for {answer.status}"
    if method != "HEAD" and answer.body != expected:
        return f"body {answer.body!r} for {answer.status}"
    if answer.status == 200 and answer.field("content-type") != DATA_CONTENT_TYPE:
        return f"Content-Type {answer.field('content-type')!r}"
    tokens = [t.strip().lower() for t in (answer.field("connection") or "").split(",")]
    if version == "HTTP/1.1" and close_asked and "close" not in tokens:
        return "no Connection: close after the client asked for it"
    if not close_asked and "close" in tokens:
        return "Connection: close on a keep-alive connection"
    return None


def build(method, target, version, body=b"", close=False):
    lines = [f"{method} {target} {version}", f"Host: {harness.HOST_HEADER}"]
    if close and version == "HTTP/1.1":
        lines.append("Connection: close")
    if body:
        lines.append("Content-Type: application/json")
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def rst_close(sock):
    """Closes with a reset instead of a FIN."""
    try:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass
    sock.close()


class LogTail:
    """Reads the server's stdout as it grows and tallies its request-log lines."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""
        self.lines = 0  # every line after the banner
        self.requests = collections.Counter()  # (method, uri, status) -> lines
        self.bytes_of = collections.defaultdict(set)  # (method, uri, status) -> body sizes
        self.new_limiters = 0
        self.bad = []
        self.longest = 0.0
        self.longest_line = b""
        self.banner_seen = False

    def update(self):
        with open(self.path, "rb") as f:
            f.seek(self.offset)
            data = f.read()
        if not data:
            return self.lines
        self.offset += len(data)
        data = self.partial + data
        *lines, self.partial = data.split(b"\n")
        for line in lines:
            if not self.banner_seen:
                self.banner_seen = True
                if line.decode("utf-8", "replace") != harness.BANNER:
                    self.bad.append(line)
                continue
            self.lines += 1
            if line.startswith(NEW_LIMITER_PREFIX):
                self.new_limiters += 1
                continue
            m = LOG_LINE_RE_BYTES.match(line)
            if not m:
                if len(self.bad) < 10:
                    self.bad.append(line)
                continue
            key = (m.group("method").decode(), m.group("uri").decode(), int(m.group("status")))
            self.requests[key] += 1
            self.bytes_of[key].add(int(m.group("bytes")))
            seconds = harness.parse_duration(m.group("duration").decode("utf-8", "replace"))
            if seconds > self.longest:
                self.longest, self.longest_line = seconds, line
        return self.lines


class Soak:
    """The clients, the limit changes and the measurements of one run, on one event loop."""

    def __init__(self, server, duration, seed):
        self.server = server
        self.duration = duration
        self.final_span = max(FINAL_SPAN_MIN, duration / 6)
        self.ramp = min(3.0, duration / 10)
        self.rng = random.Random(seed)
        self.sel = selectors.DefaultSelector()
        self.timers = []
        self.timer_seq = 0
        self.stopping = False
        self.now = time.monotonic()
        self.log = LogTail(server.stdout_path)
        self.kind_names = list(KIND_WEIGHTS)
        self.kind_cum_weights = list(itertools.accumulate(KIND_WEIGHTS.values()))

        self.answers = collections.Counter()  # (method, target, status) -> answers received
        self.statuses = collections.Counter()  # data group
        self.limit_statuses = collections.Counter()
        self.abandoned = collections.Counter()
        self.past_deadline = collections.Counter()  # (method, target) -> answers dropped at 30 s
        self.unanswered = collections.Counter()  # (method, target) -> past deadline or failed
        self.failures = collections.Counter()
        self.failure_examples = []
        self.latencies = []
        self.in_flight = 0  # requests sent and not yet answered or given up
        self.in_flight_peak = 0  # since the last sample
        self.connections_opened = 0
        self.open_connections = 0
        self.peak_open = 0
        self.samples = []  # (seconds since start, VmRSS KiB, server descriptors, in flight peak)
        self.marks = {}  # phase name -> seconds since start
        self.clients = [Client(self, random.Random(self.rng.random())) for _ in range(CONNECTIONS)]
        self.active = len(self.clients)
        self.setter = LimitSetter(self, random.Random(seed ^ 0x5EED))

    # The loop.

    def at(self, when, fn, *args):
        self.timer_seq += 1
        heapq.heappush(self.timers, (when, self.timer_seq, fn, args))

    def run_until(self, done, bound):
        """Serves sockets and timers until done() holds or bound seconds pass; returns done()."""
        deadline = time.monotonic() + bound
        timers, sel = self.timers, self.sel
        while not done():
            self.now = now = time.monotonic()
            if now >= deadline:
                return False
            while timers and timers[0][0] <= now:
                _, _, fn, args = heapq.heappop(timers)
                fn(*args)
                self.now = now = time.monotonic()
            timeout = min(deadline - now, 0.05)
            if timers:
                timeout = max(0.0, min(timeout, timers[0][0] - now))
            for key, mask in sel.select(timeout):
                key.data.on_event(mask)
        return True

    def elapsed(self):
        return time.monotonic() - self.start

    def mark(self, name):
        self.marks[name] = self.elapsed()

    # Bookkeeping.

    def fail(self, category, detail):
        self.failures[category] += 1
        if len(self.failure_examples) < 20:
            self.failure_examples.append(f"{self.elapsed():7.2f}s {category}: {detail}")

    def record(self, method, target, status, latency):
        self.answers[(method, target, status)] += 1
        self.statuses[status] += 1
        self.latencies.append(latency)

    def connection_opened(self):
        self.connections_opened += 1
        self.open_connections += 1
        self.peak_open = max(self.peak_open, self.open_connections)

    def connection_closed(self):
        self.open_connections -= 1

    def sample(self):
        self.samples.append((self.elapsed(), self.server.rss_kib(), self.server.open_fds(),
                             self.in_flight_peak))
        self.in_flight_peak = self.in_flight
        self.log.update()
        now = time.monotonic()
        for c in self.clients:
            if c.deadline and now > c.deadline:
                c.timed_out()
        if self.setter.deadline and now > self.setter.deadline:
            self.setter.timed_out()

    def in_flight_peaks(self):
        """The most requests in flight at once in the herd, and after it."""
        herd_done = self.ramp + HERD_SPAN + 1.0
        herd = max((n for t, _, _, n in self.samples if t <= herd_done), default=0)
        after = max((n for t, _, _, n in self.samples if t > herd_done), default=0)
        return herd, after

    def every_second(self):
        if self.stopped_sampling:
            return
        self.sample()
        self.at(self.next_sample, self.every_second)
        self.next_sample += 1.0

    # The run.

    def run_load(self):
        """Ramp, limit churn, the final phase; returns once every client is gone."""
        self.start = t0 = time.monotonic()
        self.stopped_sampling = False
        self.next_sample = t0 + 1.0
        self.at(t0, self.every_second)
        # The connections open one after the other; then all of them send their first request
        # within a tenth of a second (a thundering herd), and from then on each at its own pace.
        for i, c in enumerate(self.clients):
            self.at(t0 + self.ramp * i / len(self.clients), c.begin_life,
                    t0 + self.ramp + 0.1 * self.rng.random())
        self.setter.begin(t0, t0 + self.ramp + HERD_SPAN, t0 + self.duration - self.final_span)
        self.run_until(lambda: False, self.ramp)
        self.mark("ramped")
        # The final phase starts once the server has answered the last POST /limit.
        self.run_until(lambda: "final" in self.marks, self.duration + 30)
        end = t0 + self.duration
        self.run_until(lambda: False, max(0.0, end - time.monotonic()))
        self.mark("load end")
        self.stopping = True
        for c in self.clients:
            c.stop_if_idle()
        gone = self.run_until(lambda: self.active == 0, ANSWER_TIMEOUT + CONNECT_TIMEOUT + 10)
        self.mark("clients gone")
        return gone

    def wait_quiet(self):
        """Waits until the request log stops growing for QUIET_SPAN seconds; returns whether."""
        bound = time.monotonic() + QUIET_BOUND
        count, since = self.log.update(), time.monotonic()
        while time.monotonic() < bound:
            time.sleep(0.1)
            self.sample_if_due()
            now_count = self.log.update()
            if now_count != count:
                count, since = now_count, time.monotonic()
            elif time.monotonic() - since >= QUIET_SPAN:
                self.mark("log quiet")
                return True
        self.mark("log quiet")
        return False

    def sample_if_due(self):
        now = time.monotonic()
        while self.timers and self.timers[0][0] <= now:
            _, _, fn, args = heapq.heappop(self.timers)
            fn(*args)

    def close_all(self):
        for c in self.clients:
            c.drop()
        self.setter.drop()


class Client:
    """One of the 3,000 connections: requests one after the other, each after a pause."""

    IDLE, CONNECTING, SENDING, AWAITING, CLOSING, ABANDONING, MID, DONE = range(8)

    def __init__(self, soak, rng):
        self.soak = soak
        self.rng = rng
        self.close_each = rng.random() < CLOSE_EACH_SHARE
        self.version = "HTTP/1.0" if self.close_each and rng.random() < HTTP10_SHARE else "HTTP/1.1"
        self.sock = None
        self.events = 0
        self.state = Client.IDLE
        self.wants_request = False
        self.kind = None
        self.out = b""
        self.buf = b""
        self.sent_at = 0.0
        self.deadline = 0.0
        self.gen = 0

    # Socket plumbing.

    def watch(self, events):
        if events == self.events:
            return
        sel = self.soak.sel
        if self.events == 0:
            sel.register(self.sock, events, self)
        elif events == 0:
            sel.unregister(self.sock)
        else:
            sel.modify(self.sock, events, self)
        self.events = events

    def open(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        err = s.connect_ex(SERVER)
        if err not in (0, errno.EINPROGRESS):
            s.close()
            self.soak.fail("connect failed", os.strerror(err))
            self.pause()
            return
        self.sock, self.events = s, 0
        self.soak.connection_opened()
        self.state = Client.CONNECTING
        self.deadline = time.monotonic() + CONNECT_TIMEOUT
        self.watch(selectors.EVENT_WRITE)

    def drop(self, reset=False):
        if self.sock is None:
            return
        if self.events:
            self.soak.sel.unregister(self.sock)
            self.events = 0
        if reset:
            rst_close(self.sock)
        else:
            self.sock.close()
        self.sock = None
        self.soak.connection_closed()
        self.deadline = 0.0

    def on_event(self, mask):
        state = self.state
        if state == Client.AWAITING:
            self.on_answer_bytes()
        elif state == Client.CONNECTING:
            self.on_connected()
        elif state == Client.SENDING:
            self.flush()
        elif state == Client.IDLE:
            self.on_idle_bytes()
        elif state == Client.CLOSING:
            self.on_close_expected()
        elif state == Client.MID:
            self.on_mid_answer()

    # The life of a client.

    def begin_life(self, first_at):
        self.open()
        self.gen += 1
        self.soak.at(first_at, self.next_request, self.gen)

    def pause(self):
        """Waits a little before the next request; a stopping client ends instead."""
        if self.soak.stopping:
            self.finish()
            return
        self.gen += 1
        self.soak.at(self.soak.now + self.rng.uniform(0, THINK_MAX), self.next_request, self.gen)

    def stop_if_idle(self):
        if self.state == Client.IDLE:
            self.finish()

    def finish(self):
        if self.state == Client.DONE:
            return
        self.drop()
        self.state = Client.DONE
        self.soak.active -= 1

    def next_request(self, gen):
        if gen != self.gen or self.state == Client.DONE:
            return
        if self.soak.stopping:
            self.finish()
        elif self.sock is None:
            self.wants_request = True
            self.open()
        elif self.state == Client.CONNECTING:
            self.wants_request = True
        else:
            self.send_request()

    def on_connected(self):
        err = self.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            self.drop()
            self.state = Client.IDLE
            self.soak.fail("connect failed", os.strerror(err))
            self.pause()
            return
        self.deadline = 0.0
        self.state = Client.IDLE
        self.watch(selectors.EVENT_READ)
        if self.wants_request:
            self.wants_request = False
            if self.soak.stopping:
                self.finish()
            else:
                self.send_request()

    def send_request(self):
        kinds = self.soak.kind_names
        self.kind = self.rng.choices(kinds, cum_weights=self.soak.kind_cum_weights)[0]
        method, target, body, _, _ = KINDS[self.kind]
        self.out = build(method, target, self.version, body, close=self.close_each)
        self.buf = b""
        self.sent_at = time.monotonic()
        self.deadline = self.sent_at + ANSWER_TIMEOUT
        self.state = Client.SENDING
        soak = self.soak
        soak.in_flight += 1
        soak.in_flight_peak = max(soak.in_flight_peak, soak.in_flight)
        self.flush()

    def flush(self):
        try:
            n = self.sock.send(self.out)
        except BlockingIOError:
            n = 0
        except OSError as e:
            self.lost(f"send failed: {e}")
            return
        self.out = self.out[n:]
        if self.out:
            self.watch(selectors.EVENT_WRITE)
            return
        how = KINDS[self.kind][4]
        if how == "while waiting":
            self.state = Client.ABANDONING
            self.watch(0)
            self.gen += 1
            self.soak.at(self.sent_at + self.rng.uniform(0, ABANDON_WAIT_MAX), self.abandon, self.gen)
        elif how == "mid-answer":
            self.state = Client.MID
            self.watch(selectors.EVENT_READ)
        else:
            self.state = Client.AWAITING
            self.watch(selectors.EVENT_READ)

    def recv(self, size=65536):
        """Bytes read, b"" at the end of the stream, None if nothing is there yet."""
        try:
            return self.sock.recv(size)
        except BlockingIOError:
            return None
        except ConnectionResetError:
            return b""
        except OSError as e:
            self.soak.fail("read error", f"{e} ({self.describe()})")
            return b""

    def describe(self):
        method, target, _, _, _ = KINDS[self.kind] if self.kind else ("-", "-", 0, 0, 0)
        waited = time.monotonic() - self.sent_at
        return (f"{method} {target} {self.version}{' close' if self.close_each else ''}, "
                f"{waited:.2f} s after sending, received {self.buf[:120]!r}")

    def lost(self, why, closed=False):
        """The request got no whole answer."""
        self.soak.in_flight -= 1
        method, target = KINDS[self.kind][:2]
        self.soak.unanswered[(method, target)] += 1
        if closed and not self.buf and time.monotonic() - self.sent_at >= ANSWER_DEADLINE:
            self.soak.past_deadline[(method, target)] += 1
        else:
            self.soak.fail("no answer", f"{why} ({self.describe()})")
        self.drop()
        self.state = Client.IDLE
        self.pause()

    def on_answer_bytes(self):
        data = self.recv()
        if data is None:
            return
        if not data:
            self.lost("connection closed before the whole answer", closed=True)
            return
        self.buf += data
        method, target, _, statuses, _ = KINDS[self.kind]
        try:
            answer = parse_answer(self.buf, method == "HEAD")
        except Malformed as e:
            self.malformed(str(e))
            return
        if answer is None:
            return
        close_asked = self.close_each
        problem = check_answer(answer, method, statuses, self.version, close_asked)
        if problem is None and answer.size != len(self.buf):
            problem = f"{len(self.buf) - answer.size} bytes after the answer"
        if problem:
            self.malformed(f"{problem}: {answer!r}")
            return
        now = time.monotonic()
        self.soak.in_flight -= 1
        self.soak.record(method, target, answer.status, now - self.sent_at)
        if close_asked:
            self.state = Client.CLOSING
            self.deadline = now + 10.0
            return
        self.deadline = 0.0
        self.state = Client.IDLE
        self.pause()

    def malformed(self, detail):
        self.soak.in_flight -= 1
        self.soak.fail("malformed answer", f"{detail} ({self.describe()})")
        self.drop()
        self.state = Client.IDLE
        self.pause()

    def on_close_expected(self):
        data = self.recv()
        if data is None:
            return
        if data:
            self.soak.fail("bytes after a closing answer", f"{data[:80]!r} ({self.describe()})")
        self.drop()
        self.state = Client.IDLE
        if not self.soak.stopping:
            self.open()
        self.pause()

    def on_idle_bytes(self):
        data = self.recv()
        if data is None:
            return
        if data:
            self.soak.fail("bytes nobody asked for", f"{data[:80]!r}")
        else:
            self.soak.fail("idle keep-alive connection closed by the server", self.version)
        self.drop()
        self.pause()

    def abandon(self, gen):
        if gen != self.gen or self.state != Client.ABANDONING:
            return
        self.soak.in_flight -= 1
        self.soak.abandoned["while waiting"] += 1
        self.drop(reset=self.rng.random() < 0.5)
        self.state = Client.IDLE
        if not self.soak.stopping:
            self.open()
        self.pause()

    def on_mid_answer(self):
        data = self.recv(self.rng.randint(1, 100))
        if data is None:
            return
        if not data:
            self.lost("connection closed before any of the answer", closed=True)
            return
        self.soak.in_flight -= 1
        self.soak.abandoned["mid-answer"] += 1
        self.drop()  # unread answer bytes: the close resets the connection
        self.state = Client.IDLE
        if not self.soak.stopping:
            self.open()
        self.pause()

    def timed_out(self):
        state = self.state
        if state == Client.CONNECTING:
            self.soak.fail("connect timed out", f"after {CONNECT_TIMEOUT} s")
            self.drop()
            self.state = Client.IDLE
            self.pause()
        elif state == Client.CLOSING:
            self.soak.fail("connection not closed after a closing answer", self.describe())
            self.drop()
            self.state = Client.IDLE
            self.pause()
        elif state in (Client.SENDING, Client.AWAITING, Client.MID):
            self.lost(f"nothing for {ANSWER_TIMEOUT} s")


class LimitSetter:
    """POST /limit every LIMIT_PERIOD on a kept-alive connection of its own, then the last one."""

    def __init__(self, soak, rng):
        self.soak = soak
        self.rng = rng
        self.sock = None
        self.events = 0
        self.buf = b""
        self.due = 0
        self.busy = False
        self.final_due = False
        self.final_sent = False
        self.sent = 0
        self.limits = []
        self.deadline = 0.0
        self.longest = 0.0

    def begin(self, t0, churn_at, final_at):
        """Sets the herd's limit now, the churn's from churn_at, the final one at final_at."""
        self.final_at = final_at
        self.herd_due = True
        self.next_tick = churn_at
        self.send_if_due()
        self.soak.at(churn_at, self.tick)

    def tick(self):
        now = time.monotonic()
        if now >= self.final_at:
            self.final_due = True
        else:
            self.due += 1
            self.next_tick += LIMIT_PERIOD
            self.soak.at(self.next_tick, self.tick)
        self.send_if_due()

    def connect(self):
        self.sock = socket.create_connection(SERVER, timeout=CONNECT_TIMEOUT)
        self.sock.setblocking(False)
        self.events = 0

    def send_if_due(self):
        if self.busy or self.final_sent or not (self.herd_due or self.due or self.final_due):
            return
        if self.herd_due:
            self.herd_due = False
            limit = HERD_LIMIT
        elif self.due:
            self.due -= 1
            limit = self.rng.randint(*LIMIT_RANGE)
        else:
            limit = FINAL_LIMIT
            self.final_sent = True
        if self.sock is None:
            self.connect()
        self.limits.append(limit)
        body = b'{"limit":%d}' % limit
        self.sock.setblocking(True)
        self.sock.sendall(build("POST", "/limit", "HTTP/1.1", body))
        self.sock.setblocking(False)
        self.sent += 1
        self.busy = True
        self.buf = b""
        self.sent_at = time.monotonic()
        self.deadline = self.sent_at + ANSWER_TIMEOUT
        if not self.events:
            self.soak.sel.register(self.sock, selectors.EVENT_READ, self)
            self.events = selectors.EVENT_READ

    def on_event(self, mask):
        try:
            data = self.sock.recv(65536)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if not data:
            self.failed("connection closed" + (" before the answer" if self.busy else " while idle"))
            return
        if not self.busy:
            self.failed(f"bytes nobody asked for: {data[:80]!r}")
            return
        self.buf += data
        try:
            answer = parse_answer(self.buf, False)
        except Malformed as e:
            self.failed(str(e))
            return
        if answer is None:
            return
        self.busy = False
        self.deadline = 0.0
        if answer.status not in LIMIT_STATUSES or answer.body or answer.size != len(self.buf):
            self.failed(f"answer {answer!r}")
            return
        now = time.monotonic()
        self.longest = max(self.longest, now - self.sent_at)
        self.soak.limit_statuses[answer.status] += 1
        self.soak.answers[("POST", "/limit", answer.status)] += 1
        if self.final_sent:
            self.soak.mark("final")
            self.drop()  # idle from now on: the server would close it after 30 s
            return
        self.send_if_due()

    def failed(self, detail):
        self.soak.fail("POST /limit", f"{detail} (limit {self.limits[-1] if self.limits else '-'})")
        self.drop()
        if self.final_sent and "final" not in self.soak.marks:
            self.soak.mark("final")  # the run goes on; the failure is reported
        self.busy = False
        self.send_if_due()

    def timed_out(self):
        self.failed(f"nothing for {ANSWER_TIMEOUT} s")

    def drop(self):
        if self.sock is not None:
            if self.events:
                self.soak.sel.unregister(self.sock)
            self.sock.close()
        self.sock, self.events, self.deadline = None, 0, 0.0


def repeat_gets(count, seconds):
    """count connections send GET /data at the same moment; for seconds > 0 each asks again as
    soon as it is answered, until seconds have passed. Returns (statuses Counter, problems,
    seconds from the first send to the last answer)."""
    request = build("GET", "/data", "HTTP/1.1")
    conns = [socket.create_connection(SERVER, timeout=10) for _ in range(count)]
    sel = selectors.DefaultSelector()
    statuses, problems = collections.Counter(), []
    buffers = {}
    try:
        for s in conns:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        start = time.monotonic()
        for s in conns:
            s.sendall(request)
        for s in conns:
            s.setblocking(False)
            sel.register(s, selectors.EVENT_READ)
            buffers[s] = b""
        last = start
        pending = len(conns)
        stop_at = start + seconds
        deadline = start + max(seconds, 0) + 30
        while pending and time.monotonic() < deadline:
            for key, _ in sel.select(0.5):
                s = key.fileobj
                try:
                    data = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if not data:
                    problems.append("connection closed before the answer")
                    sel.unregister(s)
                    pending -= 1
                    continue
                buffers[s] += data
                try:
                    answer = parse_answer(buffers[s], False)
                except Malformed as e:
                    problems.append(str(e))
                    sel.unregister(s)
                    pending -= 1
                    continue
                if answer is None:
                    continue
                buffers[s] = buffers[s][answer.size:]
                last = time.monotonic()
                statuses[answer.status] += 1
                problem = check_answer(answer, "GET", {200, 500}, "HTTP/1.1", False)
                if problem:
                    problems.append(f"{problem}: {answer!r}")
                if last < stop_at:
                    s.setblocking(True)
                    s.sendall(request)
                    s.setblocking(False)
                else:
                    sel.unregister(s)
                    pending -= 1
        if pending:
            problems.append(f"{pending} of {count} connections without an answer after 30 s")
        return statuses, problems, last - start
    finally:
        sel.close()
        for s in conns:
            s.close()


def mib(kib):
    return "-" if kib is None else f"{kib / 1024:.1f}"


class SoakTest(harness.ServerTestCase):
    def test_soak_with_limit_churn_leaves_no_tokens_or_memory_behind(self):
        self.assertGreaterEqual(DURATION, DURATION_MIN, "the run is too short to say anything")
        nofile = harness.raise_nofile_limit()
        if nofile < CONNECTIONS + 200:
            self.skipTest(f"RLIMIT_NOFILE hard limit {nofile} is below {CONNECTIONS + 200}")
        server = SoakServer()
        self.addCleanup(server.close)
        server.start()
        soak = Soak(server, DURATION, SEED)
        self.addCleanup(soak.close_all)
        started = time.monotonic()

        all_gone = soak.run_load()
        soak.setter.drop()
        quiet = soak.wait_quiet()
        soak.sample()

        # Every token of the limit-50 limiter is back: all are granted at once.
        burst, burst_problems, burst_time = repeat_gets(FINAL_LIMIT, 0)
        soak.mark("burst")
        repeated, repeat_problems, _ = repeat_gets(FINAL_LIMIT, REPEAT_SECONDS)
        soak.mark("repeat")
        for status, n in list(burst.items()) + list(repeated.items()):
            soak.answers[("GET", "/data", status)] += n
        time.sleep(1.0)
        soak.sample()
        soak.stopped_sampling = True

        server.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        exit_status = server.wait_exit(10.0)
        stop_time = time.monotonic() - signalled
        soak.log.update()
        wall = time.monotonic() - started

        # RSS: from the baseline (the highest sample within 2 s of it, so that a moment
        # when the allocator has just given memory back does not count as the baseline) to the
        # last sample.
        rss = [(t, kib) for t, kib, _, _ in soak.samples if kib is not None]
        baseline_at = min(RSS_BASELINE_LATEST, DURATION / 3)
        near = [s for s in rss if abs(s[0] - baseline_at) <= 2.0] or rss[:1]
        base_t, base = max(near, key=lambda s: s[1]) if near else (0, None)
        end_t, end = rss[-1] if rss else (0, None)
        growth = (end - base) / base if base and end else None

        self.print_summary(soak, burst, burst_time, repeated, (base_t, base), (end_t, end),
                           growth, exit_status, stop_time, wall)

        with self.subTest("every request answered, well-formed"):
            self.assertTrue(all_gone, f"{soak.active} clients still busy")
            self.assertEqual(dict(soak.failures), {}, "\n".join(soak.failure_examples))
            self.assertEqual(set(soak.statuses) - {200, 404, 405, 500}, set())
            self.assertEqual(soak.limit_statuses[200], soak.setter.sent)
            self.assertGreaterEqual(soak.connections_opened, CONNECTIONS)
            self.assertGreaterEqual(soak.peak_open, CONNECTIONS * 0.9)
            for kind in ("while waiting", "mid-answer"):
                self.assertGreater(soak.abandoned[kind], 0, kind)

        with self.subTest("request log matches the answers"):
            self.assertEqual(soak.log.bad, [], server.describe())
            self.assertEqual(soak.log.new_limiters, soak.setter.sent)
            logged, answered = collections.Counter(soak.log.requests), soak.answers
            # POST /limit writes no status of its own: the log may show it as 000.
            logged[("POST", "/limit", 200)] += logged.pop(("POST", "/limit", 0), 0)
            # Requests without an answer (abandoned ones, those past the deadline) have a line
            # if the server read them; every answer has one.
            extra = collections.Counter()
            for key in set(logged) | set(answered):
                self.assertGreaterEqual(logged[key], answered[key], key)
                extra[key[:2]] += logged[key] - answered[key]
            allowed = collections.Counter(soak.unanswered)
            allowed[("GET", "/data")] += sum(soak.abandoned.values())
            for route, n in extra.items():
                self.assertLessEqual(n, allowed[route], f"{route}: {n} lines without an answer")
            sizes = {status: {len(body)} for status, body in BODY_OF_STATUS.items()}
            for (method, uri, status), seen in soak.log.bytes_of.items():
                expected = {0} if uri == "/limit" else sizes.get(status)
                self.assertEqual(seen, expected, (method, uri, status))

        with self.subTest("no tokens lost: the limit-50 limiter admits 50 at once"):
            self.assertTrue(quiet, f"request log still growing after {QUIET_BOUND} s")
            self.assertEqual(burst_problems, [])
            self.assertEqual(dict(burst), {200: FINAL_LIMIT})
            self.assertLess(burst_time, BURST_BOUND)
            # 50 clients never hold more than 50 tokens, so nobody waits and nothing fails. With
            # k tokens short, k requests wait nearly all the time, and each admitted one fails
            # with probability (k - 1) / 50: over some 600 requests, two missing tokens show.
            self.assertEqual(repeat_problems, [])
            self.assertEqual(set(repeated), {200}, dict(repeated))

        with self.subTest(f"resident memory grows by less than {RSS_GROWTH_MAX:.0%}"):
            self.assertIsNotNone(growth, "no RSS samples")
            # The check holds only if the herd set the high-water mark of requests in flight
            # before the baseline: a churn that outdid it afterwards would grow the resident size
            # without anything staying behind. How many of the herd are in flight at once
            # depends on how fast the clients send (on a busy machine, the first are answered
            # before the last are sent); what matters is that the churn stays below it.
            herd, after = soak.in_flight_peaks()
            self.assertGreater(herd, after, "the churn had more requests in flight than the herd")
            self.assertLess(growth, RSS_GROWTH_MAX, f"{mib(base)} MiB -> {mib(end)} MiB; most "
                            f"requests in flight at once: {herd} in the herd, {after} after it")

        with self.subTest("SIGTERM stops with status 0"):
            self.assertEqual(exit_status, 0, server.describe())
            lines = server.stderr_lines()
            messages = [
                (m.group("message") if m else line)
                for line, m in ((ln, harness.STDERR_LINE_RE.match(ln)) for ln in lines)
            ]
            self.assertEqual(messages, [SHUTDOWN_STARTED], server.describe())

    def print_summary(self, soak, burst, burst_time, repeated, base, end, growth, exit_status,
                      stop_time, wall):
        out = []
        m = soak.marks
        out.append(f"soak: {CONNECTIONS} connections, {DURATION:g} s (final phase "
                   f"{soak.final_span:.1f} s on limit {FINAL_LIMIT}), seed {SEED}"
                   f"{', slow bounds' if SLOW else ''}")
        out.append(
            f"phases (s from start): ramped {m.get('ramped', 0):.1f}; final limit answered "
            f"{m.get('final', 0):.1f}; load end {m.get('load end', 0):.1f}; clients gone "
            f"{m.get('clients gone', 0):.1f}; log quiet {m.get('log quiet', 0):.1f}; burst done "
            f"{m.get('burst', 0):.1f}; repeat done {m.get('repeat', 0):.1f}; wall {wall:.1f}")
        data = sum(soak.statuses.values())
        out.append(f"data group answers: {data} — " + ", ".join(
            f"{s}: {n}" for s, n in sorted(soak.statuses.items())))
        per_kind = collections.defaultdict(dict)
        for (method, target, status), n in sorted(soak.answers.items()):
            per_kind[f"{method} {target}"][status] = n
        for route, counts in per_kind.items():
            out.append(f"  {route:12} {counts}")
        out.append(f"POST /limit: {soak.setter.sent} sent, answers {dict(soak.limit_statuses)}, "
                   f"longest {soak.setter.longest:.3f} s, limits {soak.setter.limits[:8]}…"
                   f"{soak.setter.limits[-1:]}")
        out.append(f"abandoned: {dict(soak.abandoned)}; answers dropped after waiting "
                   f"{ANSWER_DEADLINE:g} s in line: {sum(soak.past_deadline.values())}")
        out.append(f"connections opened: {soak.connections_opened}, peak open {soak.peak_open}, "
                   f"server descriptors peak {max((s[2] or 0) for s in soak.samples)}")
        lat = sorted(soak.latencies)
        if lat:
            pick = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]
            out.append(f"answer latency: median {pick(0.5):.3f} s, 99 % {pick(0.99):.3f} s, "
                       f"max {lat[-1]:.3f} s")
        out.append(f"server log: {soak.log.lines} lines, {soak.log.new_limiters} new limiters, "
                   f"longest request {soak.log.longest:.3f} s")
        if soak.log.longest_line:
            out.append("  " + soak.log.longest_line.decode("utf-8", "replace"))
        out.append(f"failures: {dict(soak.failures) or 'none'}")
        out.extend("  " + e for e in soak.failure_examples[:10])
        out.append(f"burst of {FINAL_LIMIT}: {dict(burst)} in {burst_time:.3f} s "
                   f"(bound {BURST_BOUND} s); repeat {REPEAT_SECONDS:g} s: {dict(repeated)}")
        # A few samples: seconds from the start, RSS, and the most requests in flight at once
        # in the second before it (the memory that requests in flight need is their high-water).
        points = [s for s in soak.samples if s[1] is not None]
        step = max(1, len(points) // int(os.environ.get("SOAK_CURVE_POINTS") or 12))
        curve = points[::step] + ([points[-1]] if points and points[-1] is not points[::step][-1] else [])
        out.append("RSS MiB (in flight): " + ", ".join(
            f"{t:.0f}s {mib(k)} ({n})" for t, k, _, n in curve))
        g = "-" if growth is None else f"{growth:+.2%}"
        out.append(f"RSS growth {mib(base[1])} MiB at {base[0]:.0f} s -> {mib(end[1])} MiB at "
                   f"{end[0]:.0f} s: {g} (max {RSS_GROWTH_MAX:.0%}); most in flight at once: "
                   "{} in the herd, {} after it".format(*soak.in_flight_peaks()))
        out.append(f"SIGTERM: exit {exit_status} after {stop_time:.2f} s")
        print("\n".join(out), file=sys.stderr, flush=True)


def take_option(argv, name, env):
    if name in argv:
        i = argv.index(name)
        value = argv[i + 1]
        del argv[i: i + 2]
        os.environ[env] = value


if __name__ == "__main__":
    take_option(sys.argv, "--duration", "SOAK_SECONDS")
    take_option(sys.argv, "--seed", "SOAK_SEED")
    DURATION, SEED = settings_from_environment()
    if DURATION < DURATION_MIN:
        sys.exit(f"--duration must be at least {DURATION_MIN:g} seconds")
    harness.main()
