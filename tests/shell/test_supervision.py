"""The desktop shell watching the server it started, as a whole program: a server that
ends without being asked to is started again and the page's own feed comes back live; a
server that keeps ending is started again at most three times within a minute, and then the
start failure is shown as a dialog. A server the shell adopts that runs an older build of
the server program is asked to stop and replaced with the shell's own when the page asks
for the restart (through the update test page, tests/shell/update_page).

Run under xvfb-run and dbus-run-session with the window manager and tray host of test_shell
(see CMakeLists.txt)."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import threading
import unittest

import test_shell
from harness import read_json
from page_shell import PageShell, lay_probe, make_home, quiet_env
from test_shell import (PROGRAM_START, SHELL, free_port, press, press_until, running_pid,
                        wait_for, xdotool)
from test_update import log_messages

HERE = os.path.dirname(os.path.abspath(__file__))
FEED_PROBE = os.path.join(HERE, "feed_probe.js")
UPDATE_PAGE = os.path.join(HERE, "update_page")
START_FAILURE = "Start: 작업실을 시작하지 못했습니다. 기록을 확인해 주세요: "

setUpModule = test_shell.setUpModule
tearDownModule = test_shell.tearDownModule


def parent_of(pid):
    """The process's parent; None once it has gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[1])
    except OSError:
        return None


