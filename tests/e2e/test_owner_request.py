"""The desktop shell's owner request: a fresh setup address for its main window, answered
through launch.json as the shell asks for it and polls for the answer."""

import json
import os
import secrets
import time
import unittest

from harness import ServerTest, read_json

POLL_EVERY = 0.25  # seconds, as the shell polls
POLL_TIMES = 40
CODE_SPENT = "코드가 만료되었거나 이미 사용됐습니다."


def write_request(s, request):
    """Writes owner-request.json whole and renames it into place, as the shell does: the
    server reads the file on its own tick and deletes what it read, so a file it finds half
    written is lost."""
    path = s.file("owner-request.json")
    with open(path + ".tmp", "w", encoding="utf-8") as f:
        json.dump(request, f)
    os.replace(path + ".tmp", path)


def ask_owner(s, nonce):
    """Asks for an address as the shell does and polls launch.json for the answer carrying
    the nonce; the answer's address, or None when none came in time."""
    write_request(s, {"nonce": nonce})
    for _ in range(POLL_TIMES):
        time.sleep(POLL_EVERY)
        try:
            launch = read_json(s.file("launch.json"))
        except (OSError, ValueError):
            continue
        if launch.get("nonce") == nonce:
            return launch
    return None


class OwnerRequest(ServerTest):

    def test_the_answer_carries_the_nonce_and_an_address_that_pairs(self):
        s = self.start()
        first_token = s.setup_token()

        nonce = secrets.token_hex(16)
        launch = ask_owner(s, nonce)
        self.assertIsNotNone(launch, "no answer; standard error:\n" + s.errors())
        self.assertFalse(os.path.exists(s.file("owner-request.json")))
        self.assertEqual(launch["pid"], s.proc.pid)
        prefix = "http://127.0.0.1:%d/#setup=" % s.port
        self.assertTrue(launch["url"].startswith(prefix), launch["url"])
        token = launch["url"][len(prefix):]

        status, _, reply = s.request("POST", "/api/pair", {"code": first_token})
        self.assertEqual((status, reply), (401, {"error": CODE_SPENT}),
                         "the start's address no longer pairs")
        cookie = s.pair(token)
        status, _, reply = s.request("GET", "/api/hello", cookie=cookie)
        self.assertEqual(status, 200)
        self.assertIs(reply["admin"], True)

    def test_a_nonce_longer_than_100_bytes_is_dropped_unanswered(self):
        s = self.start()
        before = read_json(s.file("launch.json"))
        write_request(s, {"nonce": "n" * 101})
        for _ in range(POLL_TIMES):
            if not os.path.exists(s.file("owner-request.json")):
                break
            time.sleep(POLL_EVERY)
        self.assertFalse(os.path.exists(s.file("owner-request.json")), "the request is deleted")
        self.assertEqual(read_json(s.file("launch.json")), before)


if __name__ == "__main__":
    unittest.main()
