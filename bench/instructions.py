#!/usr/bin/env python3
"""Instructions the service executes per request, counted by callgrind: repeatable for the same
binary and load, whatever else the machine is doing, where CPU time on a shared host is not.

    python3 bench/instructions.py BINARY [BINARY...] [--metrics] [--requests N]

Each binary runs under `valgrind --tool=callgrind` on 127.0.0.1:8080 (run it in a private network
namespace: unshare -n sh -c 'ip link set lo up; python3 bench/instructions.py ...'). Two phases,
each counted on its own (callgrind_control zeroes the counters before and dumps them after):
  paced     limit 1,000,000: every GET /data admitted, sleeps 0-499 ms, answers 200
  overload  limit 5 with 100 connections: most admitted requests fail with 500 at once
With --metrics the service also runs its operator listener on 127.0.0.1:9100, scraped once a
second during each phase (those instructions count too). Prints instructions per request.
"""

import argparse
import glob
import http.client
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time


def wait_port(port, proc, timeout=60):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"the service exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.2)
    sys.exit(f"nothing listens on {port} after {timeout} s")


def request(port, method, path, body=None):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    c.request(method, path, body=body)
    r = c.getresponse()
    r.read()
    c.close()
    return r.status


def client(n, statuses):
    c = http.client.HTTPConnection("127.0.0.1", 8080, timeout=120)
    for _ in range(n):
        c.request("GET", "/data")
        r = c.getresponse()
        r.read()
        statuses.append(r.status)
    c.close()


def phase(pid, outdir, conns, per_conn, scrape):
    subprocess.run(["callgrind_control", "-z", str(pid)], check=True, capture_output=True)
    statuses = []
    stop = threading.Event()

    def scraper():
        while not stop.wait(1.0):
            request(9100, "GET", "/metrics")

    s = threading.Thread(target=scraper) if scrape else None
    if s:
        s.start()
    threads = [threading.Thread(target=client, args=(per_conn, statuses)) for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if s:
        stop.set()
        s.join()
    time.sleep(1.0)  # releases and log lines still under way
    before = set(glob.glob(os.path.join(outdir, "callgrind.out.*")))
    subprocess.run(["callgrind_control", "-d", str(pid)], check=True, capture_output=True)
    for _ in range(100):
        new = set(glob.glob(os.path.join(outdir, "callgrind.out.*"))) - before
        if new:
            break
        time.sleep(0.1)
    total = 0
    for path in new:
        time.sleep(0.5)
        with open(path) as f:
            for line in f:
                m = re.match(r"(?:summary|totals): (\d+)", line)
                if m:
                    total = max(total, int(m.group(1)))
    return total, len(statuses), sum(1 for x in statuses if x == 500)


def measure(binary, metrics, requests):
    outdir = tempfile.mkdtemp(prefix="ir-")
    args = [binary] + (["--metrics-addr", "127.0.0.1:9100"] if metrics else [])
    proc = subprocess.Popen(
        ["valgrind", "--tool=callgrind", "--separate-threads=no",
         f"--callgrind-out-file={outdir}/callgrind.out.%p"] + args,
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_port(8080, proc)
        if metrics:
            wait_port(9100, proc)
        rows = []
        request(8080, "POST", "/limit", b'{"limit":1000000}')
        conns = 50
        ir, n, fails = phase(proc.pid, outdir, conns, requests // conns, metrics)
        rows.append(("paced", ir, n, fails))
        request(8080, "POST", "/limit", b'{"limit":5}')
        conns = 100
        ir, n, fails = phase(proc.pid, outdir, conns, requests // conns, metrics)
        rows.append(("overload", ir, n, fails))
        return rows
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+")
    ap.add_argument("--metrics", action="store_true")
    ap.add_argument("--requests", type=int, default=2000)
    a = ap.parse_args()
    print(f"{'binary':50} {'phase':9} {'requests':>8} {'500s':>6} {'instructions':>14} {'per request':>12}")
    for b in a.binaries:
        for name, ir, n, fails in measure(b, a.metrics, a.requests):
            print(f"{b[-50:]:50} {name:9} {n:8} {fails:6} {ir:14} {ir / max(n, 1):12.0f}")


if __name__ == "__main__":
    main()
