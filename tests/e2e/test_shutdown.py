"""Stopping the server while agents work: a Claude turn and a Codex turn are held running,
with the work log keeping entries and the product account signed in with a team, and the
server is told to stop in each of its three ways in turn. Every stop ends with exit code 0
and no report of the sanitizers on standard error: nothing that the agents' ends set off
may run against a part of the server that is already gone, and nothing may hold the exit
up. The Claude agent leaves behind a child in a session of its own that keeps the agent's
output open past the kill and writes the turn's last lines only once running.json is gone,
so the end of that run is always handled while the server is being torn down. The stop is
repeated (BREVANT_SHUTDOWN_ROUNDS raises the count by hand).
"""

import os
import signal

from harness import FAKES, wait_for
from test_account import AccountServerTest, sign_in_through_browser

FAKE_CODEX = os.path.normpath(os.path.join(FAKES, "fake-codex"))
ROUNDS = int(os.environ.get("BREVANT_SHUTDOWN_ROUNDS", "30"))
# What the sanitizers write when they find a fault.
REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:")


class Shutdown(AccountServerTest):

    def setUp(self):
        super().setUp()
        self.claude_log = os.path.join(self.tmp, "fake-claude.log")
        self.addCleanup(self.stop_outliving_children)
        self.folder = os.path.join(self.workspace, "project")
        os.makedirs(self.folder)

    def outliving_children(self):
        """The children the fake Claude agent left behind that are still running (a child
        that ended but is not reaped yet counts as ended)."""
        if not os.path.exists(self.claude_log):
            return []
        left = []
        for entry in self.claude_log_entries():
            if entry.get("event") != "grandchild":
                continue
            try:
                with open("/proc/%d/stat" % entry["pid"], encoding="utf-8") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open("/proc/%d/cmdline" % entry["pid"], "rb") as f:
                    ours = self.data_dir.encode() in f.read()
            except (FileNotFoundError, ProcessLookupError):
                continue
            if ours and state != "Z":
                left.append(entry["pid"])
        return left

    def stop_outliving_children(self):
        for pid in self.outliving_children():
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def start_server(self):
        """A server whose agents are the fakes: Claude holds its first turn after a few
        streamed words and leaves the turn's end to a child that outlives it until the
        server's record is gone, Codex holds a turn marked [[hold]] until it is
        interrupted."""
        return self.start_claude("outlived-turn", extra_env={
            "FAKE_CLAUDE_OUTLIVE_FILE": os.path.join(self.data_dir, "running.json"),
            "BREVANT_CODEX_PATH": FAKE_CODEX,
            "FAKE_CODEX_LOG": os.path.join(self.tmp, "fake-codex.log"),
            "BREVANT_COMPANY_URL": self.company,
            "BREVANT_COMPANY_CA_FILE": self.ca,
        })

    def post(self, s, cookie, path, body, want=200):
        status, _, reply = s.request("POST", path, body, cookie=cookie)
        self.assertEqual(status, want, "POST %s: %s\nserver:\n%s" % (path, reply, s.errors()))
        return reply

    def sign_in_with_a_team(self, s, admin):
        """Signs the product account in at the fake account server and makes a team, so
        that the team sync runs and a save of the work log arms the team share."""
        sign_in_through_browser(self, s, admin, self.ca)
        self.post(s, admin, "/api/team", {"action": "create", "name": "shutdown"})

        def ready():
            _, _, state = s.request("GET", "/api/state", cookie=admin)
            teams = state["team"]["teams"]
            return teams and teams[0]["ready"]
        wait_for("the new team ready", ready)

    def hold_both_turns(self, s, admin, round_no):
        """New Claude and Codex conversations, each with a turn running; returns when the
        feed shows both at work (the Claude one with its first words streamed)."""
        model = s.model(admin)
        self.addCleanup(model.close)
        ids = {}
        for provider, text in (("claude", "round %d" % round_no),
                               ("codex", "[[hold]] round %d" % round_no)):
            made = self.post(s, admin, "/api/sessions",
                             {"provider": provider, "cwd": self.folder}, want=201)
            ids[provider] = made["id"]
            self.post(s, admin, "/api/sessions/%s/messages" % made["id"],
                      {"text": text, "clientId": "c-%s-%d" % (provider, round_no)})

        def working(m):
            claude = m.sessions.get(ids["claude"], {})
            codex = m.sessions.get(ids["codex"], {})
            streamed = any(msg.get("role") == "assistant" and "working on:" in msg.get("text", "")
                           for msg in claude.get("messages", []))
            return (claude.get("status") == "running" and streamed
                    and codex.get("status") == "running")
        model.until(working, "both turns running")

    def stop(self, s, way):
        """Asks the server to stop in the given way; its exit code."""
        if way == "line":
            s.say("shutdown")
        elif way == "file":
            with open(s.file("stop-request.json"), "w") as f:
                f.write("{}")
        else:
            s.proc.send_signal(way)
        return s.wait()

    def test_stopping_during_running_turns_exits_cleanly_every_time(self):
        ways = ["line", signal.SIGTERM, "file", signal.SIGINT]
        for round_no in range(ROUNDS):
            way = ways[round_no % len(ways)]
            with self.subTest(round=round_no, way=str(way)):
                s = self.start_server()
                admin = s.pair_admin()
                if round_no == 0:
                    self.sign_in_with_a_team(s, admin)
                self.hold_both_turns(s, admin, round_no)
                code = self.stop(s, way)
                errors = s.errors()
                found = [r for r in REPORTS if r in errors]
                self.assertEqual((code, found), (0, []), errors)
                self.assertFalse(os.path.exists(s.file("running.json")))
                # The agent's child saw the record go and ended: the next server's record
                # does not hold it.
                wait_for("the agent's child ended", lambda: not self.outliving_children())


if __name__ == "__main__":
    import unittest
    unittest.main()
