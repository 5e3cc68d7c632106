// Watches: replay from a resourceVersion, the synthetic ADDED events of a watch without one,
// bookmarks, selectors, 410 Expired after the history is compacted, the stream framing, and
// the test control that closes streams.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { BOUNCERS, CM, Server, bouncer } from "./harness.mjs";

let s;
before(async () => { s = await Server.start({ args: "--bookmark-interval-ms 200 --history 50" }); });
after(() => s.stop());
beforeEach(async () => { await s.post("/_test/reset"); });

const summary = (events) => events.map((e) => `${e.type} ${e.object.metadata?.name ?? ""}`.trim());

describe("watch", () => {
  it("replays changes after a resourceVersion as chunked JSON lines, then follows live ones", async () => {
    const a = (await s.post(CM, { metadata: { name: "a" } })).body;
    await s.mergePatch(`${CM}/a`, { data: { k: "v" } });
    await s.post(CM, { metadata: { name: "b" } });
    const w = await s.watch(`${CM}?watch=1&resourceVersion=${a.metadata.resourceVersion}`);
    assert.equal(w.status, 200);
    assert.equal(w.headers["content-type"], "application/json");
    assert.equal(w.headers["transfer-encoding"], "chunked");
    await s.del(`${CM}/b`);
    const events = await w.until((x) => x.events.length >= 3);
    w.close();
    assert.deepEqual(summary(events), ["MODIFIED a", "ADDED b", "DELETED b"]);
    assert.equal(events[0].object.kind, "ConfigMap");
    const versions = events.map((e) => Number(e.object.metadata.resourceVersion));
    assert.deepEqual(versions, [...versions].sort((x, y) => x - y));
    assert.ok(versions[2] > versions[1], "the DELETED event carries the deletion's resourceVersion");
  });

  it("starts with ADDED events for the current state without a resourceVersion or with 0", async () => {
    await s.post(CM, { metadata: { name: "a" } });
    await s.post(CM, { metadata: { name: "b" } });
    for (const q of ["watch=true", "watch=1&resourceVersion=0"]) {
      const w = await s.watch(`${CM}?${q}`);
      const events = await w.until((x) => x.events.length >= 2);
      w.close();
      assert.deepEqual(summary(events), ["ADDED a", "ADDED b"], q);
    }
  });

  it("sends bookmarks that carry only kind, apiVersion and the current resourceVersion", async () => {
    const a = (await s.post(BOUNCERS, bouncer("a"))).body;
    const w = await s.watch(`${BOUNCERS}?watch=1&allowWatchBookmarks=true&resourceVersion=${a.metadata.resourceVersion}`);
    await s.post(CM, { metadata: { name: "elsewhere" } });
    const events = await w.until((x) => x.events.some((e) => e.type === "BOOKMARK" && Number(e.object.metadata.resourceVersion) > Number(a.metadata.resourceVersion)));
    w.close();
    const bookmark = events.find((e) => e.type === "BOOKMARK");
    assert.deepEqual(Object.keys(bookmark.object), ["kind", "apiVersion", "metadata"]);
    assert.equal(bookmark.object.kind, "SojuBouncer");
    assert.equal(bookmark.object.apiVersion, "tarnwick.io/v1alpha1");
    assert.deepEqual(Object.keys(bookmark.object.metadata), ["resourceVersion"]);
  });

  it("applies label selectors: objects entering the selection are ADDED, leaving it DELETED", async () => {
    const a = (await s.post(CM, { metadata: { name: "a", labels: { app: "x" } } })).body;
    const w = await s.watch(`${CM}?watch=1&labelSelector=app%3Dx&resourceVersion=${a.metadata.resourceVersion}`);
    await s.post(CM, { metadata: { name: "b", labels: { app: "y" } } });
    await s.mergePatch(`${CM}/b`, { metadata: { labels: { app: "x" } } });
    await s.mergePatch(`${CM}/a`, { metadata: { labels: { app: "y" } } });
    await s.del(`${CM}/a`);
    await s.mergePatch(`${CM}/b`, { data: { k: "v" } });
    const events = await w.until((x) => x.events.length >= 3);
    w.close();
    assert.deepEqual(summary(events), ["ADDED b", "DELETED a", "MODIFIED b"]);
  });

  it("answers a version older than the history with an ERROR event carrying 410 Expired, then ends", async () => {
    const a = (await s.post(CM, { metadata: { name: "a" } })).body;
    await s.post(CM, { metadata: { name: "b" } });
    await s.post("/_test/compact");
    const w = await s.watch(`${CM}?watch=1&resourceVersion=${a.metadata.resourceVersion}`);
    const events = await w.until((x) => x.ended);
    assert.equal(w.status, 200);
    assert.equal(events.length, 1);
    assert.equal(events[0].type, "ERROR");
    assert.equal(events[0].object.kind, "Status");
    assert.equal(events[0].object.code, 410);
    assert.equal(events[0].object.reason, "Expired");
  });

  it("keeps only --history past changes: older versions answer 410, newer ones replay", async () => {
    const versions = [];
    for (let i = 0; i < 60; i += 1) versions.push((await s.post(CM, { metadata: { name: `h${i}` } })).body.metadata.resourceVersion);
    const old = await s.watch(`${CM}?watch=1&resourceVersion=${versions[0]}`);
    const expired = await old.until((x) => x.ended);
    assert.equal(expired[0].object.reason, "Expired");
    const recent = await s.watch(`${CM}?watch=1&resourceVersion=${versions[49]}`);
    const replay = await recent.until((x) => x.events.length >= 10);
    recent.close();
    assert.deepEqual(replay.map((e) => e.object.metadata.name), Array.from({ length: 10 }, (_, i) => `h${50 + i}`));
  });

  it("serves metadata-only watches", async () => {
    const w = await s.watch(`${CM}?watch=1&allowWatchBookmarks=true`, { Accept: "application/json;as=PartialObjectMetadata;g=meta.k8s.io;v=v1" });
    await s.post(CM, { metadata: { name: "m" }, data: { k: "v" } });
    const events = await w.until((x) => x.events.some((e) => e.type === "ADDED") && x.events.some((e) => e.type === "BOOKMARK"));
    w.close();
    const added = events.find((e) => e.type === "ADDED");
    assert.deepEqual(Object.keys(added.object), ["kind", "apiVersion", "metadata"]);
    assert.equal(added.object.kind, "PartialObjectMetadata");
    assert.equal(events.find((e) => e.type === "BOOKMARK").object.kind, "PartialObjectMetadata");
  });

  it("ends streams on request and after timeoutSeconds", async () => {
    const w1 = await s.watch(`${CM}?watch=1`);
    const w2 = await s.watch(`${BOUNCERS}?watch=1`);
    const closed = await s.post("/_test/close-watches");
    assert.equal(closed.body.closed, 2);
    await w1.until((x) => x.ended);
    await w2.until((x) => x.ended);
    const timed = await s.watch(`${CM}?watch=1&timeoutSeconds=1`);
    await timed.until((x) => x.ended, 3000);
    assert.ok(timed.ended);
  });
});
