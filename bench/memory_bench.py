#!/usr/bin/python3
"""The server's memory on a large store, end to end: brevant-server started on the store of
200 conversations x 1,000 messages (stream_bench write-state, ~113 MB), its resident memory
(VmRSS) and peak (VmHWM) from /proc at the ready line, and again once a paired device's feed
(read as the page reads it) has received the first "state" document whole. Each figure is a
ratio to the state file's size, printed beside its goal.

    bench/memory_bench.py BUILD [RUNS]

BUILD is a build folder with brevant-server and stream_bench (a release build for figures).
Prints the median of RUNS starts (1 by default), each on a fresh copy of the state.
"""

import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_server  # noqa: E402


def one_start(server, state):
    live = live_server.LiveServer(server, state=state)
    try:
        ready_rss, ready_peak = live.memory()
        ready_time = live.ready - live.started
        live.pair()
        asked = time.monotonic()
        feed = live.feed()
        try:
            received = feed.first_at - asked
            fed_rss, fed_peak = live.memory()
            return {"ready": ready_time, "readyRss": ready_rss, "readyPeak": ready_peak,
                    "received": received, "stateBytes": feed.first_bytes,
                    "fedRss": fed_rss, "fedPeak": fed_peak}
        finally:
            feed.close()
    finally:
        live.close()


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    server, stream_bench = live_server.programs(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    folder = tempfile.mkdtemp(prefix="brevant-memory-bench-")
    try:
        state = live_server.large_state(stream_bench, folder)
        size = os.path.getsize(state)
        results = [one_start(server, state) for _ in range(runs)]
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    def median(key):
        return statistics.median(r[key] for r in results)

    def row(what, value, goal=""):
        print("%-52s %8.1f MB %6.2fx the state   %s" % (what, value / 1e6, value / size,
                                                     "goal " + goal if goal else ""))

    print("%-52s %8.1f MB" % ("state.json (200 x 1,000 messages)", size / 1e6))
    print("%-52s %8.2f s" % ("start to the ready line", median("ready")))
    row("RSS at ready", median("readyRss"), "<= 2.0x")
    row("  peak (VmHWM) at ready", median("readyPeak"), "<= 3.0x")
    print("%-52s %8.2f s   (%.1f MB document)" % ("the page's first state: open to received",
                                                 median("received"), median("stateBytes") / 1e6))
    row("RSS after the page received the state", median("fedRss"), "<= 2.5x")
    row("  peak (VmHWM) until then", median("fedPeak"), "<= 3.0x")


if __name__ == "__main__":
    main()
