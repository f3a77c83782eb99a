"""Quick answers, suggested next messages and same-file overlap notes from end to end with
the fake Claude agent, whose one-shot questions are answered by the rules in
FAKE_CLAUDE_PRINT: a translation of an English answer (held by a gate until the test lets
it go, so that the test sees the server answer meanwhile), a guess of the next message, and
a note that the running agent of one conversation gets when another conversation in the
same folder writes the file it wrote.

The scenario overlap writes notes/shared.txt in a turn marked [[turn:write]], and in a turn
marked [[turn:write-and-wait]] writes it and then waits for a steer before it answers.
"""

import json
import os
import threading
import unittest

from harness import ServerTest, read_json_lines, wait_for

NOTE_HEAD = "[Note from the 브레반트 코드 app, not from the user]"
ENGLISH = ("Please summarise what changed in the parser and whether the tests still pass "
           "after the refactoring.")


class Quick(ServerTest):

    def setUp(self):
        super().setUp()
        self.gate = os.path.join(self.tmp, "translate-gate")
        self.rules = [
            {"when": "You translate", "answer": "번역된 답입니다.", "gate": self.gate},
            {"when": "You write, in the user's place", "answer": "응 진행해 줘"},
        ]

    def open(self):
        s = self.start_claude("overlap", extra_env={"FAKE_CLAUDE_PRINT": json.dumps(self.rules)})
        folder = os.path.join(self.workspace, "project")
        os.makedirs(folder, exist_ok=True)
        admin = s.pair_admin()
        model = s.model(admin)
        self.addCleanup(model.close)
        return s, admin, model, folder

    def conversation(self, s, admin, model, folder):
        made = self.post(s, admin, "/api/sessions", {"provider": "claude", "cwd": folder},
                         want=201)
        cid = made["id"]
        model.until(lambda m: cid in m.sessions, "the new conversation on the feed")
        return cid

    def send(self, s, admin, cid, text):
        self.post(s, admin, "/api/sessions/%s/messages" % cid,
                  {"text": text, "clientId": "c-" + text[:12]})

    def print_runs(self, system_part):
        """The one-shot questions the fake Claude program got whose system prompt holds
        the text."""
        runs = []
        for e in read_json_lines(self.claude_log):
            if e.get("event") == "start" and e.get("mode") == "print":
                args = e["args"]
                if system_part in args[args.index("--system-prompt") + 1]:
                    runs.append(e)
        return runs

    def test_translation_and_suggestion_after_a_completed_turn(self):
        s, admin, model, folder = self.open()
        cid = self.conversation(s, admin, model, folder)
        self.send(s, admin, cid, ENGLISH)
        answer = "echo: " + ENGLISH
        model.until(lambda m: m.sessions[cid]["status"] == "idle" and any(
            x.get("text") == answer for x in m.sessions[cid]["messages"]), "the answer")
        answer_id = [x["id"] for x in model.sessions[cid]["messages"]
                     if x.get("text") == answer][0]

        # The suggestion follows the answer.
        model.until(lambda m: m.sessions[cid].get("suggestion") is not None,
                    "the suggestion on the feed")
        self.assertEqual(model.sessions[cid]["suggestion"],
                         {"text": "응 진행해 줘", "after": answer_id})

        # The translation is held by the fake: the server keeps answering meanwhile.
        got = {}

        def translate():
            got["reply"] = s.request("POST", "/api/sessions/%s/translate" % cid,
                                     {"messageId": answer_id}, cookie=admin)

        asker = threading.Thread(target=translate)
        asker.start()
        wait_for("the translation run", lambda: self.print_runs("You translate"))
        status, _, state = s.request("GET", "/api/state", cookie=admin)
        self.assertEqual(status, 200, state)
        with open(self.gate, "w") as f:
            f.write("go")
        asker.join()
        status, _, reply = got["reply"]
        self.assertEqual((status, reply), (200, {"korean": "번역된 답입니다."}), s.errors())
        run = self.print_runs("You translate")[0]
        self.assertEqual(run["cwd"], os.path.join(self.data_dir, "quick"))
        self.assertIn("haiku", run["args"])

        # Again: the stored translation, without a run.
        again = self.post(s, admin, "/api/sessions/%s/translate" % cid, {"messageId": answer_id})
        self.assertEqual(again, {"korean": "번역된 답입니다."})
        self.assertEqual(len(self.print_runs("You translate")), 1)
        model.until(lambda m: any(x.get("korean") == "번역된 답입니다."
                                  for x in m.sessions[cid]["messages"]),
                    "the stored translation on the feed")

        # A message that is not an answer is refused.
        user_id = [x["id"] for x in model.sessions[cid]["messages"] if x["role"] == "user"][0]
        status, _, refused = s.request("POST", "/api/sessions/%s/translate" % cid,
                                       {"messageId": user_id}, cookie=admin)
        self.assertEqual((status, refused.get("error")), (400, "옮길 답을 찾을 수 없습니다."))

    def test_two_conversations_writing_one_file_both_list_it_and_the_running_agent_is_told_once(self):
        s, admin, model, folder = self.open()
        first = self.conversation(s, admin, model, folder)
        second = self.conversation(s, admin, model, folder)
        # The first conversation writes the file and keeps working.
        self.send(s, admin, first, "[[turn:write-and-wait]] edit the notes")
        model.until(lambda m: m.sessions[first]["status"] == "running" and any(
            x.get("label") == "Write" and x.get("status") == "completed"
            for x in m.sessions[first]["messages"]), "the first conversation's write")
        # The second writes the same file meanwhile.
        self.send(s, admin, second, "[[turn:write]] edit the notes too")

        def listed(m):
            a = m.sessions[first].get("fileOverlaps") or []
            b = m.sessions[second].get("fileOverlaps") or []
            return [e["with"] for e in a] == [second] and [e["with"] for e in b] == [first]

        model.until(listed, "both conversations listing the overlap")
        mine = model.sessions[first]["fileOverlaps"][0]
        self.assertEqual(mine["path"], "notes/shared.txt")
        # The running agent was told, and its turn took the note.
        model.until(lambda m: m.sessions[first]["status"] == "idle", "the steered turn's end")
        notes = [text for text, priority in self.claude_user_messages()
                 if text.startswith(NOTE_HEAD)]
        self.assertEqual(len(notes), 1, notes)
        self.assertIn(" the file notes/shared.txt. ", notes[0])
        self.assertNotIn("told", model.sessions[second]["fileOverlaps"][0])

        # More changes in the same run tell nothing again.
        self.send(s, admin, second, "hello again")
        model.until(lambda m: m.sessions[second]["status"] == "idle" and any(
            x.get("text") == "echo: hello again" for x in m.sessions[second]["messages"]),
            "another answer")
        notes = [text for text, _ in self.claude_user_messages() if text.startswith(NOTE_HEAD)]
        self.assertEqual(len(notes), 1, notes)


if __name__ == "__main__":
    unittest.main()
