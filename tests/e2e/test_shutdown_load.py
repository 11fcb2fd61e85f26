"""Stopping under load: many requests in flight, waiters that outlast the deadline, idle
keep-alive connections.

Each test opens hundreds or thousands of connections to 127.0.0.1, so the open-file limit of this
process and of the server is raised to its hard limit. Every connection is read by one selector
loop that notes when its first byte came, so answers can be sorted into those the server sent
before it began to stop and those it sent after.
"""

import resource
import selectors
import signal
import socket
import sys
import time

import harness
from harness import (DATA_BODY, DEADLINE_MISSED, FAILURE_BODY, PORT,
                     SHUTDOWN_DEADLINE, SHUTDOWN_STARTED, build_request)

# The shutdown line is written just before the server starts to stop. An answer whose first byte
# reaches us this long after we saw that line was composed after the stop began and must say
# Connection: close; earlier ones may have been composed before and are only checked for being
# whole. Wide on purpose: a loaded machine may hold an answer back for a while.
SETTLE = 0.25
# How long after the shutdown line a new connection is tried: by then the listener is closed.
PROBE_AFTER = 0.5


class LoadServer(harness.ServerProcess):
    """The api binary, started with the open-file limit raised to the hard limit."""

    def child_setup(self):
        harness.raise_nofile_limit()

    def request_log(self):
        """The request-log lines; the new-limiter lines of POST /limit are left out."""
        return self.log_entries(skip_limiter_lines=True)


class _Ended:
    """Stands in for a socket whose every byte has been read already."""

    def recv(self, n):
        return b""


def parse_answers(data):
    """The responses in data, everything one connection received before it ended. Raises
    AssertionError if a response is cut short or malformed."""
    parser = harness.Connection.__new__(harness.Connection)
    parser.sock, parser.buf, parser.eof = _Ended(), bytes(data), True
    answers = []
    try:
        while parser.buf:
            resp = parser.read_response()
            if resp.version != "HTTP/1.1":
                raise AssertionError(f"status line with {resp.version!r}")
            answers.append(resp)
    except (EOFError, ValueError, AssertionError) as e:
        raise AssertionError(f"cut or malformed answer ({e}) in {bytes(data)!r}") from None
    return answers


class Peer:
    """One client connection as the selector loop sees it."""

    def __init__(self, conn):
        self.conn = conn
        self.data = bytearray()
        self.first_at = None  # when its first byte was read
        self.ended_at = None  # when the server closed it (EOF or reset)

    @property
    def port(self):
        return self.conn.local_port


class Reader:
    """Reads every connection it is given until the server closes it."""

    def __init__(self, conns):
        self.peers = [Peer(c) for c in conns]
        self.selector = selectors.DefaultSelector()
        self.open = 0
        for p in self.peers:
            self.selector.register(p.conn.sock, selectors.EVENT_READ, p)
            self.open += 1

    def close(self):
        self.selector.close()

    def step(self, timeout):
        for key, _ in self.selector.select(timeout):
            p = key.data
            try:
                chunk = p.conn.sock.recv(65536)
            except ConnectionResetError:
                chunk = b""
            except (BlockingIOError, socket.timeout):
                continue
            now = time.monotonic()
            if chunk:
                if p.first_at is None:
                    p.first_at = now
                p.data += chunk
            else:
                p.ended_at = now
                self.selector.unregister(p.conn.sock)
                self.open -= 1

    def run(self, until, tick, done):
        """Reads until done() holds or the monotonic clock reaches until; tick() runs between
        reads."""
        while time.monotonic() < until:
            self.step(0.01)
            tick()
            if done():
                return


