#!/usr/bin/env python3
"""The web layer's shell over HTTP: web_demo_service (the smallest service on it) signed in
through the real OpenID Connect provider on loopback (CTest starts it as a fixture). What every
service gets from the shell is tested here once: sign-in and its guards, session cookies,
sign-out, the page, form and API guards, sessions lost on restart, and the graceful stop.

Settings (environment, set by CTest): DEMO_BINARY, DEMO_OIDC_PORT, DEMO_SERVICE_PORT (the first
of the ports the tests may use; the provider knows the callbacks of the next nine).
"""
import os
import signal
import socket
import sys
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "testing", "python"))
import webtest  # noqa: E402
from webtest import Browser, api_sign_in, csrf_token, form_action, sign_in  # noqa: E402

BINARY = os.environ.get("DEMO_BINARY", "web_demo_service")
OIDC_PORT = int(os.environ.get("DEMO_OIDC_PORT", "18660"))
FIRST_PORT = int(os.environ.get("DEMO_SERVICE_PORT", "18661"))
COOKIE = "demo_session"


class Service(webtest.Service):
    def __init__(self, port, **settings):
        env = webtest.environment_without("DEMO_")
        env.update({
            "DEMO_PORT": str(port),
            "DEMO_IO_THREADS": "2",
            "DEMO_OIDC_ISSUER_URL": f"http://127.0.0.1:{OIDC_PORT}",
            "DEMO_OIDC_CLIENT_ID": "demo",
            "DEMO_OIDC_CLIENT_SECRET": "demo-test-secret",
            "DEMO_OIDC_REDIRECT_URL": f"http://127.0.0.1:{port}/auth/callback",
        })
        super().__init__("web_demo_service", BINARY, port, env, settings)


def to_callback(browser, service, login):
    """Drives the provider's forms up to (not into) our callback; returns its URL."""
    page = browser.request("GET", service.url("/login"))
    page = browser.request("POST", urllib.parse.urljoin(page.url, form_action(page.text)),
                           form={"prompt": "login", "login": login, "password": "any"},
                           follow=False)
    url = page.url
    for _ in range(20):  # the provider's own redirects, consent included, up to ours
        if page.status == 200 and 'name="prompt" value="consent"' in page.text:
            page = browser.request("POST", urllib.parse.urljoin(url, form_action(page.text)),
                                   form={"prompt": "consent"}, follow=False)
            url = page.url
            continue
        assert page.status in (302, 303), page.text
        url = urllib.parse.urljoin(url, page.header("location"))
        if url.startswith(service.url("/auth/callback")):
            return url
        page = browser.request("GET", url, follow=False)
    raise AssertionError("never came back to the callback: " + url)


