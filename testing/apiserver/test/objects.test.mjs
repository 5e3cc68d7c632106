// Writes and reads of single objects: identity, errors, preconditions, generation, the status
// subresource, patches, finalizers, and metadata-only answers.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { BOUNCERS, CM, DEPLOYMENTS, Server, bouncer, deployment } from "./harness.mjs";

const META = "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1";

let s;
before(async () => { s = await Server.start(); });
after(() => s.stop());
beforeEach(async () => { await s.post("/_test/reset"); });

function assertStatus(reply, code, reason) {
  assert.equal(reply.status, code, JSON.stringify(reply.body));
  assert.equal(reply.body.kind, "Status");
  assert.equal(reply.body.apiVersion, "v1");
  assert.equal(reply.body.status, "Failure");
  assert.equal(reply.body.code, code);
  assert.equal(reply.body.reason, reason);
  assert.equal(typeof reply.body.message, "string");
}

describe("create and read", () => {
  it("fills uid, creationTimestamp, generation and a resourceVersion from one counter", async () => {
    const a = await s.post(CM, { metadata: { name: "a" }, data: { k: "v" } });
    const b = await s.post(BOUNCERS, bouncer("b"));
    assert.equal(a.status, 201);
    assert.equal(b.status, 201);
    assert.match(a.body.metadata.uid, /^[0-9a-f-]{36}$/);
    assert.match(a.body.metadata.creationTimestamp, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    assert.equal(a.body.metadata.generation, 1);
    assert.equal(Number(b.body.metadata.resourceVersion), Number(a.body.metadata.resourceVersion) + 1);
    const got = await s.get(`${CM}/a`);
    assert.deepEqual(got.body, a.body);
  });

  it("names objects from generateName", async () => {
    const r = await s.post(CM, { metadata: { generateName: "job-" } });
    assert.equal(r.status, 201);
    assert.match(r.body.metadata.name, /^job-[a-z0-9]{5}$/);
  });

  const failures = [
    ["an existing name", "POST", CM, { metadata: { name: "taken" } }, 409, "AlreadyExists"],
    ["a missing object", "GET", `${CM}/nothing`, undefined, 404, "NotFound"],
    ["a missing namespace", "POST", "/api/v1/namespaces/nowhere/configmaps", { metadata: { name: "x" } }, 404, "NotFound"],
    ["a body that is not JSON", "POST", CM, "{not json", 400, "BadRequest"],
    ["a kind that is not the resource's", "POST", CM, { kind: "Secret", metadata: { name: "x" } }, 400, "BadRequest"],
    ["a name the URL does not give", "PUT", `${CM}/taken`, { metadata: { name: "other" } }, 400, "BadRequest"],
    ["a name that is not a DNS subdomain", "POST", CM, { metadata: { name: "Upper_Case" } }, 422, "Invalid"],
    ["a label value that is too long", "POST", CM, { metadata: { name: "x", labels: { a: "v".repeat(64) } } }, 422, "Invalid"],
    ["a stale resourceVersion", "PUT", `${CM}/taken`, { metadata: { name: "taken", resourceVersion: "1" } }, 409, "Conflict"],
    ["a strategic merge patch", "PATCH", `${CM}/taken`, "{}", 415, "UnsupportedMediaType"],
    ["an unknown resource", "GET", "/apis/example.com/v1/things", undefined, 404, "NotFound"],
  ];
  for (const [what, method, path, body, code, reason] of failures) {
    it(`answers ${code} ${reason} for ${what}`, async () => {
      await s.post(CM, { metadata: { name: "taken" } });
      const headers = method === "PATCH" ? { "Content-Type": "application/strategic-merge-patch+json" } : {};
      assertStatus(await s.request(method, path, body, headers), code, reason);
    });
  }

  it("gives field causes with 422", async () => {
    const r = await s.post(CM, { metadata: { name: "Bad" } });
    assert.deepEqual(r.body.details.causes.map((c) => [c.reason, c.field]), [["FieldValueInvalid", "metadata.name"]]);
    assert.equal(r.body.details.kind, "ConfigMap");
    assert.equal(r.body.details.name, "Bad");
  });
});

describe("updates", () => {
  it("replaces with the current resourceVersion or none, and refuses a stale one", async () => {
    const a = (await s.post(CM, { metadata: { name: "a" }, data: { n: "1" } })).body;
    const b = await s.put(`${CM}/a`, { ...a, data: { n: "2" } });
    assert.equal(b.status, 200);
    assert.ok(Number(b.body.metadata.resourceVersion) > Number(a.metadata.resourceVersion));
    assertStatus(await s.put(`${CM}/a`, { ...a, data: { n: "3" } }), 409, "Conflict");
    const { resourceVersion, ...unconditional } = b.body.metadata;
    const c = await s.put(`${CM}/a`, { ...b.body, metadata: unconditional, data: { n: "4" } });
    assert.equal(c.body.data.n, "4");
    assert.equal(c.body.metadata.uid, a.metadata.uid);
    assert.equal(c.body.metadata.creationTimestamp, a.metadata.creationTimestamp);
  });

  it("writes nothing when an update changes nothing", async () => {
    const a = (await s.post(CM, { metadata: { name: "a" }, data: { n: "1" } })).body;
    const b = await s.put(`${CM}/a`, a);
    assert.equal(b.body.metadata.resourceVersion, a.metadata.resourceVersion);
  });

  it("applies merge patches and JSON patches, with resourceVersion as a precondition", async () => {
    const a = (await s.post(CM, { metadata: { name: "a" }, data: { x: "1", y: "2" } })).body;
    const merged = await s.mergePatch(`${CM}/a`, { data: { x: null, z: "3" } });
    assert.deepEqual(merged.body.data, { y: "2", z: "3" });
    const patched = await s.jsonPatch(`${CM}/a`, [
      { op: "test", path: "/data/y", value: "2" },
      { op: "replace", path: "/data/y", value: "20" },
      { op: "add", path: "/metadata/labels", value: { l: "v" } },
    ]);
    assert.deepEqual(patched.body.data, { y: "20", z: "3" });
    assert.deepEqual(patched.body.metadata.labels, { l: "v" });
    assertStatus(await s.mergePatch(`${CM}/a`, { metadata: { resourceVersion: a.metadata.resourceVersion }, data: { q: "1" } }), 409, "Conflict");
    assertStatus(await s.jsonPatch(`${CM}/a`, [{ op: "test", path: "/data/y", value: "nope" }]), 422, "Invalid");
    assertStatus(await s.mergePatch(`${CM}/missing`, { data: {} }), 404, "NotFound");
  });

  // generation: raised by a change of the desired state only; with a status subresource that
  // is spec, without one anything but metadata.
  const generations = [
    ["custom resource spec", BOUNCERS, () => bouncer("g"), (o) => ({ spec: { ...o.spec, title: "new" } }), "", 2],
    ["custom resource labels", BOUNCERS, () => bouncer("g"), () => ({ metadata: { labels: { a: "b" } } }), "", 1],
    ["custom resource status", BOUNCERS, () => bouncer("g"), () => ({ status: { observed_generation: 1 } }), "/status", 1],
    ["deployment spec", DEPLOYMENTS, () => deployment("g"), () => ({ spec: { replicas: 3 } }), "", 2],
    ["deployment annotations", DEPLOYMENTS, () => deployment("g"), () => ({ metadata: { annotations: { a: "b" } } }), "", 1],
    ["configmap data", CM, () => ({ metadata: { name: "g" }, data: { a: "1" } }), () => ({ data: { a: "2" } }), "", 2],
    ["configmap labels", CM, () => ({ metadata: { name: "g" } }), () => ({ metadata: { labels: { a: "b" } } }), "", 1],
  ];
  for (const [what, base, make, change, sub, expected] of generations) {
    it(`sets generation ${expected} after a change of ${what}`, async () => {
      const created = await s.post(base, make());
      assert.equal(created.status, 201, JSON.stringify(created.body));
      const r = await s.mergePatch(`${base}/g${sub}`, change(created.body));
      assert.equal(r.status, 200, JSON.stringify(r.body));
      assert.equal(r.body.metadata.generation, expected);
    });
  }
});

describe("status subresource", () => {
  it("keeps status out of main writes and everything but status out of status writes", async () => {
    const created = (await s.post(BOUNCERS, { ...bouncer("b"), status: { observed_generation: 7 } })).body;
    assert.equal(created.status, undefined, "status is dropped on create");
    const withStatus = await s.put(`${BOUNCERS}/b/status`, {
      ...created,
      spec: { hostname: "changed.example.org" },
      metadata: { ...created.metadata, labels: { sneaky: "yes" } },
      status: { observed_generation: 1, conditions: [{ type: "Ready", status: "True" }] },
    });
    assert.equal(withStatus.status, 200, JSON.stringify(withStatus.body));
    assert.equal(withStatus.body.spec.hostname, "b.example.org");
    assert.equal(withStatus.body.metadata.labels, undefined);
    assert.equal(withStatus.body.status.observed_generation, 1);
    const main = await s.put(`${BOUNCERS}/b`, { ...withStatus.body, spec: { hostname: "new.example.org" }, status: { observed_generation: 99 } });
    assert.equal(main.body.spec.hostname, "new.example.org");
    assert.equal(main.body.status.observed_generation, 1);
    const patched = await s.mergePatch(`${BOUNCERS}/b/status`, { status: { observed_generation: 2 }, spec: { hostname: "no.example.org" } });
    assert.equal(patched.body.status.observed_generation, 2);
    assert.equal(patched.body.spec.hostname, "new.example.org");
    assertStatus(await s.put(`${CM}/x/status`, {}), 404, "NotFound");
  });

  it("marks Deployments available on request", async () => {
    await s.post(DEPLOYMENTS, deployment("web", 2));
    const r = await s.post("/_test/deployments/available", { namespace: "default", name: "web" });
    assert.deepEqual(r.body.updated, ["default/web"]);
    const d = (await s.get(`${DEPLOYMENTS}/web`)).body;
    assert.equal(d.status.availableReplicas, 2);
    assert.equal(d.status.readyReplicas, 2);
    assert.equal(d.status.observedGeneration, d.metadata.generation);
    assert.equal(d.status.conditions.find((c) => c.type === "Available").status, "True");
    // Asked again with nothing to change, the Deployment keeps its resourceVersion.
    const again = await s.post("/_test/deployments/available", { namespace: "default", name: "web" });
    assert.deepEqual(again.body.updated, []);
    assert.equal((await s.get(`${DEPLOYMENTS}/web`)).body.metadata.resourceVersion, d.metadata.resourceVersion);
  });
});

describe("delete and finalizers", () => {
  it("answers a plain delete with a Success Status", async () => {
    const a = (await s.post(CM, { metadata: { name: "a" } })).body;
    const r = await s.del(`${CM}/a`);
    assert.equal(r.status, 200);
    assert.deepEqual(r.body, { kind: "Status", apiVersion: "v1", metadata: {}, status: "Success", details: { name: "a", kind: "configmaps", uid: a.metadata.uid } });
    assertStatus(await s.get(`${CM}/a`), 404, "NotFound");
  });

  it("checks DeleteOptions preconditions", async () => {
    const a = (await s.post(CM, { metadata: { name: "a" } })).body;
    assertStatus(await s.del(`${CM}/a`, { preconditions: { uid: "00000000-0000-0000-0000-000000000000" } }), 409, "Conflict");
    assertStatus(await s.del(`${CM}/a`, { preconditions: { resourceVersion: "1" } }), 409, "Conflict");
    const ok = await s.del(`${CM}/a`, { preconditions: { uid: a.metadata.uid, resourceVersion: a.metadata.resourceVersion } });
    assert.equal(ok.status, 200);
  });

  it("keeps an object with finalizers until the last one is removed", async () => {
    await s.post(BOUNCERS, bouncer("f", undefined, { finalizers: ["tarnwick.io/a", "tarnwick.io/b"] }));
    const marked = await s.del(`${BOUNCERS}/f`);
    assert.equal(marked.status, 200);
    assert.equal(marked.body.kind, "SojuBouncer");
    assert.match(marked.body.metadata.deletionTimestamp, /Z$/);
    assert.equal(marked.body.metadata.deletionGracePeriodSeconds, 0);
    assert.equal(marked.body.metadata.generation, 2, "the deletion raises generation once");
    const again = await s.del(`${BOUNCERS}/f`);
    assert.equal(again.body.metadata.resourceVersion, marked.body.metadata.resourceVersion);
    assertStatus(await s.mergePatch(`${BOUNCERS}/f`, { metadata: { finalizers: ["tarnwick.io/a", "tarnwick.io/b", "tarnwick.io/c"] } }), 422, "Invalid");
    const one = await s.mergePatch(`${BOUNCERS}/f`, { metadata: { finalizers: ["tarnwick.io/b"] } });
    assert.equal(one.status, 200);
    assert.equal((await s.get(`${BOUNCERS}/f`)).status, 200);
    const last = await s.jsonPatch(`${BOUNCERS}/f`, [{ op: "remove", path: "/metadata/finalizers" }]);
    assert.equal(last.status, 200);
    assertStatus(await s.get(`${BOUNCERS}/f`), 404, "NotFound");
  });
});

describe("metadata-only answers", () => {
  it("answers get, list and write with PartialObjectMetadata", async () => {
    const created = await s.post(CM, { metadata: { name: "m", labels: { a: "b" } }, data: { secret: "x" } }, { Accept: META });
    assert.deepEqual(Object.keys(created.body), ["kind", "apiVersion", "metadata"]);
    const got = await s.get(`${CM}/m`, { Accept: META });
    assert.equal(got.body.kind, "PartialObjectMetadata");
    assert.equal(got.body.apiVersion, "meta.k8s.io/v1");
    assert.deepEqual(got.body.metadata.labels, { a: "b" });
    assert.equal(got.body.data, undefined);
    const list = await s.get(CM, { Accept: "application/json;as=PartialObjectMetadataList;g=meta.k8s.io;v=v1,application/json" });
    assert.equal(list.body.kind, "PartialObjectMetadataList");
    assert.equal(list.body.items[0].kind, "PartialObjectMetadata");
    const fallback = await s.get(CM, { Accept: "application/json;as=Table;g=meta.k8s.io;v=v1,application/json" });
    assert.equal(fallback.body.kind, "ConfigMapList");
    assertStatus(await s.get(CM, { Accept: "application/yaml" }), 406, "NotAcceptable");
  });
});

describe("test controls", () => {
  it("records the requests since the last clear, bodies as sent", async () => {
    await s.post("/_test/requests/clear");
    await s.post(CM, { metadata: { name: "r" } });
    await s.mergePatch(`${CM}/r`, { data: { a: "1" } });
    await s.get(`${CM}?labelSelector=a%3Db`);
    const log = (await s.get("/_test/requests")).body;
    assert.deepEqual(log, [
      { method: "POST", path: CM, query: "", contentType: "application/json",
        body: '{"metadata":{"name":"r"}}' },
      { method: "PATCH", path: `${CM}/r`, query: "", contentType: "application/merge-patch+json",
        body: '{"data":{"a":"1"}}' },
      { method: "GET", path: CM, query: "labelSelector=a%3Db", contentType: "" },
    ]);
  });
});
