#!/usr/bin/env python3
"""RSS of the service once a flood of connections has been answered and has gone.

Starts the service binary (argument 1, default build/bench/api or build/api) with its open-file
limit raised to the hard limit, sets a limit far above the flood (POST /limit) so that nobody
waits, reads VmRSS while idle, opens N connections (--count, default 10,000) from this
single-threaded client, sends one GET /data on each, waits until every answer is in (each comes
after its 0-499 ms delay), reads the peak VmRSS, closes every connection and samples VmRSS every
250 ms for 3 s. The target: RSS back to at most twice the idle RSS plus 8 MB within those 3 s.

Loopback only; every wait is bounded and the run stops by itself within a minute. Stops the
service by its PID (SIGTERM, then SIGKILL after 8 s). Exit status: 0 when the target was met,
1 when it was missed, 2 when the benchmark could not run.
"""

import argparse
import os
import selectors
import socket
import sys
import time

from waiting_memory import PORT, Budget, Service, raise_nofile, set_limit

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
REQUEST = b"GET /data HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"


def default_binary():
    for candidate in ("build/bench/api", "build/api"):
        path = os.path.join(REPO, candidate)
        if os.path.exists(path):
            return path
    return os.path.join(REPO, "build", "api")


def flood(n, deadline):
    """Opens n connections, sends a request on each and reads until all are answered."""
    sel = selectors.DefaultSelector()
    socks = []
    for _ in range(n):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", PORT))
        socks.append(s)
        sel.register(s, selectors.EVENT_WRITE, [b"", False])
    answered = 0
    while answered < n and time.monotonic() < deadline:
        for key, events in sel.select(timeout=0.5):
            s, state = key.fileobj, key.data
            if events & selectors.EVENT_WRITE and not state[1]:
                try:
                    s.sendall(REQUEST)
                except OSError:
                    continue
                state[1] = True
                sel.modify(s, selectors.EVENT_READ, state)
            elif events & selectors.EVENT_READ:
                try:
                    chunk = s.recv(4096)
                except OSError:
                    chunk = b""
                state[0] += chunk
                # The answer is a fixed document: its head and 56 bytes of body.
                if not chunk or (b"\r\n\r\n" in state[0] and
                                 len(state[0].split(b"\r\n\r\n", 1)[1]) >= 56):
                    answered += 1
                    sel.unregister(s)
    sel.close()
    return socks, answered


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("binary", nargs="?", default=default_binary())
    ap.add_argument("--count", type=int, default=10_000)
    args = ap.parse_args()

    if raise_nofile() < args.count + 100:
        print(f"flood_rss: the descriptor limit is below {args.count + 100}", file=sys.stderr)
        return 2
    budget = Budget(60)
    try:
        svc = Service(args.binary, budget)
    except RuntimeError as e:
        print(f"flood_rss: {e}", file=sys.stderr)
        return 2
    try:
        set_limit(1_000_000)
        time.sleep(0.5)
        idle = svc.rss()
        started = time.monotonic()
        socks, answered = flood(args.count, budget.until(30))
        took = time.monotonic() - started
        peak = svc.rss()
        for s in socks:
            s.close()
        samples = []
        for _ in range(12):
            time.sleep(0.25)
            samples.append(svc.rss())
    except (OSError, RuntimeError) as e:
        print(f"flood_rss: {e}", file=sys.stderr)
        return 2
    finally:
        svc.stop()

    bound = 2 * idle + 8 * 1024
    after = samples[-1]
    met = after <= bound and answered == args.count
    print("RSS after a flood (target: back to at most 2 x idle + 8 MB within 3 s)")
    print(f"{'N':>6} {'answered':>9} {'took s':>7} {'RSS idle':>10} {'peak':>10} {'3 s after':>10} "
          f"{'bound':>10}  met")
    print(f"{args.count:6d} {answered:9d} {took:7.1f} {idle:8d} K {peak:8d} K {after:8d} K "
          f"{bound:8d} K  {'yes' if met else 'no'}")
    print("  every 250 ms after the close (K): " + " ".join(str(x) for x in samples))
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
