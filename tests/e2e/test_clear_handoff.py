"""Starting over through the HTTP API with the fake agents: the clear command swaps a
conversation for a fresh one and archives the old family, which comes back with restore; a
handoff asks the agent for a memo and starts a fresh conversation with it, its record going
through every step on the state feed; a stop while the fresh conversation starts, and a
device revoked while Codex starts the fresh thread, leave no fresh conversation behind."""

import os
import threading
import unittest

from harness import FAKES, ServerTest, read_json_lines, wait_for

FAKE_CODEX = os.path.normpath(os.path.join(FAKES, "fake-codex"))
MEMO_HEAD = "이 대화를 여기서 마치고 새 대화에서 이어서 하려고 합니다."
PREFACE = "이전 대화 「Work」에서 이어서 합니다."


def handoff_status(model, cid):
    return (model.sessions.get(cid, {}).get("handoff") or {}).get("status")


class ClearHandoff(ServerTest):

    def test_clear_then_handoff(self):
        # The scenario holds every run's second turn while the gate file exists; without the
        # file, a run or sign-in check that starts waits until it appears.
        gate = os.path.join(self.tmp, "gate")
        open(gate, "w").close()
        s = self.start_claude("handoff", extra_env={"FAKE_CLAUDE_UNIQUE_IDS": "1",
                                                    "FAKE_CLAUDE_GATE": gate})
        admin = s.pair_admin()
        model = s.model(admin)
        self.addCleanup(model.close)
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder, exist_ok=True)
        cid = self.post(s, admin, "/api/sessions", {"provider": "claude", "cwd": folder,
                                                     "title": "Work"}, want=201)["id"]
        self.say(s, admin, model, cid, "one", "c-1")
        child = self.post(s, admin, "/api/sessions", {"provider": "claude", "parentId": cid,
                                                       "title": "Side"}, want=201)["id"]
        before = self.record(s, admin, cid)

        # The clear command answers the fresh conversation, and the old one is archived.
        got = self.post(s, admin, "/api/sessions/%s/messages" % cid,
                        {"text": "  /clear\n", "clientId": "c-2"})
        self.assertTrue(got["cleared"])
        fresh = got["sessionId"]
        self.assertNotEqual(fresh, cid)
        model.until(lambda m: fresh in m.sessions and m.sessions[cid].get("archivedAt"),
                    "the fresh conversation and the archived one")
        made = self.record(s, admin, fresh)
        self.assertEqual((made["clearedFrom"], made["title"], made["cwd"], made["provider"]),
                         (cid, "Work", before["cwd"], "claude"))
        self.assertEqual(made.get("messages") or [], [])
        self.assertEqual(self.record(s, admin, child)["archiveBatch"],
                         self.record(s, admin, cid)["archiveBatch"])
        self.say(s, admin, model, fresh, "two", "f-1")
        session = self.record(s, admin, fresh)["providerId"]
        self.assertNotEqual(session, before["providerId"])
        self.assertEqual([m.get("text") for m in self.record(s, admin, fresh)["messages"]],
                         ["two", "echo: two"])
        # Its first run starts that session new instead of resuming the old one.
        runs = [args for args in self.claude_agent_runs() if session in args]
        self.assertEqual(len(runs), 1, runs)
        self.assertEqual(runs[0][runs[0].index("--session-id") + 1], session)
        self.assertNotIn("--resume", runs[0])

        # Restore brings the old conversation back.
        self.post(s, admin, "/api/sessions/%s/restore" % cid, {})
        model.until(lambda m: not m.sessions[cid].get("archivedAt")
                    and not m.sessions[child].get("archivedAt"), "the restored family")

        # A handoff: the memo request runs (held by the gate), then a fresh conversation
        # starts with the memo (its agent's sign-in check held while the gate is away).
        self.assertEqual(self.post(s, admin, "/api/sessions/%s/handoff" % cid, {}), {"ok": True})
        model.until(lambda m: handoff_status(m, cid) == "writing", "the memo being written")
        self.assertFalse(any(x.get("continuedFrom") == cid for x in model.sessions.values()))
        os.remove(gate)
        model.until(lambda m: handoff_status(m, cid) == "starting", "the fresh start")
        self.assertNotIn("to", model.sessions[cid]["handoff"])
        self.assertFalse(model.sessions[cid].get("archivedAt"))
        open(gate, "w").close()
        model.until(lambda m: handoff_status(m, cid) == "done", "the handoff done")
        record = self.record(s, admin, cid)
        self.assertTrue(record["archivedAt"])
        to = record["handoff"]["to"]
        model.until(lambda m: to in m.sessions and any(
            x.get("role") == "user" for x in m.sessions[to].get("messages", [])),
            "the fresh conversation's first message")
        first = [x for x in self.record(s, admin, to)["messages"] if x.get("role") == "user"][0]
        self.assertTrue(first["text"].startswith(PREFACE), first["text"])
        self.assertIn("\n\n---\n\necho: " + MEMO_HEAD, first["text"])
        self.assertEqual(self.record(s, admin, to)["continuedFrom"], cid)

    def test_a_stop_while_the_fresh_conversation_starts(self):
        gate = os.path.join(self.tmp, "gate")
        open(gate, "w").close()
        env = {"FAKE_CLAUDE_GATE": gate}
        s = self.start_claude("handoff", extra_env=env)
        admin = s.pair_admin()
        model = s.model(admin)
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder, exist_ok=True)
        cid = self.post(s, admin, "/api/sessions", {"provider": "claude", "cwd": folder,
                                                     "title": "Work"}, want=201)["id"]
        self.say(s, admin, model, cid, "one", "c-1")
        self.assertEqual(self.post(s, admin, "/api/sessions/%s/handoff" % cid, {}), {"ok": True})
        model.until(lambda m: handoff_status(m, cid) == "writing", "the memo being written")
        os.remove(gate)
        model.until(lambda m: handoff_status(m, cid) == "starting", "the fresh start")
        model.close()
        self.assertEqual(s.shutdown(), 0)

        # After the restart the handoff has failed, and no fresh conversation is left.
        open(gate, "w").close()
        s = self.start_claude("handoff", extra_env=env)
        status, _, state = s.request("GET", "/api/state", cookie=admin)
        self.assertEqual(status, 200, state)
        self.assertEqual([x["id"] for x in state["sessions"]], [cid])
        record = self.record(s, admin, cid)
        self.assertEqual((record["handoff"]["status"], record["handoff"]["error"]),
                         ("failed", "새 대화를 시작하지 못했습니다: 앱이 종료되었습니다."))
        self.assertFalse(record.get("archivedAt"))

    def test_a_device_revoked_while_codex_starts_the_fresh_thread(self):
        hold = os.path.join(self.tmp, "hold-thread-start")
        codex_log = os.path.join(self.tmp, "fake-codex.log")
        s = self.start(extra_env={"BREVANT_CODEX_PATH": FAKE_CODEX,
                                  "FAKE_CODEX_LOG": codex_log,
                                  "FAKE_CODEX_HOLD": "thread/start:" + hold})
        admin = s.pair_admin()
        phone = s.pair_phone(admin)
        model = s.model(admin)
        self.addCleanup(model.close)
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder, exist_ok=True)
        cid = self.post(s, phone, "/api/sessions", {"provider": "codex", "cwd": folder},
                        want=201)["id"]
        self.say(s, phone, model, cid, "one", "c-1")

        def thread_starts():
            return [e for e in read_json_lines(codex_log) if e.get("event") == "in"
                    and e["message"].get("method") == "thread/start"]
        self.assertEqual(len(thread_starts()), 1)

        # The phone's clear waits for its fresh thread while the admin revokes the phone.
        open(hold, "w").close()
        answer = {}

        def clear():
            answer["got"] = s.request("POST", "/api/sessions/%s/messages" % cid,
                                      {"text": "/clear", "clientId": "c-2"}, cookie=phone)
        clearing = threading.Thread(target=clear)
        clearing.start()
        wait_for("the fresh thread asked for", lambda: len(thread_starts()) == 2)
        status, _, reply = s.request("DELETE", "/api/devices/" + s.device_id(phone),
                                     cookie=admin)
        self.assertEqual((status, reply), (200, {"ok": True}))
        os.remove(hold)
        clearing.join()

        status, _, reply = answer["got"]
        self.assertEqual(status, 401, reply)
        status, _, state = s.request("GET", "/api/state", cookie=admin)
        self.assertEqual(status, 200, state)
        self.assertEqual([x["id"] for x in state["sessions"]], [cid])
        record = self.record(s, admin, cid)
        self.assertFalse(record.get("archivedAt"))
        self.assertEqual([m.get("text") for m in record["messages"]], ["one", "echo: one"])


if __name__ == "__main__":
    unittest.main()
