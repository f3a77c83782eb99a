"""Child conversations and plan cards through the HTTP API with the fake Claude agent: an
open offer of the parent shown on the feed and started into a child that runs its prompt,
the child's report arriving in the parent as a message with its origin, a child opened
directly, and a plan card started here or in a child whose agent forks the parent's
session.
"""

import json
import os
import unittest

from harness import ServerTest, assistant_texts, read_json

REPORT_LEAD = "하위 대화 「"
EXECUTION_LEAD = "사용자가 아래 계획을 검토하고 실행 시작을 선택했습니다."


class Subtasks(ServerTest):

    def parent_with_answer(self, s, admin, model, folder):
        """A Claude conversation in the folder whose agent answered one message."""
        made = self.post(s, admin, "/api/sessions", {"provider": "claude", "cwd": folder,
                                                      "title": "Parent"}, want=201)
        pid = made["id"]
        self.post(s, admin, "/api/sessions/%s/messages" % pid,
                  {"text": "hello", "clientId": "c-1"})
        model.until(lambda m: "echo: hello" in assistant_texts(m.sessions.get(pid, {}))
                    and m.sessions[pid].get("status") == "idle", "the parent's answer")
        return pid

    def test_an_offer_starts_a_child_whose_report_reaches_the_parent(self):
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder)
        s = self.start_claude()
        admin = s.pair_admin()
        model = s.model(admin)
        pid = self.parent_with_answer(s, admin, model, folder)
        model.close()
        self.assertEqual(s.shutdown(), 0, s.errors())

        # The agent's offer, as its tool stores it, in the saved state.
        state_path = s.file("state.json")
        state = read_json(state_path)
        parent = next(c for c in state["sessions"] if c["id"] == pid)
        parent["subtaskOffers"] = [{
            "id": "5f0c2b7e-0000-4000-8000-000000000001", "title": "Side fix",
            "prompt": "Fix the side thing", "reason": "It is separate.", "status": "open",
            "at": "2026-01-01T00:00:00.000Z", "permission": "full"}]
        with open(state_path, "w", encoding="utf-8") as f:
            json.dump(state, f, ensure_ascii=False)

        s = self.start_claude()
        model = s.model(admin)
        self.addCleanup(model.close)
        model.until(lambda m: [o.get("status") for o in
                               m.sessions.get(pid, {}).get("subtaskOffers", [])] == ["open"],
                    "the open offer on the feed")
        preview = self.post(s, admin, "/api/sessions/%s/subtask" % pid,
                            {"action": "preview", "provider": "claude"})
        self.assertEqual(set(preview), {"model", "effort", "permission"})

        started = self.post(s, admin, "/api/sessions/%s/subtask" % pid,
                            {"offerId": "5f0c2b7e-0000-4000-8000-000000000001"})
        cid = started["sessionId"]
        model.until(lambda m: "echo: Fix the side thing" in assistant_texts(
            m.sessions.get(cid, {})) and m.sessions[cid].get("status") == "idle",
            "the child's answer to the offer's prompt")
        child = model.sessions[cid]
        self.assertEqual(child["parentId"], pid)
        self.assertEqual(child["title"], "Side fix")
        self.assertEqual(child["cwd"], os.path.realpath(folder))
        self.assertEqual(model.sessions[pid]["subtaskOffers"][0]["childId"], cid)
        again = s.request("POST", "/api/sessions/%s/subtask" % pid,
                          {"offerId": "5f0c2b7e-0000-4000-8000-000000000001"}, cookie=admin)
        self.assertEqual(again[0], 400, again)

        self.post(s, admin, "/api/sessions/%s/report" % cid, {})
        report = REPORT_LEAD + "Side fix」에서 보낸 결과입니다.\n\necho: Fix the side thing"

        def reported(m):
            return any(msg.get("text") == report and msg.get("role") == "user"
                       for msg in m.sessions.get(pid, {}).get("messages", []))
        model.until(reported, "the report in the parent")
        message = next(msg for msg in model.sessions[pid]["messages"]
                       if msg.get("text") == report)
        self.assertEqual(message["from"], {"sessionId": cid, "title": "Side fix"})
        self.assertTrue(message["clientId"].startswith("report:"))
        self.assertEqual(model.sessions[pid]["subtaskOffers"][0]["status"], "reported")
        model.until(lambda m: "echo: " + report in assistant_texts(m.sessions.get(pid, {})),
                    "the parent's agent taking the report up")

    def test_a_child_opened_directly(self):
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder)
        s = self.start_claude()
        admin = s.pair_admin()
        made = self.post(s, admin, "/api/sessions", {"provider": "claude", "cwd": folder,
                                                      "title": "Parent"}, want=201)
        child = self.post(s, admin, "/api/sessions",
                          {"provider": "claude", "parentId": made["id"],
                           "permission": "bypassPermissions"}, want=201)
        self.assertEqual(child["parentId"], made["id"])
        self.assertEqual(child["title"], "Parent · 하위 작업")
        self.assertEqual(child["settings"]["permission"], "bypassPermissions")
        missing = s.request("POST", "/api/sessions",
                            {"provider": "claude", "parentId": "nope"}, cookie=admin)
        self.assertEqual(missing[0], 404, missing)
        none = s.request("POST", "/api/sessions/%s/report" % child["id"], {}, cookie=admin)
        self.assertEqual((none[0], none[2]["error"] if isinstance(none[2], dict) else none[2]),
                         (400, "상위 대화로 보낼 답이 아직 없습니다."))

    def plan_card(self, s, admin, model, folder):
        """A Claude conversation whose agent asked to leave plan mode with a plan."""
        made = self.post(s, admin, "/api/sessions", {"provider": "claude", "cwd": folder,
                                                      "title": "Planner"}, want=201)
        pid = made["id"]
        self.post(s, admin, "/api/sessions/%s/messages" % pid,
                  {"text": "make a plan", "clientId": "c-1"})
        model.until(lambda m: (m.sessions.get(pid, {}).get("plan") or {}).get("status")
                    == "ready", "the plan card")
        return pid, model.sessions[pid]["plan"]["id"]

    def test_a_plan_started_here(self):
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder)
        s = self.start_claude("plan-start")
        admin = s.pair_admin()
        model = s.model(admin)
        self.addCleanup(model.close)
        pid, plan_id = self.plan_card(s, admin, model, folder)
        reply = self.post(s, admin, "/api/sessions/%s/plan/start" % pid,
                          {"planId": plan_id, "target": "here", "permission": "acceptEdits"})
        self.assertEqual(reply, {"sessionId": pid})
        model.until(lambda m: "executing the plan" in assistant_texts(m.sessions.get(pid, {})),
                    "the agent running the plan")
        session = model.sessions[pid]
        self.assertEqual(session["plan"]["status"], "started")
        self.assertEqual(session["settings"]["permission"], "acceptEdits")
        prompts = [text for text, _ in self.claude_user_messages()]
        self.assertTrue(prompts[-1].startswith(EXECUTION_LEAD), prompts)
        self.assertIn("1. Read the code", prompts[-1])

    def test_a_plan_started_in_a_child_forks_the_parents_session(self):
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder)
        s = self.start_claude("plan-start")
        admin = s.pair_admin()
        model = s.model(admin)
        self.addCleanup(model.close)
        pid, plan_id = self.plan_card(s, admin, model, folder)
        parent_session = model.sessions[pid]["providerId"]
        reply = self.post(s, admin, "/api/sessions/%s/plan/start" % pid,
                          {"planId": plan_id, "target": "child", "permission": "manual"})
        cid = reply["sessionId"]
        self.assertNotEqual(cid, pid)
        model.until(lambda m: "executing the plan" in assistant_texts(m.sessions.get(cid, {})),
                    "the child running the plan")
        self.assertEqual(model.sessions[cid]["parentId"], pid)
        self.assertEqual(model.sessions[pid]["plan"]["targetId"], cid)
        last_run = self.claude_agent_runs()[-1]
        self.assertIn("--fork-session", last_run)
        self.assertEqual(last_run[last_run.index("--resume") + 1], parent_session)

        # A plan card sent back leaves its conversation in plan mode.
        pid2, plan2 = self.plan_card(s, admin, model, folder)
        reply = self.post(s, admin, "/api/sessions/%s/plan/revise" % pid2, {"planId": plan2})
        self.assertEqual(reply, {"sessionId": pid2})
        model.until(lambda m: m.sessions[pid2]["plan"]["status"] == "dismissed"
                    and m.sessions[pid2]["settings"]["permission"] == "plan",
                    "the revised plan")


if __name__ == "__main__":
    unittest.main()
