"""The shipped page's desktop side as a whole program: the shell shows the built page (with
tests/shell/page_probe.js laid into a copy of it, which logs the feed's status and the
page's routes and clicks the page's own controls as the test orders) and its own server,
which runs the fake Claude agent. The test plays a second device of the user's, a phone
already paired in state.json, that asks the agent for work in conversations the window does
not show. The desktop's services are fakes on the session bus (tests/fakes/fake-desktop):
a notification server, a dock and the portal's file chooser (with GTK_USE_PORTAL=1).

Run under xvfb-run and dbus-run-session (see CMakeLists.txt)."""

import hashlib
import http.client
import json
import os
import shutil
import tempfile
import unittest

from page_shell import (HERE, PROGRAM_START, SHELL, WAIT, free_port, lay_probe, make_app_root,
                        make_home, recording_opener, shell_env, wait_for, window_manager,
                        xdotool)
from test_desktop import DesktopShell, Fake

FAKES = os.path.normpath(os.path.join(HERE, "..", "fakes"))
PROBE_SCRIPT = os.path.join(HERE, "page_probe.js")
PHONE_TOKEN = "phone-token-of-the-desktop-page-test"
DIALOG_TITLE = "작업할 폴더 고르기"
BUILD, DOCS, NOTES = ("00000000-0000-4000-8000-00000000000b", "00000000-0000-4000-8000-00000000000c",
                      "00000000-0000-4000-8000-00000000000d")


def conversation(ident, title, cwd):
    at = "2026-01-05T09:00:00.000Z"
    return {"id": ident, "kind": "conversation", "provider": "claude", "title": title,
            "status": "idle", "messages": [], "approvals": [], "cwd": cwd,
            "settings": {"model": "", "effort": "", "permission": "manual"},
            "createdAt": at, "updatedAt": at, "seenAt": at}


class PageDesktopShell(DesktopShell):
    """The shell on the built page: the test lists steps in the page's orders file and reads
    the probe's lines."""

    def step(self, **order):
        """Has the probe carry out one step in the page; the text it reports."""
        ident = len(self.orders) + 1
        self.orders.append(dict(order, id=ident))
        self.write_orders()

        def done():
            for line in self.probe():
                try:
                    report = json.loads(line)
                except ValueError:
                    continue
                if isinstance(report, dict) and report.get("id") == ident:
                    return report
            return None
        return wait_for("the page's step %r" % order, done)["value"]


