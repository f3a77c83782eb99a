"""The host link from end to end: POST /api/relay points the server at the fake relay, the
relay view shows it connected with this PC's host id and tunnel key (in /api/state and the
feed), a caller through the relay (tunnel-probe, on the tunnel library's client) reaches
/api/hello, pairs a phone with a code and reads /api/state, follows the state feed until
its device is removed, sends a 5 MiB attachment up and reads it back, and a restart keeps
the host id and the saved settings.
"""

import hashlib
import json
import os
import queue
import subprocess
import threading

from harness import FAKES, ServerTest, WAIT, wait_for

FAKE_RELAY = os.path.normpath(os.path.join(FAKES, "fake-relay"))
PROBE = os.environ.get("BREVANT_TUNNEL_PROBE", "")


class Relay:
    def __init__(self):
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_RELAY], stdout=subprocess.PIPE,
                                     text=True)
        line = self.proc.stdout.readline()
        assert line.startswith("port "), line
        self.url = "http://127.0.0.1:" + line.split()[1]

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()


class RelayTest(ServerTest):
    def setUp(self):
        super().setUp()
        if not PROBE:
            self.skipTest("BREVANT_TUNNEL_PROBE is not set")
        self.relay = Relay()
        self.addCleanup(self.relay.close)

    def probe(self, view, method, path, token="", body=None, body_file=None):
        args = [PROBE, self.relay.url, view["host"], view["key"], method, path, token]
        if body is not None:
            args.append(json.dumps(body))
        if body_file is not None:
            args.append("@" + body_file)
        out = subprocess.run(args, capture_output=True, text=True, timeout=3 * WAIT)
        self.assertEqual(out.returncode, 0, out.stderr)
        return json.loads(out.stdout)

    def probe_socket(self, view, path, token):
        """The probe reading a socket through the relay, and a queue of the JSON lines it
        prints."""
        proc = subprocess.Popen([PROBE, self.relay.url, view["host"], view["key"], "SOCKET",
                                 path, token], stdout=subprocess.PIPE, text=True)
        self.addCleanup(proc.wait)
        self.addCleanup(proc.kill)
        lines = queue.Queue()

        def pump():
            with proc.stdout:
                for line in proc.stdout:
                    lines.put(json.loads(line))
            lines.put(None)
        threading.Thread(target=pump, daemon=True).start()
        return lines

    def connected_view(self, s, cookie):
        def check():
            status, _, state = s.request("GET", "/api/state", cookie=cookie)
            relay = state.get("relay", {}) if status == 200 else {}
            return relay if relay.get("connected") else None
        return wait_for("the relay link", check)

    def test_a_caller_reaches_the_server_through_the_relay(self):
        s = self.start()
        admin = s.pair_admin()
        feed = s.feed(admin)
        self.addCleanup(feed.close)
        status, _, view = s.request("POST", "/api/relay", {"url": self.relay.url + "/",
                                                            "token": "relay-token-1"},
                                    cookie=admin)
        self.assertEqual(status, 200, view)
        self.assertEqual(view["url"], self.relay.url)
        self.assertTrue(view["configured"])
        view = self.connected_view(s, admin)
        self.assertEqual(len(view["host"]), 43)
        self.assertEqual(len(view["key"]), 43)
        self.assertNotIn("relay-token-1", json.dumps(view))

        def fed():
            while True:
                doc = feed.document()
                if doc.get("relay", {}).get("connected"):
                    return doc["relay"]
        self.assertEqual(wait_for("the relay view in the feed", fed)["host"], view["host"])

        hello = self.probe(view, "GET", "/api/hello")
        self.assertEqual(hello["status"], 200, hello)
        self.assertEqual(json.loads(hello["body"])["paired"], False)

        status, _, minted = s.request("POST", "/api/pairing-code", {}, cookie=admin)
        self.assertEqual(status, 200, minted)
        paired = self.probe(view, "POST", "/api/pair", body={"code": minted["code"],
                                                             "label": "phone"})
        self.assertEqual(paired["status"], 200, paired)
        token = paired["setCookie"].split(";", 1)[0].split("=", 1)[1]
        state = self.probe(view, "GET", "/api/state", token=token)
        self.assertEqual(state["status"], 200, state)
        self.assertEqual(json.loads(state["body"])["relay"]["host"], view["host"])
        refused = self.probe(view, "GET", "/api/state")
        self.assertEqual(refused["status"], 401, refused)

        # A restart keeps the host id and the saved settings.
        s.shutdown()
        s.wait()
        s = self.start()
        self.assertEqual(self.connected_view(s, admin)["host"], view["host"])
        self.assertEqual(os.stat(s.file("relay-identity.json")).st_mode & 0o777, 0o600)


    def test_the_feed_and_a_large_attachment_pass_through_the_relay(self):
        s = self.start_claude()
        admin = s.pair_admin()
        status, _, view = s.request("POST", "/api/relay", {"url": self.relay.url}, cookie=admin)
        self.assertEqual(status, 200, view)
        view = self.connected_view(s, admin)
        phone = s.pair_phone(admin)

        lines = self.probe_socket(view, "/ws", phone)
        first = lines.get(timeout=3 * WAIT)
        self.assertEqual(json.loads(first["message"])["type"], "state", first)
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder)
        made = self.post(s, admin, "/api/sessions", {"provider": "claude", "cwd": folder},
                         want=201)
        delta = json.loads(lines.get(timeout=3 * WAIT)["message"])
        self.assertEqual(delta["type"], "delta", delta)

        data = bytes((i * 7919 >> 3) & 0xFF for i in range(5 << 20))
        upload = os.path.join(self.tmp, "data.bin")
        with open(upload, "wb") as f:
            f.write(data)
        stored = self.probe(view, "POST", "/api/sessions/%s/attachments?name=data.bin"
                            % made["id"], token=phone, body_file=upload)
        self.assertEqual(stored["status"], 201, stored)
        attachment = json.loads(stored["body"])["id"]
        back = self.probe(view, "GET", "/api/sessions/%s/attachments/%s"
                          % (made["id"], attachment), token=phone)
        self.assertEqual(back["status"], 200, back)
        self.assertEqual(back["size"], len(data))
        self.assertEqual(back["sha256"], hashlib.sha256(data).hexdigest())

        # Removing the phone closes its feed through the relay with the server's reason.
        status, _, removed = s.request("DELETE", "/api/devices/" + s.device_id(phone),
                                       cookie=admin)
        self.assertEqual(status, 200, removed)
        while True:
            line = lines.get(timeout=3 * WAIT)
            self.assertIsNotNone(line, "the probe ended without the close")
            if "message" not in line:
                break
        self.assertEqual(line, {"closed": 1008, "reason": "Device revoked"})
