#!/usr/bin/env python3
"""Memory per waiting request, and whether the service holds ~19,000 connections.

For each connection count N (default 10,000 and 19,000) this starts the service afresh with its
open-file limit raised to the hard limit, reads its resident set size (VmRSS) while idle, opens
N connections from this single-threaded epoll client (its own limit raised too), sends one
`GET /data` on each, waits until the service holds them (its descriptor count in /proc/PID/fd)
and a little longer, and reads VmRSS again:

    (RSS loaded - RSS idle) / N   = the memory one waiting request costs, connection included.

Then every client socket is closed and, after a short wait, VmRSS is read once more. Finally the
service is stopped by its PID: SIGTERM, then SIGKILL if it is still there 8 s later (with requests
still waiting it gives up after its 5 s shutdown grace and exits with status 1).

Making the requests wait. The fault stage of /data answers 500 at once to an admitted request
whenever acquirers wait on the current limiter, so a plain burst never leaves many requests
waiting: the queue drains as fast as it fills (see --plain, which measures just that). The
default "hold" mode keeps them waiting the way the service allows:

  1. All N connections are opened first, without a request (RSS with idle connections is read
     too, which splits the figure into connection and request).
  2. POST /limit {"limit": 1}; one request R0 takes the only token and sleeps in the data
     handler for its drawn delay (< 500 ms).
  3. The N requests are sent at once; they wait on that limiter behind R0.
  4. POST /limit with a limit far above N: the fault stage now consults the new, idle limiter,
     so the waiters of the old one are admitted without faults, one at a time, each sleeping its
     delay: about 4 are served per second and the rest keep waiting for minutes.

Steps 2-4 must fit in R0's delay. The service's pseudo-random sequence is never seeded, so the
delays repeat from every start in the order they are drawn: a calibration run first times
sequential requests on a fresh service to find the first delay of at least --min-hold ms; each
measured run then uses up the draws before it (concurrent requests under a limit nobody waits on,
which draw nothing else) so that R0 gets that long delay. Requests that were answered quickly
show up in the `answered` column, and a lost hold (many 500s) is reported.

Load goes only to 127.0.0.1. Every wait is bounded; the whole run stops by itself well within
two minutes. Standard library only; Linux only (/proc, epoll).

Usage: waiting_memory.py [BINARY] [--counts 10000,19000] [--settle 2] [--plain]
BINARY defaults to build/api under the repository. Exit status: 0 when every count was measured
and met its checks, 1 when a target or check was missed, 2 when the benchmark could not run.
"""

import argparse
import errno
import http.client
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 8080
TARGET_KIB = 3.0
TOTAL_BUDGET_S = 115.0
MAX_CONNECTING = 512  # connects in flight at once, so the listen backlog is not flooded
FIRST_SOURCE_PORT, LAST_SOURCE_PORT = 20000, 60999
BIG_LIMIT = 1_000_000
MAX_PROBES = 40
SWAP_MARGIN_S = 0.06  # the limit is replaced at the latest this long before R0's delay ends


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

    def check(self, need=0.0):
        if self.left() <= need:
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


def request(method, path, body=None, timeout=5.0):
    """One request on a connection of its own; returns (status, seconds)."""
    t0 = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=timeout)
    try:
        headers = {"Content-Type": "application/json"} if body is not None else {}
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        resp.read()
        return resp.status, time.monotonic() - t0
    finally:
        conn.close()


def set_limit(limit):
    status, _ = request("POST", "/limit", body='{"limit": %d}' % limit)
    if status != 200:
        raise RuntimeError(f"POST /limit {limit} answered {status}")


