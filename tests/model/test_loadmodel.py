"""The load model (tools/loadmodel.py) and the planner built on it (tools/plan).

The closed form and the event simulation are written independently from the same rules, so
each checks the other; the planner is run as a user runs it. Every simulation is seeded, and the
bounds leave room for a simulation's own noise at the lengths used here.

Run: python3 -B tests/model/test_loadmodel.py
"""

import collections
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TOOLS = os.path.join(ROOT, "tools")
PLAN = os.path.join(TOOLS, "plan")
COSTS = os.path.join(ROOT, "docs", "degradation", "costs.json")
sys.dont_write_bytecode = True
sys.path.insert(0, TOOLS)
sys.path.insert(0, os.path.join(ROOT, "bench"))
import loadmodel  # noqa: E402
from loadmodel import MEAN_SLEEP  # noqa: E402
import degradation  # noqa: E402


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


class CollapseAware(unittest.TestCase):
    # Costs of the size measured on a 15-CPU machine, and cheaper and dearer ones.
    COSTS = [loadmodel.Costs(80e-6, 250e-9, 560e-6, 150_000),
             loadmodel.Costs(40e-6, 0.0, 200e-6, 400_000),
             loadmodel.Costs(300e-6, 1e-6, 2e-3, 60_000)]

    def test_the_ideal_rules_up_to_twice_the_limit(self):
        for costs in self.COSTS:
            for limit, clients in [(10, 5), (10, 10), (10, 15), (10, 20), (100, 200), (1, 2)]:
                with self.subTest(limit=limit, clients=clients, costs=str(costs)):
                    self.assertEqual(loadmodel.collapse_aware(limit, clients, costs).as_dict(),
                                     loadmodel.closed_form(limit, clients).as_dict())

    def test_the_flow_balances(self):
        # Every token asleep on a 200 or failing a request; the clients not holding one in a
        # line about L (1 - p) long or turning around, unless the machine's capacity holds the
        # answers back. Where the ideal rules fail more, their figures stand.
        for costs in self.COSTS:
            for limit, clients in [(10, 21), (10, 25), (10, 50), (10, 100), (100, 250),
                                   (100, 1000), (1, 3), (7, 40), (100, 201)]:
                with self.subTest(limit=limit, clients=clients, costs=str(costs)):
                    f = loadmodel.collapse_aware(limit, clients, costs)
                    ideal = loadmodel.closed_form(limit, clients)
                    if f.as_dict() == ideal.as_dict():
                        # Only where a long turnaround leaves the chain working the line down.
                        self.assertIsNot(costs, self.COSTS[0])
                        continue
                    x, p = f.answers_per_s, 1 - f.fail_fraction
                    fail = costs.fail_time(clients)
                    self.assertLessEqual(x, costs.capacity_per_s)
                    self.assertAlmostEqual(f.ok_per_s, x * p, delta=1e-9 * x)
                    held = x * p * MEAN_SLEEP + x * (1 - p) * fail
                    turning = x * costs.turnaround_s
                    wanted = clients - 2 * limit + limit * p
                    if p > 1e-9:
                        self.assertAlmostEqual(held, limit, delta=1e-6 * limit)
                    else:  # every token failing: the line is longer than L, not shorter
                        self.assertGreaterEqual(held, limit * (1 - 1e-6))
                    if x < costs.capacity_per_s * (1 - 1e-9) and p > 1e-9:
                        self.assertAlmostEqual(turning, wanted, delta=1e-6 * clients)
                    else:
                        self.assertLessEqual(turning, wanted + 1e-6 * clients)

    def test_a_worked_value(self):
        # With a failure that takes no time and a machine that never fills up, X z = C - 2 L + L
        # p and p = L / (X MEAN_SLEEP): at L = 10, C = 50, z = 1 ms, X = 30,000 + 13.4.
        f = loadmodel.collapse_aware(10, 50, loadmodel.Costs(1e-12, 0.0, 1e-3, 1e15))
        self.assertAlmostEqual(f.answers_per_s, 30013.4, delta=0.5)
        self.assertAlmostEqual(f.ok_per_s, 40.08, delta=0.01)
        self.assertAlmostEqual(f.mean_waiting, 10 * (1 - 40.08 / 30013.4), delta=1e-3)

    def test_worse_than_the_ideal_rules_and_more_so_with_more_clients(self):
        for costs in self.COSTS:
            for limit in (10, 100):
                with self.subTest(limit=limit, costs=str(costs)):
                    points = [(c, loadmodel.collapse_aware(limit, c, costs))
                              for c in range(2 * limit + 1, 20 * limit, max(1, limit // 4))]
                    for c, f in points:
                        ideal = loadmodel.closed_form(limit, c)
                        self.assertLessEqual(f.ok_per_s, ideal.ok_per_s * (1 + 1e-9))
                        # Unless the ideal rules' failures alone would fill the machine.
                        if ideal.answers_per_s < costs.capacity_per_s / 2:
                            self.assertGreaterEqual(f.fail_fraction, ideal.fail_fraction)
                    if costs is self.COSTS[2]:
                        continue  # the ideal rules' figures over a stretch: no trend to check
                    # The answers a second need not grow all the way: a failure takes longer
                    # the more clients there are, and at a small limit the tokens set the pace.
                    oks = [f.ok_per_s for _, f in points]
                    for fewer, more in zip(oks, oks[1:]):
                        self.assertGreaterEqual(fewer, more - 1e-9)

    def test_costs_must_be_positive(self):
        for args in [(0, 0, 1e-3, 1e5), (1e-4, -1e-9, 1e-3, 1e5), (1e-4, 0, 0, 1e5),
                     (1e-4, 0, 1e-3, 0), (-1e-4, 0, 1e-3, 1e5)]:
            with self.subTest(args=args):
                with self.assertRaises(ValueError):
                    loadmodel.Costs(*args)


class Sweep(unittest.TestCase):
    """The sweep's own arithmetic (bench/degradation.py): its intervals and its calibration."""

    def test_calibration_recovers_the_costs_behind_its_runs(self):
        # Runs whose figures are the model's own at the calibration points give back the costs
        # the model was given; the second point is held back by the capacity.
        costs = loadmodel.Costs(80e-6, 250e-9, 560e-6, 120_000)
        runs = {}
        for name, limit, clients in degradation.CALIBRATION:
            f = loadmodel.collapse_aware(limit, clients, costs)
            # Five runs around the figure: their mean is what counts.
            runs[name] = [dict(limit=limit, clients=clients,
                               answers_per_s=f.answers_per_s * (1 + d),
                               ok_per_s=f.ok_per_s * (1 + d)) for d in (-0.2, -0.1, 0, 0.1, 0.2)]
        self.assertEqual(runs[degradation.CALIBRATION[1][0]][2]["answers_per_s"], 120_000)
        got = degradation.costs_from_runs(runs)
        for key in ("fail_base_s", "fail_per_client_s", "turnaround_s", "capacity_per_s"):
            with self.subTest(key=key):
                self.assertAlmostEqual(getattr(got, key) / getattr(costs, key), 1, delta=1e-6)

    def test_calibration_without_a_collapse(self):
        runs = {name: [dict(limit=limit, clients=clients, answers_per_s=4 * limit,
                            ok_per_s=limit / MEAN_SLEEP)]
                for name, limit, clients in degradation.CALIBRATION}
        with self.assertRaisesRegex(ValueError, "found no collapse"):
            degradation.costs_from_runs(runs)

    def test_interval(self):
        # (values, mean, half-width of the 95 % interval): t = 2.776 for 4 degrees of freedom,
        # 2.447 for 6; runs without a figure are left out.
        cases = [([1, 2, 3, 4, 5], 3.0, 2.776 * 1.58114 / 5 ** 0.5),
                 ([2, 2, 2, 2, 2], 2.0, 0.0),
                 ([1, 2, 3, 4, 5, 6, 7], 4.0, 2.447 * 2.16025 / 7 ** 0.5),
                 ([1, None, 3], 2.0, 12.706 * 1.41421 / 2 ** 0.5),
                 ([4.5], 4.5, None), ([], None, None), ([None], None, None)]
        for values, mean, half in cases:
            with self.subTest(values=values):
                got_mean, got_half = degradation.interval(values)
                if mean is None:
                    self.assertIsNone(got_mean)
                else:
                    self.assertAlmostEqual(got_mean, mean)
                if half is None:
                    self.assertIsNone(got_half)
                else:
                    self.assertAlmostEqual(got_half, half, delta=1e-4)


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


class Mixture(unittest.TestCase):
    def test_percentiles_weigh_each_part_by_its_share(self):
        fast, slow = [0.1] * 100, [0.4] * 100
        # (parts as (share, samples), p50, p90, p99): a part's samples stand for its share
        # whatever their number.
        cases = [
            ([(10, fast), (1, slow)], 0.1, 0.1, 0.4),  # 1/11 slow: only the p99 is slow
            ([(1, fast), (10, slow)], 0.4, 0.4, 0.4),
            ([(1, fast), (1, slow)], 0.1, 0.4, 0.4),  # half and half: p50 the last fast one
            # Ten times the samples, the same share: no more weight.
            ([(10, fast * 10), (1, slow)], 0.1, 0.1, 0.4),
            ([(1, fast * 10), (1, slow)], 0.1, 0.4, 0.4),
            ([(1, [0.3]), (0, slow)], 0.3, 0.3, 0.3),  # a part without answers
            ([(5, []), (1, slow)], 0.4, 0.4, 0.4),  # a part without samples
            ([(3, [0.05, 0.2, 0.3]), (1, [0.6])], 0.2, 0.6, 0.6),
        ]
        for parts, *expected in cases:
            with self.subTest(parts=[(share, len(samples)) for share, samples in parts]):
                self.assertEqual(loadmodel.mixture_percentiles(parts), tuple(expected))
        self.assertIsNone(loadmodel.mixture_percentiles([(1, []), (2, [])]))

    def test_one_part_is_its_own_percentiles(self):
        samples = loadmodel.simulate(10, clients=15, seconds=20, seed=5,
                                     keep_samples=True).samples["all"]
        for share in (1, 0.37, 1000):
            with self.subTest(share=share):
                self.assertEqual(loadmodel.mixture_percentiles([(share, samples)]),
                                 loadmodel.percentiles(samples))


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
        costs = loadmodel.Costs.load(COSTS)
        aware50 = loadmodel.collapse_aware(10, 50, costs)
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
            # In the collapse region the main figures are the collapse-aware model's, with the
            # costs the sweep measured.
            (["--limit", "10", "--clients", "50"],
             {"500 fraction": (aware50.fail_fraction, 0.001),
              "200/s": (aware50.ok_per_s, 0.05),
              "answers/s": (aware50.answers_per_s, 0.05)}, CLOSED),
            (["--limit", "10", "--clients", "21"], {}, CLOSED),
            (["--limit", "10", "--clients", "20"], {}, None),
            # Open loop: more than L * L arrivals per mean sleep; saturated only, below that.
            (["--limit", "10", "--rate", "1000"], {"500 fraction": (0.96, 0.01)}, OPEN),
            (["--limit", "10", "--rate", "100"], {"500 fraction": (0.6, 0.02)}, "note: "),
            (["--target-500", "0.5", "--clients", "30"],
             {"500 fraction": (target_30, 0.001)}, None),
            # A target that only a limit in the collapse region meets.
            (["--target-500", "0.995", "--clients", "50"], {}, CLOSED),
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

    def test_collapse_aware_figures_beside_the_ideal_rules(self):
        # The costs come from --costs, or from the sweep's file by default; the ideal rules'
        # figures are printed beside the main ones in the collapse region only.
        costs = loadmodel.Costs(200e-6, 100e-9, 1e-3, 80_000)
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "costs.json")
            costs.save(path)
            for args, used in [(["--costs", path], costs),
                               ([], loadmodel.Costs.load(COSTS))]:
                with self.subTest(args=args):
                    aware = loadmodel.collapse_aware(10, 40, used)
                    ideal = loadmodel.closed_form(10, 40)
                    run = self.plan("--limit", "10", "--clients", "40", *args)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    m = re.search(r"^\s*answers/s\s+([0-9.]+)\s+([0-9.]+)$", run.stdout, re.M)
                    self.assertIsNotNone(m, run.stdout)
                    self.assertAlmostEqual(float(m.group(1)), aware.answers_per_s, delta=0.05)
                    self.assertAlmostEqual(float(m.group(2)), ideal.answers_per_s, delta=0.05)
                    self.assertIn("collapse-aware", run.stdout)
                    self.assertIn(CLOSED, run.stderr)
                    js = json.loads(self.plan("--limit", "10", "--clients", "40", "--json",
                                              *args).stdout)
                    self.assertEqual(js["model"], "collapse-aware")
                    self.assertAlmostEqual(js["figures"]["fail_fraction"], aware.fail_fraction)
                    self.assertAlmostEqual(js["ideal"]["fail_fraction"], ideal.fail_fraction)
            below = self.plan("--limit", "10", "--clients", "20", "--costs", path)
            self.assertNotIn("collapse-aware", below.stdout)
            self.assertEqual(below.stderr, "")
            # A copy of tools/ alone has no costs: the ideal rules' figures, and the warning
            # says they are.
            alone = os.path.join(d, "tools")
            os.mkdir(alone)
            for name in ("plan", "loadmodel.py"):
                shutil.copy2(os.path.join(TOOLS, name), alone)
            run = subprocess.run([os.path.join(alone, "plan"), "--limit", "10", "--clients", "40"],
                                 capture_output=True, text=True, timeout=120)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertAlmostEqual(figure(run.stdout, "answers/s"),
                                   loadmodel.closed_form(10, 40).answers_per_s, delta=0.05)
            self.assertIn("no measured costs were found", run.stderr)
            for bad, message in [(os.path.join(d, "none.json"), "no file"),
                                 (d, "holds no costs")]:
                with self.subTest(bad=bad):
                    run = self.plan("--limit", "10", "--clients", "40", "--costs", bad)
                    self.assertEqual(run.returncode, 2, run.stdout + run.stderr)
                    self.assertIn(message, run.stderr)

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
        # Each kind of replica weighs by its replicas and, in the 500 fraction, by its answers,
        # not by itself. Outside the collapse region the 200 rate is the same however the limit
        # is split (every token sleeps all the time); at (5, 11, 2) one replica is in it.
        # A replica in the collapse region counts with the collapse-aware figures.
        costs = loadmodel.Costs.load(COSTS)
        cases = [(10, 16, 3), (5, 11, 2), (31, 50, 4)]
        for limit, clients, replicas in cases:
            with self.subTest(limit=limit, clients=clients, replicas=replicas):
                parts = [loadmodel.collapse_aware(lim, c, costs) for lim, c in
                         zip(loadmodel.split(limit, replicas), loadmodel.split(clients, replicas))]
                answers = sum(f.answers_per_s for f in parts)
                failed = sum(f.fail_per_s for f in parts)
                run = self.plan("--limit", str(limit), "--clients", str(clients),
                                "--replicas", str(replicas), "--json")
                self.assertEqual(run.returncode, 0, run.stderr)
                got = json.loads(run.stdout)["figures"]
                self.assertAlmostEqual(got["fail_fraction"], failed / answers, places=9)
                self.assertAlmostEqual(got["answers_per_s"], answers, places=6)
                self.assertAlmostEqual(got["ok_per_s"], sum(f.ok_per_s for f in parts), places=6)
                # And the text says the same.
                text = self.plan("--limit", str(limit), "--clients", str(clients),
                                 "--replicas", str(replicas))
                self.assertAlmostEqual(figure(text.stdout.split("fleet:")[1], "500 fraction"),
                                       failed / answers, delta=0.0005)

    def test_fleet_latency_is_the_mixture_of_its_replicas(self):
        # A fleet's percentiles are over its answers: each kind of replica weighs by its
        # replicas times its answers a second (its 200s a second, for the 200s' latency), not by
        # the samples its simulation happened to draw. Kinds of different limits and loads, so
        # that a pool without those weights, or with every kind weighed alike, moves the p99.
        # (total limit, clients, replicas): (5, 8, 3) is 2 x (2 on 3 clients) + (1 on 2);
        # (7, 13, 3) (3 on 5) + 2 x (2 on 4), with 500s; (3, 4, 2) (2 on 2) + (1 on 2).
        seed, seconds = 3, 60
        for limit, clients, replicas in [(5, 8, 3), (7, 13, 3), (3, 4, 2)]:
            kinds = collections.Counter(zip(loadmodel.split(limit, replicas),
                                            loadmodel.split(clients, replicas)))
            sims = {kind: loadmodel.simulate(*kind[:1], clients=kind[1], seconds=seconds,
                                             seed=seed, keep_samples=True) for kind in kinds}
            run = self.plan("--limit", str(limit), "--clients", str(clients), "--replicas",
                            str(replicas), "--seed", str(seed), "--sim-seconds", str(seconds),
                            "--json")
            self.assertEqual(run.returncode, 0, run.stderr)
            latency = json.loads(run.stdout)["figures"]["latency"]
            for which, rate in (("all", "answers_per_s"), ("200", "ok_per_s")):
                # The fleet's answers: every sample of a kind carries its share of them.
                weighted = [(v, n * getattr(sims[kind], rate) / len(sims[kind].samples[which]))
                            for kind, n in kinds.items() for v in sims[kind].samples[which]]
                total = sum(w for _, w in weighted)

                def share_below(ms, weighted=weighted, total=total):
                    return sum(w for v, w in weighted if v * 1000 < ms) / total

                for p in loadmodel.PERCENTILES:
                    with self.subTest(limit=limit, clients=clients, replicas=replicas,
                                      which=which, p=p):
                        got = latency[which][f"p{p}_ms"]
                        self.assertIsInstance(got, int)
                        # The nearest rank: at least p % of the answers took at most that long
                        # (the samples are whole milliseconds), and fewer took less.
                        self.assertGreaterEqual(share_below(got + 0.5), p / 100 * (1 - 1e-9))
                        self.assertLess(share_below(got - 0.5), p / 100)
                pooled = sorted(v for sim in sims.values() for v in sim.samples[which])
                unweighted = round(loadmodel.percentiles(pooled)[2] * 1000)
                alike = round(loadmodel.mixture_percentiles(
                    [(1, sim.samples[which]) for sim in sims.values()])[2] * 1000)
                with self.subTest(limit=limit, clients=clients, replicas=replicas, which=which):
                    # The case still tells the pools apart, by more than a rounding.
                    self.assertGreater(max(abs(unweighted - latency[which]["p99_ms"]),
                                           abs(alike - latency[which]["p99_ms"])), 5)

    def test_json(self):
        costs = loadmodel.Costs.load(COSTS)
        with tempfile.TemporaryDirectory() as d:
            alone = os.path.join(d, "tools")
            os.mkdir(alone)
            for name in ("plan", "loadmodel.py"):
                shutil.copy2(os.path.join(TOOLS, name), alone)
            # (planner, arguments, the costs used, whether latencies are simulated)
            cases = [
                (PLAN, ["--limit", "10", "--clients", "15"], None, True),
                (PLAN, ["--limit", "10", "--rate", "30"], None, True),
                (PLAN, ["--limit", "30", "--clients", "45", "--replicas", "3"], None, True),
                (PLAN, ["--target-500", "0.10", "--clients", "200"], None, True),
                (PLAN, ["--limit", "10", "--clients", "30"], costs, False),
                # One replica in the collapse region: the fleet's figures used the costs.
                (PLAN, ["--limit", "10", "--clients", "21", "--replicas", "2"], costs, False),
                # Without the costs' file the ideal rules stand in the collapse region too.
                (os.path.join(alone, "plan"), ["--limit", "10", "--clients", "30"], None, False),
            ]
            for plan, args, used, simulated in cases:
                with self.subTest(plan=plan, args=" ".join(args)):
                    run = subprocess.run([plan, *args, "--json", "--sim-seconds", "20"],
                                         capture_output=True, text=True, timeout=120)
                    self.assertEqual(run.returncode, 0, run.stderr)
                    out = json.loads(run.stdout)
                    text = subprocess.run([plan, *args, "--sim-seconds", "20"],
                                          capture_output=True, text=True, timeout=120).stdout
                    if used is None:
                        self.assertIsNone(out["costs"])
                        self.assertEqual(out["model"], "ideal rules")
                    else:
                        self.assertEqual(out["model"], "collapse-aware")
                        self.assertEqual(out["costs"], used.as_dict())
                    latency = out["figures"]["latency"]
                    if not simulated:
                        self.assertIsNone(latency)
                        continue
                    # Whole milliseconds by name, the figures the text prints.
                    printed = {}
                    for which, label in (("all", "all answers"), ("200", "200s")):
                        m = re.search(r"^\s*" + label + r"\s+(\d+)\s+(\d+)\s+(\d+)$", text,
                                      re.M)
                        self.assertIsNotNone(m, text)
                        printed[which] = dict(zip(("p50_ms", "p90_ms", "p99_ms"),
                                                  map(int, m.groups())))
                    self.assertEqual(latency, printed)
                    for values in latency.values():
                        self.assertTrue(all(type(v) is int for v in values.values()), values)
                        # Answers slept up to 499 ms, beside what they waited: never seconds.
                        self.assertGreater(values["p99_ms"], 400)
                        self.assertLessEqual(values["p50_ms"], values["p90_ms"])
                        self.assertLessEqual(values["p90_ms"], values["p99_ms"])
                    for kind in out["per_replica"]:
                        self.assertEqual(set(kind["figures"]["latency"]["all"]),
                                         {"p50_ms", "p90_ms", "p99_ms"})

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
