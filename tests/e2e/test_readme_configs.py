"""The README's fleet snippets, run as it gives them: the HAProxy lines of "Running more than one"
(two replicas, tools/haproxy_config.py render, haproxy -c, HAProxy in the background, socat on
its runtime socket, curl through it, scripts/fleet set-limit) and the prometheus.yml of "Dashboard
and rules" with the shipped rules against a replica that then exits.

What is put in: the test's binary as build/api, and a working directory of its own (holding
haproxy.cfg) that sees the repository's tools/, scripts/ and deploy/; the runtime socket in that
directory (`--stats-socket PATH`, as the README offers) and the repository for `/path/to/`.
Nothing else of a command is changed. The ports are the README's own: this runs in a network
namespace of its own.
"""

import json
import os
import re
import shlex
import sys
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

import harness

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
README_SOCKET = "/tmp/loadtarget-haproxy.sock"

# What the README promises of its prometheus.yml ("Dashboard and rules"): both rule groups are
# evaluated every second, and LoadtargetReplicaDown fires 30 to 32 s after the replica exits
# (its `for`, then at most one scrape and one evaluation).
README_RULE_INTERVAL = 1.0
README_DOWN_FOR = 30.0
README_DOWN_FIRES_BY = 32.0
# Room over that for a busy machine: far less than the minute that Prometheus's default
# evaluation interval would add.
FIRE_SLACK = 13.0
PROMETHEUS_PORT = 19090
PROMETHEUS_URL = f"http://127.0.0.1:{PROMETHEUS_PORT}"
NO_PROXY = urllib.request.build_opener(urllib.request.ProxyHandler({}))
# Generous, for a slow shared machine: how long a process may take to listen, or HAProxy's
# health checks to see both replicas.
START_TIMEOUT = 30.0


def readme_blocks(heading, language):
    """The code blocks of one section of the README (up to the next heading of its level)."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index(f"\n{heading}\n")
    level = heading.split(" ", 1)[0]
    end = text.find(f"\n{level} ", start + len(heading) + 2)
    section = text[start:end if end >= 0 else len(text)]
    return re.findall(rf"```{language}\n(.*?)```", section, re.S)


def one_block(heading, language, containing):
    blocks = [b for b in readme_blocks(heading, language) if containing in b]
    if len(blocks) != 1:
        raise AssertionError(f"want one {language} block with {containing!r} under {heading!r}, "
                             f"found {len(blocks)}")
    return blocks[0]


def wait_until(predicate, timeout, interval=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(interval)


def host_port(text):
    host, _, port = text.rpartition(":")
    return host or "127.0.0.1", int(port)


def option(argv, name):
    return argv[argv.index(name) + 1] if name in argv else None


def servers_state(text):
    """[{column: value}] of `show servers state`: a version line, a header line, the rows."""
    lines = text.splitlines()
    header = next((line[1:].split() for line in lines if line.startswith("#")), [])
    return [dict(zip(header, line.split())) for line in lines
            if line[:1].isdigit() and len(line.split()) == len(header)]


class Workdir:
    """A directory where the README's relative paths work: the repository's tools/, scripts/
    and deploy/, and the binary under test as build/api. Background processes it starts are
    stopped, by their PIDs, on close()."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="api-e2e-readme-")
        self.path = self.tmp.name
        for name in ("tools", "scripts", "deploy"):
            os.symlink(os.path.join(ROOT, name), os.path.join(self.path, name))
        os.mkdir(os.path.join(self.path, "build"))
        os.symlink(os.path.abspath(harness.BINARY), os.path.join(self.path, "build", "api"))
        self.background = []  # (argv, process, log path)

    def run(self, line, timeout=60):
        return subprocess.run(["sh", "-c", line], cwd=self.path, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout)

    def start(self, argv):
        log = os.path.join(self.path, f"background-{len(self.background)}.log")
        with open(log, "wb") as out:
            proc = subprocess.Popen(argv, cwd=self.path, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)
        self.background.append((argv, proc, log))
        return proc

    def describe(self):
        parts = []
        for argv, proc, log in self.background:
            with open(log, "rb") as f:
                tail = f.read()[-2000:].decode("utf-8", "replace")
            parts.append(f"--- {' '.join(argv)} (exit {proc.poll()}) ---\n{tail}")
        return "\n".join(parts)

    def close(self):
        for _, proc, _ in reversed(self.background):
            harness.stop_process(proc)
        self.tmp.cleanup()


