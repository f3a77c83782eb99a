"""Pairing through the one-time setup address, and the first routes a paired page uses."""

import http.client
import json
import os
import unittest

from harness import PAGE_BUILD, WAIT, ServerTest

CODE_SPENT = "코드가 만료되었거나 이미 사용됐습니다."
NOT_PAIRED = "PC에서 기기 연결 코드를 발급해 주세요."
TOO_MANY = "연결 시도가 많습니다. 잠시 후 다시 시도해 주세요."


def pair_from(s, source, code):
    """POST /api/pair from the given loopback source address: (status, parsed reply)."""
    conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=WAIT,
                                      source_address=(source, 0))
    try:
        conn.request("POST", "/api/pair", body=json.dumps({"code": code}).encode(),
                     headers={"Origin": s.origin(), "Content-Type": "application/json"})
        res = conn.getresponse()
        return res.status, json.loads(res.read().decode("utf-8"))
    finally:
        conn.close()


class Pairing(ServerTest):

    def test_the_setup_address_pairs_the_admin_device_once(self):
        s = self.start()
        token = s.setup_token()

        status, headers, reply = s.request("POST", "/api/pair", {"code": token})
        self.assertEqual(status, 200)
        self.assertEqual(reply, {"ok": True, "admin": True})
        cookie_line = headers["Set-Cookie"]
        self.assertRegex(cookie_line, r"^brevant_device=[A-Za-z0-9_-]+; ")
        for attribute in ("HttpOnly", "SameSite=Strict", "Path=/", "Max-Age=2592000"):
            self.assertIn(attribute, cookie_line.split("; "))
        self.assertNotIn("Secure", cookie_line)

        status, _, reply = s.request("POST", "/api/pair", {"code": token})
        self.assertEqual((status, reply), (401, {"error": CODE_SPENT}))

    def test_guessing_locks_out_every_loopback_address_but_never_the_right_token(self):
        s = self.start()
        for attempt in range(10):
            status, reply = pair_from(s, "127.0.0.1", "wrong-%d" % attempt)
            self.assertEqual((status, reply), (401, {"error": CODE_SPENT}))
        # Another loopback source address meets the same counter ...
        self.assertEqual(pair_from(s, "127.0.0.2", "wrong"), (429, {"error": TOO_MANY}))
        # ... and the right setup token pairs all the same.
        status, reply = pair_from(s, "127.0.0.2", s.setup_token())
        self.assertEqual((status, reply), (200, {"ok": True, "admin": True}))
        self.assertEqual(pair_from(s, "127.0.0.1", "wrong"), (429, {"error": TOO_MANY}))

    def test_hello_and_the_state_with_and_without_the_cookie(self):
        s = self.start()
        status, _, reply = s.request("GET", "/api/hello")
        self.assertEqual((status, reply), (200, {"paired": False, "admin": False,
                                                 "screen": PAGE_BUILD}))
        status, _, reply = s.request("GET", "/api/state")
        self.assertEqual((status, reply), (401, {"error": NOT_PAIRED}))

        admin = s.pair_admin()
        status, headers, reply = s.request("GET", "/api/hello", cookie=admin)
        self.assertEqual((status, reply), (200, {"paired": True, "admin": True,
                                                 "screen": PAGE_BUILD}))
        self.assertTrue(headers["Set-Cookie"].startswith("brevant_device=" + admin + ";"),
                        "the cookie is renewed")

        status, _, state = s.request("GET", "/api/state", cookie=admin)
        self.assertEqual(status, 200)
        self.assertEqual(state["sessions"], [])
        self.assertIs(state["admin"], True)
        self.assertRegex(state["deviceId"], "^[0-9a-f]{24}$")
        self.assertIsInstance(state["version"], (int, float))
        self.assertEqual(state["preferences"]["planFirst"], "always")
        self.assertNotIn("type", state)

    def test_the_workspace_list_hides_what_the_folder_browser_shows(self):
        for name in ("web", ".git-cache", "_drafts"):
            os.mkdir(os.path.join(self.workspace, name))
        with open(os.path.join(self.workspace, "notes.txt"), "w") as f:
            f.write("a file, not a folder")
        s = self.start()
        admin = s.pair_admin()

        status, _, listed = s.request("GET", "/api/workspaces", cookie=admin)
        self.assertEqual(status, 200)
        self.assertEqual(listed, [{"name": "web", "path": os.path.join(self.workspace, "web")}])

        status, _, browsed = s.request("GET", "/api/folders", cookie=admin)
        self.assertEqual(status, 200)
        self.assertEqual(browsed["path"], os.path.realpath(self.workspace))
        self.assertEqual([f["name"] for f in browsed["folders"]], [".git-cache", "_drafts", "web"])


if __name__ == "__main__":
    unittest.main()
