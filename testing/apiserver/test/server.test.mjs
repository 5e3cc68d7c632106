// The server as a process: restart keeping objects and the counter (but not the history),
// bearer token authentication, TLS with the CA apiserver.sh makes, and the kubeconfig file.
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { describe, it } from "node:test";
import YAML from "yaml";
import { BOUNCERS, CM, Server, bouncer } from "./harness.mjs";

describe("restart", () => {
  it("keeps objects and continues the resourceVersion counter; older versions answer 410", async () => {
    const s = await Server.start();
    try {
      const a = (await s.post(CM, { metadata: { name: "a" }, data: { k: "v" } })).body;
      const b = (await s.post(BOUNCERS, bouncer("b"))).body;
      await s.del(`${CM}/a`);
      const before = (await s.get(BOUNCERS)).body.metadata.resourceVersion;
      s.restart();
      assert.equal((await s.get(`${CM}/a`)).status, 404);
      assert.deepEqual((await s.get(`${BOUNCERS}/b`)).body, b);
      const c = (await s.post(CM, { metadata: { name: "c" } })).body;
      assert.equal(Number(c.metadata.resourceVersion), Number(before) + 1);
      const w = await s.watch(`${CM}?watch=1&resourceVersion=${a.metadata.resourceVersion}`);
      const events = await w.until((x) => x.ended);
      assert.equal(events[0].object.reason, "Expired");
      const fresh = await s.watch(`${CM}?watch=1&resourceVersion=${before}`);
      const replay = await fresh.until((x) => x.events.length >= 1);
      fresh.close();
      assert.equal(replay[0].type, "ADDED");
      assert.equal(replay[0].object.metadata.name, "c");
    } finally {
      s.stop();
    }
  });
});

describe("authentication and TLS", () => {
  it("requires the bearer token except on health and test paths", async () => {
    const s = await Server.start({ token: "t0ken-value" });
    try {
      const cases = [
        ["no token", null, 401],
        ["a wrong token", "Bearer wrong", 401],
        ["a token of another length", "Bearer t0ken-valuex", 401],
        ["the token", "Bearer t0ken-value", 200],
      ];
      for (const [what, auth, code] of cases) {
        const r = await s.get(CM, { Authorization: auth });
        assert.equal(r.status, code, what);
        if (code === 401) assert.equal(r.body.reason, "Unauthorized");
      }
      assert.equal((await s.get("/readyz", { Authorization: null })).status, 200);
      assert.equal((await s.request("POST", "/_test/compact", undefined, { Authorization: null })).status, 200);
      const config = YAML.parse(fs.readFileSync(path.join(s.stateDir, "kubeconfig"), "utf8"));
      assert.equal(config.users[0].user.token, "t0ken-value");
      assert.equal(config.clusters[0].cluster.server, `http://127.0.0.1:${s.port}`);
    } finally {
      s.stop();
    }
  });

  it("serves https with its own CA, and accepts a client certificate of that CA", async () => {
    const s = await Server.start({ tls: true, token: "tls-token" });
    try {
      assert.equal((await s.get(CM)).status, 200);
      const config = YAML.parse(fs.readFileSync(path.join(s.stateDir, "kubeconfig"), "utf8"));
      const cluster = config.clusters[0].cluster;
      assert.equal(cluster.server, `https://127.0.0.1:${s.port}`);
      assert.equal(Buffer.from(cluster["certificate-authority-data"], "base64").toString(), fs.readFileSync(path.join(s.stateDir, "ca.crt"), "utf8"));
      const file = (n) => fs.readFileSync(path.join(s.stateDir, n));
      const withCert = await s.request("GET", CM, undefined, { Authorization: null }, { cert: file("client.crt"), key: file("client.key") });
      assert.equal(withCert.status, 200);
      assert.equal((await s.get(CM, { Authorization: null })).status, 401);
      await assert.rejects(s.request("GET", CM, undefined, {}, { ca: undefined, rejectUnauthorized: true }), /self.signed|unable to verify|certificate/i);
    } finally {
      s.stop();
    }
  });
});
