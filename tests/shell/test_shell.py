"""The desktop shell as a whole program, on a virtual display with a window manager and a
session bus: it starts (or adopts) the server, opens its window paired, answers a second
launch, runs beside copies, and quits through its tray menu or a signal. The shipped page's
title bar moves, minimises, maximises and hides the frameless window, and the tray's
feedback item opens the page's feedback form. The tray host is
tests/fakes/fake-status-notifier-watcher; the menu is clicked through dbusmenu as a
desktop's panel would.

Run under xvfb-run and dbus-run-session (see CMakeLists.txt)."""

import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from harness import WAIT, free_port, read_json, wait_for  # noqa: E402
from page_shell import (PROGRAM_START, click_at, geometry, make_app_root, make_home,  # noqa: E402
                        minimise_drawn, pointer_free, quiet_env, title_bar_point, xprop)

import dbus  # noqa: E402

SHELL = os.environ.get("BREVANT_SHELL", "")
# A library that holds back the tray indicator's session bus (see late_bus.cpp).
LATE_BUS = os.environ.get("BREVANT_LATE_BUS", "")
WATCHER = os.path.normpath(os.path.join(HERE, "..", "fakes", "fake-status-notifier-watcher"))
NAME_HOLDER = os.path.normpath(os.path.join(HERE, "..", "fakes", "fake-name-holder"))
APPLICATION_ID = "dev.brevant.app"
FAKE_ACCOUNT = os.path.normpath(os.path.join(HERE, "..", "fakes", "fake-account-server"))
RESOURCES = os.path.normpath(os.path.join(HERE, "..", "..", "src", "shell", "main", "resources"))
TITLE = "브레반트 코드"
DBUSMENU = "com.canonical.dbusmenu"
ITEM = "org.kde.StatusNotifierItem"

watcher = None
window_manager = None
registrations = None


def setUpModule():
    global watcher, window_manager, registrations
    if not SHELL:
        raise unittest.SkipTest("BREVANT_SHELL is not set")
    folder = tempfile.mkdtemp(prefix="brevant-shell-tray-")
    registrations = os.path.join(folder, "items.jsonl")
    window_manager = subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
    watcher = subprocess.Popen([WATCHER, registrations], stdout=subprocess.PIPE, text=True)
    assert watcher.stdout.readline() == "ready\n"


def tearDownModule():
    for p in (watcher, window_manager):
        if p:
            p.kill()
            p.wait()


def registered_items():
    try:
        with open(registrations, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []


def port_answers(port):
    with socket.socket() as s:
        try:
            s.connect(("127.0.0.1", port))
            return True
        except OSError:
            return False


def running_pid(data):
    """The pid running.json names; None while it is missing or not yet written whole."""
    try:
        return read_json(os.path.join(data, "running.json"))["pid"]
    except (OSError, ValueError, KeyError):
        return None


def xdotool(*args):
    done = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=WAIT)
    return done.stdout.split() if done.returncode == 0 else []


def press(window, keys):
    """Gives the window the focus through the window manager and types the keys as a
    person would (synthetic events sent to a window are ignored by GTK)."""
    xdotool("windowactivate", "--sync", window)
    xdotool("key", "--clearmodifiers", keys)


def press_until(what, window, keys, done):
    """Presses the keys in the window until done() holds. A key pressed while the window is
    still taking the focus can be lost on a loaded machine, so it is pressed again; what
    the keys do happens once, however often they come (the page answers once; a hidden
    window takes no second close)."""
    def answered():
        if done():
            return True
        press(window, keys)
        try:
            return wait_for("the answer to the key", done, deadline=2.0)
        except AssertionError:
            return False
    wait_for(what, answered)


