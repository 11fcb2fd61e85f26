"""deploy/prometheus/loadtarget.rules.yml through promtool: `check rules`, the hand-written cases of
rules_test.yml (figures and alerts), and the model's 500 fraction as the rules record it against
tools/loadmodel.py's closed form, the two written independently, at every limit and concurrency
listed below.

Run: python3 -B tests/prometheus/test_rules.py
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
RULES = os.path.join(ROOT, "deploy", "prometheus", "loadtarget.rules.yml")
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))
import loadmodel  # noqa: E402

# The series is recorded only outside the collapse region, and where the chain the rule writes
# out (CHAIN_TERMS terms) gives the closed form: exactly while W = C - L - 1 <= CHAIN_TERMS, and
# within 1e-4 while W <= 0.8 L (README, "Dashboard and rules").
CHAIN_TERMS = 40
EXACT, CLOSE = 1e-9, 1e-4
# (limit, concurrent clients): every concurrency from the limit to past twice it at limits 1, 10
# and 41 (where the rule covers all of that range); at 100 up to twice it, across the last W the
# chain covers exactly and the last it covers closely.
POINTS = ([(1, c) for c in range(1, 5)] + [(10, c) for c in range(1, 26)]
          + [(41, c) for c in range(41, 84)] + [(100, c) for c in range(100, 202)])
SCALE = 1e6  # the fleet's value, compared to six places: promtool compares floats exactly


def expected(limit, clients):
    """(the recorded value, the tolerance), or None where the rule records none."""
    waiting = clients - limit - 1
    if loadmodel.in_collapse(limit, clients=clients):
        return None
    if waiting <= CHAIN_TERMS:
        tolerance = EXACT
    elif waiting <= 0.8 * limit:
        tolerance = CLOSE
    else:
        return None
    return loadmodel.closed_form(limit, clients).fail_fraction, tolerance


def limiter_series(job, instance, limit, clients, samples=20):
    active = min(limit, clients)
    return [
        (f'loadtarget_limiter_limit{{job="{job}",instance="{instance}"}}', f"{limit}x{samples}"),
        (f'loadtarget_limiter_active_tokens{{job="{job}",instance="{instance}"}}',
         f"{active}x{samples}"),
        (f'loadtarget_limiter_waiting{{job="{job}",instance="{instance}"}}',
         f"{clients - active}x{samples}"),
    ]


def answer_series(job, instance, figures, interval=15, samples=20):
    return [(f'loadtarget_http_requests_total{{job="{job}",instance="{instance}",route="data",'
             f'code="{code}"}}', f"0+{rate * interval!r}x{samples}")
            for code, rate in (("200", figures.ok_per_s), ("500", figures.fail_per_s))]


def model_test_file(path):
    """A promtool test file: one replica per point of POINTS in job "model"; job "fleet" of two
    replicas at (10, 15) and (10, 12) answering at the model's rates; job "partial", one of whose
    replicas is in the collapse region."""
    series, samples = [], []
    for limit, clients in POINTS:
        instance = f"L{limit}-C{clients}"
        series += limiter_series("model", instance, limit, clients)
        want = expected(limit, clients)
        if want is not None:
            value, tolerance = want
            for name, v in (("loadtarget_test_expected", value),
                            ("loadtarget_test_tolerance", tolerance)):
                series.append((f'{name}{{job="model",instance="{instance}"}}', f"{v!r}x20"))
            samples.append((f'{{job="model",instance="{instance}"}}', 1))
    fleet = [(10, 15), (10, 12)]
    figures = [loadmodel.closed_form(limit, clients) for limit, clients in fleet]
    for i, ((limit, clients), f) in enumerate(zip(fleet, figures)):
        series += limiter_series("fleet", f"r{i}", limit, clients)
        series += answer_series("fleet", f"r{i}", f)
    fleet_fraction = (sum(f.fail_per_s for f in figures)
                      / sum(f.answers_per_s for f in figures))
    for i, (limit, clients) in enumerate([(10, 15), (10, 25)]):
        series += limiter_series("partial", f"r{i}", limit, clients)
        series += answer_series("partial", f"r{i}", loadmodel.closed_form(limit, clients))

    lines = ["rule_files:", f"  - {RULES}", "evaluation_interval: 15s", "tests:",
             "  - interval: 15s", "    input_series:"]
    for name, values in series:
        lines += [f"      - series: '{name}'", f"        values: '{values}'"]
    lines += ["    promql_expr_test:",
              # 1 for each point within its tolerance, 0 for one outside; a point recorded where
              # none is expected, or missing where one is, is a sample too many or too few.
              "      - expr: >-",
              "          abs(instance:loadtarget_model_500:ratio{job=\"model\"}"
              " - on (job, instance) loadtarget_test_expected)"
              " <= bool on (job, instance) loadtarget_test_tolerance",
              "        eval_time: 4m", "        exp_samples:"]
    for labels, value in samples:
        lines += [f"          - labels: '{labels}'", f"            value: {value}"]
    lines += ["      - expr: instance:loadtarget_model_500:ratio{job=\"model\"}"
              " unless on (job, instance) loadtarget_test_expected",
              "        eval_time: 4m", "        exp_samples: []",
              "      - expr: round(1e6 * job:loadtarget_model_500:ratio)",
              "        eval_time: 4m", "        exp_samples:",
              "          - labels: '{job=\"fleet\"}'",
              f"            value: {round(SCALE * fleet_fraction)}"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return len(samples)


def promtool(*args):
    return subprocess.run(["promtool", *args], capture_output=True, text=True, timeout=120)


@unittest.skipUnless(shutil.which("promtool"), "promtool is not installed")
class Rules(unittest.TestCase):
    def test_check_rules(self):
        run = promtool("check", "rules", RULES)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("SUCCESS", run.stdout)

    def test_hand_written_cases(self):
        run = promtool("test", "rules", os.path.join(HERE, "rules_test.yml"))
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    def test_model_fraction_against_the_closed_form(self):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "model_test.yml")
            recorded = model_test_file(path)
            # Most points lie where the rule records a value; the rest check it records none.
            self.assertGreater(recorded, len(POINTS) // 2)
            run = promtool("test", "rules", path)
        self.assertEqual(run.returncode, 0, run.stdout[:20000] + run.stderr)


if __name__ == "__main__":
    result = unittest.main(verbosity=2, exit=False).result
    # A missing promtool is a broken install wherever the test command runs (scripts/deps.sh
    # installs the prometheus package): fail rather than pass with nothing checked.
    sys.exit(0 if result.wasSuccessful() and not result.skipped else 1)
