"""The desktop shell updating itself as a whole program: installed as versions/<version>/
with a `current` link, it checks the fake update endpoint from its tray, downloads and
verifies the newer release, and installs it when it quits: brevant-update moves the link
once the shell has ended. Through a test page (tests/shell/update_page, logging to the
console with BREVANT_SHELL_CONSOLE=1) the page sees the release ready and asks for the
restart: brevant-update starts the new program and keeps it when it comes up, or rolls
back to the old one when it ends at once. The shipped page shows the ready release in its
title bar, and a click on its restart brings the new version up.

Run under xvfb-run and dbus-run-session with the tray host of test_shell (see
CMakeLists.txt)."""

import json
import os
import shutil
import signal
import subprocess
import threading
import unittest

import test_shell
from page_shell import click_at, screen_row, title_bar_point
from test_shell import PROGRAM_START, SHELL, Shell, press_until, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
UPDATE_SERVER = os.path.normpath(os.path.join(HERE, "..", "fakes", "fake-update-server"))
UPDATE_PAGE = os.path.join(HERE, "update_page")

setUpModule = test_shell.setUpModule
tearDownModule = test_shell.tearDownModule

NEW_PROGRAM = '#!/bin/sh\necho "$(date +%s) running 0.3.0" >> "$HOME/.brevant-code/update.log"\n'
# A new program that ends at once, leaving a mark that it was started.
FAILING_PROGRAM = '#!/bin/sh\ntouch "$HOME/new-program-started"\nexit 1\n'
READY = {"checked": None, "checking": False, "current": "0.2.36", "ready": True,
         "version": "0.3.0", "waiting": False}


def log_messages(data):
    try:
        with open(os.path.join(data, "update.log"), encoding="utf-8") as f:
            return [line.rstrip("\n").split(" ", 1)[1] for line in f if " " in line]
    except OSError:
        return []


def programs_running(program):
    """The ids of the live processes that run the program file."""
    program = os.path.realpath(program)
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.readlink("/proc/%s/exe" % entry) != program:
                continue
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    found.append(int(entry))
        except OSError:
            pass
    return found


