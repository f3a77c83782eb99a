"""A conversation's local development servers and the pull requests its agent opened, through
the HTTP API as the page reads them: a development server started in the conversation's
folder is listed with its name and an address that answers, beside one started elsewhere
and never the server's own port; a finished tool call that ran `gh pr create` leaves a
`pullRequests` record whose state and title the next check asks of `gh` (a fake one on the
PATH); and a server stopped while `gh` hangs ends it.
"""

import json
import os
import shutil
import subprocess
import urllib.request

from harness import FAKES, ServerTest, WAIT, read_json_lines, wait_for

PYTHON = "/usr/bin/python3"
NODE_SERVER = """const s = require('http').createServer((q, r) => r.end('vite here'));
s.listen(0, '127.0.0.1', () => console.log('port ' + s.address().port));
"""
PR = "https://github.com/acme/shop/pull/7"


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    # A process that ended but was not reaped yet is gone too.
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except (OSError, IndexError):
        return False


class LocalServers(ServerTest):

    def listen(self, argv, cwd):
        """Starts a child that prints its port on its first line; the port."""
        proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: (proc.kill(), proc.wait(), proc.stdout.close()))
        line = proc.stdout.readline().decode()
        self.assertIn("port ", line)
        return int(line.split("port ", 1)[1].split()[0])

    def test_a_development_server_of_the_folder_is_listed_with_an_address_that_answers(self):
        node = shutil.which("node")
        if not node:
            self.skipTest("node is not installed")
        folder = os.path.join(self.workspace, "shop")
        elsewhere = os.path.join(self.tmp, "elsewhere")
        write(os.path.join(folder, "node_modules", "vite", "bin", "vite.js"), NODE_SERVER)
        write(os.path.join(elsewhere, "index.html"), "elsewhere")
        s = self.start_claude()
        admin = s.pair_admin()
        status, _, made = s.request("POST", "/api/sessions",
                                    {"provider": "claude", "cwd": folder}, cookie=admin)
        self.assertEqual(status, 201, made)

        vite = self.listen([node, os.path.join(folder, "node_modules", "vite", "bin",
                                                "vite.js")], folder)
        backend = self.listen([PYTHON, "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"],
                              folder)
        other = self.listen([PYTHON, "-u", "-m", "http.server", "--bind", "127.0.0.1", "0"],
                            elsewhere)

        status, _, listed = s.request("GET", "/api/sessions/%s/local-servers" % made["id"],
                                      cookie=admin)
        self.assertEqual(status, 200, listed)
        self.assertRegex(listed["checkedAt"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
        by_port = {entry["port"]: entry for entry in listed["servers"]}
        self.assertNotIn(s.port, by_port, "the server's own port")
        for port, name, inside in ((vite, "Vite", True), (backend, "백엔드", True),
                                   (other, "백엔드", False)):
            entry = by_port.get(port)
            self.assertIsNotNone(entry, "port %d in %s" % (port, listed))
            self.assertEqual((entry["name"], entry["inWorkspace"], entry["state"]),
                             (name, inside, "listening"))
            self.assertEqual(entry["url"], "http://127.0.0.1:%d" % port)
        ours = [e["port"] for e in listed["servers"] if e["inWorkspace"]]
        self.assertEqual(ours, sorted([vite, backend]), "the folder's servers first, by port")
        self.assertTrue(listed["servers"][0]["inWorkspace"])
        with urllib.request.urlopen(by_port[vite]["url"], timeout=WAIT) as answer:
            self.assertEqual(answer.read(), b"vite here")

        status, _, refused = s.request("POST", "/api/sessions/%s/local-servers" % made["id"],
                                       {}, cookie=admin)
        self.assertEqual((status, refused), (400, {"error": "지원하지 않는 작업입니다."}))


class PullRequests(ServerTest):

    def start_with_gh(self, scenario):
        """A server with the fake Claude running the pull-request scenario and the fake gh
        first on the PATH, answering from the given scenario."""
        bin_dir = os.path.join(self.tmp, "bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.join(FAKES, "fake-gh"), os.path.join(bin_dir, "gh"))
        self.gh_log = os.path.join(self.tmp, "gh.log")
        gh_scenario = os.path.join(self.tmp, "gh-scenario.json")
        with open(gh_scenario, "w") as f:
            json.dump(scenario, f)
        env = {
            "PATH": bin_dir + os.pathsep + os.environ.get("PATH", ""),
            "FAKE_GH_SCENARIO": gh_scenario,
            "FAKE_GH_LOG": self.gh_log,
        }
        s = self.start_claude("pull-request", extra_env=env)
        admin = s.pair_admin()
        folder = os.path.join(self.workspace, "shop")
        os.makedirs(folder)
        status, _, made = s.request("POST", "/api/sessions",
                                    {"provider": "claude", "cwd": folder}, cookie=admin)
        self.assertEqual(status, 201, made)
        self.post(s, admin, "/api/sessions/%s/messages" % made["id"],
                  {"text": "open a pull request", "clientId": "c-pr"})
        return s, admin, made["id"]

    def records(self, s, admin, cid):
        status, _, state = s.request("GET", "/api/state", cookie=admin)
        self.assertEqual(status, 200, state)
        for conversation in state["sessions"]:
            if conversation["id"] == cid:
                return conversation.get("pullRequests") or []
        return []

    def test_a_created_pull_request_is_recorded_and_its_state_asked_of_gh(self):
        s, admin, cid = self.start_with_gh({PR: {"answer": {"state": "OPEN",
                                                            "title": "Add the cart"}}})
        records = wait_for("the pull request's state from gh",
                           lambda: [r for r in self.records(s, admin, cid)
                                    if r.get("state")])
        self.assertEqual(len(records), 1)
        record = records[0]
        self.assertEqual({k: record[k] for k in ("url", "repo", "number", "state", "title")},
                         {"url": PR, "repo": "acme/shop", "number": "7", "state": "OPEN",
                          "title": "Add the cart"})
        self.assertRegex(record["foundAt"], r"Z$")
        self.assertRegex(record["checkedAt"], r"Z$")
        self.assertEqual([e["args"] for e in read_json_lines(self.gh_log)],
                         [["pr", "view", PR, "--json", "state,title"]])

    def test_a_stop_while_gh_hangs_ends_it(self):
        s, admin, cid = self.start_with_gh({PR: {"hang": True}})
        calls = wait_for("gh asked", lambda: read_json_lines(self.gh_log))
        pid = calls[0]["pid"]
        self.addCleanup(lambda: alive(pid) and os.kill(pid, 9))
        self.assertEqual([r["url"] for r in self.records(s, admin, cid)], [PR])
        self.assertEqual(s.shutdown(), 0)
        wait_for("the hanging gh ended", lambda: not alive(pid))


if __name__ == "__main__":
    import unittest
    unittest.main()
