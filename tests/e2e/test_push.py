"""Web push from end to end with the fake Claude agent and the fake push service (HTTPS on
a test CA that the server trusts through SSL_CERT_FILE): a phone paired with a code reads
the key, subscribes and receives the test message; a finished turn reaches it as a
notification with the answer's first sentence and the title; archiving sends the clear to
the phone app's subscription only; a subscription the service reports gone is dropped; the
admin device receives nothing.
"""

import base64
import json
import os
import ssl
import subprocess
import sys
import urllib.parse
import urllib.request

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric import ec

from harness import FAKES, ServerTest, WAIT, read_json_lines, wait_for

FAKE_PUSH = os.path.normpath(os.path.join(FAKES, "fake-push"))
SUBJECT = "https://maker.example"


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class PushService:
    """The fake push service in a folder of its own."""

    def __init__(self, folder):
        os.makedirs(folder)
        self.folder = folder
        env = dict(os.environ, FAKE_PUSH_SUBJECT=SUBJECT)
        self.proc = subprocess.Popen(["/usr/bin/python3", FAKE_PUSH, "serve", folder], env=env,
                                     stdout=subprocess.DEVNULL)
        port = wait_for("the fake push service", lambda: self._read("port"))
        self.origin = "https://127.0.0.1:" + port
        self.ca = os.path.join(folder, "ca.pem")
        self.context = ssl.create_default_context(cafile=self.ca)

    def _read(self, name):
        try:
            with open(os.path.join(self.folder, name)) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def subscribe(self, path):
        url = self.origin + "/subscribe?path=" + urllib.parse.quote(path)
        with urllib.request.urlopen(url, context=self.context, timeout=WAIT) as res:
            return json.load(res)

    def received(self, fragment=""):
        return [e for e in read_json_lines(os.path.join(self.folder, "received.jsonl"))
                if fragment in e["path"]]

    def payloads(self, fragment):
        return [json.loads(e["payload"]) for e in self.received(fragment)]

    def close(self):
        self.proc.kill()
        self.proc.wait()


