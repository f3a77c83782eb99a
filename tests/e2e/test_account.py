"""The product account with the fake account server over TLS: the admin device starts the
sign-in, a browser follows the address through the account server back to this server and
sees the signed-in page; the state shows the account, a restart keeps it, sign-out ends it
and removes its file; another device may not sign in; no secret of the sign-in reaches the
server's log or state.json.
"""

import json
import os
import ssl
import subprocess
import unittest
import urllib.request

from harness import FAKES, WAIT, ServerTest, mode, read_json_lines

FAKE_ACCOUNT = os.path.normpath(os.path.join(FAKES, "fake-account-server"))


class NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


def sign_in_through_browser(test, s, admin, ca):
    """Signs the product account in as the user does: starts the sign-in, opens the account
    server's page, which sends the browser back, and follows that address to the server."""
    started = test.post(s, admin, "/api/brevant-account", {"action": "start"})
    tls = ssl.create_default_context(cafile=ca)
    opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=tls))
    try:
        opener.open(started["url"], timeout=WAIT)
        test.fail("the account server did not send the browser back")
    except urllib.error.HTTPError as e:
        back = e.headers["Location"]
    with urllib.request.urlopen(back, timeout=WAIT) as page:
        test.assertEqual(page.status, 200)


class AccountServerTest(ServerTest):
    """A test beside the fake account server: its address in self.company, the authority
    of its certificate in self.ca, and what it was asked in self.account_log."""

    def setUp(self):
        super().setUp()
        self.account_log = os.path.join(self.tmp, "account.log")
        self.fake = subprocess.Popen(
            ["/usr/bin/python3", FAKE_ACCOUNT, "--certs", os.path.join(self.tmp, "certs"),
             "--log", self.account_log],
            stdout=subprocess.PIPE)
        self.addCleanup(self.stop_fake)
        hello = json.loads(self.fake.stdout.readline())
        self.company = hello["address"]
        self.ca = hello["ca"]

    def stop_fake(self):
        self.fake.kill()
        self.fake.wait(timeout=WAIT)
        self.fake.stdout.close()


class ProductAccount(AccountServerTest):

    def start_account(self):
        return self.start(extra_env={"BREVANT_COMPANY_URL": self.company + "/",
                                     "BREVANT_COMPANY_CA_FILE": self.ca})

    def browse(self, url):
        """Follows the address as a browser does: the account server sends it back to this
        server's return page. (status, page text)."""
        tls = ssl.create_default_context(cafile=self.ca)
        opener = urllib.request.build_opener(NoRedirect, urllib.request.HTTPSHandler(context=tls))
        try:
            opener.open(url, timeout=WAIT)
            self.fail("the account server did not send the browser back")
        except urllib.error.HTTPError as e:
            self.assertEqual(e.code, 302)
            back = e.headers["Location"]
        try:
            with urllib.request.urlopen(back, timeout=WAIT) as page:
                return page.status, page.read().decode("utf-8")
        except urllib.error.HTTPError as e:
            return e.code, e.read().decode("utf-8")

    def account_view(self, s, cookie):
        status, _, state = s.request("GET", "/api/state", cookie=cookie)
        self.assertEqual(status, 200)
        return state["brevantAccount"]

    def test_sign_in_survives_a_restart_and_sign_out_ends_it(self):
        s = self.start_account()
        admin = s.pair_admin()
        self.assertFalse(self.account_view(s, admin)["signedIn"])

        started = self.post(s, admin, "/api/brevant-account", {"action": "start"})
        self.assertTrue(started["url"].startswith(self.company + "/auth/google/start?challenge="))
        self.assertTrue(started["url"].endswith("&port=%d" % s.port))
        self.assertTrue(self.account_view(s, admin)["waiting"])
        status, page = self.browse(started["url"])
        self.assertEqual(status, 200, page)
        self.assertIn("로그인했습니다", page)

        view = self.account_view(s, admin)
        self.assertTrue(view["signedIn"])
        self.assertFalse(view["waiting"])
        self.assertEqual(view["account"], {"name": "김하나", "email": "hana@example.com",
                                           "picture": "https://example.com/hana.png"})
        account_file = s.file("brevant-account.json")
        self.assertEqual(mode(account_file), 0o600)
        with open(account_file, encoding="utf-8") as f:
            token = json.load(f)["token"]

        self.assertEqual(s.shutdown(), 0)
        s = self.start_account()
        admin = s.pair_admin()
        self.assertTrue(self.account_view(s, admin)["signedIn"])

        view = self.post(s, admin, "/api/brevant-account", {"action": "sign-out"})
        self.assertFalse(view["signedIn"])
        self.assertNotIn("account", view)
        self.assertFalse(os.path.exists(account_file))
        sign_out = [e for e in read_json_lines(self.account_log)
                    if e.get("path") == "/auth/sign-out"]
        self.assertEqual([e["authorization"] for e in sign_out], ["Bearer " + token])
        self.assertEqual(s.shutdown(), 0)

        # No secret of the sign-in went anywhere but the account file.
        log = read_json_lines(self.account_log)
        secrets = [token]
        secrets += [e["issued"] for e in log if "issued" in e]
        secrets += [json.loads(e["body"])["verifier"] for e in log
                    if e.get("path") == "/auth/claim"]
        self.assertEqual(len(secrets), 3)
        with open(s.file("state.json"), encoding="utf-8") as f:
            state_text = f.read()
        output = "\n".join(line for server in self.servers
                           for line in server.stderr_lines + server.stdout_lines)
        for secret in secrets:
            self.assertNotIn(secret, state_text)
            self.assertNotIn(secret, output)

    def test_only_the_admin_device_signs_in(self):
        s = self.start_account()
        admin = s.pair_admin()
        phone = s.pair_phone(admin)
        status, _, reply = s.request("POST", "/api/brevant-account", {"action": "start"},
                                     cookie=phone)
        self.assertEqual(status, 403)
        self.assertEqual(reply, {"error": "PC의 관리 화면에서만 할 수 있습니다."})
        self.assertFalse(self.account_view(s, admin)["waiting"])

    def test_a_refused_claim_shows_the_failure_page_and_leaves_the_pc_signed_out(self):
        s = self.start_account()
        admin = s.pair_admin()
        started = self.post(s, admin, "/api/brevant-account", {"action": "start"})
        # The browser comes back with a code the account server never issued.
        status, _, page = s.request("GET", "/auth/google/done?code=forged")
        self.assertEqual(status, 502)
        self.assertIn("로그인을 마치지 못했습니다", page)
        status, page = self.browse(started["url"])
        self.assertEqual(status, 400)
        self.assertIn("이 로그인은 끝났거나 시간이 지났습니다", page)
        self.assertFalse(self.account_view(s, admin)["signedIn"])
        self.assertIn("Brevant sign-in: 400 <nil>", s.errors())


if __name__ == "__main__":
    unittest.main()
