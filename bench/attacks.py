"""Reruns attacks on a release binary and prints what each left of the service.

  unshare -m -n sh -c 'ip link set lo up; python3 -B bench/attacks.py build/release/api \
      stranded operator-idle empty-connection framing log-stalled log-full'

Runs on 127.0.0.1 only, in the caller's network namespace (use `unshare -n`), with up to 20,000
descriptors. Each attack starts the binary with the operator listener on 127.0.0.1:19100, is
bounded in connections and time, and stops the binary by its PID.

  stranded          --limit 1, 1,000 closed-loop wrk clients and 300 more GET /data, then
                    POST /limit 1000: when the 300 get their close, what the limiter gauges show,
                    and how the stop ends with them still waiting
  operator-idle     1,100 idle connections to the operator port (cap 1,024): /healthz latency
  empty-connection  a connection that sends nothing, accepted 0.05-0.45 s before SIGTERM
  framing           an HTTP/0.9 request line; 100 chunks with 1 MiB extensions each
  log-stalled       standard output a pipe nobody reads, 200 wrk clients for 20 s: answers a
                    second, the dropped-lines counter, the stop, and every line accounted for
  log-full          standard output a file on a 1 MiB tmpfs that fills up and gets room again
                    (run inside `unshare -m -n`, as root): lines glued together, lines accounted
"""

import collections
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import time
import urllib.request

OPERATOR_PORT = 19100
PORT = 8080


def start(binary, *args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL):
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(20000, hard), hard))
    proc = subprocess.Popen([binary, "--addr", f"127.0.0.1:{PORT}",
                             "--metrics-addr", f"127.0.0.1:{OPERATOR_PORT}", *args],
                            stdout=stdout, stderr=stderr, stdin=subprocess.DEVNULL)
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", PORT), 0.2).close()
            return proc
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("the service did not start")


def metric(name):
    url = f"http://127.0.0.1:{OPERATOR_PORT}/metrics"
    body = urllib.request.urlopen(url, timeout=5).read().decode()
    for line in body.splitlines():
        if line.startswith(name + " ") or line.startswith(name + "{"):
            return float(line.split()[-1])
    return None


def metric_sum(name):
    """The sum of every series of a family: routed requests over all routes and codes."""
    url = f"http://127.0.0.1:{OPERATOR_PORT}/metrics"
    body = urllib.request.urlopen(url, timeout=5).read().decode()
    return int(sum(float(line.rsplit(" ", 1)[1]) for line in body.splitlines()
                   if line.startswith(name + " ") or line.startswith(name + "{")))


def operator_status(path):
    try:
        return urllib.request.urlopen(f"http://127.0.0.1:{OPERATOR_PORT}{path}", timeout=2).status
    except OSError as e:
        return repr(e)


TIMESTAMP = r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d"
LOG_LINE = re.compile("^" + TIMESTAMP + r' "GET http://\S+ HTTP/1\.1" from \S+ - \d{3} \d+B in \S+$')


def probe(port, path, timeout=30.0):
    started = time.monotonic()
    with socket.create_connection(("127.0.0.1", port), timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode())
        status = s.recv(100)[:12]
    return status, time.monotonic() - started


def stop(proc):
    started = time.monotonic()
    proc.send_signal(signal.SIGTERM)
    return proc.wait(20), time.monotonic() - started


