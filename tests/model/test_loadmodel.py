"""The load model (tools/loadmodel.py) and the planner built on it (tools/plan).

The closed form and the event simulation are written independently from the same rules, so
each checks the other; the planner is run as a user runs it. Every simulation is seeded, and the
bounds leave room for a simulation's own noise at the lengths used here.

Run: python3 -B tests/model/test_loadmodel.py
"""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
PLAN = os.path.join(TOOLS, "plan")
sys.dont_write_bytecode = True
sys.path.insert(0, TOOLS)
import loadmodel  # noqa: E402
from loadmodel import MEAN_SLEEP  # noqa: E402


def sim_seconds(limit):
    """Long enough for several thousand 200s at any limit."""
    return max(40.0, 2000.0 / limit)


class ClosedFormAgainstSimulation(unittest.TestCase):
    # Above the limit and up to twice it: the line is busy but the chain of failures after each
    # finished sleeper still runs out. Includes C = 2 L, the last point before the collapse.
    CASES = [(2, 4), (4, 7), (3, 5), (10, 12), (10, 15), (10, 20), (25, 40), (100, 120),
             (100, 150), (100, 200)]

    def test_agree_where_clients_exceed_the_limit(self):
        for limit, clients in self.CASES:
            with self.subTest(limit=limit, clients=clients):
                cf = loadmodel.closed_form(limit, clients)
                sim = loadmodel.simulate(limit, clients=clients, seconds=sim_seconds(limit),
                                         seed=limit * 1000 + clients)
                self.assertAlmostEqual(sim.fail_fraction, cf.fail_fraction, delta=0.02)
                self.assertAlmostEqual(sim.ok_per_s, cf.ok_per_s, delta=0.03 * cf.ok_per_s)
                self.assertAlmostEqual(sim.answers_per_s, cf.answers_per_s,
                                       delta=0.05 * cf.answers_per_s)
                self.assertAlmostEqual(sim.mean_waiting, cf.mean_waiting,
                                       delta=max(0.05, 0.03 * cf.mean_waiting))
                # Every admission fails with W / L, so the 500 fraction is the mean W over L.
                self.assertAlmostEqual(sim.fail_fraction, sim.mean_waiting / limit, delta=0.01)
                # A success waited and slept, a failure only waited: the 200s are the slower.
                self.assertGreater(sim.latency["200"][0], sim.latency["all"][0])

    def test_failures_grow_with_clients_and_shrink_with_the_limit(self):
        fractions = [loadmodel.closed_form(10, c).fail_fraction for c in range(11, 21)]
        self.assertEqual(fractions, sorted(fractions))
        self.assertEqual(len(set(fractions)), len(fractions))
        by_limit = [loadmodel.closed_form(limit, 30).fail_fraction for limit in range(15, 30)]
        self.assertEqual(by_limit, sorted(by_limit, reverse=True))

    def test_known_values(self):
        # Worked by hand from the chain: C = 12, L = 10 leaves one waiting (p = 1/10, then 0):
        # 1/10 failures per success. C = 15 leaves 4: p = .4, .3, .2, .1.
        chain_15 = 0.4 + 0.4 * 0.3 + 0.4 * 0.3 * 0.2 + 0.4 * 0.3 * 0.2 * 0.1
        cases = [(10, 12, 0.1), (10, 15, chain_15), (1, 3, 1.0)]
        for limit, clients, failures in cases:
            with self.subTest(limit=limit, clients=clients):
                cf = loadmodel.closed_form(limit, clients)
                self.assertAlmostEqual(loadmodel.failures_per_success(limit, clients), failures)
                self.assertAlmostEqual(cf.fail_fraction, failures / (1 + failures))
                self.assertAlmostEqual(cf.ok_per_s, limit / MEAN_SLEEP)
                self.assertAlmostEqual(cf.answers_per_s, limit / MEAN_SLEEP * (1 + failures))


