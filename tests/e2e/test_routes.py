"""What the service answers on each route, and the stdout lines it writes for it."""

import datetime
import email.utils
import socket

import harness
from harness import DATA_BODY, DATA_CONTENT_TYPE, NOT_FOUND_BODY

V4 = ("127.0.0.1", socket.AF_INET, harness.HOST_HEADER, "127.0.0.1")
V6 = ("::1", socket.AF_INET6, f"[::1]:{harness.PORT}", "[::1]")

# via (address, family, Host header, peer host in the log), method, target, status, body,
# Content-Type (None: not checked).
ROUTES = [
    (V4, "GET", "/data", 200, DATA_BODY, DATA_CONTENT_TYPE),
    (V4, "GET", "/data/", 200, DATA_BODY, DATA_CONTENT_TYPE),
    (V4, "GET", "/data?n=7", 200, DATA_BODY, DATA_CONTENT_TYPE),
    (V6, "GET", "/data", 200, DATA_BODY, DATA_CONTENT_TYPE),
    (V4, "GET", "/", 404, NOT_FOUND_BODY, None),
    (V4, "GET", "/limit", 405, b"", None),
    (V4, "POST", "/data", 405, b"", None),
    (V4, "FOO", "/data", 405, b"", None),
]


class RoutesTest(harness.SharedServerTestCase):
    def test_banner_is_the_first_stdout_line(self):
        self.assertTrue(
            self.server.wait_for(lambda: len(self.server.stdout_lines()) >= 1),
            f"no banner on stdout while the server runs\n{self.server.describe()}",
        )
        self.assertEqual(self.server.stdout_lines()[0], harness.BANNER)

    def test_routes_answer_and_log_one_line_each(self):
        for via, method, target, status, body, content_type in ROUTES:
            address, family, host, peer_host = via
            with self.subTest(address=address, method=method, target=target):
                if family == socket.AF_INET6 and not harness.ipv6_available():
                    self.skipTest("no IPv6 loopback on this machine")
                before = len(self.server.log_entries())
                resp, port = harness.fetch(method, target, address, family, host=host)

                self.assertEqual(resp.status, status, resp)
                # The body is read by its Content-Length: comparing it with the expected body
                # checks the length too.
                self.assertEqual(resp.body, body)
                if content_type is not None:
                    self.assertEqual(resp.header("Content-Type"), content_type)
                self.assertRecentHttpDate(resp.header("Date"))

                peer = f"{peer_host}:{port}"
                entries = self.new_log_entries(before, lambda e: e.peer == peer)
                self.assertEqual(len(entries), 1, entries)
                entry = entries[0]
                self.assertEqual(
                    (entry.method, entry.host, entry.uri, entry.proto, entry.status, entry.bytes),
                    (method, host, target, "HTTP/1.1", status, len(resp.body)),
                    entry,
                )
                self.assertLocalTimestamp(entry.time)
                # One GET /data on an idle server takes its random delay, below half a second;
                # the bound leaves room for a loaded machine.
                self.assertLess(entry.duration, harness.DATA_DELAY_MAX + 2.0, entry)

    def test_stdout_has_no_colour_codes_when_not_a_terminal(self):
        before = len(self.server.log_entries())
        _, port = harness.fetch("GET", "/data")
        self.new_log_entries(before, lambda e: e.peer == f"127.0.0.1:{port}")
        self.assertNotIn(b"\x1b", self.server.stdout_bytes())

    def assertRecentHttpDate(self, value):
        self.assertIsNotNone(value, "no Date header")
        self.assertRegex(value, r"^[A-Z][a-z]{2}, \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT$")
        sent = email.utils.parsedate_to_datetime(value)
        now = datetime.datetime.now(datetime.timezone.utc)
        self.assertLess(abs((sent - now).total_seconds()), 10, f"Date {value} is not now in GMT")


if __name__ == "__main__":
    harness.main()
