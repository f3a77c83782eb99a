"""What the whole-program tests share: the real brevant-server started on a temporary data
folder and a free port, an HTTP client that talks to it as the page does, a small
websocket client for the state feed (the standard library has none) and the page's copy of
the state that the feed keeps in step.

Every wait has a generous deadline and ends as soon as what it waits for arrives.
"""

import base64
import hashlib
import http.client
import json
import os
import queue
import random
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest

SERVER = os.environ.get("BREVANT_SERVER", "")
WAIT = 60.0  # seconds; generous, since the sanitizer build starts and runs slowly
# The server's start: the sanitizer build's large program loads slowly on a loaded machine.
START_WAIT = 2 * WAIT
PAGE_BUILD = "assets/index-e2e0test.js"
FAKES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes")
FAKE_CLAUDE = os.path.normpath(os.path.join(FAKES, "fake-claude"))


# Ports browsers and the shell's web view refuse to load from, within the range drawn from.
BROWSER_REFUSED = {10080}


def free_port():
    """A port nothing listens on, below the kernel's range for outgoing connections: a port
    the kernel hands out could be taken by another test's client socket before the server
    binds it. Never one a browser refuses, since the shell's tests load pages from it."""
    low = 32768
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        pass
    pick = random.SystemRandom()
    for _ in range(200):
        port = pick.randrange(10000, max(low, 10001))
        if port in BROWSER_REFUSED:
            continue
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def mode(path):
    return os.stat(path).st_mode & 0o777


