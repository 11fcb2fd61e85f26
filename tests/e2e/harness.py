"""Shared pieces of the end-to-end tests: the server process, raw HTTP over sockets, log reading.

Every test file runs as `python3 FILE.py --binary PATH_TO_API [unittest options]`.
"""

import datetime
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

PORT = 8080
HOST_HEADER = f"127.0.0.1:{PORT}"

# What the service promises.
BANNER = "server listening on :8080"
DATA_BODY = b'[{"Item1":"books","Item2":"hotdogs","Item3":"trinkets"}]'
DATA_CONTENT_TYPE = "text/plain; charset=utf-8"
NOT_FOUND_BODY = b"404 page not found\n"
DATA_DELAY_MAX = 0.5  # seconds; each GET /data waits a random 0-499 ms
START_LIMIT = 10  # requests the limiter admits at once after start
SHUTDOWN_DEADLINE = 5.0  # seconds in-flight requests get after SIGINT/SIGTERM
FAILURE_BODY = b"application error\n"  # an admitted GET /data that failed
NEW_LIMITER_PREFIX = "setting new rate limiter: "  # stdout, for each successful POST /limit
SHUTDOWN_STARTED = "starting server shutdown..."
DEADLINE_MISSED = "error trying to shutdown http server: context deadline exceeded"

# The server runs in a zone away from UTC so that local time and UTC cannot be mixed up unseen.
# POSIX form, understood without tzdata: "XST-5:30" is 5 h 30 min east of Greenwich.
SERVER_TZ = "XST-5:30"
SERVER_UTC_OFFSET = datetime.timedelta(hours=5, minutes=30)

TIMESTAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
LOG_LINE_RE = re.compile(
    r"^(?P<time>" + TIMESTAMP + r") "
    r'"(?P<method>\S+) http://(?P<host>[^/\s]*)(?P<uri>/\S*) (?P<proto>HTTP/1\.[01])" '
    r"from (?P<peer>\S+) - (?P<status>\d{3}) (?P<bytes>\d+)B in (?P<duration>\S+)$"
)
STDERR_LINE_RE = re.compile(r"^(?P<time>" + TIMESTAMP + r") (?P<message>.*)$")
DURATION_RE = re.compile(
    r"^(?:(?P<h>\d+)h)?(?:(?P<m>\d+)m)?(?P<value>\d+(?:\.\d+)?)(?P<unit>ns|µs|us|ms|s)$"
)
DURATION_UNITS = {"ns": 1e-9, "µs": 1e-6, "us": 1e-6, "ms": 1e-3, "s": 1.0}

BINARY = os.environ.get("API_BINARY", "")
SKIP_EXIT_STATUS = 77  # the SKIP_RETURN_CODE of every end-to-end test in tests/e2e/CMakeLists.txt

# How a test says that a tool it needs is missing: "NAME is not installed ...". scripts/deps.sh
# installs every such tool, so under CI=true (the test command's own run, .ci/run) a skip for
# that reason is a broken install, and main() fails the file instead of skipping it. Skips for
# what no install can change (no IPv6 loopback, tracing not permitted, a low descriptor hard
# limit) stay skips everywhere.
MISSING_TOOL_RE = re.compile(r"\bis not installed\b")
# How a test says that an optional tool is missing, one that the test command does not install
# (bombardier has no Debian package): a machine that has it runs its case, and a machine without
# it skips that case alone. Such a skip is named in the output and leaves the file passed.
OPTIONAL_TOOL_RE = re.compile(r"\bis absent, an optional tool\b")


def optional_tool_reason(tool, why):
    return f"{tool} is absent, an optional tool ({why})"


def missing_tool_reason(tool):
    return f"{tool} is not installed (scripts/deps.sh installs it)"


def require_tool(*tools):
    """Skips a test or a class where one of tools is not on the PATH, for a reason that CI=true
    turns into a failure."""
    missing = [t for t in tools if not shutil.which(t)]
    return unittest.skipIf(bool(missing), ", ".join(map(missing_tool_reason, missing)))


def in_ci():
    return os.environ.get("CI", "").strip().lower() in ("true", "1", "yes")