@harness.require_tool("haproxy", "socat", "curl")
class HaproxySnippetTest(unittest.TestCase):
    def test_the_local_fleet_lines_run_as_written(self):
        block = one_block("### HAProxy", "sh", "tools/haproxy_config.py render")
        work = Workdir()
        self.addCleanup(work.close)
        socket_path = os.path.join(work.path, "haproxy.sock")
        replicas = []  # (service address, operator address) of each api the lines start
        proxy = None
        ran = []
        for line in block.splitlines():
            argv = shlex.split(line, comments=True)
            if not argv:
                continue
            with self.subTest(line=line):
                ran.append(argv[0])
                if argv[-1] == "&":
                    argv = argv[:-1]
                    proc = work.start(argv)
                    if argv[0] == "build/api":
                        replicas.append((option(argv, "--addr"), option(argv, "--metrics-addr")))
                        listening = replicas[-1]
                    else:
                        listening = [proxy]
                    for address in listening:
                        ok = wait_until(lambda: proc.poll() is None and harness.port_accepts(
                            address=host_port(address)[0], port=host_port(address)[1]),
                            START_TIMEOUT)
                        self.assertTrue(ok, f"{address} not listening\n{work.describe()}")
                    continue
                if "tools/haproxy_config.py render" in line:
                    proxy = option(argv, "--bind")
                    line = f"{line.split('>')[0]} --stats-socket {socket_path} >{line.split('>')[1]}"
                line = line.replace(README_SOCKET, socket_path)
                if argv[0] == "echo" and "socat" in line:
                    # The health checks may take a moment to see both replicas: the line is run
                    # until they are up (srv_op_state 2) or the time is out.
                    want = sorted(host_port(address) for address, _ in replicas)

                    def both_up():
                        result = work.run(line)
                        up = [(s["srv_addr"], int(s["srv_port"]))
                              for s in servers_state(result.stdout) if s["srv_op_state"] == "2"]
                        return result.returncode == 0 and sorted(up) == want
                    self.assertEqual(len(replicas), 2)
                    self.assertTrue(wait_until(both_up, START_TIMEOUT, 0.25),
                                    f"not both replicas up: {work.run(line).stdout}\n"
                                    f"{work.describe()}")
                    continue
                result = work.run(line)
                self.assertEqual(result.returncode, 0,
                                 f"{result.stdout}{result.stderr}\n{work.describe()}")
                if argv[:2] == ["haproxy", "-c"]:
                    self.assertIn("Configuration file is valid", result.stdout + result.stderr)
                elif argv[0] == "curl":
                    self.assertEqual(result.stdout.encode(), harness.DATA_BODY, work.describe())
                elif argv[:2] == ["scripts/fleet", "set-limit"]:
                    total = int(argv[2])
                    for _, operator in replicas:
                        self.assertEqual(self.limit(operator), total // len(replicas),
                                         result.stdout)
        self.assertEqual(sorted(set(ran)),
                         sorted({"build/api", "tools/haproxy_config.py", "haproxy", "echo", "curl",
                                 "scripts/fleet"}), "a kind of line the test does not know")
        with open(os.path.join(work.path, "haproxy.cfg")) as f:
            config = f.read()
        for address, operator in replicas:
            self.assertRegex(config, rf"(?m)^\s+server \S+ {re.escape(address)} check port "
                                     rf"{host_port(operator)[1]}$")

    def limit(self, operator):
        host, port = host_port(operator)
        with harness.Connection(host, timeout=10, port=port) as conn:
            conn.request("GET", "/metrics")
            body = conn.read_response().body
        return float(re.search(rb"(?m)^loadtarget_limiter_limit (\S+)$", body).group(1))


