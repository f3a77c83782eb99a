"""The page bridge as a whole program: the shell shows a test page (tests/shell/dist, laid
out as the page of a test application root) whose scripts call every command of
brevantDesktop and log each answer to the console, which the shell writes to its standard
output with BREVANT_SHELL_CONSOLE=1. The page posts from frames and a pop-up without the
bridge's secret, repeats its calls from another path, opens windows onto a fake PC page host
and follows foreign links, which reach a recording xdg-open. The keys and window changes are
a person's, through xdotool and the window manager.

Run under xvfb-run and dbus-run-session (see CMakeLists.txt)."""

import http.server
import json
import os
import shutil
import subprocess
import tempfile
import threading
import unittest

from page_shell import (HERE, PROGRAM_START, SHELL, TITLE, WAIT, PageShell, free_port,
                        make_app_root, make_home, read_lines, recording_opener, shell_env,
                        wait_for, window_manager, xdotool, xprop)

WATCHER = os.path.normpath(os.path.join(HERE, "..", "fakes", "fake-status-notifier-watcher"))
PC_PAGE = os.path.join(HERE, "pc_page")
ACL = "Command %s not allowed by ACL"
REFUSALS = {
    "check_for_update": "이 화면에서는 업데이트를 확인할 수 없습니다.",
    "request_permission": "이 화면에서는 권한을 요청할 수 없습니다.",
    "open_pc_window": "이 화면에서는 다른 컴퓨터 창을 열 수 없습니다.",
    "pick_folder": "이 화면에서는 폴더를 고를 수 없습니다.",
    "restart_to_update": "이 화면에서는 다시 시작할 수 없습니다.",
    "reveal_result": "이 화면에서는 파일 위치를 열 수 없습니다.",
    "sync_notifications": "이 화면에서는 알림을 변경할 수 없습니다.",
}
NOT_LAUNCH = "다른 컴퓨터 창 주소가 아닙니다."


class PcPageHost(http.server.ThreadingHTTPServer):
    """Another PC's page behind a local proxy port: the launch address and its script."""

    def __init__(self):
        super().__init__(("127.0.0.1", 0), PcPageHandler)
        self.launches = []
        threading.Thread(target=self.serve_forever, daemon=True).start()

    @property
    def port(self):
        return self.server_address[1]


