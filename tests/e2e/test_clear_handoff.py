"""Starting over through the HTTP API with the fake Claude agent: the clear command swaps a
conversation for a fresh one and archives the old family, which comes back with restore; a
handoff asks the agent for a memo and starts a fresh conversation with it."""

import os
import unittest

from harness import ServerTest

MEMO_HEAD = "이 대화를 여기서 마치고 새 대화에서 이어서 하려고 합니다."
PREFACE = "이전 대화 「Work」에서 이어서 합니다."


class ClearHandoff(ServerTest):

    def test_clear_then_handoff(self):
        s = self.start_claude(extra_env={"FAKE_CLAUDE_UNIQUE_IDS": "1"})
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
        self.assertNotEqual(self.record(s, admin, fresh)["providerId"], before["providerId"])
        self.assertEqual([m.get("text") for m in self.record(s, admin, fresh)["messages"]],
                         ["two", "echo: two"])

        # Restore brings the old conversation back.
        self.post(s, admin, "/api/sessions/%s/restore" % cid, {})
        model.until(lambda m: not m.sessions[cid].get("archivedAt")
                    and not m.sessions[child].get("archivedAt"), "the restored family")

        # A handoff: the memo request runs, then a fresh conversation starts with the memo.
        self.assertEqual(self.post(s, admin, "/api/sessions/%s/handoff" % cid, {}), {"ok": True})
        model.until(lambda m: (m.sessions[cid].get("handoff") or {}).get("status") == "done",
                    "the handoff done")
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


if __name__ == "__main__":
    unittest.main()
