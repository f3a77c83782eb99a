"""The server program from start to stop: the ready line, the hand-off files, the guard
against a second server on one data folder, and the three ways to stop it."""

import json
import os
import re
import signal
import socket
import subprocess
import unittest

from harness import ServerTest, mode, read_json

READY = ("Brevant Code ready: %s "
         "(이 PC의 브라우저에서 이 주소를 열면 관리 화면이 연결됩니다. 한 번만, 15분 안에 쓸 수 "
         "있습니다.)")
ALREADY_RUNNING = "이 작업실이 이미 실행 중입니다. 기존 창을 사용해 주세요."
STAMP = r"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} "


class Lifecycle(ServerTest):

    def test_ready_line_and_the_files_the_shell_reads(self):
        s = self.start(ready=False)
        line = s.ready_line()
        launch = read_json(s.file("launch.json"))
        self.assertRegex(line, "^" + STAMP + re.escape(READY % launch["url"]) + "$")
        self.assertEqual(mode(self.data_dir), 0o700)

        running = read_json(s.file("running.json"))
        self.assertEqual(mode(s.file("running.json")), 0o600)
        self.assertEqual(running["pid"], s.proc.pid)
        self.assertEqual(running["port"], s.port)
        self.assertEqual(running["root"], self.root)
        self.assertIsInstance(running["server"], str)
        self.assertEqual(running["program"],
                         int(os.stat(os.environ["BREVANT_SERVER"]).st_mtime_ns // 1_000_000))

        self.assertEqual(mode(s.file("launch.json")), 0o600)
        self.assertEqual(set(launch), {"pid", "url"})
        self.assertEqual(launch["pid"], s.proc.pid)
        self.assertRegex(launch["url"],
                         r"^http://127\.0\.0\.1:%d/#setup=[A-Za-z0-9_-]{43}$" % s.port)

        self.assertEqual(s.shutdown(), 0)
        self.assertEqual(len(s.stdout_lines), 1, "only the ready line goes to standard output")

    def test_an_existing_data_folder_is_made_private_and_the_workspace_is_not(self):
        os.mkdir(self.data_dir)
        os.chmod(self.data_dir, 0o755)
        os.chmod(self.workspace, 0o755)
        s = self.start()
        self.assertEqual(mode(self.data_dir), 0o700)
        self.assertEqual(mode(self.workspace), 0o755)
        self.assertEqual(s.shutdown(), 0)

    def test_a_second_server_on_the_same_data_folder_is_refused(self):
        first = self.start()
        with open(first.file("running.json"), "rb") as f:
            running = f.read()
        with open(first.file("launch.json"), "rb") as f:
            launch = f.read()

        second = self.start(ready=False)
        self.assertEqual(second.wait(), 1)
        self.assertTrue(any(ALREADY_RUNNING in line for line in second.stderr_lines),
                        second.errors())
        with open(first.file("running.json"), "rb") as f:
            self.assertEqual(f.read(), running)
        with open(first.file("launch.json"), "rb") as f:
            self.assertEqual(f.read(), launch)
        status, _, _ = first.request("GET", "/api/hello")
        self.assertEqual(status, 200)

    def test_a_stale_running_json_is_replaced(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        # A crashed server's record: its process is gone, or its id now names another
        # program (this test's own process, which is no server).
        for case, pid in [("process gone", ended.pid), ("id reused", os.getpid())]:
            with self.subTest(case):
                os.makedirs(self.data_dir, exist_ok=True)
                with open(os.path.join(self.data_dir, "running.json"), "w") as f:
                    json.dump({"pid": pid, "port": 1, "program": 0, "root": ".",
                               "server": "brevant-server"}, f)
                s = self.start()
                self.assertEqual(read_json(s.file("running.json"))["pid"], s.proc.pid)
                self.assertEqual(s.shutdown(), 0)

    def test_each_way_to_stop_leaves_a_loadable_state_and_no_running_json(self):
        def stdin_line(s):
            s.say("  shutdown  ")

        def terminate(s):
            # Closing standard input alone does not stop the server.
            s.proc.stdin.close()
            status, _, _ = s.request("GET", "/api/hello")
            self.assertEqual(status, 200)
            s.proc.send_signal(signal.SIGTERM)

        def stop_file(s):
            with open(s.file("stop-request.json"), "w"):
                pass

        for name, stop in [("standard input", stdin_line), ("SIGTERM", terminate),
                           ("stop file", stop_file)]:
            with self.subTest(name):
                s = self.start()
                admin = s.pair_admin()
                status, _, _ = s.request("POST", "/api/preferences", {"planFirst": "off"},
                                         cookie=admin)
                self.assertEqual(status, 200)
                feed = s.feed(admin)
                self.assertEqual(feed.document()["type"], "state")

                stop(s)
                self.assertEqual(feed.closing(), ("close", 1001, ""))
                self.assertEqual(s.wait(), 0, s.errors())
                for gone in ("running.json", "launch.json", "stop-request.json"):
                    self.assertFalse(os.path.exists(s.file(gone)), gone)
                state = read_json(s.file("state.json"))
                self.assertEqual(state["version"], 1)
                self.assertEqual(state["preferences"]["planFirst"], "off")
                self.assertEqual(len(state["devices"]), 1)
                feed.close()

    def test_a_start_that_fails_ends_with_code_1_and_leaves_no_running_json(self):
        with socket_taken() as port:
            s = self.start(ready=False, port=port)
            self.assertEqual(s.wait(), 1)
        self.assertTrue(s.stderr_lines, "the failure is written to standard error")
        self.assertFalse(os.path.exists(s.file("running.json")))


class socket_taken:
    """A port some other program listens on."""

    def __enter__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        return self.sock.getsockname()[1]

    def __exit__(self, *exc):
        self.sock.close()


if __name__ == "__main__":
    unittest.main()