class PcPageHandler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?")[0]
        if path == "/__brevant/launch":
            self.server.launches.append(self.path)
            name = "launch.html"
        elif path == "/pc.js":
            name = "pc.js"
        else:
            name = "launch.html"
        with open(os.path.join(PC_PAGE, name), "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type",
                         "text/javascript" if name.endswith(".js") else "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class BridgeShell(PageShell):
    """The shell on the bridge's test page, whose lines name each call and its answer."""

    def answer(self, name):
        """The logged answer or refusal of one named call: ("answer"|"refused", value)."""
        for line in self.probe():
            for kind in ("answer", "refused"):
                head = kind + " " + name + " "
                if line.startswith(head):
                    return kind, json.loads(line[len(head):])
        return None

    def wait_answer(self, name):
        return wait_for("the answer of " + name, lambda: self.answer(name))


class BridgeTest(unittest.TestCase):
    """One shell for the whole class: its page runs its sequence once, and the tests read it
    in the order they are named."""

    @classmethod
    def setUpClass(cls):
        if not SHELL:
            raise unittest.SkipTest("BREVANT_SHELL is not set")
        cls.tmp = tempfile.mkdtemp(prefix="brevant-bridge-")
        cls.window_manager = window_manager()
        cls.watcher = subprocess.Popen([WATCHER, os.path.join(cls.tmp, "items.jsonl")],
                                       stdout=subprocess.PIPE, text=True)
        assert cls.watcher.stdout.readline() == "ready\n"
        cls.hosts = [PcPageHost(), PcPageHost()]
        cls.port = free_port()

        root = make_app_root(cls.tmp, os.path.join(HERE, "dist"))
        with open(os.path.join(root, "dist", "assets", "config.js"), "w") as f:
            f.write("window.PROBE = %s;\n" % json.dumps(
                {"pcPorts": [h.port for h in cls.hosts], "serverPort": cls.port}))
        data = make_home(cls.tmp, root)

        # The system's opener, replaced by a recorder found first on PATH.
        tools, cls.opened = recording_opener(cls.tmp)
        cls.env = shell_env(cls.tmp, data, cls.port, tools)
        cls.shell = BridgeShell(cls.env)
        cls.shell.wait_line("ready", deadline=PROGRAM_START)

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "shell", None):
            cls.shell.stop()
        for p in (getattr(cls, "watcher", None), getattr(cls, "window_manager", None)):
            if p:
                p.kill()
                p.wait()
        for host in getattr(cls, "hosts", []):
            host.shutdown()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def windows_titled(self, title):
        return self.shell.windows_titled(title)

    def main_window(self):
        return self.shell.main_window()

    def press(self, window, keys):
        xdotool("windowactivate", "--sync", window)
        xdotool("key", "--clearmodifiers", keys)

    def test_1_main_page_answers_every_command(self):
        s = self.shell
        members = s.wait_line("members main")
        self.assertEqual(members.split()[2].split(","), [
            "windowChrome", "windowControls", "setChromeTheme", "revealFile", "sync",
            "onActivity", "onOpen", "onUpdate", "onFeedback", "onPermission",
            "requestPermission", "restartToUpdate", "pickFolder", "openComputer",
            "checkForUpdate"])
        kind, status = s.wait_answer("main update_status")
        self.assertEqual(kind, "answer")
        self.assertEqual(sorted(status), ["checked", "checking", "current", "ready", "version",
                                          "waiting"])
        self.assertEqual(status["current"], "0.2.36")
        kind, status = s.wait_answer("main check_for_update")
        self.assertEqual((kind, status["current"]), ("answer", "0.2.36"))
        for name in ("permission_status", "request_permission"):
            self.assertEqual(s.wait_answer("main " + name),
                             ("answer", {"granted": False, "needed": False}))
        self.assertEqual(s.wait_answer("main window_active"), ("answer", True))
        self.assertEqual(s.wait_answer("main chrome_theme light"), ("answer", None))
        self.assertEqual(s.wait_answer("main chrome_theme Dark"),
                         ("refused", "창 설정 요청을 확인해 주세요."))
        self.assertEqual(xprop(self.main_window(), "_GTK_THEME_VARIANT"),
                         '_GTK_THEME_VARIANT(UTF8_STRING) = "light"')
        self.assertEqual(s.wait_answer("main is_maximized"), ("answer", False))
        # The bodies of these two are the notifications' and the reveal's; they are reached.
        for name in ("reveal_result", "sync_notifications"):
            kind, text = s.wait_answer("main " + name)
            self.assertNotEqual(text, ACL % name)

    def test_2_other_paths_frames_and_pop_ups_are_refused(self):
        s = self.shell
        s.wait_line("ready")
        for name, text in REFUSALS.items():
            self.assertEqual(s.wait_answer("other " + name), ("refused", text), name)
        self.assertEqual(s.wait_answer("other chrome_theme light"),
                         ("refused", "창 설정 요청을 확인해 주세요."))
        # The window commands have no second check: the table admits them on any path.
        self.assertEqual(s.wait_answer("other is_maximized"), ("answer", False))

        # A frame reaches the window's handler, but without the page script's secret.
        for frame in ("plain", "sandboxed"):
            s.wait_line("frame %s desktop undefined bridge present" % frame)
            self.assertIn(ACL % "restart_to_update", s.wait_line("frame %s plain " % frame))
            self.assertIn(ACL % "update_status", s.wait_line("frame %s guess " % frame))
        self.assertEqual(s.wait_line("popup handler"), "popup handler missing desktop undefined")

    def test_3_pc_windows_open_on_launch_addresses_only(self):
        s = self.shell
        for case in ("https", "localhost", "no port", "port 80", "trailing slash", "own port"):
            self.assertEqual(s.wait_answer("open " + case), ("refused", NOT_LAUNCH), case)
        self.assertEqual(s.wait_answer("open no address"), ("refused", "주소를 확인해 주세요."))
        for case in ("short host", "again", "second"):
            self.assertEqual(s.wait_answer("open " + case), ("answer", None), case)
        first, second = self.hosts
        # Each window loads on its own, so the second may load before the first.
        wait_for("the first launch", lambda: first.launches)
        wait_for("the second launch", lambda: second.launches)
        # The first open loaded the launch address; every later one only raised the window.
        self.assertEqual(first.launches, ["/__brevant/launch?code=a"])
        self.assertEqual(second.launches, ["/__brevant/launch?code=c"])

        # The first open named the window; the raises kept its title.
        self.assertEqual(len(wait_for("the PC window", lambda: self.windows_titled(
            "가" * 60 + " · " + TITLE))), 1)
        wait_for("the second PC window", lambda: self.windows_titled(" · " + TITLE))

        pc = "pc %d " % first.port
        self.assertEqual(s.wait_line(pc + "load"),
                         pc + "load other PC desktop undefined controls "
                         "minimize,toggleMaximize,close,isMaximized")
        self.assertEqual(s.wait_line(pc + "answer isMaximized"), pc + "answer isMaximized false")
        self.assertEqual(s.wait_line(pc + "answer toggleMaximize"),
                         pc + "answer toggleMaximize undefined")
        self.assertIn(ACL % "pc_window_control", s.wait_line(pc + "answer without secret"))

    def test_4_foreign_links_go_to_the_opener_and_mailto_nowhere(self):
        self.shell.wait_line("main done")

        links = wait_for("both foreign links",
                         lambda: len(read_lines(self.opened)) >= 2 and read_lines(self.opened))
        self.assertEqual(sorted(links), ["https://foreign.example/landing?x=1",
                                         "https://foreign.example/new-window"])

    def readies(self):
        return sum(1 for line in self.shell.probe() if line == "ready")

    def loads(self):
        return [line.split() for line in self.shell.probe() if line.startswith("load / ")]

    def test_5_f5_and_ctrl_r_reload_and_ctrl_shift_r_does_not(self):
        window = self.main_window()
        for key, seen in (("F5", "F5"), ("ctrl+r", "ctrl+r"), ("ctrl+shift+r", None),
                          ("F5", "F5")):
            before = len(self.loads())
            count = int(self.loads()[-1][2])
            readies = self.readies()
            self.press(window, key)
            if seen is None:
                continue
            load = wait_for("the reload after " + key,
                            lambda: len(self.loads()) > before and self.loads()[before])
            # Ctrl+Shift+R before the last F5 made no load of its own.
            self.assertEqual(load[2:], [str(count + 1), "after", seen])
            wait_for("the reloaded page", lambda: self.readies() > readies)
        self.assertFalse([l for l in self.loads() if l[-1] == "ctrl+shift+R"])

    def tray_registered(self):
        try:
            with open(os.path.join(self.tmp, "items.jsonl"), encoding="utf-8") as f:
                return bool(f.read().strip())
        except OSError:
            return False

    def activity_pushes(self):
        return self.shell.activity_pushes()

    def test_6_close_hides_and_minimise_and_restore_push_once_per_change(self):
        window = self.main_window()
        xdotool("windowactivate", "--sync", window)
        self.shell.wait_in_use(True)
        before = len(self.activity_pushes())

        # The page's close button hides the window and the shell stays: so it does once the
        # tray shows the shell (without a tray, closing quits), which happens on its own time.
        wait_for("the shell's tray item", self.tray_registered)
        self.press(window, "q")
        wait_for("the hidden window", lambda: not self.windows_titled(TITLE))
        self.assertIsNone(self.shell.proc.poll())
        wait_for("the push", lambda: len(self.activity_pushes()) > before)
        # A second launch brings it back and ends.
        self.assertEqual(subprocess.run([SHELL], env=self.env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL, timeout=3 * WAIT).returncode,
                         0)
        wait_for("the window in use again",
                 lambda: self.activity_pushes()[before + 1:] == ["in use"])
        self.assertEqual(self.activity_pushes()[before:], ["not in use", "in use"])

        window = self.main_window()
        before = len(self.activity_pushes())
        xdotool("windowminimize", "--sync", window)
        wait_for("the minimised push", lambda: len(self.activity_pushes()) > before)
        xdotool("windowactivate", "--sync", window)
        wait_for("the restored push", lambda: len(self.activity_pushes()) > before + 1)
        self.assertEqual(self.activity_pushes()[before:], ["not in use", "in use"])

    def test_7_a_pc_window_zooms_and_closes_itself(self):
        s = self.shell
        pc = "pc %d " % self.hosts[1].port
        s.wait_line(pc + "ready")
        window = wait_for("the second PC window", lambda: self.windows_titled(" · " + TITLE))[0]

        def widths():
            return [int(l.split()[-1]) for l in s.probe() if l.startswith(pc + "width ")]
        self.press(window, "w")
        wait_for("the page's width", lambda: len(widths()) >= 1)
        self.press(window, "ctrl+plus")
        self.press(window, "w")
        wait_for("the zoomed page's width", lambda: len(widths()) >= 2)
        self.assertLess(widths()[1], widths()[0])

        self.press(window, "q")
        wait_for("the closed PC window", lambda: not self.windows_titled(" · " + TITLE))


if __name__ == "__main__":
    unittest.main()
