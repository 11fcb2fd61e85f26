"""The container image: `make image` builds it, and the service runs in it under podman the way an
operator runs it, with its service and operator ports published on loopback. What is checked is
what the image adds to the binary: its contents and size, the user and PID the service gets, that
the stack traces of failed requests still carry function names, its logs through podman, and that
`podman stop` ends it cleanly. The README's podman commands are run as written too, in the order
it gives them, with only the host ports of their mapping changed.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tarfile
import tempfile
import time
import unittest

import harness
from harness import DATA_BODY, NOT_FOUND_BODY, LOG_LINE_RE, NEW_LIMITER_PREFIX, SHUTDOWN_STARTED

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
CONTAINERS_CONF = os.path.join(ROOT, "deploy", "podman", "containers.conf")
IMAGE_NAME = "localhost/loadtarget"
MAX_IMAGE_BYTES = 40_000_000
USER = "65532:65532"

# Loopback ports of the host that the container's ports are published on (never 8080).
SERVICE_PORT = 28080
OPERATOR_PORT = 29100
PUBLISH = (f"127.0.0.1:{SERVICE_PORT}:8080", f"127.0.0.1:{OPERATOR_PORT}:9100")

MAKE_IMAGE_TIMEOUT = 3000  # seconds: a first build installs the toolchain and compiles
START_TIMEOUT = 60.0
STOP_BOUND = 8.0  # seconds; podman itself would kill the service after 10 s
README_COMMAND_TIMEOUT = 120  # seconds for one of the README's commands (a kube play included)

CONTAINER_SECTION = "### Container image"
# The service and operator ports of the image, as the README's mappings publish them.
IMAGE_PORTS = (8080, 9100)

# What has no business in the shipped image: a shell, the package manager and its state, the
# toolchain. Paths are as in the image, without the leading slash.
FORBIDDEN_NAMES = {
    "sh", "bash", "dash", "busybox",
    "apt", "apt-get", "dpkg",
    "gcc", "g++", "cc", "c++", "cpp", "ld", "as", "clang", "cmake", "ninja", "make",
}
FORBIDDEN_DIRS = ("var/lib/dpkg", "var/lib/apt", "var/cache/apt", "usr/lib/gcc", "usr/include",
                  "etc/apt")

FRAME_RE = re.compile(r"^\s*\d+# (?P<function>.+?)(?: at (?P<where>\S+:\d+))?$")


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        m = re.search(r"project\(loadtarget VERSION ([0-9.]+)", f.read())
    return m.group(1)


VERSION = project_version()
IMAGE = f"{IMAGE_NAME}:{VERSION}"


def podman_command():
    """podman with the project's configuration, through sudo when not root; None if impossible."""
    env = ["env", f"CONTAINERS_CONF={CONTAINERS_CONF}"]
    if os.geteuid() == 0:
        return [*env, "podman"]
    if shutil.which("sudo"):
        return ["sudo", "-n", *env, "podman"]
    return None


PODMAN = podman_command()


def readme_section(heading):
    """The README's text under heading, up to the next heading of the same level or above."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    level = len(heading.split()[0])
    start = text.index(f"\n{heading}\n") + len(heading) + 2
    end = re.compile(rf"^#{{1,{level}}} ", re.M).search(text, start)
    return text[start:end.start() if end else len(text)]


def code_blocks(section, language):
    """The bodies of the section's fenced code blocks of that language, in order."""
    return re.findall(rf"^```{language}\n(.*?)^```$", section, re.S | re.M)


def commands(block):
    """The command lines of a sh block, as written (comments included; bash drops them)."""
    return [line for line in block.splitlines() if line.strip() and not line.lstrip().startswith("#")]


def readme_block_with(section, word, language="sh"):
    """The one code block of the section that holds word."""
    blocks = [b for b in code_blocks(section, language) if word in b]
    if len(blocks) != 1:
        raise AssertionError(f"the README has {len(blocks)} {language} blocks with {word!r}")
    return blocks[0]


def podman_exports():
    """The `export` lines of the README's podman commands, which the other podman snippets of the
    README count on having been run."""
    block = readme_block_with(readme_section(CONTAINER_SECTION), "podman run")
    return [c for c in commands(block) if c.startswith("export ")]


def link_checkout(directory):
    """Makes directory look like the top of the repository to the README's commands, which run from
    there: each of its entries is linked into it, so that what they read is the repository's and
    what they write stays in directory."""
    for name in os.listdir(ROOT):
        if name != ".git":
            os.symlink(os.path.join(ROOT, name), os.path.join(directory, name))


