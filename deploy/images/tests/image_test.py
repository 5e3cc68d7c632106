#!/usr/bin/env python3
"""The platform's images, run the way their Deployments run them: podman with the settings read
from deploy/manifests (the container's user and group, fsGroup, read-only root filesystem,
dropped capabilities, no privilege escalation, the emptyDir volumes as tmpfs, Secret volumes as
read-only files, the service-account token where the pod mounts one, the memory limit, the
arguments and the environment) on the host's network against the loopback fixtures CTest
starts. Only the site's own values are the test's: the addresses and client ids of PostgreSQL,
the OpenID Connect provider, the object store and the API server, and the Secrets.

Each image is checked twice:
  * as deployed: both probes answer, one real request of its kind is served (and the scripts
    and style sheets its pages load, files the image carries beside the binary), and SIGTERM
    stops it with exit status 0 within terminationGracePeriodSeconds;
  * as the image runs by itself (no --user, writable root filesystem, the same request): the
    process is not root, and nothing was written outside the pod's volumes.
bouncer-operator's case makes a bouncer Ready: the soju image runs the Deployment the operator
rendered (its init container, Secret volumes and security context) and an IRC client logs in
through it.

Settings (environment, set by CTest): IMAGES_PG_PORT, IMAGES_PG_STATE (the TLS PostgreSQL of
platform/bouncer-operator/tests/postgres.sh), IMAGES_PG_PASSWORD (its bouncer_operator role),
IMAGES_OIDC_PORT, IMAGES_OIDC_CLIENT_ID, IMAGES_OIDC_CLIENT_SECRET, IMAGES_STORE_PORT,
IMAGES_APISERVER_PORT, IMAGES_APISERVER_STATE (a TLS API server), IMAGES_APISERVER_TOKEN,
IMAGES_IRC_PORT (the first of two ports for the bouncers' listeners).
    image_test.py [unittest arguments, e.g. PasteboxImage]
"""
import base64
import http.client
import importlib.util
import io
import json
import os
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "testing", "python"))
import webtest  # noqa: E402

MANIFESTS = os.path.join(ROOT, "deploy", "manifests")
PG_PORT = int(os.environ.get("IMAGES_PG_PORT", "18960"))
PG_STATE = os.environ.get("IMAGES_PG_STATE", f"/tmp/images-pg-{PG_PORT}")
PG_PASSWORD = os.environ.get("IMAGES_PG_PASSWORD", "operator-test")
OIDC_PORT = int(os.environ.get("IMAGES_OIDC_PORT", "18961"))
OIDC_CLIENT_ID = os.environ.get("IMAGES_OIDC_CLIENT_ID", "images-test")
OIDC_CLIENT_SECRET = os.environ.get("IMAGES_OIDC_CLIENT_SECRET", "images-test-secret")
STORE_PORT = int(os.environ.get("IMAGES_STORE_PORT", "18962"))
API_PORT = int(os.environ.get("IMAGES_APISERVER_PORT", "18964"))
API_STATE = os.environ.get("IMAGES_APISERVER_STATE", "/tmp/images-apiserver")
API_TOKEN = os.environ.get("IMAGES_APISERVER_TOKEN", "images-test-token")
IRC_PORT = int(os.environ.get("IMAGES_IRC_PORT", "18970"))
RUN = f"tarnwick-image-test-{os.getpid()}"


def eventually(check, limit=60.0, what="condition"):
    end = time.monotonic() + limit
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.25)


def podman(*args, check=True, timeout=120):
    done = subprocess.run(["podman", *args], capture_output=True, text=True, timeout=timeout)
    if check and done.returncode != 0:
        raise AssertionError(f"podman {' '.join(args[:3])}: {done.stderr.strip()}")
    return done


def manifest_deployment(name):
    for file in sorted(os.listdir(MANIFESTS)):
        with open(os.path.join(MANIFESTS, file)) as f:
            obj = json.load(f)
        if obj.get("kind") == "Deployment" and obj["metadata"]["name"] == name:
            return obj
    raise KeyError(f"no Deployment {name} in {MANIFESTS}")