class Server:
    """One brevant-server process with its output collected line by line."""

    def __init__(self, data_dir, root, workspace, port=None, extra_env=None):
        self.data_dir = data_dir
        self.port = port or free_port()
        env = dict(os.environ)
        for name in list(env):
            if name.startswith(("BREVANT_", "ORVO_", "FAKE_CLAUDE_", "CLAUDE_CONFIG_DIR")):
                del env[name]
        env.update({
            "BREVANT_DATA_DIR": data_dir,
            "BREVANT_PORT": str(self.port),
            "BREVANT_APP_ROOT": root,
            "BREVANT_WORKSPACE_ROOT": workspace,
            # The agent programs are not started unless a test names one (start_claude).
            "BREVANT_CODEX_PATH": "/nonexistent/codex",
            "BREVANT_CLAUDE_PATH": "/nonexistent/claude",
        })
        # A name given None is taken out of the environment.
        for name, value in (extra_env or {}).items():
            if value is None:
                env.pop(name, None)
            else:
                env[name] = value
        self.proc = subprocess.Popen([SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.stdout = queue.Queue()
        self.stdout_lines = []
        self.stderr_lines = []
        self._readers = [
            threading.Thread(target=self._collect, args=(self.proc.stdout, self.stdout),
                             daemon=True),
            threading.Thread(target=self._collect, args=(self.proc.stderr, None), daemon=True),
        ]
        for t in self._readers:
            t.start()

    def _collect(self, stream, lines):
        for raw in stream:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            if lines is None:
                self.stderr_lines.append(line)
            else:
                self.stdout_lines.append(line)
                lines.put(line)
        if lines is not None:
            lines.put(None)

    def ready_line(self):
        """The first line on standard output; fails the test when none comes."""
        try:
            line = self.stdout.get(timeout=START_WAIT)
        except queue.Empty:
            line = None
        if line is None:
            raise AssertionError("no ready line; standard error:\n" + self.errors())
        return line

    def errors(self):
        return "\n".join(self.stderr_lines)

    def lost_its_port(self):
        """Whether the server ended because its port was taken: found free, then bound by
        another test's server before this one started listening."""
        if self.proc.poll() is None:
            return False
        for t in self._readers:
            t.join(WAIT)
        return any("address already in use" in line.lower() for line in self.stderr_lines)

    def file(self, name):
        return os.path.join(self.data_dir, name)

    def say(self, line):
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def shutdown(self):
        self.say("shutdown")
        return self.wait()

    def wait(self):
        # The server's whole run may lie in this wait (a second server that refuses to
        # start), so it gets as long as a start.
        code = self.proc.wait(timeout=START_WAIT)
        for t in self._readers:
            t.join(timeout=WAIT)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
            self.proc.wait(timeout=WAIT)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except OSError:
                pass

    # ---- HTTP as the page speaks it ----

    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    def request(self, method, path, body=None, cookie=None, headers=None):
        """(status, headers, parsed JSON or raw text)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=WAIT)
        sent = {}
        if method != "GET":
            sent["Origin"] = self.origin()
        if body is not None:
            sent["Content-Type"] = "application/json"
        if cookie:
            sent["Cookie"] = "brevant_device=" + cookie
        sent.update(headers or {})
        data = json.dumps(body).encode() if body is not None else None
        try:
            conn.request(method, path, body=data, headers=sent)
            res = conn.getresponse()
            raw = res.read()
            got = dict(res.getheaders())
        finally:
            conn.close()
        text = raw.decode("utf-8", "replace")
        if got.get("Content-Type", "").startswith("application/json"):
            return res.status, got, json.loads(text)
        return res.status, got, text

    def setup_token(self):
        url = read_json(self.file("launch.json"))["url"]
        return url.split("#setup=", 1)[1]

    def pair(self, code, label=None, cookie=None):
        """The new device's cookie value, or raises with the refusal."""
        body = {"code": code}
        if label is not None:
            body["label"] = label
        status, headers, reply = self.request("POST", "/api/pair", body, cookie=cookie)
        if status != 200:
            raise AssertionError("pairing refused: %d %s" % (status, reply))
        cookie_line = headers["Set-Cookie"]
        return cookie_line.split(";", 1)[0].split("=", 1)[1]

    def pair_admin(self):
        return self.pair(self.setup_token())

    def pair_phone(self, admin_cookie, cookie=None):
        status, _, minted = self.request("POST", "/api/pairing-code", {}, cookie=admin_cookie)
        if status != 200:
            raise AssertionError("minting refused: %d %s" % (status, minted))
        return self.pair(minted["code"], label="phone", cookie=cookie)

    def device_id(self, cookie):
        status, _, state = self.request("GET", "/api/state", cookie=cookie)
        if status != 200:
            raise AssertionError("state refused: %d %s" % (status, state))
        return state["deviceId"]

    def feed(self, cookie, **kw):
        return WebSocket(self.port, cookie=cookie, origin=self.origin(), **kw)

    def model(self, cookie):
        """The state feed with the page's copy of the state, its first document read."""
        return Model(self.feed(cookie))


def wait_for(what, check, deadline=3 * WAIT):
    """Polls check() until it gives a true value, which it returns."""
    end = time.monotonic() + deadline
    while True:
        got = check()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.05)


def assistant_texts(session):
    """The texts of a conversation's assistant messages, in order."""
    return [m.get("text", "") for m in session.get("messages", [])
            if m.get("role") == "assistant"]


def read_json_lines(path):
    """The JSON lines of a log file, in order; none when it does not exist yet."""
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except FileNotFoundError:
        return []
    entries = []
    for line in lines:
        try:
            entries.append(json.loads(line))
        except ValueError:
            pass  # a line being written
    return entries


class ServerTest(unittest.TestCase):
    """A temporary folder with a data folder, an application root holding a small page and
    a workspace root; servers started through start() are stopped (or killed) afterwards."""

    def setUp(self):
        if not SERVER:
            self.skipTest("BREVANT_SERVER is not set")
        self.tmp = tempfile.mkdtemp(prefix="brevant-e2e-")
        self.data_dir = os.path.join(self.tmp, "data")
        self.root = os.path.join(self.tmp, "root")
        self.workspace = os.path.join(self.tmp, "coding")
        os.makedirs(os.path.join(self.root, "dist"))
        os.makedirs(self.workspace)
        with open(os.path.join(self.root, "dist", "index.html"), "w") as f:
            f.write('<script type="module" src="/%s"></script>' % PAGE_BUILD)
        self.servers = []

    def tearDown(self):
        for s in self.servers:
            s.kill()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def start(self, ready=True, **kw):
        # A server on a port of its own choosing that lost the port to another test starts
        # again on another one.
        for attempt in range(10):
            s = Server(self.data_dir, self.root, self.workspace, **kw)
            self.servers.append(s)
            if ready:
                try:
                    s.ready_line()
                except AssertionError:
                    if "port" in kw or attempt == 9 or not s.lost_its_port():
                        raise
                    continue
            return s

    def start_claude(self, scenario=None, **kw):
        """A server whose Claude agent is the fake one, running the named scenario file of
        tests/fakes/claude-scenarios (every message echoed without one). The fake logs to
        self.claude_log and keeps its transcripts in this test's temporary folder."""
        self.claude_log = os.path.join(self.tmp, "fake-claude.log")
        config = os.path.join(self.tmp, "claude-config")
        env = {
            "BREVANT_CLAUDE_PATH": FAKE_CLAUDE,
            # The sign-in check names this folder, so the server looks for the transcripts
            # where the fake writes them.
            "CLAUDE_CONFIG_DIR": config,
            "FAKE_CLAUDE_CONFIG_DIR": config,
            "FAKE_CLAUDE_LOG": self.claude_log,
        }
        if scenario:
            env["FAKE_CLAUDE_SCENARIO"] = os.path.join(FAKES, "claude-scenarios",
                                                       scenario + ".json")
        env.update(kw.pop("extra_env", None) or {})
        return self.start(extra_env=env, **kw)

    def post(self, s, cookie, path, body, want=200):
        """POSTs body and checks the status; the decoded answer."""
        status, _, reply = s.request("POST", path, body, cookie=cookie)
        self.assertEqual(status, want, "POST %s: %s\nserver:\n%s" % (path, reply, s.errors()))
        return reply

    def say(self, s, cookie, model, cid, text, client_id):
        """Sends the text to the conversation and waits on the model until the echoing fake
        answered it and the conversation is idle again."""
        self.post(s, cookie, "/api/sessions/%s/messages" % cid, {"text": text, "clientId": client_id})
        model.until(lambda m: "echo: " + text in assistant_texts(m.sessions.get(cid, {}))
                    and m.sessions[cid].get("status") == "idle", "the answer to " + text)

    def record(self, s, cookie, cid):
        """The conversation's whole record as GET /api/sessions/<id> gives it."""
        status, _, got = s.request("GET", "/api/sessions/%s" % cid, cookie=cookie)
        self.assertEqual(status, 200, got)
        return got

    def claude_log_entries(self):
        """What every run of the fake Claude agent logged, in order (runs at the same time
        interleave their lines, which carry no process id past the start)."""
        return read_json_lines(self.claude_log)

    def claude_inputs(self):
        """The JSON lines the fake Claude agent read on its standard input, in order."""
        got = []
        for e in self.claude_log_entries():
            if e.get("event") != "input":
                continue
            try:
                line = json.loads(e["line"])
            except ValueError:
                continue
            if isinstance(line, dict):
                got.append(line)
        return got

    def claude_agent_runs(self):
        """The command lines of the conversation runs of the fake Claude agent (not the
        sign-in checks nor the control sessions)."""
        return [e["args"] for e in self.claude_log_entries()
                if e.get("event") == "start" and e.get("mode") != "control"
                and "--input-format" in e["args"]]

    def claude_user_messages(self):
        """The user messages the fake Claude agent read, in order: (text, priority)."""
        got = []
        for line in self.claude_inputs():
            if line.get("type") != "user":
                continue
            content = line.get("message", {}).get("content")
            if isinstance(content, list):
                content = "".join(b.get("text", "") for b in content if isinstance(b, dict))
            got.append((content, line.get("priority")))
        return got


# ---- a websocket client (RFC 6455), enough for the state feed ----

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


class Refused(Exception):
    def __init__(self, status, body):
        super().__init__("upgrade refused: %d %s" % (status, body))
        self.status = status
        self.body = body


class WebSocket:
    """A client websocket. recv() gives ("text", str) or ("close", code, reason)."""

    def __init__(self, port, cookie=None, origin=None, receive_buffer=None, path="/ws"):
        self.sock = socket.socket()
        if receive_buffer:
            # Set before connecting, so the window the server sees stays this small.
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.settimeout(WAIT)
        self.sock.connect(("127.0.0.1", port))
        key = base64.b64encode(os.urandom(16))
        head = [
            "GET %s HTTP/1.1" % path,
            "Host: 127.0.0.1:%d" % port,
            "Upgrade: websocket",
            "Connection: Upgrade",
            "Sec-WebSocket-Key: " + key.decode(),
            "Sec-WebSocket-Version: 13",
        ]
        if origin:
            head.append("Origin: " + origin)
        if cookie:
            head.append("Cookie: brevant_device=" + cookie)
        self.sock.sendall(("\r\n".join(head) + "\r\n\r\n").encode())
        self.buf = bytearray()
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("the server closed before answering the upgrade")
            self.buf += chunk
        end = self.buf.index(b"\r\n\r\n") + 4
        response = self.buf[:end].decode("latin-1")
        del self.buf[:end]
        status = int(response.split(" ", 2)[1])
        if status != 101:
            length = 0
            for line in response.split("\r\n")[1:]:
                name, _, value = line.partition(":")
                if name.strip().lower() == "content-length":
                    length = int(value.strip())
            self._fill(length)
            body = bytes(self.buf[:length]).decode("utf-8", "replace")
            self.sock.close()
            raise Refused(status, body)
        accept = base64.b64encode(hashlib.sha1(key + GUID).digest()).decode()
        if ("Sec-WebSocket-Accept: " + accept) not in response:
            raise AssertionError("wrong upgrade answer:\n" + response)

    def _fill(self, n):
        while len(self.buf) < n:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise ConnectionError("connection ended")
            self.buf += chunk

    def _take(self, n):
        self._fill(n)
        out = bytes(self.buf[:n])
        del self.buf[:n]
        return out

    def _frame(self):
        b0, b1 = self._take(2)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._take(2))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._take(8))[0]
        mask = self._take(4) if b1 & 0x80 else None
        payload = self._take(n)
        if mask:
            payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        return bool(b0 & 0x80), b0 & 0x0F, payload

    def _send(self, opcode, payload):
        mask = os.urandom(4)
        head = bytearray([0x80 | opcode])
        n = len(payload)
        if n < 126:
            head.append(0x80 | n)
        elif n < 1 << 16:
            head.append(0x80 | 126)
            head += struct.pack("!H", n)
        else:
            head.append(0x80 | 127)
            head += struct.pack("!Q", n)
        masked = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
        self.sock.sendall(bytes(head) + mask + masked)

    def recv(self):
        message = bytearray()
        while True:
            fin, opcode, payload = self._frame()
            if opcode == 0x8:
                code = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                reason = payload[2:].decode("utf-8", "replace")
                try:
                    self._send(0x8, payload[:2])
                except OSError:
                    pass
                return ("close", code, reason)
            if opcode == 0x9:
                self._send(0xA, payload)
                continue
            if opcode == 0xA:
                continue
            message += payload
            if fin:
                return ("text", message.decode("utf-8"))

    def closing(self):
        """The close that ends the feed, passing over the documents published before it
        (a background account refresh, for one, may publish a delta at any time)."""
        while True:
            got = self.recv()
            if got[0] == "close":
                return got

    def document(self):
        """The next feed document; fails on a close."""
        got = self.recv()
        if got[0] != "text":
            raise AssertionError("feed closed: %r" % (got,))
        return json.loads(got[1])

    def send_text(self, text):
        self._send(0x1, text.encode())

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass



