"""A conversation's work folder through the HTTP API as the page's file panel reads it: one
folder listed (folders first, the git folder never shown, generated and hidden entries only
on request, at most 500 entries), the whole folder searched by path, a text, a picture and a
binary file previewed and the refusals of a climbing path, a link and a folder; the files
of a folder the user picks by its absolute path; and a saved baseline with the change lists
and a file's line diff against it and against the last commit.
"""

import http.client
import json
import os
import shutil
import subprocess
import threading
import unittest
import urllib.parse

from harness import WAIT, ServerTest, wait_for

PNG = b"\x89PNG\r\n\x1a\n" + b"\x00\x00\x00\rIHDR" + bytes(13)


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


def names(listing):
    return [(e["name"], e["kind"]) for e in listing["entries"]]


def open_conversation_views(test):
    """Starts the server with the fake Claude, pairs an admin page and opens a conversation
    on the test's project folder; the server, the cookie and the conversation's workspace
    address."""
    s = test.start_claude()
    admin = s.pair_admin()
    status, _, made = s.request("POST", "/api/sessions",
                                {"provider": "claude", "cwd": test.project}, cookie=admin)
    test.assertEqual(status, 201, made)
    return s, admin, "/api/sessions/%s/workspace/" % made["id"]


class Workspace(ServerTest):

    def setUp(self):
        super().setUp()
        self.project = os.path.join(self.workspace, "project")
        p = lambda *parts: os.path.join(self.project, *parts)
        write(p(".git", "HEAD"), "ref: refs/heads/main\n")
        write(p(".env"), "SECRET=1\n")
        write(p("node_modules", "readme-lib", "index.js"), "module.exports = 1\n")
        write(p("docs", "README.md"), "# 안내\n\nfirst line\n")
        write(p("zeta", "keep.txt"), "z\n")
        write(p("a-file.txt"), "a\n")
        write(p("ReadMe.txt"), "read me\n")
        write(p("picture.png"), PNG)
        write(p("blob.bin"), b"\x00\x01\x02\x03\x80\x81")
        os.symlink("/etc", p("link-out"))
        for i in range(501):
            write(p("many", "f%03d.txt" % i), "x")

    def get(self, s, cookie, target, **query):
        status, _, reply = s.request("GET", target + "?" + urllib.parse.urlencode(query),
                                     cookie=cookie)
        return status, reply

    open = open_conversation_views

    def test_lists_a_folder_folders_first(self):
        s, admin, views = self.open()
        status, listing = self.get(s, admin, views + "tree")
        self.assertEqual(status, 200, listing)
        self.assertEqual(names(listing), [
            ("docs", "directory"), ("many", "directory"), ("zeta", "directory"),
            ("a-file.txt", "file"), ("blob.bin", "file"), ("link-out", "link"),
            ("picture.png", "file"), ("ReadMe.txt", "file"),
        ])
        self.assertFalse(listing["truncated"])
        self.assertNotIn("search", listing)

        status, shown = self.get(s, admin, views + "tree", hidden="true")
        self.assertEqual(status, 200, shown)
        shown_names = [n for n, _ in names(shown)]
        self.assertIn(".env", shown_names)
        self.assertIn("node_modules", shown_names)
        self.assertNotIn(".git", shown_names)
        status, not_shown = self.get(s, admin, views + "tree", hidden="1")
        self.assertEqual(names(not_shown), names(listing))

        status, sub = self.get(s, admin, views + "tree", path="docs")
        self.assertEqual(status, 200, sub)
        self.assertEqual(sub["entries"], [{"name": "README.md", "path": "docs/README.md",
                                           "kind": "file"}])

        status, many = self.get(s, admin, views + "tree", path="many")
        self.assertEqual(status, 200)
        self.assertEqual(len(many["entries"]), 500)
        self.assertTrue(many["truncated"])
        self.assertEqual(many["entries"][0]["path"], "many/f000.txt")

        status, missing = self.get(s, admin, views + "tree", path="nowhere")
        self.assertEqual(status, 400, missing)

    def test_searches_by_path(self):
        s, admin, views = self.open()
        status, found = self.get(s, admin, views + "tree", query="readme", path="zeta")
        self.assertEqual(status, 200, found)
        self.assertTrue(found["search"])
        self.assertFalse(found["truncated"])
        self.assertEqual(sorted((e["path"], e["name"], e["kind"]) for e in found["entries"]),
                         [("ReadMe.txt", "ReadMe.txt", "file"),
                          ("docs/README.md", "README.md", "file")])
        status, none = self.get(s, admin, views + "tree", query="docs\\readme")
        self.assertEqual((status, none["entries"]), (200, []))

    def test_previews_text_picture_and_binary_and_refuses_the_rest(self):
        s, admin, views = self.open()
        status, text = self.get(s, admin, views + "preview", path="docs\\README.md")
        self.assertEqual(status, 200, text)
        self.assertEqual((text["path"], text["kind"], text["text"]),
                         ("docs\\README.md", "text", "# 안내\n\nfirst line\n"))
        self.assertEqual(text["size"], len("# 안내\n\nfirst line\n".encode()))
        self.assertEqual(len(text["hash"]), 64)

        status, picture = self.get(s, admin, views + "preview", path="picture.png")
        self.assertEqual(status, 200, picture)
        self.assertEqual((picture["kind"], picture["mime"]), ("image", "image/png"))
        self.assertTrue(picture["image"].startswith("data:image/png;base64,iVBORw0KGgo"))

        status, binary = self.get(s, admin, views + "preview", path="blob.bin")
        self.assertEqual(status, 200, binary)
        self.assertEqual((binary["kind"], binary["reason"]),
                         ("binary", "이 형식은 텍스트로 미리 볼 수 없습니다."))

        for path, error in [
            ("../coding/project/a-file.txt", "지원하지 않는 파일 경로입니다."),
            ("link-out/passwd", "연결된 파일·폴더는 미리보기에서 열지 않습니다."),
            ("link-out", "연결된 파일·폴더는 미리보기에서 열지 않습니다."),
            ("docs", "일반 파일만 열 수 있습니다."),
            ("", "파일을 선택해 주세요."),
        ]:
            status, refused = self.get(s, admin, views + "preview", path=path)
            self.assertEqual((status, refused.get("error")), (400, error), path)

    def test_files_of_a_picked_folder(self):
        s, admin, _ = self.open()
        status, listing = self.get(s, admin, "/api/folder-files", cwd=self.project)
        self.assertEqual(status, 200, listing)
        self.assertEqual([n for n, _ in names(listing)][:3], ["docs", "many", "zeta"])
        self.assertNotIn(".env", [n for n, _ in names(listing)])

        status, found = self.get(s, admin, "/api/folder-files", cwd=self.project,
                                 query="README")
        self.assertEqual(status, 200, found)
        self.assertEqual(sorted(e["path"] for e in found["entries"]),
                         ["ReadMe.txt", "docs/README.md"])

        status, refused = self.get(s, admin, "/api/folder-files", cwd="coding/project")
        self.assertEqual((status, refused["error"]), (400, "PC의 작업 폴더를 선택해 주세요."))



