"""Compare with both fake agents signed in, as a user does it: one request handed to Claude
and to Codex at once. A build compare runs each agent in its own work copy of a git
repository, asks for the AI verdict and merges the chosen copy back; a plan compare keeps
the chosen side and stops and removes the other.

The two answers and the verdict of the build compare are kept as an artifact beside the
server program (e2e-artifacts/compare.json in the build folder).
"""

import json
import os
import subprocess
import unittest

from harness import FAKES, SERVER, ServerTest, assistant_texts, read_json_lines, wait_for

FAKE_CODEX = os.path.normpath(os.path.join(FAKES, "fake-codex"))
VERDICT = {"pick": "claude", "reason": "Claude만 요청대로 인사말 파일을 만들고 빌드를 확인했습니다."}


def git(folder, *args):
    return subprocess.run(
        ["git", "-c", "user.name=Test", "-c", "user.email=test@example.com",
         "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main"] + list(args),
        cwd=folder, check=True, capture_output=True, text=True).stdout


class Compare(ServerTest):

    def start_agents(self):
        self.codex_log = os.path.join(self.tmp, "fake-codex.log")
        return self.start_claude("compare", extra_env={
            "BREVANT_CODEX_PATH": FAKE_CODEX,
            "FAKE_CODEX_LOG": self.codex_log,
            # The judge's one-shot question.
            "FAKE_CLAUDE_PRINT": json.dumps([{"when": "You compare two AI coding results",
                                              "answer": json.dumps(VERDICT, ensure_ascii=False)}]),
        })

    def signed_in(self, s, cookie):
        def both():
            status, _, state = s.request("GET", "/api/state", cookie=cookie)
            accounts = state.get("accounts", {}) if status == 200 else {}
            return all(accounts.get(p, {}).get("connected") is True for p in ("claude", "codex"))
        wait_for("both agents signed in", both)

    def repository(self):
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder)
        with open(os.path.join(folder, "README.md"), "w", encoding="utf-8") as f:
            f.write("# project\n")
        git(folder, "init", "-q")
        git(folder, "add", "-A")
        git(folder, "commit", "-q", "-m", "start")
        return folder

    def compare(self, s, cookie, cid, action=None, want=200):
        body = {} if action is None else {"action": action}
        return self.post(s, cookie, "/api/sessions/%s/compare" % cid, body, want=want)

    def test_a_build_compare_judged_and_picked(self):
        s = self.start_agents()
        admin = s.pair_admin()
        model = s.model(admin)
        self.addCleanup(model.close)
        self.signed_in(s, admin)
        folder = self.repository()

        request = "Add a greeting\n[[turn:write]] [[fileChange:codex.txt]]"
        made = self.post(s, admin, "/api/compare",
                         {"text": request, "mode": "build", "cwd": folder}, want=201)
        claude_id, codex_id = made["ids"]

        # Both conversations stream their own answers, each in its own copy.
        def finished(m):
            c, x = m.sessions.get(claude_id, {}), m.sessions.get(codex_id, {})
            return (c.get("status") == "idle" and x.get("status") == "idle"
                    and "Claude wrote claude.txt; the build passes." in assistant_texts(c)
                    and any(t.startswith("echo: " + request) for t in assistant_texts(x)))
        model.until(finished, "both answers on the feed")
        self.assertEqual(model.sessions[claude_id]["title"], "Add a greeting \u00b7 Claude")
        self.assertEqual(model.sessions[codex_id]["title"], "Add a greeting \u00b7 Codex")
        claude = self.record(s, admin, claude_id)
        codex = self.record(s, admin, codex_id)
        claude_copy, codex_copy = claude["worktree"]["path"], codex["worktree"]["path"]
        self.assertNotEqual(claude_copy, codex_copy)
        self.assertTrue(os.path.isfile(os.path.join(claude_copy, "claude.txt")))
        self.assertTrue(os.path.isfile(os.path.join(codex_copy, "codex.txt")))
        self.assertFalse(os.path.exists(os.path.join(claude_copy, "codex.txt")))
        for name in ("claude.txt", "codex.txt"):
            self.assertFalse(os.path.exists(os.path.join(folder, name)))
        self.assertEqual(claude["compare"]["mode"], "build")
        self.assertEqual(claude["compare"]["with"], codex_id)

        # The verdict: a pick, its reason and both sides' counts, stored on both sides.
        verdict = self.compare(s, admin, codex_id, "judge")
        self.assertEqual(verdict["pick"], "claude")
        self.assertEqual(verdict["reason"], VERDICT["reason"])
        self.assertEqual(verdict["sides"], {"claude": {"files": 1, "added": 1, "removed": 0},
                                            "codex": {"files": 1, "added": 1, "removed": 0}})
        for cid in (claude_id, codex_id):
            self.assertEqual(self.record(s, admin, cid)["compare"]["verdict"], verdict)
        prompts = [e["text"] for e in self.claude_log_entries()
                   if e.get("event") == "stdin" and "<요청>" in e.get("text", "")]
        self.assertEqual(len(prompts), 1)
        self.assertIn("<요청>\nAdd a greeting\n[[turn:write]] [[fileChange:codex.txt]]\n</요청>",
                      prompts[0])
        self.assertIn("+from claude", prompts[0])
        self.assertIn("+from codex", prompts[0])
        self.keep_artifact(model, claude_id, codex_id, verdict)

        # The pick merges Claude's copy into the folder; Codex's side goes.
        picked = self.compare(s, admin, claude_id, "pick")
        self.assertEqual(picked, {"files": ["claude.txt"]})
        with open(os.path.join(folder, "claude.txt"), encoding="utf-8") as f:
            self.assertEqual(f.read(), "from claude\n")
        self.assertFalse(os.path.exists(os.path.join(folder, "codex.txt")))
        model.until(lambda m: codex_id not in m.sessions
                    and m.sessions[claude_id].get("title") == "Add a greeting",
                    "the other side gone and the chosen title without its label")
        wait_for("the other copy removed", lambda: not os.path.exists(codex_copy))
        self.assertNotIn("compare", self.record(s, admin, claude_id))
        status, _, _ = s.request("GET", "/api/sessions/%s" % codex_id, cookie=admin)
        self.assertEqual(status, 404)

    def test_choosing_a_plan_stops_and_removes_the_other_side(self):
        s = self.start_agents()
        admin = s.pair_admin()
        model = s.model(admin)
        self.addCleanup(model.close)
        self.signed_in(s, admin)

        # Claude answers; Codex keeps planning until it is stopped.
        request = "Plan the greeting\n[[hold]]"
        made = self.post(s, admin, "/api/compare",
                         {"text": request, "cwd": self.workspace}, want=201)
        claude_id, codex_id = made["ids"]
        model.until(lambda m: m.sessions.get(claude_id, {}).get("status") == "idle"
                    and assistant_texts(m.sessions[claude_id])
                    and m.sessions.get(codex_id, {}).get("status") == "running",
                    "Claude done while Codex still plans")
        self.assertEqual(self.record(s, admin, codex_id)["compare"]["mode"], "plan")

        self.assertEqual(self.compare(s, admin, claude_id), {"ok": True})
        # The other side may leave the feed a publication before the chosen title drops
        # its label (saving the removal lets go of the lock), so both are waited for.
        model.until(lambda m: codex_id not in m.sessions
                    and m.sessions[claude_id].get("title") == "Plan the greeting",
                    "the other side gone and the chosen title without its label")
        self.assertNotIn("compare", self.record(s, admin, claude_id))
        interrupts = [e for e in read_json_lines(self.codex_log)
                      if e.get("event") == "in"
                      and e["message"].get("method") == "turn/interrupt"]
        self.assertEqual(len(interrupts), 1)

    def keep_artifact(self, model, claude_id, codex_id, verdict):
        folder = os.path.join(os.path.dirname(os.path.abspath(SERVER)), "e2e-artifacts")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "compare.json"), "w", encoding="utf-8") as f:
            json.dump({"answers": {"claude": assistant_texts(model.sessions[claude_id]),
                                   "codex": assistant_texts(model.sessions[codex_id])},
                       "verdict": verdict}, f, ensure_ascii=False, indent=1)


if __name__ == "__main__":
    unittest.main()