def gone(pid):
    """Whether the process has ended (a zombie counts as ended)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


class SupervisionTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brevant-supervision-")
        self.port = free_port()
        self.shell = None

    def tearDown(self):
        if self.shell:
            self.shell.stop()
        pid = running_pid(self.data)
        if pid:
            try:
                os.kill(pid, signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    def app_root(self, server=None, page=None):
        """An application root: the built page with the feed probe laid into it (or the given
        page folder), and as bin/brevant-server the real server program, or the given
        script."""
        root = os.path.join(self.tmp, "app")
        os.makedirs(os.path.join(root, "bin"))
        program = os.path.join(root, "bin", "brevant-server")
        if server is None:
            os.symlink(os.path.join(os.path.dirname(SHELL), "brevant-server"), program)
        else:
            with open(program, "w") as f:
                f.write(server)
            os.chmod(program, 0o755)
        dist = os.path.join(root, "dist")
        if page:
            shutil.copytree(page, dist)
        else:
            shutil.copytree(os.path.join(os.path.dirname(os.path.dirname(SHELL)), "dist"), dist)
            lay_probe(dist, FEED_PROBE)
        self.data = make_home(self.tmp, root)
        return root

    def launch(self):
        self.shell = PageShell(quiet_env(os.path.dirname(self.data), self.port, self.tmp,
                                         BREVANT_SHELL_CONSOLE="1"))
        return self.shell

    def saw(self, text):
        with self.shell.lock:
            return any(text in line for line in self.shell.lines)

    def test_a_crashed_server_is_started_again_and_the_page_reconnects(self):
        self.app_root()
        s = self.launch()
        wait_for("the live page", lambda: "feed live" in s.probe(), deadline=PROGRAM_START)
        first = running_pid(self.data)
        self.assertEqual(parent_of(first), s.proc.pid)
        seen = len(s.probe())

        os.kill(first, signal.SIGKILL)
        # The page's own feed comes back live on the new server, without a reload by hand.
        wait_for("the page live again", lambda: "feed live" in s.probe()[seen:],
                 deadline=PROGRAM_START)
        second = running_pid(self.data)
        self.assertNotEqual(second, first)
        self.assertEqual(parent_of(second), s.proc.pid, "the shell started the new server")
        self.assertTrue(self.saw("Server: ended by itself (signal 9); starting it again"))

        # The restarted server is the shell's own: the quit stops it, and it is not started
        # again.
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.proc.wait(timeout=PROGRAM_START), 0)
        wait_for("the server's end", lambda: gone(second))
        self.assertFalse(os.path.exists(os.path.join(self.data, "running.json")))
        with s.lock:
            self.assertEqual(sum("Server: ended by itself" in line for line in s.lines), 1)

    def test_a_server_that_keeps_ending_is_started_again_three_times_then_shown(self):
        runs = os.path.join(self.tmp, "server-runs")
        real = os.path.join(os.path.dirname(SHELL), "brevant-server")
        # The first run is the real server; every later one ends at once.
        self.app_root(server=(
            '#!/bin/sh\n'
            'echo run >> "%s"\n'
            'if [ "$(wc -l < "%s")" -eq 1 ]; then exec "%s"; fi\n'
            'echo "cannot start" >&2\n'
            'exit 1\n') % (runs, runs, real))
        s = self.launch()
        wait_for("the live page", lambda: "feed live" in s.probe(), deadline=PROGRAM_START)
        windows = set(wait_for("the main window", lambda: xdotool(
            "search", "--onlyvisible", "--pid", str(s.proc.pid), "--name", ".")))

        os.kill(running_pid(self.data), signal.SIGKILL)
        wait_for("the start failure", lambda: self.saw(
            START_FAILURE + os.path.join(self.data, "runtime-error.log")),
            deadline=PROGRAM_START)
        box = wait_for("the error box", lambda: [
            w for w in xdotool("search", "--onlyvisible", "--pid", str(s.proc.pid), "--name", ".")
            if w not in windows])[0]
        with open(runs) as f:
            self.assertEqual(len(f.read().splitlines()), 4, "the first run and three restarts")
        press(box, "Return")
        self.assertEqual(s.proc.wait(timeout=PROGRAM_START), 0)

    def test_an_adopted_server_of_an_older_program_is_stopped_and_replaced(self):
        root = self.app_root(page=UPDATE_PAGE)
        old = subprocess.Popen([os.path.join(root, "bin", "brevant-server")],
                               env=quiet_env(os.path.dirname(self.data), self.port, self.tmp,
                                             BREVANT_DATA_DIR=self.data, BREVANT_APP_ROOT=root),
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: old.poll() is None and (old.kill(), old.wait()))
        old.stdout.readline()  # the ready line
        # Reaped at once, so that the shell sees its end when it asks the server to stop.
        ended = threading.Thread(target=old.wait)
        ended.start()
        # The record names the program file of an earlier build, as after an update.
        record_path = os.path.join(self.data, "running.json")
        record = read_json(record_path)
        record["program"] -= 60_000
        with open(record_path + ".tmp", "w") as f:
            json.dump(record, f)
        os.replace(record_path + ".tmp", record_path)

        s = self.launch()
        wait_for("the page", lambda: "ready" in s.probe(), deadline=PROGRAM_START)
        statuses = lambda: [line[len("update "):] for line in s.probe()
                            if line.startswith("update ")]
        first = wait_for("the page's first status", statuses)[0]
        self.assertTrue(json.loads(first)["ready"], "the changed program waits to be taken up")
        self.assertFalse(os.path.exists(os.path.join(self.data, "runtime.log")), "adopted")

        window = wait_for("the main window", lambda: xdotool(
            "search", "--onlyvisible", "--pid", str(s.proc.pid), "--name", "."))[0]

        press_until("the page asking for the restart", window, "u",
                    lambda: "restart" in s.probe())

        ended.join(timeout=PROGRAM_START)
        self.assertEqual(old.returncode, 0, "the adopted server stopped on the shell's request")
        own = wait_for("the shell's own server", lambda: (
            (pid := running_pid(self.data)) and pid != old.pid and parent_of(pid) == s.proc.pid
            and pid), deadline=PROGRAM_START)
        self.assertTrue(os.path.exists(os.path.join(self.data, "runtime.log")))
        self.assertIn("server program changed: restarting it", log_messages(self.data))
        # The page is reloaded onto the new server.
        wait_for("the page again", lambda: s.probe().count("ready") == 2, deadline=PROGRAM_START)

        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.proc.wait(timeout=PROGRAM_START), 0)
        wait_for("the shell's server stopped with it", lambda: gone(own))


if __name__ == "__main__":
    unittest.main()
