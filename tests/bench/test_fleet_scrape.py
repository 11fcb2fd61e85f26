"""What bench/fleet.py reads from a replica's /metrics: the GET /data requests that held a token
and the seconds spent in the replica, from which its table has the clients in the replicas.

Both metrics carry route and code. A scrape without a series the figures need must stop the
run, not turn into a 0 in the table.

Run: python3 -B tests/bench/test_fleet_scrape.py
"""

import concurrent.futures
import os
import sys
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "bench"))
import fleet  # noqa: E402

REQUESTS = "loadtarget_http_requests_total"
SUM = "loadtarget_http_request_duration_seconds_sum"


def scrape(*lines):
    """A scrape as the service writes it: HELP and TYPE lines that name the metrics, a bucket
    line and a series of another route beside the samples given."""
    return "\n".join([
        f"# HELP {REQUESTS} Routed requests by route and code.",
        f"# TYPE {REQUESTS} counter",
        f'{REQUESTS}{{code="200",route="limit"}} 7',
        "# TYPE loadtarget_http_request_duration_seconds histogram",
        'loadtarget_http_request_duration_seconds_bucket{code="200",route="data",le="0.5"} 99',
        f'{SUM}{{code="200",route="limit"}} 3.5',
        *lines, 'loadtarget_limiter_limit 10', ""])


# The service's own order of labels (code first), and codes beyond the two a token was held for.
SERVICE = scrape(
    f'{REQUESTS}{{code="200",route="data"}} 120', f'{REQUESTS}{{code="500",route="data"}} 30',
    f'{REQUESTS}{{code="000",route="data"}} 2',
    f'{SUM}{{code="200",route="data"}} 30.25', f'{SUM}{{code="500",route="data"}} 0.5',
    f'{SUM}{{code="000",route="data"}} 60')


class DataTotals(unittest.TestCase):
    def test_figures(self):
        # (what, scrape, admitted 200s and 500s, seconds spent in route="data" over every code)
        cases = [
            ("the service's scrape", SERVICE, 150, 90.75),
            ("labels the other way round, no 000 series",
             scrape(f'{REQUESTS}{{route="data",code="200"}} 4',
                    f'{REQUESTS}{{route="data",code="500"}} 1',
                    f'{SUM}{{route="data",code="200"}} 1.0',
                    f'{SUM}{{route="data",code="500"}} 0.001'), 5, 1.001),
            ("a code that appeared with its first request",
             scrape(f'{REQUESTS}{{code="200",route="data"}} 1',
                    f'{REQUESTS}{{code="500",route="data"}} 0',
                    f'{REQUESTS}{{code="503",route="data"}} 5',
                    f'{SUM}{{code="200",route="data"}} 0.25', f'{SUM}{{code="500",route="data"}} 0',
                    f'{SUM}{{code="503",route="data"}} 2'), 1, 2.25),
            ("all at 0, as at the start",
             scrape(f'{REQUESTS}{{code="200",route="data"}} 0',
                    f'{REQUESTS}{{code="500",route="data"}} 0',
                    f'{SUM}{{code="200",route="data"}} 0', f'{SUM}{{code="500",route="data"}} 0'),
             0, 0.0),
        ]
        for what, text, admitted, seconds in cases:
            with self.subTest(what):
                got_admitted, got_seconds = fleet.data_totals(text)
                self.assertEqual(got_admitted, admitted)
                self.assertAlmostEqual(got_seconds, seconds, places=9)

    def test_missing_series(self):
        def without(*gone):
            return "\n".join(line for line in SERVICE.splitlines()
                             if not any(line.startswith(g) for g in gone))

        # (what, scrape, the series the error must name)
        cases = [
            ("no duration sums at all", without(SUM + "{"), f'{SUM}{{route="data",code="200"}}'),
            ("the 500s' duration sum", without(f'{SUM}{{code="500",route="data"}}'),
             f'{SUM}{{route="data",code="500"}}'),
            ("the 500s' counter", without(f'{REQUESTS}{{code="500",route="data"}}'),
             f'{REQUESTS}{{route="data",code="500"}}'),
            # A binary whose histogram has no code label: its sum is not what the table needs.
            ("a sum without code",
             scrape(f'{REQUESTS}{{code="200",route="data"}} 10',
                    f'{REQUESTS}{{code="500",route="data"}} 0', f'{SUM}{{route="data"}} 2.5'),
             f'{SUM}{{route="data",code="200"}}'),
            ("other routes only", scrape(), f'{REQUESTS}{{route="data",code="200"}}'),
            ("an empty answer", "", f'{REQUESTS}{{route="data",code="200"}}'),
        ]
        for what, text, series in cases:
            with self.subTest(what):
                with self.assertRaises(fleet.MissingSeries) as caught:
                    fleet.data_totals(text, "replica3's /metrics")
                self.assertIn(series, str(caught.exception))
                self.assertIn("replica3's /metrics", str(caught.exception))


class SamplerStops(unittest.TestCase):
    """The sampler scrapes in a thread of its own: a missing series there must reach the
    measurement that stops it, not end the thread alone and leave the samples short."""

    class Replica:
        def __init__(self, name, text):
            self.name, self.text = name, text

        def running(self):
            return True

        def admitted(self):
            return fleet.data_totals(self.text, f"{self.name}'s /metrics")

    class Haproxy:
        def servers(self):
            return {}

    def test_missing_series_raised_by_stop(self):
        cases = [("complete", SERVICE, None),
                 ("one replica without its sums",
                  "\n".join(x for x in SERVICE.splitlines() if not x.startswith(SUM)),
                  fleet.MissingSeries)]
        for what, second, error in cases:
            with self.subTest(what), concurrent.futures.ThreadPoolExecutor(1) as probe, \
                    concurrent.futures.ThreadPoolExecutor(2) as pool:
                fleet._scrape_pool = pool
                replicas = [self.Replica("replica1", SERVICE), self.Replica("replica2", second)]
                sampler = fleet.Sampler(probe, replicas, self.Haproxy(), interval=0.05).start()
                deadline = time.monotonic() + 30
                while not (sampler.samples or sampler.error) and time.monotonic() < deadline:
                    time.sleep(0.01)
                if error is None:
                    sampler.stop()
                    self.assertEqual(sampler.samples[0][1]["replica1"], (150, 90.75))
                else:
                    with self.assertRaises(error):
                        sampler.stop()
                    self.assertEqual(sampler.samples, [])


if __name__ == "__main__":
    unittest.main(verbosity=2)
