"""How much fails once clients outnumber the limit, against what tools/loadmodel.py predicts.

Closed-loop clients, each on one keep-alive connection, send their next GET /data the moment
they have an answer. With one client more than the limit the rules fail nobody: the one waiting
request is admitted with nobody behind it, the finished client not being back yet (the service
comes close; see the first case). Further above the limit the 500 fraction follows the model's
closed form. Counts come from the clients and are
checked against the request log; nothing here depends on how fast the machine is.
"""

import collections
import os
import sys
import threading
import time

import harness
from harness import DATA_BODY, FAILURE_BODY, START_LIMIT

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import loadmodel  # noqa: E402

# A bound on a case's run, not a figure it checks: at 40-60 answers a second a case needs 10 to
# 20 s; a case that hit this would fail for too few answers, not for being slow.
RUN_BOUND = 90.0


class DegradationTest(harness.ServerTestCase):
    def run_clients(self, clients, answers):
        """clients closed-loop clients until `answers` answers have been counted after each
        client's first (the start, when all arrive at once, is not the steady state). Returns
        [(client port, status, body, counted)] for every answer, the first ones included."""
        results, errors = [], []
        lock = threading.Lock()
        done = threading.Event()
        barrier = threading.Barrier(clients)
        counted = [0]
        end = time.monotonic() + RUN_BOUND

        def client():
            try:
                with harness.Connection(timeout=30.0) as conn:
                    port = conn.local_port
                    barrier.wait(30)
                    first = True
                    while not done.is_set() and time.monotonic() < end:
                        conn.request("GET", "/data")
                        r = conn.read_response()
                        with lock:
                            results.append((port, r.status, r.body, not first))
                            if not first:
                                counted[0] += 1
                                if counted[0] >= answers:
                                    done.set()
                        first = False
            except Exception as e:  # reported below
                with lock:
                    errors.append(repr(e))
                done.set()

        threads = [threading.Thread(target=client) for _ in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(RUN_BOUND + 40)
        self.assertEqual(errors, [])
        self.assertGreaterEqual(counted[0], answers, "too few answers for the statistics")
        return results

    def check_against_log(self, server, results):
        """Each client's answers, by status, are those the request log shows for its port."""
        def data_entries():
            return [e for e in server.log_entries(skip_limiter_lines=True) if e.uri == "/data"]

        server.wait_for(lambda: len(data_entries()) >= len(results), timeout=10.0)
        data = data_entries()
        self.assertEqual(
            collections.Counter((e.peer, e.method, e.status, e.bytes) for e in data),
            collections.Counter((f"127.0.0.1:{port}", "GET", status, len(body))
                                for port, status, body, _ in results),
            f"{len(data)} log lines for /data, {len(results)} answers")

    def test_fail_fraction_above_the_limit(self):
        # (limit, clients, answers counted, lowest and highest 500 fraction). The widths are
        # several standard deviations of a fraction from this many answers; the model's closed
        # form stands for the middle.
        model_15 = loadmodel.closed_form(START_LIMIT, 15).fail_fraction  # about 0.35
        model_7 = loadmodel.closed_form(5, 7).fail_fraction  # 1/6
        cases = [
            # Nobody is behind the admitted request: no failure at all in the rules. Were the
            # admitted request counted as waiting, about 1 in 11 would fail. The service does
            # fail 0.2-0.5 % here: the 200 goes out before its token is back, and a client that
            # returns at once is now and then counted as waiting (with a 2 ms pause before each
            # request it happens about a seventh as often). The bound stays well clear of both.
            (START_LIMIT, START_LIMIT + 1, 400, 0.0, 0.035),
            (START_LIMIT, 15, 1000, model_15 - 0.08, model_15 + 0.08),
            # After POST /limit the faults follow the new limit (at 10, 7 clients never fail).
            (5, 7, 500, model_7 - 0.08, model_7 + 0.08),
        ]
        for limit, clients, answers, low, high in cases:
            with self.subTest(limit=limit, clients=clients):
                server = self.start_server()
                if limit != START_LIMIT:
                    with harness.Connection() as conn:
                        self.assertEqual(harness.set_limit(conn, limit).status, 200)
                results = self.run_clients(clients, answers)
                statuses = collections.Counter((s, b) for _, s, b, _ in results)
                self.assertLessEqual(set(statuses), {(200, DATA_BODY), (500, FAILURE_BODY)},
                                     statuses)
                steady = [s for _, s, _, c in results if c]
                fraction = steady.count(500) / len(steady)
                print(f"\n  limit {limit}, {clients} clients: 500 fraction {fraction:.3f} of "
                      f"{len(steady)} answers (allowed {max(low, 0):.3f} to {high:.3f})",
                      file=sys.stderr)
                self.assertGreaterEqual(fraction, low, f"{statuses}")
                self.assertLessEqual(fraction, high, f"{statuses}")
                self.check_against_log(server, results)
                server.close()


if __name__ == "__main__":
    harness.main()
