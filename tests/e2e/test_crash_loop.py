"""The server killed with SIGKILL at random moments while pages create conversations, rename
them and queue messages, then started again on the same data folder: it always starts, and
every change it acknowledged as saved is still there.

Each iteration starts the server (the first on an empty data folder), checks what the
previous one left, pairs a new admin device, runs a few client threads for a random
0.2-1.5 s, reads state.json and kills the server. The agent is the fake Claude agent, so
queued messages are dispatched and answered while the clients work. A delayed save fires
only after a second without an immediate one, so in runs this short it comes only near the
end of the longest; more iterations give it more chances.

Saved before the reply, and so there after any later kill: a created conversation (201), a
queued message (200) and a paired device. A rename is only published, and the delayed save
writes it later; crash() says how its survival is still checked exactly. Nothing appears
that was never sent: every conversation, title and queued message is one a client sent.

By hand, from tests/e2e (the seed replays the kill moments and the clients' choices; the
threads' interleaving still varies from run to run):

    BREVANT_SERVER=../../build/asan/src/server/brevant-server \\
    BREVANT_CRASH_ITERATIONS=300 BREVANT_CRASH_SEED=12345 \\
    python3 -m unittest -v test_crash_loop
"""

import http.client
import json
import os
import random
import threading
import time
import unittest

from harness import ServerTest

ITERATIONS = int(os.environ.get("BREVANT_CRASH_ITERATIONS", "30"))
SEED = int(os.environ.get("BREVANT_CRASH_SEED", str(time.time_ns() % 1_000_000_007)))
CLIENTS = 3
QUEUE_MAX = 8  # messages queued per conversation, well under the queue's limit


class Conversation:
    """What the clients did to one conversation, and what it may hold after a restart.

    The titles are unique, so a title tells which request set it. After a restart the
    conversation holds titles[floor] or a later one: titles[floor] is known to be on disk
    and later ones were sent afterwards. Its queued messages, followed into the messages
    when dispatched, keep their order: what is there is a prefix of `queued` at least
    `kept` long."""

    def __init__(self, title):
        self.id = None
        self.titles = [title]
        self.floor = 0
        self.renamed = []  # (index in titles, when its reply arrived)
        self.queued = []   # (clientId, text), in the order sent
        self.kept = 0
        self.messages = set()  # ids of messages seen on disk


class Client(threading.Thread):
    """One page: creates conversations in its own folder, renames them and queues messages
    on them, one request at a time, until the server stops answering."""

    def __init__(self, server, cookie, rng, name, folder, saving):
        super().__init__(daemon=True)
        self.server = server
        self.saving = saving  # the share of requests saved before their reply
        self.cookie = cookie
        self.rng = rng
        self.name_ = name
        self.folder = folder
        self.mine = []
        self.created = []  # every Conversation whose creation was sent
        self.saved = []    # (sent, replied) of acknowledged requests saved before the reply
        self.count = 0
        self.failure = None   # a refusal the live server gave
        self.ended_at = None  # when a request first failed to get its reply

    def call(self, path, body):
        """(sent, replied, status, reply); replied is None when no whole reply came."""
        sent = time.monotonic()
        try:
            status, _, reply = self.server.request("POST", path, body, cookie=self.cookie)
        except (OSError, http.client.HTTPException, ValueError):
            self.ended_at = time.monotonic()
            return sent, None, None, None
        replied = time.monotonic()
        return sent, replied, status, reply

    def refused(self, what, status, reply):
        self.failure = "%s: %s %r" % (what, status, reply)

    def run(self):
        try:
            self.work()
        except Exception as e:  # a fault of this test, reported by the main thread
            self.failure = "%s: %s" % (type(e).__name__, e)

    def work(self):
        while self.ended_at is None and self.failure is None:
            self.count += 1
            if not self.mine:
                self.create()
                continue
            if self.rng.random() >= self.saving:
                self.rename(self.rng.choice(self.mine))
                continue
            room = [c for c in self.mine if len(c.queued) < QUEUE_MAX]
            if not room or self.rng.random() < 0.25:
                self.create()
            else:
                self.queue(self.rng.choice(room))

    def create(self):
        # Korean and the characters state.json escapes, so the file's writer is exercised.
        c = Conversation("대화 <%s.%d> & 끝" % (self.name_, self.count))
        self.created.append(c)
        sent, replied, status, reply = self.call(
            "/api/sessions", {"provider": "claude", "cwd": self.folder, "title": c.titles[0]})
        if replied is None:
            return
        if status != 201 or not isinstance(reply, dict) or reply.get("title") != c.titles[0]:
            return self.refused("create", status, reply)
        c.id = reply["id"]
        self.mine.append(c)
        self.saved.append((sent, replied))

    def rename(self, c):
        title = "이름 <%s.%d> & %d" % (self.name_, self.count, len(c.titles))
        c.titles.append(title)
        _, replied, status, reply = self.call("/api/sessions/%s/rename" % c.id, {"title": title})
        if replied is None:
            return
        if (status, reply) != (200, {"ok": True}):
            return self.refused("rename", status, reply)
        c.renamed.append((len(c.titles) - 1, replied))

    def queue(self, c):
        client_id = "%s-%d" % (self.name_, self.count)
        text = "메시지 %s & <%d>" % (client_id, len(c.queued))
        c.queued.append((client_id, text))
        sent, replied, status, reply = self.call(
            "/api/sessions/%s/messages" % c.id,
            {"text": text, "clientId": client_id, "mode": "queue"})
        if replied is None:
            return
        if (status, reply) != (200, {"ok": True}):
            return self.refused("queue", status, reply)
        c.kept = len(c.queued)
        self.saved.append((sent, replied))


