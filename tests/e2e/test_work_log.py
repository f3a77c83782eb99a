"""The work log through the whole server: a finished turn of the fake Claude agent becomes an
entry in records.jsonl and a day report, the page lists and edits it, a rewrite asks the
fake Claude program for a summary (masked when stored, the prompt free of the
conversation's secrets), the admin device opens the folder, and a restart lists the same
entries."""

import json
import os
import socket
import stat
import time
import unittest

from harness import WAIT, ServerTest, mode, read_json_lines, wait_for

PLANTED = "sk-ant-api03-PLANTEDKEY0123456789abcd"
SUMMARY = "노트 파일을 새로 만들었습니다. 키 " + PLANTED
# Secrets the user and the agent put into the conversation.
SECRETS = ["hunter2", "s3cretpw", "ANSWERSECRET0123456789"]
MESSAGE = "노트를 써 줘. DB_PASSWORD=hunter2 postgres://admin:s3cretpw@db/x"


def worklog_document(feed, deadline):
    """Reads feed documents until a "worklog" one arrives."""
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        feed.sock.settimeout(max(0.1, end - time.monotonic()))
        try:
            doc = feed.document()
        except socket.timeout:
            continue
        finally:
            feed.sock.settimeout(WAIT)
        if doc.get("type") == "worklog":
            return doc
    raise AssertionError("no worklog document on the feed")


class WorkLog(ServerTest):

    def start_logged(self):
        """A server with the fake Claude agent writing a file, its one-shot answer the
        planted summary, and a fake file manager on the PATH that logs its calls."""
        tools = os.path.join(self.tmp, "bin")
        os.makedirs(tools, exist_ok=True)
        self.opened = os.path.join(self.tmp, "opened.log")
        gdbus = os.path.join(tools, "gdbus")
        with open(gdbus, "w") as f:
            f.write("#!/bin/sh\nprintf '%%s\\n' \"$*\" >> '%s'\n" % self.opened)
        os.chmod(gdbus, stat.S_IRWXU)
        return self.start_claude("worklog", extra_env={
            "FAKE_CLAUDE_PRINT": json.dumps({"answer": SUMMARY}),
            "PATH": tools + os.pathsep + os.environ.get("PATH", ""),
        })

    def entries(self, s, cookie):
        status, _, log = s.request("GET", "/api/worklog", cookie=cookie)
        self.assertEqual(status, 200, log)
        return log

    def test_a_finished_turn_is_logged_summarised_edited_and_kept(self):
        s = self.start_logged()
        admin = s.pair_admin()
        phone = s.pair_phone(admin)
        feed = s.feed(admin)
        self.addCleanup(feed.close)
        self.assertEqual(feed.document()["type"], "state")

        folder = os.path.join(self.workspace, "notes")
        os.makedirs(folder)
        made = self.post(s, admin, "/api/sessions", {"provider": "claude", "cwd": folder},
                         want=201)
        cid = made["id"]
        self.post(s, admin, "/api/sessions/%s/messages" % cid,
                  {"text": MESSAGE, "clientId": "c-1"})
        worklog_document(feed, 3 * WAIT)

        log = self.entries(s, phone)
        self.assertEqual(log["teams"], [])
        work_folder = os.path.join(self.data_dir, "작업기록")
        self.assertEqual(log["folder"], work_folder)
        self.assertEqual(len(log["entries"]), 1, log)
        entry = log["entries"][0]
        self.assertEqual((entry["sessionId"], entry["runs"], entry["files"], entry["project"],
                          entry["requests"], entry["summary"], entry["shared"]),
                         (cid, 1, ["notes.txt"], "notes", 1, "", False))
        day = entry["day"]
        records = os.path.join(work_folder, "records.jsonl")
        report = os.path.join(work_folder, day + ".md")
        wait_for("the files written", lambda: os.path.exists(records) and os.path.exists(report))
        self.assertEqual((mode(records), mode(report), mode(work_folder)), (0o600, 0o600, 0o700))
        for path in (records, report):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for secret in SECRETS:
                self.assertNotIn(secret, text, path)

        # A rewrite brings the fake's summary at once, its planted key masked.
        eid = entry["id"]
        path = "/api/worklog/" + eid
        self.post(s, phone, path, {"action": "rewrite"})
        summarised = wait_for("the summary", lambda: [
            e for e in self.entries(s, phone)["entries"] if e.get("summary")])[0]
        self.assertEqual(summarised["summary"], "노트 파일을 새로 만들었습니다. 키 [가림]")
        self.assertIsNone(summarised["summaryError"])
        # The summary's run is the one in the work-log folder (a suggested next message is
        # asked in the quick folder).
        prints = [e for e in self.claude_log_entries()
                  if e.get("event") == "start" and e.get("mode") == "print"
                  and e.get("cwd") == work_folder]
        self.assertEqual(len(prints), 1)
        args = prints[0]["args"]
        self.assertEqual(args[args.index("--model") + 1], "haiku")
        self.assertEqual(prints[0]["cwd"], work_folder)
        prompts = [e["text"] for e in self.claude_log_entries()
                   if e.get("event") == "stdin" and e.get("pid") == prints[0]["pid"]]
        self.assertEqual(len(prompts), 1)
        self.assertIn("<고친 파일>notes.txt</고친 파일>", prompts[0])
        for secret in SECRETS:
            self.assertNotIn(secret, prompts[0])

        # The page's edit and team-share actions, and their refusals.
        edited = self.post(s, phone, path, {"summary": "직접 쓴 요약"})
        self.assertEqual((edited["summary"], edited["summaryEdited"]), ("직접 쓴 요약", True))
        self.post(s, phone, path, {"summary": "  "}, want=400)
        missing = self.post(s, phone, "/api/worklog/nope", {"summary": "요약"}, want=404)
        self.assertEqual(missing, {"error": "작업 기록을 찾을 수 없습니다."})
        off = self.post(s, phone, path, {"action": "team-share", "on": False})
        self.assertTrue(off["teamOff"])

        # Opening the folder: the admin device only.
        refused = self.post(s, phone, "/api/worklog/open", {}, want=403)
        self.assertEqual(refused, {"error": "PC의 관리 화면에서만 할 수 있습니다."})
        self.assertEqual(self.post(s, admin, "/api/worklog/open", {}), {"ok": True})
        with open(self.opened) as f:
            call = f.read()
        self.assertIn("org.freedesktop.FileManager1.ShowFolders", call)
        self.assertIn("file://", call)

        before = self.entries(s, phone)["entries"]
        s.shutdown()
        self.assertEqual(s.wait(), 0)
        again = self.start_logged()
        admin = again.pair_admin()
        after = self.entries(again, admin)["entries"]
        self.assertEqual(after, before)
        self.assertEqual((after[0]["summary"], after[0]["teamOff"]), ("직접 쓴 요약", True))


if __name__ == "__main__":
    unittest.main()
