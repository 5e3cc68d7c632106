// Validation: custom resources against their CRD's structural schema (pruning, defaults,
// value checks) and built-in kinds against the kubernetes-models schemas.
import assert from "node:assert/strict";
import { after, before, beforeEach, describe, it } from "node:test";
import { BOUNCERS, DEPLOYMENTS, Server, bouncer, deployment } from "./harness.mjs";

let s;
before(async () => { s = await Server.start(); });
after(() => s.stop());
beforeEach(async () => { await s.post("/_test/reset"); });

describe("custom resources", () => {
  it("prunes fields the schema does not list, at every depth", async () => {
    const r = await s.post(BOUNCERS, bouncer("p", {
      hostname: "p.example.org",
      portal_extra: "dropped",
      listeners: [{ address: "irc+insecure://:6667", unknown: true }],
      auth: { oauth2_url: "https://id.example.org", secret_ref: null },
    }, { labels: { kept: "yes" } }));
    assert.equal(r.status, 201, JSON.stringify(r.body));
    assert.deepEqual(r.body.spec, {
      hostname: "p.example.org",
      listeners: [{ address: "irc+insecure://:6667" }],
      auth: { oauth2_url: "https://id.example.org", secret_ref: null },
    });
    assert.deepEqual(r.body.metadata.labels, { kept: "yes" });
    const patched = await s.mergePatch(`${BOUNCERS}/p`, { spec: { other_unknown: 1, title: "T" } });
    assert.equal(patched.body.spec.other_unknown, undefined);
    assert.equal(patched.body.spec.title, "T");
  });

  const invalid = [
    ["a missing required field", { title: "no hostname" }, "FieldValueRequired", "spec.hostname"],
    ["a wrong type", { hostname: 5 }, "FieldValueTypeInvalid", "spec.hostname"],
    ["a wrong type in an array", { hostname: "h", listeners: [{ address: "a", tls: "yes" }] }, "FieldValueTypeInvalid", "spec.listeners[0].tls"],
    ["null where it is not nullable (inside an array)", { hostname: "h", tls: { issuer_ref: { name: "i", kind: "Issuer" }, dns_names: [null] } }, "FieldValueTypeInvalid", "spec.tls.dns_names[0]"],
    ["a missing nested required field", { hostname: "h", route: {} }, "FieldValueRequired", "spec.route.host"],
  ];
  for (const [what, spec, reason, field] of invalid) {
    it(`refuses ${what} with 422`, async () => {
      const r = await s.post(BOUNCERS, bouncer("bad", spec));
      assert.equal(r.status, 422, JSON.stringify(r.body));
      assert.equal(r.body.reason, "Invalid");
      assert.equal(r.body.details.kind, "SojuBouncer");
      assert.equal(r.body.details.group, "tarnwick.io");
      assert.deepEqual(r.body.details.causes.map((c) => [c.reason, c.field]), [[reason, field]]);
    });
  }

  it("validates status writes too", async () => {
    await s.post(BOUNCERS, bouncer("st"));
    const r = await s.mergePatch(`${BOUNCERS}/st/status`, { status: { observed_generation: "one" } });
    assert.equal(r.status, 422);
    assert.equal(r.body.details.causes[0].field, "status.observed_generation");
  });
});

