# Drives the operator benchmark: makes bouncers, marks their Deployments available, waits for
# Ready, counts the writes of one resync and reads the operator's resident memory.
import json
import sys
import time
import urllib.request
from concurrent.futures import ThreadPoolExecutor

server, count, pid, resync = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
NS = "bench"
BOUNCERS = f"{server}/apis/tarnwick.io/v1alpha1/namespaces/{NS}/sojubouncers"


def call(method, url, body=None):
    data = json.dumps(body).encode() if body is not None else None
    req = urllib.request.Request(url, data=data, method=method,
                                 headers={"Content-Type": "application/json"})
    with urllib.request.urlopen(req, timeout=120) as r:
        return json.loads(r.read() or b"null")


def rss_mib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def ready_count():
    items = call("GET", BOUNCERS)["items"]
    n = 0
    for b in items:
        for c in (b.get("status") or {}).get("conditions", []):
            if c["type"] == "Ready" and c["status"] == "True":
                n += 1
    return n, len(items)


call("POST", f"{server}/api/v1/namespaces",
     {"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": NS}})
time.sleep(1)
print(f"operator resident memory before: {rss_mib():.1f} MiB")
start = time.monotonic()
spec = {"hostname": "irc.example", "listeners": [{"address": ":6667"}]}
with ThreadPoolExecutor(8) as pool:
    list(pool.map(lambda i: call("POST", BOUNCERS, {
        "apiVersion": "tarnwick.io/v1alpha1", "kind": "SojuBouncer",
        "metadata": {"name": f"b{i:05d}"}, "spec": spec}), range(count)))
made = time.monotonic() - start
print(f"{count} bouncers created in {made:.1f} s")
while True:
    call("POST", f"{server}/_test/deployments/available")
    ready, total = ready_count()
    if ready == count:
        break
    time.sleep(1)
took = time.monotonic() - start
print(f"{count} bouncers Ready {took:.1f} s after the first was created "
      f"({count / took:.1f} per second)")
time.sleep(3)
call("POST", f"{server}/_test/requests/clear")
time.sleep(resync + 5)
writes = [r for r in call("GET", f"{server}/_test/requests") if r["method"] != "GET"]
reads = len(call("GET", f"{server}/_test/requests"))
print(f"one steady-state resync of {count} bouncers: {len(writes)} writes, {reads} requests")
print(f"operator resident memory with {count} bouncers: {rss_mib():.1f} MiB")