def valid_state(path):
    """The state document in the file; the server keeps one there from its first start on."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        doc = json.loads(text)
    except (OSError, ValueError) as e:
        raise AssertionError("no readable state.json while the server runs: %s" % e) from None
    if not (isinstance(doc, dict) and doc.get("version") == 1
            and isinstance(doc.get("sessions"), list) and isinstance(doc.get("devices"), list)):
        raise AssertionError("state.json is no state document: %.300s" % text)
    return doc


def sequence(record):
    """The clientIds of the conversation's user messages, then those of its queue."""
    sent = [(m["clientId"], m.get("text")) for m in record.get("messages") or []
            if m.get("role") == "user" and m.get("clientId")]
    return sent + [(q.get("id"), q.get("text")) for q in record.get("queue") or []]


class CrashLoop(ServerTest):

    def test_every_saved_change_outlives_a_kill(self):
        self.iteration = 0
        try:
            self.loop(random.Random(SEED))
        except AssertionError as e:
            raise AssertionError(self.replay(e)) from None
        except Exception as e:
            raise AssertionError(self.replay(e)) from e

    def replay(self, e):
        return ("at start %d of %d (replay with BREVANT_CRASH_SEED=%d): %s"
                % (self.iteration, ITERATIONS + 1, SEED, e))

    def loop(self, rng):
        known = {}  # id -> Conversation, every conversation known to be on disk
        cookie = None
        pending = []
        for self.iteration in range(ITERATIONS + 1):
            s = self.start_claude()  # fails with the server's standard error when it cannot
            if self.iteration:
                self.check_restart(s, cookie, known, pending)
            if self.iteration == ITERATIONS:
                self.assertEqual(s.shutdown(), 0, s.errors())
                # Whatever copies the kills left half-written or superseded are gone once
                # the server has started and saved.
                left = [n for n in os.listdir(s.data_dir) if n.startswith("state.json.pending-")]
                self.assertEqual(left, [], "leftover copies of state.json")
                return
            cookie = s.pair_admin()
            pending = self.crash(s, cookie, rng, known)

    def crash(self, s, cookie, rng, known):
        """Runs the clients, reads state.json and kills the server at a random moment.
        Returns the conversations whose creation was sent but not acknowledged."""
        # After their first creation the clients mostly rename (changes the delayed save
        # writes) or mostly create and queue (each saved at once before its reply); renames
        # are much quicker, so the share of the second kind ranges over a few decades.
        saving = 10 ** rng.uniform(-3, -0.5)
        clients = []
        for k in range(CLIENTS):
            folder = os.path.join(self.workspace, "p%d" % k)
            os.makedirs(folder, exist_ok=True)
            clients.append(Client(s, cookie, random.Random(rng.random()),
                                  "%d.%d" % (self.iteration, k), folder, saving))
        moment = rng.uniform(0.2, 1.5)
        for c in clients:
            c.start()
        time.sleep(moment)
        on_disk = valid_state(s.file("state.json"))
        killed_at = time.monotonic()
        s.kill()
        for c in clients:
            c.join()

        for c in clients:
            self.assertIsNone(c.failure, "a client failed while the server ran")
            self.assertTrue(c.ended_at is None or c.ended_at >= killed_at,
                            "a request failed while the server ran:\n" + s.errors())

        # A change saved at once is in the document of that save, and so is every change
        # acknowledged before its request was sent: the server applied that change in
        # memory before replying, and the save encodes the whole state after the request
        # arrived. A rename is saved only by the delayed save (within about a second of its
        # publication), so the exact test of its survival is this order: a rename whose
        # reply came before some acknowledged creation or queued message was sent is on
        # disk. Waiting for the delayed save would bound the server's timers by the wall
        # clock, which a loaded machine stretches.
        barrier = max((sent for c in clients for sent, _ in c.saved), default=float("-inf"))
        created = [conv for c in clients for conv in c.created]
        for conv in created:
            for index, replied in conv.renamed:
                if replied < barrier:
                    conv.floor = max(conv.floor, index)
            if conv.id is not None:
                known[conv.id] = conv
        pending = [conv for conv in created if conv.id is None]

        # What state.json held just before the kill was saved: a restart never goes back
        # behind it, whichever change it came from (a delayed save included).
        by_title = {conv.titles[0]: conv for conv in pending}
        for record in on_disk["sessions"]:
            conv = known.get(record["id"])
            if conv is None:
                conv = by_title.pop(record.get("title"), None)
                self.assertIsNotNone(conv, "state.json holds a conversation never created: %r"
                                     % record.get("title"))
                conv.id = record["id"]
                known[conv.id] = conv
                pending.remove(conv)
            self.assertIn(record.get("title"), conv.titles, "a title never sent")
            conv.floor = max(conv.floor, conv.titles.index(record["title"]))
            conv.kept = max(conv.kept, len(sequence(record)))
            conv.messages |= {m["id"] for m in record.get("messages") or []}
        return pending

    def check_restart(self, s, cookie, known, pending):
        """The restarted server holds every change on disk and nothing never sent; what it
        holds now is what later starts must keep."""
        status, _, state = s.request("GET", "/api/state", cookie=cookie)
        self.assertEqual(status, 200, "the device paired before the kill is gone")
        seen = set()
        by_title = {conv.titles[0]: conv for conv in pending}
        for record in state["sessions"]:
            cid = record["id"]
            title = record.get("title")
            self.assertNotIn(cid, seen, "conversation %s is listed twice" % cid)
            seen.add(cid)
            conv = known.get(cid)
            if conv is None:
                # A creation killed before its reply may or may not have been saved.
                conv = by_title.pop(title, None)
                self.assertIsNotNone(conv, "a conversation never created: %r" % title)
                conv.id = cid
                known[cid] = conv
            where = "conversation %r" % conv.titles[0]

            self.assertIn(title, conv.titles[conv.floor:],
                          "%s: the title went back behind %r" % (where, conv.titles[conv.floor]))
            got = sequence(record)
            self.assertEqual(got, conv.queued[:len(got)],
                             "%s: queued messages not as sent, in order" % where)
            self.assertGreaterEqual(len(got), conv.kept,
                                    "%s: lost acknowledged messages %r"
                                    % (where, conv.queued[len(got):conv.kept]))
            ids = {m["id"] for m in record.get("messages") or []}
            self.assertLessEqual(conv.messages, ids,
                                 "%s: messages saved before the kill are gone" % where)

            # Settled: whatever was sent and is not here never reached the disk.
            index = conv.titles.index(title)
            conv.titles = conv.titles[:index + 1]
            conv.floor = index
            conv.renamed = []
            conv.queued = got
            conv.kept = len(got)
            conv.messages = ids
        missing = [c.titles[0] for cid, c in known.items() if cid not in seen]
        self.assertEqual(missing, [], "acknowledged conversations are gone")


if __name__ == "__main__":
    unittest.main()