describe("definitions created through the API", () => {
  it("serves a new CRD at once, with defaults, and deletes its objects with it", async () => {
    const crd = {
      apiVersion: "apiextensions.k8s.io/v1",
      kind: "CustomResourceDefinition",
      metadata: { name: "widgets.example.com" },
      spec: {
        group: "example.com",
        scope: "Cluster",
        names: { plural: "widgets", singular: "widget", kind: "Widget", listKind: "WidgetList" },
        versions: [{
          name: "v1", served: true, storage: true,
          schema: { openAPIV3Schema: { type: "object", properties: { spec: { type: "object", properties: {
            size: { type: "integer", minimum: 1, default: 3 },
            free: { type: "object", "x-kubernetes-preserve-unknown-fields": true },
          } } } } },
        }],
      },
    };
    const created = await s.post("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", crd);
    assert.equal(created.status, 201, JSON.stringify(created.body));
    assert.ok(created.body.status.conditions.some((c) => c.type === "Established" && c.status === "True"));
    const w = await s.post("/apis/example.com/v1/widgets", { metadata: { name: "w" }, spec: { free: { any: { thing: 1 } }, junk: 1 } });
    assert.equal(w.status, 201, JSON.stringify(w.body));
    assert.deepEqual(w.body.spec, { free: { any: { thing: 1 } }, size: 3 });
    assert.equal((await s.post("/apis/example.com/v1/widgets", { metadata: { name: "v" }, spec: { size: 0 } })).status, 422);
    await s.del("/apis/apiextensions.k8s.io/v1/customresourcedefinitions/widgets.example.com");
    assert.equal((await s.get("/apis/example.com/v1/widgets")).status, 404);
  });
});