class Service:
    def __init__(self, binary, budget):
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
            if something_listens(PORT):
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("service did not listen on 127.0.0.1:%d within 10 s" % PORT)

    def rss(self):
        return status_kib(self.pid, "VmRSS")

    def hwm(self):
        return status_kib(self.pid, "VmHWM")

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

    def __init__(self, source):
        self.source = source
        self.request = f"GET /data HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n\r\n".encode()
        self.ep = select.epoll()
        self.socks = {}        # fd -> socket
        self.connecting = set()
        self.idle = []         # connected, request not sent yet
        self.send_on_connect = True
        self.connected = 0
        self.sent = 0
        self.statuses = {}     # status code -> answers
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
                err = s.connect_ex(("127.0.0.1", PORT))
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

    def _send(self, fd):
        try:
            if self.socks[fd].send(self.request) != len(self.request):
                self._error("short send")
        except OSError as e:
            self._error("send: " + os.strerror(e.errno))
            self._drop(fd)
            return
        self.sent += 1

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
                self.connected += 1
                self.ep.modify(fd, select.EPOLLIN)
                if self.send_on_connect:
                    self._send(fd)
                else:
                    self.idle.append(fd)
                continue
            try:
                data = s.recv(65536)
            except OSError as e:
                self._error("recv: " + os.strerror(e.errno))
                self._drop(fd)
                continue
            if data:
                for part in data.split(b"HTTP/1.")[1:]:
                    code = part[2:5].decode(errors="replace")
                    self.statuses[code] = self.statuses.get(code, 0) + 1
            else:
                self.closed_by_peer += 1
                self._drop(fd)

    def answered(self):
        return sum(self.statuses.values())

    def open(self, n, deadline, send):
        """Connects n sockets; sends the request on each as it connects when send is true."""
        self.send_on_connect = send
        started = 0
        while (self.connected + sum(self.errors.values()) < n and time.monotonic() < deadline):
            while started < n and len(self.connecting) < MAX_CONNECTING:
                self._open_one()
                started += 1
            self.pump(0.05)
        return self.connected

    def send_all(self):
        """Sends the request on every connection opened without one."""
        idle, self.idle = self.idle, []
        for fd in idle:
            if fd in self.socks:
                self._send(fd)

    def hold(self, seconds, until=None):
        end = time.monotonic() + seconds
        while time.monotonic() < end and (until is None or not until()):
            self.pump(0.02)

    def close_all(self):
        for fd in list(self.socks):
            self._drop(fd)
        self.ep.close()


def concurrent_gets(count, timeout=3.0):
    """count GET /data at once on connections of their own; returns their statuses."""
    socks = []
    req = f"GET /data HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nConnection: close\r\n\r\n".encode()
    try:
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", PORT), timeout=timeout)
            socks.append(s)
        for s in socks:
            s.sendall(req)
        statuses = []
        for s in socks:
            data = b""
            while b"\r\n" not in data:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            statuses.append(int(data[9:12]) if data.startswith(b"HTTP/1.") else 0)
        return statuses
    finally:
        for s in socks:
            s.close()


def calibrate(binary, min_hold_ms, budget):
    """Times sequential requests on a fresh service; returns the index of the first draw that is
    at least min_hold_ms (and the delays seen), or None."""
    svc = Service(binary, budget)
    delays = []
    try:
        for i in range(MAX_PROBES):
            budget.check(60)
            status, seconds = request("GET", "/data")
            if status != 200:
                raise RuntimeError(f"calibration request answered {status}")
            delays.append(seconds * 1e3)
            if seconds * 1e3 >= min_hold_ms:
                return i, delays
        return None, delays
    finally:
        svc.stop()


