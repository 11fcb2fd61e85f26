#!/usr/bin/env python3
"""RSS of the service over many POST /limit calls: replaced limiters must not pile up.

Starts the service binary (argument 1, default build/bench/api or build/api), sends COUNT
(default 100,000) POST /limit calls on one keep-alive connection, alternating limits between 1
and 500, with a few GET /data in between so that replaced limiters had tokens out, and prints
VmRSS after the first 1,000 calls and at checkpoints. Stops the service by its PID at the end.
Loopback only; bounded by COUNT and a 180 s time limit.
"""

import os
import socket
import subprocess
import sys
import time

from waiting_memory import status_kib

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)


def read_answer(sock, buf):
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        buf += chunk
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(rest) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed")
        rest += chunk
    return head.split(b"\r\n", 1)[0], rest[length:]


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else None
    if binary is None:
        for candidate in ("build/bench/api", "build/api", "build/release/api"):
            if os.path.exists(os.path.join(REPO, candidate)):
                binary = os.path.join(REPO, candidate)
                break
        else:
            sys.exit("no api binary built; give its path")
    count = int(os.environ.get("COUNT", "100000"))
    out = open(os.devnull, "w")
    proc = subprocess.Popen([binary], stdout=out, stderr=subprocess.STDOUT)
    try:
        deadline = time.time() + 10
        while True:
            try:
                sock = socket.create_connection(("127.0.0.1", 8080), timeout=5)
                break
            except OSError:
                if time.time() > deadline:
                    raise
                time.sleep(0.05)
        data = socket.create_connection(("127.0.0.1", 8080), timeout=5)
        buf = b""
        dbuf = b""
        checkpoints = {1000, 10000, 25000, 50000, 75000, count}
        start_rss = None
        stop_at = time.time() + 180
        for i in range(1, count + 1):
            limit = 1 + (i * 7919) % 500
            body = b'{"limit":%d}' % limit
            sock.sendall(b"POST /limit HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nContent-Length: %d\r\n\r\n%s"
                         % (len(body), body))
            status, buf = read_answer(sock, buf)
            if b" 200 " not in status + b" ":
                raise RuntimeError(f"call {i}: {status!r}")
            if i % 1000 == 0:
                # A request that holds a token of the limiter about to be replaced.
                data.sendall(b"GET /data HTTP/1.1\r\nHost: 127.0.0.1:8080\r\n\r\n")
                _, dbuf = read_answer(data, dbuf)
            if i in checkpoints:
                rss = status_kib(proc.pid, "VmRSS")
                if start_rss is None:
                    start_rss = rss
                print(f"after {i:>7} calls: VmRSS {rss:>7} KiB ({(rss - start_rss) * 100.0 / start_rss:+.1f} % "
                      f"since 1,000)", flush=True)
            if time.time() > stop_at:
                print(f"stopped after {i} calls: time limit", flush=True)
                break
        sock.close()
        data.close()
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        out.close()


if __name__ == "__main__":
    main()
