#!/usr/bin/env python3
"""portal-api over HTTP: the real service against the loopback Kubernetes API server (with the
workspace's SojuBouncer definition) and the OpenID Connect provider, both started by CTest as
fixtures. Each test class starts the service binary itself, in a namespace of its own.

Settings (environment, set by CTest): PORTAL_BINARY, PORTAL_APISERVER_PORT and
PORTAL_APISERVER_STATE (the fixture's server and its folder with the kubeconfig),
PORTAL_APISERVER_SCRIPT (apiserver.sh, for a server of the test's own), PORTAL_OIDC_PORT,
PORTAL_SERVICE_PORT (the first of the ports the tests may use).
"""
import concurrent.futures
import hashlib
import json
import os
import secrets
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                "..", "..", "..", "testing", "python"))
import webtest  # noqa: E402
from webtest import Browser, exchange  # noqa: E402
from webtest import api_sign_in as sign_in  # noqa: E402

BINARY = os.environ.get("PORTAL_BINARY", "portal-api")
API_PORT = int(os.environ.get("PORTAL_APISERVER_PORT", "18900"))
API_STATE = os.environ.get("PORTAL_APISERVER_STATE", "/tmp/portal-apiserver")
API_SCRIPT = os.environ.get("PORTAL_APISERVER_SCRIPT", "apiserver.sh")
OIDC_PORT = int(os.environ.get("PORTAL_OIDC_PORT", "18901"))
FIRST_PORT = int(os.environ.get("PORTAL_SERVICE_PORT", "18910"))
DOMAIN = "bnc.example.test"
OWNER_LABEL = "tarnwick.io/owner-sha256"
BOUNCERS = "/apis/tarnwick.io/v1alpha1/namespaces/{ns}/sojubouncers"


def unique(prefix):
    return f"{prefix}{secrets.token_hex(4)}"


