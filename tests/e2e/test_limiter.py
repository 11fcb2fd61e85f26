"""The concurrency limiter as clients see it.

Within the limit every GET /data is served. Above it the extra requests wait for a token, and
while requests wait, admitted ones fail with 500 "application error" (the likelier the more wait
per token): the service degrades under load.
"""

import threading
import time

import harness
from harness import DATA_BODY, DATA_DELAY_MAX, FAILURE_BODY, START_LIMIT


class LimiterTest(harness.ServerTestCase):
    def run_clients(self, clients, rounds):
        """clients threads, each sending rounds GET /data one after the other, a new connection
        for each. Returns [(client port, response)] and the time from the start to the last
        answer."""
        results, errors = [], []
        lock = threading.Lock()
        barrier = threading.Barrier(clients)

        def client():
            barrier.wait()
            for _ in range(rounds):
                try:
                    resp, port = harness.fetch("GET", "/data")
                except Exception as e:  # reported below
                    with lock:
                        errors.append(repr(e))
                    return
                with lock:
                    results.append((port, resp))

        threads = [threading.Thread(target=client) for _ in range(clients)]
        start = time.monotonic()
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
        elapsed = time.monotonic() - start
        self.assertEqual(errors, [])
        self.assertEqual(len(results), clients * rounds)
        return results, elapsed

    def assertLogMatches(self, server, results):
        entries = server.wait_for_log_entries(len(results))
        self.assertEqual(
            sorted((e.peer, e.status, e.bytes) for e in entries),
            sorted((f"127.0.0.1:{port}", r.status, len(r.body)) for port, r in results),
        )
        return entries

    def test_burst_within_the_limit_is_served_in_full(self):
        server = self.start_server()
        results, _ = self.run_clients(START_LIMIT, rounds=1)
        self.assertEqual([(r.status, r.body) for _, r in results], [(200, DATA_BODY)] * START_LIMIT)
        # Nobody waited for a token: each took only its own delay (plus room for a busy machine).
        for entry in self.assertLogMatches(server, results):
            self.assertLess(entry.duration, DATA_DELAY_MAX + 0.5, entry)

    def test_load_above_the_limit_waits_and_fails_in_part(self):
        # 15 clients for 10 tokens: about 5 requests wait at any time, so admitted ones fail
        # about half the time; 60 requests make a run without a failure practically impossible.
        server = self.start_server()
        clients, rounds = START_LIMIT + 5, 4
        results, elapsed = self.run_clients(clients, rounds)

        answers = sorted({(r.status, r.body) for _, r in results})
        self.assertEqual(answers, [(200, DATA_BODY), (500, FAILURE_BODY)], answers)
        self.assertLogMatches(server, results)
        # At most 10 delays run at once and failures are immediate: 60 requests take at most
        # 60 * 0.5 s / 10 = 3 s; the bound leaves room for a busy machine.
        self.assertLess(elapsed, 3.0 + 5.0)

    def test_start_limit_option_sets_the_first_limiter(self):
        # (--limit, clients): at --limit 25 a burst of 25 is all admitted at once, where the
        # default 10 would have 15 waiting and fail most of them; at --limit 2, 4 clients leave
        # 2 waiting per token-holder, where the default would serve all 4.
        for limit, clients, rounds, expect_failures in ((25, 25, 1, False), (2, 4, 6, True)):
            # Each case's server stops with it, failed or not, so the next one finds 8080 free.
            with self.subTest(limit=limit), harness.ServerProcess(
                    args=["--limit", str(limit)]) as server:
                server.start()
                results, _ = self.run_clients(clients, rounds)
                statuses = [r.status for _, r in results]
                if expect_failures:
                    self.assertIn(500, statuses, server.describe())
                else:
                    self.assertEqual(statuses, [200] * clients, server.describe())
                self.assertLogMatches(server, results)


if __name__ == "__main__":
    harness.main()
