#!/usr/bin/env python3
"""What well-behaved clients get while attackers hold the memory budget.

Starts the service binary (--binary, default build/release/api) with the operator listener on
127.0.0.1:9100, its open-file limit at --nofile (default 20,000) and any --arg given, optionally in
a memory cgroup of --cgroup-mib (cgroup v1 or v2, where this process may make one). Opens
--connections attacking connections of one shape:

    heads    each sends the first --size bytes of a head that never ends (0: sends nothing)
    bodies   each sends a head with Content-Length 1 MiB - 1 and --size bytes of the body
    serving  each sends whole GET /data requests with a head of --size bytes, one after another,
             and reads every answer: requests that wait for a token of the limiter, never shed

With --refill, a connection the service closes is opened and sent again, as an attacker who
wants to keep the budget full would. While the attack holds (--seconds), --clients threads each
send GET /data, GET / and POST /limit {"limit":N} (--good-limit, default 10) in turn on new connections, and /readyz is
probed every 200 ms; RSS is read from /proc, and the cgroup's peak if there is one.

Loopback only, bounded in connections and time: every socket has a time-out, and the service is
stopped by its PID (SIGTERM, then SIGKILL after 10 s). Prints one summary; exit status 0.
"""

import argparse
import collections
import os
import resource
import selectors
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
PORT = 8080
OPERATOR_PORT = 9100
HEAD_START = b"GET / HTTP/1.1\r\nHost: x\r\nX-Pad: "
BODY_HEAD = b"POST /limit HTTP/1.1\r\nHost: x\r\nContent-Length: 1048575\r\n\r\n"


