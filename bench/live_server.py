"""What the end-to-end benchmarks share: the real brevant-server of a build, started on a
temporary data folder and a free port with the fake Claude agent of tests/fakes; a paired
device's state feed read on a thread of its own, as the page reads it; the large store that
`stream_bench write-state` writes; the server's memory from /proc.

The server, the websocket client and the pairing are those of the whole-program tests
(tests/e2e/harness.py), so the benchmarks speak to the server exactly as the tests do.
"""

import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402

FAKE_CLAUDE = harness.FAKE_CLAUDE


def programs(build):
    """brevant-server and stream_bench of a build folder (a release build for figures)."""
    server = os.path.join(build, "src", "server", "brevant-server")
    stream_bench = os.path.join(build, "bench", "stream_bench")
    for path in (server, stream_bench):
        if not os.access(path, os.X_OK):
            sys.exit("%s is not built: cmake --build %s --target brevant-server stream_bench"
                     % (path, build))
    return os.path.abspath(server), os.path.abspath(stream_bench)


def large_state(stream_bench, folder):
    """The store of 200 conversations of 1,000 messages written into folder; its path."""
    subprocess.run([stream_bench, "write-state", folder], check=True, stdout=subprocess.DEVNULL)
    return os.path.join(folder, "state.json")


def memory(pid):
    """(VmRSS, VmHWM) of the process, in bytes."""
    got = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            name, _, value = line.partition(":")
            if name in ("VmRSS", "VmHWM"):
                got[name] = int(value.split()[0]) * 1024
    return got.get("VmRSS", 0), got.get("VmHWM", 0)


class LiveServer:
    """One brevant-server on a temporary folder. state: a state.json to start on (copied),
    or a function that gives the state (a dict) for the workspace's project folder;
    scenario: a fake Claude scenario (a dict) for the agent, which is then the fake one."""

    def __init__(self, server, state=None, scenario=None):
        harness.SERVER = server
        self.tmp = tempfile.mkdtemp(prefix="brevant-e2e-bench-")
        self.data = os.path.join(self.tmp, "data")
        self.root = os.path.join(self.tmp, "root")
        self.workspace = os.path.join(self.tmp, "coding")
        self.project = os.path.join(self.workspace, "project")
        os.makedirs(self.data, mode=0o700)
        os.makedirs(os.path.join(self.root, "dist"))
        os.makedirs(self.project)
        with open(os.path.join(self.root, "dist", "index.html"), "w") as f:
            f.write("<!doctype html>")
        target = os.path.join(self.data, "state.json")
        if callable(state):
            with open(os.open(target, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600), "w",
                      encoding="utf-8") as f:
                json.dump(state(self.project), f, ensure_ascii=False, separators=(",", ":"))
        elif state:
            shutil.copyfile(state, target)
            os.chmod(target, 0o600)
        env = {}
        self.claude_log = os.path.join(self.tmp, "fake-claude.log")
        if scenario is not None:
            config = os.path.join(self.tmp, "claude-config")
            path = os.path.join(self.tmp, "scenario.json")
            with open(path, "w", encoding="utf-8") as f:
                json.dump(scenario, f, ensure_ascii=False)
            env = {
                "BREVANT_CLAUDE_PATH": FAKE_CLAUDE,
                "CLAUDE_CONFIG_DIR": config,
                "FAKE_CLAUDE_CONFIG_DIR": config,
                "FAKE_CLAUDE_LOG": self.claude_log,
                "FAKE_CLAUDE_SCENARIO": path,
            }
        self.started = time.monotonic()
        self.server = harness.Server(self.data, self.root, self.workspace, extra_env=env)
        self.server.ready_line()
        self.ready = time.monotonic()
        self.pid = self.server.proc.pid
        self.cookie = None

    def file(self, name):
        return os.path.join(self.tmp, name)

    def pair(self):
        """Pairs the first device with the setup code; its cookie."""
        self.cookie = self.server.pair_admin()
        return self.cookie

    def feed(self):
        """A paired device's feed whose first document ("state") has been read whole."""
        return FeedWatch(self.server.feed(self.cookie))

    def new_conversation(self):
        status, _, made = self.server.request("POST", "/api/sessions",
                                              {"provider": "claude", "cwd": self.project},
                                              cookie=self.cookie)
        if status != 201:
            raise RuntimeError("the conversation was refused: %d %s" % (status, made))
        return made["id"]

    def send(self, cid, text):
        status, _, reply = self.server.request("POST", "/api/sessions/%s/messages" % cid,
                                               {"text": text, "clientId": str(uuid.uuid4())},
                                               cookie=self.cookie)
        if status != 200:
            raise RuntimeError("the message was refused: %d %s" % (status, reply))

    def agent_events(self, name):
        """The fake agent's log entries of the event."""
        return [e for e in harness.read_json_lines(self.claude_log) if e.get("event") == name]

    def memory(self):
        return memory(self.pid)

    def close(self):
        try:
            if self.server.proc.poll() is None:
                self.server.say("shutdown")
                self.server.proc.wait(timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            pass
        self.server.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)


# A line's mark in the texts the benchmarks' agent writes: "[#<line number>]".
MARK = re.compile(r"\[#(\d+)\]")


class FeedWatch:
    """The feed read on a thread of its own as fast as documents come. The first document is
    read in the constructor (its size and arrival kept); later ones are searched for line
    marks, and the highest mark seen is kept with the moment its document arrived."""

    def __init__(self, ws):
        self.ws = ws
        start = time.monotonic()
        first = ws.recv()
        if first[0] != "text" or '"type":"state"' not in first[1]:
            raise RuntimeError("the feed began with %r" % (first[:2],))
        self.first_at = time.monotonic()
        self.first_wait = self.first_at - start
        self.first_bytes = len(first[1].encode("utf-8"))
        del first
        self.documents = 0
        self.highest = -1
        self.highest_at = None
        self.ended = None
        self.cond = threading.Condition()
        ws.sock.settimeout(None)
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            try:
                got = self.ws.recv()
            except (OSError, ConnectionError, ValueError) as e:
                with self.cond:
                    self.ended = repr(e)
                    self.cond.notify_all()
                return
            now = time.monotonic()
            if got[0] != "text":
                with self.cond:
                    self.ended = repr(got)
                    self.cond.notify_all()
                return
            marks = MARK.findall(got[1])
            with self.cond:
                self.documents += 1
                if marks:
                    top = max(int(m) for m in marks)
                    if top > self.highest:
                        self.highest, self.highest_at = top, now
                        self.cond.notify_all()

    def wait_for(self, mark, until):
        """Waits until a document carried the mark, the feed ended or the monotonic clock
        passed until; (highest mark, its arrival)."""
        with self.cond:
            while self.highest < mark and self.ended is None:
                left = until - time.monotonic()
                if left <= 0:
                    break
                self.cond.wait(left)
            return self.highest, self.highest_at

    def close(self):
        try:
            self.ws.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.thread.join(timeout=30)
        self.ws.close()
