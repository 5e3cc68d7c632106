#!/usr/bin/env python3
"""pastebox over HTTP: the real service against PostgreSQL and the OpenID Connect provider on
loopback (CTest starts both as fixtures). Each test class starts the service binary itself.

Settings (environment, set by CTest): PASTEBOX_BINARY, PASTEBOX_PG_PORT, PASTEBOX_PG_PASSWORD,
PASTEBOX_OIDC_PORT, PASTEBOX_SERVICE_PORT (the first of the ports the tests may use),
PASTEBOX_POSTGRES_SCRIPT (testing/postgres/postgres.sh, for the test's own database).
"""
import html
import http.client
import os
import re
import sys
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "testing", "python"))
import webtest  # noqa: E402
from webtest import Browser, csrf_token, sign_in  # noqa: E402

BINARY = os.environ.get("PASTEBOX_BINARY", "pastebox")
PG_PORT = int(os.environ.get("PASTEBOX_PG_PORT", "18700"))
PG_PASSWORD = os.environ.get("PASTEBOX_PG_PASSWORD", "pastebox-test")
OIDC_PORT = int(os.environ.get("PASTEBOX_OIDC_PORT", "18701"))
FIRST_PORT = int(os.environ.get("PASTEBOX_SERVICE_PORT", "18710"))
POSTGRES_SCRIPT = os.environ.get("PASTEBOX_POSTGRES_SCRIPT", "postgres.sh")


def psql(sql, port=PG_PORT):
    """Runs SQL as the service's role; returns the rows as lists of texts."""
    return webtest.psql(sql, port, "pastebox", "pastebox", PG_PASSWORD)


class Service(webtest.Service):
    """The pastebox binary on a port of ours, stopped by its process id."""

    def __init__(self, port, pg_port=PG_PORT, **settings):
        env = webtest.environment_without("PASTEBOX_")
        env.update({
            "PASTEBOX_PORT": str(port),
            "PASTEBOX_DB_PORT": str(pg_port),
            "PASTEBOX_DB_PASSWORD": PG_PASSWORD,
            "PASTEBOX_DB_POOL_SIZE": "4",
            "PASTEBOX_IO_THREADS": "2",
            "PASTEBOX_OIDC_ISSUER_URL": f"http://127.0.0.1:{OIDC_PORT}",
            "PASTEBOX_OIDC_CLIENT_ID": "pastebox",
            "PASTEBOX_OIDC_CLIENT_SECRET": "pastebox-test-secret",
            "PASTEBOX_OIDC_REDIRECT_URL": f"http://127.0.0.1:{port}/auth/callback",
        })
        super().__init__("pastebox", BINARY, port, env, settings)


def create_paste(browser, service, content, title="", language="", token=None):
    if token is None:
        token = csrf_token(browser.get(service.url("/")).text)
    return browser.post(service.url("/paste"),
                        {"csrf_token": token, "title": title, "language": language,
                         "content": content}, follow=False)


def paste_id(answer):
    assert answer.status == 303, (answer.status, answer.text)
    match = re.fullmatch(r"/p/([A-Za-z0-9_-]+)", answer.header("location"))
    assert match, answer.header("location")
    return match.group(1)