def run_one(binary, n, settle, source, budget, hold_index, hold_ms):
    svc = Service(binary, budget)
    res = {"n": n, "pid": svc.pid, "nofile": svc.nofile(), "mode": "plain"}
    client = None
    try:
        time.sleep(1.0)
        res["fds_idle"] = svc.fds()
        res["rss_idle"] = svc.rss()

        client = Client(source)
        t0 = time.monotonic()
        hold = hold_index is not None
        client.open(n, budget.until(30), send=not hold)
        res["open_s"] = time.monotonic() - t0
        budget.check()
        # Held = the service has a descriptor for each of them.
        want = res["fds_idle"] + client.connected
        client.hold(min(20, max(0, budget.left() - 30)), until=lambda: svc.fds() >= want)
        if hold:
            res["mode"] = "hold"
            client.hold(0.5)
            res["rss_conns"] = svc.rss()
            res["fds_conns"] = svc.fds()
            # Use up the draws before the long one: under a limit nobody waits on, these draw
            # their delays and nothing else.
            set_limit(BIG_LIMIT)
            if hold_index:
                skipped = concurrent_gets(hold_index)
                if any(s != 200 for s in skipped):
                    raise RuntimeError(f"draw-skipping requests answered {skipped}")
            set_limit(1)
            r0 = socket.create_connection(("127.0.0.1", PORT), timeout=5)
            r0.sendall(client.request)
            r0_sent = time.monotonic()
            # The limit is replaced once the service has parked the burst, or just before R0's
            # delay ends if the burst is not through by then (the rest then goes to the new
            # limiter and is answered, which the waiting count shows).
            latest = r0_sent + hold_ms / 1e3 - SWAP_MARGIN_S
            burst_done = threading.Event()
            swapped = []

            def swap():
                if burst_done.wait(timeout=max(0.0, latest - time.monotonic())):
                    time.sleep(max(0.0, min(0.08, latest - time.monotonic())))
                try:
                    set_limit(BIG_LIMIT)
                    swapped.append(time.monotonic())
                except (RuntimeError, OSError) as e:
                    swapped.append(e)

            time.sleep(0.02)  # R0 takes the token and starts its delay
            swapper = threading.Thread(target=swap)
            swapper.start()
            client.send_all()
            burst_done.set()
            res["burst_s"] = time.monotonic() - r0_sent
            swapper.join(timeout=10)
            if not swapped or not isinstance(swapped[0], float):
                raise RuntimeError(f"replacing the limit failed: {swapped}")
            res["hold_used_ms"] = (swapped[0] - r0_sent) * 1e3
            r0.settimeout(2)
            try:
                res["r0"] = r0.recv(64)[9:12].decode(errors="replace")
            except OSError:
                res["r0"] = "none"
            r0.close()
        client.hold(settle)
        res["sent"] = client.sent
        res["fds_loaded"] = svc.fds()
        res["rss_loaded"] = svc.rss()
        res["hwm"] = svc.hwm()
        res["statuses"] = dict(client.statuses)
        res["answered"] = client.answered()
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
        t = time.monotonic()
        res["exit"] = svc.stop()
        res["stop_s"] = time.monotonic() - t
        err = svc.stderr_text()
        lines = [l for l in err.splitlines() if l.strip()]
        res["stderr_lines"] = len(lines)
        res["accept_errors"] = sum(1 for l in lines if "accept" in l.lower())
        res["stderr_head"] = lines[:3]
        res["stdout_lines"] = svc.stdout_lines()
    return res


