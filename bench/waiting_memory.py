#!/usr/bin/env python3
"""Memory per waiting request, and whether the service holds ~19,000 connections.

For each connection count N (default 10,000 and 19,000) this starts the service afresh with its
open-file limit raised to the hard limit, reads its resident set size while idle, opens N
connections from this single-threaded epoll client (its own limit raised too), each sending one
GET /data request, waits until the service has accepted them (its descriptor count in
/proc/PID/fd) and a little longer, and reads the resident set size again. At the service's
default limit of 10 tokens nearly all of those requests wait for a token, so

    (RSS loaded - RSS idle) / N

is the memory one waiting request costs. Then every client socket is closed and, after a short
wait, the RSS is read once more. Finally the service is stopped by its PID (SIGTERM; it exits
with status 1 after its shutdown grace because requests are still waiting; SIGKILL if it is still
there after that).

Load goes only to 127.0.0.1. Every wait is bounded, and the whole run stops by itself well
within two minutes. Standard library only; Linux only (/proc, epoll).

Usage: waiting_memory.py [BINARY] [--counts 10000,19000] [--settle 2] [--port 8080]
BINARY defaults to build/api under the repository.
"""

import argparse
import errno
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TARGET_KIB = 3.0
TOTAL_BUDGET_S = 110.0
MAX_CONNECTING = 512  # connects in flight at once, so the listen backlog is not flooded
FIRST_SOURCE_PORT, LAST_SOURCE_PORT = 20000, 60999


class OutOfTime(Exception):
    pass


class Budget:
    def __init__(self, seconds):
        self.end = time.monotonic() + seconds

    def left(self):
        return self.end - time.monotonic()

    def until(self, seconds):
        """A deadline `seconds` from now, never past the whole run's end."""
        return min(time.monotonic() + seconds, self.end)

    def check(self):
        if self.left() <= 0:
            raise OutOfTime()


