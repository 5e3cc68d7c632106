// Lists: selectors, pages with continue tokens, consistency of a paged list, and the
// resourceVersion a list reports.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { BOUNCERS, CM, Server, bouncer } from "./harness.mjs";

let s;
before(async () => { s = await Server.start(); });
after(() => s.stop());
beforeEach(async () => { await s.post("/_test/reset"); });

async function names(path) {
  const r = await s.get(path);
  assert.equal(r.status, 200, JSON.stringify(r.body));
  return r.body.items.map((o) => o.metadata.name);
}

describe("selectors", () => {
  beforeEach(async () => {
    const labels = { a: { tier: "web", env: "prod" }, b: { tier: "db", env: "prod" }, c: { tier: "web" }, d: {} };
    for (const [name, l] of Object.entries(labels)) await s.post(CM, { metadata: { name, labels: l } });
  });

  const cases = [
    ["tier=web", ["a", "c"]],
    ["tier==web", ["a", "c"]],
    ["tier!=web", ["b", "d"]],
    ["tier in (web,db),env=prod", ["a", "b"]],
    ["tier notin (web)", ["b", "d"]],
    ["env", ["a", "b"]],
    ["!env", ["c", "d"]],
    ["tier=web,!env", ["c"]],
  ];
  for (const [selector, expected] of cases) {
    it(`selects ${selector}`, async () => {
      assert.deepEqual(await names(`${CM}?labelSelector=${encodeURIComponent(selector)}`), expected);
    });
  }

  it("selects on metadata.name and metadata.namespace", async () => {
    assert.deepEqual(await names(`${CM}?fieldSelector=metadata.name%3Db`), ["b"]);
    assert.deepEqual(await names(`${CM}?fieldSelector=metadata.name!%3Db`), ["a", "c", "d"]);
    assert.deepEqual(await names(`/api/v1/configmaps?fieldSelector=metadata.namespace%3Ddefault,metadata.name%3Da`), ["a"]);
  });

  it("refuses selectors it cannot parse", async () => {
    for (const q of ["labelSelector=tier%20in%20web", "labelSelector=%3D%3D", "fieldSelector=spec.x%3D1"]) {
      const r = await s.get(`${CM}?${q}`);
      assert.equal(r.status, 400, q);
      assert.equal(r.body.reason, "BadRequest");
    }
  });
});

describe("lists", () => {
  it("spans namespaces without one, and gives typed items no kind", async () => {
    await s.post("/api/v1/namespaces", { metadata: { name: "other" } });
    await s.post(CM, { metadata: { name: "x" } });
    await s.post("/api/v1/namespaces/other/configmaps", { metadata: { name: "y" } });
    await s.post(BOUNCERS, bouncer("z"));
    const all = (await s.get("/api/v1/configmaps")).body;
    assert.equal(all.kind, "ConfigMapList");
    assert.equal(all.apiVersion, "v1");
    assert.deepEqual(all.items.map((o) => `${o.metadata.namespace}/${o.metadata.name}`), ["default/x", "other/y"]);
    assert.equal(all.items[0].kind, undefined);
    const custom = (await s.get(BOUNCERS)).body;
    assert.equal(custom.kind, "SojuBouncerList");
    assert.equal(custom.items[0].kind, "SojuBouncer", "custom resources' items carry kind");
    assert.equal(custom.metadata.resourceVersion, all.metadata.resourceVersion, "lists report the current counter");
  });

  it("pages with limit and continue, consistently at the first page's resourceVersion", async () => {
    for (const n of ["a", "b", "c", "d", "e"]) await s.post(CM, { metadata: { name: n } });
    const first = (await s.get(`${CM}?limit=2`)).body;
    assert.deepEqual(first.items.map((o) => o.metadata.name), ["a", "b"]);
    assert.equal(first.metadata.remainingItemCount, 3);
    // Changes after the first page do not show in the later pages.
    await s.del(`${CM}/c`);
    await s.post(CM, { metadata: { name: "cc" } });
    await s.mergePatch(`${CM}/d`, { data: { changed: "yes" } });
    const seen = [...first.items];
    let token = first.metadata.continue;
    while (token) {
      const page = (await s.get(`${CM}?limit=2&continue=${encodeURIComponent(token)}`)).body;
      assert.equal(page.metadata.resourceVersion, first.metadata.resourceVersion);
      seen.push(...page.items);
      token = page.metadata.continue;
    }
    assert.deepEqual(seen.map((o) => o.metadata.name), ["a", "b", "c", "d", "e"]);
    assert.equal(seen[3].data, undefined);
  });

  it("answers 410 Expired for a continue token older than the history and 400 for a garbled one", async () => {
    for (const n of ["a", "b", "c"]) await s.post(CM, { metadata: { name: n } });
    const first = (await s.get(`${CM}?limit=1`)).body;
    await s.post(CM, { metadata: { name: "d" } });
    await s.post("/_test/compact");
    const expired = await s.get(`${CM}?limit=1&continue=${encodeURIComponent(first.metadata.continue)}`);
    assert.equal(expired.status, 410);
    assert.equal(expired.body.reason, "Expired");
    const garbled = await s.get(`${CM}?limit=1&continue=bm9wZQ`);
    assert.equal(garbled.status, 400);
    assert.equal(garbled.body.reason, "BadRequest");
  });
});
