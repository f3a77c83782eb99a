"""The agents' tools through the HTTP API with the fake agents: a Claude conversation's
background task (on the state feed, its output tail read, its stop reaching the agent), its
connectors (listed by the running agent, one switched off reaching it as a deny rule), the
skills of a folder for both agents and both agents' usage meters.
"""

import json
import os
import time
import unittest

from harness import FAKES, WAIT, ServerTest

FAKE_CODEX = os.path.normpath(os.path.join(FAKES, "fake-codex"))


class AgentTools(ServerTest):

    def start_agents(self):
        """A server with both fake agents; its temporary folder is the test's own, so the
        Claude agent's output folder lies in it."""
        self.tmpdir = os.path.join(self.tmp, "tmp")
        self.outputs = os.path.join(self.tmpdir, "claude", "tasks")
        os.makedirs(self.outputs)
        state = os.path.join(self.tmp, "codex-state.json")
        with open(state, "w", encoding="utf-8") as f:
            json.dump({
                "skills": {"data": [{"cwd": self.workspace, "errors": [], "skills": [
                    {"name": "review", "description": "Review changes",
                     "path": "/skills/review/SKILL.md", "scope": "user"}]}]},
                "rateLimits": {"rateLimits": {"limitId": "codex", "primary": {
                    "windowDurationMins": 300, "usedPercent": 37.25, "resetsAt": 1700000000}}},
            }, f)
        return self.start_claude("background-task", extra_env={
            "TMPDIR": self.tmpdir,
            "BREVANT_CODEX_PATH": FAKE_CODEX,
            "FAKE_CODEX_STATE": state,
            "FAKE_CODEX_LOG": os.path.join(self.tmp, "fake-codex.log"),
        })

    def get(self, s, cookie, path):
        status, _, reply = s.request("GET", path, cookie=cookie)
        self.assertEqual(status, 200, "GET %s: %s\nserver:\n%s" % (path, reply, s.errors()))
        return reply

    def control_requests(self, subtype):
        """The control requests of that subtype the Claude agent read, in order."""
        out = []
        for line in self.claude_inputs():
            request = line.get("request")
            if isinstance(request, dict) and request.get("subtype") == subtype:
                out.append(request)
        return out

    def test_a_claude_turn_with_a_background_task(self):
        s = self.start_agents()
        admin = s.pair_admin()
        model = s.model(admin)
        self.addCleanup(model.close)
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder)
        status, _, made = s.request("POST", "/api/sessions",
                                    {"provider": "claude", "cwd": folder}, cookie=admin)
        self.assertEqual(status, 201, made)
        cid = made["id"]

        # The agent writes its command's output where its tool output says.
        output = os.path.join(self.outputs, "bg-1.output")
        with open(output, "w", encoding="utf-8") as f:
            f.write("compiling\n" * 700 + "done\n")
        status, _, reply = s.request("POST", "/api/sessions/%s/messages" % cid,
                                     {"text": output, "clientId": "c-1"}, cookie=admin)
        self.assertEqual((status, reply), (200, {"ok": True}), s.errors())
        model.until(lambda m: m.sessions.get(cid, {}).get("status") == "idle"
                    and any(t.get("id") == "bg-1" and t.get("state") == "running"
                            for t in m.sessions.get(cid, {}).get("backgroundTasks", [])),
                    "the running background task on the feed")
        task = model.sessions[cid]["backgroundTasks"][0]
        self.assertEqual((task["title"], task["toolUseId"]), ("long build", "toolu_bg"))

        tails = self.get(s, admin, "/api/sessions/%s/background-tasks?items=toolu_bg,other" % cid)
        self.assertEqual(len(tails["tasks"]), 1, tails)
        tail = tails["tasks"][0]
        self.assertEqual((tail["itemId"], tail["size"]), ("toolu_bg", 7005))
        self.assertTrue(tail["output"].startswith("compiling\n"), tail["output"][:40])
        self.assertTrue(tail["output"].endswith("compiling\ndone\n"))
        self.assertLessEqual(len(tail["output"]), 6000)

        status, _, reply = s.request("POST", "/api/sessions/%s/background-tasks" % cid,
                                     {"action": "stop", "processId": "bg-1"}, cookie=admin)
        self.assertEqual((status, reply), (200, {"ok": True}), s.errors())
        # The stop is answered once it is queued for the agent, which reads it soon after.
        until = time.monotonic() + WAIT
        while not self.control_requests("stop_task") and time.monotonic() < until:
            time.sleep(0.01)
        self.assertEqual(self.control_requests("stop_task"),
                         [{"subtype": "stop_task", "task_id": "bg-1"}])

        # The running agent lists its servers; one switched off reaches it as a deny rule.
        listed = self.get(s, admin, "/api/sessions/%s/connectors" % cid)
        self.assertEqual(listed, {"connectors": [
            {"name": "github", "status": "connected", "on": True}]})
        status, _, reply = s.request("POST", "/api/sessions/%s/connectors" % cid,
                                     {"name": "github", "on": False}, cookie=admin)
        self.assertEqual((status, reply), (200, {"ok": True}), s.errors())
        self.assertEqual(self.control_requests("apply_flag_settings")[-1],
                         {"subtype": "apply_flag_settings",
                          "settings": {"permissions": {"deny": ["mcp__github"]}}})
        model.until(lambda m: m.sessions[cid].get("connectorsOff") == ["github"],
                    "the switched-off connector on the feed")

    def test_skills_and_usage_of_both_agents(self):
        s = self.start_agents()
        admin = s.pair_admin()
        claude = self.get(s, admin, "/api/skills?provider=claude&cwd=" + self.workspace)
        self.assertEqual([(x["invocation"], x["source"]) for x in claude["skills"]],
                         [("/compact", "system"), ("/review", "project")])
        codex = self.get(s, admin, "/api/skills?provider=codex&cwd=" + self.workspace)
        self.assertEqual([(x["invocation"], x["source"]) for x in codex["skills"]],
                         [("$review", "user")])

        usage = self.get(s, admin, "/api/usage/claude")
        self.assertEqual(usage["provider"], "claude")
        self.assertEqual([w["label"] for w in usage["buckets"][0]["windows"]], ["5시간", "주간"])
        usage = self.get(s, admin, "/api/usage/codex")
        self.assertEqual(usage["buckets"], [{"id": "codex", "label": "Codex", "windows": [
            {"id": "primary", "label": "5시간", "remainingPercent": 62.8,
             "resetsAt": "2023-11-14T22:13:20.000Z"}]}])


if __name__ == "__main__":
    unittest.main()