class ApiServer:
    """Direct access to a loopback API server: objects, test controls, the request log."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"

    def call(self, method, path, payload=None, content_type="application/json"):
        body = json.dumps(payload).encode() if payload is not None else None
        headers = {"Content-Type": content_type} if body is not None else {}
        return exchange(method, self.base + path, body, headers)

    def ensure_namespace(self, ns):
        answer = self.call("POST", "/api/v1/namespaces",
                           {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": ns}})
        assert answer.status in (201, 409), answer.text

    def bouncers(self, ns):
        answer = self.call("GET", BOUNCERS.format(ns=ns))
        assert answer.status == 200, answer.text
        return {o["metadata"]["name"]: o for o in answer.json()["items"]}

    def requests(self, ns):
        """The requests received since the last clear() that touched namespace `ns`."""
        answer = self.call("GET", "/_test/requests")
        assert answer.status == 200, answer.text
        return [r for r in answer.json() if f"/namespaces/{ns}/" in r["path"]
                or r["path"].endswith(f"/namespaces/{ns}")]

    def clear(self):
        assert self.call("POST", "/_test/requests/clear").status in (200, 204)


class Service(webtest.Service):
    """The portal-api binary on a port of ours, stopped by its process id."""

    def __init__(self, port, kubeconfig, namespace, **settings):
        env = webtest.environment_without("PORTAL_")
        env.pop("KUBECONFIG", None)
        env.update({
            "PORTAL_PORT": str(port),
            "PORTAL_IO_THREADS": "2",
            "PORTAL_KUBECONFIG": kubeconfig,
            "PORTAL_NAMESPACE": namespace,
            "PORTAL_BOUNCER_DOMAIN": DOMAIN,
            "PORTAL_KUBE_TIMEOUT_SECONDS": "5",
            "PORTAL_OIDC_ISSUER_URL": f"http://127.0.0.1:{OIDC_PORT}",
            "PORTAL_OIDC_CLIENT_ID": "portal",
            "PORTAL_OIDC_CLIENT_SECRET": "portal-test-secret",
            "PORTAL_OIDC_REDIRECT_URL": f"http://127.0.0.1:{port}/auth/callback",
        })
        super().__init__("portal-api", BINARY, port, env, settings, stop_seconds=30)


class PortalService(unittest.TestCase):
    """Sign-in, bouncers, isolation, refusals, limits and names on one service."""

    NS = "portal-svc"

    @classmethod
    def setUpClass(cls):
        cls.kube = ApiServer(API_PORT)
        cls.kube.ensure_namespace(cls.NS)
        cls.service = Service(FIRST_PORT, os.path.join(API_STATE, "kubeconfig"), cls.NS,
                              PORTAL_MAX_BOUNCERS_PRO=3,
                              PORTAL_OAUTH2_URL="https://auth.example.test/oauth2")

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def url(self, path):
        return self.service.url(path)

    def user(self, prefix="user-"):
        b = Browser()
        b.claims = sign_in(b, self.service, unique(prefix))
        return b

    def create(self, browser, name, **extra):
        return browser.api("POST", self.url("/api/v1/bouncers"), {"name": name, **extra})

    def test_me_shows_the_signed_in_user_and_a_session_cookie_only_they_hold(self):
        login = unique("me-")
        b = Browser()
        me = sign_in(b, self.service, login)
        self.assertEqual(me["sub"], login)
        self.assertEqual(me["email"], f"{login}@example.test")
        self.assertEqual(me["display_name"], f"User {login}")
        self.assertEqual(me["plan"], "free")
        self.assertRegex(me["csrf_token"], r"^[A-Za-z0-9_-]{43}$")
        self.assertIn("portal_session", b.cookies[("127.0.0.1", self.service.port)])
        pro = sign_in(Browser(), self.service, unique("pro-"))
        self.assertEqual(pro["plan"], "pro")
        visitor = Browser().api("GET", self.url("/api/v1/me"))
        self.assertEqual(visitor.status, 401)
        self.assertIn("error", visitor.json())
        # The page greets the user by name, escaped, and carries the token for its script.
        page = b.request("GET", self.url("/"))
        self.assertIn(f'<span id="user-name">User {login}</span>', page.text)
        self.assertIn(f'name="csrf-token" content="{me["csrf_token"]}"', page.text)
        self.assertIn("script-src 'self'", page.header("content-security-policy"))

    def test_create_list_show_delete(self):
        b = self.user()
        sub = b.claims["sub"]
        created = self.create(b, "My Bouncer", hostname_cloak="cloak.example.test")
        self.assertEqual(created.status, 201, created.text)
        bouncer = created.json()
        self.assertEqual(bouncer, {
            "name": "my-bouncer",
            "hostname": f"my-bouncer.{DOMAIN}",
            "hostname_cloak": "cloak.example.test",
            "listeners": [{"address": "0.0.0.0:6697", "tls": True, "websocket": False},
                          {"address": "0.0.0.0:8443", "tls": True, "websocket": True}],
            "condition": None,
            "connect": None,  # until the operator says it is Ready
        })
        self.assertEqual(created.header("location"), "/api/v1/bouncers/my-bouncer")

        # The object as the API server keeps it: owner in the spec (the definition keeps it),
        # the digest label, the OAuth 2.0 URL, no status.
        # The bytes the portal sent are its encoder's: the spec's keys in the resource's order
        # (they once went through a JSON tree that sorted them).
        posts = [r for r in self.kube.requests(self.NS)
                 if r["method"] == "POST" and r["path"].endswith("/sojubouncers")]
        self.assertTrue(posts)
        sent = posts[-1]["body"]
        keys = [sent.index(f'"{k}":') for k in
                ("hostname", "owner", "hostname_cloak", "listeners", "auth")]
        self.assertEqual(keys, sorted(keys), sent)
        self.assertLess(sent.index('"apiVersion"'), sent.index('"kind"'))
        self.assertLess(sent.index('"kind"'), sent.index('"metadata"'))

        stored = self.kube.bouncers(self.NS)["my-bouncer"]
        self.assertEqual(stored["spec"]["owner"], sub)
        self.assertEqual(stored["metadata"]["labels"][OWNER_LABEL],
                         hashlib.sha256(sub.encode()).hexdigest()[:63])
        self.assertEqual(stored["spec"]["auth"], {"oauth2_url": "https://auth.example.test/oauth2"})
        self.assertNotIn("status", stored)

        second = self.create(b, "another")  # the free plan allows 1
        self.assertEqual(second.status, 403, second.text)

        listed = b.api("GET", self.url("/api/v1/bouncers"))
        self.assertEqual(listed.status, 200)
        self.assertEqual(listed.json(), {"items": [bouncer]})
        shown = b.api("GET", self.url("/api/v1/bouncers/my-bouncer"))
        self.assertEqual((shown.status, shown.json()), (200, bouncer))

        gone = b.api("DELETE", self.url("/api/v1/bouncers/my-bouncer"))
        self.assertEqual(gone.status, 204, gone.text)
        self.assertEqual(gone.body, b"")
        self.assertNotIn("my-bouncer", self.kube.bouncers(self.NS))
        self.assertEqual(b.api("GET", self.url("/api/v1/bouncers/my-bouncer")).status, 404)
        self.assertEqual(b.api("DELETE", self.url("/api/v1/bouncers/my-bouncer")).status, 404)
        self.assertEqual(b.api("GET", self.url("/api/v1/bouncers")).json(), {"items": []})
        self.assertEqual(self.create(b, "another").status, 201)  # room again
        b.api("DELETE", self.url("/api/v1/bouncers/another"))

    def test_list_is_ordered_by_name(self):
        b = self.user("pro-")
        for name in ("zulu", "alpha", "mike"):
            self.assertEqual(self.create(b, name + b.claims["sub"][-4:]).status, 201)
        names = [i["name"] for i in b.api("GET", self.url("/api/v1/bouncers")).json()["items"]]
        self.assertEqual(names, sorted(names))
        self.assertEqual(len(names), 3)
        for name in names:
            b.api("DELETE", self.url(f"/api/v1/bouncers/{name}"))

    def test_users_see_only_their_own_bouncers(self):
        alice, bob = self.user("alice-"), self.user("bob-")
        name = unique("alices-")
        self.assertEqual(self.create(alice, name).status, 201)
        missing = bob.api("GET", self.url("/api/v1/bouncers/no-such-bouncer"))
        for answer in (bob.api("GET", self.url(f"/api/v1/bouncers/{name}")),
                       bob.api("DELETE", self.url(f"/api/v1/bouncers/{name}"))):
            # Exactly as a missing one: same status, same body.
            self.assertEqual((answer.status, answer.body), (missing.status, missing.body))
            self.assertEqual(answer.status, 404)
        self.assertEqual(bob.api("GET", self.url("/api/v1/bouncers")).json(), {"items": []})
        self.assertIn(name, self.kube.bouncers(self.NS))  # bob's delete did nothing

        # The name is taken for everyone, and the answer says nothing of whose it is.
        taken = self.create(bob, name)
        self.assertEqual(taken.status, 409)
        self.assertEqual(taken.json(), {"error": "that name is taken"})

        # The label only finds candidates; spec.owner decides. An object labelled for bob but
        # owned by alice stays alice's.
        forged = unique("forged-")
        answer = self.kube.call("POST", BOUNCERS.format(ns=self.NS), {
            "apiVersion": "tarnwick.io/v1alpha1", "kind": "SojuBouncer",
            "metadata": {"name": forged, "labels": {
                OWNER_LABEL: hashlib.sha256(bob.claims["sub"].encode()).hexdigest()[:63]}},
            "spec": {"hostname": f"{forged}.{DOMAIN}", "owner": alice.claims["sub"]}})
        self.assertEqual(answer.status, 201, answer.text)
        self.assertEqual(bob.api("GET", self.url("/api/v1/bouncers")).json(), {"items": []})
        self.assertEqual(bob.api("GET", self.url(f"/api/v1/bouncers/{forged}")).status, 404)
        self.assertEqual(bob.api("DELETE", self.url(f"/api/v1/bouncers/{forged}")).status, 404)
        self.assertEqual(alice.api("GET", self.url(f"/api/v1/bouncers/{forged}")).status, 200)
        self.assertEqual(alice.api("DELETE", self.url(f"/api/v1/bouncers/{forged}")).status, 204)
        self.assertEqual(alice.api("DELETE", self.url(f"/api/v1/bouncers/{name}")).status, 204)

    def test_session_and_csrf_refusals_come_before_any_kubernetes_request(self):
        alice, bob, visitor = self.user("alice-"), self.user("bob-"), Browser()
        name = unique("kept-")
        self.assertEqual(self.create(alice, name).status, 201)
        forged_cookie = Browser()
        forged_cookie.cookies[("127.0.0.1", self.service.port)] = {"portal_session": "x" * 43}
        self.kube.clear()
        cases = [
            # (who, method, path, payload, token, status)
            (visitor, "GET", "/api/v1/bouncers", None, None, 401),
            (visitor, "GET", f"/api/v1/bouncers/{name}", None, None, 401),
            (visitor, "POST", "/api/v1/bouncers", {"name": "x"}, None, 401),
            (visitor, "DELETE", f"/api/v1/bouncers/{name}", None, None, 401),
            (visitor, "POST", "/api/v1/bouncers", {"name": "x"}, alice.csrf, 401),
            (forged_cookie, "GET", "/api/v1/bouncers", None, None, 401),
            (forged_cookie, "DELETE", f"/api/v1/bouncers/{name}", None, "x" * 43, 401),
            (alice, "POST", "/api/v1/bouncers", {"name": "x"}, None, 403),
            (alice, "POST", "/api/v1/bouncers", {"name": "x"}, "", 403),
            (alice, "POST", "/api/v1/bouncers", {"name": "x"}, "wrong", 403),
            (alice, "POST", "/api/v1/bouncers", {"name": "x"}, bob.csrf, 403),
            (alice, "DELETE", f"/api/v1/bouncers/{name}", None, None, 403),
            (alice, "DELETE", f"/api/v1/bouncers/{name}", None, bob.csrf, 403),
            (alice, "DELETE", f"/api/v1/bouncers/{name}", None, alice.csrf + "x", 403),
        ]
        for who, method, path, payload, token, status in cases:
            with self.subTest(method=method, path=path, token=token):
                answer = who.api(method, self.url(path), payload, token=token)
                self.assertEqual(answer.status, status, answer.text)
                self.assertIn("error", answer.json())
        self.assertEqual(self.kube.requests(self.NS), [])
        self.assertIn(name, self.kube.bouncers(self.NS))
        self.assertEqual(alice.api("DELETE", self.url(f"/api/v1/bouncers/{name}")).status, 204)
        self.assertNotEqual(self.kube.requests(self.NS), [])  # the log does see the portal

    def test_malformed_bodies_are_400(self):
        b = self.user()
        for raw in (b"", b"{", b"[]", b'"name"', b'{"name": 5}', b'{"name": null}',
                    b'{"hostname_cloak": "a.b"}', b'{"name": "a", "name": "b"}',
                    b'{"name": "ok", "hostname_cloak": 7}'):
            with self.subTest(raw=raw):
                answer = b.api("POST", self.url("/api/v1/bouncers"), raw=raw)
                self.assertEqual(answer.status, 400, answer.text)
                self.assertIn("error", answer.json())
        self.assertEqual(b.api("GET", self.url("/api/v1/bouncers")).json(), {"items": []})

    def test_hostile_names(self):
        b = self.user("pro-")
        cases = [
            # (requested name, object name or None for 400)
            ("a/b", "a-b"),
            ("../../etc/passwd", "etc-passwd"),
            ("..", None),
            ("/", None),
            ("a.b.c", "a-b-c"),
            ("x" * 300, None),
            ("y" * 63, "y" * 63),
            ("!@#$%^&*()_+=", None),
            ("日本語", None),
            ("Ünïcödé Bouncer", "n-c-d-bouncer"),
            ("Ωmega 42", "mega-42"),
            ("<script>x</script>", "script-x-script"),
            ("a\u0000b", "a-b"),
        ]
        made = []
        for requested, expected in cases:
            with self.subTest(requested=requested[:40]):
                answer = self.create(b, requested)
                if expected is None:
                    self.assertEqual(answer.status, 400, answer.text)
                    self.assertIn("error", answer.json())
                    continue
                self.assertEqual(answer.status, 201, answer.text)
                self.assertEqual(answer.json()["name"], expected)
                self.assertEqual(answer.json()["hostname"], f"{expected}.{DOMAIN}")
                self.assertIn(expected, self.kube.bouncers(self.NS))
                made.append(expected)
                b.api("DELETE", self.url(f"/api/v1/bouncers/{expected}"))
        self.assertEqual(len(made), 8)

        # Names in paths that no object can have are missing, without asking the cluster.
        self.kube.clear()
        for path in ("..", "%2e%2e", "a%2Fb", "UPPER", "-x", "x" * 254, "%00", "a%20b"):
            with self.subTest(path=path):
                self.assertEqual(b.api("GET", self.url(f"/api/v1/bouncers/{path}")).status, 404)
                self.assertEqual(b.api("DELETE", self.url(f"/api/v1/bouncers/{path}")).status,
                                 404)
        self.assertEqual(self.kube.requests(self.NS), [])

        for cloak in ("bad cloak", "x\r\nQUIT", "a..b", "-a.b", "a" * 64 + ".b", "é.example"):
            with self.subTest(cloak=cloak):
                self.assertEqual(self.create(b, "cloaked", hostname_cloak=cloak).status, 400)
        self.assertEqual(b.api("GET", self.url("/api/v1/bouncers")).json(), {"items": []})

    def test_plan_limits(self):
        pro = self.user("pro-")
        names = [unique("p-") for _ in range(4)]
        for name in names[:3]:
            self.assertEqual(self.create(pro, name).status, 201)
        refused = self.create(pro, names[3])
        self.assertEqual(refused.status, 403)
        self.assertEqual(refused.json(), {"error": "your plan allows 3 bouncers"})
        self.assertNotIn(names[3], self.kube.bouncers(self.NS))
        me = pro.api("GET", self.url("/api/v1/me")).json()
        self.assertEqual(me["max_bouncers"], 3)
        for name in names[:3]:
            self.assertEqual(pro.api("DELETE", self.url(f"/api/v1/bouncers/{name}")).status, 204)

    def test_concurrent_creates_stay_within_the_plan(self):
        for prefix, limit, attempts in (("free-", 1, 8), ("pro-", 3, 10)):
            with self.subTest(plan=prefix):
                b = self.user(prefix)
                names = [unique("c-") for _ in range(attempts)]
                with concurrent.futures.ThreadPoolExecutor(attempts) as pool:
                    answers = list(pool.map(lambda n: self.create(b, n), names))
                statuses = sorted(a.status for a in answers)
                self.assertEqual(statuses, [201] * limit + [403] * (attempts - limit))
                owned = [o for o in self.kube.bouncers(self.NS).values()
                         if o["spec"]["owner"] == b.claims["sub"]]
                self.assertEqual(len(owned), limit)
                for o in owned:
                    b.api("DELETE", self.url(f"/api/v1/bouncers/{o['metadata']['name']}"))

    def test_two_replicas_racing_stay_within_the_plan(self):
        # Each replica serialises its own users' creates; across replicas the count after
        # creating keeps the plan.
        other = Service(FIRST_PORT + 2, os.path.join(API_STATE, "kubeconfig"), self.NS,
                        PORTAL_MAX_BOUNCERS_PRO=3)
        try:
            login = unique("pro-race-")
            first, second = Browser(), Browser()
            sign_in(first, self.service, login)
            sign_in(second, other, login)
            jobs = [(first, self.service), (second, other)] * 5
            with concurrent.futures.ThreadPoolExecutor(len(jobs)) as pool:
                answers = list(pool.map(
                    lambda job: job[0].api("POST", job[1].url("/api/v1/bouncers"),
                                           {"name": unique("r-")}), jobs))
            self.assertTrue(all(a.status in (201, 403) for a in answers),
                            [a.status for a in answers])
            owned = [o for o in self.kube.bouncers(self.NS).values()
                     if o["spec"]["owner"] == login]
            self.assertLessEqual(len(owned), 3)
            self.assertEqual(len(owned), sum(a.status == 201 for a in answers))
            for o in owned:
                first.api("DELETE", self.url(f"/api/v1/bouncers/{o['metadata']['name']}"))
        finally:
            other.stop()

    def test_status_written_by_the_operator_is_shown_as_the_condition(self):
        b = self.user()
        name = unique("st-")
        self.assertEqual(self.create(b, name).status, 201)
        path = BOUNCERS.format(ns=self.NS) + f"/{name}/status"
        status = {"observed_generation": 1, "conditions": [
            {"type": "Ready", "status": "False", "reason": "CertificatePending",
             "message": "waiting for the <certificate> & DNS",
             "last_transition_time": "2024-05-01T10:00:00Z"},
            {"type": "Progressing", "status": "True", "reason": "Deploying",
             "message": "rolling out", "last_transition_time": "2024-05-01T09:59:00Z"}]}
        answer = self.kube.call("PATCH", path, {"status": status},
                                content_type="application/merge-patch+json")
        self.assertEqual(answer.status, 200, answer.text)
        expected = {"type": "Ready", "status": "False", "reason": "CertificatePending",
                    "message": "waiting for the <certificate> & DNS"}
        shown = b.api("GET", self.url(f"/api/v1/bouncers/{name}")).json()
        self.assertEqual(shown["condition"], expected)
        listed = b.api("GET", self.url("/api/v1/bouncers")).json()["items"]
        self.assertEqual([i["condition"] for i in listed], [expected])

        # Keys the portal does not model are skipped: fields the operator may add to the
        # spec, and an empty condition list means no current condition.
        patch = {"spec": {"title": "t", "route": {"host": "r.example.test"}},
                 "status": None}
        self.kube.call("PATCH", BOUNCERS.format(ns=self.NS) + f"/{name}", {"spec": patch["spec"]},
                       content_type="application/merge-patch+json")
        self.kube.call("PATCH", path, {"status": {"conditions": []}},
                       content_type="application/merge-patch+json")
        shown = b.api("GET", self.url(f"/api/v1/bouncers/{name}"))
        self.assertEqual(shown.status, 200, shown.text)
        self.assertIsNone(shown.json()["condition"])
        self.assertEqual(b.api("DELETE", self.url(f"/api/v1/bouncers/{name}")).status, 204)

    def test_page_and_script(self):
        visitor = Browser().request("GET", self.url("/"))
        self.assertEqual(visitor.status, 200)
        self.assertIn('id="sign-in"', visitor.text)
        self.assertNotIn("portal.js", visitor.text)
        script = exchange("GET", self.url("/static/portal.js"))
        self.assertEqual(script.status, 200)
        self.assertTrue(script.header("content-type").startswith("text/javascript"))
        self.assertNotIn("innerHTML", script.text)


class UnreachableCluster(unittest.TestCase):
    """An API server of the test's own, stopped under the running portal and started again."""

    NS = "portal-down"

    def setUp(self):
        self.state = tempfile.mkdtemp(prefix="portal-apiserver-")
        self.port = FIRST_PORT + 5
        subprocess.run(["bash", API_SCRIPT, "start", self.state, str(self.port)], check=True,
                       capture_output=True)
        self.kube = ApiServer(self.port)
        self.kube.ensure_namespace(self.NS)
        self.service = Service(FIRST_PORT + 1, os.path.join(self.state, "kubeconfig"), self.NS,
                               PORTAL_MAX_BOUNCERS=2)

    def tearDown(self):
        self.service.stop()
        subprocess.run(["bash", API_SCRIPT, "stop", self.state], check=True)
        shutil.rmtree(self.state)

    def test_cluster_away_answers_503_and_the_portal_keeps_serving(self):
        b = Browser()
        sign_in(b, self.service, unique("down-"))
        url = self.service.url
        self.assertEqual(self.create_status(b, "before"), 201)
        subprocess.run(["bash", API_SCRIPT, "stop", self.state], check=True)
        for method, path, payload in (("GET", "/api/v1/bouncers", None),
                                      ("GET", "/api/v1/bouncers/before", None),
                                      ("POST", "/api/v1/bouncers", {"name": "during"}),
                                      ("DELETE", "/api/v1/bouncers/before", None)):
            with self.subTest(method=method, path=path):
                answer = b.api(method, url(path), payload)
                self.assertEqual(answer.status, 503, answer.text)
                self.assertIn("error", answer.json())
        self.assertEqual(b.api("GET", url("/api/v1/me")).status, 200)
        self.assertEqual(b.request("GET", url("/")).status, 200)

        subprocess.run(["bash", API_SCRIPT, "start", self.state, str(self.port)], check=True,
                       capture_output=True)
        listed = b.api("GET", url("/api/v1/bouncers"))
        self.assertEqual(listed.status, 200)
        self.assertEqual([i["name"] for i in listed.json()["items"]], ["before"])
        self.assertEqual(b.api("DELETE", url("/api/v1/bouncers/before")).status, 204)

    def create_status(self, browser, name):
        return browser.api("POST", self.service.url("/api/v1/bouncers"), {"name": name}).status


if __name__ == "__main__":
    unittest.main(verbosity=2)