class PasteService(unittest.TestCase):
    """Create, view, raw, list, delete, guards, CSRF and limits on one service (sign-in itself
    is the web layer's, tested in libs/web/tests)."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service(FIRST_PORT, PASTEBOX_MAX_PASTE_BYTES=2000,
                              PASTEBOX_MAX_PASTE_BYTES_PRO=8000, PASTEBOX_MAX_PASTES=3,
                              PASTEBOX_CONTENT_LIFETIME_SECONDS=3600)
        psql("DELETE FROM pastes")  # the service made the table; start from an empty one

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def url(self, path):
        return self.service.url(path)

    def count(self, user):
        return int(psql(f"SELECT count(*) FROM pastes WHERE user_id = '{user}'")[0][0])

    def test_paste_lifecycle_for_its_owner(self):
        b = Browser()
        sign_in(b, self.service, "alice")
        content = "<script>alert('x')</script>\n  indented & trailing  \n\tünïcödé ✓\n"
        first = paste_id(create_paste(b, self.service, content, "<b>Title</b>", "HTML"))
        self.assertRegex(first, r"^[A-Za-z0-9_-]{22}$")  # 128 random bits
        second = paste_id(create_paste(b, self.service, "plain"))

        view = b.get(self.url(f"/p/{first}"))
        self.assertEqual(view.status, 200)
        self.assertNotIn("<script>alert", view.text)
        self.assertIn(html.escape(content, quote=True).replace("&#x27;", "&apos;"), view.text)
        self.assertIn("&lt;b&gt;Title&lt;/b&gt;", view.text)
        self.assertIn(f'action="/p/{first}/delete"', view.text)

        raw = b.get(self.url(f"/p/{first}/raw"))
        self.assertEqual(raw.status, 200)
        self.assertEqual(raw.body, content.encode("utf-8"))
        self.assertEqual(raw.header("content-type"), "text/plain; charset=utf-8")
        self.assertEqual(raw.header("x-content-type-options"), "nosniff")

        listing = b.get(self.url("/my")).text
        self.assertLess(listing.find(f'href="/p/{second}"'), listing.find(f'href="/p/{first}"'))
        self.assertIn("Untitled", listing)  # the second paste has no title
        self.assertIn(">never<", listing)

        token = csrf_token(view.text)
        gone = b.post(self.url(f"/p/{first}/delete"), {"csrf_token": token}, follow=False)
        self.assertEqual((gone.status, gone.header("location")), (303, "/my"))
        self.assertEqual(b.get(self.url(f"/p/{first}")).status, 404)
        self.assertEqual(b.get(self.url(f"/p/{first}/raw")).status, 404)
        self.assertNotIn(first, b.get(self.url("/my")).text)
        b.post(self.url(f"/p/{second}/delete"), {"csrf_token": token})

    def test_other_users_and_visitors(self):
        alice, bob, visitor = Browser(), Browser(), Browser()
        sign_in(alice, self.service, "alice2")
        sign_in(bob, self.service, "bob")
        pid = paste_id(create_paste(alice, self.service, "alice's words"))

        for who in (bob, visitor):
            page = who.get(self.url(f"/p/{pid}"))
            self.assertEqual(page.status, 200)
            self.assertIn("alice&apos;s words", page.text)
            self.assertNotIn("/delete", page.text)  # never is_owner
            self.assertEqual(who.get(self.url(f"/p/{pid}/raw")).body, b"alice's words")

        token = csrf_token(bob.get(self.url("/")).text)
        refused = bob.post(self.url(f"/p/{pid}/delete"), {"csrf_token": token}, follow=False)
        self.assertEqual(refused.status, 404)
        self.assertEqual(visitor.get(self.url(f"/p/{pid}/raw")).status, 200)
        self.assertNotIn(pid, bob.get(self.url("/my")).text)
        self.assertIn(pid, alice.get(self.url("/my")).text)
        index = visitor.get(self.url("/"))
        self.assertEqual(index.status, 200)
        self.assertNotIn('action="/paste"', index.text)

    def test_guards_and_csrf(self):
        visitor = Browser()
        for method, path in (("GET", "/my"), ("POST", "/paste"), ("POST", "/p/abc/delete")):
            answer = visitor.request(method, self.url(path), form={"content": "x"}, follow=False)
            if method == "GET":
                self.assertEqual((answer.status, answer.header("location")), (303, "/login"))
            else:
                self.assertEqual(answer.status, 401)

        b = Browser()
        sign_in(b, self.service, "carl")
        token = csrf_token(b.get(self.url("/")).text)
        for form in ({"content": "no token"}, {"content": "bad", "csrf_token": "x" * 43},
                     {"content": "empty", "csrf_token": ""}):
            self.assertEqual(b.post(self.url("/paste"), form, follow=False).status, 403)
        self.assertEqual(self.count("carl"), 0)
        pid = paste_id(create_paste(b, self.service, "kept", token=token))
        self.assertEqual(
            b.post(self.url(f"/p/{pid}/delete"), {"csrf_token": "nope"}, follow=False).status, 403)
        self.assertEqual(self.count("carl"), 1)
        as_json = b.request("POST", self.url("/paste"), body=b'{"content":"x"}',
                            content_type="application/json", follow=False)
        self.assertEqual(as_json.status, 415)
        self.assertEqual(b.post(self.url("/logout"), {"csrf_token": "nope"}, follow=False).status,
                         403)
        self.assertEqual(b.get(self.url("/my"), follow=False).status, 200)
        out = b.post(self.url("/logout"), {"csrf_token": token}, follow=False)
        self.assertEqual(out.status, 303)
        self.assertEqual(b.get(self.url("/my"), follow=False).status, 303)

    def test_bad_requests(self):
        b = Browser()
        sign_in(b, self.service, "dora")
        token = csrf_token(b.get(self.url("/")).text)
        cases = [
            ({"csrf_token": token, "content": ""}, 400),
            ({"csrf_token": token, "title": "t"}, 400),
            ({"csrf_token": token, "content": "x", "title": "t" * 201}, 400),
        ]
        for form, status in cases:
            self.assertEqual(b.post(self.url("/paste"), form, follow=False).status, status, form)
        bad_escape = b.request("POST", self.url("/paste"), body=b"content=%zz&csrf_token=" +
                               token.encode(), content_type="application/x-www-form-urlencoded",
                               follow=False)
        self.assertEqual(bad_escape.status, 400)
        invalid_utf8 = b.request("POST", self.url("/paste"), body=b"content=%ff%fe&csrf_token=" +
                                 token.encode(), content_type="application/x-www-form-urlencoded",
                                 follow=False)
        self.assertEqual(invalid_utf8.status, 400)
        self.assertEqual(self.count("dora"), 0)
        self.assertEqual(b.get(self.url("/nowhere")).status, 404)
        self.assertEqual(b.request("DELETE", self.url("/p/abc")).status, 405)
        self.assertEqual(b.get(self.url("/p/does-not-exist")).status, 404)

    def test_malformed_paste_ids_are_missing_without_a_query(self):
        """Regression: "/p/%FF/raw" reached the database (500 and an error event) and
        "/p/<id>%00junk/raw" was cut at the NUL and served the paste."""
        b = Browser()
        sign_in(b, self.service, "nul-nina")
        pid = paste_id(create_paste(b, self.service, "mine"))
        token = csrf_token(b.get(self.url("/")).text)
        failures = len(self.service.events("paste_read_failed"))
        for path in ("/p/%FF/raw", "/p/%FF", f"/p/{pid}%00junk/raw", f"/p/{pid}%00junk",
                     f"/p/{pid}x/raw", "/p/" + "A" * 22 + "/raw"):
            self.assertEqual(b.get(self.url(path)).status, 404, path)
        self.assertEqual(b.post(self.url(f"/p/{pid}%00junk/delete"), {"csrf_token": token},
                                follow=False).status, 404)
        self.assertEqual(len(self.service.events("paste_read_failed")), failures)
        self.assertEqual(b.get(self.url(f"/p/{pid}/raw")).body, b"mine")

    def test_plan_limits(self):
        free, pro = Browser(), Browser()
        sign_in(free, self.service, "erin")
        sign_in(pro, self.service, "pro-fay")
        big = "x" * 2001
        self.assertEqual(create_paste(free, self.service, big).status, 413)
        self.assertEqual(create_paste(free, self.service, "é" * 1001).status, 413)  # bytes count
        self.assertEqual(self.count("erin"), 0)
        paste_id(create_paste(pro, self.service, big))
        self.assertEqual(create_paste(pro, self.service, "y" * 8001).status, 413)
        # A body far over any paste is refused before it is read whole.
        huge = b"content=" + b"z" * (8000 * 3 + 20000)
        self.assertEqual(free.request("POST", self.url("/paste"), body=huge,
                                      content_type="application/x-www-form-urlencoded",
                                      follow=False).status, 413)
        for i in range(3):
            paste_id(create_paste(free, self.service, f"paste {i}"))
        self.assertEqual(create_paste(free, self.service, "one too many").status, 403)
        self.assertEqual(self.count("erin"), 3)

    def test_concurrent_creates_stay_within_the_plan_limit(self):
        """Regression: count and insert were separate statements, so 30 creates at once with
        a limit of 3 stored 11."""
        b = Browser()
        sign_in(b, self.service, "race-rita")
        token = csrf_token(b.get(self.url("/")).text)
        statuses = []

        def create(i):
            statuses.append(create_paste(b, self.service, f"racing {i}", token=token).status)

        threads = [threading.Thread(target=create, args=(i,)) for i in range(30)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(self.count("race-rita"), 3)
        self.assertEqual(sorted(statuses), [303] * 3 + [403] * 27)

    def test_expiry(self):
        b = Browser()
        sign_in(b, self.service, "temp-gus")
        pid = paste_id(create_paste(b, self.service, "short-lived"))
        lifetime = psql(f"SELECT extract(epoch FROM expires_at - created_at)::bigint "
                        f"FROM pastes WHERE id = '{pid}'")[0][0]
        self.assertEqual(lifetime, "3600")
        self.assertIn('id="paste-expires"', b.get(self.url(f"/p/{pid}")).text)
        # Expired but not yet swept (this service sweeps only once a minute): not found.
        psql(f"UPDATE pastes SET expires_at = now() - interval '1 second' WHERE id = '{pid}'")
        self.assertEqual(b.get(self.url(f"/p/{pid}")).status, 404)
        self.assertEqual(b.get(self.url(f"/p/{pid}/raw")).status, 404)
        self.assertNotIn(pid, b.get(self.url("/my")).text)
        # Regression: its owner could still delete it; it is missing for them as well.
        token = csrf_token(b.get(self.url("/")).text)
        self.assertEqual(b.post(self.url(f"/p/{pid}/delete"), {"csrf_token": token},
                                follow=False).status, 404)
        self.assertEqual(psql(f"SELECT count(*) FROM pastes WHERE id = '{pid}'"), [["1"]])

    def test_head_and_keep_alive(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.service.port, timeout=5)
        for _ in range(3):
            conn.request("HEAD", "/healthz")
            resp = conn.getresponse()
            self.assertEqual(resp.status, 200)
            self.assertEqual(resp.read(), b"")
            self.assertEqual(resp.getheader("content-length"), "3")
        conn.close()


class Housekeeping(unittest.TestCase):
    """A service sweeping every second on a database of its own, which the test stops."""

    PG_PORT = PG_PORT + 2

    def pg(self, command):
        webtest.postgres(POSTGRES_SCRIPT, command, self.PG_PORT, "pastebox", "pastebox",
                         PG_PASSWORD)

    def setUp(self):
        self.pg("start")
        self.addCleanup(self.pg, "stop")

    def insert_expired(self, pid):
        psql("INSERT INTO pastes (id, user_id, content, size_bytes, created_at, expires_at) "
             f"VALUES ('{pid}', 'ivy', 'old', 3, now() - interval '2 days', "
             "now() - interval '1 day')", port=self.PG_PORT)

    def exists(self, pid):
        return psql(f"SELECT count(*) FROM pastes WHERE id = '{pid}'", port=self.PG_PORT) == [["1"]]

    def wait_until_gone(self, pid):
        deadline = time.monotonic() + 10
        while self.exists(pid):
            self.assertLess(time.monotonic(), deadline, f"{pid} was never swept")
            time.sleep(0.1)

    def test_passes_survive_a_stopped_database(self):
        service = Service(FIRST_PORT + 2, pg_port=self.PG_PORT,
                          PASTEBOX_CLEANUP_INTERVAL_SECONDS=1)
        try:
            service.wait_for_event("cleanup_done")  # the pass at start-up
            self.insert_expired("expired-1")
            self.wait_until_gone("expired-1")

            b = Browser()
            sign_in(b, service, "ivy")
            live = paste_id(create_paste(b, service, "still here"))

            self.pg("pause")
            failed_before = len(service.events("cleanup_failed"))
            service.wait_for_event("cleanup_failed", count=failed_before + 2)
            # Guards answer without the database; handlers that need it report a failure.
            visitor = Browser()
            self.assertEqual(visitor.get(service.url("/my"), follow=False).status, 303)
            self.assertEqual(visitor.post(service.url("/paste"), {"content": "x"},
                                          follow=False).status, 401)
            self.assertEqual(visitor.get(service.url("/")).status, 200)
            self.assertEqual(visitor.get(service.url("/healthz")).status, 200)
            self.assertEqual(visitor.get(service.url(f"/p/{live}")).status, 500)
            # An id that cannot exist is answered without asking the database.
            self.assertEqual(visitor.get(service.url("/p/%FF/raw")).status, 404)
            service.wait_for_event("paste_read_failed")

            self.pg("resume")
            self.insert_expired("expired-2")
            self.wait_until_gone("expired-2")
            self.assertEqual(visitor.get(service.url(f"/p/{live}")).status, 200)
            self.assertEqual(b.get(service.url("/my")).status, 200)
        finally:
            service.stop()


class PagesAndReturnAfterSignIn(unittest.TestCase):
    """The way back after sign-in stays on this origin; the form's refusals keep the text;
    the expiry a user picks never outlives their plan's ceiling."""

    @classmethod
    def setUpClass(cls):
        cls.service = Service(FIRST_PORT, PASTEBOX_MAX_PASTE_BYTES=100,
                              PASTEBOX_CONTENT_LIFETIME_SECONDS=7200)

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def url(self, path):
        return self.service.url(path)

    def sign_in_from(self, b, login, start):
        """Follows `start` through the provider's forms; the address the browser ends at."""
        page = b.get(self.url(start))
        self.assertIn('name="login"', page.text)
        page = b.post(urllib.parse.urljoin(page.url, webtest.form_action(page.text)),
                      {"prompt": "login", "login": login, "password": "any"})
        if 'name="prompt" value="consent"' in page.text:
            page = b.post(urllib.parse.urljoin(page.url, webtest.form_action(page.text)),
                          {"prompt": "consent"})
        self.assertEqual(page.status, 200, page.text)
        return page.url

    def test_only_local_paths_are_followed_back(self):
        home = self.url("/")
        cases = [("/my", self.url("/my")), ("/my?page=2", self.url("/my?page=2")),
                 ("//evil.example/x", home), ("https://evil.example/", home),
                 ("/\\evil.example", home), ("javascript:alert(1)", home),
                 ("/my\r\nSet-Cookie: a=b", home), ("", home)]
        for i, (to, landed) in enumerate(cases):
            with self.subTest(to=to):
                b = Browser()
                start = "/sign-in?" + urllib.parse.urlencode({"to": to})
                self.assertEqual(self.sign_in_from(b, f"back-{i}", start), landed)
                # Used once: the front page shows itself from then on.
                self.assertEqual(b.get(home, follow=False).status, 200)
        # "My pastes" signed out still answers with the sign-in address, and comes back.
        b = Browser()
        answer = b.get(self.url("/my"), follow=False)
        self.assertEqual((answer.status, answer.header("location")), (303, "/login"))
        self.assertEqual(self.sign_in_from(b, "back-my", "/my"), self.url("/my"))
        # A cookie planted by a neighbouring host is checked as well.
        b = Browser()
        b.cookies[("127.0.0.1", self.service.port)] = {"pastebox_return": "%2F%2Fevil.example"}
        self.assertEqual(self.sign_in_from(b, "back-planted", "/login"), home)

    def test_refusals_answer_on_the_form_with_the_text_kept(self):
        b = Browser()
        sign_in(b, self.service, "form-fay")
        token = csrf_token(b.get(self.url("/")).text)
        cases = [({"content": "<&>" + "x" * 100}, 413, "your plan allows up to 100 bytes"),
                 ({"content": "<&> kept", "language": "Klingon"}, 400, "pick a language"),
                 ({"content": "<&> kept", "expires": "12345"}, 400, "listed")]
        for form, status, reason in cases:
            with self.subTest(form=form):
                answer = b.post(self.url("/paste"), {"csrf_token": token, **form}, follow=False)
                self.assertEqual(answer.status, status)
                self.assertIn(reason, answer.text)
                self.assertIn(">\n" + html.escape(form["content"], quote=False) + "</textarea>",
                              answer.text)
        self.assertEqual(psql("SELECT count(*) FROM pastes WHERE user_id = 'form-fay'")[0][0],
                         "0")
        pid = paste_id(b.post(self.url("/paste"), {"csrf_token": token, "content": "x",
                                                   "language": "python"}, follow=False))
        self.assertEqual(psql(f"SELECT language FROM pastes WHERE id = '{pid}'")[0][0], "Python")

    def test_expiry_is_chosen_within_the_plan(self):
        b = Browser()
        sign_in(b, self.service, "temp-tom")  # content expires: at most 7200 s
        page = b.get(self.url("/")).text
        self.assertIn('<option value="7200" selected>2 hours</option>', page)
        self.assertNotIn('value="never"', page)
        token = csrf_token(page)
        lifetimes = {"600": "600", "": "7200", "7200": "7200"}
        for sent, stored in lifetimes.items():
            with self.subTest(expires=sent):
                pid = paste_id(b.post(self.url("/paste"), {"csrf_token": token, "content": "x",
                                                           "expires": sent}, follow=False))
                lifetime = psql("SELECT extract(epoch FROM expires_at - created_at)::bigint "
                                f"FROM pastes WHERE id = '{pid}'")[0][0]
                self.assertEqual(lifetime, stored)
        for refused in ("never", "86400", "7201", "-1", "abc"):
            answer = b.post(self.url("/paste"), {"csrf_token": token, "content": "x",
                                                 "expires": refused}, follow=False)
            self.assertEqual(answer.status, 400, refused)
        free = Browser()
        sign_in(free, self.service, "keeper-kim")
        page = free.get(self.url("/")).text
        self.assertIn('<option value="never" selected>Never</option>', page)
        pid = paste_id(free.post(self.url("/paste"), {"csrf_token": csrf_token(page),
                                                      "content": "x"}, follow=False))
        self.assertEqual(psql(f"SELECT expires_at IS NULL FROM pastes WHERE id = '{pid}'")[0][0],
                         "t")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
