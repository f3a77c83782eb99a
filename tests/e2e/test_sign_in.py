"""The agents' sign-ins from the page with the fake agents: the admin device signs Claude in
through the program's own sign-in (address shown, code pasted) and Codex with a device
code, and the state then shows both accounts connected; a cancelled sign-in leaves no
sign-in process behind.
"""

import json
import os
import unittest

from harness import FAKES, ServerTest, read_json_lines, wait_for

FAKE_CODEX = os.path.normpath(os.path.join(FAKES, "fake-codex"))


def gone(pid):
    """Ended: no such process, or one that only waits to be reaped by whoever adopted it."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except (FileNotFoundError, ProcessLookupError):
        return True


class ClaudeSignIn(ServerTest):

    def start_signed_out(self, **env):
        extra = {"FAKE_CLAUDE_AUTH": "signed-out",
                 "FAKE_CLAUDE_AUTH_FILE": os.path.join(self.tmp, "claude-auth")}
        extra.update(env)
        s = self.start_claude(extra_env=extra)
        return s, s.pair_admin()

    def login(self, s, admin, body=None):
        if body is None:
            return s.request("GET", "/api/claude-login", cookie=admin)
        return s.request("POST", "/api/claude-login", body, cookie=admin)

    def address_shown(self, s, admin):
        def shown():
            status, _, view = self.login(s, admin)
            self.assertEqual(status, 200, view)
            return view if view.get("url") else None
        return wait_for("the sign-in address", shown)

    def sign_in_pids(self):
        return [e["pid"] for e in self.claude_log_entries()
                if e.get("event") == "start" and "login" in e.get("args", [])]

    def test_the_admin_signs_claude_in_with_the_pasted_code(self):
        s, admin = self.start_signed_out()
        self.assertEqual(self.login(s, admin)[2], {"status": "idle"})
        status, _, started = self.login(s, admin, {"action": "start"})
        self.assertEqual(status, 200, started)
        self.assertIn(started["status"], ("starting", "waiting"))
        view = self.address_shown(s, admin)
        self.assertEqual(view["id"], started["id"])
        self.assertEqual(view["status"], "waiting")
        self.assertTrue(view["url"].startswith("https://claude.ai/oauth/authorize?"), view)

        status, _, sent = self.login(s, admin, {"action": "code", "id": view["id"],
                                                "code": " CODE-9 "})
        self.assertEqual((status, sent["status"]), (200, "verifying"), sent)
        done = wait_for("the sign-in to end",
                        lambda: (lambda v: v if v["status"] not in
                                 ("starting", "waiting", "verifying") else None)(
                                     self.login(s, admin)[2]))
        self.assertEqual(done["status"], "success", "%s\nserver:\n%s" % (done, s.errors()))
        self.assertNotIn("url", done)
        codes = [e["line"] for e in self.claude_log_entries() if e.get("event") == "login_code"]
        self.assertEqual(codes, ["CODE-9\n"])

        status, _, state = s.request("GET", "/api/state", cookie=admin)
        self.assertEqual(status, 200, state)
        self.assertIs(state["accounts"]["claude"]["connected"], True, state["accounts"])

    def test_a_cancelled_sign_in_leaves_no_process_behind(self):
        s, admin = self.start_signed_out(FAKE_CLAUDE_LOGIN="hang",
                                         FAKE_CLAUDE_LOGIN_GRANDCHILD="group")
        status, _, started = self.login(s, admin, {"action": "start"})
        self.assertEqual(status, 200, started)
        view = self.address_shown(s, admin)
        pids = self.sign_in_pids()
        pids += [e["pid"] for e in self.claude_log_entries() if e.get("event") == "grandchild"]
        self.assertEqual(len(pids), 2, self.claude_log_entries())
        status, _, cancelled = self.login(s, admin, {"action": "cancel", "id": view["id"]})
        self.assertEqual((status, cancelled["status"]), (200, "cancelled"), cancelled)
        for pid in pids:
            wait_for("process %d to end" % pid, lambda: gone(pid))
        status, _, refused = self.login(s, admin, {"action": "cancel", "id": view["id"]})
        self.assertEqual((status, refused),
                         (400, {"error": "로그인 요청이 만료됐습니다. 다시 연결해 주세요."}))


class CodexSignIn(ServerTest):

    def start_codex(self):
        self.codex_log = os.path.join(self.tmp, "fake-codex.log")
        self.trigger = os.path.join(self.tmp, "codex-trigger")
        state = os.path.join(self.tmp, "codex-state.json")
        with open(state, "w") as f:
            json.dump({"account": None}, f)
        s = self.start(extra_env={"BREVANT_CODEX_PATH": FAKE_CODEX,
                                  "FAKE_CODEX_LOG": self.codex_log,
                                  "FAKE_CODEX_STATE": state,
                                  "FAKE_CODEX_LOGIN_TRIGGER": self.trigger})
        return s, s.pair_admin()

    def login(self, s, admin, body=None):
        if body is None:
            return s.request("GET", "/api/codex-login", cookie=admin)
        return s.request("POST", "/api/codex-login", body, cookie=admin)

    def sent(self, method):
        return [e["message"] for e in read_json_lines(self.codex_log)
                if e.get("event") == "in" and e["message"].get("method") == method]

    def test_the_admin_signs_codex_in_with_a_device_code(self):
        s, admin = self.start_codex()
        status, _, view = self.login(s, admin, {"action": "start"})
        self.assertEqual(status, 200, view)
        self.assertEqual(view["status"], "waiting")
        self.assertEqual(view["verificationUrl"], "https://auth.openai.com/codex/device")
        self.assertTrue(view["userCode"])
        self.assertNotIn("loginId", view)
        self.assertEqual(self.login(s, admin)[2], view)

        with open(self.trigger, "w") as f:
            f.write("{}")
        wait_for("the sign-in to succeed",
                 lambda: self.login(s, admin)[2] == {"status": "success"})

        def connected():
            state = s.request("GET", "/api/state", cookie=admin)[2]
            return state["accounts"]["codex"].get("connected") is True
        wait_for("the Codex account to show connected", connected)

    def test_a_cancelled_code_is_withdrawn_at_the_agent_server(self):
        s, admin = self.start_codex()
        status, _, view = self.login(s, admin, {"action": "start"})
        self.assertEqual((status, view["status"]), (200, "waiting"), view)
        status, _, cancelled = self.login(s, admin, {"action": "cancel"})
        self.assertEqual((status, cancelled), (200, {"status": "idle"}))
        cancels = self.sent("account/login/cancel")
        self.assertEqual(len(cancels), 1, read_json_lines(self.codex_log))
        self.assertTrue(cancels[0]["params"]["loginId"].startswith("login-"))


if __name__ == "__main__":
    unittest.main()