def stranded(binary):
    proc = start(binary, "--limit", "1")
    wrk = subprocess.Popen(["wrk", "-t4", "-c1000", "-d70s", f"http://127.0.0.1:{PORT}/data"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(2)
    waiters = []  # socket, sent at, closed after, bytes received
    for _ in range(300):
        s = socket.create_connection(("127.0.0.1", PORT))
        s.sendall(b"GET /data HTTP/1.1\r\nHost: x\r\n\r\n")
        s.setblocking(False)
        waiters.append([s, time.monotonic(), None, b""])
    with socket.create_connection(("127.0.0.1", PORT)) as s:
        s.sendall(b'POST /limit HTTP/1.1\r\nHost: x\r\nContent-Length: 14\r\n\r\n{"limit":1000}')
        print("POST /limit:", s.recv(40)[:12])
    print("after the replacement: waiting", metric("loadtarget_limiter_waiting"),
          "replaced_waiting", metric("loadtarget_limiter_replaced_waiting"),
          "replaced_active_tokens", metric("loadtarget_limiter_replaced_active_tokens"),
          "replaced_draining", metric("loadtarget_limiter_replaced_draining"))
    end = time.monotonic() + 45
    while time.monotonic() < end and any(w[2] is None for w in waiters):
        for w in waiters:
            if w[2] is not None:
                continue
            try:
                data = w[0].recv(4096)
                if data:
                    w[3] += data
                else:
                    w[2] = time.monotonic() - w[1]
            except BlockingIOError:
                pass
            except OSError:
                w[2] = time.monotonic() - w[1]
        time.sleep(0.05)
    print("answers:", dict(collections.Counter(w[3][:12] for w in waiters)))
    closed = sorted(w[2] for w in waiters if w[2] is not None and not w[3])
    if closed:
        print(f"closed without an answer: {len(closed)}, after {closed[0]:.1f} s (min) "
              f"{closed[len(closed) // 2]:.1f} s (median) {closed[-1]:.1f} s (max)")
    else:
        print("closed without an answer: none within 45 s")
    print("at 45 s: replaced_waiting", metric("loadtarget_limiter_replaced_waiting"))
    wrk.kill()
    wrk.wait()
    print("SIGTERM with them still waiting: exit %s after %.1f s" % stop(proc))
    for w in waiters:
        w[0].close()


def operator_idle(binary):
    proc = start(binary)
    socks = []
    for _ in range(1100):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", OPERATOR_PORT))
        socks.append(s)
    time.sleep(1.5)
    took = sorted(probe(OPERATOR_PORT, "/healthz")[1] for _ in range(20))
    print("1,100 idle connections on the operator port: 20 x /healthz, median %.3f s, max %.3f s"
          % (took[10], took[-1]))
    for s in socks:
        s.close()
    print("exit %s after %.1f s" % stop(proc))


def empty_connection(binary):
    for before in [0.05, 0.15, 0.25, 0.35, 0.45]:
        proc = start(binary)
        with socket.create_connection(("127.0.0.1", PORT)):
            time.sleep(before)
            code, took = stop(proc)
        print(f"empty connection {before:.2f} s before SIGTERM: exit {code} after {took:.2f} s")


def framing(binary):
    proc = start(binary)
    with socket.create_connection(("127.0.0.1", PORT), 40) as s:
        started = time.monotonic()
        s.sendall(b"GET /data\r\n")
        print("HTTP/0.9 request line: %r after %.3f s" % (s.recv(100)[:12],
                                                         time.monotonic() - started))
    with socket.create_connection(("127.0.0.1", PORT), 40) as s:
        s.sendall(b"POST /limit HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n")
        sent = 0
        started = time.monotonic()
        try:
            for _ in range(100):
                s.sendall(b"1;e=" + b"x" * (1 << 20) + b"\r\n{\r\n")
                sent += (1 << 20) + 9
        except OSError:
            pass
        s.settimeout(5)
        try:
            answer = s.recv(100)[:12]
        except OSError as e:
            answer = repr(e)
        print("100 chunks with 1 MiB extensions: %r after %d MiB sent, %.2f s"
              % (answer, sent >> 20, time.monotonic() - started))
    print("exit %s after %.1f s" % stop(proc))


def log_stalled(binary):
    read_end, write_end = os.pipe()
    stderr_path = f"/tmp/attacks-stderr-{os.getpid()}.txt"
    with open(stderr_path, "wb") as err:
        proc = start(binary, stdout=write_end, stderr=err)
    os.close(write_end)
    wrk = subprocess.Popen(["wrk", "-t4", "-c200", "-d20s", "--timeout", "10s",
                            f"http://127.0.0.1:{PORT}/data"], stdout=subprocess.DEVNULL)
    before = metric_sum("loadtarget_http_requests_total")
    started = time.monotonic()
    for second in range(1, 21):
        time.sleep(max(0.0, started + second - time.monotonic()))
        routed = metric_sum("loadtarget_http_requests_total")
        print(f"{second:2d} s: {routed - before:6d} answers, dropped in all "
              f"{metric_sum('loadtarget_log_lines_dropped_total'):8d}, /healthz "
              f"{operator_status('/healthz')}, /readyz {operator_status('/readyz')}")
        before = routed
    wrk.wait()
    time.sleep(1.0)  # the requests wrk left in flight end within the data delay
    routed = metric_sum("loadtarget_http_requests_total")
    code, took = stop(proc)
    data = b""
    while chunk := os.read(read_end, 1 << 20):
        data += chunk
    os.close(read_end)
    lines = sum(1 for line in data.decode("utf-8", "replace").split("\n") if LOG_LINE.match(line))
    with open(stderr_path) as err:
        notices = err.read()
    os.unlink(stderr_path)
    found = re.search(r"(\d+) in all", notices)
    dropped = int(found.group(1)) if found else 0
    print(f"SIGTERM: exit {code} after {took:.2f} s; routed {routed} = {lines} lines read + "
          f"{dropped} dropped (the stop's line) + {routed - lines - dropped} unaccounted")
    print("standard error:\n" + notices)


def log_full(binary):
    mount = f"/tmp/attacks-tmpfs-{os.getpid()}"
    os.makedirs(mount)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mount], check=True)
    try:
        with open(f"{mount}/filler", "wb") as f:
            f.write(b"x" * (600 * 1024))
        with open(f"{mount}/stdout", "wb") as out:
            proc = start(binary, stdout=out)

        def load():
            subprocess.run(["wrk", "-t2", "-c50", "-d3s", f"http://127.0.0.1:{PORT}/"],
                           stdout=subprocess.DEVNULL, check=True)

        load()  # fills the disk
        os.unlink(f"{mount}/filler")
        load()  # room for some lines, then full again
        time.sleep(0.5)
        routed = metric_sum("loadtarget_http_requests_total")
        dropped = metric_sum("loadtarget_log_lines_dropped_total")
        code, _ = stop(proc)
        with open(f"{mount}/stdout", "rb") as f:
            lines = f.read().decode("utf-8", "replace").split("\n")
    finally:
        subprocess.run(["umount", mount], check=False)
        os.rmdir(mount)
    whole = sum(1 for line in lines if LOG_LINE.match(line))
    glued = [line for line in lines if len(re.findall(TIMESTAMP, line)) > 1]
    print(f"exit {code}; routed {routed}; whole lines {whole}; dropped {dropped}; "
          f"routed - whole - dropped = {routed - whole - dropped}; glued lines {len(glued)}")
    for line in glued[:2]:
        print("  glued:", line[:120])


ATTACKS = {"stranded": stranded, "operator-idle": operator_idle,
           "empty-connection": empty_connection, "framing": framing,
           "log-stalled": log_stalled, "log-full": log_full}

if __name__ == "__main__":
    if len(sys.argv) < 3 or any(a not in ATTACKS for a in sys.argv[2:]):
        sys.exit(__doc__)
    for name in sys.argv[2:]:
        print(f"--- {name}")
        ATTACKS[name](sys.argv[1])
