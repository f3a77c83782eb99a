"""A Claude conversation from end to end with the fake Claude agent: a message sent and its
answer streamed over the state feed, messages queued while the agent works and dispatched
in order, a turn stopped mid-way, a stop that lands after the turn ended, and a restart
that keeps the conversation, its messages and its queue.

The scenario held-turn holds the first turn of each agent run after its first streamed
words until a message sent with "now" steers it; every later turn answers at once.
"""

import json
import os
import unittest

from harness import ServerTest


def conversation_of(cid):
    return lambda model: model.sessions.get(cid)


def texts(conversation, role=None):
    return [(m["role"], m.get("text", "")) for m in conversation["messages"]
            if role is None or m["role"] == role]


def queue_ids(conversation):
    return [e["id"] for e in conversation.get("queue") or []]


class Conversation(ServerTest):

    def open(self, s):
        """A paired page, its feed and a new Claude conversation in a workspace folder."""
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder)
        admin = s.pair_admin()
        model = s.model(admin)
        self.addCleanup(model.close)
        status, _, made = s.request("POST", "/api/sessions",
                                    {"provider": "claude", "cwd": folder}, cookie=admin)
        self.assertEqual(status, 201, made)
        self.assertEqual((made["provider"], made["cwd"], made["status"], made["messages"]),
                         ("claude", folder, "idle", []))
        cid = made["id"]
        model.until(lambda m: cid in m.sessions, "the new conversation on the feed")
        return admin, model, cid

    def post(self, s, admin, path, body):
        status, _, reply = s.request("POST", path, body, cookie=admin)
        self.assertEqual((status, reply), (200, {"ok": True}),
                         "POST %s %s\nserver:\n%s" % (path, body, s.errors()))

    def send(self, s, admin, cid, text, client_id, mode=None):
        body = {"text": text, "clientId": client_id}
        if mode:
            body["mode"] = mode
        self.post(s, admin, "/api/sessions/%s/messages" % cid, body)

    def start_held_turn(self, s, admin, model, cid):
        """Sends "first" and waits until its streamed words are on the feed, then queues
        "second" and "third" behind the held turn."""
        self.send(s, admin, cid, "first", "c-first")
        model.until(lambda m: m.sessions[cid]["status"] == "running"
                    and ("assistant", "working on: first") in texts(m.sessions[cid]),
                    "the streamed start of the answer")
        conversation = model.sessions[cid]
        self.assertEqual(conversation["title"], "first")
        self.send(s, admin, cid, "second", "c-second", mode="queue")
        self.send(s, admin, cid, "third", "c-third", mode="queue")
        model.until(lambda m: queue_ids(m.sessions[cid]) == ["c-second", "c-third"],
                    "the two queued messages")
        conversation = model.sessions[cid]
        self.assertEqual([(e["text"], e["status"]) for e in conversation["queue"]],
                         [("second", "waiting"), ("third", "waiting")])
        self.assertEqual(conversation["status"], "running", "the turn is still held")
        self.assertEqual(texts(conversation, "user"), [("user", "first")])

    def test_a_message_streams_its_answer_and_the_queued_ones_follow_in_order(self):
        s = self.start_claude("held-turn")
        admin, model, cid = self.open(s)
        self.start_held_turn(s, admin, model, cid)

        # "now" on the running turn steers it; the turn ends and the queue is dispatched.
        self.send(s, admin, cid, "go on", "c-steer", mode="now")
        done = model.until(lambda m: m.sessions[cid]["status"] == "idle"
                           and not queue_ids(m.sessions[cid])
                           and ("assistant", "answer 2: third") in texts(m.sessions[cid]),
                           "the queue dispatched to its end").sessions[cid]
        self.assertEqual(texts(done), [
            ("user", "first"),
            ("assistant", "working on: first"),
            ("user", "go on"),
            ("assistant", "steered: go on"),
            ("user", "second"),
            ("assistant", "answer 1: second"),
            ("user", "third"),
            ("assistant", "answer 2: third"),
        ])
        self.assertEqual([m.get("clientId") for m in done["messages"] if m["role"] == "user"],
                         ["c-first", "c-steer", "c-second", "c-third"])
        self.assertFalse(done.get("queuePaused"))
        self.assertEqual({run.get("outcome") for run in done["workRuns"]}, {"completed"})

        # One agent run took the four messages in that order, the steer marked as such.
        self.assertEqual(len(self.claude_agent_runs()), 1)
        self.assertEqual(self.claude_user_messages(),
                         [("first", None), ("go on", "next"), ("second", None),
                          ("third", None)])

        # The same conversation read over HTTP agrees with the feed.
        status, _, read = s.request("GET", "/api/sessions/" + cid, cookie=admin)
        self.assertEqual(status, 200)
        self.assertEqual(texts(read), texts(done))
        self.assertEqual(s.shutdown(), 0, s.errors())

    def test_a_stop_after_the_turn_ended_pauses_the_queue_and_nothing_else(self):
        s = self.start_claude()
        admin, model, cid = self.open(s)
        self.say(s, admin, model, cid, "first", "c-first")
        before = self.record(s, admin, cid)
        self.assertEqual([run.get("outcome") for run in before["workRuns"]], ["completed"])

        # A stop that lands after the turn ended leaves the closed run and the agent alone.
        self.post(s, admin, "/api/sessions/%s/stop" % cid, {})
        after = self.record(s, admin, cid)
        self.assertEqual(after["status"], "idle")
        self.assertTrue(after.get("queuePaused"))
        self.assertEqual(after["workRuns"], before["workRuns"])

        # The next message goes to the same agent process.
        self.say(s, admin, model, cid, "second", "c-second")
        self.assertEqual(len(self.claude_agent_runs()), 1)
        self.assertEqual(s.shutdown(), 0, s.errors())

    def test_a_stopped_turn_and_its_queue_outlive_a_restart(self):
        s = self.start_claude("held-turn")
        admin, model, cid = self.open(s)
        self.start_held_turn(s, admin, model, cid)

        # Stopping the held turn ends it where it was and pauses the queue.
        self.post(s, admin, "/api/sessions/%s/stop" % cid, {})
        stopped = model.until(lambda m: m.sessions[cid]["status"] == "idle",
                              "the stopped turn").sessions[cid]
        self.assertTrue(stopped.get("queuePaused"))
        self.assertEqual(stopped["workRuns"][-1].get("outcome"), "interrupted")
        self.assertEqual(queue_ids(stopped), ["c-second", "c-third"])
        self.assertEqual(texts(stopped), [("user", "first"), ("assistant", "working on: first")])
        model.close()

        status, _, before = s.request("GET", "/api/sessions/" + cid, cookie=admin)
        self.assertEqual(status, 200)
        self.assertEqual(s.shutdown(), 0, s.errors())

        # Restarted on the same data folder, the device, the conversation, its messages and
        # its paused queue are all there.
        again = self.start_claude()
        status, _, after = again.request("GET", "/api/sessions/" + cid, cookie=admin)
        self.assertEqual(status, 200, after)
        for key in ("title", "provider", "providerId", "cwd", "status", "queuePaused"):
            self.assertEqual(after.get(key), before.get(key), key)
        self.assertEqual(after["messages"], before["messages"])
        self.assertEqual(after["queue"], before["queue"])
        model = again.model(admin)
        self.addCleanup(model.close)
        self.assertEqual(texts(model.sessions[cid]), texts(before))
        self.assertEqual(queue_ids(model.sessions[cid]), ["c-second", "c-third"])

        # Resumed, the kept queue goes on in order in the agent session begun before.
        self.post(again, admin, "/api/sessions/%s/queue" % cid, {"action": "resume"})
        done = model.until(lambda m: m.sessions[cid]["status"] == "idle"
                           and not queue_ids(m.sessions[cid])
                           and ("assistant", "echo: third") in texts(m.sessions[cid]),
                           "the kept queue dispatched").sessions[cid]
        self.assertEqual(texts(done)[2:], [("user", "second"), ("assistant", "echo: second"),
                                           ("user", "third"), ("assistant", "echo: third")])
        runs = self.claude_agent_runs()
        self.assertEqual(len(runs), 2)
        resumed = runs[-1]
        self.assertIn("--resume", resumed)
        self.assertEqual(resumed[resumed.index("--resume") + 1], before["providerId"])
        self.assertEqual(again.shutdown(), 0, again.errors())


if __name__ == "__main__":
    unittest.main()