def superuser_sql(*statements):
    """SQL as PostgreSQL's superuser over the fixture's socket (the test runs as root)."""
    command = ["psql", "-q", "-X", "-v", "ON_ERROR_STOP=1", "-h", PG_STATE, "-p", str(PG_PORT),
               "-U", "postgres", "-d", "postgres"]
    for s in statements:
        command += ["-c", s]
    if os.geteuid() == 0:
        command = ["runuser", "-u", "postgres", "--"] + command
    subprocess.run(command, check=True, capture_output=True, cwd="/")


def database_for(role, password):
    """A role owning a database of the same name, as a site's database administrator makes."""
    superuser_sql(f"DO $$ BEGIN IF NOT EXISTS (SELECT FROM pg_roles WHERE rolname = '{role}') "
                  f"THEN CREATE ROLE {role} LOGIN PASSWORD '{password}'; END IF; END $$")
    try:
        superuser_sql(f"CREATE DATABASE {role} OWNER {role}")
    except subprocess.CalledProcessError:
        pass  # there from the other pass


class Kube:
    """The TLS API server with the test's token, as kubectl would talk to it."""

    def __init__(self):
        self.context = ssl.create_default_context(cafile=os.path.join(API_STATE, "ca.crt"))

    def request(self, method, path, body=None):
        conn = http.client.HTTPSConnection("127.0.0.1", API_PORT, timeout=10, context=self.context)
        headers = {"Authorization": f"Bearer {API_TOKEN}", "Accept": "application/json"}
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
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

    def create(self, path, body, exists_ok=False):
        status, answer = self.request("POST", path, body)
        assert status == 201 or (exists_ok and status == 409), f"POST {path}: {status} {answer}"
        return answer

    def namespace(self, name):
        self.create("/api/v1/namespaces", {"apiVersion": "v1", "kind": "Namespace",
                                           "metadata": {"name": name}}, exists_ok=True)

    def control(self, path, body):
        conn = http.client.HTTPSConnection("127.0.0.1", API_PORT, timeout=10, context=self.context)
        try:
            conn.request("POST", "/_test/" + path, body=json.dumps(body),
                         headers={"Content-Type": "application/json"})
            assert conn.getresponse().status == 200
        finally:
            conn.close()


def memory_for_podman(quantity):
    units = {"Ki": "k", "Mi": "m", "Gi": "g"}
    match = re.fullmatch(r"(\d+)(Ki|Mi|Gi)?", quantity)
    assert match, f"memory quantity {quantity}"
    return match.group(1) + units.get(match.group(2) or "", "b")