def run_as_written(line, exports, cwd, timeout=README_COMMAND_TIMEOUT):
    """Runs one README command line with bash in cwd, after the export lines before it: as a user
    who pasted them into one shell, as root (through sudo -n otherwise). The environment the test
    was started with gives it no CONTAINERS_CONF: what it needs, the README must export. Returns
    (exit code, stdout, stderr); a command that overruns is killed with all its children."""
    script = "\n".join([*exports, line])
    argv = ["bash", "-euc", script]
    if os.geteuid() != 0:
        argv = ["sudo", "-n", *argv]
    env = {k: v for k, v in os.environ.items() if k != "CONTAINERS_CONF"}
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        out, err = proc.communicate()
        raise AssertionError(f"{line}: no exit within {timeout} s\n{out}{err}")
    return proc.returncode, out, err


def podman(*args, check=True, timeout=120):
    proc = subprocess.run([*PODMAN, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)
    if check and proc.returncode != 0:
        raise AssertionError(
            f"podman {' '.join(args)} exited with {proc.returncode}\n"
            f"{proc.stdout.decode(errors='replace')}{proc.stderr.decode(errors='replace')}")
    return proc


def inspect(kind, name, template):
    return podman(kind, "inspect", "--format", template, name).stdout.decode().strip()


def setUpModule():
    if PODMAN is None:
        raise unittest.SkipTest("podman runs as root here; neither root nor sudo is available")
    # The build is the long step; its output is kept in a file and shown when it fails. It runs
    # in a process group of its own, so that a build that overruns ends with podman and all.
    started = time.monotonic()
    with tempfile.TemporaryFile() as log:
        make = subprocess.Popen(["make", "-C", ROOT, "image"], stdin=subprocess.DEVNULL,
                                stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            code = make.wait(timeout=MAKE_IMAGE_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(make.pid, signal.SIGTERM)
            make.wait()
            code = f"no exit within {MAKE_IMAGE_TIMEOUT} s"
        log.seek(0)
        output = log.read().decode("utf-8", "replace")
    if code != 0:
        raise AssertionError(f"make image: {code}\n{output[-8000:]}")
    summary = [line for line in output.splitlines() if line.startswith("image.sh: ")]
    print(f"make image: {time.monotonic() - started:.1f} s", *summary, sep="\n", flush=True)


class Container:
    """One container of the image, started detached with its ports published on loopback, and
    removed (by the name it was given) when closed."""

    serial = 0

    def __init__(self, run_options=()):
        """run_options: podman run options beside the name and the published ports; the image's
        own command runs."""
        Container.serial += 1
        self.name = f"loadtarget-e2e-{os.getpid()}-{Container.serial}"
        self.run_options = list(run_options)
        self.started = False

    def start(self):
        for port in (SERVICE_PORT, OPERATOR_PORT):
            if harness.port_accepts(port=port):
                raise RuntimeError(f"port {port} is already taken by another process")
        publish = [arg for p in PUBLISH for arg in ("--publish", p)]
        self.started = True
        podman("run", "--detach", "--name", self.name, *publish, *self.run_options, IMAGE)
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            if self.state() != "running":
                raise AssertionError(f"container is {self.state()}\n{self.logs_text()}")
            try:
                if operator_get("/readyz").status == 200:
                    return self
            except (OSError, EOFError):
                pass
            time.sleep(0.2)
        raise AssertionError(f"/readyz not 200 within {START_TIMEOUT} s\n{self.logs_text()}")

    def state(self):
        return inspect("container", self.name, "{{.State.Status}}")

    def logs(self):
        """(stdout lines, stderr lines) as podman recorded them."""
        proc = podman("logs", self.name)
        return (proc.stdout.decode("utf-8", "replace").splitlines(),
                proc.stderr.decode("utf-8", "replace").splitlines())

    def logs_text(self):
        out, err = self.logs()
        return "--- stdout ---\n" + "\n".join(out[-50:]) + "\n--- stderr ---\n" + "\n".join(err[-50:])

    def wait_logs(self, predicate, timeout=10.0):
        """Polls the logs until predicate(stdout, stderr) holds; the last logs either way."""
        deadline = time.monotonic() + timeout
        while True:
            out, err = self.logs()
            if predicate(out, err) or time.monotonic() >= deadline:
                return out, err
            time.sleep(0.2)

    def host_pid(self):
        return int(inspect("container", self.name, "{{.State.Pid}}"))

    def close(self):
        if self.started:
            podman("rm", "--force", "--time", "0", self.name, check=False)
            self.started = False


def service_get(method, path, body=b""):
    with harness.Connection(port=SERVICE_PORT) as conn:
        conn.request(method, path, host=f"127.0.0.1:{SERVICE_PORT}", body=body)
        return conn.read_response()


def operator_get(path):
    with harness.Connection(port=OPERATOR_PORT, timeout=5.0) as conn:
        conn.request("GET", path, host=f"127.0.0.1:{OPERATOR_PORT}")
        return conn.read_response()


def metric(name):
    """The value of an unlabelled sample of the operator's /metrics."""
    text = operator_get("/metrics").body.decode()
    m = re.search(rf"^{re.escape(name)} (\S+)$", text, re.MULTILINE)
    return float(m.group(1)) if m else None


class ImageTest(unittest.TestCase):
    """The image as stored: what it is made of and how it is configured to run."""

    def test_size_within_bound(self):
        size = int(inspect("image", IMAGE, "{{.Size}}"))
        self.assertLessEqual(size, MAX_IMAGE_BYTES, f"{IMAGE} is {size} bytes")

    def test_tags_name_one_image(self):
        self.assertEqual(inspect("image", f"{IMAGE_NAME}:latest", "{{.Id}}"),
                         inspect("image", IMAGE, "{{.Id}}"))

    def test_run_configuration(self):
        config = json.loads(inspect("image", IMAGE, "{{json .Config}}"))
        cases = [
            ("User", USER),
            ("Entrypoint", ["/usr/local/bin/api"]),
            ("Cmd", ["--metrics-addr", ":9100"]),
            ("ExposedPorts", {"8080/tcp": {}, "9100/tcp": {}}),
        ]
        for key, wanted in cases:
            with self.subTest(key):
                self.assertEqual(config.get(key), wanted, config)

    def test_version_matches_the_tree(self):
        # A stale tag would pass every other check; the binary in the image must be this tree's.
        ours = subprocess.run([harness.BINARY, "--version"], capture_output=True, check=True)
        name = f"loadtarget-e2e-{os.getpid()}-version"
        self.addCleanup(podman, "rm", "--force", "--time", "0", name, check=False)
        theirs = podman("run", "--name", name, IMAGE, "--version")
        self.assertEqual(theirs.stdout, ours.stdout)

    def test_contents(self):
        # A scratch image has nothing to run a listing with, so the file system of a container
        # that is created but never started is exported and read here.
        name = f"loadtarget-e2e-{os.getpid()}-export"
        self.addCleanup(podman, "rm", "--force", "--time", "0", name, check=False)
        podman("create", "--name", name, IMAGE)
        with tempfile.TemporaryDirectory(prefix="api-e2e-image-") as tmp:
            archive = os.path.join(tmp, "rootfs.tar")
            podman("export", "--output", archive, name)
            with tarfile.open(archive) as tar:
                members = {m.name.removeprefix("./").rstrip("/"): m for m in tar.getmembers()}
                passwd = tar.extractfile(members["etc/passwd"]).read().decode()

        self.assertIn("usr/local/bin/api", members)
        self.assertIn("lib64/ld-linux-x86-64.so.2", members)
        self.assertIn(":65532:65532:", passwd)
        for path, member in members.items():
            with self.subTest(path):
                self.assertNotIn(os.path.basename(path), FORBIDDEN_NAMES)
                self.assertFalse(any(path == d or path.startswith(d + "/") for d in FORBIDDEN_DIRS))
                if member.isfile():
                    # Beside the binary only shared objects and a few files of /etc and /run.
                    self.assertTrue(
                        path == "usr/local/bin/api" or ".so" in os.path.basename(path)
                        or path.startswith(("etc/", "run/")), "unexpected file")


class ContainerServiceTest(unittest.TestCase):
    """One container of the image, as `podman run` with the image's own command starts it."""

    @classmethod
    def setUpClass(cls):
        cls.container = Container()
        try:
            cls.container.start()
        except BaseException:
            cls.container.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.container.close()

    def test_answers_through_published_ports(self):
        cases = [
            # (port, method, path, status, body)
            (SERVICE_PORT, "GET", "/data", 200, DATA_BODY),
            (SERVICE_PORT, "GET", "/nowhere", 404, NOT_FOUND_BODY),
            (OPERATOR_PORT, "GET", "/healthz", 200, b"ok\n"),
            (OPERATOR_PORT, "GET", "/readyz", 200, b"ok\n"),
        ]
        for port, method, path, status, body in cases:
            with self.subTest(port=port, path=path):
                if port == SERVICE_PORT:
                    resp = service_get(method, path)
                else:
                    resp = operator_get(path)
                self.assertEqual(resp.status, status, resp)
                self.assertEqual(resp.body, body)

    def test_limit_change_takes_effect(self):
        before = metric("loadtarget_limiter_limit")
        wanted = 37 if before != 37 else 38
        resp = service_get("POST", "/limit", body=b'{"limit":%d}' % wanted)
        self.assertEqual(resp.status, 200, resp)
        self.assertEqual(metric("loadtarget_limiter_limit"), wanted)
        out, _ = self.container.wait_logs(
            lambda out, err: any(l.startswith(NEW_LIMITER_PREFIX) and f"limit:{wanted} " in l
                                 for l in out))
        self.assertTrue(any(l.startswith(NEW_LIMITER_PREFIX) and f"limit:{wanted} " in l
                            for l in out), "\n".join(out[-20:]))

    def test_logs_through_podman(self):
        service_get("GET", "/data")
        target = f"http://127.0.0.1:{SERVICE_PORT}/data"

        def logged(out, err):
            return any((m := LOG_LINE_RE.match(l)) and f"http://{m['host']}{m['uri']}" == target
                       for l in out)

        out, _ = self.container.wait_logs(logged)
        self.assertEqual(out[:2], ["metrics listening on :9100", "server listening on :8080"])
        self.assertTrue(logged(out, []), "\n".join(out[-20:]))
        # Every later line is a request-log line or a new limiter's: nothing else reaches stdout.
        for line in out[2:]:
            with self.subTest(line=line):
                self.assertTrue(LOG_LINE_RE.match(line) or line.startswith(NEW_LIMITER_PREFIX))

    def test_failed_request_trace_names_functions(self):
        # The binary is not stripped so that this trace, read through libbacktrace from the
        # binary's own debug information, still names the functions inside the image.
        with harness.Connection(port=SERVICE_PORT) as conn:
            conn.request("POST", "/limit", host=f"127.0.0.1:{SERVICE_PORT}", body=b'{"limit":0}')
            self.assertTrue(conn.closed_by_peer(timeout=10.0))

        def traced(out, err):
            return any("http: panic serving " in l and l.endswith(": invalid rate limit")
                       for l in err)

        _, err = self.container.wait_logs(traced)
        self.assertTrue(traced([], err), "\n".join(err[-40:]))
        at = max(i for i, l in enumerate(err) if "http: panic serving " in l)
        frames = []
        for line in err[at + 1:]:
            m = FRAME_RE.match(line)
            if not m:
                break
            frames.append(m["function"])
        self.assertTrue(any(f.startswith("api::http::") for f in frames), "\n".join(err[at:]))

    def test_runs_as_unprivileged_pid_1(self):
        pid = self.container.host_pid()
        status = {}
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                status[key] = value.split()
        with self.subTest("uid and gid"):
            self.assertEqual(status["Uid"], ["65532"] * 4)
            self.assertEqual(status["Gid"], ["65532"] * 4)
        with self.subTest("PID 1 in its namespace"):
            self.assertEqual(status["NSpid"][-1], "1")
        with self.subTest("the service itself, not a shell or an init"):
            self.assertEqual(os.readlink(f"/proc/{pid}/exe"), "/usr/local/bin/api")


class ContainerStopTest(unittest.TestCase):
    # (how it is run, podman run options): as `podman run` does by default, and the way a cluster
    # runs it (deploy/kubernetes): a read-only root, no capabilities, no privilege gains. The
    # service must need neither a writable file nor a capability.
    RUNS = [
        ("default", ()),
        ("hardened", ("--read-only", "--cap-drop", "ALL", "--security-opt", "no-new-privileges")),
    ]

    def test_serves_then_podman_stop_ends_it_cleanly(self):
        for label, options in self.RUNS:
            with self.subTest(label):
                container = Container(options)
                self.addCleanup(container.close)
                container.start()
                resp = service_get("GET", "/data")
                self.assertEqual((resp.status, resp.body), (200, DATA_BODY))

                started = time.monotonic()
                podman("stop", "--time", "10", container.name, timeout=60)
                took = time.monotonic() - started

                self.assertLess(took, STOP_BOUND, container.logs_text())
                self.assertEqual(inspect("container", container.name, "{{.State.ExitCode}}"), "0")
                _, err = container.logs()
                self.assertTrue(any(l.endswith(SHUTDOWN_STARTED) for l in err), "\n".join(err))
                container.close()


class ReadmeCommandsTest(unittest.TestCase):
    """The README's podman commands of "Container image", pasted in its order into one shell at the
    top of the repository, each as written but for the host side of its port mappings: the test's
    loopback ports stand in for 8080 and 9100, as the README tells a user to change them."""

    def published(self, line):
        """line with the host ports of its loopback mappings moved to this test's."""
        ports = dict(zip(IMAGE_PORTS, (SERVICE_PORT, OPERATOR_PORT)))
        moved = []

        def move(m):
            moved.append(int(m["container"]))
            return f"{m['option']} 127.0.0.1:{ports[int(m['container'])]}:{m['container']}"

        line = re.sub(r"(?P<option>-p|--publish) 127\.0\.0\.1:\d+:(?P<container>8080|9100)\b",
                      move, line)
        self.assertEqual(sorted(moved), list(IMAGE_PORTS),
                         f"the README's podman run does not publish both ports on loopback: {line}")
        return line

    def test_run_logs_stop_as_written(self):
        block = readme_block_with(readme_section(CONTAINER_SECTION), "podman run")
        scratch = tempfile.TemporaryDirectory(prefix="loadtarget-readme-")
        self.addCleanup(scratch.cleanup)
        link_checkout(scratch.name)
        exports, done, container_id, name = [], [], None, None
        for line in commands(block):
            argv = line.split("#")[0].split()
            if argv[0] == "export":
                exports.append(line)
                continue
            if argv == ["make", "image"]:
                done.append("make image")  # setUpModule ran it, from the top of the repository
                continue
            self.assertEqual(argv[0], "podman", f"a README command this test does not know: {line}")
            verb = argv[1]
            if verb == "run":
                name = argv[argv.index("--name") + 1]
                for port in (SERVICE_PORT, OPERATOR_PORT):
                    if harness.port_accepts(port=port):
                        raise RuntimeError(f"port {port} is already taken by another process")
                if podman("container", "exists", name, check=False).returncode == 0:
                    raise RuntimeError(f"a container {name} exists already: the README's "
                                       "commands would stop and remove it")
                self.addCleanup(podman, "rm", "--force", "--time", "0", name, check=False)
                code, out, err = run_as_written(self.published(line), exports, scratch.name)
                self.assertEqual(code, 0, out + err)
                container_id = out.split()[-1]
                self.wait_ready(name)
                resp = service_get("GET", "/data")
                self.assertEqual((resp.status, resp.body), (200, DATA_BODY))
            elif verb == "logs":
                self.assertEqual(argv[-1], name, line)
                # The request's log line may reach podman a moment after its answer.
                deadline = time.monotonic() + 10.0
                while True:
                    code, out, err = run_as_written(line, exports, scratch.name)
                    self.assertEqual(code, 0, out + err)
                    lines = out.splitlines()
                    logged = any((m := LOG_LINE_RE.match(l)) and m["uri"] == "/data" for l in lines)
                    if logged or time.monotonic() > deadline:
                        break
                    time.sleep(0.2)
                self.assertEqual(lines[:2], ["metrics listening on :9100",
                                             "server listening on :8080"], out)
                self.assertTrue(logged, out)
            elif verb == "stop":
                self.assertEqual(argv[-1], name, line)
                started = time.monotonic()
                code, out, err = run_as_written(line, exports, scratch.name)
                took = time.monotonic() - started
                self.assertEqual(code, 0, out + err)
                self.assertLess(took, STOP_BOUND)
                # --rm removed the container on its exit, so its exit code is read from the
                # events podman recorded for it.
                died = podman("events", "--stream=false", "--filter", f"container={container_id}",
                              "--filter", "event=died", "--format", "{{.ContainerExitCode}}")
                self.assertEqual(died.stdout.decode().split(), ["0"])
                self.assertEqual(podman("container", "exists", name, check=False).returncode, 1,
                                 "the container is still there after podman stop")
            else:
                self.fail(f"a README podman command this test does not know: {line}")
            done.append(verb)
        self.assertEqual(done, ["make image", "run", "logs", "stop"])

    def wait_ready(self, name):
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline:
            try:
                if operator_get("/readyz").status == 200:
                    return
            except (OSError, EOFError):
                pass
            time.sleep(0.2)
        logs = podman("logs", name, check=False)
        self.fail(f"/readyz not 200 within {START_TIMEOUT} s\n"
                  f"{(logs.stdout + logs.stderr).decode(errors='replace')}")


if __name__ == "__main__":
    harness.main()