class Attachments(ServerTest):

    def upload(self, s, cookie, cid, name, data):
        """(status, parsed answer) of one upload, sent as the page sends it."""
        conn = http.client.HTTPConnection("127.0.0.1", s.port, timeout=WAIT)
        try:
            conn.request("POST", "/api/sessions/%s/attachments?name=%s"
                         % (cid, urllib.parse.quote(name, safe="")), body=data,
                         headers={"Origin": s.origin(), "Cookie": "brevant_device=" + cookie,
                                  "Content-Type": "application/octet-stream"})
            res = conn.getresponse()
            return res.status, json.loads(res.read())
        finally:
            conn.close()

    def test_a_long_korean_name_is_stored_and_no_failure_names_a_path(self):
        s = self.start_claude()
        admin = s.pair_admin()
        project = os.path.join(self.workspace, "project")
        os.makedirs(project)
        status, _, made = s.request("POST", "/api/sessions",
                                    {"provider": "claude", "cwd": project}, cookie=admin)
        self.assertEqual(status, 201, made)
        cid = made["id"]

        # 94 UTF-16 units, 274 bytes: longer than a file name may be.
        name = "가" * 90 + ".txt"
        status, record = self.upload(s, admin, cid, name, "본문".encode())
        self.assertEqual(status, 201, record)
        self.assertEqual(record["name"], name)
        status, _, conversation = s.request("GET", "/api/sessions/" + cid, cookie=admin)
        self.assertEqual(status, 200, conversation)
        self.assertEqual([a["name"] for a in conversation["attachments"]], [name])
        status, headers, back = s.request(
            "GET", "/api/sessions/%s/attachments/%s" % (cid, record["id"]), cookie=admin)
        self.assertEqual((status, back), (200, "본문"))
        self.assertIn(urllib.parse.quote(name), headers["Content-Disposition"])

        # A file where the conversation's upload folder belongs: the write fails, and the
        # page learns that it did, not where.
        uploads = os.path.join(self.data_dir, "uploads")
        shutil.rmtree(os.path.join(uploads, cid))
        with open(os.path.join(uploads, cid), "w") as f:
            f.write("in the way")
        status, refused = self.upload(s, admin, cid, "notes.txt", b"data")
        self.assertEqual((status, refused),
                         (500, {"error": "첨부 파일을 저장하지 못했습니다. 다시 시도해 주세요."}))
        wait_for("the reason in the log", lambda: uploads in s.errors())


