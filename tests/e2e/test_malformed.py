"""Requests the HTTP layer must refuse before routing: ambiguous body framing, broken header and
request-line syntax, and heads over the size limit.

Each refusal is a 4xx (or 501/505) answer with Connection: close, after which the server closes
the connection; the request never reaches the router, so it writes no request-log line. Body
framing matters most: a server that takes a body length its client (or a proxy in front of it)
reads differently treats the rest of the stream as further requests.
"""

import os
import socket
import struct
import threading
import time

import harness
from harness import LOG_LINE_RE, NOT_FOUND_BODY, START_LIMIT

# Seconds. A refusal on loopback comes in milliseconds, and the server closes at once after it.
ANSWER_TIMEOUT = 4.0
CLOSE_TIMEOUT = 2.0
KIB = 1024
MIB = 1024 * KIB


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


HOST = f"Host: {harness.HOST_HEADER}".encode()

# The limit the server starts with: a body taken by mistake leaves the limiter as it was, and still
# shows up as an answer from the handler, a request-log line and a "setting new rate limiter" line.
LIMIT_BODY = b'{"limit":%d}' % START_LIMIT
LIMIT_LEN = b"%d" % len(LIMIT_BODY)
LIMIT_LEN_HEX = b"%X" % len(LIMIT_BODY)
OTHER_LEN = b"%d" % (len(LIMIT_BODY) + 1)
SPLIT_LEN = (LIMIT_LEN[:1], LIMIT_LEN[1:])  # "12" as ("1", "2")


def head(request_line, *fields):
    return request_line + b"\r\n" + b"".join(f + b"\r\n" for f in fields) + b"\r\n"


def get_root(*fields, host=HOST):
    return head(b"GET / HTTP/1.1", *((host,) if host else ()), *fields)


def post_limit(*fields, body=LIMIT_BODY, version=b"HTTP/1.1"):
    return head(b"POST /limit " + version, HOST, *fields) + body


def chunked_post(chunked_body, *fields):
    return post_limit(b"Transfer-Encoding: chunked", *fields, body=chunked_body)


def chunk(size_line, data=LIMIT_BODY, after=b"\r\n0\r\n\r\n"):
    return size_line + data + after


CHUNKED_BODY = chunk(LIMIT_LEN_HEX + b"\r\n")