class Container:
    """One container of a pod template, run by podman as the kubelet would run it.
    `as_deployed` False runs it as the image runs by itself: its own user, a writable root."""

    def __init__(self, pod, container, name, env=None, volume_dirs=None,
                 service_account_dir=None, as_deployed=True):
        self.pod, self.spec, self.name = pod, container, name
        self.folder = tempfile.mkdtemp(prefix="image-test-")
        self.mount_points = []
        pod_security = pod.get("securityContext", {})
        security = container.get("securityContext", {})
        # The restricted profile the Deployments promise; the runs below rely on it.
        self.seccomp = security.get("seccompProfile", pod_security.get("seccompProfile", {}))
        # No tmpfs of podman's own on a read-only root, and no /etc/passwd entry added for the
        # user: what the program writes is then all that changes.
        args = ["run", "--detach", "--pull=never", "--network=host", "--name", name,
                "--read-only-tmpfs=false", "--passwd=false"]
        if as_deployed:
            uid = security.get("runAsUser", pod_security.get("runAsUser"))
            gid = security.get("runAsGroup", pod_security.get("runAsGroup", uid))
            if uid is not None:
                args += ["--user", f"{uid}:{gid}"]
            if security.get("readOnlyRootFilesystem"):
                args.append("--read-only")
        if "fsGroup" in pod_security:
            args += ["--group-add", str(pod_security["fsGroup"])]
        caps = security.get("capabilities", {})
        args += [a for cap in caps.get("drop", []) for a in ("--cap-drop", cap)]
        args += [a for cap in caps.get("add", []) for a in ("--cap-add", cap)]
        if security.get("allowPrivilegeEscalation") is False:
            args += ["--security-opt", "no-new-privileges"]
        memory = container.get("resources", {}).get("limits", {}).get("memory")
        if memory:
            args += ["--memory", memory_for_podman(memory)]
        volumes = {v["name"]: v for v in pod.get("volumes", [])}
        for mount in container.get("volumeMounts", []):
            volume = volumes[mount["name"]]
            path = mount["mountPath"]
            self.mount_points.append(path)
            if "emptyDir" in volume:
                args += ["--tmpfs", f"{path}:rw,mode=1777"]
            elif "secret" in volume:
                source = (volume_dirs or {})[mount["name"]]
                args += ["-v", f"{source}:{path}:ro"]
            else:
                raise AssertionError(f"volume kind of {mount['name']} not played here")
        environment = dict(env or {})
        if pod.get("automountServiceAccountToken", True) and service_account_dir:
            path = "/var/run/secrets/kubernetes.io/serviceaccount"
            args += ["-v", f"{service_account_dir}:{path}:ro"]
            self.mount_points.append(path)
            environment.update({"KUBERNETES_SERVICE_HOST": "127.0.0.1",
                                "KUBERNETES_SERVICE_PORT": str(API_PORT)})
        env_file = os.path.join(self.folder, "env")
        with open(os.open(env_file, os.O_WRONLY | os.O_CREAT, 0o600), "w") as f:
            for key, value in environment.items():
                assert "\n" not in value, key
                f.write(f"{key}={value}\n")
        args += ["--env-file", env_file]
        if container.get("command"):
            args += ["--entrypoint", json.dumps(container["command"])]
        self.args = args + [container["image"]] + container.get("args", [])

    def start(self):
        podman(*self.args)
        return self

    def run_to_completion(self, timeout=60):
        podman(*self.args)
        podman("wait", self.name, timeout=timeout)
        code = self.inspect("{{.State.ExitCode}}")
        assert code == "0", f"{self.name} exited {code}: {self.logs()}"

    def inspect(self, fmt):
        return podman("inspect", "--format", fmt, self.name).stdout.strip()

    def running(self):
        return self.inspect("{{.State.Running}}") == "true"

    def logs(self):
        done = podman("logs", self.name, check=False)
        return done.stdout[-4000:] + done.stderr[-4000:]

    def port(self, name_or_number):
        if isinstance(name_or_number, int):
            return name_or_number
        for p in self.spec.get("ports", []):
            if p["name"] == name_or_number:
                return p["containerPort"]
        raise KeyError(name_or_number)

    def probe(self, probe):
        """One probe as the kubelet makes it: 200-399 for httpGet, a connection for tcpSocket."""
        timeout = probe.get("timeoutSeconds", 1)
        try:
            if "httpGet" in probe:
                get = probe["httpGet"]
                conn = http.client.HTTPConnection("127.0.0.1", self.port(get["port"]),
                                                  timeout=timeout)
                try:
                    conn.request("GET", get.get("path", "/"))
                    return 200 <= conn.getresponse().status < 400
                finally:
                    conn.close()
            if "tcpSocket" in probe:
                socket.create_connection(("127.0.0.1", self.port(probe["tcpSocket"]["port"])),
                                         timeout=timeout).close()
                return True
        except OSError:
            return False
        raise AssertionError(f"probe kind not played here: {probe}")

    def wait_ready(self, limit=60.0):
        def ready():
            if not self.running():
                raise AssertionError(f"{self.name} exited: {self.logs()}")
            return all(self.probe(self.spec[p]) for p in ("readinessProbe", "livenessProbe")
                       if p in self.spec)
        try:
            eventually(ready, limit, f"{self.name}'s probes")
        except AssertionError as e:
            raise AssertionError(f"{e}\n{self.logs()}") from None

    def process_uid(self):
        pid = self.inspect("{{.State.Pid}}")
        with open(f"/proc/{pid}/status") as f:
            return int(re.search(r"^Uid:\s+(\d+)", f.read(), re.M).group(1))

    def stop(self):
        """SIGTERM (podman's default stop signal) and the pod's grace period, then the exit
        status and the time it took."""
        grace = self.pod.get("terminationGracePeriodSeconds", 30)
        started = time.monotonic()
        podman("stop", "--time", str(grace), self.name, timeout=grace + 30)
        return int(self.inspect("{{.State.ExitCode}}")), time.monotonic() - started, grace

    # What the runtime mounts into every container, as the kubelet does too.
    RUNTIME_MOUNTS = ("/etc/hosts", "/etc/hostname", "/etc/resolv.conf", "/run/.containerenv")

    def written_outside_volumes(self):
        """What the container changed in its image's filesystem: anything but its volumes'
        and the runtime's mount points (and the folders above them, which the runtime makes)."""
        changed = podman("diff", self.name).stdout.split()
        paths = [p for p in changed if p.startswith("/")]
        mounts = [re.sub(r"^/var/run/", "/run/", m)
                  for m in self.mount_points + list(self.RUNTIME_MOUNTS)]

        def mount_related(path):
            return any(m == path or m.startswith(path.rstrip("/") + "/") or
                       path.startswith(m + "/") for m in mounts)
        return [p for p in paths if not mount_related(p)]

    def remove(self):
        podman("rm", "--force", "--time", "0", self.name, check=False)
        shutil.rmtree(self.folder, ignore_errors=True)


