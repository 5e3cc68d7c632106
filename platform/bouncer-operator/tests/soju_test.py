#!/usr/bin/env python3
"""The operator's output run by the real soju: the operator makes a bouncer's objects on the
loopback API server and its database on the real PostgreSQL; the test then plays the kubelet
(each Secret volume written to files and bind-mounted at its mount path in a private mount
namespace, the init containers and then the container run with their exact arguments, as user
65532) and an IRC client talks through soju to the real IRC server ngircd.

One case goes the user's whole way with the settings deploy/platform.json ships (addresses
swapped for loopback ones): signed in to portal-api, a bouncer made there, the operator's
objects run, and an IRC client connects exactly as the portal then says.

Settings (environment, set by CTest): SOJU_BIN_DIR (soju, sojudb, sojuctl), OPERATOR_BINARY,
APISERVER_PORT, APISERVER_TOKEN, PG_PORT, PG_CA (the test database's CA), FIRST_PORT (the
first of twenty loopback ports the tests may use), PORTAL_BINARY, PORTAL_OIDC_PORT (the
OpenID Connect provider the portal signs in with), PLATFORM_DESCRIPTION (deploy/platform.json).
soju is only ever given IP literals, so it never resolves a host name.
"""
import base64
import importlib.util
import hashlib
import http.client
import http.server
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SOJU_BIN_DIR = os.environ.get("SOJU_BIN_DIR", "")
OPERATOR = os.environ.get("OPERATOR_BINARY", "bouncer-operator")
API_PORT = int(os.environ.get("APISERVER_PORT", "18750"))
API_TOKEN = os.environ.get("APISERVER_TOKEN", "operator-test-token")
PG_PORT = int(os.environ.get("PG_PORT", "18751"))
PG_CA = os.environ.get("PG_CA", "")
FIRST_PORT = int(os.environ.get("FIRST_PORT", "18770"))
PLATFORM_DESCRIPTION = os.environ.get("PLATFORM_DESCRIPTION", "")
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "testing", "python"))
import webtest  # noqa: E402

BOUNCERS = "/apis/tarnwick.io/v1alpha1/namespaces/{ns}/sojubouncers"
POD_USER = 65532


def eventually(check, limit=30.0, what="condition"):
    end = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.2)


def wait_for_port(port, limit=15.0):
    def open_():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            return False
    eventually(open_, limit, f"port {port}")