class SignIn(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service(FIRST_PORT)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def url(self, path):
        return self.service.url(path)

    def test_sign_in_rotates_a_protected_session_cookie(self):
        b = Browser()
        start = b.get(self.url("/login"), follow=False)
        self.assertEqual(start.status, 303)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(start.header("location")).query)
        self.assertEqual(query["code_challenge_method"], ["S256"])
        for name in ("state", "nonce", "code_challenge"):
            self.assertGreaterEqual(len(query[name][0]), 43)
        before = b.cookie(self.service.port, COOKIE)
        b.get(start.header("location"))  # on to the provider's login form
        page = sign_in(b, self.service, "rotor")
        after = b.cookie(self.service.port, COOKIE)
        self.assertIsNotNone(after)
        self.assertNotEqual(before, after)
        self.assertRegex(after, r"^[A-Za-z0-9_-]{43}$")
        for c in b.set_cookies:
            if c.startswith(COOKIE + "=") or c.startswith("demo_sign_in="):
                self.assertIn("HttpOnly", c)
                self.assertIn("SameSite=Lax", c)
                self.assertNotIn("Secure", c)  # the service is reached over plain HTTP here
        self.assertIn("signed in as rotor", page.text)
        self.assertEqual(b.get(self.url("/login"), follow=False).header("location"), "/")

    def test_callback_refuses_a_wrong_state_or_a_missing_sign_in(self):
        b = Browser()
        start = b.get(self.url("/login"), follow=False)
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(start.header("location")).query)
        wrong = b.get(self.url("/auth/callback?code=abc&state=" + "x" * 43), follow=False)
        self.assertEqual(wrong.status, 400)
        # The pending sign-in was used up by the failed attempt.
        again = b.get(self.url("/auth/callback?code=abc&state=" + query["state"][0]),
                      follow=False)
        self.assertEqual(again.status, 400)
        self.assertEqual(Browser().get(self.url("/auth/callback?code=a&state=b")).status, 400)

    def test_a_sign_in_comes_back_once(self):
        """A kept sign-in cookie replayed at /auth/callback made a token request (with the
        service's client secret) each time; the second callback is now refused on the server."""
        b = Browser()
        url = to_callback(b, self.service, "replay")
        jar = dict(b.cookies[("127.0.0.1", self.service.port)])
        first = b.request("GET", url, follow=False)
        self.assertEqual(first.status, 303, first.text)
        replayer = Browser()
        replayer.cookies[("127.0.0.1", self.service.port)] = {
            k: v for k, v in jar.items() if k.endswith("_sign_in")}
        again = replayer.request("GET", url, follow=False)
        self.assertEqual(again.status, 400, again.text)
        self.assertIn("used already", again.text)

    def test_guards_of_pages_forms_and_the_api(self):
        visitor = Browser()
        page = visitor.get(self.url("/private"), follow=False)
        self.assertEqual((page.status, page.header("location")), (303, "/login"))
        self.assertEqual(visitor.post(self.url("/private"), {"note": "x"}).status, 401)
        self.assertEqual(visitor.api("GET", self.url("/api/v1/me")).status, 401)
        self.assertEqual(visitor.api("POST", self.url("/api/v1/echo"), {"a": 1}).status, 401)

        user = Browser()
        me = api_sign_in(user, self.service, "guarded")
        self.assertEqual(me["sub"], "guarded")
        self.assertEqual(me["email"], "guarded@example.test")
        self.assertEqual(user.get(self.url("/private")).text, "private page of guarded\n")
        token = me["csrf_token"]
        for form, status in (({"note": "x"}, 403),
                             ({"note": "x", "csrf_token": "y" * 43}, 403),
                             ({"note": "x", "csrf_token": token}, 200)):
            self.assertEqual(user.post(self.url("/private"), form).status, status, form)
        bare = user.request("POST", self.url("/private"), body=b"{}",
                            content_type="application/json")
        self.assertEqual(bare.status, 415)
        for sent, status in ((None, 403), ("y" * 43, 403), ("session", 200)):
            answer = user.api("POST", self.url("/api/v1/echo"), {"a": 1}, token=sent)
            self.assertEqual(answer.status, status, sent)
        # Another user's token is not this session's.
        other = Browser()
        other_token = api_sign_in(other, self.service, "other")["csrf_token"]
        self.assertEqual(
            user.api("POST", self.url("/api/v1/echo"), {"a": 1}, token=other_token).status, 403)
        # A changed session cookie is no session.
        forged = Browser()
        cookie = user.cookie(self.service.port, COOKIE)
        forged.cookies[("127.0.0.1", self.service.port)] = {COOKIE: cookie[:-1] + (
            "A" if cookie[-1] != "A" else "B")}
        self.assertEqual(forged.api("GET", self.url("/api/v1/me")).status, 401)

    def test_sign_out_ends_the_session_on_the_server(self):
        b = Browser()
        api_sign_in(b, self.service, "leaver")
        kept = b.cookie(self.service.port, COOKIE)
        refused = b.post(self.url("/logout"), {}, follow=False)
        self.assertEqual(refused.status, 403)  # no CSRF token: still signed in
        self.assertEqual(b.api("GET", self.url("/api/v1/me")).status, 200)
        token = csrf_token(b.get(self.url("/")).text)
        out = b.post(self.url("/logout"), {"csrf_token": token}, follow=False)
        self.assertEqual((out.status, out.header("location")), (303, "/"))
        # The browser dropped its cookie; one that kept it is refused too.
        replay = Browser()
        replay.cookies[("127.0.0.1", self.service.port)] = {COOKIE: kept}
        self.assertEqual(replay.api("GET", self.url("/api/v1/me")).status, 401)
        self.assertIn("visitor", replay.get(self.url("/")).text)


