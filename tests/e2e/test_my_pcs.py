"""Two servers of one account at the fake account server, the fake relay between them: A
lists B, asks to open it and shows the match code that B shows beside the request; B allows
it; A's next open answers the window's address. A team made on A is ready, and after a sync
another member's PC on PyNaCl opens its envelope to the same key. A window's client that
reads a large answer slowly gets all of it.
"""

import http.client
import json
import os
import socket
import subprocess
import time
import urllib.parse

from harness import FAKE_CLAUDE, FAKES, WAIT, Server, wait_for
from test_account import AccountServerTest, sign_in_through_browser
from test_relay import Relay

TEAM_MEMBER = os.path.normpath(os.path.join(FAKES, "team_member.py"))


def window_cookie(url):
    """The window's cookie header value, from following its one-use launch address."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=WAIT)
    try:
        conn.request("GET", parts.path + "?" + parts.query)
        res = conn.getresponse()
        res.read()
        assert res.status == 302, res.status
        return res.getheader("Set-Cookie").split(";", 1)[0]
    finally:
        conn.close()


def read_slowly(port, target, cookie, piece, pause):
    """Everything the server at port sends for GET target until it closes the connection,
    read through a small receive buffer, waiting pause after each piece of bytes."""
    with socket.socket() as sock:
        # Set before connecting, so the window the client offers stays small and the server's
        # writes wait on this reader rather than filling the kernel's buffers.
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, piece)
        sock.settimeout(WAIT)
        sock.connect(("127.0.0.1", port))
        sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n"
                      "Connection: close\r\n\r\n" % (target, port, cookie)).encode())
        got = bytearray()
        while True:
            data = sock.recv(piece)
            if not data:
                return bytes(got)
            got += data
            time.sleep(pause * len(data) / piece)


def dechunk(body):
    """The body of a chunked transfer, or None when it ends before its last chunk."""
    out = bytearray()
    at = 0
    while True:
        line_end = body.find(b"\r\n", at)
        if line_end < 0:
            return None
        size = int(body[at:line_end].split(b";", 1)[0], 16)
        at = line_end + 2
        if size == 0:
            return bytes(out) if body[at:at + 2] == b"\r\n" else None
        if at + size + 2 > len(body):
            return None
        out += body[at:at + size]
        at += size + 2


class MyPCs(AccountServerTest):

    def setUp(self):
        super().setUp()
        self.relay = Relay()
        self.addCleanup(self.relay.close)

    def start_pc(self, name):
        data = os.path.join(self.tmp, name)
        os.makedirs(data)
        config = os.path.join(self.tmp, name + "-claude")
        s = Server(data, self.root, self.workspace,
                   extra_env={"BREVANT_COMPANY_URL": self.company,
                              "BREVANT_COMPANY_CA_FILE": self.ca,
                              "BREVANT_CLAUDE_PATH": FAKE_CLAUDE,
                              "CLAUDE_CONFIG_DIR": config,
                              "FAKE_CLAUDE_CONFIG_DIR": config,
                              "FAKE_CLAUDE_LOG": os.path.join(self.tmp, name + "-claude.log"),
                              "FAKE_CLAUDE_SCENARIO": os.path.join(FAKES, "claude-scenarios",
                                                                   "pc-message.json")})
        self.servers.append(s)
        s.ready_line()
        admin = s.pair_admin()
        # Signed in through the browser, as the user does.
        sign_in_through_browser(self, s, admin, self.ca)
        self.post(s, admin, "/api/relay", {"url": self.relay.url})

        def connected():
            _, _, state = s.request("GET", "/api/state", cookie=admin)
            return state["relay"] if state["relay"].get("connected") else None
        relay = wait_for("the relay link of " + name, connected)
        return s, admin, relay["host"]

    def my_pcs(self, s, admin, refresh=False):
        status, _, view = s.request("GET", "/api/my-pcs" + ("?refresh=1" if refresh else ""),
                                    cookie=admin)
        self.assertEqual(status, 200, "%s\n%s" % (view, s.errors()))
        return view

    def pair(self, a, a_admin, b, b_admin, b_host):
        """A asks B, B allows; B's id in A's list."""
        self.my_pcs(b, b_admin, refresh=True)  # B publishes its address
        listed = {pc["host"]: pc for pc in self.my_pcs(a, a_admin, refresh=True)["pcs"]}
        self.assertIn(b_host, listed)
        b_id = listed[b_host]["id"]

        self.post(a, a_admin, "/api/my-pcs/%s/open" % b_id, {})

        def waiting():
            for pc in self.my_pcs(a, a_admin)["pcs"]:
                opening = pc.get("opening", {})
                if pc["host"] == b_host and opening.get("state") == "waiting":
                    return opening
            return None
        opening = wait_for("A waiting for B", waiting)
        requests = self.my_pcs(b, b_admin)["requests"]
        self.assertEqual(len(requests), 1)
        self.assertEqual(requests[0]["code"], opening["code"])

        self.post(b, b_admin, "/api/pc-requests/%s" % requests[0]["id"], {"allow": True})

        def allowed():
            for pc in self.my_pcs(a, a_admin)["pcs"]:
                if pc["host"] == b_host and pc.get("opening", {}).get("state") == "allowed":
                    return pc
            return None
        wait_for("A allowed by B", allowed)
        return b_id

    def test_a_pc_allowed_once_opens_in_a_window(self):
        a, a_admin, a_host = self.start_pc("a")
        b, b_admin, b_host = self.start_pc("b")
        b_id = self.pair(a, a_admin, b, b_admin, b_host)
        self.assertTrue({pc["host"]: pc for pc in self.my_pcs(a, a_admin)["pcs"]}[a_host]["this"])
        window = self.post(a, a_admin, "/api/my-pcs/%s/open" % b_id, {})
        self.assertTrue(window["url"].startswith("http://127.0.0.1:"), window)
        self.assertEqual(set(window), {"url", "name"})

    def test_an_agent_hands_work_to_the_other_pc_and_gets_the_answer(self):
        a, a_admin, a_host = self.start_pc("a")
        b, b_admin, b_host = self.start_pc("b")
        self.pair(a, a_admin, b, b_admin, b_host)
        self.pair(b, b_admin, a, a_admin, a_host)
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder)
        made = self.post(a, a_admin, "/api/sessions", {"provider": "claude", "cwd": folder,
                                                        "title": "Release"}, want=201)
        cid = made["id"]
        self.post(a, a_admin, "/api/sessions/%s/messages" % cid,
                  {"text": "ask the other PC [[turn:send]]", "clientId": "c-1"})

        def conversations(s, admin):
            _, _, state = s.request("GET", "/api/state", cookie=admin)
            return state["sessions"]

        def on_b():
            for c in conversations(b, b_admin):
                if c.get("pcLinks", {}).get(a_host, {}).get("session") == cid:
                    return c
            return None
        there = wait_for("the message in a new conversation on B", on_b)
        self.assertEqual(there["cwd"], os.path.join(self.workspace, "project"))

        def answered():
            for c in conversations(a, a_admin):
                if c["id"] != cid:
                    continue
                for m in c.get("messages", []):
                    if m.get("role") == "user" and m.get("text", "").endswith("\n\nBuilt it"):
                        return c
            return None
        back = wait_for("B's answer in A's conversation", answered)
        self.assertEqual(back["pcLinks"][b_host]["session"], there["id"])

    def test_a_window_read_slowly_gets_the_whole_answer(self):
        a, a_admin, _ = self.start_pc("a")
        b, b_admin, b_host = self.start_pc("b")
        b_id = self.pair(a, a_admin, b, b_admin, b_host)
        # A picture's preview answers it whole as a data address inside JSON: about 8 MiB
        # whose length the answer does not declare.
        folder = os.path.join(self.workspace, "pictures")
        os.makedirs(folder)
        with open(os.path.join(folder, "big.png"), "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n" + os.urandom(6 * 1024 * 1024 - 8))
        cid = self.post(b, b_admin, "/api/sessions", {"provider": "claude", "cwd": folder},
                        want=201)["id"]
        target = "/api/sessions/%s/workspace/preview?path=big.png" % cid
        conn = http.client.HTTPConnection("127.0.0.1", b.port, timeout=WAIT)
        try:
            conn.request("GET", target, headers={"Cookie": "brevant_device=" + b_admin})
            res = conn.getresponse()
            direct = res.read()
        finally:
            conn.close()
        self.assertEqual(res.status, 200, direct[:200])
        self.assertGreater(len(direct), 8 * 1024 * 1024)

        window = self.post(a, a_admin, "/api/my-pcs/%s/open" % b_id, {})
        port = urllib.parse.urlsplit(window["url"]).port
        # 32 KiB, then 40 ms: at most 0.8 MB a second, so the read lasts ten seconds or more
        # and the tunnel waits on this reader for far longer than its stall allowance in all.
        got = read_slowly(port, target, window_cookie(window["url"]), 32768, 0.04)
        head, _, body = got.partition(b"\r\n\r\n")
        head = head.decode("latin-1")
        self.assertTrue(head.startswith("HTTP/1.1 200 "), head)
        self.assertIn("transfer-encoding: chunked", head.lower(), head)
        whole = dechunk(body)
        self.assertIsNotNone(whole, "the answer broke off after %d bytes\nA:\n%s\nB:\n%s"
                             % (len(body), a.errors(), b.errors()))
        self.assertEqual(len(whole), len(direct))
        self.assertTrue(whole == direct, "the window's answer differs from the PC's own")

    def test_a_team_member_opens_the_key_of_a_team_made_here(self):
        a, a_admin, _ = self.start_pc("a")
        self.post(a, a_admin, "/api/team", {"action": "create", "name": "우리 팀"})

        # The sync that the sign-in started may make the pass that lists it.
        def ready():
            _, _, state = a.request("GET", "/api/state", cookie=a_admin)
            teams = state["team"]["teams"]
            return teams[0] if teams and teams[0]["ready"] else None
        team = wait_for("the new team ready", ready)
        view = self.post(a, a_admin, "/api/team", {"action": "invite", "teamId": team["id"]})
        url = view["teams"][0]["invite"]["url"]
        member = subprocess.Popen(
            ["/usr/bin/python3", TEAM_MEMBER, "member", "--server", self.company, "--ca", self.ca,
             "--invite=" + url.rsplit("/", 1)[1]],
            stdout=subprocess.PIPE, text=True)
        self.addCleanup(member.wait)
        self.addCleanup(member.kill)
        joined = json.loads(member.stdout.readline())
        self.assertEqual(joined.get("joined"), team["id"], joined)
        self.post(a, a_admin, "/api/team", {"action": "sync"})
        opened = json.loads(member.stdout.readline())
        self.assertEqual(opened.get("team"), team["id"], opened)
        self.assertEqual(len(opened["key"]), 64)


if __name__ == "__main__":
    import unittest
    unittest.main()