def pod_env(container, overrides, secrets):
    """The container's environment from its manifest: values as written, secretKeyRef from the
    test's Secrets, and the site's values in `overrides` (each must name a variable the
    manifest sets)."""
    env, names = {}, {e["name"] for e in container.get("env", [])}
    unknown = set(overrides) - names
    assert not unknown, f"the manifest sets no {sorted(unknown)}"
    for e in container.get("env", []):
        if e["name"] in overrides:
            env[e["name"]] = overrides[e["name"]]
        elif "value" in e:
            env[e["name"]] = e["value"]
        else:
            ref = e["valueFrom"]["secretKeyRef"]
            env[e["name"]] = secrets[(ref["name"], ref["key"])]
    return env


def check_page_assets(case, target, page):
    """Every script and style sheet a page of the service loads from the service answers: the
    files the image must carry beside the binary (templates, libraries of the pages)."""
    paths = re.findall(r'<(?:script[^>]*\bsrc|link[^>]*\bhref)="(/[^"/][^"]*)"', page)
    for path in paths:
        answer = webtest.exchange("GET", target.url(path))
        case.assertEqual(answer.status, 200, f"{path} on the page is not served")
        case.assertGreater(len(answer.body), 0, path)


class Target:
    """The container's HTTP port as webtest's helpers address a service."""

    def __init__(self, port):
        self.port = port

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"


class ImageCase:
    """One platform image, as deployed and as it runs by itself (mixed into a TestCase)."""

    component = None  # the Deployment's name
    overrides = {}
    secrets = {}

    @classmethod
    def setUpClass(cls):
        cls.deployment = manifest_deployment(cls.component)
        cls.pod = cls.deployment["spec"]["template"]["spec"]
        cls.container_spec = cls.pod["containers"][0]
        image = cls.container_spec["image"]
        if podman("image", "exists", image, check=False).returncode != 0:
            raise AssertionError(f"no image {image}: bash scripts/images.sh builds it")

    def service_account(self):
        """What the kubelet mounts for the pod's service account: the token, the API server's
        CA and the pod's namespace."""
        folder = tempfile.mkdtemp(prefix="image-test-sa-")
        os.chmod(folder, 0o755)
        with open(os.path.join(folder, "token"), "w") as f:
            f.write(API_TOKEN)
        shutil.copy(os.path.join(API_STATE, "ca.crt"), os.path.join(folder, "ca.crt"))
        with open(os.path.join(folder, "namespace"), "w") as f:
            f.write(self.deployment["metadata"]["namespace"])
        for name in os.listdir(folder):
            os.chmod(os.path.join(folder, name), 0o644)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        return folder

    def run_image(self, as_deployed, tag):
        env = pod_env(self.container_spec, self.overrides, self.secrets)
        sa = self.service_account() if self.pod.get("automountServiceAccountToken") else None
        container = Container(self.pod, self.container_spec, f"{RUN}-{self.component}-{tag}",
                              env=env, service_account_dir=sa, as_deployed=as_deployed)
        self.addCleanup(container.remove)
        self.assertEqual(container.seccomp.get("type"), "RuntimeDefault")
        container.start()
        container.wait_ready()
        return container

    def check_stop(self, container):
        code, seconds, grace = container.stop()
        self.assertEqual(code, 0, f"exit status on SIGTERM: {container.logs()}")
        self.assertLess(seconds, grace)
        print(f"{self.component} ({container.name}): stopped on SIGTERM in {seconds:.1f} s "
              f"(grace {grace} s)")

    def serve(self, target, tag):
        raise NotImplementedError

    def http_port(self):
        return self.container_spec["ports"][0]["containerPort"]

    def test_as_deployed(self):
        container = self.run_image(True, "deployed")
        self.serve(Target(self.http_port()), "deployed")
        self.assertTrue(container.running(), container.logs())
        self.check_stop(container)

    def test_as_the_image_runs_itself(self):
        """No --user and a writable root: the image's own user is not root, and serving a
        request writes nothing outside the pod's volumes."""
        image_user = podman("image", "inspect", "--format", "{{.Config.User}}",
                            self.container_spec["image"]).stdout.strip()
        self.assertRegex(image_user, r"^[1-9][0-9]*:[1-9][0-9]*$",
                         "the image's user must be numeric and not root (runAsNonRoot)")
        container = self.run_image(False, "itself")
        self.assertNotEqual(container.process_uid(), 0, "the image runs as root")
        self.assertEqual(container.process_uid(), self.pod["securityContext"]["runAsUser"])
        self.serve(Target(self.http_port()), "itself")
        self.check_stop(container)
        self.assertEqual(container.written_outside_volumes(), [])


