"""Shared team records and presence through the whole server: a team made here and another
member on PyNaCl at the fake account server. A summarised work-log entry of the project
reaches the fake as a sealed record that the member opens to exactly the payload keys; the
member's record and presence show in the team log with the board; choosing "none" for the
project deletes the record on the next pass; the fake holds no payload text and no key.
"""

import json
import os
import subprocess

from harness import FAKES, WAIT, wait_for
from test_account import AccountServerTest, sign_in_through_browser
from test_work_log import worklog_document

TEAM_MEMBER = os.path.normpath(os.path.join(FAKES, "team_member.py"))
PAYLOAD_KEYS = ["day", "endedAt", "files", "minutes", "outcomes", "project", "provider",
                "requests", "spans", "startedAt", "summary", "title"]
SUMMARY = "팀에 보이는 요약 PLANTED-SUMMARY-7731"


class TeamLog(AccountServerTest):

    def sign_in(self, s, admin):
        sign_in_through_browser(self, s, admin, self.ca)

    def ask(self, member, line):
        member.stdin.write(line + "\n")
        member.stdin.flush()
        return json.loads(member.stdout.readline())

    def test_records_and_presence_reach_the_other_member_and_back(self):
        s = self.start_claude("worklog", extra_env={
            "BREVANT_COMPANY_URL": self.company, "BREVANT_COMPANY_CA_FILE": self.ca})
        admin = s.pair_admin()
        self.sign_in(s, admin)
        self.post(s, admin, "/api/team", {"action": "create", "name": "우리 팀"})

        def ready():
            _, _, state = s.request("GET", "/api/state", cookie=admin)
            teams = state["team"]["teams"]
            return teams[0] if teams and teams[0]["ready"] else None
        team = wait_for("the new team ready", ready)
        view = self.post(s, admin, "/api/team", {"action": "invite", "teamId": team["id"]})
        member = subprocess.Popen(
            ["/usr/bin/python3", TEAM_MEMBER, "member", "--server", self.company, "--ca", self.ca,
             "--invite=" + view["teams"][0]["invite"]["url"].rsplit("/", 1)[1], "--share"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(member.wait)
        self.addCleanup(member.kill)
        self.addCleanup(member.stdin.close)
        self.addCleanup(member.stdout.close)
        self.assertEqual(json.loads(member.stdout.readline()).get("joined"), team["id"])
        self.post(s, admin, "/api/team", {"action": "sync"})
        key = json.loads(member.stdout.readline())
        self.assertEqual(key.get("team"), team["id"], key)

        # A finished turn in the project becomes a work-log entry; its summary is written.
        feed = s.feed(admin)
        self.addCleanup(feed.close)
        folder = os.path.join(self.workspace, "shared-project")
        os.makedirs(folder)
        made = self.post(s, admin, "/api/sessions", {"provider": "claude", "cwd": folder},
                         want=201)
        self.post(s, admin, "/api/sessions/%s/messages" % made["id"],
                  {"text": "노트를 써 줘", "clientId": "c-1"})
        worklog_document(feed, 3 * WAIT)
        _, _, log = s.request("GET", "/api/worklog", cookie=admin)
        entry = log["entries"][0]
        self.post(s, admin, "/api/worklog/%s" % entry["id"], {"summary": SUMMARY})

        _, _, log = s.request("GET", "/api/worklog", cookie=admin)
        shown = log["entries"][0]
        self.assertEqual(shown["team"], {"id": team["id"], "name": "우리 팀"})
        self.assertIs(shown["teamChoose"], False)
        self.assertIs(shown["teamBefore"], False)
        self.assertEqual(log["teams"], [{"id": team["id"], "name": "우리 팀"}])

        # The member opens our record to exactly the payload keys.
        def ours():
            self.post(s, admin, "/api/team", {"action": "sync"})
            for r in self.ask(member, "read")["records"]:
                if r["author"] == "acct-1" and not r["deleted"]:
                    return r
            return None
        record = wait_for("our record at the fake", ours)
        self.assertEqual(sorted(record["payload"]), PAYLOAD_KEYS, record)
        self.assertEqual(record["payload"]["summary"], SUMMARY)
        self.assertEqual(record["payload"]["project"], "shared-project")

        # The member's record and presence show here, with the board.
        theirs = {"title": "그쪽 일", "summary": "다른 팀원이 한 일",
                  "endedAt": "2026-01-01T00:00:00.000Z"}
        self.assertEqual(self.ask(member, "share e-9 " + json.dumps(theirs))["status"], 200)
        self.assertEqual(self.ask(member, "presence " + json.dumps(
            {"items": [{"state": "working", "private": True, "since": "x"}]}))["status"], 200)
        status, _, got = s.request("GET", "/api/team-log?team=" + team["id"], cookie=admin)
        self.assertEqual(status, 200, got)
        self.assertEqual(got["locked"], 0)
        authors = {e["author"]["id"]: e for e in got["entries"]}
        self.assertEqual(authors["acct-2"]["author"]["name"], "다른 팀원")
        self.assertEqual(authors["acct-2"]["summary"], "다른 팀원이 한 일")
        self.assertTrue(authors["acct-1"]["author"]["me"])
        board = {row["id"]: row for row in got["board"]}
        self.assertEqual(sorted(board), ["acct-1", "acct-2"])
        self.assertTrue(board["acct-1"]["online"], board)
        self.assertTrue(board["acct-2"]["online"], board)
        self.assertEqual(board["acct-2"]["items"][0]["state"], "working")
        # The member reads our presence too.
        documents = self.ask(member, "board")["presence"]
        self.assertTrue(any(d["author"] == "acct-1" and "document" in d for d in documents),
                        documents)

        # "none" for the project: the record goes on the next pass.
        self.post(s, admin, "/api/team-sharing", {"cwd": folder, "team": "none"})

        def deleted():
            self.post(s, admin, "/api/team", {"action": "sync"})
            for r in self.ask(member, "read")["records"]:
                if r["author"] == "acct-1" and r["deleted"]:
                    return r
            return None
        wait_for("the record deleted at the fake", deleted)

        # The fake holds no payload text and no key: not in what it stores, not in any
        # request it received.
        with open(self.account_log, encoding="utf-8") as f:
            requests = f.read()
        self.assertNotIn("PLANTED-SUMMARY", requests)
        self.assertNotIn(key["key"], requests)
        self.assertNotIn("shared-project", requests)
        held = json.dumps(self.ask(member, "dump"), ensure_ascii=False)
        self.assertIn(team["id"], held)
        for text in ("PLANTED-SUMMARY", "shared-project", "다른 팀원이 한 일", key["key"]):
            self.assertNotIn(text, held)
        status, _, error = s.request("POST", "/api/team-sharing", {"cwd": " ", "team": ""},
                                     cookie=admin)
        self.assertEqual(status, 400, error)


if __name__ == "__main__":
    import unittest
    unittest.main()
