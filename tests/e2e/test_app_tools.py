"""The system's own agent tools through the HTTP API with the fake Claude agent: the agent's
offer of a sub-conversation appears on the state feed, the user starts it, and the child's
agent reports back with its tool, which reaches the parent as a message with its origin.
"""

import os
import unittest

from harness import ServerTest, assistant_texts

REPORT = "하위 대화 「Side fix」에서 보낸 결과입니다.\n\nFixed the side thing"


class AppTools(ServerTest):

    def test_an_agents_offer_starts_a_child_that_reports_with_its_tool(self):
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder)
        s = self.start_claude("offer-and-report")
        admin = s.pair_admin()
        model = s.model(admin)
        self.addCleanup(model.close)
        made = self.post(s, admin, "/api/sessions", {"provider": "claude", "cwd": folder,
                                                      "title": "Parent"}, want=201)
        pid = made["id"]
        self.post(s, admin, "/api/sessions/%s/messages" % pid,
                  {"text": "split this [[turn:offer]]", "clientId": "c-1"})
        model.until(lambda m: [o.get("status") for o in
                               m.sessions.get(pid, {}).get("subtaskOffers", [])] == ["open"]
                    and m.sessions[pid].get("status") == "idle", "the agent's offer on the feed")
        offer = model.sessions[pid]["subtaskOffers"][0]
        self.assertEqual((offer["title"], offer["reason"]), ("Side fix", "It is separate."))

        started = self.post(s, admin, "/api/sessions/%s/subtask" % pid, {"offerId": offer["id"]})
        cid = started["sessionId"]

        def reported(m):
            return any(msg.get("text") == REPORT and msg.get("role") == "user"
                       for msg in m.sessions.get(pid, {}).get("messages", []))
        model.until(reported, "the child's report in the parent")
        message = next(msg for msg in model.sessions[pid]["messages"]
                       if msg.get("text") == REPORT)
        self.assertEqual(message["from"], {"sessionId": cid, "title": "Side fix"})
        self.assertEqual(model.sessions[pid]["subtaskOffers"][0]["status"], "reported")
        # The child's agent answers once its tool call is answered, which may come after
        # the report reached the parent.
        model.until(lambda m: "reported" in assistant_texts(m.sessions.get(cid, {})),
                    "the child's answer after its report")
        model.until(lambda m: "echo: " + REPORT in assistant_texts(m.sessions.get(pid, {})),
                    "the parent's agent taking the report up")


if __name__ == "__main__":
    unittest.main()