# name, bytes sent on a new connection, statuses that are right, why the request is refused.
MALFORMED = [
    # What is no HTTP/1.x request at all.
    ("garbage line", b"GARBAGE\r\n\r\n", {400}, "no method, target and version"),
    ("TLS ClientHello", tls_client_hello(), {400}, "a TLS client on the plain-text port"),
    ("HTTP/1.1 without Host", head(b"GET /data HTTP/1.1"), {400}, "HTTP/1.1 requires Host"),
    ("HTTP/2.0", head(b"GET / HTTP/2.0", HOST), {505}, "a well-formed version not served here"),
    # Content-Length is 1*DIGIT and nothing else. Each of the first four is a number to strtol()
    # or to Python's int(): a reader that takes it frames the body unlike one that refuses it.
    ("Content-Length with a plus sign", post_limit(b"Content-Length: +" + LIMIT_LEN), {400},
     "a sign is no digit"),
    ("Content-Length negative", post_limit(b"Content-Length: -" + LIMIT_LEN), {400},
     "a length below zero"),
    ("Content-Length in hex", post_limit(b"Content-Length: 0x" + LIMIT_LEN_HEX), {400},
     "lengths are decimal"),
    ("Content-Length with an underscore", post_limit(b"Content-Length: %s_%s" % SPLIT_LEN), {400},
     "a digit separator is no digit"),
    ("Content-Length with a space inside", post_limit(b"Content-Length: %s %s" % SPLIT_LEN), {400},
     "one value, not two words"),
    ("two differing Content-Length fields",
     post_limit(b"Content-Length: " + LIMIT_LEN, b"Content-Length: " + OTHER_LEN), {400},
     "no telling which length the sender meant"),
    ("Content-Length list of differing values",
     post_limit(b"Content-Length: %s, %s" % (LIMIT_LEN, OTHER_LEN)), {400},
     "same as two differing fields"),
    # Transfer-Encoding: only chunked is decoded here, it must come last and only once, and it
    # rules out Content-Length.
    ("chunked, then Content-Length",
     chunked_post(CHUNKED_BODY, b"Content-Length: " + LIMIT_LEN), {400},
     "two framings for one body: the classic request-smuggling pair"),
    ("Content-Length, then chunked",
     post_limit(b"Content-Length: " + LIMIT_LEN, b"Transfer-Encoding: chunked",
                body=CHUNKED_BODY), {400},
     "the same pair in the other order"),
    ("Transfer-Encoding gzip alone", post_limit(b"Transfer-Encoding: gzip"), {400},
     "chunked is not the final coding, so the body length cannot be known"),
    ("Transfer-Encoding chunked, gzip",
     post_limit(b"Transfer-Encoding: chunked, gzip", body=CHUNKED_BODY), {400},
     "chunked is not the final coding"),
    ("Transfer-Encoding gzip, chunked",
     post_limit(b"Transfer-Encoding: gzip, chunked", body=CHUNKED_BODY), {501},
     "chunked is last, but gzip is a coding the server does not implement"),
    ("Transfer-Encoding chunked, chunked",
     post_limit(b"Transfer-Encoding: chunked, chunked", body=CHUNKED_BODY), {400},
     "chunked applied twice; the last coding is chunked, but not once"),
    ("Transfer-Encoding chunked with a parameter",
     post_limit(b"Transfer-Encoding: chunked;q=1", body=CHUNKED_BODY), {400},
     "the parser reads it as chunked, stopping at the ';'; a list it cannot read is refused"),
    ("Transfer-Encoding chunked, quoted",
     post_limit(b'Transfer-Encoding: "chunked"', body=CHUNKED_BODY), {400},
     "a quoted string is not a coding"),
    ("Transfer-Encoding chunked and a word",
     post_limit(b"Transfer-Encoding: chunked gzip", body=CHUNKED_BODY), {400},
     "a space inside the list where a comma belongs"),
    ("two Transfer-Encoding: chunked fields",
     chunked_post(CHUNKED_BODY, b"Transfer-Encoding: chunked"), {400},
     "chunked applied twice, in separate fields"),
    ("Transfer-Encoding gzip with Content-Length",
     post_limit(b"Transfer-Encoding: gzip", b"Content-Length: " + LIMIT_LEN), {400},
     "Transfer-Encoding and Content-Length together, whatever the coding"),
    ("HTTP/1.0 with Transfer-Encoding chunked",
     post_limit(b"Transfer-Encoding: chunked", body=CHUNKED_BODY, version=b"HTTP/1.0"), {400},
     "HTTP/1.0 has no transfer codings: its framing is faulty"),
    # Chunk sizes: 1*HEXDIG that fits the size type.
    ("chunk size with a plus sign", chunked_post(chunk(b"+" + LIMIT_LEN_HEX + b"\r\n")), {400},
     "a sign is no hex digit"),
    ("chunk size negative", chunked_post(chunk(b"-" + LIMIT_LEN_HEX + b"\r\n")), {400},
     "a size below zero"),
    ("chunk size with 0x", chunked_post(chunk(b"0x" + LIMIT_LEN_HEX + b"\r\n")), {400},
     "a parser that stops at the x reads a last chunk of 0 bytes"),
    ("chunk size of 17 hex digits", chunked_post(chunk(b"FFFFFFFFFFFFFFFFF\r\n")), {400},
     "more than 64 bits"),
    ("chunk size that wraps to the body's size in 64 bits",
     chunked_post(chunk(b"1" + b"0" * 15 + LIMIT_LEN_HEX + b"\r\n")), {400},
     "a size that overflows into a plausible one frames the body as the sender did not"),
    # Chunk lines end in CRLF.
    ("chunk-size line ends in a bare LF", chunked_post(chunk(LIMIT_LEN_HEX + b"\n")), {400},
     "LF alone ends no chunk line"),
    ("chunk data followed by a bare LF",
     chunked_post(chunk(LIMIT_LEN_HEX + b"\r\n", after=b"\n0\r\n\r\n")), {400},
     "chunk data is followed by CRLF"),
    ("last-chunk line ends in a bare LF",
     chunked_post(chunk(LIMIT_LEN_HEX + b"\r\n", after=b"\r\n0\n\r\n")), {400},
     "LF alone ends no chunk line"),
    ("chunked body ends in a bare LF",
     chunked_post(chunk(LIMIT_LEN_HEX + b"\r\n", after=b"\r\n0\r\n\n")), {400},
     "the empty line after the last chunk is CRLF"),
    # Field names are tokens, and the colon follows the name at once.
    ("NUL in a field name", get_root(b"X-Na\x00me: 1"), {400}, "NUL is no token character"),
    ("CR in a field name", get_root(b"X-Na\rme: 1"), {400}, "CR is no token character"),
    ("byte 0xE9 in a field name", get_root(b"X-Na\xe9me: 1"), {400}, "only ASCII in tokens"),
    ("space before the colon", get_root(host=HOST.replace(b":", b" :", 1)), {400},
     "a proxy may read another field name than the server"),
    ("whitespace before the first field", head(b"GET / HTTP/1.1", b" X-Lead: 1", HOST), {400},
     "a line starting with whitespace, with no field before it to continue"),
    ("obs-fold inside Host", get_root(b" other.example"), {400},
     "folded or not, a Host value with spaces in it names no host"),
    ("obs-fold with a space", get_root(b"X-Folded: first", b" second"), {400},
     "line folding is obsolete; recipients differ in how they join the lines"),
    ("obs-fold with a tab", get_root(b"X-Folded: first", b"\tsecond"), {400},
     "the same with a tab"),
    # Field values hold no control characters but HTAB.
    ("NUL in a field value", get_root(b"X-Value: a\x00b"), {400}, "NUL in a value"),
    ("bare CR in a field value", get_root(b"X-Value: a\rb: c"), {400},
     "some parsers take a bare CR for the end of the line"),
    # The request line is method SP target SP HTTP-version CRLF.
    ("two spaces after the method", head(b"GET  / HTTP/1.1", HOST), {400},
     "an empty target"),
    ("request line without a version", head(b"GET /", HOST), {400},
     "HTTP/0.9 is not served"),
    ("lower-case http/1.1", head(b"GET / http/1.1", HOST), {400},
     "the protocol name is case-sensitive; this names no version at all"),
    ("request line ends in a bare LF", b"GET / HTTP/1.1\n" + HOST + b"\r\n\r\n", {400},
     "LF alone ends no request line; the version itself is fine"),
    # A head whose every line ends in a bare LF or a bare CR never shows the CRLF CRLF that ends
    # a head: it must be refused when it comes, not left to the 30 s read deadline.
    ("head of bare LF line ends", b"GET / HTTP/1.1\n" + HOST + b"\n\n", {400},
     "LF alone ends no line; the head's end never comes"),
    ("head of bare CR line ends", b"GET / HTTP/1.1\r" + HOST + b"\r\r", {400},
     "CR alone ends no line either"),
    ("target of 2 MiB", head(b"GET /" + b"a" * (2 * MIB) + b" HTTP/1.1", HOST),
     {400, 414, 431}, "a request line over the 1 MiB head limit"),
    # The head (request line and fields) is limited to 1 MiB.
    ("head of 1.25 MiB in 1 KiB fields",
     get_root(*(b"X-Pad-%04d: %s" % (i, b"p" * 1000) for i in range(1280))), {431},
     "many fields over the limit together"),
    ("one field value of 1.25 MiB", get_root(b"Cookie: " + b"c" * (1280 * KIB)), {431},
     "one field over the limit alone"),
    # An HTTP/0.9 client sends its request line only and waits: answered at once, not at the end
    # of the 30 s read deadline.
    ("HTTP/0.9 request line alone", b"GET /data\r\n", {400}, "no version: never a request"),
    # The body is limited to 1 MiB, and its chunks' extensions count against it: two chunks of one
    # byte with 600 KiB of extensions each.
    ("chunk extensions of 1.2 MiB",
     chunked_post(2 * (b"1;e=" + b"x" * (600 * KIB) + b"\r\n{\r\n") + b"0\r\n\r\n"), {413},
     "chunk extensions over the body limit"),
]


