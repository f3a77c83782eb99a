"""Notifications, the dock's count, the window's badge, the folder dialog and the reveal of a
result file as a whole program: the shell shows a test page (tests/shell/desktop_dist, laid
out as the page of a test application root beside the real server program and the built
branding/) that makes the calls of brevantDesktop the test lists in a file of its own
origin, one at a time, and logs each answer and every `open` event to the console, which the
shell writes to its standard output with BREVANT_SHELL_CONSOLE=1. The desktop's services
are fakes on the session bus (tests/fakes/fake-desktop): notification servers with and
without body markup, a dock, the portal (appearance and file chooser, with
GTK_USE_PORTAL=1) and a file manager. The window icon is read from X.

Run under xvfb-run and dbus-run-session (see CMakeLists.txt)."""

import base64
import json
import os
import shutil
import struct
import subprocess
import tempfile
import threading
import unittest
import zlib

from page_shell import (HERE, PROGRAM_START, SHELL, WAIT, PageShell, free_port, make_app_root,
                        make_home, read_lines, recording_opener, shell_env, wait_for,
                        window_manager, xdotool)

from Xlib import X, display

FAKE = os.path.normpath(os.path.join(HERE, "..", "fakes", "fake-desktop"))
BRANDING = os.path.join(os.path.dirname(os.path.dirname(SHELL)), "branding")
LOGO = "brevant-code-192.png"
APP_ID = "dev.brevant.app"
NOTIFY_FAILED = "데스크톱 알림을 표시하지 못했습니다. 앱 안의 알림 목록을 확인해 주세요."
CHECK_FAILED = "파일 위치를 확인하지 못했습니다."
DIGIT = (25, 25, 25, 255)
DISC = (245, 245, 245, 255)


def png(width, height, rgba):
    """A PNG of one colour."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    row = b"\x00" + bytes(rgba) * width
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


def data_url(picture):
    return "data:image/png;base64," + base64.b64encode(picture).decode()


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    return struct.unpack(">II", head[16:24]) if head[12:16] == b"IHDR" else None


class DesktopShell(PageShell):
    """The shell on the desktop test page: the test lists calls in the page's orders file
    and reads their answers from the page's console lines."""

    def __init__(self, env, orders):
        self.orders_path = orders
        self.orders = []
        self.write_orders()
        super().__init__(env)

    def write_orders(self):
        with open(self.orders_path + ".tmp", "w") as f:
            json.dump(self.orders, f)
        os.replace(self.orders_path + ".tmp", self.orders_path)

    def reports(self):
        out = []
        for line in self.probe():
            try:
                out.append(json.loads(line))
            except ValueError:
                pass
        return out

    def call(self, member, *args):
        """Runs brevantDesktop[member](*args) in the page: ("ok", value) or ("error", text)."""
        ident = len(self.orders) + 1
        self.orders.append({"id": ident, "member": member, "args": list(args)})
        self.write_orders()
        report = wait_for("the answer of " + member, lambda: next(
            (r for r in self.reports() if r.get("id") == ident), None))
        return ("ok", report["value"]) if report["ok"] else ("error", report["error"])

    def events(self, name):
        return [r.get("value") for r in self.reports() if r.get("event") == name]


class Fake:
    """One fake-desktop process with the calls it recorded."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([FAKE, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline() == "ready\n"
        self.lines = []
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()

    def _collect(self):
        for line in self.proc.stdout:
            with self.lock:
                self.lines.append(json.loads(line))

    def seen(self, call):
        with self.lock:
            return [line for line in self.lines if line["call"] == call]

    def wait_seen(self, call, count):
        return wait_for("%d %s" % (count, call),
                        lambda: self.seen(call) if len(self.seen(call)) >= count else None)

    def send(self, order):
        self.proc.stdin.write(json.dumps(order) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.reader.join()
        self.proc.stdin.close()
        self.proc.stdout.close()


def bus_has(name):
    done = subprocess.run(["dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                           "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                           "string:" + name], capture_output=True, text=True, timeout=WAIT)
    return "boolean true" in done.stdout


def window_icons(xid):
    """The window's _NET_WM_ICON: {width: (width, height, [ARGB words])}."""
    d = display.Display()
    try:
        window = d.create_resource_object("window", int(xid))
        prop = window.get_full_property(d.intern_atom("_NET_WM_ICON"), X.AnyPropertyType)
        words = list(prop.value) if prop else []
    finally:
        d.close()
    icons, at = {}, 0
    while at + 2 <= len(words):
        width, height = words[at], words[at + 1]
        icons[width] = (width, height, words[at + 2:at + 2 + width * height])
        at += 2 + width * height
    return icons