class InstalledShell(Shell):
    """A brevant-code process started from the installed layout, both of its outputs
    collected (the page's console lines reach one of them)."""

    def __init__(self, program, env):
        self.proc = subprocess.Popen([program], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()
        threading.Thread(target=self._collect_out, daemon=True).start()
        self.bus_name = None

    def _collect_out(self):
        for line in self.proc.stdout:
            self.lines.append(line.rstrip("\n"))

    def probe(self):
        """The test page's own lines, without their "probe: " mark, in order."""
        return [line.split("probe: ", 1)[1] for line in list(self.lines) if "probe: " in line]

    def statuses(self):
        """The update statuses the page was handed, as the page wrote them."""
        return [line[len("update "):] for line in self.probe() if line.startswith("update ")]


class UpdateTest(unittest.TestCase):
    # test_shell.ShellTest's set-up and helpers, reached through its module so that its own
    # tests are not collected here a second time.

    def setUp(self):
        test_shell.ShellTest.setUp(self)
        self.installed = []  # program files whose processes the test ends

    def tearDown(self):
        # Before the folders go: a program relaunched from the install is found by its file.
        for program in self.installed:
            self.stop_programs(program)
        test_shell.ShellTest.tearDown(self)

    data = test_shell.ShellTest.data
    env = test_shell.ShellTest.env
    paired_admin = test_shell.ShellTest.paired_admin
    visible_windows = test_shell.ShellTest.visible_windows

    def start_update_server(self, program=NEW_PROGRAM):
        folder = os.path.join(self.tmp, "updates")
        os.makedirs(folder)
        server = subprocess.Popen([UPDATE_SERVER, "serve", folder])
        self.addCleanup(lambda: (server.kill(), server.wait()))
        wait_for("the update server", lambda: os.path.exists(os.path.join(folder, "port")))
        top = "brevant-code-0.3.0/"
        release = {"version": "0.3.0", "entries": [
            {"name": top, "type": "dir"},
            {"name": top + "VERSION", "data": "0.3.0\n"},
            {"name": top + "bin/brevant-code", "data": program, "mode": "755"},
            {"name": top + "dist/index.html", "data": "<!doctype html>"},
        ]}
        published = subprocess.run([UPDATE_SERVER, "publish", folder], input=json.dumps(release),
                                   capture_output=True, text=True, check=True)
        with open(os.path.join(folder, "port")) as f:
            port = f.read().strip()
        return {"BREVANT_UPDATE_URL": "https://127.0.0.1:%s/latest.json" % port,
                "BREVANT_UPDATE_PUBKEY": json.loads(published.stdout)["pubkey"],
                "SSL_CERT_FILE": os.path.join(folder, "ca.pem")}

    def install_layout(self, page=None):
        """The built application laid out as an updatable install, with the given page in
        place of its own; the install's root."""
        root = os.path.join(self.tmp, "install")
        version = os.path.join(root, "versions", "0.2.36")
        shutil.copytree(os.path.dirname(os.path.dirname(SHELL)), version, symlinks=True)
        if page:
            shutil.rmtree(os.path.join(version, "dist"))
            shutil.copytree(page, os.path.join(version, "dist"))
        with open(os.path.join(version, "VERSION"), "w") as f:
            f.write("0.2.36\n")
        os.symlink("versions/0.2.36", os.path.join(root, "current"))
        return root

    def test_a_check_from_the_tray_downloads_and_the_quit_installs(self):
        settings = self.start_update_server()
        root = self.install_layout()
        s = InstalledShell(os.path.join(root, "current", "bin", "brevant-code"),
                           self.env(**settings))
        self.addCleanup(lambda: s.proc.poll() is None and (s.proc.kill(), s.proc.wait()))
        wait_for("the paired window", lambda: self.paired_admin(self.data()),
                 deadline=PROGRAM_START)
        wait_for("the scheduler", lambda: "running 0.2.36" in log_messages(self.data()))

        s.choose("업데이트 확인")
        wait_for("the download", lambda: "ready 0.3.0" in log_messages(self.data()))
        self.assertEqual(log_messages(self.data()),
                         ["running 0.2.36", "downloading 0.3.0", "ready 0.3.0"])

        s.choose("종료")
        self.assertEqual(s.wait(), 0)
        wait_for("the new version in place",
                 lambda: os.readlink(os.path.join(root, "current")) == "versions/0.3.0")
        self.assertEqual(log_messages(self.data())[-1], "installing 0.3.0")
        self.assertFalse(os.path.exists(os.path.join(self.data(), "running.json")))
        wait_for("the previous version kept", lambda: sorted(
            os.listdir(os.path.join(root, "versions"))) == ["0.2.36", "0.3.0"])
        with open(os.path.join(root, "current", "VERSION")) as f:
            self.assertEqual(f.read(), "0.3.0\n")

    def test_the_real_page_shows_the_ready_update_and_its_restart_brings_it_up(self):
        settings = self.start_update_server()
        root = self.install_layout()
        self.installed.append(os.path.join(root, "versions", "0.2.36", "bin", "brevant-code"))
        s = InstalledShell(os.path.join(root, "current", "bin", "brevant-code"),
                           self.env(**settings))
        self.addCleanup(lambda: s.proc.poll() is None and (s.proc.kill(), s.proc.wait()))
        wait_for("the paired window", lambda: self.paired_admin(self.data()),
                 deadline=PROGRAM_START)
        wait_for("the scheduler", lambda: "running 0.2.36" in log_messages(self.data()))
        s.choose("업데이트 확인")
        wait_for("the download", lambda: "ready 0.3.0" in log_messages(self.data()))

        # The ready update shows in the title bar as a button filled with the accent blue,
        # left of the window buttons.
        window = wait_for("the main window", lambda: self.visible_windows(s.proc.pid))[0]

        def button():
            x, y = title_bar_point(window, 220)
            row = screen_row(x, y, 100)
            blue = [i for i, (r, g, b) in enumerate(row) if b > r + 60 and b > g + 40]
            return blue and (x + blue[len(blue) // 2], y)
        point = wait_for("the update's restart button", button)
        click_at(*point)
        self.assertEqual(s.wait(), 0)
        wait_for("the new version up", lambda: "running 0.3.0" in log_messages(self.data()),
                 deadline=PROGRAM_START)
        self.assertEqual(os.readlink(os.path.join(root, "current")), "versions/0.3.0")

    def restart_from_the_page(self, program):
        """Installs the update page's layout and a release of the program, lets the page see
        the release ready after a check from the tray and asks for the restart from it.
        Answers the install's root once the old shell has ended."""
        settings = self.start_update_server(program)
        root = self.install_layout(page=UPDATE_PAGE)
        # Whatever runs from the install when the test ends (a relaunched program) ends too.
        self.installed.append(os.path.join(root, "versions", "0.2.36", "bin", "brevant-code"))
        s = InstalledShell(os.path.join(root, "current", "bin", "brevant-code"),
                           self.env(BREVANT_SHELL_CONSOLE="1", **settings))
        self.addCleanup(lambda: s.proc.poll() is None and (s.proc.kill(), s.proc.wait()))
        wait_for("the page", lambda: "ready" in s.probe(),
                 deadline=PROGRAM_START)
        wait_for("the scheduler", lambda: "running 0.2.36" in log_messages(self.data()))
        first = wait_for("the page's first status", s.statuses)[0]
        self.assertFalse(json.loads(first)["ready"])

        s.choose("업데이트 확인")
        # Pushed through the page's update event: the page asked for the status only at its
        # load, before the check.
        ready = json.dumps(READY, separators=(",", ":"))
        wait_for("the ready status on the page", lambda: ready in s.statuses())
        # The check showed as running before it ended with the release ready.
        self.assertIn(True, [json.loads(status)["checking"] for status in s.statuses()])
        self.assertIn("ready 0.3.0", log_messages(self.data()))

        window = wait_for("the main window", lambda: self.visible_windows(s.proc.pid))[0]

        press_until("the page asking for the restart", window, "u", s.probe, "restart")
        self.assertEqual(s.wait(), 0)
        self.assertIn("restart", s.probe())
        return root

    def stop_programs(self, program):
        """Ends the processes of the program file: asked to quit, then killed."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in programs_running(program):
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            try:
                wait_for("the install's programs to end", lambda: not programs_running(program))
                return
            except AssertionError:
                pass

    def test_the_page_restarts_into_the_ready_version_which_comes_up(self):
        root = self.restart_from_the_page(NEW_PROGRAM)
        wait_for("the new version up", lambda: "running 0.3.0" in log_messages(self.data()),
                 deadline=PROGRAM_START)
        messages = log_messages(self.data())
        self.assertEqual(messages[messages.index("installing 0.3.0"):],
                         ["installing 0.3.0", "running 0.3.0"])
        self.assertEqual(os.readlink(os.path.join(root, "current")), "versions/0.3.0")
        wait_for("the previous version kept", lambda: sorted(
            os.listdir(os.path.join(root, "versions"))) == ["0.2.36", "0.3.0"])

    def test_a_new_version_that_ends_at_once_is_rolled_back_and_the_old_one_started(self):
        root = self.restart_from_the_page(FAILING_PROGRAM)
        old = os.path.join(root, "versions", "0.2.36", "bin", "brevant-code")

        def after_install():
            messages = log_messages(self.data())
            return messages[messages.index("installing 0.3.0"):]
        # The old program's scheduler writes its line once it runs again.
        wait_for("the old version up again", lambda: len(after_install()) >= 3,
                 deadline=PROGRAM_START)
        self.assertEqual(after_install()[:3],
                         ["installing 0.3.0", "rolled back to 0.2.36", "running 0.2.36"])
        self.assertTrue(os.path.exists(os.path.join(self.home, "new-program-started")))
        self.assertEqual(os.readlink(os.path.join(root, "current")), "versions/0.2.36")
        self.assertEqual(os.listdir(os.path.join(root, "versions")), ["0.2.36"])
        self.assertEqual(len(programs_running(old)), 1)


if __name__ == "__main__":
    unittest.main()
