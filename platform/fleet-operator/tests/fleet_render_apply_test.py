"""fleet-render --apply against the loopback API server: --check on an empty cluster names what
it would create and writes nothing; the apply creates it; a second apply only reads; a changed
object is put back; a claim is never shrunk.

    fleet_render_apply_test.py FLEET_RENDER DESCRIPTION KUBECONFIG SERVER_URL
"""
import json
import os
import subprocess
import sys
import tempfile
import urllib.request

render, description, kubeconfig, server = sys.argv[1:5]


def call(method, path, body=None, content_type="application/json"):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(server + path, data=data, method=method,
                                 headers={"Content-Type": content_type})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read() or b"null")


def fleet_render(*args, description_path=description):
    run = subprocess.run([render, "--description", description_path, "--apply",
                          "--kubeconfig", kubeconfig, *args],
                         capture_output=True, text=True, timeout=120)
    return run.returncode, run.stdout, run.stderr


def writes():
    return [r for r in call("GET", "/_test/requests") if r["method"] != "GET"]


def check(condition, message):
    if not condition:
        sys.exit("FAIL: " + message)


call("POST", "/_test/reset")
call("POST", "/_test/requests/clear")

code, out, err = fleet_render("--check")
check(code == 1, f"--check on an empty cluster exits 1, got {code}: {out}{err}")
check("would create Namespace tarnwick" in out, out)
check("would create Deployment tarnwick/pastebox" in out, out)
check(writes() == [], f"--check wrote: {writes()}")

code, out, err = fleet_render()
check(code == 0, f"apply: {code}: {out}{err}")
check("create Deployment tarnwick/pastebox" in out, out)
deployment = call("GET", "/apis/apps/v1/namespaces/tarnwick/deployments/pastebox")
check("fleet-operator.tarnwick.io/digest" in deployment["metadata"]["annotations"], "no digest")

call("POST", "/_test/requests/clear")
code, out, err = fleet_render()
check(code == 0, f"second apply: {code}: {out}{err}")
requests = call("GET", "/_test/requests")
check(writes() == [], f"the second apply wrote: {writes()}")
check(out.strip().endswith(f"{len(requests)} requests, 0 writes"), out)
print("unchanged apply of deploy/platform.json:", out.strip().splitlines()[-1])

code, out, err = fleet_render("--check")
check(code == 0 and "would" not in out, f"--check after the apply: {code}: {out}{err}")

# A Deployment changed by hand is put back; others' labels stay.
call("PATCH", "/apis/apps/v1/namespaces/tarnwick/deployments/pastebox",
     {"metadata": {"labels": {"team": "theirs"}},
      "spec": {"template": {"spec": {"containers": [{"name": "pastebox",
                                                     "image": "evil:latest"}]}}}},
     "application/merge-patch+json")
code, out, err = fleet_render("--check")
check(code == 1 and "would replace Deployment tarnwick/pastebox" in out, f"{code}: {out}{err}")
code, out, err = fleet_render()
check(code == 0 and "replace Deployment tarnwick/pastebox" in out, f"{code}: {out}{err}")
deployment = call("GET", "/apis/apps/v1/namespaces/tarnwick/deployments/pastebox")
check(deployment["spec"]["template"]["spec"]["containers"][0]["image"] != "evil:latest",
      "the image was not put back")
check(deployment["metadata"]["labels"].get("team") == "theirs", "another's label was dropped")

# A claim grows with its description but is never shrunk: a smaller size is refused and
# nothing is written.
def with_claim(size):
    platform = json.load(open(description))
    pics = next(c for c in platform["components"] if c["name"] == "pics")
    pics["volumes"] = pics.get("volumes", []) + [
        {"name": "scratch", "size": size, "mount_path": "/srv/scratch"}]
    f = tempfile.NamedTemporaryFile("w", suffix=".json", delete=False)
    json.dump(platform, f)
    f.close()
    return f.name


paths = [with_claim("2Gi"), with_claim("1Gi")]
try:
    code, out, err = fleet_render(description_path=paths[0])
    check(code == 0 and "create PersistentVolumeClaim tarnwick/pics-scratch" in out,
          f"claim: {code}: {out}{err}")
    call("POST", "/_test/requests/clear")
    code, out, err = fleet_render(description_path=paths[1])
    check(code == 2 and "never shrunk" in err, f"shrink: {code}: {out}{err}")
    check(writes() == [], f"a refused shrink wrote: {writes()}")
    claim = call("GET", "/api/v1/namespaces/tarnwick/persistentvolumeclaims/pics-scratch")
    check(claim["spec"]["resources"]["requests"]["storage"] == "2Gi", "the claim changed")
finally:
    for path in paths:
        os.unlink(path)
print("ok")
