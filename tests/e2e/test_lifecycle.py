"""Start and stop: signals, the shutdown deadline, a port that is already taken; worker threads."""

import os
import signal
import socket
import subprocess
import time

import harness
from harness import DATA_BODY, DEADLINE_MISSED, SHUTDOWN_DEADLINE, SHUTDOWN_STARTED
PORT_TAKEN = "error starting server: listen tcp :8080: bind: address already in use"


class PinnedServer(harness.ServerProcess):
    """The server, allowed to run on the given CPUs only."""

    def __init__(self, cpus, args=()):
        super().__init__(args=args)
        self.cpus = cpus

    def child_setup(self):
        super().child_setup()
        os.sched_setaffinity(0, self.cpus)

    def thread_count(self):
        return self.status_field("Threads")


class ReaderGoneServer(harness.ServerProcess):
    """The server with its standard output on a pipe whose reader leaves once the banner is read,
    as when `api | head -1` or a log shipper that restarts goes away."""

    def start(self, wait_listening=True, check_port_free=True):
        open(self.stdout_path, "wb").close()  # describe() reads it; nothing reaches it here
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [harness.BINARY], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=err,
                env=self.env,
            )
        self.banner = self.proc.stdout.readline().decode("utf-8", "replace").rstrip("\n")
        self.proc.stdout.close()
        if wait_listening:
            self.wait_listening()
        return self