# ---- the page's copy of the state, kept in step by the feed ----

class Model:
    """The state as the page holds it: the "state" document, then each "delta" applied by
    version (the details of a changed conversation replaced, its messages merged by id and,
    when given, put in the order of "ids"). until() reads documents until a condition on
    the copy holds."""

    def __init__(self, feed):
        self.feed = feed
        first = feed.document()
        if first.get("type") != "state":
            raise AssertionError("the feed began with %r" % (first,))
        self.version = first["version"]
        self.sessions = {}
        for s in first["sessions"]:
            s.setdefault("messages", [])
            self.sessions[s["id"]] = s

    def apply(self, doc):
        # The work log's notice changes no state: the page reloads the log on its own.
        if doc.get("type") == "worklog":
            return
        if doc.get("type") != "delta":
            raise AssertionError("unexpected feed document %r" % (doc,))
        if doc["version"] <= self.version:
            return
        if doc["version"] != self.version + 1:
            raise AssertionError("the feed skipped from version %d to %d"
                                 % (self.version, doc["version"]))
        for change in doc.get("sessions", []):
            prev = self.sessions.get(change["id"])
            if "details" in change:
                now = dict(change["details"])
                now["messages"] = prev["messages"] if prev else []
            else:
                now = dict(prev or {"id": change["id"], "messages": []})
            messages = list(now["messages"])
            at = {m.get("id"): i for i, m in enumerate(messages)}
            for m in change.get("messages", []):
                if m.get("id") in at:
                    messages[at[m["id"]]] = m
                else:
                    at[m.get("id")] = len(messages)
                    messages.append(m)
            if "ids" in change:
                by_id = {m.get("id"): m for m in messages}
                messages = [by_id[i] for i in change["ids"] if i in by_id]
            now["messages"] = messages
            self.sessions[change["id"]] = now
        if "order" in doc:
            for gone in set(self.sessions) - set(doc["order"]):
                del self.sessions[gone]
        self.version = doc["version"]

    def until(self, condition, what, deadline=3 * WAIT):
        """Reads documents until condition(self) is true; fails after the deadline, showing
        what the copy held last."""
        end = time.monotonic() + deadline
        while not condition(self):
            left = end - time.monotonic()
            if left <= 0:
                raise AssertionError("timed out waiting for %s; the page holds:\n%s"
                                     % (what, json.dumps(self.sessions, ensure_ascii=False,
                                                         indent=1)))
            self.feed.sock.settimeout(left)
            try:
                doc = self.feed.document()
            except socket.timeout:
                continue
            finally:
                self.feed.sock.settimeout(WAIT)
            self.apply(doc)
        return self

    def close(self):
        self.feed.close()