class Push(ServerTest):

    def subscribe(self, s, cookie, path, confirm):
        body = dict(self.service.subscribe(path), confirm=confirm)
        self.assertEqual(self.post(s, cookie, "/api/push/subscribe", body), {"ok": True})
        return body["endpoint"]

    def finished_turn(self, s, admin, text):
        """A new Claude conversation whose one turn ran to its end; its record."""
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder, exist_ok=True)
        status, _, made = s.request("POST", "/api/sessions", {"provider": "claude", "cwd": folder},
                                    cookie=admin)
        self.assertEqual(status, 201, made)
        cid = made["id"]
        # Published (and so observed) before the turn starts: the first observation after a
        # start only learns what exists.
        model = s.model(admin)
        self.addCleanup(model.close)
        model.until(lambda m: cid in m.sessions, "the new conversation on the feed")
        self.post(s, admin, "/api/sessions/%s/messages" % cid, {"text": text, "clientId": "m-" + cid})

        def finished():
            _, _, c = s.request("GET", "/api/sessions/" + cid, cookie=admin)
            runs = c.get("workRuns") or []
            return c if runs and runs[-1].get("endedAt") and c["status"] == "idle" else None
        return wait_for("the turn's end", finished)

    def test_a_phone_is_told_of_finished_turns_and_gone_subscriptions_are_dropped(self):
        self.service = PushService(os.path.join(self.tmp, "push"))
        self.addCleanup(self.service.close)
        s = self.start_claude(extra_env={"SSL_CERT_FILE": self.service.ca,
                                         "BREVANT_PUSH_SUBJECT": SUBJECT,
                                         "BREVANT_PUSH_LOOPBACK": "1"})
        admin = s.pair_admin()
        phone = s.pair_phone(admin)
        browser = s.pair_phone(admin)
        gone = s.pair_phone(admin)

        status, _, key = s.request("GET", "/api/push/key", cookie=phone)
        self.assertEqual(status, 200, key)
        self.assertEqual(len(key["key"]), 87)

        # Subscribing with confirm sends the test message, once per endpoint.
        self.subscribe(s, phone, "/push/fcm/201/phone", True)
        test_message = wait_for("the test message", lambda: self.service.payloads("/phone"))
        self.assertEqual(test_message, [{
            "title": "브레반트 코드",
            "body": "알림이 켜졌습니다. AI 작업이 끝나면 여기로 알려 드립니다.",
            "tag": "push-on",
        }])
        self.subscribe(s, phone, "/push/fcm/201/phone", True)
        self.subscribe(s, browser, "/wpush/201/browser", False)
        self.subscribe(s, admin, "/push/fcm/201/admin", True)
        gone_endpoint = self.subscribe(s, gone, "/push/fcm/410/gone", False)
        wait_for("the admin's test message", lambda: self.service.payloads("/admin"))

        # A finished turn: its answer's first sentence and the title.
        done = self.finished_turn(s, admin, "Fix the build. Then run the tests.")
        cid = done["id"]
        run = done["workRuns"][-1]
        self.assertEqual(run["outcome"], "completed")
        note = {
            "title": "Claude · 작업 완료",
            "body": "echo: Fix the build.\n" + done["title"],
            "tag": cid + ":run:" + run["id"],
            "sessionId": cid,
        }
        wait_for("the notification", lambda: len(self.service.payloads("/phone")) == 2)
        self.assertEqual(self.service.payloads("/phone")[1], note)
        wait_for("the browser's", lambda: self.service.payloads("/browser"))
        self.assertEqual(self.service.payloads("/browser"), [note])

        # The service said the gone subscription is gone: the device has no subscription.
        def notifications():
            _, _, devices = s.request("GET", "/api/devices", cookie=admin)
            return {d["id"]: d["notifications"] for d in devices}
        gone_id = s.device_id(gone)
        wait_for("the gone subscription dropped", lambda: notifications()[gone_id] is False)
        self.assertTrue(notifications()[s.device_id(phone)])
        self.assertEqual(len(self.service.received("/gone")), 1)

        # Archiving clears the conversation on the phone app, not in the browser.
        self.post(s, admin, "/api/sessions/%s/archive" % cid, {})
        wait_for("the clear", lambda: len(self.service.payloads("/phone")) == 3)
        self.assertEqual(self.service.payloads("/phone")[2],
                         {"title": "", "body": "", "tag": "", "clear": cid})

        # Everything the service got was sound, under the key the page read; the admin
        # device got only its own test message.
        for entry in self.service.received():
            self.assertEqual(entry["problems"], [], entry)
            self.assertEqual(entry["k"], key["key"])
        self.assertEqual([p["tag"] for p in self.service.payloads("/admin")], ["push-on"])
        self.assertEqual(len(self.service.payloads("/browser")), 1)
        self.assertEqual(s.shutdown(), 0, s.errors())
        self.assertIn("Push: subscription gone", s.errors())
        self.assertNotIn(gone_endpoint, s.errors())

    def test_the_stop_ends_a_send_that_waits_on_a_silent_service(self):
        self.service = PushService(os.path.join(self.tmp, "push"))
        self.addCleanup(self.service.close)
        s = self.start(extra_env={"SSL_CERT_FILE": self.service.ca,
                                  "BREVANT_PUSH_LOOPBACK": "1"})
        phone = s.pair_admin()
        self.subscribe(s, phone, "/push/fcm/silent/phone", True)
        wait_for("the test message sent", lambda: self.service.received("/phone"))
        self.assertEqual(s.shutdown(), 0, s.errors())
        self.assertIn("Push: request stopped", s.errors())
        # The subscription was saved before the stop and is still there.
        with open(os.path.join(self.data_dir, "state.json")) as f:
            devices = json.load(f)["devices"]
        self.assertEqual(devices[0]["push"]["endpoint"],
                         self.service.origin + "/push/fcm/silent/phone")

    def test_endpoints_of_this_machine_and_private_networks_are_refused(self):
        s = self.start()
        phone = s.pair_admin()
        point = ec.generate_private_key(ec.SECP256R1()).public_key().public_bytes(
            serialization.Encoding.X962, serialization.PublicFormat.UncompressedPoint)
        keys = {"p256dh": b64url(point), "auth": b64url(os.urandom(16))}
        for endpoint in [
            "https://127.0.0.1:8443/push/x",
            "https://127.8.9.10/push/x",
            "https://2130706433/push/x",
            "https://127.1/push/x",
            "https://[::1]/push/x",
            "https://localhost/push/x",
            "https://push.LOCALHOST./push/x",
            "https://0.0.0.0/push/x",
            "https://10.1.2.3/push/x",
            "https://100.64.0.1/push/x",
            "https://169.254.169.254/latest",
            "https://172.16.0.1/push/x",
            "https://172.31.255.255/push/x",
            "https://192.168.0.10/push/x",
            "https://224.0.0.1/push/x",
            "https://[fc00::1]/push/x",
            "https://[fd12:3456::1]/push/x",
            "https://[fe80::1]/push/x",
            "https://[ff02::1]/push/x",
            "https://[::ffff:192.168.0.1]/push/x",
            "https://[::ffff:127.0.0.1]/push/x",
            "https:///nohost",
        ]:
            with self.subTest(endpoint):
                status, _, reply = s.request("POST", "/api/push/subscribe",
                                             {"endpoint": endpoint, "keys": keys,
                                              "confirm": True}, cookie=phone)
                self.assertEqual((status, reply), (400, {"error": "알림 주소를 확인할 수 없습니다."}))
        _, _, devices = s.request("GET", "/api/devices", cookie=phone)
        self.assertEqual([d["notifications"] for d in devices], [False])

    def test_the_key_is_kept_across_starts_and_made_anew_when_deleted(self):
        s = self.start()
        phone = s.pair_admin()
        first = s.request("GET", "/api/push/key", cookie=phone)[2]["key"]
        self.assertEqual(s.shutdown(), 0, s.errors())
        key_file = os.path.join(self.data_dir, "push-key.pem")
        self.assertEqual(os.stat(key_file).st_mode & 0o777, 0o600)

        s = self.start()
        self.assertEqual(s.request("GET", "/api/push/key", cookie=phone)[2]["key"], first)
        self.assertEqual(s.shutdown(), 0, s.errors())

        os.remove(key_file)
        s = self.start()
        again = s.request("GET", "/api/push/key", cookie=phone)[2]["key"]
        self.assertNotEqual(again, first)
        self.assertEqual(s.shutdown(), 0, s.errors())

        # A key file that cannot be read leaves push off and stays as it is.
        with open(key_file, "w") as f:
            f.write("not a key\n")
        s = self.start()
        status, _, reply = s.request("GET", "/api/push/key", cookie=phone)
        self.assertEqual((status, reply), (400, {"error": "이 PC는 폰 알림을 보낼 수 없습니다."}))
        self.assertEqual(s.shutdown(), 0, s.errors())
        self.assertIn("Push key: unreadable " + key_file, s.errors())
        with open(key_file) as f:
            self.assertEqual(f.read(), "not a key\n")


if __name__ == "__main__":
    unittest.main()
