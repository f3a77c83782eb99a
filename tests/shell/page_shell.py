"""What the tests of the shell on a test page share: a test application root (the real
server program beside a test dist/), a recording xdg-open first on PATH, the shell's
environment, and one brevant-code process whose console lines ("probe: ..." lines that the
page logs and the shell writes to its standard output with BREVANT_SHELL_CONSOLE=1) the test
reads. Windows are found and keys typed through xdotool and the window manager."""

import json
import os
import shutil
import subprocess
import sys
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "e2e"))
from harness import WAIT, free_port, wait_for  # noqa: E402,F401

SHELL = os.environ.get("BREVANT_SHELL", "")
TITLE = "브레반트 코드"
PROBE = "probe: "
# How long the shell may take to come up with its server, or to restart into another
# version (the update helper's own waits: a minute for the shell to end, two for the new
# version's first line), on a loaded machine. Only a hung start runs out of it.
PROGRAM_START = 6 * WAIT


def xdotool(*args):
    done = subprocess.run(["xdotool", *args], capture_output=True, text=True, timeout=WAIT)
    return done.stdout.split() if done.returncode == 0 else []


def geometry(window):
    """The window's place and size on the screen: (x, y, width, height)."""
    found = {}
    for word in xdotool("getwindowgeometry", "--shell", window):
        key, _, value = word.partition("=")
        found[key] = int(value) if value.lstrip("-").isdigit() else value
    return found["X"], found["Y"], found["WIDTH"], found["HEIGHT"]


def click_at(x, y):
    """A left click at a point of the screen, as a person's mouse makes it."""
    xdotool("mousemove", "--sync", str(x), str(y), "click", "1")


def screen_rows(x, y, width, height):
    """The rows of a box of the screen as it is drawn, from (x, y) on: each a list of the
    (red, green, blue) of its points."""
    from Xlib import X, display
    d = display.Display()
    try:
        data = d.screen().root.get_image(x, y, width, height, X.ZPixmap, 0xFFFFFFFF).data
    finally:
        d.close()
    return [[(data[at + 2], data[at + 1], data[at]) for at in range(row * width * 4,
                                                                     (row + 1) * width * 4, 4)]
            for row in range(height)]


def screen_row(x, y, width):
    """(red, green, blue) of each point of a row of the screen as it is drawn, from x on."""
    return screen_rows(x, y, width, 1)[0]


def title_bar_point(window, from_right):
    """The point of the page's title bar `from_right` pixels left of the window's right edge,
    halfway down the bar; the window buttons are 40 pixels wide each, close at the right."""
    x, y, width, _ = geometry(window)
    return x + width - from_right, y + 16


def pointer_free():
    """Whether no program holds the pointer: the window manager holds it while it moves a
    window and lets it go only after it saw the button's release, and a press in between
    goes to it and not to the page."""
    from Xlib import X, display
    d = display.Display()
    try:
        got = d.screen().root.grab_pointer(False, X.ButtonPressMask, X.GrabModeAsync,
                                           X.GrabModeAsync, X.NONE, X.NONE, X.CurrentTime)
        if got == X.GrabSuccess:
            d.ungrab_pointer(X.CurrentTime)
            d.sync()
        return got == X.GrabSuccess
    finally:
        d.close()


def minimise_drawn(window):
    """Whether the page's minimise button shows its picture (a short level stroke, 10 pixels
    long) where the window's present size puts the button. Once it does, the page has laid
    itself out at that size: a click there before it, right after the window manager changed
    the size, can reach the page while it is still as wide as before and press nothing."""
    x, y = title_bar_point(window, 100)
    for pixels in screen_rows(x - 18, y - 4, 36, 9):
        background = pixels[0]
        marked = [i for i, p in enumerate(pixels)
                  if sum(abs(a - b) for a, b in zip(p, background)) > 60]
        if marked and 8 <= len(marked) <= 12 and marked[-1] - marked[0] + 1 == len(marked):
            return True
    return False


def xprop(window, name):
    done = subprocess.run(["xprop", "-id", window, name], capture_output=True, text=True,
                          timeout=WAIT)
    return done.stdout.strip()


def window_manager():
    return subprocess.Popen(["openbox", "--sm-disable"], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)


def make_app_root(tmp, dist):
    """An application root in tmp/app: bin/brevant-server, the real server program, and a
    copy of the test page folder as dist/."""
    root = os.path.join(tmp, "app")
    os.makedirs(os.path.join(root, "bin"))
    os.symlink(os.path.join(os.path.dirname(SHELL), "brevant-server"),
               os.path.join(root, "bin", "brevant-server"))
    shutil.copytree(dist, os.path.join(root, "dist"))
    return root


