"""What the services' HTTP tests share: answers, a small browser that keeps cookies, the test
provider's sign-in forms, form parsing, PostgreSQL for checks and outages, and a service binary
run on a loopback port.

A test file finds this module from its own place in the tree:
    sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "python"))
"""
import html
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import urllib.parse


class Answer:
    def __init__(self, status, headers, body, url, decode_errors="strict"):
        self.status, self.headers, self.body, self.url = status, headers, body, url
        self.decode_errors = decode_errors

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None

    @property
    def text(self):
        return self.body.decode("utf-8", errors=self.decode_errors)

    def json(self):
        return json.loads(self.body)


def exchange(method, url, body=None, headers=None, timeout=30, decode_errors="strict"):
    """One request on a connection of its own."""
    parts = urllib.parse.urlsplit(url)
    conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=timeout)
    try:
        target = (parts.path or "/") + ("?" + parts.query if parts.query else "")
        conn.request(method, target, body=body, headers=headers or {})
        resp = conn.getresponse()
        return Answer(resp.status, resp.getheaders(), resp.read(), url, decode_errors)
    finally:
        conn.close()


class Browser:
    """Cookies per host and port, redirects followed on request, JSON calls with the CSRF token
    (`csrf`, which api_sign_in fills)."""

    # How `Answer.text` treats bytes that are not UTF-8; a test that fetches binary bodies may
    # set "replace" so that showing one in a message cannot raise.
    decode_errors = "strict"

    def __init__(self):
        self.cookies = {}      # (host, port) -> {name: value}
        self.set_cookies = []  # every Set-Cookie header seen, for attribute checks
        self.csrf = None

    def request(self, method, url, form=None, follow=True, body=None, headers=None,
                content_type=None):
        for _ in range(20):
            parts = urllib.parse.urlsplit(url)
            key = (parts.hostname, parts.port)
            sent = dict(headers or {})
            jar = self.cookies.get(key, {})
            if jar:
                sent["Cookie"] = "; ".join(f"{k}={v}" for k, v in jar.items())
            if form is not None:
                body = urllib.parse.urlencode(form).encode()
                content_type = "application/x-www-form-urlencoded"
            if content_type:
                sent["Content-Type"] = content_type
            answer = exchange(method, url, body, sent, decode_errors=self.decode_errors)
            for k, v in answer.headers:
                if k.lower() == "set-cookie":
                    self.set_cookies.append(v)
                    name, _, rest = v.partition("=")
                    value = rest.split(";")[0]
                    if re.search(r"Max-Age=0\b", v):
                        self.cookies.setdefault(key, {}).pop(name, None)
                    else:
                        self.cookies.setdefault(key, {})[name] = value
            location = answer.header("location")
            if not follow or answer.status not in (301, 302, 303, 307) or not location:
                return answer
            url = urllib.parse.urljoin(url, location)
            method, form, body, headers, content_type = "GET", None, None, None, None
        raise AssertionError("too many redirects")

    def get(self, url, **kw):
        return self.request("GET", url, **kw)

    def post(self, url, form, **kw):
        return self.request("POST", url, form=form, **kw)

    def cookie(self, port, name):
        return self.cookies.get(("127.0.0.1", port), {}).get(name)

    def api(self, method, url, payload=None, token="session", raw=None):
        """A call of a JSON API; `token` is the X-CSRF-Token to send ("session": ours)."""
        headers = {}
        if token == "session":
            token = self.csrf
        if token is not None:
            headers["X-CSRF-Token"] = token
        body = raw
        if payload is not None:
            body = json.dumps(payload).encode()
        if body is not None:
            headers["Content-Type"] = "application/json"
        return self.request(method, url, body=body, headers=headers, follow=False)


def form_action(page):
    match = re.search(r'<form[^>]*action="([^"]+)"', page)
    assert match, page
    return html.unescape(match.group(1))


def csrf_token(page):
    match = re.search(r'name="csrf_token" value="([^"]*)"', page)
    assert match, page
    return match.group(1)