def git(cwd, *args):
    subprocess.run(["git", "-c", "user.name=Test", "-c", "user.email=test@example.com",
                    "-c", "commit.gpgsign=false", "-c", "init.defaultBranch=main", *args],
                   cwd=cwd, check=True, capture_output=True)


def changes(listing):
    return [(e["path"], e["status"]) for e in listing["entries"]]


class WorkspaceChanges(ServerTest):
    """A baseline saved through the API and the change list read against it and against the
    last commit of a real git repository."""

    def setUp(self):
        super().setUp()
        self.project = os.path.join(self.workspace, "project")
        os.makedirs(self.project)
        git(self.project, "init", "-q")
        for i in range(400):
            write(os.path.join(self.project, "src", "f%03d.txt" % i), ("line %d\n" % i) * 200)
        write(os.path.join(self.project, "keep.txt"), "keep\n")
        git(self.project, "add", ".")
        git(self.project, "commit", "-q", "-m", "first")

    open = open_conversation_views

    def test_line_diffs_against_git_and_the_baseline(self):
        s, admin, views = self.open()
        head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=self.project, check=True,
                              capture_output=True, text=True).stdout.strip()
        status, _, refused = s.request("GET", views + "diff?base=snapshot&path=keep.txt",
                                       cookie=admin)
        self.assertEqual((status, refused["error"]),
                         (400, "먼저 현재 상태를 비교 기준으로 저장해 주세요."))

        write(os.path.join(self.project, "keep.txt"), "keep\r\nmore\r\n")
        status, _, saved = s.request("POST", views + "baseline", {}, cookie=admin)
        self.assertEqual(status, 200, saved)
        write(os.path.join(self.project, "keep.txt"), "kept\r\nmore\r\n")

        status, _, against_git = s.request("GET", views + "diff?path=keep.txt", cookie=admin)
        self.assertEqual(status, 200, against_git)
        self.assertEqual(against_git["label"], "최근 커밋 " + head[:8])
        rows = [(r["type"], r["text"], r["old"], r["new"]) for r in against_git["rows"]]
        self.assertEqual(rows, [("remove", "keep", 1, None), ("add", "kept", None, 1),
                                ("add", "more", None, 2)])
        self.assertEqual((against_git["added"], against_git["removed"]), (2, 1))
        self.assertTrue(against_git["lineEndingChanged"])

        status, _, snapshot = s.request("GET", views + "diff?base=snapshot&path=keep.txt",
                                        cookie=admin)
        self.assertEqual(status, 200, snapshot)
        self.assertEqual((snapshot["base"], snapshot["label"]), ("snapshot", saved["at"]))
        rows = [(r["type"], r["text"], r["old"], r["new"]) for r in snapshot["rows"]]
        self.assertEqual(rows, [("remove", "keep", 1, None), ("add", "kept", None, 1),
                                ("equal", "more", 2, 2)])
        self.assertFalse(snapshot["lineEndingChanged"])

        status, _, refused = s.request("GET", views + "diff?path=", cookie=admin)
        self.assertEqual((status, refused["error"]), (400, "파일을 선택해 주세요."))
        status, _, refused = s.request("GET", views + "diff?path=keep.txt&base=head",
                                       cookie=admin)
        self.assertEqual((status, refused["error"]), (400, "비교 기준을 다시 선택해 주세요."))

    def test_baseline_and_git_change_lists(self):
        s, admin, views = self.open()
        status, _, snapshot = s.request("GET", views + "changes?base=snapshot", cookie=admin)
        self.assertEqual(status, 200, snapshot)
        self.assertEqual((snapshot["entries"], snapshot["needsBaseline"]), ([], True))

        write(os.path.join(self.project, "keep.txt"), "changed before the baseline\n")
        status, _, saved = s.request("POST", views + "baseline", {}, cookie=admin)
        self.assertEqual(status, 200, saved)
        self.assertEqual(saved["count"], 401)

        write(os.path.join(self.project, "src", "f001.txt"), "edited\n")
        os.remove(os.path.join(self.project, "src", "f002.txt"))
        write(os.path.join(self.project, "new.txt"), "new\n")

        status, _, snapshot = s.request("GET", views + "changes?base=snapshot", cookie=admin)
        self.assertEqual(status, 200, snapshot)
        self.assertEqual(changes(snapshot), [("src/f001.txt", "modified"),
                                             ("src/f002.txt", "deleted"), ("new.txt", "added")])
        self.assertEqual(snapshot["baselineAt"], saved["at"])

        status, _, against_git = s.request("GET", views + "changes", cookie=admin)
        self.assertEqual(status, 200, against_git)
        self.assertTrue(against_git["git"])
        self.assertEqual(against_git["branch"], "main")
        self.assertEqual(changes(against_git), [("keep.txt", "modified"),
                                                ("src/f001.txt", "modified"),
                                                ("src/f002.txt", "deleted"),
                                                ("new.txt", "added")])
        self.assertFalse(against_git["truncated"])

        status, _, refused = s.request("GET", views + "changes?base=head", cookie=admin)
        self.assertEqual((status, refused["error"]), (400, "비교 기준을 다시 선택해 주세요."))
        status, _, refused = s.request("GET", views + "baseline", cookie=admin)
        self.assertEqual((status, refused["error"]), (405, "지원하지 않는 파일 요청입니다."))

    def test_two_captures_at_once_give_409(self):
        # About 10 MB more to read and write, so that one capture lasts long enough for the
        # other to arrive while it runs (still within 1,000 files and 20 MB of text).
        for i in range(500):
            write(os.path.join(self.project, "big", "b%03d.txt" % i), ("x" * 99 + "\n") * 200)
        s, admin, views = self.open()
        seen = []
        # Captures of one folder that overlap: every round sends two at the same moment, and
        # a round where one is still running when the other arrives gives the 409.
        for _ in range(30):
            gate = threading.Barrier(2)
            answers = []

            def capture():
                gate.wait()
                status, _, reply = s.request("POST", views + "baseline", {}, cookie=admin)
                answers.append((status, reply))

            threads = [threading.Thread(target=capture) for _ in range(2)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            seen.extend(answers)
            if any(status == 409 for status, _ in answers):
                break
        for status, reply in seen:
            self.assertIn(status, (200, 409), reply)
            if status == 409:
                self.assertEqual(reply["error"], "앞선 요청을 처리 중입니다.")
        self.assertIn(409, [status for status, _ in seen])
        self.assertIn(200, [status for status, _ in seen])


if __name__ == "__main__":
    unittest.main()
