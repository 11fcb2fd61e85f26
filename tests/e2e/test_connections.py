"""Connection handling: keep-alive and closing. Requests the server cannot parse are refused in
test_malformed.py."""

import harness
from harness import DATA_BODY, NOT_FOUND_BODY, build_request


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


if __name__ == "__main__":
    harness.main()
