"""Connection handling: keep-alive, closing, and requests the server cannot parse."""

import os
import struct

import harness
from harness import DATA_BODY, NOT_FOUND_BODY, build_request


def tls_client_hello():
    """A TLS 1.2 ClientHello record, as a client would send to an HTTPS port."""
    suites = bytes.fromhex("c02fc030c02bc02c009c009d")
    hello = (
        b"\x03\x03"  # client version TLS 1.2
        + os.urandom(32)  # random
        + b"\x00"  # no session id
        + struct.pack("!H", len(suites))
        + suites
        + b"\x01\x00"  # compression: null only
        + b"\x00\x00"  # no extensions
    )
    handshake = b"\x01" + struct.pack("!I", len(hello))[1:] + hello
    return b"\x16\x03\x01" + struct.pack("!H", len(handshake)) + handshake


HOST = f"Host: {harness.HOST_HEADER}\r\n".encode()

# name, bytes sent on a new connection, status of the answer.
UNPARSABLE = [
    ("garbage line", b"GARBAGE\r\n\r\n", 400),
    ("request line without version", b"GET /data\r\n" + HOST + b"\r\n", 400),
    ("HTTP/1.1 without Host", b"GET /data HTTP/1.1\r\n\r\n", 400),
    ("TLS ClientHello", tls_client_hello(), 400),
    ("HTTP/2.0", b"GET / HTTP/2.0\r\n" + HOST + b"\r\n", 505),
]


class ConnectionsTest(harness.SharedServerTestCase):
    def test_two_requests_on_one_connection(self):
        for pipelined in (False, True):
            with self.subTest(pipelined=pipelined), harness.Connection() as conn:
                before = len(self.server.log_entries())
                first, second = build_request("GET", "/data"), build_request("GET", "/")
                if pipelined:
                    conn.send(first + second)
                    responses = [conn.read_response(), conn.read_response()]
                else:
                    conn.send(first)
                    responses = [conn.read_response()]
                    conn.send(second)
                    responses.append(conn.read_response())

                self.assertEqual(
                    [(r.status, r.body) for r in responses],
                    [(200, DATA_BODY), (404, NOT_FOUND_BODY)],
                    responses,
                )
                self.assertFalse(conn.closed_by_peer(timeout=0.5), "keep-alive connection closed")
                peer = f"127.0.0.1:{conn.local_port}"
                entries = self.new_log_entries(
                    before, lambda e: e.peer == peer and e.uri == "/"
                )
                self.assertEqual(
                    sorted((e.peer, e.uri, e.status) for e in entries),
                    [(peer, "/", 404), (peer, "/data", 200)],
                )

    def test_server_closes_after_answering(self):
        cases = [
            ("Connection: close", "HTTP/1.1", [("Connection", "close")]),
            ("HTTP/1.0", "HTTP/1.0", []),
        ]
        for name, version, headers in cases:
            with self.subTest(name), harness.Connection() as conn:
                before = len(self.server.log_entries())
                conn.request("GET", "/data", version=version, headers=headers)
                resp = conn.read_response()

                self.assertEqual((resp.status, resp.body), (200, DATA_BODY), resp)
                self.assertTrue(conn.closed_by_peer(), "connection left open")
                peer = f"127.0.0.1:{conn.local_port}"
                entries = self.new_log_entries(before, lambda e: e.peer == peer)
                self.assertEqual([(e.proto, e.status) for e in entries], [(version, 200)])

    def test_unparsable_requests_are_refused_without_a_log_line(self):
        for name, data, status in UNPARSABLE:
            with self.subTest(name):
                before = len(self.server.log_entries())
                with harness.Connection() as conn:
                    conn.send(data)
                    resp = conn.read_response()
                    self.assertEqual(resp.status, status, resp)
                    if status == 400:
                        self.assertIn("close", resp.header_tokens("Connection"), resp)
                    self.assertTrue(conn.closed_by_peer(), "connection left open")

                # The server still answers, and the line for this request is the only new one.
                resp, port = harness.fetch("GET", "/")
                self.assertEqual(resp.status, 404)
                peer = f"127.0.0.1:{port}"
                entries = self.new_log_entries(before, lambda e: e.peer == peer)
                self.assertEqual([e.peer for e in entries], [peer], entries)


if __name__ == "__main__":
    harness.main()