def sign_in(browser, service, login):
    """Signs `login` in through the provider's login and consent forms; returns the service's
    page the sign-in lands on."""
    page = browser.get(service.url("/login"))
    assert page.status == 200 and 'name="login"' in page.text, page.text
    page = browser.post(urllib.parse.urljoin(page.url, form_action(page.text)),
                        {"prompt": "login", "login": login, "password": "any"})
    if 'name="prompt" value="consent"' in page.text:
        page = browser.post(urllib.parse.urljoin(page.url, form_action(page.text)),
                            {"prompt": "consent"})
    assert page.status == 200 and page.url == service.url("/"), (page.status, page.url, page.text)
    return page


def api_sign_in(browser, service, login):
    """sign_in, then the user as the service's /api/v1/me shows them; keeps their CSRF token."""
    sign_in(browser, service, login)
    me = browser.api("GET", service.url("/api/v1/me"))
    assert me.status == 200, me.text
    browser.csrf = me.json()["csrf_token"]
    return me.json()


def psql(sql, port, user, database, password):
    """Runs SQL on 127.0.0.1:`port` as `user`; returns the rows as lists of texts."""
    out = subprocess.run(
        ["psql", "-h", "127.0.0.1", "-p", str(port), "-U", user, "-d", database,
         "-X", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1", "-c", sql],
        env={**os.environ, "PGPASSWORD": password}, check=True, capture_output=True,
        text=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


def postgres(script, command, port, user, database, password):
    """Runs the PostgreSQL fixture's script (testing/postgres/postgres.sh) with `command`
    (start, stop, pause, resume) for the cluster on `port`."""
    subprocess.run(["bash", script, command], check=True, capture_output=True,
                   env={**os.environ, "TEST_PG_PORT": str(port), "TEST_PG_USER": user,
                        "TEST_PG_DATABASE": database, "TEST_PG_PASSWORD": password})


def environment_without(*prefixes):
    """This process's environment less the variables whose names start with any of `prefixes`
    (a service's own settings, which each test sets itself)."""
    return {k: v for k, v in os.environ.items() if not k.startswith(prefixes)}


class Service:
    """A service binary on a loopback port of ours, its JSON log lines in a file, stopped by its
    process id. Starts it with `env` and `settings` (the test's overrides) and waits until
    /healthz answers 200."""

    def __init__(self, name, binary, port, env, settings=None, stop_seconds=15):
        self.name, self.stop_seconds = name, stop_seconds
        self.port, self.base = port, f"http://127.0.0.1:{port}"
        self.log = tempfile.NamedTemporaryFile(prefix=f"{name}-log-", suffix=".txt",
                                               delete=False)
        env = {**env, **{k: str(v) for k, v in (settings or {}).items()}}
        self.process = subprocess.Popen([binary], env=env, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise AssertionError(f"{name} exited {self.process.returncode}:\n"
                                     + self.log_text())
            try:
                if exchange("GET", self.url("/healthz"), timeout=2).status == 200:
                    return
            except OSError:
                time.sleep(0.05)
        raise AssertionError(f"{name} did not answer:\n" + self.log_text())

    def url(self, path):
        return self.base + path

    def log_text(self):
        with open(self.log.name, encoding="utf-8", errors="replace") as f:
            return f.read()

    def events(self, name):
        """The log lines whose `event` is `name`, as objects."""
        out = []
        for line in self.log_text().splitlines():
            try:
                event = json.loads(line)
            except ValueError:
                continue
            if event.get("event") == name:
                out.append(event)
        return out

    def wait_for_event(self, name, count=1, timeout=15, where=lambda e: True):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            found = [e for e in self.events(name) if where(e)]
            if len(found) >= count:
                return found
            time.sleep(0.1)
        raise AssertionError(f"no {count} '{name}' events:\n{self.log_text()}")

    def stop(self):
        """SIGTERM, then asserts a clean exit; the log file goes only then."""
        self.process.terminate()
        signalled = time.monotonic()
        try:
            code = self.process.wait(timeout=self.stop_seconds)
            # The figure a rolling update waits for, in the test's output.
            print(f"{self.name} on port {self.port} exited {code} "
                  f"{time.monotonic() - signalled:.3f} s after SIGTERM", file=sys.stderr)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            raise AssertionError(f"{self.name} did not stop on SIGTERM")
        self.log.close()
        if code != 0:
            raise AssertionError(f"{self.name} exited {code}:\n{self.log_text()}")
        os.unlink(self.log.name)