def pixel(icon, x, y):
    """(red, green, blue, alpha) of a pixel of an icon."""
    width, _, words = icon
    v = words[y * width + x]
    return ((v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF, (v >> 24) & 0xFF)


class DesktopTest(unittest.TestCase):
    """One shell for the class; the tests run in the order they are named, since each
    notification pops up once per run and a notification server's failure stays."""

    @classmethod
    def setUpClass(cls):
        if not SHELL:
            raise unittest.SkipTest("BREVANT_SHELL is not set")
        cls.tmp = tempfile.mkdtemp(prefix="brevant-desktop-")
        cls.window_manager = window_manager()
        cls.notifications = Fake("--notifications", "markup")
        cls.dock = Fake("--launcher")
        cls.portal = Fake("--portal")
        cls.files = Fake("--file-manager")

        # The test application root takes its branding/ from the built one.
        cls.root = make_app_root(cls.tmp, os.path.join(HERE, "desktop_dist"))
        shutil.copytree(BRANDING, os.path.join(cls.root, "branding"))
        cls.logo = os.path.join(cls.root, "branding", LOGO)
        cls.data = make_home(cls.tmp, cls.root)

        # A conversation whose agent wrote a result file, as the server saves it.
        cls.work = os.path.join(cls.tmp, "work")
        cls.result = os.path.join(cls.work, "a b", "100% 결과.md")
        os.makedirs(os.path.dirname(cls.result))
        with open(cls.result, "w") as f:
            f.write("result")
        write = {"role": "tool", "label": "Write", "status": "done",
                 "text": json.dumps({"file_path": "a b/100% 결과.md"}),
                 "endedAt": "2026-01-01T10:00:00.000Z"}
        with open(os.path.join(cls.data, "state.json"), "w") as f:
            json.dump({"version": 1, "devices": [],
                       "sessions": [{"id": "c1", "title": "t", "cwd": cls.work,
                                     "messages": [write]}]}, f)

        tools, cls.opened = recording_opener(cls.tmp)
        env = shell_env(cls.tmp, cls.data, free_port(), tools, GTK_USE_PORTAL="1")
        cls.shell = DesktopShell(env, os.path.join(cls.root, "dist", "assets", "orders.json"))
        wait_for("the page", lambda: cls.shell.events("ready"), deadline=PROGRAM_START)
        cls.window = cls.shell.main_window()
        cls.plain_icons = wait_for("the window's icon", lambda: window_icons(cls.window))

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "shell", None):
            cls.shell.stop()
        for fake in ("notifications", "dock", "portal", "files"):
            if getattr(cls, fake, None):
                getattr(cls, fake).stop()
        if getattr(cls, "window_manager", None):
            cls.window_manager.kill()
            cls.window_manager.wait()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def visible_windows(self):
        return xdotool("search", "--onlyvisible", "--pid", str(self.shell.proc.pid), "--name",
                       ".")

    def badge_pixel(self, x, y):
        """A pixel of the badge in the lower right quarter of the 64 px window icon."""
        icon = window_icons(self.window).get(64)
        return pixel(icon, 32 + x, 32 + y) if icon else None

    def dock_update(self, count, after=-1):
        """The first Update the dock saw for the count after the one at index `after`, and
        its index."""
        def found():
            updates = self.dock.seen("Update")
            return next(((i, u) for i, u in enumerate(updates)
                         if i > after and u["props"]["count"] == count), None)
        return wait_for("the dock's count %d" % count, found)

    def sync(self, unread, popups=(), **extra):
        value = {"unreadIds": list(unread), "popups": list(popups)}
        value.update(extra)
        return self.shell.call("sync", value)

    def test_1_popups_show_once_escaped_with_the_logo_and_replace_by_conversation(self):
        self.assertEqual(png_size(self.logo), (192, 192))
        popup = {"id": "n1", "sessionId": "s1", "title": "<b>빌드</b> & 끝",
                 "body": "첫 줄 <a href=\"x\">&amp;\n나머지 <img src=\"y\">"}
        self.assertEqual(self.sync(["n1", "n1"], [popup]), ("ok", {"count": 1}))
        first = self.notifications.wait_seen("Notify", 1)[0]
        # The summary is plain text on every server; the body is markup on this one.
        self.assertEqual(first["summary"], "<b>빌드</b> & 끝")
        self.assertEqual(first["body"], "첫 줄 &lt;a href=&quot;x&quot;&gt;&amp;amp;\n"
                                        "나머지 &lt;img src=&quot;y&quot;&gt;")
        self.assertEqual(first["icon"], self.logo)
        self.assertEqual(first["hints"]["desktop-entry"], APP_ID)
        self.assertEqual(first["replaces"], 0)
        self.assertEqual(first["actions"][0], "default")

        # The same popup again shows nothing; a new one of the conversation replaces it, and
        # one of another conversation stands beside it.
        later = dict(popup, id="n2", title="다음", body="")
        other = dict(popup, id="n3", sessionId="s2", title="다른 대화", body="")
        self.assertEqual(self.sync(["n1", "n2", "n3"], [popup, later, other]),
                         ("ok", {"count": 3}))
        shown = self.notifications.wait_seen("Notify", 3)
        self.assertEqual([(n["summary"], n["replaces"]) for n in shown[1:]],
                         [("다음", first["id"]), ("다른 대화", 0)])
        self.assertEqual(shown[1]["id"], first["id"])

        # Conversations that are no longer unread lose their notification.
        self.assertEqual(self.sync(["n3"], unreadSessions=["s2"]), ("ok", {"count": 1}))
        closed = self.notifications.wait_seen("CloseNotification", 1)
        self.assertEqual([c["id"] for c in closed], [first["id"]])
        self.assertEqual(self.sync([], unreadSessions=[]), ("ok", {"count": 0}))
        closed = self.notifications.wait_seen("CloseNotification", 2)
        self.assertEqual([c["id"] for c in closed], [first["id"], shown[2]["id"]])

    def test_2_a_click_opens_its_conversation_only_while_unread(self):
        popups = [{"id": "r1", "sessionId": "read", "title": "a", "body": ""},
                  {"id": "u1", "sessionId": "unread", "title": "b", "body": ""}]
        self.assertEqual(self.sync(["r1", "u1"], popups), ("ok", {"count": 2}))
        def by_summary():
            shown = {n["summary"]: n["id"] for n in self.notifications.seen("Notify")
                     if n["summary"] in ("a", "b")}
            return len(shown) == 2 and shown
        shown = wait_for("both notifications", by_summary)
        self.assertEqual(self.sync(["u1"]), ("ok", {"count": 1}))
        # The window is out of the way: the click brings it back.
        xdotool("windowminimize", "--sync", self.window)
        self.assertNotIn(self.window, self.visible_windows())
        self.notifications.send({"invoke": shown["a"]})
        self.notifications.send({"invoke": shown["b"]})
        wait_for("the open event", lambda: self.shell.events("open"))
        self.assertEqual(self.shell.events("open"), ["unread"])
        wait_for("the window shown again", lambda: self.window in self.visible_windows())

    def test_3_a_server_without_body_markup_gets_the_body_as_it_is(self):
        self.notifications.stop()
        wait_for("the markup server gone", lambda: not bus_has("org.freedesktop.Notifications"))
        type(self).notifications = Fake("--notifications", "plain")
        popup = {"id": "p1", "sessionId": "s3", "title": "<i>제목</i>",
                 "body": "a <b>&amp; b\nc"}
        self.assertEqual(self.sync(["p1"], [popup]), ("ok", {"count": 1}))
        shown = self.notifications.wait_seen("Notify", 1)[0]
        self.assertEqual((shown["summary"], shown["body"]), ("<i>제목</i>", "a <b>&amp; b\nc"))
        self.assertEqual(shown["icon"], self.logo)

    def test_4_the_dock_and_the_window_icon_carry_the_count(self):
        xdotool("windowactivate", "--sync", self.window)
        self.shell.wait_in_use(True)
        self.assertEqual(self.sync(["a", "b", "c", "d"]), ("ok", {"count": 4}))
        at, update = self.dock_update(4)
        self.assertEqual(update["app"], "application://%s.desktop" % APP_ID)
        self.assertEqual(update["props"], {"count": 4, "count-visible": True, "urgent": False})
        # The drawn badge in the icon's lower right quarter: a 4 on the disc.
        wait_for("the drawn badge", lambda: self.badge_pixel(15, 15) == DIGIT)
        self.assertEqual(self.badge_pixel(15, 7), DISC)
        self.assertEqual(self.badge_pixel(1, 15), DISC)

        # Not in use, the count is urgent.
        xdotool("windowminimize", "--sync", self.window)
        self.shell.wait_in_use(False)
        self.assertEqual(self.sync(["a", "b", "c", "d", "e"]), ("ok", {"count": 5}))
        at, update = self.dock_update(5, after=at)
        self.assertEqual(update["props"], {"count": 5, "count-visible": True, "urgent": True})
        xdotool("windowactivate", "--sync", self.window)

        # The page's pictures, the dark one until the portal says the desktop is light.
        red, blue = (255, 0, 0, 255), (0, 0, 255, 255)
        self.assertEqual(self.sync(["a"], badge=data_url(png(32, 32, red)),
                                   badgeLight=data_url(png(32, 32, blue))),
                         ("ok", {"count": 1}))
        wait_for("the page's dark picture", lambda: self.badge_pixel(16, 16) == red)
        self.portal.send({"scheme": 2})
        wait_for("the page's light picture", lambda: self.badge_pixel(16, 16) == blue)
        self.portal.send({"scheme": 1})
        wait_for("the dark picture again", lambda: self.badge_pixel(16, 16) == red)
        # A picture that is not 32 x 32 gives way to the drawn badge.
        self.assertEqual(self.sync(["a"], badge=data_url(png(64, 64, red))),
                         ("ok", {"count": 1}))
        wait_for("the drawn badge again", lambda: self.badge_pixel(1, 15) == DISC)

        # Nothing unread clears the dock's count and the icon.
        self.assertEqual(self.sync([]), ("ok", {"count": 0}))
        _, cleared = self.dock_update(0, after=at)
        self.assertEqual(cleared["props"], {"count": 0, "count-visible": False, "urgent": False})
        wait_for("the plain icon", lambda: window_icons(self.window) == self.plain_icons)

    def test_5_the_folder_dialog_asks_the_portal(self):
        start = os.path.dirname(self.result)
        self.portal.send({"answer": self.work})
        self.assertEqual(self.shell.call("pickFolder", start), ("ok", self.work))
        asked = self.portal.wait_seen("OpenFile", 1)[0]
        self.assertEqual(asked["title"], "작업할 폴더 고르기")
        self.assertTrue(asked["options"]["directory"])
        self.assertEqual(asked["options"]["current_folder"], start)
        self.assertEqual(asked["parent_window"], "x11:%x" % int(self.window))

        # A file is no start folder; a cancelled dialog answers null.
        self.portal.send({"answer": None})
        self.assertEqual(self.shell.call("pickFolder", self.result), ("ok", None))
        self.assertNotIn("current_folder", self.portal.wait_seen("OpenFile", 2)[1]["options"])

    def test_6_a_result_is_shown_in_the_file_manager_else_its_folder_opens(self):
        request = {"sessionId": "c1", "path": "a b/100% 결과.md"}
        self.assertEqual(self.shell.call("revealFile", request), ("ok", {"ok": True}))
        shown = self.files.wait_seen("ShowItems", 1)[0]
        self.assertEqual(shown["uris"], ["file://" + self.work + "/a%20b/100%25%20%EA%B2%B0"
                                         "%EA%B3%BC.md"])

        self.files.stop()
        wait_for("the file manager gone", lambda: not bus_has("org.freedesktop.FileManager1"))
        self.assertEqual(self.shell.call("revealFile", request), ("ok", {"ok": True}))
        wait_for("the opened folder", lambda: read_lines(self.opened))
        self.assertEqual(read_lines(self.opened), [os.path.dirname(self.result)])

    def test_7_refusals_reach_the_page(self):
        cases = [
            ("unknown conversation", {"sessionId": "c2", "path": "x"}, "대화를 찾을 수 없습니다."),
            ("not a result", {"sessionId": "c1", "path": "a b"},
             "현재 결과물 목록에서 파일을 찾을 수 없습니다."),
            ("empty path", {"sessionId": "c1", "path": ""}, "파일을 다시 선택해 주세요."),
            ("NUL in the path", {"sessionId": "c1", "path": "a b/100% 결과.md\0x"}, CHECK_FAILED),
        ]
        for name, request, text in cases:
            self.assertEqual(self.shell.call("revealFile", request), ("error", text), name)

        checker = os.path.join(self.root, "bin", "brevant-server")
        target = os.readlink(checker)
        os.remove(checker)
        try:
            self.assertEqual(self.shell.call("revealFile", {"sessionId": "c1",
                                                            "path": "a b/100% 결과.md"}),
                             ("error", CHECK_FAILED))
        finally:
            os.symlink(target, checker)
        # Neither refusal reached the file manager or the opener.
        self.assertEqual(read_lines(self.opened), [os.path.dirname(self.result)])

    def test_8_without_a_notification_server_the_answer_carries_the_error(self):
        self.notifications.stop()
        wait_for("the server gone", lambda: not bus_has("org.freedesktop.Notifications"))
        popup = {"id": "late", "sessionId": "s9", "title": "t", "body": "b"}
        self.assertEqual(self.sync(["late"], [popup]),
                         ("ok", {"count": 1, "error": NOTIFY_FAILED}))
        # The failure stays in every later answer.
        self.assertEqual(self.sync([]), ("ok", {"count": 0, "error": NOTIFY_FAILED}))


if __name__ == "__main__":
    unittest.main()
