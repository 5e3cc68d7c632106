// Deleting owners: background garbage collection of dependents (recursively, and through
// finalizers), foreground deletion, orphaning, and namespace deletion.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { BOUNCERS, CM, DEPLOYMENTS, Server, bouncer, deployment } from "./harness.mjs";

let s;
before(async () => { s = await Server.start(); });
after(() => s.stop());
beforeEach(async () => { await s.post("/_test/reset"); });

function ownedBy(owner, extra = {}) {
  return { apiVersion: owner.apiVersion, kind: owner.kind, name: owner.metadata.name, uid: owner.metadata.uid, ...extra };
}

// Polls until check() holds (the collector works after the answer, like the real one).
async function eventually(check, ms = 3000) {
  const end = Date.now() + ms;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) assert.fail("condition not reached in time");
    await new Promise((r) => setTimeout(r, 20));
  }
}

const gone = async (path) => (await s.get(path)).status === 404;

describe("garbage collection", () => {
  it("deletes dependents of a deleted owner, recursively, in the background", async () => {
    const owner = (await s.post(BOUNCERS, bouncer("owner"))).body;
    const d = (await s.post(DEPLOYMENTS, { ...deployment("child"), metadata: { name: "child", ownerReferences: [ownedBy(owner, { controller: true })] } })).body;
    await s.post(CM, { metadata: { name: "grandchild", ownerReferences: [ownedBy(d)] } });
    await s.post(CM, { metadata: { name: "unrelated" } });
    const r = await s.del(`${BOUNCERS}/owner`);
    assert.equal(r.status, 200);
    await eventually(async () => (await gone(`${DEPLOYMENTS}/child`)) && (await gone(`${CM}/grandchild`)));
    assert.equal((await s.get(`${CM}/unrelated`)).status, 200);
  });

  it("keeps a dependent that another owner still holds, and marks one with finalizers", async () => {
    const a = (await s.post(CM, { metadata: { name: "a" } })).body;
    const b = (await s.post(CM, { metadata: { name: "b" } })).body;
    await s.post(CM, { metadata: { name: "shared", ownerReferences: [ownedBy(a), ownedBy(b)] } });
    await s.post(CM, { metadata: { name: "guarded", finalizers: ["example.com/keep"], ownerReferences: [ownedBy(a)] } });
    await s.del(`${CM}/a`);
    await eventually(async () => Boolean((await s.get(`${CM}/guarded`)).body.metadata.deletionTimestamp));
    assert.equal((await s.get(`${CM}/shared`)).status, 200);
    await s.del(`${CM}/b`);
    await eventually(() => gone(`${CM}/shared`));
  });

  it("collects a dependent whose owner does not exist", async () => {
    await s.post(CM, { metadata: { name: "dangling", ownerReferences: [{ apiVersion: "v1", kind: "ConfigMap", name: "ghost", uid: "6f1c1c1e-0000-4000-8000-000000000000" }] } });
    await eventually(() => gone(`${CM}/dangling`));
  });

  it("deletes in the foreground: the owner waits for its blocking dependents", async () => {
    const owner = (await s.post(CM, { metadata: { name: "owner" } })).body;
    await s.post(CM, { metadata: { name: "dep", finalizers: ["example.com/hold"], ownerReferences: [ownedBy(owner, { blockOwnerDeletion: true })] } });
    const r = await s.del(`${CM}/owner`, { propagationPolicy: "Foreground" });
    assert.deepEqual(r.body.metadata.finalizers, ["foregroundDeletion"]);
    assert.ok(r.body.metadata.deletionTimestamp);
    await eventually(async () => Boolean((await s.get(`${CM}/dep`)).body.metadata.deletionTimestamp));
    assert.equal((await s.get(`${CM}/owner`)).status, 200, "the owner waits");
    await s.mergePatch(`${CM}/dep`, { metadata: { finalizers: null } });
    await eventually(async () => (await gone(`${CM}/dep`)) && (await gone(`${CM}/owner`)));
  });

  it("orphans dependents with propagationPolicy=Orphan", async () => {
    const owner = (await s.post(CM, { metadata: { name: "owner" } })).body;
    await s.post(CM, { metadata: { name: "dep", ownerReferences: [ownedBy(owner)] } });
    await s.del(`${CM}/owner?propagationPolicy=Orphan`);
    await new Promise((r) => setTimeout(r, 100));
    const dep = await s.get(`${CM}/dep`);
    assert.equal(dep.status, 200);
    assert.equal(dep.body.metadata.ownerReferences, undefined);
  });

  it("deletes a namespace's objects, then the namespace", async () => {
    await s.post("/api/v1/namespaces", { metadata: { name: "doomed" } });
    await s.post("/api/v1/namespaces/doomed/configmaps", { metadata: { name: "x" } });
    await s.post("/apis/tarnwick.io/v1alpha1/namespaces/doomed/sojubouncers", bouncer("y"));
    const r = await s.del("/api/v1/namespaces/doomed");
    assert.equal(r.body.status.phase, "Terminating");
    await eventually(() => gone("/api/v1/namespaces/doomed"));
    assert.equal((await s.get("/api/v1/namespaces/doomed/configmaps")).body.items.length, 0);
    assert.equal((await s.get("/apis/tarnwick.io/v1alpha1/namespaces/doomed/sojubouncers")).body.items.length, 0);
  });
});