def lay_probe(dist, script):
    """Lays the probe script into dist/assets of a page folder and has its index.html load it
    before the page's own modules."""
    name = os.path.basename(script)
    shutil.copy(script, os.path.join(dist, "assets", name))
    index = os.path.join(dist, "index.html")
    with open(index, encoding="utf-8") as f:
        text = f.read()
    with open(index, "w", encoding="utf-8") as f:
        f.write(text.replace("</head>", '<script src="/assets/%s"></script>\n</head>' % name, 1))


def make_home(tmp, root):
    """A home whose data folder points the shell at the test application root; the data
    folder's path."""
    data = os.path.join(tmp, "home", ".brevant-code")
    os.makedirs(data, mode=0o700)
    with open(os.path.join(data, "desktop.json"), "w") as f:
        json.dump({"sourceFolder": root}, f)
    return data


def recording_opener(tmp):
    """A folder holding an xdg-open that appends its arguments as one line to a file; the
    folder and the file."""
    tools = os.path.join(tmp, "tools")
    os.makedirs(tools)
    record = os.path.join(tmp, "opened.txt")
    with open(os.path.join(tools, "xdg-open"), "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$*" >> "%s"\n' % record)
    os.chmod(os.path.join(tools, "xdg-open"), 0o755)
    return tools, record


def read_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return f.read().splitlines()
    except OSError:
        return []


def quiet_env(home, port, workspace, **extra):
    """A shell's environment without the caller's own settings: the test home, its port,
    no agents, no sign-in, no relay, no upkeep."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("BREVANT_", "ORVO_"))}
    env.update({
        "HOME": home,
        "BREVANT_PORT": str(port),
        "BREVANT_CODEX_PATH": "/nonexistent/codex",
        "BREVANT_CLAUDE_PATH": "/nonexistent/claude",
        "BREVANT_KEEP_AWAKE": "0",
        "BREVANT_PROGRAM_UPKEEP": "0",
        "BREVANT_DEFAULT_RELAY": "off",
        "BREVANT_SIGN_IN": "0",
        "BREVANT_WORKSPACE_ROOT": workspace,
        "ASAN_OPTIONS": "detect_leaks=0",
    })
    env.update(extra)
    return env


def shell_env(tmp, data, port, tools, **extra):
    """The shell's environment: the test home, the tools first on PATH, the console on
    standard output, no agents, no sign-in, no relay."""
    return quiet_env(os.path.dirname(data), port, tmp,
                     PATH=tools + os.pathsep + os.environ.get("PATH", ""),
                     BREVANT_SHELL_CONSOLE="1", **extra)


class PageShell:
    """One brevant-code process on the test page, with both of its outputs collected."""

    def __init__(self, env):
        self.proc = subprocess.Popen([SHELL], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.lock = threading.Lock()
        for stream in (self.proc.stdout, self.proc.stderr):
            threading.Thread(target=self._collect, args=(stream,), daemon=True).start()

    def _collect(self, stream):
        for line in stream:
            with self.lock:
                self.lines.append(line.rstrip("\n"))

    def probe(self):
        """The page's own lines, without their "probe: " mark, in order."""
        with self.lock:
            return [line.split(PROBE, 1)[1] for line in self.lines if PROBE in line]

    def activity_pushes(self):
        """Each change of whether the main window is in use, as the shell logged it: "in use"
        or "not in use"."""
        with self.lock:
            return [line.split("Window: ", 1)[1] for line in self.lines
                    if line.startswith("Window: ") and "use" in line]

    def wait_in_use(self, in_use):
        """Waits until the shell's last word on the main window is that it is (not) in use."""
        want = ["in use" if in_use else "not in use"]
        wait_for("the window " + want[0], lambda: self.activity_pushes()[-1:] == want)

    def wait_line(self, text, deadline=3 * WAIT):
        return wait_for(repr(text), lambda: next((l for l in self.probe() if l.startswith(text)),
                                                 None), deadline=deadline)

    def windows_titled(self, title):
        """The process's visible windows whose title is exactly the text."""
        found = xdotool("search", "--onlyvisible", "--pid", str(self.proc.pid), "--name", ".")
        return [w for w in found if subprocess.run(
            ["xdotool", "getwindowname", w], capture_output=True, text=True,
            timeout=WAIT).stdout.rstrip("\n") == title]

    def main_window(self):
        return wait_for("the main window", lambda: self.windows_titled(TITLE))[0]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=3 * WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
