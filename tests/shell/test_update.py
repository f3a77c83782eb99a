"""The desktop shell updating itself as a whole program: installed as versions/<version>/
with a `current` link, it checks the fake update endpoint from its tray, downloads and
verifies the newer release, and installs it when it quits: brevant-update moves the link
once the shell has ended. Through a test page (tests/shell/update_page, logging to the
console with BREVANT_SHELL_CONSOLE=1) the page sees the release ready and asks for the
restart: brevant-update starts the new program on trial and keeps it once its window shows
the page, or, when it ends before that, stops what it started, rolls back to the old one
and leaves that release alone from then on. The release of those cases is a real second
build of the shell (BREVANT_SHELL_NEXT, version 0.3.0) with the built server and helper.
The shipped page shows the ready release in its title bar, and a click on its restart brings
the new version up.

Run under xvfb-run and dbus-run-session with the tray host of test_shell (see
CMakeLists.txt)."""

import json
import os
import shutil
import signal
import subprocess
import threading
import unittest
import urllib.error
import urllib.request

import release_package
import test_shell
from page_shell import click_at, screen_row, title_bar_point
from test_shell import PROGRAM_START, SHELL, Shell, press_until, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
UPDATE_SERVER = release_package.UPDATE_SERVER
UPDATE_PAGE = os.path.join(HERE, "update_page")
# A page whose load never finishes, so a window showing it never shows the page.
HELD_PAGE = os.path.join(HERE, "held_page")
NEXT_SHELL = os.environ.get("BREVANT_SHELL_NEXT", "")

setUpModule = test_shell.setUpModule
tearDownModule = test_shell.tearDownModule

NEW_PROGRAM = '#!/bin/sh\necho "$(date +%s) running 0.3.0" >> "$HOME/.brevant-code/update.log"\n'
READY = {"checked": None, "checking": False, "current": "0.2.36", "ready": True,
         "version": "0.3.0", "waiting": False}


def log_messages(data):
    try:
        with open(os.path.join(data, "update.log"), encoding="utf-8") as f:
            return [line.rstrip("\n").split(" ", 1)[1] for line in f if " " in line]
    except OSError:
        return []


def programs_under(folder):
    """The ids of the live processes whose program file lies in the folder, also after the
    folder was removed."""
    folder = os.path.realpath(folder) + "/"
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if not os.readlink("/proc/%s/exe" % entry).startswith(folder):
                continue
            with open("/proc/%s/stat" % entry) as f:
                if f.read().rsplit(")", 1)[1].split()[0] != "Z":
                    found.append(int(entry))
        except OSError:
            pass
    return found


def requests_of(folder, path):
    """How often the fake update server was asked for the path."""
    try:
        with open(os.path.join(folder, "requests.log")) as f:
            return sum(1 for line in f if line.split() == ["https", path])
    except OSError:
        return 0


def server_root(data):
    """The real path of the application root of the server running.json names."""
    try:
        return os.path.realpath(test_shell.read_json(os.path.join(data, "running.json"))["root"])
    except (OSError, ValueError, KeyError):
        return None


