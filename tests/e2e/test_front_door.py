"""The listener under abuse from a local process: requests framed to crash the server, to
grow its memory or to use up its connections. Each attack is sent over a raw socket; the
server must answer (or close), stay within bounds and go on serving the page."""

import http.client
import json
import resource
import selectors
import socket
import threading
import time
import unittest

from harness import WAIT, ServerTest

UNREADABLE = "입력을 읽을 수 없습니다."
# A trailer field Beast cannot hold in its header fields (at most 65,533 bytes a value).
BIG_TRAILER = b"X-Big: " + b"a" * 65534 + b"\r\n"
FLOOD = 64 << 20  # bytes of trailer fields or chunk extension sent in one request
RSS_BOUND = 32 << 20  # the most the server's resident memory may grow by such a flood
IDLE_CONNECTIONS = 1100  # beyond the 1,015 that once used up the common 1,024 descriptors
CAP = 256  # the listener's default connection cap
# A trickled body: one byte every few seconds, its whole far beyond the 30 s body deadline
# while each byte comes well within it.
TRICKLE_BYTES = 20
TRICKLE_EVERY = 5.0  # seconds


def rss(pid):
    """The process's resident memory in bytes."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS for %d" % pid)


def chunked_head(s, method, path, host=None, extra=""):
    return ("%s %s HTTP/1.1\r\nHost: %s\r\nOrigin: %s\r\nContent-Type: application/json\r\n"
            "Transfer-Encoding: chunked\r\n%s\r\n"
            % (method, path, host or "127.0.0.1:%d" % s.port, s.origin(), extra)).encode()


def chunk(data):
    return b"%x\r\n%s\r\n" % (len(data), data)


class Reply:
    """One reply read from a raw connection, and whether the server then closed it."""

    def __init__(self, sock):
        res = http.client.HTTPResponse(sock)
        res.begin()
        self.status = res.status
        self.headers = dict(res.getheaders())
        raw = res.read()
        self.body = json.loads(raw) if raw.startswith(b"{") else raw.decode("utf-8", "replace")
        self.closed = _closed_by_server(sock)


def _closed_by_server(sock):
    """True when the server ends the connection (anything it still sends is dropped)."""
    try:
        while sock.recv(65536):
            pass
    except ConnectionResetError:
        pass
    except socket.timeout:
        return False
    return True


def send_all(sock, data):
    """Sends what the server takes; a server that cuts the connection is no error here."""
    try:
        sock.sendall(data)
        return True
    except (BrokenPipeError, ConnectionResetError):
        return False


class FrontDoor(ServerTest):

    def connect(self, s):
        sock = socket.create_connection(("127.0.0.1", s.port), timeout=WAIT)
        self.addCleanup(sock.close)
        return sock

    def assert_serving(self, s):
        self.assertIsNone(s.proc.poll(), "the server ended:\n" + s.errors())
        status, _, reply = s.request("GET", "/api/hello")
        self.assertEqual(status, 200, reply)

    def test_an_oversized_trailer_is_refused_and_the_server_goes_on(self):
        s = self.start()
        trailer = chunk(b"{}") + b"0\r\n" + BIG_TRAILER + b"\r\n"
        cases = [
            ("a GET whose handler reads no body",
             chunked_head(s, "GET", "/api/hello"), 200),
            ("a foreign Host refused before the body",
             chunked_head(s, "GET", "/api/hello", host="evil.example"), 403),
            ("a route that reads the body",
             chunked_head(s, "POST", "/api/pair"), 400),
        ]
        for name, head, status in cases:
            with self.subTest(name):
                sock = self.connect(s)
                send_all(sock, head + trailer)
                reply = Reply(sock)
                self.assertEqual(reply.status, status, reply.body)
                self.assertEqual(reply.headers.get("Connection"), "close")
                self.assertTrue(reply.closed)
                if status == 400:
                    self.assertEqual(reply.body, {"error": UNREADABLE})
                self.assert_serving(s)

    def test_trailer_and_extension_floods_stay_within_bounds(self):
        s = self.start()
        field = b"X-Flood: " + b"f" * 1000 + b"\r\n"
        floods = [
            ("trailer fields on a GET", chunked_head(s, "GET", "/api/hello") + b"0\r\n",
             field * 1024),
            ("one chunk extension on a body read", chunked_head(s, "POST", "/api/pair") + b"1;x=",
             b"e" * (1 << 20)),
        ]
        self.assert_serving(s)
        before = rss(s.proc.pid)
        for name, head, block in floods:
            with self.subTest(name):
                sock = self.connect(s)
                sent = len(head)
                if send_all(sock, head):
                    while sent < FLOOD and send_all(sock, block):
                        sent += len(block)
                sock.close()
                self.assert_serving(s)
                grown = rss(s.proc.pid) - before
                self.assertLess(grown, RSS_BOUND,
                                "the server grew by %d MB" % (grown >> 20))

    def test_many_idle_connections_do_not_lock_out_the_page(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard < IDLE_CONNECTIONS + 200:
            self.skipTest("the descriptor limit leaves no room for the connections")
        # The server starts with the soft limit many systems give a process.
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))
        try:
            s = self.start()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, IDLE_CONNECTIONS + 200), hard))
        self.addCleanup(resource.setrlimit, resource.RLIMIT_NOFILE, (soft, hard))
        admin = s.pair_admin()

        idle = []
        for _ in range(IDLE_CONNECTIONS):
            idle.append(self.connect(s))
        for _ in range(3):
            status, _, state = s.request("GET", "/api/state", cookie=admin)
            self.assertEqual(status, 200, state)

        # The server holds no more than its cap: it closed the connections idle longest.
        closed = 0
        with selectors.DefaultSelector() as sel:
            for sock in idle:
                sock.setblocking(False)
                sel.register(sock, selectors.EVENT_READ)
            end = time.monotonic() + WAIT
            while closed < IDLE_CONNECTIONS - CAP and time.monotonic() < end:
                for key, _ in sel.select(timeout=max(0.0, end - time.monotonic())):
                    try:
                        data = key.fileobj.recv(1)
                    except ConnectionResetError:
                        data = b""
                    if not data:
                        sel.unregister(key.fileobj)
                        closed += 1
        self.assertGreaterEqual(closed, IDLE_CONNECTIONS - CAP)
        for sock in idle:
            sock.close()
        self.assert_serving(s)

    def test_trickling_bodies_do_not_lock_out_the_page(self):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if soft < CAP + 200:
            self.skipTest("the descriptor limit leaves no room for the connections")
        s = self.start()
        head = ("POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\n"
                "Content-Type: application/json\r\nContent-Length: %d\r\n\r\n{"
                % (s.port, s.origin(), TRICKLE_BYTES)).encode()
        # Every place of the cap held by a body that comes one byte at a time.
        trickling = []
        for _ in range(CAP):
            sock = self.connect(s)
            send_all(sock, head)
            trickling.append(sock)
        stop = threading.Event()

        def trickle():
            for _ in range(TRICKLE_BYTES - 1):
                if stop.wait(TRICKLE_EVERY):
                    return
                for sock in trickling:
                    send_all(sock, b" ")
        trickler = threading.Thread(target=trickle)
        trickler.start()
        try:
            status, _, reply = s.request("GET", "/api/hello")
            self.assertEqual(status, 200, reply)
        finally:
            stop.set()
            trickler.join()
        self.assertIsNone(s.proc.poll(), "the server ended:\n" + s.errors())


if __name__ == "__main__":
    unittest.main()
