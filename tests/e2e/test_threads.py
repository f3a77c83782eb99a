"""The server's threads stay few while pages and agents are busy: with three page feeds
open and two Claude conversations mid-turn, the count of the server's threads
(/proc/<pid>/task) stays under a fixed bound. Websockets share one small I/O pool and each
agent child costs a handful of tracked threads, so the bound does not grow with the feeds.
"""

import os
import sys
import time
import unittest

from harness import ServerTest, WAIT

# The server's threads with the load below stay under this: the fixed ones (listener,
# timers, stop watcher, the websockets' pool of two), one connection thread per feed, and
# for each agent child its three line-process tasks and its writer. A thread of its own per
# websocket or per feed reader would pass it.
BOUND = 24


def thread_count(pid):
    return len(os.listdir("/proc/%d/task" % pid))


class Threads(ServerTest):

    def test_three_feeds_and_two_conversations_stay_under_the_bound(self):
        s = self.start_claude("held-turn")
        admin = s.pair_admin()
        idle = thread_count(s.proc.pid)
        models = []
        for _ in range(3):
            model = s.model(admin)
            self.addCleanup(model.close)
            models.append(model)
        conversations = []
        for name in ("one", "two"):
            folder = os.path.join(self.workspace, name)
            os.makedirs(folder)
            status, _, made = s.request("POST", "/api/sessions",
                                        {"provider": "claude", "cwd": folder}, cookie=admin)
            self.assertEqual(status, 201, made)
            conversations.append(made["id"])
        for cid in conversations:
            status, _, reply = s.request("POST", "/api/sessions/%s/messages" % cid,
                                         {"text": "first", "clientId": "c-" + cid},
                                         cookie=admin)
            self.assertEqual((status, reply), (200, {"ok": True}), s.errors())
        # Each turn is held after its first streamed words: both agent children run.
        for model in models:
            model.until(lambda m: all(
                m.sessions.get(cid, {}).get("status") == "running"
                and any(x.get("text") == "working on: first"
                        for x in m.sessions[cid]["messages"])
                for cid in conversations), "both turns streaming on every feed")
        # Threads of finished requests and sign-in checks end on their own: wait for the
        # count to settle under the bound.
        first = busy = thread_count(s.proc.pid)
        end = time.monotonic() + WAIT
        while busy >= BOUND and time.monotonic() < end:
            time.sleep(0.05)
            busy = thread_count(s.proc.pid)
        print("\nserver threads: %d idle, %d with 3 feeds and 2 conversations (first %d, "
              "bound %d)" % (idle, busy, first, BOUND), file=sys.stderr)
        self.assertLess(busy, BOUND)


if __name__ == "__main__":
    unittest.main()