describe("built-in kinds", () => {
  it("accepts a valid Deployment and fills the server's defaults", async () => {
    const r = await s.post(DEPLOYMENTS, deployment("ok", 2));
    assert.equal(r.status, 201, JSON.stringify(r.body));
    assert.equal(r.body.spec.revisionHistoryLimit, 10);
    assert.equal(r.body.spec.strategy.type, "RollingUpdate");
  });

  const invalid = [
    ["Deployment with replicas as a string", DEPLOYMENTS, () => {
      const d = deployment("bad");
      d.spec.replicas = "three";
      return d;
    }, "spec.replicas"],
    ["Deployment without a selector", DEPLOYMENTS, () => {
      const d = deployment("bad");
      delete d.spec.selector;
      return d;
    }, "spec.selector"],
    ["Deployment container without a name", DEPLOYMENTS, () => {
      const d = deployment("bad");
      delete d.spec.template.spec.containers[0].name;
      return d;
    }, "spec.template.spec.containers[0].name"],
    ["Certificate without secretName", "/apis/cert-manager.io/v1/namespaces/default/certificates", () => ({
      metadata: { name: "bad" },
      spec: { dnsNames: ["a.example.org"], issuerRef: { name: "letsencrypt", kind: "ClusterIssuer" } },
    }), "spec.secretName"],
    ["Lease with a string duration", "/apis/coordination.k8s.io/v1/namespaces/default/leases", () => ({
      metadata: { name: "bad" },
      spec: { holderIdentity: "a", leaseDurationSeconds: "15" },
    }), "spec.leaseDurationSeconds"],
  ];
  for (const [what, path, make, field] of invalid) {
    it(`refuses a ${what} with 422`, async () => {
      const r = await s.post(path, make());
      assert.equal(r.status, 422, JSON.stringify(r.body));
      assert.equal(r.body.reason, "Invalid");
      assert.ok(r.body.details.causes.some((c) => c.field === field), JSON.stringify(r.body.details.causes));
    });
  }

  it("refuses what the kinds' own rules forbid", async () => {
    const cases = [
      ["a selector that does not match the template", async () => {
        const d = deployment("sel");
        d.spec.template.metadata.labels = { app: "other" };
        return s.post(DEPLOYMENTS, d);
      }, "spec.template.metadata.labels"],
      ["a changed Deployment selector", async () => {
        await s.post(DEPLOYMENTS, deployment("imm"));
        return s.mergePatch(`${DEPLOYMENTS}/imm`, { spec: { selector: { matchLabels: { app: "imm", v: "2" } }, template: { metadata: { labels: { app: "imm", v: "2" } } } } });
      }, "spec.selector"],
      ["a changed Service clusterIP", async () => {
        await s.post("/api/v1/namespaces/default/services", { metadata: { name: "svc" }, spec: { ports: [{ port: 80 }] } });
        return s.mergePatch("/api/v1/namespaces/default/services/svc", { spec: { clusterIP: "10.96.9.9" } });
      }, "spec.clusterIP"],
      ["new data in an immutable ConfigMap", async () => {
        await s.post("/api/v1/namespaces/default/configmaps", { metadata: { name: "frozen" }, immutable: true, data: { a: "1" } });
        return s.mergePatch("/api/v1/namespaces/default/configmaps/frozen", { data: { a: "2" } });
      }, "data"],
    ];
    const event = (extra) => s.post("/apis/events.k8s.io/v1/namespaces/default/events", {
      metadata: { name: "e" },
      eventTime: "2026-01-01T00:00:00.000000Z",
      reportingController: "tarnwick.io/bouncer-operator",
      reportingInstance: "operator-1",
      action: "Reconcile",
      reason: "Created",
      type: "Normal",
      regarding: { kind: "SojuBouncer", namespace: "default", name: "b" },
      ...extra,
    });
    cases.push(
      ["an Event without an action", () => event({ action: undefined }), "action"],
      ["an Event of an unknown type", () => event({ type: "Info" }), "type"],
      ["an Event about an object of another namespace", () => event({ regarding: { kind: "Pod", namespace: "kube-system", name: "p" } }), "regarding.namespace"],
      ["a Lease of no duration", () => s.post("/apis/coordination.k8s.io/v1/namespaces/default/leases", { metadata: { name: "l" }, spec: { leaseDurationSeconds: 0 } }), "spec.leaseDurationSeconds"],
    );
    assert.equal((await event({})).status, 201, "a complete Event is accepted");
    for (const [what, act, field] of cases) {
      await s.post("/_test/reset");
      const r = await act();
      assert.equal(r.status, 422, `${what}: ${JSON.stringify(r.body)}`);
      assert.deepEqual(r.body.details.causes.map((c) => c.field), [field], what);
    }
  });

  it("fills what the server fills: pod defaults, service addresses, secret data", async () => {
    const d = (await s.post(DEPLOYMENTS, deployment("pods"))).body;
    const pod = d.spec.template.spec;
    assert.equal(pod.restartPolicy, "Always");
    assert.equal(pod.containers[0].imagePullPolicy, "IfNotPresent");
    assert.equal(pod.containers[0].terminationMessagePath, "/dev/termination-log");
    const svc = (await s.post("/api/v1/namespaces/default/services", { metadata: { name: "web" }, spec: { ports: [{ port: 80 }] } })).body;
    assert.match(svc.spec.clusterIP, /^10\.9[6-9]\./);
    assert.deepEqual(svc.spec.ports, [{ port: 80, protocol: "TCP", targetPort: 80 }]);
    const { clusterIP, clusterIPs, ...specWithout } = svc.spec;
    const replaced = (await s.put("/api/v1/namespaces/default/services/web", { ...svc, spec: specWithout })).body;
    assert.equal(replaced.spec.clusterIP, clusterIP, "an update without the address keeps it");
    assert.equal(replaced.metadata.resourceVersion, svc.metadata.resourceVersion, "and is no change at all");
    const secret = (await s.post("/api/v1/namespaces/default/secrets", { metadata: { name: "s" }, stringData: { password: "hunter2" } })).body;
    assert.deepEqual(secret.data, { password: Buffer.from("hunter2").toString("base64") });
    assert.equal(secret.stringData, undefined);
    assert.equal(secret.type, "Opaque");
  });

  it("accepts a valid Certificate", async () => {
    const r = await s.post("/apis/cert-manager.io/v1/namespaces/default/certificates", {
      metadata: { name: "ok" },
      spec: { secretName: "ok-tls", dnsNames: ["a.example.org"], issuerRef: { name: "letsencrypt", kind: "ClusterIssuer" } },
    });
    assert.equal(r.status, 201, JSON.stringify(r.body));
  });
});
