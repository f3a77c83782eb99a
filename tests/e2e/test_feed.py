"""The state feed on /ws, read by a real websocket client as the page reads it."""

import json
import math
import os
import socket
import unittest

from harness import Refused, ServerTest, WebSocket


def kernel_limit(path, index):
    with open(path) as f:
        return int(f.read().split()[index])


def in_kernel(sock):
    """The bytes the kernel holds on the loopback connection of the client socket sock: what
    the server wrote that the client has not read, from the server's send queue and the
    client's receive queue in /proc/net/tcp."""
    client = sock.getsockname()[1]
    server = sock.getpeername()[1]
    held = 0
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            fields = line.split()
            local = int(fields[1].split(":")[1], 16)
            remote = int(fields[2].split(":")[1], 16)
            tx, rx = (int(n, 16) for n in fields[4].split(":"))
            if (local, remote) == (server, client):
                held += tx
            elif (local, remote) == (client, server):
                held += rx
    return held


class Feed(ServerTest):

    def test_the_state_comes_first_and_a_change_follows_as_a_delta(self):
        s = self.start()
        admin = s.pair_admin()
        feed = s.feed(admin)
        first = feed.document()
        self.assertEqual(first["type"], "state")
        self.assertEqual(first["sessions"], [])
        self.assertEqual(first["preferences"]["keepAwake"], True)

        status, _, _ = s.request("POST", "/api/preferences", {"keepAwake": False}, cookie=admin)
        self.assertEqual(status, 200)
        delta = feed.document()
        self.assertEqual(delta["type"], "delta")
        self.assertEqual(delta["version"], first["version"] + 1)
        # A change published just before (the pairing's, for one) may come first.
        while delta["preferences"]["keepAwake"] is not False:
            delta = feed.document()
            self.assertEqual(delta["type"], "delta")
        self.assertEqual(delta["order"], [])
        self.assertEqual(delta["sessions"], [])
        self.assertEqual(delta["preferences"]["keepAwake"], False)
        self.assertIn("desktopPermission", delta)

        # A page message the server cannot take is answered to that page.
        feed.send_text("[1, 2]")
        self.assertEqual(feed.document()["type"], "error")
        feed.close()

    def test_a_page_asking_for_the_list_first_gets_messages_when_it_asks(self):
        s = self.start_claude()
        admin = s.pair_admin()
        model = s.model(admin)
        self.addCleanup(model.close)
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder, exist_ok=True)
        cid = self.post(s, admin, "/api/sessions", {"provider": "claude", "cwd": folder,
                                                     "title": "Work"}, want=201)["id"]
        self.say(s, admin, model, cid, "one", "c-1")

        # A page that does not ask gets the whole state, as the state route gives it.
        plain = s.feed(admin)
        self.addCleanup(plain.close)
        listed = s.feed(admin, path="/ws?list=1")
        self.addCleanup(listed.close)
        whole = plain.document()
        first = listed.document()
        self.assertNotIn("listFirst", whole)
        self.assertEqual([m["text"] for m in whole["sessions"][0]["messages"]][-1], "echo: one")
        self.assertIs(first["listFirst"], True)
        self.assertEqual(first["sessions"][0]["id"], cid)
        self.assertNotIn("messages", first["sessions"][0])
        for key in ("title", "provider", "cwd", "createdAt"):
            self.assertEqual(first["sessions"][0][key], whole["sessions"][0][key], key)

        # Asked, the messages come to that page alone; the other takes no answer and only
        # the same deltas.
        ask = json.dumps({"type": "messages", "id": cid})
        plain.send_text(ask)
        listed.send_text(ask)
        answer = listed.document()
        while answer["type"] == "delta":
            answer = listed.document()
        self.assertEqual(answer["type"], "messages")
        self.assertEqual([m["id"] for m in answer["messages"]],
                         [m["id"] for m in whole["sessions"][0]["messages"]])
        status, _, _ = s.request("POST", "/api/preferences", {"keepAwake": False}, cookie=admin)
        self.assertEqual(status, 200)
        for feed in (plain, listed):
            while True:
                got = feed.recv()
                self.assertEqual(got[0], "text")
                doc = json.loads(got[1])
                self.assertEqual(doc["type"], "delta")
                if doc["preferences"]["keepAwake"] is False:
                    break
            feed.last = got[1]
        self.assertEqual(plain.last, listed.last)

    def test_only_the_servers_own_paired_page_may_open_it(self):
        s = self.start()
        admin = s.pair_admin()
        for case, kw in [("no device", {"cookie": None}),
                         ("another site", {"cookie": admin, "origin": "http://evil.example"})]:
            with self.subTest(case):
                kw.setdefault("origin", s.origin())
                with self.assertRaises(Refused) as refused:
                    WebSocket(s.port, **kw)
                self.assertEqual((refused.exception.status, refused.exception.body),
                                 (403, "Forbidden\n"))

    def test_a_page_that_never_reads_is_closed_with_1013_after_its_queued_documents(self):
        # Every document carries the sections, so each is large and the queue limit of
        # 2,000,000 bytes is passed after a few publications.
        text_size = 1_500_000
        os.makedirs(self.data_dir)
        with open(os.path.join(self.data_dir, "state.json"), "w") as f:
            json.dump({"version": 1, "sessions": [], "devices": [],
                       "sections": [{"id": "s", "name": "x" * text_size}]}, f)
        # A closed page's writer has a few seconds to hand out what was queued before the
        # close, then the connection is cut. The drain below is a long string of round trips
        # through a small window, which a loaded machine can stretch past any few seconds;
        # what this test checks is what arrives before the close, so the grace is long here.
        s = self.start(extra_env={"BREVANT_FEED_FLUSH_GRACE_MS": "600000"})
        admin = s.pair_admin()

        receive_buffer = 65536
        stalled = s.feed(admin, receive_buffer=receive_buffer)
        watcher = s.feed(admin)
        self.assertEqual(watcher.document()["type"], "state")

        # Publications until the queue is past its limit, and one more, which closes the
        # page. At most enough to fill the kernel's buffers between the server and the
        # stalled page (at most the largest send buffer plus the small receive buffer),
        # the text its writer holds, and the queue past its limit; fewer when the kernel
        # shows the queue full sooner, since the closed page's writer has only a few
        # seconds to hand out what was queued before the close.
        in_flight = kernel_limit("/proc/sys/net/ipv4/tcp_wmem", 2) + 2 * receive_buffer
        most = math.ceil(in_flight / text_size) + 6
        written = 0  # the stalled page's documents, its first state left out
        publications = 0
        queue_full = False
        while publications < most:
            status, _, _ = s.request("POST", "/api/preferences",
                                     {"keepAwake": publications % 2 == 0}, cookie=admin)
            self.assertEqual(status, 200)
            publications += 1
            message = watcher.recv()
            self.assertEqual(message[0], "text")
            self.assertEqual(json.loads(message[1])["type"], "delta")
            if queue_full:
                break
            # Every page gets the same text. What the kernel does not hold is queued or
            # held by the writer (at most one text); past the limit the next one closes.
            written += len(message[1].encode())
            queue_full = written - in_kernel(stalled.sock) - text_size > 2_000_000 + 100_000

        # The page is closed now, and its writer hands out what was queued before the
        # close. The small receive buffer made the page stall; the page now takes as much
        # as the system allows, and reads before it parses anything.
        stalled.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF,
                                kernel_limit("/proc/sys/net/core/rmem_max", 0))
        texts = []
        while True:
            message = stalled.recv()
            if message[0] == "close":
                break
            texts.append(message[1])
        self.assertEqual(message, ("close", 1013, ""))
        got = [json.loads(text) for text in texts]
        self.assertEqual(got[0]["type"], "state")
        versions = [d["version"] for d in got[1:]]
        self.assertTrue(versions and all(d["type"] == "delta" for d in got[1:]))
        self.assertEqual(versions, list(range(got[0]["version"] + 1, versions[-1] + 1)),
                         "the queued documents arrive whole and in order before the close")
        self.assertLess(len(got), publications + 1, "the documents after the close are dropped")

        # The other page goes on.
        status, _, _ = s.request("POST", "/api/preferences", {"planFirst": "off"}, cookie=admin)
        self.assertEqual(status, 200)
        while watcher.document()["preferences"]["planFirst"] != "off":
            pass
        stalled.close()
        watcher.close()

    def test_revoking_or_replacing_a_device_closes_its_feeds_with_1008(self):
        s = self.start()
        admin = s.pair_admin()
        admin_feed = s.feed(admin)
        self.assertEqual(admin_feed.document()["type"], "state")

        # A phone pairs again with a new code: its old record and feed are replaced.
        phone = s.pair_phone(admin)
        old_feed = s.feed(phone)
        self.assertEqual(old_feed.document()["type"], "state")
        phone = s.pair_phone(admin, cookie=phone)
        self.assertEqual(old_feed.closing(), ("close", 1008, "Device replaced"))

        # The admin revokes the phone: both of its open pages close.
        pages = [s.feed(phone), s.feed(phone)]
        for page in pages:
            self.assertEqual(page.document()["type"], "state")
        status, _, reply = s.request("DELETE", "/api/devices/" + s.device_id(phone),
                                     cookie=admin)
        self.assertEqual((status, reply), (200, {"ok": True}))
        for page in pages:
            self.assertEqual(page.closing(), ("close", 1008, "Device revoked"))

        # The admin's own page stays open and keeps receiving.
        status, _, _ = s.request("POST", "/api/preferences", {"planFirst": "big"}, cookie=admin)
        self.assertEqual(status, 200)
        while True:
            doc = admin_feed.document()
            if doc["preferences"]["planFirst"] == "big":
                break
        for feed in [admin_feed, old_feed, *pages]:
            feed.close()


if __name__ == "__main__":
    unittest.main()