class Prometheus:
    def __init__(self, work, config_text):
        self.work = work
        self.config = os.path.join(work.path, "prometheus.yml")
        with open(self.config, "w") as f:
            f.write(config_text)
        self.proc = None

    def start(self):
        if harness.port_accepts(port=PROMETHEUS_PORT):
            raise RuntimeError(f"port {PROMETHEUS_PORT} is already taken by another process")
        self.proc = self.work.start(
            ["prometheus", f"--config.file={self.config}",
             f"--storage.tsdb.path={os.path.join(self.work.path, 'data')}",
             f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"])

        def ready():
            if self.proc.poll() is not None:
                raise AssertionError(f"prometheus exited\n{self.work.describe()}")
            try:
                with NO_PROXY.open(PROMETHEUS_URL + "/-/ready", timeout=5) as resp:
                    return resp.status == 200
            except OSError:
                return False
        if not wait_until(ready, 60, 0.2):
            raise AssertionError(f"prometheus not ready within 60 s\n{self.work.describe()}")
        return self

    def api(self, path, **params):
        url = f"{PROMETHEUS_URL}/api/v1/{path}?{urllib.parse.urlencode(params)}"
        with NO_PROXY.open(url, timeout=10) as resp:
            answer = json.load(resp)
        if answer.get("status") != "success":
            raise AssertionError(f"{url}: {answer}")
        return answer["data"]

    def query(self, expr):
        return self.api("query", query=expr)["result"]


@harness.require_tool("prometheus")
class PrometheusSnippetTest(unittest.TestCase):
    def test_the_rules_run_on_the_documented_intervals_and_the_down_alert_fires_in_time(self):
        block = one_block("### Dashboard and rules", "yaml", "rule_files:")
        self.assertIn("/path/to/", block)
        targets = re.findall(r'targets:\s*\[\s*"([^"]+)"', block)
        self.assertEqual(len(targets), 1, block)
        work = Workdir()
        self.addCleanup(work.close)
        server = harness.ServerProcess(args=("--metrics-addr", targets[0]))
        self.addCleanup(server.close)
        server.start()
        prometheus = Prometheus(work, block.replace("/path/to/", ROOT + "/")).start()
        detail = lambda: f"\n{server.describe()}\n{work.describe()}"  # noqa: E731

        groups = wait_until(lambda: prometheus.api("rules")["groups"], 30)
        self.assertEqual(sorted(g["name"] for g in groups),
                         ["loadtarget-alerts", "loadtarget-recording"], detail())
        for group in groups:
            self.assertEqual(group["interval"], README_RULE_INTERVAL, group["name"])
        self.assertTrue(wait_until(lambda: prometheus.query("loadtarget_build_info == 1"), 30),
                        f"no scrape of {targets[0]}{detail()}")
        self.assertEqual(prometheus.query('ALERTS{alertname="LoadtargetReplicaDown"}'), [])

        server.send_signal(signal.SIGTERM)
        self.assertEqual(server.wait_exit(30), 0, detail())
        exited = time.monotonic()

        def firing():
            return prometheus.query(
                'ALERTS{alertname="LoadtargetReplicaDown",alertstate="firing"}')
        fired = wait_until(firing, README_DOWN_FIRES_BY + FIRE_SLACK, 0.25)
        after = time.monotonic() - exited
        print(f"\n  LoadtargetReplicaDown firing {after:.1f} s after the replica exited",
              file=sys.stderr)
        self.assertTrue(fired, f"not firing {after:.1f} s after the replica exited{detail()}")
        self.assertEqual([a["metric"].get("instance") for a in fired], [targets[0]])
        # Never before its `for` has passed since the exit (less the time to see the exit).
        self.assertGreaterEqual(after, README_DOWN_FOR - 1.0)


if __name__ == "__main__":
    harness.main()