class WithinAndAtTheLimit(unittest.TestCase):
    def test_one_client_above_the_limit_never_fails(self):
        # The one waiting request is admitted with nobody behind it; the finished client is not
        # back yet. A rule counting the admitted request as waiting would fail 1 in 11 here.
        for limit in (1, 10, 100):
            with self.subTest(limit=limit):
                cf = loadmodel.closed_form(limit, limit + 1)
                sim = loadmodel.simulate(limit, clients=limit + 1, seconds=sim_seconds(limit),
                                         seed=limit)
                self.assertEqual(cf.fail_fraction, 0.0)
                self.assertEqual(sim.fail_fraction, 0.0)
                self.assertEqual(sim.mean_waiting, 0.0)
                self.assertAlmostEqual(sim.ok_per_s, limit / MEAN_SLEEP,
                                       delta=0.03 * limit / MEAN_SLEEP)

    def test_within_the_limit_nobody_waits(self):
        for limit, clients in [(10, 1), (10, 5), (10, 10), (100, 50), (100, 100)]:
            with self.subTest(limit=limit, clients=clients):
                cf = loadmodel.closed_form(limit, clients)
                self.assertEqual(cf.fail_fraction, 0.0)
                self.assertAlmostEqual(cf.answers_per_s, clients / MEAN_SLEEP)
                sim = loadmodel.simulate(limit, clients=clients, seconds=sim_seconds(limit),
                                         seed=clients)
                self.assertEqual(sim.fail_fraction, 0.0)
                self.assertEqual(sim.mean_waiting, 0.0)
                self.assertAlmostEqual(sim.answers_per_s, clients / MEAN_SLEEP,
                                       delta=0.05 * clients / MEAN_SLEEP)
                # The latency is the sleep alone: uniform over 0-499 ms.
                p50, p90, p99 = sim.latency["200"]
                self.assertAlmostEqual(p50, 0.25, delta=0.03)
                self.assertAlmostEqual(p90, 0.45, delta=0.03)
                self.assertLessEqual(p99, 0.499)
                self.assertGreaterEqual(p99, 0.47)


class OpenLoop(unittest.TestCase):
    def test_against_known_figures(self):
        capacity = 10 / MEAN_SLEEP  # 200s a second that limit 10 can give
        # (rate, lowest and highest 500 fraction, 200/s expected or None)
        cases = [
            (5.0, 0.0, 0.002, None),  # far below: a line of two or more is rare
            (30.0, 0.015, 0.040, None),  # about 2.7 %
            # Saturated: 200s are capped at the capacity and the rest fail.
            (200.0, 1 - capacity / 200 - 0.03, 1 - capacity / 200 + 0.03, capacity),
        ]
        for rate, low, high, ok_per_s in cases:
            with self.subTest(rate=rate):
                sim = loadmodel.simulate(10, rate=rate, seconds=300.0, seed=7)
                self.assertGreaterEqual(sim.fail_fraction, low)
                self.assertLessEqual(sim.fail_fraction, high)
                self.assertAlmostEqual(sim.answers_per_s, rate, delta=0.05 * rate)
                if ok_per_s is not None:
                    self.assertAlmostEqual(sim.ok_per_s, ok_per_s, delta=0.05 * ok_per_s)

    def test_same_seed_same_figures(self):
        a = loadmodel.simulate(10, rate=30, seconds=50, seed=3)
        b = loadmodel.simulate(10, rate=30, seconds=50, seed=3)
        c = loadmodel.simulate(10, rate=30, seconds=50, seed=4)
        self.assertEqual(a.as_dict(), b.as_dict())
        self.assertNotEqual(a.as_dict(), c.as_dict())


class Planning(unittest.TestCase):
    def test_collapse_region(self):
        cases = [
            (dict(limit=10, clients=20), False), (dict(limit=10, clients=21), True),
            (dict(limit=100, clients=200), False), (dict(limit=100, clients=201), True),
            (dict(limit=1, clients=2), False), (dict(limit=1, clients=3), True),
            # Open loop: more than L * L arrivals per mean sleep (400.8/s at L = 10).
            (dict(limit=10, rate=400.0), False), (dict(limit=10, rate=401.0), True),
        ]
        for point, expected in cases:
            with self.subTest(**point):
                self.assertIs(loadmodel.in_collapse(**point), expected)

    def test_split(self):
        cases = [((10, 3), [4, 3, 3]), ((9, 3), [3, 3, 3]), ((2, 3), [1, 1, 0]),
                 ((7, 1), [7])]
        for (total, parts), expected in cases:
            with self.subTest(total=total, parts=parts):
                self.assertEqual(loadmodel.split(total, parts), expected)

    def test_limit_for_a_target(self):
        for target, clients, replicas in [(0.10, 200, 1), (0.35, 15, 1), (0.0, 15, 1),
                                          (0.5, 30, 1), (0.10, 200, 3), (0.9, 50, 1)]:
            with self.subTest(target=target, clients=clients, replicas=replicas):
                found = loadmodel.limit_for(target, clients, replicas)

                def fraction(total):
                    return loadmodel.fleet_fail_fraction(total, clients, replicas)

                self.assertLessEqual(fraction(found), target)
                if found > replicas:
                    self.assertGreater(fraction(found - 1), target)
        self.assertEqual(loadmodel.limit_for(0.0, 15), 14)

    def test_fleet_of_equal_replicas_fails_as_one_does(self):
        one = loadmodel.closed_form(10, 15).fail_fraction
        self.assertAlmostEqual(loadmodel.fleet_fail_fraction(30, 45, 3), one)

    def test_refuses_a_limit_of_zero(self):
        with self.assertRaises(ValueError):
            loadmodel.closed_form(0, 5)
        with self.assertRaises(ValueError):
            loadmodel.simulate(0, clients=5)


