"""The load generators of the README's quick start, run against the service exactly as the README
gives them: wrk, hey, bombardier (where it is installed) and Locust. Each tool's own count of 200s
and 500s must agree with the service's request log, and its 500 fraction must lie in the band of
the load model (tools/loadmodel.py) for 15 clients at the default limit: a point below twice the
limit, where the model holds. The README's curl command for POST /limit is run too.
"""

import os
import re
import shlex
import shutil
import subprocess
import sys
import time

import harness
from harness import START_LIMIT

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(ROOT, "tools"))
import loadmodel  # noqa: E402

SECTION = "## Quick start with a load generator"
# How far a 500 fraction over some 1,000 answers may stray from the model's closed form: several
# standard deviations, as in test_degradation.
BAND = 0.08
# Past its own duration, how long a tool may take before it is stopped and the case fails.
TOOL_GRACE = 60.0


def quick_start_commands():
    """{program: argv} of the commands in the README's quick start, in its code blocks."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index(SECTION)
    end = text.index("\n## ", start + len(SECTION))
    commands = {}
    for block in re.findall(r"```sh\n(.*?)```", text[start:end], re.S):
        for line in block.splitlines():
            argv = shlex.split(line, comments=True)
            if argv:
                commands[argv[0]] = argv
    return commands


COMMANDS = quick_start_commands()


def option(argv, *names):
    for i, arg in enumerate(argv):
        if arg in names:
            return argv[i + 1]
    raise AssertionError(f"{' '.join(argv)}: none of {names}")


def seconds(text):
    m = re.fullmatch(r"(\d+)s", text)
    if not m:
        raise AssertionError(f"a duration in seconds, like 20s: {text!r}")
    return int(m.group(1))


def count(pattern, output, what):
    m = re.search(pattern, output, re.M)
    if not m:
        raise AssertionError(f"no {what} ({pattern!r}) in the report:\n{output}")
    return int(m.group(1))


# Each tool's report: (answers that were 200, answers that were 500, other statuses seen).
def wrk_report(out):
    total = count(r"^\s*(\d+) requests in ", out, "request count")
    non_2xx = len(re.findall(r"Non-2xx or 3xx responses: (\d+)", out)) and \
        count(r"Non-2xx or 3xx responses: (\d+)", out, "non-2xx count")
    return total - non_2xx, non_2xx, 0


def hey_report(out):
    codes = {int(c): int(n) for c, n in re.findall(r"^\s*\[(\d{3})\]\s+(\d+) responses", out, re.M)}
    if not codes:
        raise AssertionError(f"no status code distribution in the report:\n{out}")
    return codes.pop(200, 0), codes.pop(500, 0), sum(codes.values())


def bombardier_report(out):
    classes = {c: int(n) for c, n in re.findall(r"\b([1-5]xx|others) - (\d+)", out)}
    if "2xx" not in classes or "5xx" not in classes:
        raise AssertionError(f"no HTTP codes in the report:\n{out}")
    return (classes.pop("2xx"), classes.pop("5xx"), sum(classes.values()))


def locust_report(out):
    m = re.search(r"^GET\s+/data\s+(\d+)\s+(\d+)\(", out, re.M)
    if not m:
        raise AssertionError(f"no GET /data row in the report:\n{out}")
    requests, fails = int(m.group(1)), int(m.group(2))
    errors = re.findall(r"^\s*(\d+)\s+GET /data: (.*)$", out, re.M)
    server_errors = sum(int(n) for n, what in errors if "500 Server Error" in what)
    return requests - fails, server_errors, fails - server_errors


# (program, the option that gives its clients, the one that gives its duration, parser, exit
# codes that mean it ran: Locust exits with 1 when requests failed, and 500s are failures).
TOOLS = [
    ("wrk", ("-c", "--connections"), ("-d", "--duration"), wrk_report, {0}),
    ("hey", ("-c",), ("-z",), hey_report, {0}),
    ("bombardier", ("-c", "--connections"), ("-d", "--duration"), bombardier_report, {0}),
    ("locust", ("-u", "--users"), ("-t", "--run-time"), locust_report, {0, 1}),
]


class LoadToolsTest(harness.ServerTestCase):
    def start_server(self):
        """The service as the quick start runs it."""
        server = harness.ServerProcess(args=("--addr", f"127.0.0.1:{harness.PORT}"))
        self.addCleanup(server.close)
        return server.start()

    def data_counts(self, server):
        """{status: GET /data lines} of the request log, once it has stopped growing."""
        def entries():
            return [e for e in server.log_entries(skip_limiter_lines=True) if e.uri == "/data"]

        previous = -1
        while True:
            # Every request in flight when the tool stopped ends within one delay (0-499 ms).
            time.sleep(harness.DATA_DELAY_MAX * 2)
            now = entries()
            if len(now) == previous:
                break
            previous = len(now)
        counts = {}
        for e in now:
            counts[e.status] = counts.get(e.status, 0) + 1
        return counts

    def test_each_tool_agrees_with_the_request_log(self):
        for program, clients_option, duration_option, report, ok_codes in TOOLS:
            with self.subTest(tool=program):
                self.assertIn(program, COMMANDS, f"the README's quick start has no {program} command")
                argv = COMMANDS[program]
                if not shutil.which(program):
                    if program == "bombardier":
                        # Not a tool the test command can install, so not a broken install under
                        # CI=true either: a machine that has it runs its command, one without it
                        # skips this case alone.
                        self.skipTest(harness.optional_tool_reason(
                            program, "Debian 12 has no package of it"))
                    self.fail(f"{program} is missing: scripts/deps.sh test installs it")
                clients = int(option(argv, *clients_option))
                duration = seconds(option(argv, *duration_option))
                if program == "wrk":
                    # wrk opens connections // threads per thread: other counts run fewer clients
                    # than the command says, and the figures are those of fewer clients.
                    threads = int(option(argv, "-t", "--threads"))
                    self.assertEqual(clients % threads, 0, f"{argv}: -c is no multiple of -t")
                # The point must be one the model describes: above the limit, below twice it.
                self.assertTrue(START_LIMIT < clients < 2 * START_LIMIT, argv)
                model = loadmodel.closed_form(START_LIMIT, clients).fail_fraction

                server = self.start_server()
                started = time.monotonic()
                proc = subprocess.run(argv, cwd=ROOT, stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True,
                                      timeout=duration + TOOL_GRACE)
                took = time.monotonic() - started
                output = proc.stdout + proc.stderr
                self.assertIn(proc.returncode, ok_codes, output)
                ok, failed, other = report(output)
                logged = self.data_counts(server)
                server.close()

                print(f"\n  {program}: {ok} 200s and {failed} 500s in {took:.1f} s; request log "
                      f"{logged}; 500 fraction {failed / (ok + failed):.3f} (model {model:.3f})",
                      file=sys.stderr)
                self.assertEqual(other, 0, output)
                self.assertLessEqual(set(logged), {200, 500}, logged)
                # Every answer the tool counted is in the log; the log may hold more: the requests
                # in flight when the tool stopped, at most one per client.
                extra_ok, extra_failed = logged.get(200, 0) - ok, logged.get(500, 0) - failed
                self.assertGreaterEqual(extra_ok, 0, output)
                self.assertGreaterEqual(extra_failed, 0, output)
                self.assertLessEqual(extra_ok + extra_failed, clients, output)
                self.assertGreater(ok + failed, 20 * duration, f"too few answers\n{output}")
                self.assertGreaterEqual(failed / (ok + failed), model - BAND, output)
                self.assertLessEqual(failed / (ok + failed), model + BAND, output)

    def test_curl_sets_the_limit(self):
        argv = COMMANDS.get("curl")
        self.assertIsNotNone(argv, "the README's quick start has no curl command")
        if not shutil.which("curl"):
            self.fail("curl is missing: scripts/deps.sh test installs it")
        limit = int(re.search(r'"limit":\s*(\d+)', option(argv, "-d", "--data")).group(1))
        server = self.start_server()
        proc = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertRegex(proc.stdout, r"^HTTP/1\.1 200 ")
        server.wait_for(lambda: any(f"limit:{limit} " in line for line in server.stdout_lines()))
        # The new limit is in effect: that many requests are admitted at once, none waits.
        answers = []
        conns = [harness.Connection(timeout=30) for _ in range(limit)]
        try:
            for conn in conns:
                conn.send(harness.build_request("GET", "/data"))
            answers = [conn.read_response().status for conn in conns]
        finally:
            for conn in conns:
                conn.close()
        self.assertEqual(answers, [200] * limit)


if __name__ == "__main__":
    harness.main()