def good_requests(limit):
    """What each well-behaved client sends in turn; its POST /limit sets the limit given."""
    body = b'{"limit":%d}' % limit
    return [
        ("GET /data", b"GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: good\r\n"
         b"Accept: */*\r\nConnection: close\r\n\r\n"),
        ("GET /", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: good\r\nAccept: */*\r\n"
         b"Connection: close\r\n\r\n"),
        ("POST /limit", b"POST /limit HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: good\r\n"
         b"Content-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
         % len(body) + body),
    ]


def attack_bytes(shape, size):
    if shape == "heads":
        return (HEAD_START + b"p" * size)[:size]
    if shape == "bodies":
        return BODY_HEAD + b"{" * size
    if shape == "serving":
        start = b"GET /data HTTP/1.1\r\nHost: x\r\nX-Pad: "
        return start + b"p" * max(0, size - len(start) - 4) + b"\r\n\r\n"
    raise ValueError(shape)


class Cgroup:
    """A memory cgroup of its own for the service, v2 or v1; None where none can be made."""

    @staticmethod
    def make(mib):
        for base, limit_file, peak_file in (
                ("/sys/fs/cgroup", "memory.max", "memory.peak"),
                ("/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.max_usage_in_bytes")):
            own = None
            with open("/proc/self/cgroup") as f:
                for line in f:
                    _, controllers, path = line.rstrip("\n").split(":", 2)
                    if (controllers == "" and limit_file == "memory.max") or (
                            "memory" in controllers.split(",") and limit_file != "memory.max"):
                        own = path
            if own is None:
                continue
            parent = base + own
            if not os.path.exists(os.path.join(parent, "cgroup.procs")):
                continue
            path = os.path.join(parent, f"budget-attack-{os.getpid()}")
            try:
                os.mkdir(path)
                with open(os.path.join(path, limit_file), "w") as f:
                    f.write(str(mib << 20))
            except OSError:
                try:
                    os.rmdir(path)
                except OSError:
                    pass
                continue
            return Cgroup(path, peak_file)
        return None

    def __init__(self, path, peak_file):
        self.path, self.peak_file = path, peak_file

    def enter(self):
        with open(os.path.join(self.path, "cgroup.procs"), "w") as f:
            f.write(str(os.getpid()))

    def peak(self):
        try:
            with open(os.path.join(self.path, self.peak_file)) as f:
                return int(f.read())
        except OSError:
            return None

    def remove(self):
        for _ in range(50):
            try:
                os.rmdir(self.path)
                return
            except OSError:
                time.sleep(0.1)


def rss(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return None


def exchange(port, data, timeout=10.0):
    """One request on a new connection: (status or error name, seconds)."""
    started = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(data)
            got = b""
            while b"\r\n" not in got:
                chunk = s.recv(4096)
                if not chunk:
                    return "closed", time.monotonic() - started
                got += chunk
            status = int(got.split(b" ", 2)[1])
            # The whole answer, so that the close is the service's and not a reset.
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
    except (OSError, ValueError, IndexError) as e:
        return type(e).__name__, time.monotonic() - started
    return status, time.monotonic() - started


class Attack:
    """Connections of one shape, kept open from one thread with a selector."""

    def __init__(self, shape, size, connections, refill):
        self.data = attack_bytes(shape, size)
        self.serving = shape == "serving"
        self.connections, self.refill = connections, refill
        self.sel = selectors.DefaultSelector()
        self.open_now = 0
        self.closed_by_service = 0
        self.opened = 0
        self.sent_bytes = 0
        self.answers = collections.Counter()
        self.stop = threading.Event()

    def open_one(self):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", PORT))
        self.sel.register(s, selectors.EVENT_WRITE, {"sent": 0, "got": b""})
        self.open_now += 1
        self.opened += 1

    def run(self, until):
        for _ in range(self.connections):
            self.open_one()
        while not self.stop.is_set() and time.monotonic() < until:
            for key, events in self.sel.select(timeout=0.1):
                s, st = key.fileobj, key.data
                if events & selectors.EVENT_WRITE:
                    try:
                        n = s.send(self.data[st["sent"]:])
                        st["sent"] += n
                        self.sent_bytes += n
                    except BlockingIOError:
                        continue
                    except OSError:
                        self.drop(s, st)
                        continue
                    if st["sent"] >= len(self.data):
                        self.sel.modify(s, selectors.EVENT_READ, st)
                    continue
                try:
                    chunk = s.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    chunk = b""
                if not chunk:
                    self.drop(s, st)
                    continue
                st["got"] += chunk
                if self.serving and st["got"].count(b"HTTP/1.1 ") and b"\r\n\r\n" in st["got"]:
                    # The whole answer has a Content-Length and is small: once its head is in,
                    # the next request goes.
                    line = st["got"].split(b"\r\n", 1)[0]
                    self.answers[line.decode("latin-1")] += 1
                    st["got"] = b""
                    st["sent"] = 0
                    self.sel.modify(s, selectors.EVENT_WRITE, st)
                elif not self.serving:
                    line = st["got"].split(b"\r\n", 1)[0]
                    self.answers[line.decode("latin-1")] += 1
                    self.drop(s, st)
        for key in list(self.sel.get_map().values()):
            key.fileobj.close()

    def drop(self, s, st):
        self.sel.unregister(s)
        s.close()
        self.open_now -= 1
        self.closed_by_service += 1
        if self.refill and not self.stop.is_set():
            self.open_one()


def percentile(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", default=os.path.join(REPO, "build", "release", "api"))
    ap.add_argument("--shape", choices=("heads", "bodies", "serving"), default="heads")
    ap.add_argument("--size", type=int, default=32 * 1024 + 1)
    ap.add_argument("--connections", type=int, default=1536)
    ap.add_argument("--refill", action="store_true")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--clients", type=int, default=4)
    ap.add_argument("--good-limit", type=int, default=10,
                    help="the limit the well-behaved clients' POST /limit sets (the start's: 10)")
    ap.add_argument("--nofile", type=int, default=20_000)
    ap.add_argument("--cgroup-mib", type=int, default=0)
    ap.add_argument("--arg", action="append", default=[], help="an option for the service")
    args = ap.parse_args()

    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(args.nofile, hard), hard))
    cgroup = Cgroup.make(args.cgroup_mib) if args.cgroup_mib else None
    if args.cgroup_mib and cgroup is None:
        print("no memory cgroup could be made: RSS only", file=sys.stderr)
    cmd = [args.binary, "--addr", f"127.0.0.1:{PORT}", "--metrics-addr",
           f"127.0.0.1:{OPERATOR_PORT}", "--request-log", "off", *args.arg]
    server = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                              preexec_fn=cgroup.enter if cgroup else None)
    try:
        deadline = time.monotonic() + 10
        good = good_requests(args.good_limit)
        while exchange(PORT, good[1][1], timeout=0.5)[0] != 404:
            if time.monotonic() > deadline or server.poll() is not None:
                sys.exit(f"the service did not start: {server.stderr.read().decode()}")
            time.sleep(0.05)
        rss_before = rss(server.pid)
        attack = Attack(args.shape, args.size, args.connections, args.refill)
        setup = args.connections / 2000 + 2.0  # the attackers' connections and bytes in
        until = time.monotonic() + setup + args.seconds
        attacker = threading.Thread(target=attack.run, args=(until,))
        attacker.start()
        time.sleep(setup)
        sent_at_start = attack.sent_bytes
        results = collections.defaultdict(list)
        readyz = collections.Counter()
        peak_rss = [rss_before or 0]
        stop = threading.Event()

        def client():
            while not stop.is_set():
                for name, data in good:
                    results[name].append(exchange(PORT, data))

        def watcher():
            while not stop.is_set():
                status, _ = exchange(OPERATOR_PORT, b"GET /readyz HTTP/1.1\r\nHost: x\r\n"
                                     b"Connection: close\r\n\r\n", timeout=2.0)
                readyz[status] += 1
                peak_rss[0] = max(peak_rss[0], rss(server.pid) or 0)
                time.sleep(0.2)

        threads = [threading.Thread(target=client) for _ in range(args.clients)]
        threads.append(threading.Thread(target=watcher))
        for t in threads:
            t.start()
        time.sleep(args.seconds)
        stop.set()
        for t in threads:
            t.join(30)
        sent_during = attack.sent_bytes - sent_at_start
        attack.stop.set()
        attacker.join(30)
        alive = server.poll() is None
        print(f"attack: {args.shape} x {args.connections}, {len(attack.data)} bytes each"
              f"{', refilled' if args.refill else ''}; {attack.opened} connections opened, "
              f"{attack.closed_by_service} closed by the service, {attack.open_now} open at the "
              f"end; their answers {dict(attack.answers.most_common(4))}; "
              f"{attack.sent_bytes / 2**20:.1f} MiB sent, {sent_during / 2**20 / args.seconds:.1f} "
              f"MiB/s while measured")
        for name, _ in good:
            got = results[name]
            counts = collections.Counter(status for status, _ in got)
            took = [t for _, t in got]
            print(f"{name}: {dict(counts)}; p50 {percentile(took, 0.5) * 1000:.1f} ms, "
                  f"p99 {percentile(took, 0.99) * 1000:.1f} ms")
        print(f"/readyz: {dict(readyz)}")
        print(f"RSS {(rss_before or 0) / 2**20:.1f} MiB before, peak {peak_rss[0] / 2**20:.1f} "
              f"MiB" + (f"; cgroup peak {cgroup.peak() / 2**20:.1f} MiB" if cgroup and
                        cgroup.peak() else "") + f"; service {'alive' if alive else 'gone'}"
              + ("" if alive else f" (exit {server.returncode})"))
    finally:
        if server.poll() is None:
            server.send_signal(signal.SIGTERM)
            try:
                server.wait(10)
            except subprocess.TimeoutExpired:
                server.kill()
                server.wait()
        if cgroup:
            cgroup.remove()


if __name__ == "__main__":
    main()
