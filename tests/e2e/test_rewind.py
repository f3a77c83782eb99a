"""Editing the past of a conversation through the HTTP API with the fake Claude agent: a
rewind of an answered message that forks the agent's session before it, a rewind whose
point the agent's history lacks turning into a restart in a new child conversation, a fork
at a middle message that goes on from there, and the conversation sections on the feed.
"""

import glob
import os
import unittest

from harness import ServerTest, assistant_texts, read_json_lines

RESTART_LEAD = "사용자가 과거 메시지를 수정해 여기서 다시 시작했습니다."


class Rewind(ServerTest):

    def transcript(self, session):
        found = glob.glob(os.path.join(self.tmp, "claude-config", "projects", "*",
                                       session + ".jsonl"))
        return found[0] if found else None

    def fork_events(self):
        return [e for e in read_json_lines(self.claude_log) if e.get("event") == "fork"]

    def conversation(self, s, admin, model):
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder, exist_ok=True)
        made = self.post(s, admin, "/api/sessions", {"provider": "claude", "cwd": folder,
                                                      "title": "Edits"}, want=201)
        cid = made["id"]
        for i, text in enumerate(["one", "two", "three"]):
            self.say(s, admin, model, cid, text, "c-%d" % i)
        return cid

    def test_rewind_fork_and_the_fallback(self):
        # Every run answers with ids of its own, as the real agent does.
        s = self.start_claude(extra_env={"FAKE_CLAUDE_UNIQUE_IDS": "1"})
        admin = s.pair_admin()
        model = s.model(admin)
        self.addCleanup(model.close)
        cid = self.conversation(s, admin, model)
        before = self.record(s, admin, cid)
        old_session = before["providerId"]
        old_rows = read_json_lines(self.transcript(old_session))
        first_answer = [r for r in old_rows if r.get("type") == "assistant"][0]["uuid"]
        two = next(m for m in before["messages"] if m.get("text") == "two")

        # Rewind the answered second message: the agent resumes after the first answer.
        body = {"messageId": two["id"], "text": "two edited", "clientId": "e-1"}
        got = self.post(s, admin, "/api/sessions/%s/rewind" % cid, body)
        self.assertEqual(got, {"sessionId": cid})
        model.until(lambda m: [x.get("text") for x in m.sessions[cid]["messages"]]
                    == ["one", "echo: one", "two edited", "echo: two edited"]
                    and m.sessions[cid].get("status") == "idle", "the rewound conversation")
        again = self.post(s, admin, "/api/sessions/%s/rewind" % cid, body)
        self.assertEqual(again, {"sessionId": cid})
        after = self.record(s, admin, cid)
        self.assertEqual(len(after["rewinds"]), 1)
        folded = after["rewinds"][0]
        self.assertEqual([x["text"] for x in folded["messages"]],
                         ["two", "echo: two", "three", "echo: three"])
        self.assertEqual(folded["afterMessageId"], before["messages"][1]["id"])
        forks = self.fork_events()
        self.assertEqual(len(forks), 1, forks)
        self.assertEqual((forks[0]["from"], forks[0]["at"], forks[0]["rows"]),
                         (old_session, first_answer, 2))
        rewound = after["providerId"]
        self.assertEqual([r["message"]["content"] for r in
                          read_json_lines(self.transcript(rewound)) if r.get("type") == "user"],
                         ["one", "two edited"])

        # Fork at the first answer: a new conversation whose agent goes on from there.
        answer_one = after["messages"][1]
        forked = self.post(s, admin, "/api/sessions/%s/fork" % cid,
                           {"messageId": answer_one["id"]})
        fid = forked["sessionId"]
        model.until(lambda m: fid in m.sessions, "the fork on the feed")
        self.assertEqual(model.sessions[fid]["title"], "Edits (포크)")
        self.say(s, admin, model, fid, "four", "f-1")
        self.assertEqual([x.get("text") for x in model.sessions[fid]["messages"]],
                         ["one", "echo: one", "four", "echo: four"])
        fork_session = self.record(s, admin, fid)["providerId"]
        self.assertEqual([r["message"]["content"] for r in
                          read_json_lines(self.transcript(fork_session))
                          if r.get("type") == "user"],
                         ["one", "four"])
        self.assertEqual(self.fork_events()[-1]["from"], rewound)

        # The agent's history lost: rewinding an answered message restarts in a child.
        os.remove(self.transcript(rewound))
        edited = after["messages"][2]
        fallback = self.post(s, admin, "/api/sessions/%s/rewind" % cid,
                             {"messageId": edited["id"], "text": "two again", "clientId": "e-2"})
        self.assertTrue(fallback.get("fallback"), fallback)
        child = fallback["sessionId"]
        self.assertNotEqual(child, cid)
        model.until(lambda m: any(t.startswith("echo: " + RESTART_LEAD)
                                  for t in assistant_texts(m.sessions.get(child, {})))
                    and m.sessions[child].get("status") == "idle", "the restart's answer")
        shown = model.sessions[child]
        self.assertEqual(shown["parentId"], cid)
        self.assertEqual([x.get("text") for x in shown["messages"]][:3],
                         ["one", "echo: one", "two again"])
        self.assertTrue(assistant_texts(shown)[-1].endswith("현재 사용자 메시지:\ntwo again"))
        # The source keeps its messages and its queue waits for the user.
        source = self.record(s, admin, cid)
        self.assertEqual(len(source["messages"]), 4)
        self.assertTrue(source["queuePaused"])

        # Rewinding the first message starts an empty session and takes the earlier rewind
        # record, which hung after a message it removes, along with its work runs.
        first = source["messages"][0]
        self.post(s, admin, "/api/sessions/%s/rewind" % cid,
                  {"messageId": first["id"], "text": "one again", "clientId": "e-3"})
        model.until(lambda m: [x.get("text") for x in m.sessions[cid]["messages"]]
                    == ["one again", "echo: one again"]
                    and m.sessions[cid].get("status") == "idle", "the second rewind")
        twice = self.record(s, admin, cid)
        self.assertEqual(len(twice["rewinds"]), 1)
        outer = twice["rewinds"][0]
        self.assertIsNone(outer["afterMessageId"])
        self.assertEqual([x["text"] for x in outer["messages"]],
                         ["one", "echo: one", "two edited", "echo: two edited"])
        self.assertEqual(outer["rewinds"], [folded])
        self.assertEqual(len(outer["workRuns"]), 2)
        self.assertNotIn("forkFrom", twice)

    def test_sections_follow_on_the_feed(self):
        s = self.start_claude()
        admin = s.pair_admin()
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder)
        feed = s.feed(admin)
        self.addCleanup(feed.close)
        first = feed.document()
        self.assertEqual(first["sections"], [])

        def until_sections(want):
            while True:
                doc = feed.document()
                if doc.get("sections") == want:
                    return

        made = self.post(s, admin, "/api/sections", {"action": "create", "name": "Work"})
        sid = made["id"]
        until_sections([{"id": sid, "name": "Work"}])
        self.post(s, admin, "/api/sections", {"action": "rename", "id": sid, "name": "Jobs"})
        until_sections([{"id": sid, "name": "Jobs"}])
        status, _, refused = s.request("POST", "/api/sections",
                                       {"action": "rename", "id": "nope", "name": "x"},
                                       cookie=admin)
        self.assertEqual((status, refused.get("error")), (400, "섹션을 찾을 수 없습니다."))

        conversation = self.post(s, admin, "/api/sessions",
                                 {"provider": "claude", "cwd": folder}, want=201)
        self.post(s, admin, "/api/sections",
                  {"action": "move", "sessionId": conversation["id"], "sectionId": sid})
        status, _, got = s.request("GET", "/api/sessions/%s" % conversation["id"], cookie=admin)
        self.assertEqual(got.get("sectionId"), sid)
        self.post(s, admin, "/api/sections", {"action": "delete", "id": sid})
        until_sections([])
        status, _, got = s.request("GET", "/api/sessions/%s" % conversation["id"], cookie=admin)
        self.assertNotIn("sectionId", got)

        # The list is kept across a restart of the server.
        self.post(s, admin, "/api/sections", {"action": "create", "name": "Kept"})
        feed.close()
        self.assertEqual(s.shutdown(), 0, s.errors())
        s = self.start_claude()
        feed = s.feed(admin)
        self.assertEqual([x["name"] for x in feed.document()["sections"]], ["Kept"])


if __name__ == "__main__":
    unittest.main()