def main():
    """Runs the calling test file's tests; takes --binary PATH off the command line first."""
    global BINARY
    argv = list(sys.argv)
    if "--binary" in argv:
        i = argv.index("--binary")
        BINARY = argv[i + 1]
        del argv[i : i + 2]
    if not BINARY:
        sys.exit("usage: %s --binary PATH_TO_API [unittest options]" % argv[0])
    result = unittest.main(argv=argv, verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    for test, reason in result.skipped:
        print(f"skipped: {test}: {reason}", file=sys.stderr)
    if any(not OPTIONAL_TOOL_RE.search(reason) for _, reason in result.skipped):
        # Something this file exists to check did not run here; CTest reports the file as skipped
        # rather than passed (SKIP_RETURN_CODE).
        missing = [reason for _, reason in result.skipped if MISSING_TOOL_RE.search(reason)]
        if missing and in_ci():
            print(f"CI={os.environ['CI']}: failing instead of skipping, since the test command "
                  f"installs what is missing ({'; '.join(sorted(set(missing)))}): check "
                  f"scripts/packages.txt and scripts/deps.sh", file=sys.stderr)
            sys.exit(1)
        sys.exit(SKIP_EXIT_STATUS)


def parse_duration(text):
    """Seconds in a duration as the request log writes it ("231.512345ms", "1.5s", "2m3.1s")."""
    m = DURATION_RE.match(text)
    if not m:
        raise ValueError(f"not a duration: {text!r}")
    seconds = float(m.group("value")) * DURATION_UNITS[m.group("unit")]
    seconds += int(m.group("h") or 0) * 3600 + int(m.group("m") or 0) * 60
    return seconds


def parse_timestamp(text):
    return datetime.datetime.strptime(text, "%Y/%m/%d %H:%M:%S")


def server_local_now():
    """The wall clock as the server's zone shows it, without zone information."""
    now = datetime.datetime.now(datetime.timezone.utc).replace(tzinfo=None)
    return now + SERVER_UTC_OFFSET


def port_accepts(family=socket.AF_INET, address="127.0.0.1", timeout=0.5, port=PORT):
    try:
        with socket.create_connection((address, port), timeout=timeout):
            return True
    except OSError:
        return False


class LogEntry:
    """One request-log line, split into its fields."""

    def __init__(self, line, match):
        self.line = line
        self.time = match.group("time")
        self.method = match.group("method")
        self.host = match.group("host")
        self.uri = match.group("uri")
        self.proto = match.group("proto")
        self.peer = match.group("peer")
        self.status = int(match.group("status"))
        self.bytes = int(match.group("bytes"))
        self.duration_text = match.group("duration")
        self.duration = parse_duration(self.duration_text)

    def __repr__(self):
        return f"LogEntry({self.line!r})"


def raise_nofile_limit():
    """Raises the soft limit on open files to the hard limit; returns the new soft limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    target = hard
    if hard == resource.RLIM_INFINITY:
        with open("/proc/sys/fs/nr_open") as f:
            target = int(f.read())
    if soft != resource.RLIM_INFINITY and soft < target:
        resource.setrlimit(resource.RLIMIT_NOFILE, (target, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def stop_process(proc, timeout=20.0):
    """Ends a helper process a test started (a load balancer, a Prometheus): SIGTERM, then SIGKILL
    if it is still there after timeout seconds."""
    if proc is None or proc.poll() is not None:
        return
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.kill(proc.pid, signal.SIGKILL)
        proc.wait()


def ipv6_available():
    """Whether this host can bind the IPv6 loopback address."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class ServerProcess:
    """The api binary started by a test, with stdout and stderr captured to files."""

    def __init__(self, env_extra=None, args=(), port=PORT):
        """args: command-line options; port: the port the service listens on with them."""
        self.args = list(args)
        self.port = port
        self.dir = tempfile.TemporaryDirectory(prefix="api-e2e-")
        self.stdout_path = os.path.join(self.dir.name, "stdout")
        self.stderr_path = os.path.join(self.dir.name, "stderr")
        self.env = dict(os.environ, TZ=SERVER_TZ)
        self.env.update(env_extra or {})
        self.proc = None

    # Lifecycle.

    def child_setup(self):
        """Runs in the server's child process before it starts (limits, for instance)."""

    def start(self, wait_listening=True, check_port_free=True):
        if not BINARY:
            raise RuntimeError("no binary given (--binary PATH)")
        if check_port_free and port_accepts(port=self.port):
            raise RuntimeError(f"port {self.port} is already taken by another process; stop it first")
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(
                [BINARY, *self.args], stdin=subprocess.DEVNULL, stdout=out, stderr=err, env=self.env,
                preexec_fn=self.child_setup,
            )
        if wait_listening:
            self.wait_listening()
        return self

    def wait_listening(self, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise AssertionError(
                    f"server exited with {self.proc.returncode} before listening\n{self.describe()}"
                )
            if port_accepts(timeout=0.2, port=self.port):
                return
            time.sleep(0.05)
        raise AssertionError(f"port {self.port} did not accept within {timeout} s\n{self.describe()}")

    @property
    def pid(self):
        return self.proc.pid

    def send_signal(self, sig):
        os.kill(self.proc.pid, sig)

    def wait_exit(self, timeout):
        """The exit status, or None if the process is still running after timeout seconds."""
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self):
        """Ends the process (SIGTERM, then SIGKILL after 10 s) and returns its exit status."""
        if self.proc is None:
            return None
        if self.proc.poll() is None:
            try:
                os.kill(self.proc.pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            if self.wait_exit(10.0) is None:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        return self.proc.returncode

    def close(self):
        self.stop()
        self.dir.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Output.

    def stdout_bytes(self):
        with open(self.stdout_path, "rb") as f:
            return f.read()

    def stderr_bytes(self):
        with open(self.stderr_path, "rb") as f:
            return f.read()

    def stdout_lines(self):
        return self.stdout_bytes().decode("utf-8", "replace").splitlines()

    def stderr_lines(self):
        return self.stderr_bytes().decode("utf-8", "replace").splitlines()

    def describe(self, limit=4000):
        """The captured output for a failure message; only the last limit bytes of each stream."""

        def tail(data):
            text = data[-limit:].decode("utf-8", "replace")
            return text if len(data) <= limit else f"[... {len(data) - limit} bytes before]{text}"

        return (
            f"--- stdout ---\n{tail(self.stdout_bytes())}\n"
            f"--- stderr ---\n{tail(self.stderr_bytes())}\n"
        )

    def status_field(self, name):
        """A number from /proc/PID/status ("VmRSS" in KiB, "Threads"); None once it has gone."""
        try:
            with open(f"/proc/{self.pid}/status") as f:
                for line in f:
                    if line.startswith(name + ":"):
                        return int(line.split()[1])
        except OSError:
            pass
        return None

    def socket_inodes(self):
        """The sockets the server holds open (its listener and the accepted connections)."""
        inodes = set()
        fd_dir = f"/proc/{self.pid}/fd"
        try:
            names = os.listdir(fd_dir)
        except OSError:
            return inodes
        for name in names:
            try:
                target = os.readlink(os.path.join(fd_dir, name))
            except OSError:
                continue
            if target.startswith("socket:"):
                inodes.add(target)
        return inodes

    def log_entries(self, skip_limiter_lines=False):
        """Every request-log line written so far; any other line after the banners fails, but the
        new-limiter lines of POST /limit when skip_limiter_lines is set."""
        entries = []
        lines = self.stdout_lines()
        while lines and lines[0].startswith(("server listening on ", "metrics listening on ")):
            lines.pop(0)
        for line in lines:
            if skip_limiter_lines and line.startswith(NEW_LIMITER_PREFIX):
                continue
            m = LOG_LINE_RE.match(line)
            if not m:
                raise AssertionError(f"stdout line is not a request-log line: {line!r}")
            entries.append(LogEntry(line, m))
        return entries

    def wait_for(self, predicate, timeout=5.0):
        """Polls predicate() until it is true; returns whether it became true in time."""
        deadline = time.monotonic() + timeout
        while True:
            if predicate():
                return True
            if time.monotonic() >= deadline:
                return False
            time.sleep(0.02)

    def wait_for_log_entries(self, count, timeout=5.0):
        """Waits until at least count request-log lines are written and returns all of them."""
        self.wait_for(lambda: len(self.log_entries()) >= count, timeout)
        return self.log_entries()


class Response:
    def __init__(self, version, status, reason, headers, body):
        self.version = version
        self.status = status
        self.reason = reason
        self.headers = headers  # list of (name, value) as received
        self.body = body

    def header(self, name):
        """The value of a header (case-insensitive name), duplicates joined by ", "; or None."""
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        return ", ".join(values) if values else None

    def header_tokens(self, name):
        value = self.header(name)
        return [t.strip().lower() for t in value.split(",")] if value else []

    def __repr__(self):
        return f"Response({self.version} {self.status} {self.reason!r}, {self.headers}, {self.body!r})"


def build_request(method, target, version="HTTP/1.1", host=HOST_HEADER, headers=(), body=b""):
    lines = [f"{method} {target} {version}"]
    if host is not None:
        lines.append(f"Host: {host}")
    lines += [f"{k}: {v}" for k, v in headers]
    if body:
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def set_limit(conn, limit):
    """POST /limit on conn; returns the answer."""
    conn.request("POST", "/limit", body=b'{"limit":%d}' % limit)
    return conn.read_response()


class Connection:
    """One client TCP connection to the server, with a response parser."""

    def __init__(self, address="127.0.0.1", family=socket.AF_INET, timeout=10.0, port=PORT):
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect((address, port))
        self.buf = b""
        self.eof = False

    @property
    def local_port(self):
        return self.sock.getsockname()[1]

    def send(self, data):
        self.sock.sendall(data)

    def request(self, method, target, **kwargs):
        self.send(build_request(method, target, **kwargs))

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _fill(self):
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            chunk = b""
        if not chunk:
            self.eof = True
            return False
        self.buf += chunk
        return True

    def _read_until(self, marker):
        while marker not in self.buf:
            if not self._fill():
                raise EOFError(f"connection closed before {marker!r}; got {self.buf!r}")
        head, _, self.buf = self.buf.partition(marker)
        return head

    def _read_exact(self, n):
        while len(self.buf) < n:
            if not self._fill():
                raise EOFError(f"connection closed with {len(self.buf)} of {n} bytes; got {self.buf!r}")
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def read_response(self, head_request=False):
        head = self._read_until(b"\r\n\r\n").decode("latin-1")
        status_line, *header_lines = head.split("\r\n")
        version, status, reason = (status_line.split(" ", 2) + [""])[:3]
        headers = []
        for line in header_lines:
            name, sep, value = line.partition(":")
            if not sep:
                raise AssertionError(f"malformed header line {line!r} in {head!r}")
            headers.append((name, value.strip()))
        resp = Response(version, int(status), reason, headers, b"")
        code = resp.status
        if head_request or code < 200 or code in (204, 304):
            return resp
        if "chunked" in resp.header_tokens("Transfer-Encoding"):
            body = b""
            while True:
                size = int(self._read_until(b"\r\n").split(b";")[0], 16)
                if size == 0:
                    self._read_until(b"\r\n")  # no trailers expected
                    break
                body += self._read_exact(size)
                self._read_exact(2)
            resp.body = body
        elif resp.header("Content-Length") is not None:
            resp.body = self._read_exact(int(resp.header("Content-Length")))
        else:
            while self._fill():
                pass
            resp.body, self.buf = self.buf, b""
        return resp

    def closed_by_peer(self, timeout=2.0):
        """True if the server closes its end (EOF or reset) within timeout with no further bytes."""
        if self.buf:
            return False
        if self.eof:
            return True
        self.sock.settimeout(timeout)
        try:
            chunk = self.sock.recv(65536)
        except ConnectionResetError:
            return True
        except socket.timeout:
            return False
        if chunk:
            self.buf += chunk
            return False
        self.eof = True
        return True


def fetch(method, target, address="127.0.0.1", family=socket.AF_INET, **kwargs):
    """One request on a new connection: (response, client port)."""
    with Connection(address, family) as conn:
        conn.request(method, target, **kwargs)
        return conn.read_response(head_request=(method == "HEAD")), conn.local_port


class ServerTestCase(unittest.TestCase):
    """Test helpers; start_server() starts a server for one test and stops it after the test."""

    def start_server(self, **start_kwargs):
        server = ServerProcess()
        self.addCleanup(server.close)
        server.start(**start_kwargs)
        return server

    def assertStderrMessages(self, server, messages):
        """stderr holds exactly these messages, each behind a local-time timestamp."""
        lines = server.stderr_lines()
        matches = [STDERR_LINE_RE.match(line) for line in lines]
        self.assertTrue(all(matches), f"stderr lines without a timestamp\n{server.describe()}")
        self.assertEqual([m.group("message") for m in matches], messages, server.describe())
        for m in matches:
            self.assertLocalTimestamp(m.group("time"))

    def assertLocalTimestamp(self, text, slack=10.0):
        """text (YYYY/MM/DD HH:MM:SS) is the server's local wall clock now, within slack s."""
        delta = abs((parse_timestamp(text) - server_local_now()).total_seconds())
        self.assertLess(
            delta, slack, f"timestamp {text} is not local time in {SERVER_TZ} (now there: "
            f"{server_local_now():%Y/%m/%d %H:%M:%S})"
        )


class SharedServerTestCase(ServerTestCase):
    """Test cases that share one server, started before the first and stopped after the last."""

    @classmethod
    def setUpClass(cls):
        cls.server = ServerProcess()
        try:
            cls.server.start()
        except BaseException:
            cls.server.close()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.close()

    def new_log_entries(self, before, wanted, timeout=5.0):
        """Waits for the log entries that match wanted(entry) among those after the first before.

        Returns every entry written after the first `before`, once wanted() holds for one of
        them, and a little later so that a stray line written just after shows up too.
        """
        found = self.server.wait_for(
            lambda: any(wanted(e) for e in self.server.log_entries()[before:]), timeout
        )
        self.assertTrue(found, f"no matching request-log line\n{self.server.describe()}")
        time.sleep(0.2)
        return self.server.log_entries()[before:]
