"""The file actions of a conversation's work folder through the HTTP API as the page's file
panel uses them: a file trashed, listed in the trash and restored, another renamed, a rename
onto an existing name refused with nothing overwritten, a trash refused while a
conversation works in a folder around the work folder, and a start without a trash folder.
"""

import os
import urllib.parse

from harness import ServerTest


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def read(path):
    with open(path) as f:
        return f.read()


class FileActions(ServerTest):

    def setUp(self):
        super().setUp()
        self.parent = os.path.join(self.workspace, "parent")
        self.project = os.path.join(self.parent, "project")
        write(os.path.join(self.project, "src", "a.txt"), "alpha")
        write(os.path.join(self.project, "b.txt"), "beta")
        write(os.path.join(self.project, "c.txt"), "gamma")

    def open(self, s, admin, folder):
        status, _, made = s.request("POST", "/api/sessions",
                                    {"provider": "claude", "cwd": folder}, cookie=admin)
        self.assertEqual(status, 201, made)
        return made["id"]

    def inspect(self, s, admin, files, path):
        status, _, item = s.request(
            "GET", files + "inspect?" + urllib.parse.urlencode({"path": path}), cookie=admin)
        self.assertEqual(status, 200, item)
        return item

    def test_trash_restore_and_rename_never_overwrite(self):
        s = self.start_claude()
        admin = s.pair_admin()
        files = "/api/sessions/%s/files/" % self.open(s, admin, self.project)

        item = self.inspect(s, admin, files, "src/a.txt")
        self.assertEqual((item["path"], item["kind"]), ("src/a.txt", "file"))
        status, _, record = s.request("POST", files + "trash",
                                      {"path": "src/a.txt", "version": item["version"]},
                                      cookie=admin)
        self.assertEqual(status, 200, record)
        self.assertEqual((record["path"], record["kind"], record["root"]),
                         ("src/a.txt", "file", self.project))
        self.assertFalse(os.path.exists(os.path.join(self.project, "src", "a.txt")))
        status, _, listed = s.request("GET", files + "trash", cookie=admin)
        self.assertEqual((status, [r["id"] for r in listed]), (200, [record["id"]]))

        status, _, restored = s.request("POST", files + "restore", {"id": record["id"]},
                                        cookie=admin)
        self.assertEqual((status, restored), (200, {"path": "src/a.txt"}))
        self.assertEqual(read(os.path.join(self.project, "src", "a.txt")), "alpha")
        self.assertEqual(s.request("GET", files + "trash", cookie=admin)[2], [])

        item = self.inspect(s, admin, files, "b.txt")
        status, _, refused = s.request(
            "POST", files + "rename",
            {"path": "b.txt", "version": item["version"], "name": "c.txt"}, cookie=admin)
        self.assertEqual((status, refused["error"]),
                         (400, "같은 이름의 항목이 있습니다. 기존 파일은 덮어쓰지 않습니다."))
        self.assertEqual(read(os.path.join(self.project, "c.txt")), "gamma")
        status, _, renamed = s.request(
            "POST", files + "rename",
            {"path": "b.txt", "version": item["version"], "name": "d.txt"}, cookie=admin)
        self.assertEqual((status, renamed), (200, {"path": "d.txt", "previous": "b.txt"}))
        self.assertEqual(read(os.path.join(self.project, "d.txt")), "beta")

    def test_a_running_conversation_in_a_parent_folder_blocks_a_trash(self):
        s = self.start_claude("held-turn")
        admin = s.pair_admin()
        model = s.model(admin)
        self.addCleanup(model.close)
        files = "/api/sessions/%s/files/" % self.open(s, admin, self.project)
        outer = self.open(s, admin, self.parent)
        status, _, sent = s.request("POST", "/api/sessions/%s/messages" % outer,
                                    {"text": "first", "clientId": "c-first"}, cookie=admin)
        self.assertEqual(status, 200, sent)
        model.until(lambda m: outer in m.sessions and m.sessions[outer]["status"] == "running",
                    "the held turn")

        item = self.inspect(s, admin, files, "b.txt")
        status, _, refused = s.request("POST", files + "trash",
                                       {"path": "b.txt", "version": item["version"]},
                                       cookie=admin)
        self.assertEqual((status, refused["error"]),
                         (400, "같은 폴더에서 진행 중인 작업이 끝난 뒤 파일을 변경해 주세요."))
        self.assertEqual(read(os.path.join(self.project, "b.txt")), "beta")
        self.assertEqual(s.request("GET", files + "trash", cookie=admin)[2], [])

    def test_a_data_folder_that_cannot_hold_the_trash_stops_the_start(self):
        os.makedirs(self.data_dir, mode=0o700, exist_ok=True)
        write(os.path.join(self.data_dir, "workspace-trash"), "not a folder")
        s = self.start(ready=False)
        self.assertEqual(s.wait(), 1)
        self.assertTrue(any("workspace-trash" in line for line in s.stderr_lines),
                        s.stderr_lines)
        self.assertFalse(os.path.exists(s.file("running.json")))