class ShutdownUnderLoadTest(harness.ServerTestCase):
    def setUp(self):
        harness.raise_nofile_limit()

    # Helpers.

    def need_descriptors(self, n):
        soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft != resource.RLIM_INFINITY and soft < n:
            self.skipTest(f"{n} open files needed, the hard limit allows {soft}")

    def start_load_server(self):
        server = LoadServer()
        self.addCleanup(server.close)
        server.start()
        return server

    def connect(self, server, count):
        """Opens count connections and waits until the server has accepted them all, so that
        none still sits in the listen queue when the listener closes."""
        before = server.socket_inodes()
        conns = []
        for _ in range(count):
            conn = harness.Connection()
            self.addCleanup(conn.close)
            conns.append(conn)
        ok = server.wait_for(lambda: len(server.socket_inodes() - before) >= count, timeout=20.0)
        accepted = len(server.socket_inodes() - before)
        self.assertTrue(ok, f"the server accepted {accepted} of {count} connections")
        return conns

    def set_limit(self, conn, limit):
        resp = harness.set_limit(conn, limit)
        self.assertEqual(resp.status, 200, resp)

    def probe_listener(self):
        """Tries a new connection. Returns "refused", or the bytes the server sent in answer to a
        request on it (b"" when nothing came)."""
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(1.0)
        try:
            try:
                s.connect(("127.0.0.1", PORT))
            except ConnectionRefusedError:
                return "refused"
            except socket.timeout:
                return b""
            data = b""
            try:
                s.sendall(build_request("GET", "/"))
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    data += chunk
            except (socket.timeout, ConnectionResetError, BrokenPipeError):
                pass
            return data
        finally:
            s.close()

    def assertNoneListed(self, problems, what, server):
        if problems:
            self.fail(
                f"{len(problems)} connections {what}; the first:\n" + "\n".join(problems[:5])
                + "\n" + server.describe()
            )

    def watch(self, server, extra=None):
        """A tick for Reader.run that notes when the shutdown line shows and when the process
        has exited; extra(state, now) runs after it."""
        state = {"line_at": None, "exited_at": None}

        def tick():
            now = time.monotonic()
            if state["line_at"] is None and SHUTDOWN_STARTED.encode() in server.stderr_bytes():
                state["line_at"] = now
            if state["exited_at"] is None and server.proc.poll() is not None:
                state["exited_at"] = now
            if extra is not None:
                extra(state, now)

        return state, tick

    # Tests.

    def test_thousands_in_flight_are_answered_with_connection_close(self):
        count = 2000
        self.need_descriptors(count + 200)
        server = self.start_load_server()
        # A limit far above the load: nobody waits for a token, so no admitted request fails.
        control = harness.Connection()
        self.addCleanup(control.close)
        self.set_limit(control, 5000)

        # The last connection carries a POST /limit whose body is still arriving: it keeps the
        # server running until we send the rest, which we do only after the listener was tried.
        conns = self.connect(server, count + 1)
        conns, slow = conns[:count], conns[count]
        body = b'{"limit":5000}'
        slow_head = build_request("POST", "/limit", body=body)[: -len(body)] + body[:5]

        slow.send(slow_head)
        request = build_request("GET", "/data")
        for conn in conns:
            conn.send(request)
        # Every request is sent; each waits out its own 0-499 ms delay (a few may be answered
        # already: those are kept-alive connections that shutdown must close too).
        server.send_signal(signal.SIGTERM)
        signalled = time.monotonic()

        probe = {"result": None, "slow_sent_at": None}

        def after(state, now):
            if state["line_at"] is None:
                return
            if probe["result"] is None and now >= state["line_at"] + PROBE_AFTER:
                probe["result"] = self.probe_listener()
            if probe["result"] is not None and probe["slow_sent_at"] is None:
                slow.send(body[5:])
                probe["slow_sent_at"] = time.monotonic()

        state, tick = self.watch(server, after)
        reader = Reader(conns + [slow, control])
        self.addCleanup(reader.close)
        reader.run(
            until=signalled + SHUTDOWN_DEADLINE + 5.0, tick=tick,
            done=lambda: reader.open == 0 and state["exited_at"] is not None,
        )
        status = server.wait_exit(signalled + SHUTDOWN_DEADLINE + 2.0 - time.monotonic())
        exited_at = state["exited_at"] or time.monotonic()

        self.assertIsNotNone(state["line_at"], f"no shutdown line on stderr\n{server.describe()}")
        self.assertEqual(status, 0, server.describe())
        self.assertLess(exited_at - signalled, SHUTDOWN_DEADLINE + 2.0, "stop took too long")
        self.assertStderrMessages(server, [SHUTDOWN_STARTED])

        self.assertIsNotNone(probe["result"], "the listener was never tried")
        self.assertTrue(
            probe["result"] == "refused" or probe["result"] == b"",
            f"a connection made {PROBE_AFTER} s after the shutdown line was served: "
            f"{probe['result']!r}",
        )

        late_cutoff = state["line_at"] + SETTLE
        problems, late = [], 0
        for p in reader.peers[:count]:
            where = f"port {p.port}"
            try:
                answers = parse_answers(p.data)
            except AssertionError as e:
                problems.append(f"{where}: {e}")
                continue
            if len(answers) != 1:
                problems.append(f"{where}: {len(answers)} answers to one request: {answers}")
                continue
            resp = answers[0]
            if (resp.status, resp.body) != (200, DATA_BODY):
                problems.append(f"{where}: {resp}")
            if p.ended_at is None:
                problems.append(f"{where}: left open after its answer")
            if p.first_at > late_cutoff:
                late += 1
                if "close" not in resp.header_tokens("Connection"):
                    problems.append(
                        f"{where}: answered {p.first_at - state['line_at']:.3f} s after the "
                        f"shutdown line without Connection: close: {resp}"
                    )
        self.assertNoneListed(problems, "were not answered in full and then closed", server)
        # Requests that took most of their delay are answered well after the line; if none is,
        # the load did not reach the server in time to check anything.
        self.assertGreater(late, 0, "no answer came after the shutdown line")

        slow_peer, control_peer = reader.peers[count], reader.peers[count + 1]
        slow_answers = parse_answers(slow_peer.data)
        # The slow request is a POST /limit, answered 200 with an empty body.
        self.assertEqual([(a.status, a.body) for a in slow_answers], [(200, b"")], slow_answers)
        self.assertIn("close", slow_answers[0].header_tokens("Connection"), slow_answers)
        self.assertIsNotNone(slow_peer.ended_at, "connection left open after its answer")
        self.assertGreater(slow_peer.first_at, probe["slow_sent_at"], "answered before its body")
        self.assertEqual(control_peer.data, b"", "bytes on an idle connection")
        self.assertIsNotNone(control_peer.ended_at, "idle connection left open")

        entries = [e for e in server.request_log() if e.uri == "/data"]
        self.assertEqual(
            sorted((e.peer, e.status, e.bytes) for e in entries),
            sorted((f"127.0.0.1:{p.port}", 200, len(DATA_BODY)) for p in reader.peers[:count]),
        )

    def test_waiters_that_outlast_the_deadline_are_not_cut(self):
        # The server must still have more than 5 s of work when it is told to stop. Waiters on a
        # limiter of 1 would fail at once (waiting / limit >= 1) while that limiter is the
        # current one; so once they wait on it, a limiter of a million replaces it. The old one
        # then serves its waiters to the end, one after the other and each with its whole delay
        # (about 0.25 s on average), and none fails, since nobody waits on the new one.
        # One request takes the only token first, alone, so that its own fault check sees nobody
        # waiting. If it ends before the new limiter is in place (a short delay), or the new
        # limiter overtakes most waiters, the waiters do not stay: the attempt is made again on
        # the same server, whose requests then draw other delays.
        waiters = 250
        needed = 40  # still waiting at the signal: about 10 s of work, never done in 5 s
        self.need_descriptors(waiters + 200)
        server = self.start_load_server()
        control = harness.Connection()
        self.addCleanup(control.close)
        request = build_request("GET", "/data")
        attempts = 5
        for attempt in range(1, attempts + 1):
            self.set_limit(control, 1)
            conns = self.connect(server, 1 + waiters)
            conns[0].send(request)
            time.sleep(0.01)  # admitted, and past its fault check, before anyone waits
            for conn in conns[1:]:
                conn.send(request)
            self.set_limit(control, 1000000)

            reader = Reader(conns + [control])
            self.addCleanup(reader.close)
            # Requests admitted by the new limiter, and the first one, end within 0.5 s.
            reader.run(until=time.monotonic() + 1.0, tick=lambda: None, done=lambda: False)
            waiting = sum(1 for p in reader.peers[1 : 1 + waiters] if not p.data)
            if waiting >= needed:
                self.check_deadline_passes(server, reader, len(conns), waiting)
                return
            print(f"attempt {attempt}: only {waiting} requests waited behind one token; "
                  "once more", file=sys.stderr)
            # What still waits of this attempt is left to the server; its answers go nowhere.
            reader.close()
            for conn in conns:
                conn.close()
        self.fail(f"fewer than {needed} requests waited behind one token in {attempts} attempts")

    def check_deadline_passes(self, server, reader, requests, waiting):
        """Sends SIGTERM while `waiting` of the first `requests` connections of reader still wait
        for their answers, and checks the stop that follows."""
        answered_before = {p.port for p in reader.peers[:requests] if p.data}
        server.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        state, tick = self.watch(server)
        reader.run(
            until=signalled + SHUTDOWN_DEADLINE + 6.0, tick=tick,
            done=lambda: reader.open == 0 and state["exited_at"] is not None,
        )
        status = server.wait_exit(signalled + SHUTDOWN_DEADLINE + 3.0 - time.monotonic())
        exited_at = state["exited_at"] or time.monotonic()
        waited = exited_at - signalled

        self.assertIsNotNone(state["line_at"], f"no shutdown line on stderr\n{server.describe()}")
        self.assertEqual(status, 1, f"{waiting} requests were waiting\n{server.describe()}")
        self.assertGreater(waited, SHUTDOWN_DEADLINE - 0.5, "stopped before the deadline")
        self.assertLess(waited, SHUTDOWN_DEADLINE + 3.0, "deadline not kept")
        self.assertStderrMessages(server, [SHUTDOWN_STARTED, DEADLINE_MISSED])

        late_cutoff = state["line_at"] + SETTLE
        problems, answered, served_late, cut_off = [], {}, 0, 0
        for p in reader.peers[:requests]:
            where = f"port {p.port}"
            if p.ended_at is None:
                problems.append(f"{where}: still open after the process ended")
            try:
                answers = parse_answers(p.data)
            except AssertionError as e:
                problems.append(f"{where}: {e}")
                continue
            if not answers:
                cut_off += 1
                continue
            if len(answers) != 1:
                problems.append(f"{where}: {len(answers)} answers to one request: {answers}")
                continue
            resp = answers[0]
            answered[p.port] = resp
            if (resp.status, resp.body) not in ((200, DATA_BODY), (500, FAILURE_BODY)):
                problems.append(f"{where}: {resp}")
            if p.first_at > late_cutoff:
                served_late += 1
                # Admitted by the old limiter while nobody waits on the current one: never fails.
                if resp.status != 200 or "close" not in resp.header_tokens("Connection"):
                    problems.append(f"{where}: answered during the stop with {resp}")
        self.assertNoneListed(problems, "got a bad answer or were left open", server)
        # Waiters go on being served while the server stops, one after the other...
        self.assertGreater(served_late, 0, "no waiter was served after the signal")
        # ...and those still waiting at the deadline got nothing at all.
        self.assertGreater(cut_off, 0, "every waiter was answered, yet the deadline passed")
        self.assertTrue(answered_before <= set(answered), "an answer seen before the signal went")

        control = reader.peers[requests]
        self.assertEqual(control.data, b"", "bytes on an idle connection")

        logged = {}
        for e in server.request_log():
            if e.uri == "/data":
                logged.setdefault(int(e.peer.rsplit(":", 1)[1]), []).append((e.status, e.bytes))
        for port, resp in answered.items():
            self.assertIn((resp.status, len(resp.body)), logged.get(port, []), f"port {port}")

    def test_idle_keep_alive_connections_do_not_hold_up_the_stop(self):
        count = 500
        self.need_descriptors(count + 200)
        server = self.start_load_server()
        conns = self.connect(server, count)
        request = build_request("GET", "/")
        for conn in conns:
            conn.send(request)
        for conn in conns:
            resp = conn.read_response()
            self.assertEqual(resp.status, 404, resp)
            self.assertNotIn("close", resp.header_tokens("Connection"), resp)

        server.send_signal(signal.SIGTERM)
        signalled = time.monotonic()
        state, tick = self.watch(server)
        reader = Reader(conns)
        self.addCleanup(reader.close)
        reader.run(
            until=signalled + 5.0, tick=tick,
            done=lambda: reader.open == 0 and state["exited_at"] is not None,
        )
        status = server.wait_exit(signalled + 5.0 - time.monotonic())
        exited_at = state["exited_at"] or time.monotonic()

        self.assertEqual(status, 0, server.describe())
        self.assertLess(exited_at - signalled, 2.0, "idle connections held the stop up")
        self.assertStderrMessages(server, [SHUTDOWN_STARTED])
        problems = [
            f"port {p.port}: " + ("left open" if p.ended_at is None else f"got {bytes(p.data)!r}")
            for p in reader.peers if p.data or p.ended_at is None
        ]
        self.assertNoneListed(problems, "were not closed cleanly", server)
        self.assertEqual(len(server.request_log()), count)


if __name__ == "__main__":
    harness.raise_nofile_limit()
    harness.main()