def oidc_overrides(prefix, port):
    return {f"{prefix}_OIDC_ISSUER_URL": f"http://127.0.0.1:{OIDC_PORT}",
            f"{prefix}_OIDC_CLIENT_ID": OIDC_CLIENT_ID,
            f"{prefix}_OIDC_REDIRECT_URL": f"http://127.0.0.1:{port}/auth/callback"}


class PasteboxImage(ImageCase, unittest.TestCase):
    component = "pastebox"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        database_for("pastebox", "pastebox-image-test")
        cls.overrides = {"PASTEBOX_DB_HOST": "127.0.0.1", "PASTEBOX_DB_PORT": str(PG_PORT),
                         **oidc_overrides("PASTEBOX", 8080)}
        cls.secrets = {("pastebox-db", "password"): "pastebox-image-test",
                       ("pastebox-oidc", "client-secret"): OIDC_CLIENT_SECRET}

    def serve(self, target, tag):
        b = webtest.Browser()
        webtest.sign_in(b, target, f"paster-{tag}")
        token = webtest.csrf_token(b.get(target.url("/")).text)
        # A language, so that the page loads the highlighting library too.
        content = f"print('moo from the {tag} image')"
        made = b.post(target.url("/paste"), {"csrf_token": token, "title": "image test",
                                             "language": "python", "content": content},
                      follow=False)
        self.assertEqual(made.status, 303, made.text)
        raw = webtest.exchange("GET", target.url(made.header("location") + "/raw"))
        self.assertEqual((raw.status, raw.body), (200, content.encode()))
        page = b.get(target.url(made.header("location")))
        self.assertEqual(page.status, 200)
        check_page_assets(self, target, page.text)


class PicsImage(ImageCase, unittest.TestCase):
    component = "pics"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        database_for("pics", "pics-image-test")
        cls.overrides = {"PICS_DB_HOST": "127.0.0.1", "PICS_DB_PORT": str(PG_PORT),
                         "PICS_S3_ENDPOINT": f"http://127.0.0.1:{STORE_PORT}",
                         **oidc_overrides("PICS", 8080)}
        cls.secrets = {("pics-db", "password"): "pics-image-test",
                       ("pics-oidc", "client-secret"): OIDC_CLIENT_SECRET,
                       ("pics-s3", "access-key"): "S3RVER", ("pics-s3", "secret-key"): "S3RVER"}

    def serve(self, target, tag):
        from PIL import Image
        b = webtest.Browser()
        webtest.api_sign_in(b, target, f"picturer-{tag}")
        out = io.BytesIO()
        Image.new("RGB", (120, 80), (200, 120, 40)).save(out, "PNG")
        made = b.request("POST", target.url("/api/v1/pictures"), body=out.getvalue(),
                         headers={"Content-Type": "image/png", "X-CSRF-Token": b.csrf})
        self.assertEqual(made.status, 201, made.text)
        for path in (made.json()["url"], made.json()["thumbnail_url"]):
            shown = webtest.exchange("GET", target.url(path))
            self.assertEqual(shown.status, 200, path)
            self.assertTrue(shown.header("content-type").startswith("image/"), path)
        Image.open(io.BytesIO(webtest.exchange("GET", target.url(made.json()["url"])).body))
        check_page_assets(self, target, b.get(target.url("/")).text)