def report(results, counts):
    print(f"memory per waiting request (target <= {TARGET_KIB:g} KiB)")
    hdr = ("mode", "N", "sent", "held", "waiting", "RSS idle", "+conns", "RSS loaded", "KiB/req",
           "conn", "request", "RSS closed", "acc-err", "exit")
    fmt = "%-5s %6s %6s %6s %7s %9s %9s %10s %7s %6s %7s %10s %7s %4s"
    print(fmt % hdr)
    ok = True
    for r in results:
        n = r["n"]
        per = (r["rss_loaded"] - r["rss_idle"]) / n
        held = r["fds_loaded"] - r["fds_idle"]
        waiting = r["sent"] - r["answered"]
        if "rss_conns" in r:
            conns = "%7d K" % r["rss_conns"]
            conn_part = "%6.2f" % ((r["rss_conns"] - r["rss_idle"]) / n)
            req_part = "%7.2f" % ((r["rss_loaded"] - r["rss_conns"]) / n)
        else:
            conns, conn_part, req_part = "-", "-", "-"
        print(fmt % (r["mode"], n, r["sent"], held, waiting, "%7d K" % r["rss_idle"], conns,
                     "%8d K" % r["rss_loaded"], "%7.2f" % per, conn_part, req_part,
                     "%8d K" % r["rss_closed"], r["accept_errors"], r["exit"]))
        notes = [f"answers {r['statuses'] or 'none'}; peak RSS {r['hwm']} K; opened in "
                 f"{r['open_s']:.1f} s; service nofile {r['nofile']}; fds after close "
                 f"{r['fds_closed']}; stopped in {r['stop_s']:.1f} s"]
        if r["mode"] == "hold":
            notes.append(f"hold: burst sent in {r['burst_s'] * 1e3:.0f} ms, limit replaced "
                         f"{r['hold_used_ms']:.0f} ms after R0 (R0 answered {r['r0']})")
        if r["sent"] < n:
            notes.append(f"only {r['sent']} of {n} requests sent")
        if held < r["sent"] * 0.99:
            notes.append(f"the service holds only {held} new descriptors")
        if waiting < r["sent"] * 0.9:
            notes.append("most requests were answered rather than kept waiting: the figure is "
                         "memory per open connection, not per waiting request")
        if r["client_errors"]:
            notes.append(f"client errors {r['client_errors']}")
        if r["closed_by_peer"]:
            notes.append(f"{r['closed_by_peer']} connections closed by the service")
        if r["stderr_lines"]:
            notes.append(f"stderr ({r['stderr_lines']} lines): " + " | ".join(r["stderr_head"]))
        for note in notes:
            print(f"      N={n}: {note}")
        good = (r["sent"] == n and held >= r["sent"] * 0.99 and not r["accept_errors"]
                and not r["client_errors"])
        if n == counts[0]:
            good = good and per <= TARGET_KIB and waiting >= r["sent"] * 0.9
        ok = ok and good
    return ok


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary", nargs="?", default=os.path.join(REPO, "build", "api"))
    ap.add_argument("--counts", default="10000,19000")
    ap.add_argument("--settle", type=float, default=2.0)
    ap.add_argument("--plain", action="store_true",
                    help="send the requests as the connections open, without the hold")
    ap.add_argument("--min-hold", type=float, default=440.0,
                    help="the shortest delay (ms) of the token holder that the hold may use")
    args = ap.parse_args()
    counts = [int(c) for c in args.counts.split(",") if c]
    args.binary = os.path.abspath(args.binary)  # the service runs from the repository root
    if not os.access(args.binary, os.X_OK):
        print(f"waiting_memory: no service binary at {args.binary}", file=sys.stderr)
        return 2
    if something_listens(PORT):
        print(f"waiting_memory: something already listens on 127.0.0.1:{PORT}; "
              "try again when it is free", file=sys.stderr)
        return 2
    limit = raise_nofile()
    need = max(counts) + 100
    if limit < need:
        print(f"waiting_memory: open-file limit {limit} < {need}; "
              f"counts above {limit - 100} cannot be held", file=sys.stderr)
        counts = [min(c, limit - 100) for c in counts]

    budget = Budget(TOTAL_BUDGET_S)
    hold_index, hold_ms = None, 0.0
    try:
        if not args.plain:
            hold_index, delays = calibrate(args.binary, args.min_hold, budget)
            shown = ", ".join("%.0f" % d for d in delays)
            if hold_index is None:
                print(f"waiting_memory: no delay >= {args.min_hold:g} ms in the first "
                      f"{len(delays)} draws ({shown}); use --plain", file=sys.stderr)
                return 2
            hold_ms = delays[hold_index]
            print(f"calibration: delays of the first draws (ms): {shown}; "
                  f"R0 takes draw {hold_index + 1}")
    except (RuntimeError, OSError) as e:
        print(f"waiting_memory: calibration: {e}", file=sys.stderr)
        return 2
    except OutOfTime:
        print("waiting_memory: out of time during calibration", file=sys.stderr)
        return 2

    results = []
    for i, n in enumerate(counts):
        if i > 0 and budget.left() < 45:
            print("waiting_memory: not enough time left for the next run", file=sys.stderr)
            break
        try:
            results.append(run_one(args.binary, n, args.settle, f"127.0.0.{2 + i}", budget,
                                   hold_index, hold_ms))
        except OutOfTime:
            print(f"waiting_memory: out of time during N={n}", file=sys.stderr)
            break
        except (RuntimeError, OSError) as e:
            print(f"waiting_memory: N={n}: {e}", file=sys.stderr)
            return 2
    if not results:
        return 2
    ok = report(results, counts)
    return 0 if ok and len(results) == len(counts) else 1


if __name__ == "__main__":
    sys.exit(main())