class PageDesktopTest(unittest.TestCase):
    """One shell for the class; the tests run in the order they are named, since each
    notification pops up once per run."""

    @classmethod
    def setUpClass(cls):
        if not SHELL:
            raise unittest.SkipTest("BREVANT_SHELL is not set")
        cls.tmp = tempfile.mkdtemp(prefix="brevant-page-desktop-")
        cls.window_manager = window_manager()
        cls.notifications = Fake("--notifications", "markup")
        cls.dock = Fake("--launcher")
        cls.portal = Fake("--portal")

        # The built page with the probe laid into it.
        root = make_app_root(cls.tmp, os.path.join(os.path.dirname(os.path.dirname(SHELL)),
                                                   "dist"))
        dist = os.path.join(root, "dist")
        lay_probe(dist, PROBE_SCRIPT)
        data = make_home(cls.tmp, root)

        # Three conversations, and the phone the test speaks for.
        cls.work = os.path.join(cls.tmp, "work")
        os.makedirs(cls.work)
        phone = {"id": "0123456789abcdef01234567", "label": "phone", "admin": False,
                 "hash": hashlib.sha256(PHONE_TOKEN.encode()).hexdigest(),
                 "createdAt": "2026-01-05T09:00:00.000Z", "expires": 4102444800000}
        with open(os.path.join(data, "state.json"), "w") as f:
            json.dump({"version": 1, "devices": [phone], "sessions": [
                conversation(BUILD, "빌드 대화", cls.work),
                conversation(DOCS, "문서 대화", cls.work),
                conversation(NOTES, "메모 대화", cls.work)]}, f)

        claude_config = os.path.join(cls.tmp, "claude-config")
        os.makedirs(claude_config)
        tools, _ = recording_opener(cls.tmp)
        cls.port = free_port()
        env = shell_env(cls.tmp, data, cls.port, tools, GTK_USE_PORTAL="1",
                        BREVANT_CLAUDE_PATH=os.path.join(FAKES, "fake-claude"),
                        CLAUDE_CONFIG_DIR=claude_config, FAKE_CLAUDE_CONFIG_DIR=claude_config,
                        FAKE_CLAUDE_LOG=os.path.join(cls.tmp, "fake-claude.log"),
                        # No workspace root yet: the create dialog offers to make one.
                        BREVANT_WORKSPACE_ROOT=os.path.join(cls.tmp, "coding"))
        cls.shell = PageDesktopShell(env, os.path.join(dist, "assets", "orders.json"))
        wait_for("the live page", lambda: "feed live" in cls.shell.probe(),
                 deadline=PROGRAM_START)
        cls.window = cls.shell.main_window()

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "shell", None):
            cls.shell.stop()
        for fake in ("notifications", "dock", "portal"):
            if getattr(cls, fake, None):
                getattr(cls, fake).stop()
        if getattr(cls, "window_manager", None):
            cls.window_manager.kill()
            cls.window_manager.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def phone(self, method, path, body=None):
        """A request of the phone: (status, parsed answer)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        headers = {"Cookie": "brevant_device=" + PHONE_TOKEN,
                   "Origin": "http://127.0.0.1:%d" % self.port}
        data = None
        if body is not None:
            headers["Content-Type"] = "application/json"
            data = json.dumps(body).encode()
        try:
            conn.request(method, path, body=data, headers=headers)
            res = conn.getresponse()
            return res.status, json.loads(res.read() or b"null")
        finally:
            conn.close()

    def ask_agent(self, ident, text):
        status, reply = self.phone("POST", "/api/sessions/%s/messages" % ident,
                                   {"text": text, "clientId": "phone-" + text})
        self.assertEqual(status, 200, reply)

    def notification(self, summary, body):
        """The first notification the server showed with the summary and body."""
        return wait_for("the notification " + body, lambda: next(
            (n for n in self.notifications.seen("Notify")
             if (n["summary"], n["body"]) == (summary, body)), None))

    def visible_windows(self):
        return xdotool("search", "--onlyvisible", "--pid", str(self.shell.proc.pid), "--name",
                       ".")

    def dock_count(self, count, after=-1):
        """The index of the first Update of the dock with the count after index `after`."""
        def found():
            updates = self.dock.seen("Update")
            return next(([i] for i, u in enumerate(updates)
                         if i > after and u["props"]["count"] == count), None)
        return wait_for("the dock's count %d" % count, found)[0]

    def test_1_a_run_finished_elsewhere_pops_up_and_its_click_opens_its_conversation(self):
        # No conversation is open: what the agent finishes there is news.
        self.ask_agent(BUILD, "빌드해 줘")
        shown = self.notification("Claude · 작업 완료", "빌드 대화")
        self.assertEqual(shown["actions"][0], "default")
        unread = self.dock_count(1)

        # The window is out of the way; the click brings it back on that conversation.
        # On a busy machine the window manager may take the window down only after xdotool
        # returned: the test waits for it, so the next steps start from a minimised window.
        xdotool("windowminimize", "--sync", self.window)
        wait_for("the window minimised", lambda: self.window not in self.visible_windows())
        self.notifications.send({"invoke": shown["id"]})
        self.shell.wait_line("route #/c/" + BUILD)
        wait_for("the window shown again", lambda: self.window in self.visible_windows())
        # Looked at, the conversation is read and the dock's count goes.
        xdotool("windowactivate", "--sync", self.window)
        self.shell.wait_in_use(True)
        self.dock_count(0, after=unread)

    def test_2_the_dock_counts_what_is_unread_and_drops_what_was_read(self):
        # The page now shows the first conversation; two others finish their work.
        before = len(self.dock.seen("Update")) - 1
        self.ask_agent(DOCS, "문서 정리해 줘")
        self.ask_agent(NOTES, "메모 정리해 줘")
        two = self.dock_count(2, after=before)
        docs = self.notification("Claude · 작업 완료", "문서 대화")
        self.notification("Claude · 작업 완료", "메모 대화")

        # Reading one of them in the page leaves one unread.
        self.notifications.send({"invoke": docs["id"]})
        self.shell.wait_line("route #/c/" + DOCS)
        self.dock_count(1, after=two)

    def test_3_the_folder_buttons_ask_the_portal_and_fill_in_the_folder(self):
        first = os.path.join(self.tmp, "first")
        second = os.path.join(self.tmp, "second")
        os.makedirs(first)
        os.makedirs(second)
        self.shell.step(click=".new-conv")

        # The offer of the missing workspace root.
        self.portal.send({"answer": first})
        self.shell.step(click=".browser-actions .pick-folder")
        self.shell.step(text=".chosen-folder", has=first)
        asked = self.portal.wait_seen("OpenFile", 1)[0]
        self.assertEqual(asked["title"], DIALOG_TITLE)
        self.assertTrue(asked["options"]["directory"])
        self.assertNotIn("current_folder", asked["options"])

        # The folder row's button opens at the folder chosen and fills in the path.
        self.portal.send({"answer": second})
        self.shell.step(click=".folder-typed .pick-folder")
        self.assertEqual(self.shell.step(text=".folder-path", has=second), second)
        self.shell.step(text=".chosen-folder", has=second)
        asked = self.portal.wait_seen("OpenFile", 2)[1]
        self.assertEqual(asked["options"]["current_folder"], first)


if __name__ == "__main__":
    unittest.main()