class Kube:
    """The loopback API server, as kubectl would talk to it."""

    def request(self, method, path, body=None, content_type="application/json"):
        conn = http.client.HTTPConnection("127.0.0.1", API_PORT, timeout=10)
        headers = {"Authorization": f"Bearer {API_TOKEN}", "Accept": "application/json"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = content_type
        try:
            conn.request(method, path, body=data, headers=headers)
            resp = conn.getresponse()
            text = resp.read()
            return resp.status, (json.loads(text) if text else None)
        finally:
            conn.close()

    def get(self, path):
        status, body = self.request("GET", path)
        return body if status == 200 else None

    def create(self, path, body):
        status, answer = self.request("POST", path, body)
        assert status == 201, f"POST {path}: {status} {answer}"
        return answer

    def replace(self, path, body):
        status, answer = self.request("PUT", path, body)
        assert status == 200, f"PUT {path}: {status} {answer}"
        return answer

    def control(self, path, body=None):
        conn = http.client.HTTPConnection("127.0.0.1", API_PORT, timeout=10)
        try:
            conn.request("POST", "/_test/" + path, body=json.dumps(body or {}),
                         headers={"Content-Type": "application/json"})
            assert conn.getresponse().status == 200
        finally:
            conn.close()


def portal_test_helpers():
    """The portal's own service-test helpers (its binary with the test's settings)."""
    path = os.path.join(HERE, "..", "..", "portal-api", "tests", "service_test.py")
    spec = importlib.util.spec_from_file_location("portal_service_test", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def shipped_env(component):
    """A component's environment as deploy/platform.json ships it (values only)."""
    with open(PLATFORM_DESCRIPTION) as f:
        platform = json.load(f)
    for c in platform["components"]:
        if c["name"] == component:
            return {e["name"]: e["value"] for e in c.get("env", []) if "value" in e}
    raise KeyError(component)


def secret_data(secret):
    return {k: base64.b64decode(v) for k, v in (secret.get("data") or {}).items()}


class Operator:
    """One bouncer-operator process for one namespace."""

    def __init__(self, namespace, folder, extra_env=None, base_env=None):
        self.kubeconfig = kubeconfig = os.path.join(folder, "kubeconfig")
        with open(kubeconfig, "w") as f:
            f.write(f"""apiVersion: v1
kind: Config
clusters: [{{name: c, cluster: {{server: "http://127.0.0.1:{API_PORT}"}}}}]
users: [{{name: u, user: {{token: "{API_TOKEN}"}}}}]
contexts: [{{name: x, context: {{cluster: c, user: u}}}}]
current-context: x
""")
        env = {k: v for k, v in os.environ.items() if not k.startswith("BOUNCER_OPERATOR_")}
        env.update(base_env or {})
        env.update({
            "BOUNCER_OPERATOR_DB_HOST": "127.0.0.1",
            "BOUNCER_OPERATOR_DB_PORT": str(PG_PORT),
            "BOUNCER_OPERATOR_DB_NAME": "bouncer_operator",
            "BOUNCER_OPERATOR_DB_USER": "bouncer_operator",
            "BOUNCER_OPERATOR_DB_PASSWORD": "operator-test",
            "BOUNCER_OPERATOR_DB_SSLMODE": "disable",
        })
        env.update(extra_env or {})
        self.log = open(os.path.join(folder, "operator.log"), "ab")
        self.process = subprocess.Popen(
            [OPERATOR, "--kubeconfig", kubeconfig, "--namespace", namespace,
             "--health-address", "127.0.0.1:0", "--resync-period", "5"],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=20)
        self.log.close()


class Pod:
    """Plays the kubelet for one Deployment: Secret volumes as files, bind-mounted at their
    mount paths in a private mount namespace (over an overlay of the host's /etc, so nothing of
    the host changes), the init containers run to completion, then the container."""

    def __init__(self, kube, namespace, deployment, folder, bin_dir):
        self.bin_dir = bin_dir
        self.folder = tempfile.mkdtemp(prefix="pod-", dir=folder)
        os.chmod(self.folder, 0o755)
        self.log_path = os.path.join(self.folder, "soju.log")
        spec = deployment["spec"]["template"]["spec"]
        self.spec = spec
        self.volumes = {}
        for volume in spec.get("volumes", []):
            secret = kube.get(f"/api/v1/namespaces/{namespace}/secrets/"
                              f"{volume['secret']['secretName']}")
            assert secret is not None, f"the Secret of volume {volume['name']} is missing"
            path = os.path.join(self.folder, "volumes", volume["name"])
            os.makedirs(path)
            for key, value in secret_data(secret).items():
                with open(os.path.join(path, key), "wb") as f:
                    f.write(value)
            # What fsGroup and defaultMode 0440 make of it: readable by the pod's group only.
            for name in os.listdir(path):
                os.chown(os.path.join(path, name), 0, POD_USER)
                os.chmod(os.path.join(path, name), 0o440)
            os.chown(path, 0, POD_USER)
            os.chmod(path, 0o750)
            self.volumes[volume["name"]] = path
        for name in ("upper", "work"):
            os.makedirs(os.path.join(self.folder, name))
        self.process = None

    def command(self, container):
        """The container's command line in a private mount namespace, as the pod's user."""
        mounts = []
        for m in container.get("volumeMounts", []):
            mounts += [self.volumes[m["name"]], m["mountPath"]]
        argv = container.get("command") or [os.path.join(self.bin_dir, "soju")]
        argv = argv + container.get("args", [])
        security = self.spec["securityContext"]
        user = str(container.get("securityContext", {}).get("runAsUser", security["runAsUser"]))
        return ["unshare", "--mount", "--propagation", "private", "--",
                "bash", os.path.join(HERE, "kubelet_mounts.sh"), self.folder, user,
                str(security.get("fsGroup", security["runAsUser"]))] + mounts + ["--"] + argv

    def env(self):
        return {"PATH": self.bin_dir + ":/usr/bin:/bin", "HOME": "/nonexistent"}

    def start(self):
        log = open(self.log_path, "ab")
        for init in self.spec.get("initContainers", []):
            done = subprocess.run(self.command(init), env=self.env(), stdout=log, cwd="/",
                                  stderr=subprocess.STDOUT, timeout=60)
            assert done.returncode == 0, f"init container {init['name']} failed: {self.logs()}"
        self.process = subprocess.Popen(self.command(self.spec["containers"][0]), env=self.env(),
                                        stdout=log, stderr=subprocess.STDOUT, cwd="/")
        log.close()
        return self

    def logs(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=20)
        shutil.rmtree(self.folder, ignore_errors=True)


class IrcServer:
    """ngircd on a loopback port, its own configuration, no DNS and no ident."""

    def __init__(self, port, folder):
        self.port = port
        conf = os.path.join(folder, "ngircd.conf")
        motd = os.path.join(folder, "motd")
        with open(motd, "w") as f:
            f.write("test network\n")
        with open(conf, "w") as f:
            f.write(f"""[Global]
Name = irc.test.invalid
Info = test network
Listen = 127.0.0.1
Ports = {port}
MotdFile = {motd}
PidFile = {folder}/ngircd.pid
ServerUID = 65534
ServerGID = 65534
[Limits]
MaxConnectionsIP = 0
MaxNickLength = 30
[Options]
DNS = no
Ident = no
PAM = no
""")
        self.process = subprocess.Popen(["ngircd", "--nodaemon", "--config", conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(port)

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)


class IrcClient:
    """A line-based IRC client over TCP, TLS or WebSocket (one message per text frame)."""

    def __init__(self, port, tls=False, websocket=False, origin=None, host="irc.test.example"):
        sock = socket.create_connection(("127.0.0.1", port), timeout=10)
        if tls:
            context = ssl.create_default_context()
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
            sock = context.wrap_socket(sock, server_hostname=host)
        self.sock = sock
        self.websocket = websocket
        self.buffer = b""
        self.lines = []
        if websocket:
            try:
                self._handshake(host, origin)
            except (OSError, ConnectionError):
                sock.close()
                raise

    def _handshake(self, host, origin):
        key = base64.b64encode(os.urandom(16)).decode()
        request = (f"GET /socket HTTP/1.1\r\nHost: {host}\r\nUpgrade: websocket\r\n"
                   f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                   "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: text.ircv3.net\r\n")
        if origin:
            request += f"Origin: {origin}\r\n"
        self.sock.sendall((request + "\r\n").encode())
        while b"\r\n\r\n" not in self.buffer:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise ConnectionError("closed during the WebSocket handshake")
            self.buffer += chunk
        head, self.buffer = self.buffer.split(b"\r\n\r\n", 1)
        status = head.split(b"\r\n")[0]
        if b" 101 " not in status:
            raise ConnectionError(f"WebSocket refused: {status.decode()}")

    def send(self, line):
        data = line.encode()
        if not self.websocket:
            self.sock.sendall(data + b"\r\n")
            return
        mask = os.urandom(4)
        header = bytes([0x81])
        if len(data) < 126:
            header += bytes([0x80 | len(data)])
        else:
            header += bytes([0x80 | 126]) + len(data).to_bytes(2, "big")
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def _read_more(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise ConnectionError("connection closed")
        self.buffer += chunk

    def _next_line(self):
        while True:
            if self.websocket:
                if len(self.buffer) >= 2:
                    length = self.buffer[1] & 0x7F
                    start = 2
                    if length == 126:
                        if len(self.buffer) < 4:
                            self._read_more()
                            continue
                        length = int.from_bytes(self.buffer[2:4], "big")
                        start = 4
                    if len(self.buffer) >= start + length:
                        payload = self.buffer[start:start + length]
                        opcode = self.buffer[0] & 0x0F
                        self.buffer = self.buffer[start + length:]
                        if opcode == 1:
                            return payload.decode(errors="replace").rstrip("\r\n")
                        if opcode == 8:
                            raise ConnectionError("WebSocket closed")
                        continue
            elif b"\r\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\r\n", 1)
                return line.decode(errors="replace")
            self._read_more()

    def expect(self, predicate, limit=15.0, answer_pings=True):
        """Reads lines until one satisfies `predicate`; answers PINGs on the way."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            self.sock.settimeout(max(0.1, end - time.monotonic()))
            try:
                line = self._next_line()
            except (socket.timeout, TimeoutError):
                break
            self.lines.append(line)
            words = line.split(" ")
            if answer_pings and words[0] == "PING":
                self.send("PONG " + " ".join(words[1:]))
            if predicate(line):
                return line
        raise AssertionError("no such line; got:\n" + "\n".join(self.lines[-30:]))

    def register(self, nick, user, password):
        """Registers with SASL PLAIN; returns the 001 line."""
        self.send("CAP LS 302")
        self.send(f"NICK {nick}")
        self.send(f"USER {user} 0 * :{nick}")
        self.send("CAP REQ :sasl")
        self.expect(lambda l: " ACK " in l and "sasl" in l)
        self.send("AUTHENTICATE PLAIN")
        self.expect(lambda l: l.startswith("AUTHENTICATE"))
        blob = base64.b64encode(f"\0{user}\0{password}".encode()).decode()
        self.send(f"AUTHENTICATE {blob}")
        outcome = self.expect(lambda l: len(l.split(" ")) > 1 and l.split(" ")[1] in ("903", "904"))
        if outcome.split(" ")[1] != "903":
            self.sock.close()
            raise PermissionError(outcome)
        self.send("CAP END")
        return self.expect(lambda l: l.split(" ")[1:2] == ["001"])

    def close(self):
        try:
            self.send("QUIT :bye")
        except OSError:
            pass
        self.sock.close()


def self_signed(folder, name, common_name):
    key, crt = os.path.join(folder, name + ".key"), os.path.join(folder, name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", f"/CN={common_name}", "-addext", f"subjectAltName=DNS:{common_name}",
                    "-keyout", key, "-out", crt], check=True, capture_output=True)
    with open(crt, "rb") as c, open(key, "rb") as k:
        return c.read(), k.read()


class OAuthStub(http.server.ThreadingHTTPServer):
    """An authorization server with RFC 8414 metadata and RFC 7662 introspection: one client
    (soju / soju-secret) and one token per user."""

    tokens = {"carol-token": "carol"}

    def __init__(self, port):
        outer = self
        self.introspections = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def answer(self, status, body):
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self):
                if self.path == "/.well-known/oauth-authorization-server":
                    base = f"http://127.0.0.1:{port}"
                    self.answer(200, {
                        "issuer": base, "introspection_endpoint": base + "/introspect",
                        "introspection_endpoint_auth_methods_supported": ["client_secret_basic"]})
                else:
                    self.answer(404, {"error": "not_found"})

            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                form = dict(p.split("=", 1) for p in self.rfile.read(length).decode().split("&") if "=" in p)
                expected = "Basic " + base64.b64encode(b"soju:soju-secret").decode()
                if self.path != "/introspect" or self.headers.get("Authorization") != expected:
                    self.answer(401, {"error": "invalid_client"})
                    return
                outer.introspections += 1
                user = OAuthStub.tokens.get(form.get("token", ""))
                self.answer(200, {"active": True, "username": user} if user else {"active": False})

        super().__init__(("127.0.0.1", port), Handler)
        threading.Thread(target=self.serve_forever, daemon=True).start()

    def stop(self):
        self.shutdown()
        self.server_close()


class SojuTest(unittest.TestCase):
    """Each test has a namespace of its own and an operator for it."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="soju-test-")
        os.chmod(cls.folder, 0o755)
        # The pod's user cannot reach the build's cache folder: the binaries go beside the pods.
        cls.bin_dir = os.path.join(cls.folder, "bin")
        shutil.copytree(SOJU_BIN_DIR, cls.bin_dir)
        for name in os.listdir(cls.bin_dir):
            os.chmod(os.path.join(cls.bin_dir, name), 0o755)
        cls.irc_port = FIRST_PORT
        cls.irc = IrcServer(cls.irc_port, cls.folder)
        cls.kube = Kube()

    @classmethod
    def tearDownClass(cls):
        cls.irc.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.ns = "soju-" + self._testMethodName.replace("_", "-")[5:35].strip("-")
        status, _ = self.kube.request("POST", "/api/v1/namespaces", {
            "apiVersion": "v1", "kind": "Namespace", "metadata": {"name": self.ns}})
        self.assertIn(status, (201, 409))
        self.pods = []
        self.operator = None

    def tearDown(self):
        for pod in self.pods:
            pod.stop()
        if self.operator:
            self.operator.stop()

    def start_operator(self, extra_env=None, base_env=None):
        self.operator = Operator(self.ns, self.folder, extra_env, base_env)

    def bouncers(self):
        return BOUNCERS.format(ns=self.ns)

    def create_bouncer(self, name, spec):
        return self.kube.create(self.bouncers(), {
            "apiVersion": "tarnwick.io/v1alpha1", "kind": "SojuBouncer",
            "metadata": {"name": name, "namespace": self.ns}, "spec": spec})

    def ready(self, name):
        b = self.kube.get(f"{self.bouncers()}/{name}") or {}
        for c in (b.get("status") or {}).get("conditions", []):
            if c["type"] == "Ready":
                return c
        return None

    def deployment(self, name):
        return self.kube.get(f"/apis/apps/v1/namespaces/{self.ns}/deployments/{name}")

    def secret(self, name):
        s = self.kube.get(f"/api/v1/namespaces/{self.ns}/secrets/{name}")
        return secret_data(s) if s else None

    def run_pod(self, name, deployment=None):
        """Starts what the Deployment runs and marks it available, as the cluster would."""
        deployment = deployment or eventually(lambda: self.deployment(name), what="Deployment")
        ports = [p["containerPort"]
                 for p in deployment["spec"]["template"]["spec"]["containers"][0].get("ports", [])]
        # A port some other program holds (a system IRC server on 6667, say) would let the
        # readiness wait below succeed against the wrong server.
        for port in ports:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    raise AssertionError(f"port {port} is in use before soju starts")
        pod = Pod(self.kube, self.ns, deployment, self.folder, self.bin_dir).start()
        self.pods.append(pod)
        for port in deployment["spec"]["template"]["spec"]["containers"][0].get("ports", []):
            try:
                wait_for_port(port["containerPort"])
            except AssertionError:
                raise AssertionError(f"soju did not listen on {port['containerPort']}: "
                                     + pod.logs())
        self.kube.control("deployments/available", {"namespace": self.ns, "name": name})
        return pod

    def wait_ready(self, name):
        return eventually(lambda: (self.ready(name) or {}).get("status") == "True" and
                          self.ready(name), what=f"{name} Ready: {self.ready(name)}")

    # -- the cases ---------------------------------------------------------------------------

    def test_minimal_bouncer_with_default_settings_relays_and_replays(self):
        """No listeners, no auth, the operator's default settings (sslmode require): the owner
        logs in with the Secret's first user, talks through soju to ngircd, and gets what was
        said while away replayed after reconnecting."""
        self.start_operator()
        self.create_bouncer("minimal", {"hostname": "minimal.irc.test"})
        pod = self.run_pod("minimal")
        self.wait_ready("minimal")
        login = self.secret("minimal-login")
        user, password = login["username"].decode(), login["password"].decode()
        self.assertEqual(user, "admin")
        self.assertIn("sslmode='require'", self.secret("minimal-config")["soju.conf"].decode())

        alice = IrcClient(6667)
        alice.register("alice", user, password)
        alice.send(f"PRIVMSG BouncerServ :network create -addr irc+insecure://127.0.0.1:"
                   f"{self.irc_port} -name up -nick alice")
        alice.expect(lambda l: "BouncerServ" in l and "created network" in l)
        alice.close()

        alice = IrcClient(6667)
        alice.register("alice", f"{user}/up@laptop", password)
        alice.send("JOIN #herd")
        alice.expect(lambda l: " 366 " in l)
        bob = IrcClient(self.irc_port)
        bob.send("NICK bob")
        bob.send("USER bob 0 * :bob")
        bob.expect(lambda l: l.split(" ")[1:2] == ["001"])
        bob.send("JOIN #herd")
        bob.expect(lambda l: " 366 " in l)
        bob.send("PRIVMSG #herd :moo from bob")
        alice.expect(lambda l: "PRIVMSG #herd :moo from bob" in l)
        alice.send("PRIVMSG #herd :moo from alice")
        bob.expect(lambda l: "PRIVMSG #herd :moo from alice" in l)
        # Delivery is recorded when the client answers a PING.
        alice.send("PING :sync")
        alice.expect(lambda l: "PONG" in l and "sync" in l)
        alice.close()

        time.sleep(0.5)
        bob.send("PRIVMSG #herd :said while alice was away")
        time.sleep(0.5)
        again = IrcClient(6667)
        again.register("alice", f"{user}/up@laptop", password)
        again.expect(lambda l: "said while alice was away" in l)
        again.close()
        bob.close()
        with self.assertRaises(PermissionError):
            IrcClient(6667).register("mallory", user, "wrong password")
        self.assertIsNone(pod.process.poll(), pod.logs())

    def test_every_listener_kind_with_a_renewed_certificate(self):
        """Plain, TLS and WebSocket listeners (with the certificate cert-manager put in the
        Certificate's Secret) complete registration; a WebSocket from a page of the bouncer's
        host name is let in; a renewed certificate changes the pod template."""
        self.start_operator()
        plain, tls, ws, wss = (FIRST_PORT + i for i in (1, 2, 3, 4))
        spec = {"hostname": "multi.irc.test",
                "listeners": [{"address": f":{plain}"},
                              {"address": f"0.0.0.0:{tls}", "tls": True},
                              {"address": f"127.0.0.1:{ws}", "websocket": True},
                              {"address": f"[::]:{wss}", "tls": True, "websocket": True}],
                "tls": {"issuer_ref": {"name": "test-issuer", "kind": "Issuer"},
                        "dns_names": ["multi.irc.test"]}}
        self.create_bouncer("multi", spec)
        cert = eventually(lambda: self.kube.get(
            f"/apis/cert-manager.io/v1/namespaces/{self.ns}/certificates/multi"), what="Certificate")
        self.fill_certificate_secret(cert, "one")
        deployment = eventually(lambda: self.tls_digest_set(), what="the certificate's digest")
        self.run_pod("multi", deployment)
        self.wait_ready("multi")
        login = self.secret("multi-login")
        password = login["password"].decode()
        for port, kind in ((plain, {}), (tls, {"tls": True}), (ws, {"websocket": True}),
                           (wss, {"tls": True, "websocket": True}),
                           (ws, {"websocket": True, "origin": "https://multi.irc.test:8443",
                                 "host": "127.0.0.1"})):
            with self.subTest(port=port, **kind):
                client = IrcClient(port, **kind)
                self.assertIn(" 001 ", client.register("dora", "admin", password))
                client.close()
        # A page of another site may not open a WebSocket on the bouncer.
        with self.assertRaises(ConnectionError):
            IrcClient(ws, websocket=True, origin="https://evil.example", host="127.0.0.1")

        digest = "bouncer-operator.tarnwick.io/tls-digest"
        before = deployment["spec"]["template"]["metadata"]["annotations"][digest]
        renewed_crt, _ = self.fill_certificate_secret(cert, "two")
        renewed = eventually(lambda: (lambda d: d if d["spec"]["template"]["metadata"]
                                      ["annotations"][digest] != before else None)(
                                          self.deployment("multi")),
                             what="the pod template to change")
        # The rollout: the old pod goes, the new one runs the init container again (the first
        # user is there already) and serves the renewed certificate with the same login.
        self.pods.pop().stop()
        pod = self.run_pod("multi", renewed)
        self.assertIn("the soju user admin exists", pod.logs())
        client = IrcClient(tls, tls=True)
        served = ssl.DER_cert_to_PEM_cert(client.sock.getpeercert(binary_form=True))
        self.assertEqual(ssl.PEM_cert_to_DER_cert(served),
                         ssl.PEM_cert_to_DER_cert(renewed_crt.decode()))
        self.assertIn(" 001 ", client.register("dora", "admin", password))
        client.close()

    def test_portal_bouncer_with_the_shipped_settings(self):
        """The user's way: sign in to the portal, make a bouncer, wait until the portal says
        how to connect, and connect an IRC client exactly so (the shown host name stands for
        127.0.0.1; the identity provider's token is the password)."""
        helpers = portal_test_helpers()
        stub = OAuthStub(FIRST_PORT + 9)
        portal = None
        try:
            operator_env = shipped_env("bouncer-operator")
            # The description's addresses are placeholders: the test's database stands in
            # (it speaks TLS, so the shipped sslmode "require" stays).
            self.assertEqual(operator_env["BOUNCER_OPERATOR_BOUNCER_DB_SSLMODE"], "require")
            self.start_operator({"BOUNCER_OPERATOR_DB_SSLMODE":
                                 operator_env["BOUNCER_OPERATOR_DB_SSLMODE"]}, operator_env)
            # An installation step: soju's client for token introspection.
            portal_env = shipped_env("portal-api")
            ref = portal_env["PORTAL_OAUTH2_SECRET_REF"]
            self.kube.create(f"/api/v1/namespaces/{self.ns}/secrets", {
                "apiVersion": "v1", "kind": "Secret", "metadata": {"name": ref},
                "stringData": {"client-id": "soju", "client-secret": "soju-secret"}})
            portal_env.update({
                "PORTAL_LISTEN_ADDRESS": "127.0.0.1",
                "PORTAL_NAMESPACE": self.ns,
                "PORTAL_OAUTH2_URL": f"http://127.0.0.1:{FIRST_PORT + 9}",
            })
            for name in ("PORTAL_PORT", "PORTAL_OIDC_ISSUER_URL", "PORTAL_OIDC_CLIENT_ID",
                         "PORTAL_OIDC_REDIRECT_URL"):
                portal_env.pop(name)  # the helper sets the loopback ones
            portal = helpers.Service(FIRST_PORT + 10, self.operator.kubeconfig, self.ns,
                                     **portal_env)
            browser = webtest.Browser()
            webtest.api_sign_in(browser, portal, "carol")
            created = browser.api("POST", portal.url("/api/v1/bouncers"),
                                  {"name": "Carol's", "hostname_cloak": None})
            self.assertEqual(created.status, 201, created.text)
            name = created.json()["name"]

            # The cluster's part: cert-manager fills the Certificate's Secret (the shipped
            # default issuer), the kubelet runs the pod.
            cert = eventually(lambda: self.kube.get(
                f"/apis/cert-manager.io/v1/namespaces/{self.ns}/certificates/{name}"),
                what="Certificate")
            self.assertEqual(cert["spec"]["issuerRef"]["name"],
                             operator_env["BOUNCER_OPERATOR_DEFAULT_ISSUER_NAME"])
            self.fill_certificate_secret(cert, "portal")
            deployment = eventually(lambda: self.tls_digest_set(name),
                                    what="the certificate's digest")
            self.run_pod(name, deployment)
            service = self.kube.get(f"/api/v1/namespaces/{self.ns}/services/{name}")
            self.assertEqual(service["metadata"]["annotations"]
                             ["external-dns.alpha.kubernetes.io/hostname"],
                             created.json()["hostname"])

            def connect_info():
                shown = browser.api("GET", portal.url(f"/api/v1/bouncers/{name}"))
                return shown.status == 200 and shown.json()["connect"]
            connect = eventually(connect_info, what="the portal to say how to connect")
            self.assertEqual(connect["login"]["method"], "oauth2")
            self.assertEqual(len(connect["endpoints"]), 2)
            for endpoint in connect["endpoints"]:
                with self.subTest(url=endpoint["url"]):
                    self.assertTrue(endpoint["url"].split("://")[1].startswith(
                        connect["host"] + ":"))
                    client = IrcClient(endpoint["port"], tls=endpoint["tls"],
                                       websocket=endpoint["websocket"], host=connect["host"])
                    self.assertIn(" 001 ", client.register("carol", "carol", "carol-token"))
                    client.close()
        finally:
            if portal:
                portal.stop()
            stub.stop()

    def fill_certificate_secret(self, cert, tag):
        """What cert-manager does: the Certificate's Secret with a key pair, its labels from
        secretTemplate and the certificate-name annotation."""
        crt, key = self_signed(self.folder, f"{cert['metadata']['name']}-{tag}",
                               cert["spec"]["dnsNames"][0])
        name = cert["spec"]["secretName"]
        body = {"apiVersion": "v1", "kind": "Secret", "type": "kubernetes.io/tls",
                "metadata": {"name": name, "namespace": self.ns,
                             "labels": cert["spec"]["secretTemplate"]["labels"],
                             "annotations": {"cert-manager.io/certificate-name":
                                             cert["metadata"]["name"]}},
                "data": {"tls.crt": base64.b64encode(crt).decode(),
                         "tls.key": base64.b64encode(key).decode()}}
        path = f"/api/v1/namespaces/{self.ns}/secrets"
        existing = self.kube.get(f"{path}/{name}")
        if existing:
            body["metadata"]["resourceVersion"] = existing["metadata"]["resourceVersion"]
            self.kube.replace(f"{path}/{name}", body)
        else:
            self.kube.create(path, body)
        return crt, key

    def tls_digest_set(self, name="multi"):
        d = self.deployment(name)
        if d and d["spec"]["template"]["metadata"]["annotations"].get(
                "bouncer-operator.tarnwick.io/tls-digest"):
            return d
        return None

    def test_oauth2_issuer_and_new_users(self):
        """auth with the issuer URL: soju discovers the introspection endpoint, accepts a user
        whose token the server vouches for (making the user on first login) and refuses a bad
        token."""
        stub = OAuthStub(FIRST_PORT + 5)
        try:
            self.kube.create(f"/api/v1/namespaces/{self.ns}/secrets", {
                "apiVersion": "v1", "kind": "Secret", "metadata": {"name": "oauth"},
                "stringData": {"client-id": "soju", "client-secret": "soju-secret"}})
            self.start_operator()
            port = FIRST_PORT + 6
            self.create_bouncer("withauth", {
                "hostname": "auth.irc.test", "listeners": [{"address": f":{port}"}],
                "auth": {"oauth2_url": f"http://127.0.0.1:{FIRST_PORT + 5}",
                         "secret_ref": "oauth"}})
            self.run_pod("withauth")
            self.wait_ready("withauth")
            self.assertIsNone(self.secret("withauth-login"))
            client = IrcClient(port)
            self.assertIn(" 001 ", client.register("carol", "carol", "carol-token"))
            client.close()
            with self.assertRaises(PermissionError):
                IrcClient(port).register("carol", "carol", "stolen-token")
            self.assertGreaterEqual(stub.introspections, 2)
        finally:
            stub.stop()

    def test_an_endpoint_for_an_issuer_is_refused_with_a_hint(self):
        self.start_operator()
        self.create_bouncer("endpoint", {
            "hostname": "e.irc.test",
            "auth": {"oauth2_url": "https://id.example/oauth2/introspect"}})
        ready = eventually(lambda: self.ready("endpoint"), what="a status")
        self.assertEqual((ready["status"], ready["reason"]), ("False", "InvalidSpec"))
        self.assertIn("issuer", ready["message"])

    def test_hostname_cloak_is_left_out_and_said(self):
        self.start_operator()
        port = FIRST_PORT + 7
        self.create_bouncer("cloaked", {"hostname": "cloak.irc.test",
                                        "hostname_cloak": "users.cloak.test",
                                        "listeners": [{"address": f":{port}"}]})
        pod = self.run_pod("cloaked")
        ready = self.wait_ready("cloaked")
        self.assertIn("hostname_cloak", ready["message"])
        client = IrcClient(port)
        client.register("erin", "admin", self.secret("cloaked-login")["password"].decode())
        client.close()
        self.assertIsNone(pod.process.poll(), pod.logs())
        events = self.kube.get(f"/apis/events.k8s.io/v1/namespaces/{self.ns}/events")
        self.assertTrue(any(e.get("type") == "Warning" and e["regarding"]["name"] == "cloaked"
                            and "hostname_cloak" in e.get("note", "") for e in events["items"]))
        # The field stays in the resource.
        self.assertEqual(self.kube.get(f"{self.bouncers()}/cloaked")["spec"]["hostname_cloak"],
                         "users.cloak.test")

    def test_database_verified_against_its_ca(self):
        """verify-full with the CA the operator mounts beside the configuration."""
        self.start_operator({"BOUNCER_OPERATOR_BOUNCER_DB_SSLMODE": "verify-full",
                             "BOUNCER_OPERATOR_BOUNCER_DB_CA_FILE": PG_CA})
        port = FIRST_PORT + 8
        self.create_bouncer("verified", {"hostname": "v.irc.test",
                                         "listeners": [{"address": f":{port}"}]})
        self.run_pod("verified")
        self.wait_ready("verified")
        conf = self.secret("verified-config")
        self.assertIn(b"sslrootcert='/etc/soju/db-ca.crt'", conf["soju.conf"])
        client = IrcClient(port)
        client.register("frank", "admin", self.secret("verified-login")["password"].decode())
        client.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