CLOSED = "warning: " + loadmodel.COLLAPSE_WARNING
OPEN = "nearly every request fails"


def figure(text, name):
    """A figure from the planner's text: the number after its name at the start of a line."""
    m = re.search(r"^\s*" + re.escape(name) + r"\s+([0-9.]+)", text, re.M)
    if not m:
        raise AssertionError(f"no {name!r} in the planner's output:\n{text}")
    return float(m.group(1))


class Planner(unittest.TestCase):
    """tools/plan as a user runs it, from another directory than its own."""

    def plan(self, *args):
        with tempfile.TemporaryDirectory() as elsewhere:
            return subprocess.run([PLAN, *args], cwd=elsewhere, capture_output=True, text=True,
                                  timeout=120)

    def test_figures(self):
        cf15 = loadmodel.closed_form(10, 15)
        target_30 = loadmodel.closed_form(loadmodel.limit_for(0.5, 30), 30).fail_fraction
        # (arguments, {figure: (expected, tolerance)}, the warning given or None)
        cases = [
            (["--limit", "10", "--clients", "15"],
             {"500 fraction": (cf15.fail_fraction, 0.001), "200/s": (40.1, 0.05),
              "answers/s": (cf15.answers_per_s, 0.05)}, None),
            (["--limit", "10", "--clients", "11"],
             {"500 fraction": (0.0, 0.0), "200/s": (40.1, 0.05)}, None),
            (["--limit", "10", "--clients", "5"],
             {"500 fraction": (0.0, 0.0), "answers/s": (5 / MEAN_SLEEP, 0.05)}, None),
            (["--limit", "10", "--rate", "30"], {"500 fraction": (0.027, 0.013)}, None),
            (["--limit", "10", "--clients", "50"], {"200/s": (40.1, 0.05)}, CLOSED),
            (["--limit", "10", "--clients", "21"], {}, CLOSED),
            (["--limit", "10", "--clients", "20"], {}, None),
            # Open loop: more than L * L arrivals per mean sleep; saturated only, below that.
            (["--limit", "10", "--rate", "1000"], {"500 fraction": (0.96, 0.01)}, OPEN),
            (["--limit", "10", "--rate", "100"], {"500 fraction": (0.6, 0.02)}, "note: "),
            (["--target-500", "0.5", "--clients", "30"],
             {"500 fraction": (target_30, 0.001)}, None),
            # A target that only a limit in the collapse region meets.
            (["--target-500", "0.95", "--clients", "50"], {}, CLOSED),
            # A fleet of three equal replicas fails as one of them does, at three times the rate.
            (["--limit", "30", "--clients", "45", "--replicas", "3"],
             {"500 fraction": (cf15.fail_fraction, 0.001), "200/s": (120.2, 0.05)}, None),
            # Uneven: limits 4, 3, 3 for 6, 5, 5 clients; every token still sleeps all the time.
            (["--limit", "10", "--clients", "16", "--replicas", "3"],
             {"200/s": (40.1, 0.05)}, None),
            # One replica of the fleet in the collapse region is enough for the warning.
            (["--limit", "10", "--clients", "21", "--replicas", "2"], {}, CLOSED),
        ]
        for args, figures, warning in cases:
            with self.subTest(args=" ".join(args)):
                run = self.plan(*args)
                self.assertEqual(run.returncode, 0, run.stderr)
                for name, (expected, tolerance) in figures.items():
                    self.assertAlmostEqual(figure(run.stdout, name), expected, delta=tolerance)
                if warning is None:
                    self.assertEqual(run.stderr, "")
                else:
                    self.assertIn(warning, run.stderr)
        self.assertFalse(os.path.exists(os.path.join(TOOLS, "__pycache__")),
                         "the planner left bytecode in tools/")

    def test_advice_leaves_the_collapse_region(self):
        # Each point is in the collapse region; the limit the warning advises must take it out
        # (no warning at that limit) and be the smallest that does (a warning one below).
        # Odd client counts, where C / 2 rounded down is still in it, and fleets, where the
        # advice is the total that --limit takes, split as the planner splits it.
        cases = [(["--clients", "31"], 1), (["--clients", "21"], 1), (["--clients", "30"], 1),
                 (["--clients", "3"], 1), (["--clients", "21", "--replicas", "2"], 2),
                 (["--clients", "43", "--replicas", "3"], 3),
                 (["--clients", "61", "--replicas", "4"], 4)]
        for load, replicas in cases:
            with self.subTest(load=" ".join(load)):
                run = self.plan("--limit", str(replicas), *load)
                self.assertIn(CLOSED, run.stderr)
                m = re.search(r"Keep the limit at (\d+) or more for (\d+) clients", run.stderr)
                self.assertIsNotNone(m, run.stderr)
                advised = int(m.group(1))
                self.assertEqual(m.group(2), load[1], run.stderr)
                at = self.plan("--limit", str(advised), *load)
                self.assertEqual((at.returncode, at.stderr), (0, ""),
                                 f"the advised limit {advised} still warns")
                below = self.plan("--limit", str(advised - 1), *load)
                self.assertIn(CLOSED, below.stderr, f"{advised - 1} would do as well")

    def test_uneven_fleet_figures(self):
        # The 200 rate of a fleet is the same however the limit is split (every token sleeps all
        # the time), so only the 500 fraction and the answers show a wrong sum over the kinds
        # of replica: each kind weighs by its replicas and by its answers, not by itself.
        cases = [(10, 16, 3), (5, 11, 2), (31, 50, 4)]
        for limit, clients, replicas in cases:
            with self.subTest(limit=limit, clients=clients, replicas=replicas):
                parts = [loadmodel.closed_form(lim, c) for lim, c in
                         zip(loadmodel.split(limit, replicas), loadmodel.split(clients, replicas))]
                answers = sum(f.answers_per_s for f in parts)
                failed = sum(f.fail_per_s for f in parts)
                run = self.plan("--limit", str(limit), "--clients", str(clients),
                                "--replicas", str(replicas), "--json")
                self.assertEqual(run.returncode, 0, run.stderr)
                got = json.loads(run.stdout)["figures"]
                self.assertAlmostEqual(got["fail_fraction"], failed / answers, places=9)
                self.assertAlmostEqual(got["answers_per_s"], answers, places=6)
                self.assertAlmostEqual(got["ok_per_s"], limit / MEAN_SLEEP, places=6)
                # And the text says the same.
                text = self.plan("--limit", str(limit), "--clients", str(clients),
                                 "--replicas", str(replicas))
                self.assertAlmostEqual(figure(text.stdout.split("fleet:")[1], "500 fraction"),
                                       failed / answers, delta=0.0005)

    def test_target(self):
        cases = [(["--clients", "200"], 200, 1), (["--clients", "200", "--replicas", "4"], 200, 4)]
        for load, clients, replicas in cases:
            with self.subTest(load=load):
                run = self.plan("--target-500", "0.10", *load, "--json")
                self.assertEqual(run.returncode, 0, run.stderr)
                out = json.loads(run.stdout)
                limit = out["limit"]

                def fraction(total):
                    return loadmodel.fleet_fail_fraction(total, clients, replicas)

                self.assertLessEqual(fraction(limit), 0.10)
                self.assertGreater(fraction(limit - 1), 0.10)
                self.assertAlmostEqual(out["figures"]["fail_fraction"], fraction(limit))
                self.assertFalse(out["collapse"])

    def test_usage_errors(self):
        cases = [
            [], ["--limit", "10"], ["--clients", "5"],
            ["--limit", "10", "--clients", "5", "--rate", "3"],
            ["--limit", "10", "--target-500", "0.1", "--clients", "5"],
            ["--limit", "0", "--clients", "5"], ["--limit", "ten", "--clients", "5"],
            ["--limit", "10", "--clients", "0"], ["--limit", "10", "--rate", "-1"],
            ["--target-500", "1", "--clients", "5"], ["--target-500", "-0.1", "--clients", "5"],
            ["--target-500", "0", "--rate", "30"],
            ["--limit", "2", "--clients", "5", "--replicas", "3"],
            ["--limit", "10", "--clients", "5", "--replicas", "0"],
        ]
        for args in cases:
            with self.subTest(args=" ".join(args)):
                run = self.plan(*args)
                self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                self.assertIn("usage:", run.stderr)
                self.assertEqual(run.stdout, "")


if __name__ == "__main__":
    unittest.main(verbosity=2)