def raise_nofile():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return resource.getrlimit(resource.RLIMIT_NOFILE)[0]


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def fd_count(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def something_listens(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class Service:
    def __init__(self, binary, port, budget):
        self.port = port
        self.out = tempfile.TemporaryFile()
        self.err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(
            [binary], stdin=subprocess.DEVNULL, stdout=self.out, stderr=self.err,
            preexec_fn=raise_nofile, cwd=REPO)
        self.pid = self.proc.pid
        deadline = budget.until(10)
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"service exited with {self.proc.returncode} at start:\n"
                                   + self.stderr_text())
            if something_listens(port):
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("service did not listen on 127.0.0.1:%d within 10 s" % port)

    def rss(self):
        return status_kib(self.pid, "VmRSS")

    def rss_anon(self):
        return status_kib(self.pid, "RssAnon")

    def fds(self):
        return fd_count(self.pid)

    def nofile(self):
        try:
            with open(f"/proc/{self.pid}/limits") as f:
                for line in f:
                    if line.startswith("Max open files"):
                        return int(line.split()[3])
        except (OSError, ValueError, IndexError):
            pass
        return -1

    def stop(self):
        """SIGTERM, then SIGKILL after 8 s; only ever this process, by its PID."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=8)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        return self.proc.returncode

    def stderr_text(self):
        self.err.seek(0)
        return self.err.read().decode(errors="replace")

    def stdout_lines(self):
        self.out.seek(0)
        return self.out.read().count(b"\n")


class Client:
    """Single-threaded epoll client: N connections, one request each, then held open."""

    def __init__(self, port, source):
        self.port = port
        self.source = source
        self.request = f"GET /data HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode()
        self.ep = select.epoll()
        self.socks = {}       # fd -> socket
        self.connecting = set()
        self.sent = 0
        self.answers = 0
        self.closed_by_peer = 0
        self.errors = {}
        self.next_port = FIRST_SOURCE_PORT

    def _error(self, what):
        self.errors[what] = self.errors.get(what, 0) + 1

    def _drop(self, fd):
        self.ep.unregister(fd)
        self.socks.pop(fd).close()
        self.connecting.discard(fd)

    def _open_one(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        err = errno.EADDRNOTAVAIL
        # Source ports are picked here, from a source address of this run's own: once more than
        # half of the ephemeral range is in use, the kernel's own pick costs a scan per connect
        # (19,000 connections then take over 10 s), and the previous run's TIME_WAIT ports never
        # get in the way.
        while self.next_port <= LAST_SOURCE_PORT:
            port = self.next_port
            self.next_port += 1
            try:
                s.bind((self.source, port))
            except OSError as e:
                if e.errno == errno.EADDRINUSE:
                    continue
                err = e.errno
                break
            try:
                err = s.connect_ex(("127.0.0.1", self.port))
            except OSError as e:
                err = e.errno
            break
        if err not in (0, errno.EINPROGRESS):
            self._error("connect: " + os.strerror(err))
            s.close()
            return
        fd = s.fileno()
        self.socks[fd] = s
        self.connecting.add(fd)
        self.ep.register(fd, select.EPOLLOUT)

    def pump(self, timeout):
        for fd, ev in self.ep.poll(timeout):
            s = self.socks.get(fd)
            if s is None:
                continue
            if fd in self.connecting:
                err = s.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
                if err:
                    self._error("connect: " + os.strerror(err))
                    self._drop(fd)
                    continue
                self.connecting.discard(fd)
                try:
                    if s.send(self.request) != len(self.request):
                        self._error("short send")
                except OSError as e:
                    self._error("send: " + os.strerror(e.errno))
                    self._drop(fd)
                    continue
                self.sent += 1
                self.ep.modify(fd, select.EPOLLIN)
                continue
            try:
                data = s.recv(65536)
            except OSError as e:
                self._error("recv: " + os.strerror(e.errno))
                self._drop(fd)
                continue
            if data:
                self.answers += data.count(b"HTTP/1.")
            else:
                self.closed_by_peer += 1
                self._drop(fd)

    def open(self, n, deadline):
        started = 0
        while (self.sent + sum(self.errors.values()) < n and time.monotonic() < deadline):
            while started < n and len(self.connecting) < MAX_CONNECTING:
                self._open_one()
                started += 1
            self.pump(0.05)
        return self.sent

    def hold(self, seconds, until=None):
        end = time.monotonic() + seconds
        while time.monotonic() < end and (until is None or not until()):
            self.pump(0.05)

    def close_all(self):
        for fd in list(self.socks):
            self._drop(fd)
        self.ep.close()


def run_one(binary, port, n, settle, source, budget):
    svc = Service(binary, port, budget)
    res = {"n": n, "pid": svc.pid, "nofile": svc.nofile()}
    client = None
    try:
        time.sleep(1.0)
        res["fds_idle"] = svc.fds()
        res["rss_idle"] = svc.rss()
        res["anon_idle"] = svc.rss_anon()

        client = Client(port, source)
        t0 = time.monotonic()
        client.open(n, budget.until(30))
        res["open_s"] = time.monotonic() - t0
        budget.check()
        # Accepted = the service holds a descriptor for each of them.
        want = res["fds_idle"] + client.sent
        client.hold(min(20, max(0, budget.left() - 20)), until=lambda: svc.fds() >= want)
        client.hold(settle)
        res["sent"] = client.sent
        res["fds_loaded"] = svc.fds()
        res["rss_loaded"] = svc.rss()
        res["anon_loaded"] = svc.rss_anon()
        res["answers"] = client.answers
        res["closed_by_peer"] = client.closed_by_peer
        res["client_errors"] = dict(client.errors)

        client.close_all()
        client = None
        time.sleep(settle)
        res["fds_closed"] = svc.fds()
        res["rss_closed"] = svc.rss()
    finally:
        if client is not None:
            client.close_all()
        res["exit"] = svc.stop()
        err = svc.stderr_text()
        lines = [l for l in err.splitlines() if l.strip()]
        res["stderr_lines"] = len(lines)
        res["accept_errors"] = sum(1 for l in lines if "accept" in l.lower())
        res["stderr_head"] = lines[:5]
        res["stdout_lines"] = svc.stdout_lines()
    return res


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary", nargs="?", default=os.path.join(REPO, "build", "api"))
    ap.add_argument("--counts", default="10000,19000")
    ap.add_argument("--settle", type=float, default=2.0)
    ap.add_argument("--port", type=int, default=8080, help="the port the service listens on")
    args = ap.parse_args()
    counts = [int(c) for c in args.counts.split(",") if c]
    if not os.access(args.binary, os.X_OK):
        print(f"waiting_memory: no service binary at {args.binary}", file=sys.stderr)
        return 2
    if something_listens(args.port):
        print(f"waiting_memory: something already listens on 127.0.0.1:{args.port}; "
              "try again when it is free", file=sys.stderr)
        return 2
    limit = raise_nofile()
    need = max(counts) + 64
    if limit < need:
        print(f"waiting_memory: open-file hard limit {limit} < {need}; "
              f"counts above {limit - 64} cannot be held", file=sys.stderr)
        counts = [min(c, limit - 64) for c in counts]
    lo, hi = (int(x) for x in open("/proc/sys/net/ipv4/ip_local_port_range").read().split())
    if hi - lo + 1 < max(counts):
        print(f"waiting_memory: only {hi - lo + 1} ephemeral ports", file=sys.stderr)

    budget = Budget(TOTAL_BUDGET_S)
    results = []
    for i, n in enumerate(counts):
        try:
            results.append(run_one(args.binary, args.port, n, args.settle, f"127.0.0.{2 + i}",
                                   budget))
        except OutOfTime:
            print(f"waiting_memory: out of time during N={n}", file=sys.stderr)
            break
        except RuntimeError as e:
            print(f"waiting_memory: {e}", file=sys.stderr)
            return 1
        if budget.left() < 45:
            print("waiting_memory: not enough time left for the next run", file=sys.stderr)
            break

    print(f"memory per waiting request (target <= {TARGET_KIB:g} KiB); service fd limit shown")
    hdr = ("N", "sent", "srv-fds", "answered", "RSS idle", "RSS loaded", "KiB/req", "anon/req",
           "RSS closed", "fds closed", "accept-err", "exit")
    print("%6s %6s %8s %8s %9s %10s %8s %8s %10s %10s %10s %4s" % hdr)
    ok = True
    for r in results:
        per = (r["rss_loaded"] - r["rss_idle"]) / r["n"]
        anon = (r["anon_loaded"] - r["anon_idle"]) / r["n"]
        print("%6d %6d %8d %8d %7d K %8d K %8.2f %8.2f %8d K %10d %10d %4s" % (
            r["n"], r["sent"], r["fds_loaded"], r["answers"], r["rss_idle"], r["rss_loaded"],
            per, anon, r["rss_closed"], r["fds_closed"], r["accept_errors"], r["exit"]))
        held = r["fds_loaded"] - r["fds_idle"]
        notes = []
        if r["sent"] < r["n"]:
            notes.append(f"only {r['sent']} of {r['n']} requests sent")
        if held < r["sent"] * 0.99:
            notes.append(f"service holds only {held} new descriptors")
        if r["client_errors"]:
            notes.append(f"client errors {r['client_errors']}")
        if r["closed_by_peer"]:
            notes.append(f"{r['closed_by_peer']} connections closed by the service")
        if r["accept_errors"]:
            notes.append(f"{r['accept_errors']} accept errors on stderr")
        if r["stderr_lines"]:
            notes.append(f"stderr ({r['stderr_lines']} lines): " + " | ".join(r["stderr_head"]))
        notes.append(f"opened in {r['open_s']:.1f} s; service nofile {r['nofile']}; "
                     f"{r['stdout_lines']} request-log lines")
        for note in notes:
            print(f"       N={r['n']}: {note}")
        ok = ok and held >= r["sent"] * 0.99 and r["sent"] == r["n"] and not r["accept_errors"]
        if r["n"] == counts[0]:
            ok = ok and per <= TARGET_KIB
    return 0 if ok and len(results) == len(counts) else 1


if __name__ == "__main__":
    sys.exit(main())