class PortalApiImage(ImageCase, unittest.TestCase):
    component = "portal-api"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.kube = Kube()
        cls.namespace = next(e["value"] for e in cls.container_spec["env"]
                             if e["name"] == "PORTAL_NAMESPACE")
        cls.kube.namespace(cls.namespace)
        cls.overrides = oidc_overrides("PORTAL", 8080)
        cls.secrets = {("portal-oidc", "client-secret"): OIDC_CLIENT_SECRET}

    def serve(self, target, tag):
        b = webtest.Browser()
        webtest.api_sign_in(b, target, f"ircer-{tag}")
        made = b.api("POST", target.url("/api/v1/bouncers"),
                     {"name": f"image {tag}", "hostname_cloak": None})
        self.assertEqual(made.status, 201, made.text)
        name = made.json()["name"]
        stored = self.kube.get(f"/apis/tarnwick.io/v1alpha1/namespaces/{self.namespace}"
                               f"/sojubouncers/{name}")
        self.assertIsNotNone(stored, "the bouncer is not on the API server")
        check_page_assets(self, target, b.get(target.url("/")).text)
        self.assertEqual(b.api("DELETE", target.url(f"/api/v1/bouncers/{name}")).status, 204)


def soju_helpers():
    """The real-soju test's IRC client and certificate maker."""
    path = os.path.join(ROOT, "platform", "bouncer-operator", "tests", "soju_test.py")
    spec = importlib.util.spec_from_file_location("soju_test", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class BouncerOperatorImage(ImageCase, unittest.TestCase):
    """The operator makes a bouncer Ready; the soju image runs what the operator rendered."""

    component = "bouncer-operator"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.kube = Kube()
        args = cls.container_spec["args"]
        cls.namespace = args[args.index("--namespace") + 1]
        for ns in (cls.namespace, cls.deployment["metadata"]["namespace"]):
            cls.kube.namespace(ns)
        cls.overrides = {"BOUNCER_OPERATOR_DB_HOST": "127.0.0.1",
                         "BOUNCER_OPERATOR_DB_PORT": str(PG_PORT)}
        cls.secrets = {("bouncer-operator-db", "password"): PG_PASSWORD}
        cls.soju = soju_helpers()
        cls.ports = {"deployed": IRC_PORT, "itself": IRC_PORT + 1}

    def http_port(self):
        return None

    def bouncers(self):
        return f"/apis/tarnwick.io/v1alpha1/namespaces/{self.namespace}/sojubouncers"

    def ready(self, name):
        b = self.kube.get(f"{self.bouncers()}/{name}") or {}
        for c in (b.get("status") or {}).get("conditions", []):
            if c["type"] == "Ready":
                return c
        return None

    def secret_volumes(self, pod, folder):
        """The pod's Secret volumes as the kubelet writes them (fsGroup, defaultMode)."""
        dirs, group = {}, pod["securityContext"].get("fsGroup", 0)
        for volume in pod.get("volumes", []):
            secret = self.kube.get(f"/api/v1/namespaces/{self.namespace}/secrets/"
                                   f"{volume['secret']['secretName']}")
            self.assertIsNotNone(secret, f"the Secret of volume {volume['name']}")
            path = os.path.join(folder, volume["name"])
            os.makedirs(path)
            for key, value in (secret.get("data") or {}).items():
                file = os.path.join(path, key)
                with open(file, "wb") as f:
                    f.write(base64.b64decode(value))
                os.chown(file, 0, group)
                os.chmod(file, volume["secret"].get("defaultMode", 0o644))
            os.chown(path, 0, group)
            os.chmod(path, 0o750)
            dirs[volume["name"]] = path
        return dirs

    def fill_certificate(self, name, folder):
        """cert-manager's part, where the operator asked for a Certificate."""
        cert = self.kube.get(f"/apis/cert-manager.io/v1/namespaces/{self.namespace}"
                             f"/certificates/{name}")
        if cert is None:
            return
        crt, key = self.soju.self_signed(folder, name, cert["spec"]["dnsNames"][0])
        self.kube.create(f"/api/v1/namespaces/{self.namespace}/secrets", {
            "apiVersion": "v1", "kind": "Secret", "type": "kubernetes.io/tls",
            "metadata": {"name": cert["spec"]["secretName"],
                         "labels": cert["spec"].get("secretTemplate", {}).get("labels", {}),
                         "annotations": {"cert-manager.io/certificate-name": name}},
            "data": {"tls.crt": base64.b64encode(crt).decode(),
                     "tls.key": base64.b64encode(key).decode()}}, exists_ok=True)
        eventually(lambda: self.deployment_of(name)["spec"]["template"]["metadata"]
                   .get("annotations", {}).get("bouncer-operator.tarnwick.io/tls-digest"),
                   what="the certificate in the pod template")

    def deployment_of(self, name):
        return self.kube.get(f"/apis/apps/v1/namespaces/{self.namespace}/deployments/{name}")

    def serve(self, target, tag):
        """A bouncer made Ready: the operator's objects, its pod run from the soju image with
        the rendered settings (as deployed or as the image runs by itself, like the operator),
        and an IRC client logged in through it."""
        as_deployed = tag == "deployed"
        name, port = f"image-{tag}", self.ports[tag]
        self.kube.create(self.bouncers(), {
            "apiVersion": "tarnwick.io/v1alpha1", "kind": "SojuBouncer",
            "metadata": {"name": name, "namespace": self.namespace},
            "spec": {"hostname": f"{name}.irc.test",
                     "listeners": [{"address": f":{port}", "tls": False}]}})
        folder = tempfile.mkdtemp(prefix="image-test-pod-")
        os.chmod(folder, 0o755)
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        eventually(lambda: self.deployment_of(name), what="the bouncer's Deployment")
        time.sleep(1)  # a Certificate, where one is made, comes with the Deployment
        self.fill_certificate(name, folder)
        deployment = self.deployment_of(name)
        pod = deployment["spec"]["template"]["spec"]
        self.assertEqual(pod["containers"][0]["image"],
                         next(e["value"] for e in self.container_spec["env"]
                              if e["name"] == "BOUNCER_OPERATOR_SOJU_IMAGE"))
        volumes = self.secret_volumes(pod, folder)
        for init in pod.get("initContainers", []):
            c = Container(pod, init, f"{RUN}-{name}-{init['name']}", volume_dirs=volumes,
                          as_deployed=as_deployed)
            self.addCleanup(c.remove)
            c.run_to_completion()
        soju = Container(pod, pod["containers"][0], f"{RUN}-{name}", volume_dirs=volumes,
                         as_deployed=as_deployed)
        self.addCleanup(soju.remove)
        soju.start()
        soju.wait_ready()
        if not as_deployed:
            self.assertNotEqual(soju.process_uid(), 0, "the soju image runs as root")
        self.kube.control("deployments/available", {"namespace": self.namespace, "name": name})
        ready = eventually(lambda: (self.ready(name) or {}).get("status") == "True" and
                           self.ready(name), what=f"{name} Ready: {self.ready(name)}")
        print(f"{name}: Ready ({ready.get('reason')})")
        login = self.kube.get(f"/api/v1/namespaces/{self.namespace}/secrets/{name}-login")
        password = base64.b64decode(login["data"]["password"]).decode()
        user = base64.b64decode(login["data"]["username"]).decode()
        client = self.soju.IrcClient(port)
        self.assertIn(" 001 ", client.register("imagetester", user, password))
        client.close()
        self.check_stop(soju)
        if not as_deployed:
            self.assertEqual(soju.written_outside_volumes(), [])

    def test_as_deployed(self):
        container = self.run_image(True, "deployed")
        self.serve(None, "deployed")
        self.assertTrue(container.running(), container.logs())
        self.check_stop(container)


if __name__ == "__main__":
    unittest.main(verbosity=2)
