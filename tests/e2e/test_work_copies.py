"""Work copies through the HTTP API: the check of a folder, a conversation created in a
separate copy or moved into one, merging the copy's change into the original folder (cleanly
and with conflicts told to the agent) and throwing the copy away."""

import json
import os
import subprocess
import urllib.parse

from harness import FAKES, ServerTest, assistant_texts, read_json_lines, wait_for

FAKE_CODEX = os.path.normpath(os.path.join(FAKES, "fake-codex"))

NO_COMMIT = "이 저장소에는 아직 커밋이 없어 사본을 만들 수 없습니다. 먼저 한 번 커밋해 주세요."


def git(folder, *args):
    return subprocess.run(
        ["git", "-c", "user.name=Test", "-c", "user.email=test@example.com",
         "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main", *args],
        cwd=folder, check=True, capture_output=True, text=True).stdout


def write(path, text):
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


class WorkCopies(ServerTest):

    def repo(self):
        folder = os.path.join(self.workspace, "shop")
        os.makedirs(os.path.join(folder, "src"))
        git(self.workspace, "init", "-q", "shop")
        write(os.path.join(folder, "a.txt"), "one\ntwo\nthree\n")
        write(os.path.join(folder, "src", "b.txt"), "b\n")
        git(folder, "add", "-A")
        git(folder, "commit", "-q", "-m", "first")
        return folder

    def open(self, s):
        admin = s.pair_admin()
        model = s.model(admin)
        self.addCleanup(model.close)
        return admin, model

    def run_turn(self, s, admin, model, cid, text):
        self.say(s, admin, model, cid, text, "c-" + text)
        starts = [e for e in self.claude_log_entries()
                  if e.get("event") == "start" and "--input-format" in e["args"]]
        return starts[-1]["cwd"]

    def test_the_check_tells_why_a_folder_cannot_have_a_copy(self):
        s = self.start()
        admin, _ = self.open(s)
        empty = os.path.join(self.workspace, "empty")
        git(self.workspace, "init", "-q", "empty")
        shop = self.repo()
        for folder, reason in [(empty, NO_COMMIT), (shop, "")]:
            status, _, reply = s.request(
                "GET", "/api/work-copy-check?path=" + urllib.parse.quote(folder), cookie=admin)
            self.assertEqual((status, reply), (200, {"reason": reason}), folder)

    def test_a_separate_conversation_merges_into_the_folder_and_is_thrown_away(self):
        s = self.start_claude()
        admin, model = self.open(s)
        shop = self.repo()
        made = self.post(s, admin, "/api/sessions",
                         {"provider": "claude", "cwd": shop, "separate": True}, want=201)
        cid = made["id"]
        copy = made["worktree"]["path"]
        self.assertEqual(made["cwd"], copy)
        self.assertEqual(made["worktree"]["origin"], shop)
        self.assertEqual(os.path.dirname(copy), os.path.join(self.workspace, ".brevant-copies"))
        model.until(lambda m: cid in m.sessions, "the new conversation")
        self.assertEqual(self.run_turn(s, admin, model, cid, "hello"), copy)

        # The agent's change, made in the copy, reaches the original folder only by a merge.
        write(os.path.join(copy, "a.txt"), "one\nTWO\nthree\n")
        self.assertEqual(read(os.path.join(shop, "a.txt")), "one\ntwo\nthree\n")
        merged = self.post(s, admin, "/api/sessions/%s/worktree" % cid, {"action": "merge"})
        self.assertEqual(merged, {"files": ["a.txt"]})
        self.assertEqual(read(os.path.join(shop, "a.txt")), "one\nTWO\nthree\n")
        status, _, again = s.request("POST", "/api/sessions/%s/worktree" % cid,
                                     {"action": "merge"}, cookie=admin)
        self.assertEqual((status, again), (400, {"error": "합칠 변경이 없습니다."}))

        removed = self.post(s, admin, "/api/sessions/%s/worktree" % cid, {"action": "discard"})
        self.assertEqual(removed, {"removed": True})
        self.assertFalse(os.path.exists(copy))
        self.assertEqual(git(shop, "branch", "--list", "brevant/*"), "")
        record = self.record(s, admin, cid)
        self.assertEqual(record["worktree"]["state"], "removed")
        self.assertTrue(record.get("archivedAt"), record)

    def test_a_moved_conversation_works_in_the_copy_and_hears_of_conflicts(self):
        s = self.start_claude()
        admin, model = self.open(s)
        shop = self.repo()
        folder = os.path.join(shop, "src")
        made = self.post(s, admin, "/api/sessions", {"provider": "claude", "cwd": folder},
                         want=201)
        cid = made["id"]
        model.until(lambda m: cid in m.sessions, "the new conversation")
        self.assertEqual(self.run_turn(s, admin, model, cid, "before"), folder)

        self.post(s, admin, "/api/sessions/%s/worktree" % cid, {"action": "move"})
        record = self.record(s, admin, cid)
        copy = record["worktree"]["path"]
        self.assertEqual(record["cwd"], os.path.join(copy, "src"))
        self.assertEqual(record["worktree"]["port"], 41000)
        self.assertEqual(self.run_turn(s, admin, model, cid, "after"), os.path.join(copy, "src"))

        write(os.path.join(copy, "a.txt"), "one\ncopy\nthree\n")
        write(os.path.join(shop, "a.txt"), "one\noriginal\nthree\n")
        merged = self.post(s, admin, "/api/sessions/%s/worktree" % cid, {"action": "merge"})
        self.assertEqual(merged, {"conflicts": ["a.txt"]})
        self.assertEqual(read(os.path.join(shop, "a.txt")), "one\noriginal\nthree\n")
        self.assertIn("<<<<<<<", read(os.path.join(copy, "a.txt")))
        model.until(lambda m: any(": a.txt. " in t for t in assistant_texts(m.sessions[cid]))
                    and m.sessions[cid]["status"] == "idle", "the agent told of the conflict")

        # The conflict resolved in the copy comes over with the next merge.
        write(os.path.join(copy, "a.txt"), "one\nboth\nthree\n")
        merged = self.post(s, admin, "/api/sessions/%s/worktree" % cid, {"action": "merge"})
        self.assertEqual(merged, {"files": ["a.txt"]})
        self.assertEqual(read(os.path.join(shop, "a.txt")), "one\nboth\nthree\n")

        removed = self.post(s, admin, "/api/sessions/%s/worktree" % cid, {"action": "discard"})
        self.assertEqual(removed, {"removed": True})
        self.assertFalse(os.path.exists(copy))
        self.assertEqual(git(shop, "branch", "--list", "brevant/*"), "")

    def app_servers(self):
        """The process ids of the fake Codex agent servers started so far."""
        return [e["pid"] for e in read_json_lines(self.codex_log)
                if e.get("event") == "start" and "app-server" in e.get("args", [])]

    def test_throwing_a_codex_copy_away_restarts_the_shared_server_only_when_free(self):
        self.codex_log = os.path.join(self.tmp, "fake-codex.log")
        state = os.path.join(self.tmp, "codex-state.json")
        with open(state, "w") as f:
            json.dump({}, f)
        s = self.start(extra_env={"BREVANT_CODEX_PATH": FAKE_CODEX,
                                  "FAKE_CODEX_LOG": self.codex_log,
                                  "FAKE_CODEX_STATE": state})
        admin, model = self.open(s)
        shop = self.repo()

        def separate():
            made = self.post(s, admin, "/api/sessions",
                             {"provider": "codex", "cwd": shop, "separate": True}, want=201)
            model.until(lambda m: made["id"] in m.sessions, "the new conversation")
            self.say(s, admin, model, made["id"], "hello", "c-hello-" + made["id"])
            return made["id"], made["worktree"]["path"]

        # Another Codex conversation at work keeps the server running.
        first, first_copy = separate()
        other = self.post(s, admin, "/api/sessions", {"provider": "codex", "cwd": shop},
                          want=201)["id"]
        self.post(s, admin, "/api/sessions/%s/messages" % other,
                  {"text": "[[hold]] busy", "clientId": "c-hold"})
        model.until(lambda m: m.sessions.get(other, {}).get("status") == "running",
                    "the other conversation at work")
        servers = self.app_servers()
        self.assertEqual(len(servers), 1)
        self.assertEqual(self.post(s, admin, "/api/sessions/%s/worktree" % first,
                                   {"action": "discard"}), {"removed": True})
        self.assertFalse(os.path.exists(first_copy))
        self.assertTrue(alive(servers[0]), "the shared server was kept")
        self.post(s, admin, "/api/sessions/%s/stop" % other, {})
        model.until(lambda m: m.sessions[other]["status"] == "idle", "the other one stopped")

        # With nothing else at work, the server is ended and the next call starts a new one.
        second, second_copy = separate()
        self.assertEqual(self.app_servers(), servers)
        self.assertEqual(self.post(s, admin, "/api/sessions/%s/worktree" % second,
                                   {"action": "discard"}), {"removed": True})
        self.assertFalse(os.path.exists(second_copy))
        wait_for("the shared server ended", lambda: not alive(servers[0]))


if __name__ == "__main__":
    import unittest
    unittest.main()