class Shell:
    """One brevant-code process with its standard error collected."""

    def __init__(self, env):
        self.proc = subprocess.Popen([SHELL], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._collect, daemon=True)
        self.reader.start()
        self.bus_name = None

    def _collect(self):
        for line in self.proc.stderr:
            self.lines.append(line.rstrip("\n"))

    def saw(self, text):
        return any(text in line for line in self.lines)

    def wait(self):
        return self.proc.wait(timeout=3 * WAIT)

    def item(self):
        """The tray item this process registered: its bus name and object path."""
        def mine():
            bus = dbus.SessionBus()
            pid_of = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")
            for entry in registered_items():
                try:
                    pid = pid_of.GetConnectionUnixProcessID(
                        entry["bus"], dbus_interface="org.freedesktop.DBus")
                except dbus.DBusException:
                    continue
                if pid == self.proc.pid:
                    return entry
            return None
        try:
            return wait_for("the tray item", mine)
        except AssertionError:
            raise AssertionError("timed out waiting for the tray item\n" +
                                 self.tray_report()) from None

    def tray_report(self):
        """What a missing tray item leaves to see: the tray host's registrations with the
        process behind each bus name, whether the shell still runs, and its last output."""
        bus = dbus.SessionBus()
        pid_of = bus.get_object("org.freedesktop.DBus", "/org/freedesktop/DBus")

        def pid(name):
            try:
                return int(pid_of.GetConnectionUnixProcessID(
                    name, dbus_interface="org.freedesktop.DBus"))
            except dbus.DBusException as e:
                return e.get_dbus_name()
        lines = ["shell pid %d, %s" % (self.proc.pid, "running" if self.proc.poll() is None
                                       else "ended with %s" % self.proc.returncode)]
        lines += ["registered %s%s (pid %s)" % (e["bus"], e["path"], pid(e["bus"]))
                  for e in registered_items()]
        names = pid_of.ListNames(dbus_interface="org.freedesktop.DBus")
        lines += ["bus name %s (pid %s)" % (n, pid(n)) for n in names if not n.startswith(":")]
        lines.append("tray host %s" % ("running" if watcher.poll() is None else "ended"))
        lines += ["shell: " + line for line in self.lines[-40:]]
        return "\n".join(lines)

    def menu(self):
        """The labels and ids of the tray menu's entries, in order, with their enabled flag."""
        entry = self.item()
        bus = dbus.SessionBus()
        item = bus.get_object(entry["bus"], entry["path"])
        path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        menu = bus.get_object(entry["bus"], path)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"),
                                   dbus_interface=DBUSMENU)
        entries = []
        for child in layout[2]:
            ident, props = child[0], child[1]
            entries.append((int(ident), str(props.get("label", "")),
                            str(props.get("type", "standard")),
                            bool(props.get("enabled", True))))
        return menu, entries

    def icon_file(self):
        """The file a tray host shows for the item: IconName in IconThemePath."""
        entry = self.item()
        item = dbus.SessionBus().get_object(entry["bus"], entry["path"])
        props = item.GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE)
        return os.path.join(str(props["IconThemePath"]), str(props["IconName"]) + ".png")

    def click(self, method):
        """A click on the tray icon as a tray host reports it (Activate for the left button)."""
        entry = self.item()
        item = dbus.SessionBus().get_object(entry["bus"], entry["path"])
        getattr(item, method)(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)

    def choose(self, label):
        menu, entries = self.menu()
        ident = next(i for i, text, _, _ in entries if text == label)
        menu.Event(ident, "clicked", dbus.Int32(0, variant_level=1), dbus.UInt32(0),
                   dbus_interface=DBUSMENU)