def page_answer(port):
    """The status and text of the server's answer for its page."""
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=10) as answer:
            return answer.status, answer.read().decode("utf-8", "replace")
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace")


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

    def start_update_server(self, program=NEW_PROGRAM, entries=None):
        """The fake update endpoint publishing 0.3.0: a package whose shell is the script
        `program`, or the given entries. Answers the shell's settings for it."""
        folder = os.path.join(self.tmp, "updates")
        os.makedirs(folder)
        server = subprocess.Popen([UPDATE_SERVER, "serve", folder])
        self.addCleanup(lambda: (server.kill(), server.wait()))
        wait_for("the update server", lambda: os.path.exists(os.path.join(folder, "port")))
        top = "brevant-code-0.3.0/"
        if entries is None:
            entries = [
                {"name": top, "type": "dir"},
                {"name": top + "VERSION", "data": "0.3.0\n"},
                {"name": top + "bin/brevant-code", "data": program, "mode": "755"},
                {"name": top + "dist/index.html", "data": "<!doctype html>"},
            ]
        published = release_package.publish(folder, "0.3.0", entries)
        with open(os.path.join(folder, "port")) as f:
            port = f.read().strip()
        self.updates = folder
        return {"BREVANT_UPDATE_URL": "https://127.0.0.1:%s/latest.json" % port,
                "BREVANT_UPDATE_PUBKEY": published["pubkey"],
                "SSL_CERT_FILE": os.path.join(folder, "ca.pem")}

    def next_release(self, page):
        """The fake update endpoint publishing the second build of the shell as 0.3.0, with
        the built server and helper and the page folder; the shell's settings for it."""
        if not NEXT_SHELL:
            self.skipTest("BREVANT_SHELL_NEXT is not set")
        built = os.path.dirname(SHELL)
        return self.start_update_server(entries=release_package.app_entries(
            "0.3.0", NEXT_SHELL, os.path.join(built, "brevant-server"),
            os.path.join(built, "brevant-update"), page))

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

    def check_from_the_tray(self, root, settings):
        """Starts the installed shell on the update server's settings, waits for its window
        and its scheduler, and checks for an update from the tray until the release is
        ready. Answers the shell."""
        s = InstalledShell(os.path.join(root, "current", "bin", "brevant-code"),
                           self.env(**settings))
        self.addCleanup(lambda: s.proc.poll() is None and (s.proc.kill(), s.proc.wait()))
        wait_for("the paired window", lambda: self.paired_admin(self.data()),
                 deadline=PROGRAM_START)
        wait_for("the scheduler", lambda: "running 0.2.36" in log_messages(self.data()))
        s.choose("업데이트 확인")
        wait_for("the download", lambda: "ready 0.3.0" in log_messages(self.data()))
        return s

    def test_a_check_from_the_tray_downloads_and_the_quit_installs(self):
        settings = self.start_update_server()
        root = self.install_layout()
        s = self.check_from_the_tray(root, settings)
        # The scheduler's own first check may download the release as well: each step is
        # logged once or more, in this order.
        self.assertEqual(list(dict.fromkeys(log_messages(self.data()))),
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
        settings = self.next_release(os.path.join(os.path.dirname(os.path.dirname(SHELL)),
                                                  "dist"))
        root = self.install_layout()
        self.installed += [os.path.join(root, "versions", v) for v in ("0.2.36", "0.3.0")]
        s = self.check_from_the_tray(root, settings)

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

    def restart_from_the_page(self, settings):
        """Installs the update page's layout, lets the page see the release of the update
        server (its settings) ready after a check from the tray and asks for the restart
        from it. Answers the install's root once the old shell has ended."""
        root = self.install_layout(page=UPDATE_PAGE)
        # Whatever runs from the install when the test ends (a relaunched program, a server
        # it started) ends too.
        self.installed += [os.path.join(root, "versions", v) for v in ("0.2.36", "0.3.0")]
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

        press_until("the page asking for the restart", window, "u",
                    lambda: "restart" in s.probe())
        self.assertEqual(s.wait(), 0)
        self.assertIn("restart", s.probe())
        # The helper and the program it starts write to the outputs the old shell had.
        self.restarted = s
        return root

    def stop_programs(self, folder):
        """Ends the processes that run from the folder: asked to quit, then killed."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for pid in programs_under(folder):
                try:
                    os.kill(pid, sig)
                except OSError:
                    pass
            try:
                wait_for("the install's programs to end", lambda: not programs_under(folder))
                return
            except AssertionError:
                pass

    def test_the_page_restarts_into_the_ready_version_which_comes_up(self):
        root = self.restart_from_the_page(self.next_release(UPDATE_PAGE))
        new = os.path.join(root, "versions", "0.3.0")
        helper = os.path.join(root, "versions", "0.2.36", "bin", "brevant-update")
        # The helper ends once it has decided; the new version's window showed its page.
        wait_for("the helper's decision", lambda: not programs_running(helper),
                 deadline=PROGRAM_START)
        messages = log_messages(self.data())
        self.assertEqual(messages[messages.index("installing 0.3.0"):],
                         ["installing 0.3.0", "running 0.3.0"])
        self.assertEqual(os.readlink(os.path.join(root, "current")), "versions/0.3.0")
        self.assertEqual(sorted(os.listdir(os.path.join(root, "versions"))), ["0.2.36", "0.3.0"])
        self.assertEqual(len(programs_running(os.path.join(new, "bin", "brevant-code"))), 1)
        self.assertEqual(server_root(self.data()), os.path.realpath(new))
        self.assertFalse(os.path.exists(os.path.join(self.data(), "update-came-up")))
        self.assertFalse(os.path.exists(os.path.join(self.data(), "failed-update.json")))

    def kill_new_version(self, when):
        """Restarts into the second build, whose page never shows, and kills its shell once
        when() holds. Answers the install's root."""
        root = self.restart_from_the_page(self.next_release(HELD_PAGE))
        shell = os.path.join(root, "versions", "0.3.0", "bin", "brevant-code")
        try:
            wait_for("the moment of the kill", lambda: when(root), deadline=PROGRAM_START)
        except AssertionError as e:
            raise AssertionError("%s\nupdate.log: %s\nthe outputs' last lines:\n%s" % (
                e, log_messages(self.data()), "\n".join(self.restarted.lines[-60:]))) from None
        pids = programs_running(shell)
        self.assertEqual(len(pids), 1)
        os.kill(pids[0], signal.SIGKILL)
        return root

    def assert_rolled_back(self, root):
        """The install is back on 0.2.36, which shows its page from its own server; nothing
        of 0.3.0 runs or remains, and 0.3.0 is not downloaded again."""
        old = os.path.join(root, "versions", "0.2.36")

        def after_rollback():
            messages = log_messages(self.data())
            if "rolled back to 0.2.36" not in messages:
                return []
            return messages[messages.index("rolled back to 0.2.36"):]
        wait_for("the rollback", after_rollback, deadline=PROGRAM_START)
        # The old shell's own checks may have fetched the release again while it installed;
        # what counts is what the old version asks once it runs again, which is not before
        # its scheduler's first check, 30 s after its start.
        manifests = requests_of(self.updates, "/latest.json")
        packages = requests_of(self.updates, "/package.tar.gz")
        wait_for("the old version up again", lambda: "running 0.2.36" in after_rollback(),
                 deadline=PROGRAM_START)
        self.assertEqual(os.readlink(os.path.join(root, "current")), "versions/0.2.36")
        self.assertEqual(os.listdir(os.path.join(root, "versions")), ["0.2.36"])
        self.assertEqual(programs_under(os.path.join(root, "versions", "0.3.0")), [])
        old_shell = programs_running(os.path.join(old, "bin", "brevant-code"))
        self.assertEqual(len(old_shell), 1)
        # The old version runs a server of its own, which answers with the page.
        wait_for("the old version's server", lambda: server_root(self.data()) ==
                 os.path.realpath(old), deadline=PROGRAM_START)
        status, text = page_answer(self.port)
        self.assertEqual(status, 200, text)
        self.assertIn("<title>update probe</title>", text)
        wait_for("the old version's window", lambda: self.visible_windows(old_shell[0]),
                 deadline=PROGRAM_START)
        # The scheduler checks 30 s after its start and every 60 s after that, one pass at a
        # time: by its second check, the first one has ended without a download.
        wait_for("two checks of the old version",
                 lambda: requests_of(self.updates, "/latest.json") >= manifests + 2,
                 deadline=PROGRAM_START)
        self.assertEqual(requests_of(self.updates, "/package.tar.gz"), packages)
        self.assertNotIn("downloading 0.3.0", after_rollback())

    def test_a_new_version_killed_before_its_window_is_rolled_back_with_its_server(self):
        def server_up(root):
            return server_root(self.data()) == os.path.realpath(
                os.path.join(root, "versions", "0.3.0"))
        root = self.kill_new_version(server_up)
        self.assert_rolled_back(root)

    def test_a_new_version_killed_after_its_running_line_is_rolled_back(self):
        # The scheduler's "running" line comes before the window exists: no sign of coming up.
        root = self.kill_new_version(lambda root: "running 0.3.0" in log_messages(self.data()))
        self.assert_rolled_back(root)


if __name__ == "__main__":
    unittest.main()
