"""The install and packaging commands as a user and the maker run them. scripts/install lays
a built tree out under a data home (versions/<version>, the `current` link, a desktop entry
and the program's picture), lays a newer build beside the installed one and moves the link,
and removes the install again without touching the data folder.

Run under xvfb-run and dbus-run-session with the tray host of test_shell (see
CMakeLists.txt)."""

import os
import shlex
import subprocess
import unittest

import test_shell
import test_update
from test_shell import SHELL

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.normpath(os.path.join(HERE, "..", "..", "scripts"))
INSTALL = os.path.join(SCRIPTS, "install")
PACKAGE = os.path.join(SCRIPTS, "package")

setUpModule = test_shell.setUpModule
tearDownModule = test_shell.tearDownModule


def build_folder():
    """The test build: SHELL is <build>/app/bin/brevant-code."""
    return os.path.dirname(os.path.dirname(os.path.dirname(SHELL)))


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def higher_version(version):
    """A higher semantic version of the same length as the text, so that it can take the
    place of the version text inside a program file."""
    major, minor, patch = (int(n) for n in version.split("."))
    for candidate in ("%d.%d.%d" % (major, minor, patch + 1),
                      "%d.%d.%d" % (major, minor + 1, patch),
                      "%d.%d.%d" % (major + 1, minor, patch)):
        if len(candidate) == len(version):
            return candidate
    raise AssertionError("no higher version of the length of " + version)


def stub_build(folder, version):
    """A small built tree as scripts/install reads it: app/ with the three programs (stand-in
    files), the page, the pictures, VERSION and the desktop entry."""
    app = os.path.join(folder, "app")
    for name, text in (("bin/brevant-code", "#!/bin/sh\necho " + version + "\n"),
                       ("bin/brevant-server", "#!/bin/sh\n"), ("bin/brevant-update", "#!/bin/sh\n"),
                       ("dist/index.html", "<!doctype html>" + version),
                       ("branding/brevant-code.png", "png 256"),
                       ("branding/brevant-code-192.png", "png 192"),
                       ("VERSION", version + "\n"),
                       ("brevant-code.desktop", "[Desktop Entry]\nType=Application\n"
                        "Name=Brevant Code\nExec=\"/build/app/bin/brevant-code\"\n"
                        "Icon=/build/app/branding/brevant-code.png\n"
                        "StartupWMClass=dev.brevant.app\n")):
        path = os.path.join(app, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        if name.startswith("bin/"):
            os.chmod(path, 0o755)
    return folder


class InstallTest(unittest.TestCase):
    # test_shell.ShellTest's set-up and helpers, reached through its module so that its own
    # tests are not collected here a second time.

    def setUp(self):
        test_shell.ShellTest.setUp(self)
        self.share = os.path.join(self.tmp, "share")
        self.root = os.path.join(self.share, "brevant-code")
        self.entry = os.path.join(self.share, "applications", "brevant-code.desktop")
        self.installed = []  # program files whose processes the test ends

    def tearDown(self):
        for program in self.installed:
            test_update.UpdateTest.stop_programs(self, program)
        test_shell.ShellTest.tearDown(self)

    data = test_shell.ShellTest.data
    paired_admin = test_shell.ShellTest.paired_admin

    def env(self, **extra):
        return test_shell.ShellTest.env(self, XDG_DATA_HOME=self.share, **extra)

    def run_script(self, *argv):
        done = subprocess.run(list(argv), env=self.env(), capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        return done

    def current(self):
        return os.readlink(os.path.join(self.root, "current"))

    def versions(self):
        return sorted(os.listdir(os.path.join(self.root, "versions")))

    def entry_program(self):
        """The program the desktop entry starts: its Exec line, split as a launcher does."""
        lines = read(self.entry).splitlines()
        execs = [line[len("Exec="):] for line in lines if line.startswith("Exec=")]
        self.assertEqual(len(execs), 1)
        return shlex.split(execs[0])

    def test_each_build_is_laid_beside_the_last_and_the_uninstall_keeps_the_data(self):
        # The user's data and a file of their own in the install folder.
        os.makedirs(self.data())
        with open(os.path.join(self.data(), "state.json"), "w") as f:
            f.write("{}")
        os.makedirs(self.root)
        with open(os.path.join(self.root, "notes.txt"), "w") as f:
            f.write("mine")

        # Each row: the version installed, then the link and the versions kept. Installing a
        # version again replaces its folder with the new build's files.
        rows = [("0.2.36", ["0.2.36"]),
                ("0.2.37", ["0.2.36", "0.2.37"]),
                ("0.3.0", ["0.2.37", "0.3.0"]),
                ("0.3.0", ["0.2.37", "0.3.0"])]
        for number, (version, kept) in enumerate(rows):
            build = stub_build(os.path.join(self.tmp, "build-%d" % number), version)
            with open(os.path.join(build, "app", "dist", "index.html"), "a") as f:
                f.write(" build %d" % number)
            self.run_script(INSTALL, "--from", build)
            self.assertEqual(self.current(), "versions/" + version)
            self.assertEqual(self.versions(), kept)
            folder = os.path.join(self.root, "current")
            self.assertEqual(read(os.path.join(folder, "VERSION")), version + "\n")
            self.assertEqual(read(os.path.join(folder, "dist", "index.html")),
                             "<!doctype html>%s build %d" % (version, number))
            self.assertEqual(sorted(os.listdir(folder)), ["VERSION", "bin", "branding", "dist"])
            self.assertTrue(os.access(os.path.join(folder, "bin", "brevant-code"), os.X_OK))
            self.assertEqual([name for name in os.listdir(os.path.join(self.root, "versions"))
                              if name.startswith(".")], [])

        # The desktop's launcher starts the program through the link and finds its picture
        # in the icon theme of the data home.
        self.assertEqual(self.entry_program(),
                         [os.path.join(self.root, "current", "bin", "brevant-code")])
        lines = read(self.entry).splitlines()
        self.assertIn("Icon=brevant-code", lines)
        self.assertIn("Name=Brevant Code", lines)
        self.assertIn("StartupWMClass=dev.brevant.app", lines)
        icons = os.path.join(self.share, "icons", "hicolor")
        self.assertEqual(read(os.path.join(icons, "256x256", "apps", "brevant-code.png")),
                         "png 256")
        self.assertEqual(read(os.path.join(icons, "192x192", "apps", "brevant-code.png")),
                         "png 192")

        self.run_script(INSTALL, "--uninstall")
        self.assertEqual(os.listdir(self.root), ["notes.txt"])
        self.assertFalse(os.path.exists(self.entry))
        for size in ("256x256", "192x192"):
            self.assertFalse(os.path.exists(os.path.join(icons, size, "apps", "brevant-code.png")))
        self.assertEqual(read(os.path.join(self.data(), "state.json")), "{}")


if __name__ == "__main__":
    unittest.main()