class ShellTest(unittest.TestCase):

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="brevant-shell-")
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.port = free_port()
        self.shells = []

    def tearDown(self):
        for s in self.shells:
            if s.proc.poll() is None:
                s.proc.kill()
                s.proc.wait()
        # A server the shell left running (adopted, or after a kill) is stopped here.
        for data in (self.data(), os.path.join(self.tmp, "copy-a"), os.path.join(self.tmp, "copy-b")):
            pid = running_pid(data)
            if pid:
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        shutil.rmtree(self.tmp, ignore_errors=True)

    def data(self):
        return os.path.join(self.home, ".brevant-code")

    def env(self, **extra):
        return quiet_env(self.home, self.port, self.tmp, **extra)

    def launch(self, **extra):
        s = Shell(self.env(**extra))
        self.shells.append(s)
        return s

    def paired_admin(self, data):
        """Whether the saved state holds an admin device: the window redeemed its link."""
        try:
            devices = read_json(os.path.join(data, "state.json")).get("devices", [])
        except (OSError, ValueError):
            return False
        return any(d.get("admin") for d in devices)

    def visible_windows(self, pid):
        return xdotool("search", "--onlyvisible", "--pid", str(pid), "--name", TITLE)

    def test_starts_the_server_pairs_the_window_and_quits_from_the_tray(self):
        s = self.launch()
        server_pid = wait_for("the running server", lambda: running_pid(self.data()),
                              deadline=PROGRAM_START)
        wait_for("the paired window", lambda: self.paired_admin(self.data()),
                 deadline=PROGRAM_START)
        wait_for("the first paint", lambda: s.saw("Window: first paint"))
        self.assertFalse(os.path.exists(os.path.join(self.data(), "owner-request.json")))

        _, entries = s.menu()
        self.assertEqual([(text, kind, enabled) for _, text, kind, enabled in entries], [
            ("열기", "standard", True),
            ("피드백 보내기", "standard", True),
            ("", "separator", True),
            ("버전 0.2.36", "standard", False),
            ("업데이트 확인", "standard", True),
            ("", "separator", True),
            ("종료", "standard", True),
        ])
        s.choose("종료")
        self.assertEqual(s.wait(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.data(), "running.json")))
        self.assertTrue(os.path.exists(os.path.join(self.data(), "state.json")))
        wait_for("the server's end", lambda: not os.path.exists("/proc/%d" % server_pid))
        for log in ("runtime.log", "runtime-error.log"):
            self.assertEqual(os.stat(os.path.join(self.data(), log)).st_mode & 0o777, 0o600)

    def test_a_second_launch_raises_the_window_and_exits(self):
        s = self.launch()
        window = wait_for("the window", lambda: self.visible_windows(s.proc.pid),
                          deadline=PROGRAM_START)[0]
        # Closing the window only hides it while the tray is shown.
        s.item()
        press_until("the hidden window", window, "alt+F4",
                    lambda: not self.visible_windows(s.proc.pid))
        self.assertIsNone(s.proc.poll())

        second = self.launch()
        self.assertEqual(second.wait(), 0)
        wait_for("the raised window", lambda: self.visible_windows(s.proc.pid))
        s.choose("종료")
        self.assertEqual(s.wait(), 0)

    def test_a_launch_waits_for_an_ending_instance_to_give_up_the_bus_name(self):
        # As when an update's helper starts the new version: the old instance has ended, but
        # the bus still shows it owning the application's name, and its question to it fails.
        holder = subprocess.Popen([NAME_HOLDER, APPLICATION_ID], stdout=subprocess.PIPE,
                                  text=True)
        self.addCleanup(lambda: (holder.kill(), holder.wait(), holder.stdout.close()))
        self.assertEqual(holder.stdout.readline(), "ready\n")
        s = self.launch()
        self.assertEqual(holder.stdout.readline(), "released\n")

        def window():
            self.assertIsNone(s.proc.poll(), "the launch ended: %s" % s.lines[-5:])
            return self.visible_windows(s.proc.pid)
        wait_for("the window", window, deadline=PROGRAM_START)
        s.item()
        s.choose("종료")
        self.assertEqual(s.wait(), 0)

    def test_a_left_click_on_the_tray_icon_shows_the_hidden_window(self):
        s = self.launch()
        window = wait_for("the window", lambda: self.visible_windows(s.proc.pid),
                          deadline=PROGRAM_START)[0]
        # Closing the window only hides it while the tray is shown.
        s.item()
        press_until("the hidden window", window, "alt+F4",
                    lambda: not self.visible_windows(s.proc.pid))
        s.click("Activate")
        wait_for("the shown window", lambda: self.visible_windows(s.proc.pid))
        s.choose("종료")
        self.assertEqual(s.wait(), 0)

    def test_a_tray_indicator_that_hears_of_the_host_before_it_has_its_bus_is_replaced(self):
        # The indicator library asks for its proxy of the tray host before its bus answer has
        # come, as a loaded machine can make it: GIO refuses the proxy, and that indicator
        # would never register. The shell replaces it, and the new one registers with its menu.
        if not LATE_BUS:
            self.skipTest("BREVANT_LATE_BUS is not set")
        s = self.launch(LD_PRELOAD=LATE_BUS,
                        ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0")
        wait_for("the refused proxy", lambda: s.saw("g_dbus_proxy_new: assertion"),
                 deadline=PROGRAM_START)
        s.item()
        s.choose("종료")
        self.assertEqual(s.wait(), 0)

    def test_the_tray_shows_the_programs_own_picture(self):
        # An application root whose branding folder holds another picture under the
        # program's name: the tray does not take it.
        root = make_app_root(self.tmp, os.path.join(os.path.dirname(os.path.dirname(SHELL)),
                                                    "dist"))
        os.makedirs(os.path.join(root, "branding"))
        shutil.copy(os.path.join(RESOURCES, "brevant-code-192.png"),
                    os.path.join(root, "branding", "brevant-code.png"))
        make_home(self.tmp, root)
        runtime = os.path.join(self.tmp, "runtime")
        os.makedirs(runtime, mode=0o700)
        s = self.launch(XDG_RUNTIME_DIR=runtime)
        with open(os.path.join(RESOURCES, "brevant-code.png"), "rb") as f:
            picture = hashlib.sha256(f.read()).hexdigest()
        with open(s.icon_file(), "rb") as f:
            self.assertEqual(hashlib.sha256(f.read()).hexdigest(), picture)
        wait_for("the running server", lambda: running_pid(self.data()), deadline=PROGRAM_START)
        s.choose("종료")
        self.assertEqual(s.wait(), 0)

    def test_copies_run_side_by_side_each_on_its_own_server(self):
        copies = []
        for name in ("copy-a", "copy-b"):
            data = os.path.join(self.tmp, name)
            port = free_port()
            copies.append((self.launch(BREVANT_DATA_DIR=data, BREVANT_PORT=str(port)), data, port))
        for s, data, port in copies:
            wait_for("a copy's paired window", lambda: self.paired_admin(data),
                     deadline=PROGRAM_START)
            self.assertEqual(read_json(os.path.join(data, "running.json"))["port"], port)
        for s, data, _ in copies:
            s.proc.send_signal(signal.SIGTERM)
            self.assertEqual(s.wait(), 0)
            self.assertFalse(os.path.exists(os.path.join(data, "running.json")))

    def test_an_adopted_server_survives_the_quit(self):
        server = subprocess.Popen([os.path.join(os.path.dirname(SHELL), "brevant-server")],
                                  env=self.env(BREVANT_DATA_DIR=self.data()),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        try:
            server.stdout.readline()  # the ready line
            s = self.launch()
            wait_for("the paired window", lambda: self.paired_admin(self.data()),
                     deadline=PROGRAM_START)
            s.choose("종료")
            self.assertEqual(s.wait(), 0)
            self.assertIsNone(server.poll())
            self.assertTrue(port_answers(self.port))
            self.assertFalse(os.path.exists(os.path.join(self.data(), "runtime.log")),
                             "no server was started")
        finally:
            server.stdin.write(b"shutdown\n")
            server.stdin.close()
            server.wait(timeout=3 * WAIT)

    def test_the_pages_title_bar_moves_minimises_maximises_and_hides_the_window(self):
        s = self.launch()
        # The page draws its title bar before it pairs, so the paired window has it.
        wait_for("the paired window", lambda: self.paired_admin(self.data()),
                 deadline=PROGRAM_START)
        window = wait_for("the window", lambda: self.visible_windows(s.proc.pid))[0]
        s.item()

        # A press on the bar's empty middle moves the window with the mouse.
        x, y, width, _ = geometry(window)
        xdotool("mousemove", "--sync", str(x + width // 2), str(y + 16), "mousedown", "1")
        try:
            def moved():
                xdotool("mousemove_relative", "--sync", "8", "6")
                return geometry(window)[:2] != (x, y)
            wait_for("the window following the mouse", moved)
        finally:
            xdotool("mouseup", "1")
        wait_for("the end of the move", pointer_free)

        click_at(*title_bar_point(window, 60))
        wait_for("the maximised window",
                 lambda: "_NET_WM_STATE_MAXIMIZED_VERT" in xprop(window, "_NET_WM_STATE"))

        wait_for("the minimise button of the maximised page", lambda: minimise_drawn(window))
        click_at(*title_bar_point(window, 100))
        wait_for("the minimised window", lambda: "Iconic" in xprop(window, "WM_STATE"))
        s.click("Activate")
        wait_for("the window shown again", lambda: "Normal" in xprop(window, "WM_STATE"))

        # Close only hides the main window: the shell stays in the tray.
        click_at(*title_bar_point(window, 20))
        wait_for("the hidden window", lambda: not self.visible_windows(s.proc.pid))
        self.assertIsNone(s.proc.poll())
        s.choose("종료")
        self.assertEqual(s.wait(), 0)

    def test_the_trays_feedback_item_opens_the_pages_form_which_sends_it(self):
        log = os.path.join(self.tmp, "account.log")
        company = subprocess.Popen([FAKE_ACCOUNT, "--certs", os.path.join(self.tmp, "certs"),
                                    "--log", log], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (company.kill(), company.wait(), company.stdout.close()))
        hello = json.loads(company.stdout.readline())
        s = self.launch(BREVANT_COMPANY_URL=hello["address"], BREVANT_COMPANY_CA_FILE=hello["ca"])
        wait_for("the paired window", lambda: self.paired_admin(self.data()),
                 deadline=PROGRAM_START)
        wait_for("the first paint", lambda: s.saw("Window: first paint"))
        window = wait_for("the window", lambda: self.visible_windows(s.proc.pid))[0]

        def feedback():
            try:
                with open(log, encoding="utf-8") as f:
                    entries = [json.loads(line) for line in f if line.strip()]
            except OSError:
                return []
            return [json.loads(e["body"]) for e in entries if e["path"] == "/feedback"]

        # The form opens with its text box in focus and sends with Ctrl+Enter. A key typed
        # while the window is still taking the focus can be lost on a loaded machine, so the
        # whole step is made again until the feedback arrives (a repeat after a late arrival
        # may send it once more; the first one is checked).
        def sent():
            s.choose("피드백 보내기")
            xdotool("windowactivate", "--sync", window)
            xdotool("key", "--clearmodifiers", "ctrl+a")
            xdotool("type", "--clearmodifiers", "The window lost my draft")
            xdotool("key", "--clearmodifiers", "ctrl+Return")
            try:
                return wait_for("the feedback", feedback, deadline=2.0)
            except AssertionError:
                return []
        got = wait_for("the feedback at the account server", sent)
        self.assertEqual((got[0]["kind"], got[0]["text"]), ("problem", "The window lost my draft"))
        self.assertTrue(got[0]["info"].startswith("PC 앱 0.2.36\n"), got[0]["info"])
        s.choose("종료")
        self.assertEqual(s.wait(), 0)

    def test_a_taken_port_shows_the_start_failure(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", self.port))
            taken.listen()
            s = self.launch()
            box = wait_for("the error box", lambda: self.visible_windows(s.proc.pid))[0]
            self.assertTrue(s.saw("Start: 작업실을 시작하지 못했습니다. 기록을 확인해 주세요: " +
                                  os.path.join(self.data(), "runtime-error.log")))
            press(box, "Return")
            self.assertEqual(s.wait(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.data(), "running.json")))

    def test_sigterm_stops_the_server(self):
        s = self.launch()
        wait_for("the paired window", lambda: self.paired_admin(self.data()),
                 deadline=PROGRAM_START)
        server_pid = wait_for("the running server", lambda: running_pid(self.data()),
                              deadline=PROGRAM_START)
        s.proc.send_signal(signal.SIGTERM)
        self.assertEqual(s.wait(), 0)
        self.assertFalse(os.path.exists(os.path.join(self.data(), "running.json")))
        wait_for("the server's end", lambda: not os.path.exists("/proc/%d" % server_pid))


if __name__ == "__main__":
    unittest.main()
