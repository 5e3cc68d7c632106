// A loopback Kubernetes API server for the platform's tests: serves the built-in kinds the
// platform uses and the custom resources of deploy/crds over the real API's paths and wire
// format, keeping its objects in a state folder so it can be stopped and started again.
//
//   node apiserver.mjs --port P --state-dir DIR [--token T] [--tls] [--crds DIR]
//                      [--history N] [--bookmark-interval-ms MS]
//
// --tls serves https with DIR/server.crt and DIR/server.key (apiserver.sh makes them with
// DIR/ca.crt). DIR/kubeconfig is written for clients once the server listens.
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { parseArgs } from "node:util";
import YAML from "yaml";
import { Registry } from "./lib/resources.mjs";
import { Store } from "./lib/store.mjs";
import { Rest, SYSTEM_NAMESPACES, canonical } from "./lib/rest.mjs";
import { GarbageCollector } from "./lib/gc.mjs";
import { Watches } from "./lib/watch.mjs";
import { Routes } from "./lib/routes.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const CRD_KEY = "apiextensions.k8s.io/customresourcedefinitions";

// Builds the server's parts around a store (loaded from stateDir when given).
export async function createApi({ stateDir, crdsDir, history = 10000, bookmarkIntervalMs = 1000, token, log = () => {} }) {
  const registry = new Registry();
  const store = new Store({ stateDir, historyLimit: history });
  store.load();
  const rest = new Rest(store, registry);
  rest.log = log;
  const gc = new GarbageCollector(store, rest);
  rest.gc = gc;
  const watches = new Watches(store, { bookmarkIntervalMs });

  // CRDs created through the API before a restart are served again.
  for (const [, crd] of store.entries(CRD_KEY)) registry.addCrd(crd);
  const crdRes = registry.get("apiextensions.k8s.io", "customresourcedefinitions");
  for (const crd of readCrds(crdsDir)) {
    const existing = store.get(CRD_KEY, crd.metadata.name);
    if (!existing) {
      rest.create(crdRes, undefined, crd);
    } else if (canonical(existing.spec) !== canonical(crd.spec)) {
      rest.replace(crdRes, undefined, crd.metadata.name, { ...existing, spec: crd.spec });
    }
  }
  const nsRes = registry.get("", "namespaces");
  for (const name of SYSTEM_NAMESPACES) {
    if (!store.get(nsRes.key, name)) rest.create(nsRes, undefined, { metadata: { name } });
  }
  const routes = new Routes({ store, registry, rest, gc, watches, token, log });
  return { registry, store, rest, gc, watches, routes };
}

function readCrds(dir) {
  if (!dir || !fs.existsSync(dir)) return [];
  const crds = [];
  for (const file of fs.readdirSync(dir).sort()) {
    if (!/\.ya?ml$/.test(file)) continue;
    for (const doc of YAML.parseAllDocuments(fs.readFileSync(path.join(dir, file), "utf8"))) {
      if (doc.errors.length > 0) throw new Error(`${file}: ${doc.errors[0].message}`);
      const obj = doc.toJS();
      if (obj?.kind === "CustomResourceDefinition") crds.push(obj);
    }
  }
  return crds;
}

function writeKubeconfig({ stateDir, url, token, caFile }) {
  const cluster = { server: url };
  if (caFile) cluster["certificate-authority-data"] = fs.readFileSync(caFile).toString("base64");
  const user = token ? { token } : {};
  const config = {
    apiVersion: "v1",
    kind: "Config",
    clusters: [{ name: "loopback", cluster }],
    users: [{ name: "loopback", user }],
    contexts: [{ name: "loopback", context: { cluster: "loopback", user: "loopback", namespace: "default" } }],
    "current-context": "loopback",
  };
  const file = path.join(stateDir, "kubeconfig");
  fs.writeFileSync(file, YAML.stringify(config), { mode: 0o600 });
}

async function main() {
  const { values } = parseArgs({
    options: {
      port: { type: "string" },
      "state-dir": { type: "string" },
      token: { type: "string" },
      tls: { type: "boolean", default: false },
      crds: { type: "string", default: path.resolve(here, "../../deploy/crds") },
      history: { type: "string", default: "10000" },
      "bookmark-interval-ms": { type: "string", default: "1000" },
    },
  });
  const stateDir = values["state-dir"];
  const port = Number(values.port);
  if (!stateDir || !Number.isInteger(port) || port <= 0 || port > 65535) {
    console.error("usage: apiserver.mjs --port PORT --state-dir DIR [--token T] [--tls] [--crds DIR] [--history N] [--bookmark-interval-ms MS]");
    process.exit(2);
  }
  fs.mkdirSync(stateDir, { recursive: true });
  const log = (line) => console.error(`${new Date().toISOString()} ${line}`);
  const api = await createApi({
    stateDir,
    crdsDir: values.crds,
    history: Number(values.history),
    bookmarkIntervalMs: Number(values["bookmark-interval-ms"]),
    token: values.token,
    log,
  });
  const handler = (req, res) => {
    api.routes.handle(req, res);
  };
  let server;
  if (values.tls) {
    const file = (name) => fs.readFileSync(path.join(stateDir, name));
    // Client certificates of the same CA are accepted in place of the token.
    server = https.createServer({ key: file("server.key"), cert: file("server.crt"), ca: file("ca.crt"), requestCert: true, rejectUnauthorized: false }, handler);
  } else {
    server = http.createServer(handler);
  }
  server.keepAliveTimeout = 60000;
  await new Promise((resolve, reject) => {
    server.once("error", reject);
    server.listen(port, "127.0.0.1", resolve);
  });
  const url = `${values.tls ? "https" : "http"}://127.0.0.1:${port}`;
  writeKubeconfig({ stateDir, url, token: values.token, caFile: values.tls ? path.join(stateDir, "ca.crt") : undefined });
  log(`serving on ${url} (resourceVersion ${api.store.rv})`);

  const stop = () => {
    api.watches.closeAll();
    api.store.flush();
    server.close();
    server.closeAllConnections?.();
    process.exit(0);
  };
  process.on("SIGTERM", stop);
  process.on("SIGINT", stop);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(e.stack ?? String(e));
    process.exit(1);
  });
}
