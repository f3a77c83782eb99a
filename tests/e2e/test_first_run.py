"""A new user's first run: a home folder with nothing in it (no workspace root), the server
started with its default workspace root, the browser paired through the address of the
ready line, the agents' state shown before anything is created, a conversation made in a
typed folder and answered; and scripts/setup-address, which a second scripts/run uses to
get a fresh setup address from the server already running."""

import json
import os
import subprocess
import sys
import time
import unittest

from harness import WAIT, ServerTest, read_json

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
SETUP_ADDRESS = os.path.join(ROOT, "scripts", "setup-address")
CODE_SPENT = "코드가 만료되었거나 이미 사용됐습니다."
NO_SERVER = 3
KEEP_AWAKE_UNAVAILABLE = "잠자기 막기는 이 PC에서 쓸 수 없어 사용하지 않습니다."


def accounts(s, cookie):
    status, _, state = s.request("GET", "/api/state", cookie=cookie)
    if status != 200:
        raise AssertionError("state refused: %d %s" % (status, state))
    return state["accounts"]


class FirstRun(ServerTest):

    def start_at_home(self):
        """A server whose home folder is empty and whose workspace root is the default one,
        with the fake Claude agent and no Codex program."""
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        return self.start_claude(ready=False, extra_env={
            "HOME": self.home,
            "BREVANT_WORKSPACE_ROOT": None,
        })

    def test_an_empty_home_pairs_shows_the_agents_and_creates_in_a_typed_folder(self):
        s = self.start_at_home()
        line = s.ready_line()
        address = line.split("Brevant Code ready: ", 1)[1].split(" ", 1)[0]
        self.assertEqual(address, read_json(s.file("launch.json"))["url"])
        admin = s.pair(address.split("#setup=", 1)[1])

        # Before anything is created, the page learns which agent is usable.
        end = time.monotonic() + WAIT
        while True:
            views = accounts(s, admin)
            if views["claude"].get("connected") and "error" in views["codex"]:
                break
            if time.monotonic() > end:
                raise AssertionError("the first account refresh did not end: %s" % views)
            time.sleep(0.05)
        self.assertNotIn("installed", views["claude"])
        codex = views["codex"]
        self.assertIs(codex["connected"], False)
        self.assertIs(codex["installed"], False)
        self.assertIn("codex", codex["error"])
        self.assertIn("BREVANT_CODEX_PATH", codex["error"])
        self.assertNotIn("/nonexistent", codex["error"], "a path the user never chose")

        # The default workspace root does not exist: the page is told so, and may make it.
        root = os.path.join(self.home, "coding")
        status, _, reply = s.request("GET", "/api/folders", cookie=admin)
        self.assertEqual(status, 404, reply)
        self.assertEqual((reply["missing"], reply["path"], reply["root"]), (True, root, True))
        status, _, reply = s.request("GET", "/api/workspaces", cookie=admin)
        self.assertEqual((status, reply["root"]), (404, True), reply)
        self.assertFalse(os.path.exists(root))

        # A folder typed by hand serves without any workspace root.
        folder = os.path.join(self.home, "projects", "demo")
        os.makedirs(folder)
        status, _, listing = s.request("GET", "/api/folders?path=" + folder, cookie=admin)
        self.assertEqual((status, listing["path"], listing["folders"]), (200, folder, []))

        model = s.model(admin)
        self.addCleanup(model.close)
        status, _, made = s.request("POST", "/api/sessions",
                                    {"provider": "claude", "cwd": folder}, cookie=admin)
        self.assertEqual(status, 201, "%s\nserver:\n%s" % (made, s.errors()))
        cid = made["id"]
        status, _, reply = s.request("POST", "/api/sessions/%s/messages" % cid,
                                     {"text": "hello", "clientId": "c-1"}, cookie=admin)
        self.assertEqual((status, reply), (200, {"ok": True}), s.errors())
        model.until(lambda m: any(msg["role"] == "assistant" and msg.get("text") == "echo: hello"
                                  for msg in m.sessions.get(cid, {}).get("messages", [])),
                    "the agent's answer")

        # A Codex conversation is refused with what to install, not a system error.
        status, _, reply = s.request("POST", "/api/sessions",
                                     {"provider": "codex", "cwd": folder}, cookie=admin)
        self.assertEqual((status, reply), (400, {"error": codex["error"]}))

        # Making the workspace root on request.
        status, _, listing = s.request("POST", "/api/folders", {"create": "root"}, cookie=admin)
        self.assertEqual((status, listing["path"], listing["folders"]), (200, root, []))
        self.assertTrue(os.path.isdir(root))
        self.assertEqual(s.shutdown(), 0)

    def test_without_a_system_bus_keeping_awake_is_one_plain_line(self):
        s = self.start_claude(extra_env={"BREVANT_KEEP_AWAKE": "1",
                                         "DBUS_SYSTEM_BUS_ADDRESS": "unix:path=/nonexistent"})
        self.assertEqual(s.shutdown(), 0)
        lines = [line for line in s.stderr_lines if "잠자기" in line]
        self.assertEqual(len(lines), 1, s.errors())
        self.assertTrue(lines[0].endswith(" " + KEEP_AWAKE_UNAVAILABLE), lines[0])


class SetupAddress(ServerTest):

    def ask(self, data=None):
        return subprocess.run([sys.executable, SETUP_ADDRESS, data or self.data_dir],
                              capture_output=True, text=True, timeout=3 * WAIT)

    def test_a_running_server_gives_a_fresh_address_that_pairs(self):
        s = self.start()
        first = s.setup_token()
        done = self.ask()
        self.assertEqual(done.returncode, 0, done.stderr + s.errors())
        url = done.stdout.strip().splitlines()[-1].strip()
        self.assertEqual(url, read_json(s.file("launch.json"))["url"])
        self.assertFalse(os.path.exists(s.file("owner-request.json")))

        status, _, reply = s.request("POST", "/api/pair", {"code": first})
        self.assertEqual((status, reply), (401, {"error": CODE_SPENT}))
        cookie = s.pair(url.split("#setup=", 1)[1])
        status, _, hello = s.request("GET", "/api/hello", cookie=cookie)
        self.assertIs(hello["admin"], True)
        self.assertEqual(s.shutdown(), 0)

    def test_no_running_server_is_told_apart(self):
        os.makedirs(self.data_dir)
        cases = [
            ("no record", None),
            ("a crashed server's record", {"pid": 2 ** 22 + 1, "port": 1}),
            ("a record naming another program", {"pid": os.getpid(), "port": 1}),
        ]
        for name, record in cases:
            with self.subTest(name):
                path = os.path.join(self.data_dir, "running.json")
                if record is not None:
                    with open(path, "w", encoding="utf-8") as f:
                        json.dump(record, f)
                done = self.ask()
                self.assertEqual(done.returncode, NO_SERVER, done.stdout + done.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.data_dir,
                                                             "owner-request.json")))


if __name__ == "__main__":
    unittest.main()
