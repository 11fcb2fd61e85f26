"""harness.main()'s exit status, which CTest reads: 0 passed, 77 skipped, 1 failed; and under
CI=true a skip for a tool the test command installs is a failure, while a skip for what no install
can change is not. A skip for an optional tool (one no install provides) leaves the file passed.

Run: python3 -B tests/e2e/harness_test.py (no binary, no port).
"""

import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# The body of one test file that runs through harness.main().
BODIES = {
    "passes": """
        class T(unittest.TestCase):
            def test_it(self):
                pass
    """,
    "fails": """
        class T(unittest.TestCase):
            def test_it(self):
                self.fail("no")
    """,
    # A tool skip as the helper gives it, and as the older files write it by hand, at the
    # level of a test, of a class's set-up and of a subtest.
    "tool missing (require_tool)": """
        class T(unittest.TestCase):
            @harness.require_tool("no-such-tool-h19")
            def test_it(self):
                pass
            def test_other(self):
                pass
    """,
    "tool missing (setUpClass)": """
        class T(unittest.TestCase):
            @classmethod
            def setUpClass(cls):
                raise unittest.SkipTest("haproxy is not installed (scripts/deps.sh installs it)")
            def test_it(self):
                pass
    """,
    "tool missing beside a machine limit": """
        class T(unittest.TestCase):
            def test_it(self):
                with self.subTest(1):
                    self.skipTest("no IPv6 loopback on this machine")
            @unittest.skipUnless(False, "prometheus is not installed")
            def test_other(self):
                pass
    """,
    # A tool no install provides, skipped in one subtest while the others pass: the file passes,
    # and its output names what was skipped.
    "optional tool missing": """
        class T(unittest.TestCase):
            def test_it(self):
                for tool in ("sh", "no-such-tool-h19"):
                    with self.subTest(tool=tool):
                        if not harness.shutil.which(tool):
                            self.skipTest(harness.optional_tool_reason(tool, "no package of it"))
    """,
    "optional tool missing beside a machine limit": """
        class T(unittest.TestCase):
            def test_it(self):
                self.skipTest(harness.optional_tool_reason("no-such-tool-h19", "no package of it"))
            def test_other(self):
                self.skipTest("no IPv6 loopback on this machine")
    """,
    "machine limit": """
        class T(unittest.TestCase):
            def test_it(self):
                self.skipTest("tracing is not permitted here: ptrace: Operation not permitted")
    """,
}

# (body, CI, exit status)
CASES = [
    ("passes", None, 0), ("passes", "true", 0),
    ("fails", None, 1), ("fails", "true", 1),
    ("tool missing (require_tool)", None, 77), ("tool missing (require_tool)", "true", 1),
    ("tool missing (require_tool)", "false", 77), ("tool missing (require_tool)", "", 77),
    ("tool missing (setUpClass)", None, 77), ("tool missing (setUpClass)", "true", 1),
    ("tool missing beside a machine limit", "true", 1),
    ("tool missing beside a machine limit", None, 77),
    ("machine limit", None, 77), ("machine limit", "true", 77),
    ("optional tool missing", None, 0), ("optional tool missing", "true", 0),
    ("optional tool missing beside a machine limit", None, 77),
    ("optional tool missing beside a machine limit", "true", 77),
]


class ExitStatus(unittest.TestCase):
    def run_file(self, body, ci):
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "test_case.py")
            with open(path, "w") as f:
                f.write("import sys, unittest\n"
                        f"sys.path.insert(0, {HERE!r})\n"
                        "import harness\n"
                        + textwrap.dedent(BODIES[body])
                        + "\nif __name__ == '__main__':\n    harness.main()\n")
            env = {k: v for k, v in os.environ.items() if k != "CI"}
            if ci is not None:
                env["CI"] = ci
            return subprocess.run([sys.executable, "-B", path, "--binary", "/nonexistent"],
                                  env=env, capture_output=True, text=True, timeout=60)

    def test_exit_status(self):
        for body, ci, status in CASES:
            with self.subTest(body=body, CI=ci):
                run = self.run_file(body, ci)
                self.assertEqual(run.returncode, status, run.stderr)
                if status == 1 and body.startswith("tool missing"):
                    self.assertIn("failing instead of skipping", run.stderr)
                if status == 77 or body.startswith("optional"):
                    self.assertIn("skipped: ", run.stderr)
                if body.startswith("optional"):
                    self.assertIn("no-such-tool-h19", run.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
