"""The concurrency limiter as clients see it: bursts larger than the limit."""

import harness
from harness import DATA_BODY, DATA_DELAY_MAX, START_LIMIT

MEAN_DELAY = DATA_DELAY_MAX / 2


class LimiterTest(harness.ServerTestCase):
    def burst(self, server, count):
        """count GET /data at once; checks every answer and log line; returns the makespan."""
        start, results = harness.concurrent_fetches(count)
        failed = [r for r in results if r["response"] is None or r["response"].status != 200]
        self.assertEqual(failed, [], f"requests without a 200\n{server.describe()}")
        self.assertTrue(all(r["response"].body == DATA_BODY for r in results))

        entries = server.wait_for_log_entries(count)
        self.assertEqual(
            sorted((e.peer, e.status) for e in entries),
            sorted((f"127.0.0.1:{r['port']}", 200) for r in results),
        )
        return max(r["done"] for r in results) - start

    def test_burst_above_the_limit_is_served_in_line(self):
        # 15 requests at limit 10: the last 5 wait for tokens, so everything is done in about two
        # delays. One request at a time would take about 15 mean delays (3.75 s).
        server = self.start_server()
        makespan = self.burst(server, 15)
        self.assertLess(makespan, 2 * DATA_DELAY_MAX + 1.5)

    def test_no_more_than_the_limit_run_at_once(self):
        # With at most 10 requests holding a token at any moment, a burst cannot end sooner than
        # the sum of its delays divided by 10. For 60 requests that sum is 15 s on average with a
        # standard deviation of 1.1 s, so the burst lasts about 1.5 s; 0.9 s lies more than five
        # deviations below. Without a limit the burst would be over after one delay (< 0.5 s).
        count = 60
        server = self.start_server()
        makespan = self.burst(server, count)
        fastest_allowed = 0.6 * count * MEAN_DELAY / START_LIMIT
        self.assertGreater(makespan, fastest_allowed, "more than 10 requests ran at once")
        # And the limit is not much lower than 10: at limit 3 this burst would take about 5 s.
        self.assertLess(makespan, 4.5, "far fewer than 10 requests ran at once")


if __name__ == "__main__":
    harness.main()
