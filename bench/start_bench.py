#!/usr/bin/python3
"""The server's start on a large state: the time from starting brevant-server to its ready
line, and its resident memory at that moment, beside the size of the state file.

    start_bench.py SERVER STATE_JSON [RUNS]

Each run copies the state into a fresh data folder, starts the server on it, waits for the
ready line, reads VmRSS from /proc, then asks the server to shut down. Prints the median of
the runs (3 by default). stream_bench write-state FOLDER writes a 113 MB state to start on.
"""
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    for port in range(20000, 30000):
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
                return port
            except OSError:
                continue
    raise RuntimeError("no free port")


def rss_bytes(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    return 0


def one_start(server, state):
    tmp = tempfile.mkdtemp(prefix="brevant-start-")
    try:
        data = os.path.join(tmp, "data")
        root = os.path.join(tmp, "root")
        work = os.path.join(tmp, "coding")
        os.makedirs(data, mode=0o700)
        os.makedirs(os.path.join(root, "dist"))
        os.makedirs(work)
        shutil.copyfile(state, os.path.join(data, "state.json"))
        os.chmod(os.path.join(data, "state.json"), 0o600)
        env = {k: v for k, v in os.environ.items() if not k.startswith("BREVANT_")}
        env.update({
            "BREVANT_DATA_DIR": data,
            "BREVANT_PORT": str(free_port()),
            "BREVANT_APP_ROOT": root,
            "BREVANT_WORKSPACE_ROOT": work,
            "BREVANT_CODEX_PATH": "/nonexistent/codex",
            "BREVANT_CLAUDE_PATH": "/nonexistent/claude",
        })
        start = time.monotonic()
        proc = subprocess.Popen([server], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, env=env)
        line = proc.stdout.readline()
        elapsed = time.monotonic() - start
        rss = rss_bytes(proc.pid)
        if not line:
            raise RuntimeError("the server gave no ready line")
        proc.stdin.write(b"shutdown\n")
        proc.stdin.flush()
        proc.wait(timeout=120)
        return elapsed, rss
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    server, state = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    results = [one_start(server, state) for _ in range(runs)]
    size = os.path.getsize(state)
    elapsed = statistics.median(r[0] for r in results)
    rss = statistics.median(r[1] for r in results)
    print(f"state file                         {size / 1e6:10.1f} MB")
    print(f"time to the ready line (median)    {elapsed:10.3f} s")
    print(f"RSS at the ready line (median)     {rss / 1e6:10.1f} MB  "
          f"({rss / size:.2f}x the state; target <= 2x)")


if __name__ == "__main__":
    main()