def send_quietly(conn, data):
    """Sends data; the server may close before taking it all, which is no failure of the client."""
    try:
        conn.send(data)
    except OSError:
        pass


def exchange(data):
    """Sends data on a new connection and reads one answer.

    Returns (response or None, description of what happened after it). Sending runs in its own
    thread so that an answer to a large request is read while the rest is still being refused.
    """
    with harness.Connection(timeout=ANSWER_TIMEOUT) as conn:
        sender = threading.Thread(target=send_quietly, args=(conn, data), daemon=True)
        sender.start()
        try:
            resp = conn.read_response()
        except EOFError as e:
            return None, f"connection closed without an answer ({e})"
        except socket.timeout:
            return None, f"no answer within {ANSWER_TIMEOUT} s"
        finally:
            sender.join(ANSWER_TIMEOUT)
        if conn.closed_by_peer(timeout=CLOSE_TIMEOUT):
            return resp, "then closed"
        if conn.buf:
            return resp, f"then more bytes: {conn.buf[:200]!r}"
        return resp, f"connection still open after {CLOSE_TIMEOUT} s"


def is_log_line_of(line, peer):
    m = LOG_LINE_RE.match(line)
    return bool(m) and m.group("peer") == peer


def shorten(data, limit=160):
    return repr(data) if len(data) <= limit else f"{data[:limit]!r}... ({len(data)} bytes)"


