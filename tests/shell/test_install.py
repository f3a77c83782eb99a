"""The install and packaging commands as a user and the maker run them. scripts/install lays
a built tree out under a data home (versions/<version>, the `current` link, a desktop entry
and the program's picture), lays a newer build beside the installed one and moves the link,
and removes the install again without touching the data folder. The shell started through
the installed desktop entry finds a newer release that scripts/package made and signed on
the fake update endpoint, downloads it and installs it when it quits; the desktop entry
then starts the newer version.

The newer release is the second build of the shell (BREVANT_SHELL_NEXT, the same program
with a later version compiled in) beside the test build's server, helper and page.

Run under xvfb-run and dbus-run-session with the tray host of test_shell (see
CMakeLists.txt)."""

import json
import os
import shlex
import shutil
import subprocess
import unittest

import test_shell
import test_update
from test_shell import PROGRAM_START, SHELL, wait_for

# The second build of the shell, the same program with a later version compiled in.
NEXT_SHELL = os.environ.get("BREVANT_SHELL_NEXT", "")
NEXT_VERSION = "0.3.0"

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


def stub_build(folder, version):
    """A small built tree as scripts/install reads it: app/ with the three programs (stand-in
    files), the page (a link to a folder beside app/, as a build may lay it), the pictures,
    VERSION and the desktop entry."""
    app = os.path.join(folder, "app")
    os.makedirs(os.path.join(folder, "page"))
    os.makedirs(app)
    os.symlink(os.path.join("..", "page"), os.path.join(app, "dist"))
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
            # The install holds files of its own: the build can go.
            shutil.rmtree(build)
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

    def newer_build(self):
        """The second build of the shell (a later version) with the test build's other
        programs and page: the build folder that scripts/package makes a release of."""
        if not NEXT_SHELL:
            self.skipTest("BREVANT_SHELL_NEXT is not set")
        build = build_folder()
        app = os.path.join(self.tmp, "next", "app")
        os.makedirs(os.path.join(app, "bin"))
        shutil.copy2(NEXT_SHELL, os.path.join(app, "bin", "brevant-code"))
        for name in ("bin/brevant-server", "bin/brevant-update", "dist", "branding"):
            os.symlink(os.path.join(build, "app", name), os.path.join(app, name))
        with open(os.path.join(app, "VERSION"), "w") as f:
            f.write(NEXT_VERSION + "\n")
        return os.path.dirname(app)

    def publish(self, build):
        """Serves what scripts/package makes of the build, signed with a key of the test's
        own, from the fake update endpoint; the shell's settings for it."""
        folder = os.path.join(self.tmp, "updates")
        os.makedirs(folder)
        server = subprocess.Popen([test_update.UPDATE_SERVER, "serve", folder])
        self.addCleanup(lambda: (server.kill(), server.wait()))
        wait_for("the update server", lambda: os.path.exists(os.path.join(folder, "port")))
        port = read(os.path.join(folder, "port")).strip()
        keys = os.path.join(self.tmp, "keys")
        os.makedirs(keys)
        public, secret = os.path.join(keys, "update.pub"), os.path.join(keys, "update.key")
        subprocess.run(["minisign", "-G", "-W", "-p", public, "-s", secret], check=True,
                       stdout=subprocess.DEVNULL)
        site = os.path.join(folder, "site")
        self.run_script(PACKAGE, "--from", build, "--key", secret,
                        "--url", "https://127.0.0.1:%s/" % port, "--out", site)
        return {"BREVANT_UPDATE_URL": "https://127.0.0.1:%s/latest.json" % port,
                "BREVANT_UPDATE_PUBKEY": read(public),
                "SSL_CERT_FILE": os.path.join(folder, "ca.pem")}

    def start_from_the_entry(self, settings):
        program = self.entry_program()
        self.assertEqual(len(program), 1)
        s = test_update.InstalledShell(program[0], self.env(**settings))
        self.addCleanup(lambda: s.proc.poll() is None and (s.proc.kill(), s.proc.wait()))
        return s

    def test_the_installed_shell_updates_itself_to_a_package_made_for_it(self):
        build = build_folder()
        old = read(os.path.join(build, "app", "VERSION")).strip()
        new = NEXT_VERSION
        self.run_script(INSTALL, "--from", build)
        self.assertEqual(self.current(), "versions/" + old)
        for version in (old, new):
            self.installed.append(
                os.path.join(self.root, "versions", version, "bin", "brevant-code"))
        settings = self.publish(self.newer_build())
        manifest = json.loads(read(os.path.join(self.tmp, "updates", "site", "latest.json")))
        self.assertEqual(manifest["version"], new)

        s = self.start_from_the_entry(settings)
        wait_for("the paired window", lambda: self.paired_admin(self.data()),
                 deadline=PROGRAM_START)
        # The scheduler's own first check finds the release; a check from the tray could
        # overlap it and download the release twice.
        wait_for("the download", lambda: "ready " + new in test_update.log_messages(self.data()),
                 deadline=PROGRAM_START)
        self.assertEqual(test_update.log_messages(self.data()),
                         ["running " + old, "downloading " + new, "ready " + new])
        s.choose("종료")
        self.assertEqual(s.wait(), 0)
        wait_for("the new version in place", lambda: self.current() == "versions/" + new)
        self.assertEqual(test_update.log_messages(self.data())[-1], "installing " + new)
        wait_for("the previous version kept", lambda: self.versions() == sorted([old, new]))

        # The desktop's launcher now starts the new version.
        s = self.start_from_the_entry(settings)
        wait_for("the new version up",
                 lambda: "running " + new in test_update.log_messages(self.data()),
                 deadline=PROGRAM_START)
        self.assertEqual(os.path.realpath("/proc/%d/exe" % s.proc.pid),
                         os.path.join(os.path.realpath(self.root), "versions", new, "bin",
                                      "brevant-code"))
        s.choose("종료")
        self.assertEqual(s.wait(), 0)
        self.assertEqual(self.current(), "versions/" + new)


if __name__ == "__main__":
    unittest.main()
