#!/usr/bin/python3
"""The desktop shell's start as a person sees it: from starting brevant-code to the first
frame of its window after the page loaded, with no server running (cold) and with the
server of its data folder already running (warm, adopted), beside the server's own start
to its first healthy answer and a bare GTK + WebKit window on the same page.

    xvfb-run -a dbus-run-session -- bench/shell_start.py BUILD [RUNS]

BUILD is a build folder holding app/ and bench/shell_bare_window. Prints the medians of the
runs (5 by default) and the targets beside them: cold minus warm under twice the server's
start plus 0.5 s; warm under the bare window plus 0.8 s.
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def first_paint(proc, mark):
    """Waits for the mark on the process's standard error, then keeps draining it so the
    process never blocks on a full pipe."""
    for line in proc.stderr:
        if mark in line:
            threading.Thread(target=lambda: [None for _ in proc.stderr], daemon=True).start()
            return True
    return False


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def healthy(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1.5) as s:
            s.sendall(b"GET /api/hello HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nConnection: close\r\n\r\n"
                      % port)
            return s.recv(12) == b"HTTP/1.1 200"
    except OSError:
        return False


class Case:
    def __init__(self, app):
        self.app = app
        self.home = tempfile.mkdtemp(prefix="brevant-shell-bench-")
        self.port = free_port()
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("BREVANT_", "ORVO_"))}
        self.env.update({
            "HOME": self.home,
            "BREVANT_PORT": str(self.port),
            "BREVANT_CODEX_PATH": "/nonexistent/codex",
            "BREVANT_CLAUDE_PATH": "/nonexistent/claude",
            "BREVANT_KEEP_AWAKE": "0",
            "BREVANT_PROGRAM_UPKEEP": "0",
            "BREVANT_DEFAULT_RELAY": "off",
            "BREVANT_SIGN_IN": "0",
            "BREVANT_WORKSPACE_ROOT": self.home,
        })

    def data(self):
        return os.path.join(self.home, ".brevant-code")

    def start_server(self):
        env = dict(self.env, BREVANT_DATA_DIR=self.data(),
                   BREVANT_APP_ROOT=self.app)
        start = time.monotonic()
        server = subprocess.Popen([os.path.join(self.app, "bin", "brevant-server")], env=env,
                                  stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        while not healthy(self.port):
            time.sleep(0.005)
        return server, time.monotonic() - start

    def shell_start(self):
        start = time.monotonic()
        shell = subprocess.Popen([os.path.join(self.app, "bin", "brevant-code")], env=self.env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        first_paint(shell, "Window: first paint")
        took = time.monotonic() - start
        shell.send_signal(signal.SIGTERM)
        shell.wait(timeout=60)
        return took

    def cleanup(self):
        shutil.rmtree(self.home, ignore_errors=True)


def stop(server):
    server.stdin.write(b"shutdown\n")
    server.stdin.close()
    server.wait(timeout=60)


def bare_window(build, address):
    start = time.monotonic()
    bare = subprocess.Popen([os.path.join(build, "bench", "shell_bare_window"), address],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    first_paint(bare, "first paint")
    took = time.monotonic() - start
    bare.wait(timeout=60)
    return took


def main():
    build = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    app = os.path.join(build, "app")
    server_starts, bares, colds, warms = [], [], [], []
    for _ in range(runs):
        case = Case(app)
        try:
            # Cold: the shell starts the server (and stops it at its end).
            colds.append(case.shell_start())
            # The server alone, then the bare window and the adopting shell beside it.
            server, took = case.start_server()
            server_starts.append(took)
            try:
                bares.append(bare_window(build, "http://127.0.0.1:%d/" % case.port))
                warms.append(case.shell_start())
            finally:
                stop(server)
        finally:
            case.cleanup()
    med = statistics.median
    server_start, bare, cold, warm = med(server_starts), med(bares), med(colds), med(warms)
    print("medians of %d runs" % runs)
    print("server start to healthy      %6.3f s" % server_start)
    print("bare GTK+WebKit window       %6.3f s" % bare)
    print("shell, server running (warm) %6.3f s   target under %.3f s (bare + 0.8 s)"
          % (warm, bare + 0.8))
    print("shell, no server (cold)      %6.3f s" % cold)
    print("cold minus warm              %6.3f s   target under %.3f s (2 x server + 0.5 s)"
          % (cold - warm, 2 * server_start + 0.5))


if __name__ == "__main__":
    main()
