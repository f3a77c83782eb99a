"""The desktop shell updating itself as a whole program: installed as versions/<version>/
with a `current` link, it checks the fake update endpoint from its tray, downloads and
verifies the newer release, and installs it when it quits: brevant-update moves the link
once the shell has ended.

Run under xvfb-run and dbus-run-session with the tray host of test_shell (see
CMakeLists.txt)."""

import json
import os
import shutil
import subprocess
import threading
import unittest

import test_shell
from test_shell import SHELL, Shell, ShellTest, wait_for

HERE = os.path.dirname(os.path.abspath(__file__))
UPDATE_SERVER = os.path.normpath(os.path.join(HERE, "..", "fakes", "fake-update-server"))

setUpModule = test_shell.setUpModule
tearDownModule = test_shell.tearDownModule

NEW_PROGRAM = '#!/bin/sh\necho "$(date +%s) running 0.3.0" >> "$HOME/.brevant-code/update.log"\n'


def log_messages(data):
    try:
        with open(os.path.join(data, "update.log"), encoding="utf-8") as f:
            return [line.rstrip("\n").split(" ", 1)[1] for line in f if " " in line]
    except OSError:
        return []


class InstalledShell(Shell):
    """A brevant-code process started from the installed layout."""

    def __init__(self, program, env):
        self.proc = subprocess.Popen([program], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()
        self.bus_name = None


class UpdateTest(unittest.TestCase):

    setUp = ShellTest.setUp
    tearDown = ShellTest.tearDown
    data = ShellTest.data
    env = ShellTest.env
    paired_admin = ShellTest.paired_admin

    def start_update_server(self):
        folder = os.path.join(self.tmp, "updates")
        os.makedirs(folder)
        server = subprocess.Popen([UPDATE_SERVER, "serve", folder])
        self.addCleanup(lambda: (server.kill(), server.wait()))
        wait_for("the update server", lambda: os.path.exists(os.path.join(folder, "port")))
        top = "brevant-code-0.3.0/"
        release = {"version": "0.3.0", "entries": [
            {"name": top, "type": "dir"},
            {"name": top + "VERSION", "data": "0.3.0\n"},
            {"name": top + "bin/brevant-code", "data": NEW_PROGRAM, "mode": "755"},
            {"name": top + "dist/index.html", "data": "<!doctype html>"},
        ]}
        published = subprocess.run([UPDATE_SERVER, "publish", folder], input=json.dumps(release),
                                   capture_output=True, text=True, check=True)
        with open(os.path.join(folder, "port")) as f:
            port = f.read().strip()
        return {"BREVANT_UPDATE_URL": "https://127.0.0.1:%s/latest.json" % port,
                "BREVANT_UPDATE_PUBKEY": json.loads(published.stdout)["pubkey"],
                "SSL_CERT_FILE": os.path.join(folder, "ca.pem")}

    def install_layout(self):
        """The built application laid out as an updatable install; its program's path."""
        root = os.path.join(self.tmp, "install")
        version = os.path.join(root, "versions", "0.2.36")
        shutil.copytree(os.path.dirname(os.path.dirname(SHELL)), version, symlinks=True)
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
        wait_for("the paired window", lambda: self.paired_admin(self.data()))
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


if __name__ == "__main__":
    unittest.main()