class MalformedRequestsTest(harness.SharedServerTestCase):
    def stdout_since(self, offset):
        return self.server.stdout_bytes()[offset:].decode("utf-8", "replace").splitlines()

    def fetch_root_and_new_lines(self, offset):
        """GET / on a new connection; its answer and every stdout line written since offset.

        The request-log line of this GET is waited for, and a little longer, so that a line
        written for the request before it shows up too.
        """
        resp, port = harness.fetch("GET", "/")
        peer = f"127.0.0.1:{port}"

        self.server.wait_for(
            lambda: any(is_log_line_of(line, peer) for line in self.stdout_since(offset)),
            timeout=5.0,
        )
        time.sleep(0.1)
        return resp, peer, self.stdout_since(offset)

    def test_malformed_requests_are_refused_before_routing(self):
        for name, data, statuses, reason in MALFORMED:
            with self.subTest(name):
                offset = len(self.server.stdout_bytes())
                resp, after = exchange(data)
                follow_up, peer, lines = self.fetch_root_and_new_lines(offset)

                problems = []
                if resp is None:
                    problems.append(after)
                else:
                    if resp.status not in statuses:
                        problems.append(f"status {resp.status}, want one of {sorted(statuses)}")
                    if "close" not in resp.header_tokens("Connection"):
                        problems.append("no Connection: close")
                    if after != "then closed":
                        problems.append(after)
                own = [line for line in lines if is_log_line_of(line, peer)]
                others = [line for line in lines if not is_log_line_of(line, peer)]
                if others:
                    problems.append(f"stdout lines for the refused request: {others}")
                if (follow_up.status, follow_up.body) != (404, NOT_FOUND_BODY):
                    problems.append(f"GET / afterwards answered {follow_up!r}")
                if len(own) != 1:
                    problems.append(f"GET / afterwards logged {len(own)} lines")
                self.assertFalse(
                    problems,
                    f"{reason}\nsent {shorten(data)}\nanswer {resp!r}, {after}\n"
                    f"{self.server.describe(limit=1500)}",
                )

    def test_head_under_the_limit_is_served(self):
        # The limit refuses heads over 1 MiB, not large ones in general: 900 KiB still routes.
        offset = len(self.server.stdout_bytes())
        pad = [(f"X-Pad-{i:03d}", "p" * 1000) for i in range(900)]
        resp, port = harness.fetch("GET", "/", headers=pad)
        self.assertEqual((resp.status, resp.body), (404, NOT_FOUND_BODY), resp)
        peer = f"127.0.0.1:{port}"
        self.assertTrue(
            self.server.wait_for(
                lambda: any(is_log_line_of(line, peer) for line in self.stdout_since(offset))
            ),
            f"no request-log line for {peer}\n{self.server.describe(limit=1500)}",
        )


if __name__ == "__main__":
    harness.main()
