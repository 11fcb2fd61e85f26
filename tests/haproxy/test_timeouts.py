"""HAProxy's time-outs against the service's, offline: deploy/haproxy/haproxy.cfg as shipped and as
tools/haproxy_config.py renders it for replicas on one machine. A GET /data may take as long as the
service's write deadline to be answered (README, "What it answers": 30 s from the end of the
request header to the answer); a proxy that gives up first turns the service's waits under load
into 504s of its own, which a load test would count as the service's.

Only the time-outs that run while a replica works on a request count: `timeout server`, and
`timeout queue` where a server has a maxconn, so that requests can queue in HAProxy (without it,
HAProxy takes `timeout connect` for the queue). `timeout client` does not run while HAProxy waits
for the server's answer in HTTP mode, and `timeout connect` covers the TCP handshake, which the
kernel completes whatever the service is doing.
"""

import os
import re
import subprocess
import sys
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")
SHIPPED = os.path.join(ROOT, "deploy", "haproxy", "haproxy.cfg")
RENDER = os.path.join(ROOT, "tools", "haproxy_config.py")
SERVER_SETTINGS = os.path.join(ROOT, "cmd", "api", "http", "server", "server_settings.hpp")

# HAProxy's time units; a number without one is in milliseconds.
UNITS = {"us": 1e-6, "ms": 1e-3, "s": 1.0, "m": 60.0, "h": 3600.0, "d": 86400.0, "": 1e-3}
PROXY_KINDS = ("frontend", "backend", "listen")


def readme_longest_answer():
    """Seconds the README gives a request from the end of its header to its answer."""
    with open(README, encoding="utf-8") as f:
        text = " ".join(f.read().split())
    m = re.search(r"(\d+) s from the end of the request header to the answer", text)
    if not m:
        raise AssertionError("the README no longer says how long a request may take to be answered")
    return float(m.group(1))


def code_write_deadline():
    """Seconds of ServerSettings::WriteTimeout, the deadline the README's figure describes."""
    with open(SERVER_SETTINGS, encoding="utf-8") as f:
        m = re.search(r"WriteTimeout = std::chrono::seconds\((\d+)\)", f.read())
    if not m:
        raise AssertionError(f"{SERVER_SETTINGS}: no WriteTimeout in whole seconds")
    return float(m.group(1))


def duration(text):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)(us|ms|s|m|h|d)?", text)
    if not m:
        raise ValueError(f"not an HAProxy time: {text!r}")
    return float(m.group(1)) * UNITS[m.group(2) or ""]


def sections(text):
    """[(kind, name, [lines without comments])] in the order of the file."""
    found = []
    for raw in text.split("\n"):
        line = raw.split("#", 1)[0].rstrip()
        if not line.strip():
            continue
        words = line.split()
        if not raw[0].isspace():
            found.append((words[0], words[1] if len(words) > 1 else "", []))
        elif found:
            found[-1][2].append(words)
    return found


def backend_timeouts(text):
    """{backend name: (timeout server, timeout queue, whether a server has a maxconn)}, each
    time-out the backend's own or that of the defaults section before it (None where neither
    sets it); for the queue, HAProxy's fallback to timeout connect."""
    defaults, result = {}, {}
    for kind, name, lines in sections(text):
        own, maxconn = {}, False
        for words in lines:
            if words[0] == "timeout" and len(words) >= 3:
                own[words[1]] = duration(words[2])
            if words[0] in ("server", "default-server", "server-template") and "maxconn" in words:
                maxconn = True
        if kind == "defaults":
            defaults = dict(own, maxconn=maxconn)
        elif kind in ("backend", "listen"):
            merged = {**defaults, **own}
            queue = merged.get("queue", merged.get("connect"))
            result[name] = (merged.get("server"), queue, maxconn or defaults.get("maxconn", False))
    return result


def problems(text, longest):
    """What in text lets HAProxy give up on a request the service may still answer."""
    found = []
    backends = backend_timeouts(text)
    if not backends:
        found.append("no backend")
    for name, (server, queue, maxconn) in backends.items():
        # At exactly the service's deadline the two race: the proxy must wait longer.
        if server is None or server <= longest:
            found.append(f"backend {name}: timeout server {server} s is not above the service's "
                         f"{longest:g} s")
        if maxconn and (queue is None or queue <= longest):
            found.append(f"backend {name}: timeout queue {queue} s is not above the service's "
                         f"{longest:g} s, and its servers have a maxconn")
    return found


class TimeoutsTest(unittest.TestCase):
    def test_the_readme_and_the_code_agree_on_the_longest_answer(self):
        self.assertEqual(readme_longest_answer(), code_write_deadline())

    def test_shipped_and_rendered_outlast_the_service(self):
        longest = readme_longest_answer()
        with open(SHIPPED, encoding="utf-8") as f:
            shipped = f.read()
        rendered = subprocess.run(
            [sys.executable, "-B", RENDER, "render", "--bind", "127.0.0.1:18000",
             "127.0.0.1:18081/19101", "127.0.0.1:18082/19102"],
            capture_output=True, text=True, timeout=60, check=True).stdout
        for name, text in (("shipped", shipped), ("rendered", rendered)):
            with self.subTest(name):
                self.assertIn("replicas", backend_timeouts(text))
                self.assertEqual(problems(text, longest), [])

    def test_the_check_sees_a_proxy_that_gives_up_first(self):
        # (what, configuration, whether it is sound against a 30 s answer)
        head = "defaults\n    mode http\n    timeout connect 2s\n"
        cases = [
            ("35 s", head + "    timeout server 35s\nbackend b\n    server a 1.2.3.4:80\n", True),
            ("in minutes", head + "    timeout server 1m\nbackend b\n    server a 1.2.3.4:80\n",
             True),
            ("29 s", head + "    timeout server 29s\nbackend b\n    server a 1.2.3.4:80\n", False),
            ("exactly the deadline, in ms",
             head + "    timeout server 30000\nbackend b\n    server a 1.2.3.4:80\n", False),
            ("none", head + "backend b\n    server a 1.2.3.4:80\n", False),
            ("the backend's own, lower",
             head + "    timeout server 35s\nbackend b\n    timeout server 10s\n"
             "    server a 1.2.3.4:80\n", False),
            ("a maxconn with the queue at timeout connect",
             head + "    timeout server 35s\nbackend b\n    server a 1.2.3.4:80 maxconn 10\n",
             False),
            ("a maxconn with a long queue",
             head + "    timeout server 35s\n    timeout queue 35s\nbackend b\n"
             "    default-server maxconn 10\n    server a 1.2.3.4:80\n", True),
        ]
        for what, text, sound in cases:
            with self.subTest(what):
                self.assertEqual(problems(text, 30.0) == [], sound, problems(text, 30.0))


if __name__ == "__main__":
    unittest.main(verbosity=2)