class Restart(unittest.TestCase):
    def test_sessions_are_lost_on_restart(self):
        service = Service(FIRST_PORT + 1)
        b = Browser()
        try:
            sign_in(b, service, "hana")
            self.assertEqual(b.get(service.url("/private"), follow=False).status, 200)
        finally:
            service.stop()
        service = Service(FIRST_PORT + 1)
        try:
            self.assertIsNotNone(b.cookie(service.port, COOKIE))
            answer = b.get(service.url("/private"), follow=False)
            self.assertEqual((answer.status, answer.header("location")), (303, "/login"))
        finally:
            service.stop()


class SignInFlood(unittest.TestCase):
    def test_login_flood_does_not_lock_out_sign_in(self):
        """Regression: every GET /login stored a pending session under the signed-in cap, so a
        flood of them refused real sign-ins ("Too many sign-ins at once")."""
        service = Service(FIRST_PORT + 2, DEMO_MAX_SESSIONS=2)
        try:
            for _ in range(50):
                start = Browser().get(service.url("/login"), follow=False)
                self.assertEqual(start.status, 303)
                self.assertIsNotNone(start.header("set-cookie"))
            for user in ("flood-a", "flood-b"):
                b = Browser()
                sign_in(b, service, user)
                self.assertEqual(b.get(service.url("/private"), follow=False).status, 200)
        finally:
            service.stop()


class GracefulStop(unittest.TestCase):
    def test_sigterm_answers_requests_in_flight_and_closes_idle_connections(self):
        """Regression: SIGTERM stopped the event loop at once, so each rolling update cut the
        requests in flight."""
        service = Service(FIRST_PORT + 3)
        idle = busy = None
        try:
            idle = socket.create_connection(("127.0.0.1", service.port), timeout=10)
            idle.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
            self.assertTrue(idle.recv(4096).startswith(b"HTTP/1.1 200"))
            # A request half sent when the signal comes: its head is in, its body is not.
            busy = socket.create_connection(("127.0.0.1", service.port), timeout=10)
            busy.sendall(b"POST /private HTTP/1.1\r\nHost: x\r\n"
                         b"Content-Type: application/x-www-form-urlencoded\r\n"
                         b"Content-Length: 7\r\n\r\nnote=")
            time.sleep(0.3)
            service.process.send_signal(signal.SIGTERM)
            service.wait_for_event("stopping")
            self.assertEqual(idle.recv(4096), b"")  # closed without an answer
            refused = False
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", service.port), timeout=1).close()
                    time.sleep(0.05)
                except ConnectionRefusedError:
                    refused = True
                    break
            self.assertTrue(refused, "still accepting after SIGTERM")
            busy.sendall(b"ab")
            answer = b""
            while chunk := busy.recv(4096):
                answer += chunk
            self.assertRegex(answer, rb"^HTTP/1\.1 401 ")  # answered, not cut
            self.assertIn(b"Connection: close", answer)
            self.assertEqual(service.process.wait(timeout=15), 0, service.log_text())
            self.assertEqual(service.events("stopped")[0].get("drained"), "true",
                             service.log_text())
        finally:
            for connection in (idle, busy):
                if connection:
                    connection.close()
            if service.process.poll() is None:
                service.process.kill()
                service.process.wait()


if __name__ == "__main__":
    unittest.main(verbosity=2)