class LifecycleTest(harness.ServerTestCase):
    def test_signal_when_idle_stops_at_once(self):
        cases = [
            ("SIGTERM", signal.SIGTERM, False),
            ("SIGINT", signal.SIGINT, False),
            ("SIGTERM with an idle keep-alive connection", signal.SIGTERM, True),
        ]
        for name, sig, keep_alive in cases:
            with self.subTest(name), harness.ServerProcess() as server:
                server.start()
                conn = None
                if keep_alive:
                    conn = harness.Connection()
                    self.addCleanup(conn.close)
                    conn.request("GET", "/")
                    self.assertEqual(conn.read_response().status, 404)

                server.send_signal(sig)
                # Idle connections do not hold the stop up; the bound leaves room for polling.
                status = server.wait_exit(timeout=3.0)
                self.assertEqual(status, 0, server.describe())
                self.assertStderrMessages(server, [SHUTDOWN_STARTED])
                if conn is not None:
                    self.assertTrue(conn.closed_by_peer(), "idle connection left open")

    def test_connection_that_sent_nothing_does_not_hold_the_stop(self):
        # A balancer's health check or a client's pre-connect: accepted shortly before the signal,
        # no byte sent. With nothing in progress the stop ends at once with 0; beside a request in
        # flight, the empty connection is closed once that request is answered.
        for name, accepted_before, with_request in [
            ("accepted 0.05 s before", 0.05, False),
            ("accepted 0.45 s before", 0.45, False),
            ("beside a request in flight", 0.2, True),
        ]:
            with self.subTest(name), harness.ServerProcess() as server:
                server.start()
                before = server.socket_inodes()
                busy = None
                if with_request:
                    busy = harness.Connection()
                    self.addCleanup(busy.close)
                    busy.request("GET", "/data")
                empty = harness.Connection()
                self.addCleanup(empty.close)
                expected = 2 if with_request else 1
                self.assertTrue(server.wait_for(
                    lambda: len(server.socket_inodes() - before) >= expected, timeout=10.0))
                time.sleep(accepted_before)
                signalled = time.monotonic()
                server.send_signal(signal.SIGTERM)
                if busy is not None:
                    self.assertEqual(busy.read_response().status, 200)
                status = server.wait_exit(timeout=SHUTDOWN_DEADLINE + 5)
                waited = time.monotonic() - signalled
                self.assertEqual(status, 0, server.describe())
                # The data delay is below 0.5 s; the rest is room for a busy machine.
                self.assertLess(waited, 2.5, "the empty connection held the stop")
                self.assertTrue(empty.closed_by_peer(), "empty connection left open")
                self.assertStderrMessages(server, [SHUTDOWN_STARTED])

    def test_requests_in_flight_are_answered_before_the_stop(self):
        server = self.start_server()
        # As many as the limit admits at once, so none of them waits for a token.
        count = harness.START_LIMIT
        before = server.socket_inodes()
        conns = [harness.Connection() for _ in range(count)]
        for conn in conns:
            self.addCleanup(conn.close)
            conn.request("GET", "/data")
        # Every connection accepted before the signal: one not yet accepted would be refused.
        self.assertTrue(
            server.wait_for(lambda: len(server.socket_inodes() - before) >= count, timeout=10.0),
            server.describe(),
        )
        server.send_signal(signal.SIGTERM)

        responses = [conn.read_response() for conn in conns]
        self.assertEqual([(r.status, r.body) for r in responses], [(200, DATA_BODY)] * count)
        status = server.wait_exit(timeout=SHUTDOWN_DEADLINE + 2)
        self.assertEqual(status, 0, server.describe())
        self.assertStderrMessages(server, [SHUTDOWN_STARTED])
        self.assertEqual([e.status for e in server.log_entries()], [200] * count)

    def test_stop_gives_up_after_the_deadline(self):
        # A request that is still arriving keeps its connection busy; the client never sends the
        # rest, so the server cannot finish within the deadline. Signals after the first are
        # dropped: a second one does not cut the wait short.
        host = f"Host: {harness.HOST_HEADER}\r\n".encode()
        head_cut_short = b"GET /data HTTP/1.1\r\n" + host
        cases = [
            ("head cut short", head_cut_short, None),
            ("body cut short", b"POST /limit HTTP/1.1\r\n" + host
             + b"Content-Length: 20\r\n\r\n" + b'{"limit":', None),
            ("a second signal during the wait", head_cut_short, signal.SIGTERM),
        ]
        for name, data, second in cases:
            with self.subTest(name), harness.ServerProcess() as server:
                server.start()
                with harness.Connection() as conn:
                    conn.send(data)
                    time.sleep(0.3)
                    signalled = time.monotonic()
                    server.send_signal(signal.SIGINT)
                    if second is not None:
                        time.sleep(1.0)
                        server.send_signal(second)
                    status = server.wait_exit(timeout=SHUTDOWN_DEADLINE + 5)
                    waited = time.monotonic() - signalled

                self.assertEqual(status, 1, server.describe())
                self.assertGreater(waited, SHUTDOWN_DEADLINE - 0.5, "stopped before the deadline")
                self.assertLess(waited, SHUTDOWN_DEADLINE + 3.0, "deadline not kept")
                self.assertStderrMessages(server, [SHUTDOWN_STARTED, DEADLINE_MISSED])

    def test_one_worker_thread_per_usable_cpu_unless_told(self):
        # A process narrowed to some CPUs (taskset, a container's cpuset) runs a worker thread
        # for each of them beside the main thread, the accept thread and the request log's
        # writer, not one per CPU of the machine; --worker-threads sets the number whatever the
        # CPUs.
        usable = sorted(os.sched_getaffinity(0))
        cases = [(usable[:1], [], 1), (usable[:1], ["--worker-threads", "3"], 3)]
        if len(usable) > 1:
            cases += [(usable[:2], [], 2), (usable[:2], ["--worker-threads", "1"], 1)]
        for cpus, args, workers in cases:
            with self.subTest(cpus=len(cpus), args=args), PinnedServer(cpus, args) as server:
                server.start()
                with harness.Connection() as conn:
                    conn.request("GET", "/data")
                    self.assertEqual(conn.read_response().status, 200)
                self.assertEqual(server.thread_count(), 3 + workers)

    def test_random_seed_picks_the_sequence_of_delays(self):
        # Requests sent one after another, each alone, sleep for the generator's draws in order:
        # a run repeats them, --random-seed starts another sequence, the same for the same seed.
        def delays(*args):
            with harness.ServerProcess(args=args) as server:
                server.start()
                with harness.Connection() as conn:
                    for _ in range(6):
                        conn.request("GET", "/data")
                        self.assertEqual(conn.read_response().status, 200)
                return [e.duration for e in server.wait_for_log_entries(6)]

        seven, seven_again, eight, unseeded = (delays("--random-seed", "7"),
                                               delays("--random-seed", "7"),
                                               delays("--random-seed", "8"), delays())
        # Each delay is a whole number of milliseconds up to 499, plus the time to serve it.
        for a, b in zip(seven, seven_again):
            self.assertAlmostEqual(a, b, delta=0.01, msg=(seven, seven_again))
        for other in (eight, unseeded):
            self.assertTrue(any(abs(a - b) > 0.03 for a, b in zip(seven, other)),
                            (seven, other))

    def test_serves_on_when_the_log_reader_is_gone(self):
        # Every request line after the reader left fails to be written; the lines are lost, the
        # service is not. Standard error says so once, and at the stop how many were lost.
        with ReaderGoneServer() as server:
            server.start()
            self.assertEqual(server.banner, harness.BANNER)
            with harness.Connection() as conn:
                for target, status in [("/", 404), ("/data", 200), ("/nowhere", 404)]:
                    conn.request("GET", target)
                    self.assertEqual(conn.read_response().status, status, server.describe())
            self.assertIsNone(server.proc.poll(), server.describe())
            server.send_signal(signal.SIGTERM)
            self.assertEqual(server.wait_exit(timeout=5.0), 0, server.describe())
            self.assertStderrMessages(server, [
                "request log: standard output is not taking lines (write: broken pipe); "
                "dropping them until it does",
                SHUTDOWN_STARTED,
                "request log: stopped while standard output takes no lines; 3 dropped since it "
                "stopped taking them, 3 in all",
            ])

    def test_port_already_taken(self):
        holders = [("0.0.0.0", socket.AF_INET), ("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)]
        for address, family in holders:
            with self.subTest(held_on=address), harness.ServerProcess() as server:
                try:
                    holder = socket.socket(family, socket.SOCK_STREAM)
                except OSError:
                    self.skipTest(f"no {address}")
                with holder:
                    # Connections of earlier servers may linger in TIME_WAIT on the port.
                    holder.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    try:
                        holder.bind((address, harness.PORT))
                    except OSError as e:
                        if family == socket.AF_INET6:
                            self.skipTest(f"cannot bind {address}: {e}")
                        raise
                    holder.listen()

                    server.start(wait_listening=False, check_port_free=False)
                    status = server.wait_exit(timeout=5.0)
                self.assertEqual(status, 1, server.describe())
                # The banner comes once the port is bound: none for one that never was.
                self.assertEqual(server.stdout_lines(), [], server.describe())
                self.assertStderrMessages(server, [PORT_TAKEN])

    def test_no_banner_for_an_address_that_cannot_be_looked_up(self):
        # The error and exit code 1, with no banner announcing a listener that never bound; for
        # the operator's address, the service's port is not bound either.
        cases = [
            (["--addr", "nosuch.invalid:8080"], "nosuch.invalid:8080"),
            (["--metrics-addr", "nosuch.invalid:9100"], "nosuch.invalid:9100"),
        ]
        for args, address in cases:
            with self.subTest(args=args), harness.ServerProcess(args=args) as server:
                server.start(wait_listening=False)
                status = server.wait_exit(timeout=10.0)
                self.assertEqual(status, 1, server.describe())
                self.assertEqual(server.stdout_lines(), [], server.describe())
                lines = server.stderr_lines()
                self.assertEqual(len(lines), 1, server.describe())
                m = harness.STDERR_LINE_RE.match(lines[0])
                self.assertTrue(m, server.describe())
                self.assertTrue(m.group("message").startswith(
                    f"error starting server: listen tcp {address}: lookup nosuch.invalid: "
                    "host not found"), server.describe())


if __name__ == "__main__":
    harness.main()
