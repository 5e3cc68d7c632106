// Starts the API server through apiserver.sh in a fresh state folder and talks to it over
// HTTP(S) the way a client does: JSON requests, and watch streams read line by line.
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const script = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "apiserver.sh");

async function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

export class Server {
  // options: {token, tls, args: extra apiserver.mjs options as a string}
  static async start(options = {}) {
    const server = new Server(options);
    server.stateDir = fs.mkdtempSync(path.join(os.tmpdir(), "apiserver-test-"));
    server.port = await freePort();
    server.run("start");
    return server;
  }

  constructor({ token, tls = false, args = "" }) {
    Object.assign(this, { token, tls, args });
  }

  run(command) {
    const argv = command === "start"
      ? ["start", this.stateDir, String(this.port), ...(this.token ? ["--token", this.token] : []), ...(this.tls ? ["--tls"] : [])]
      : ["stop", this.stateDir];
    execFileSync("bash", [script, ...argv], { env: { ...process.env, TEST_APISERVER_ARGS: this.args }, stdio: ["ignore", "ignore", "inherit"] });
  }

  restart() {
    this.run("stop");
    this.run("start");
  }

  stop() {
    this.run("stop");
    fs.rmSync(this.stateDir, { recursive: true, force: true });
  }

  #options(method, pathname, headers) {
    const h = { ...headers };
    if (this.token && h.Authorization === undefined) h.Authorization = `Bearer ${this.token}`;
    if (h.Authorization === null) delete h.Authorization;
    const options = { host: "127.0.0.1", port: this.port, method, path: pathname, headers: h, agent: false };
    if (this.tls) options.ca = fs.readFileSync(path.join(this.stateDir, "ca.crt"));
    return options;
  }

  // Sends a request; body objects are sent as JSON (content type from headers, else JSON).
  // Resolves {status, headers, body (parsed JSON, or the text)}.
  request(method, pathname, body, headers = {}, extra = {}) {
    const h = { ...headers };
    let data;
    if (body !== undefined) {
      data = typeof body === "string" ? body : JSON.stringify(body);
      h["Content-Type"] ??= "application/json";
      h["Content-Length"] = Buffer.byteLength(data);
    }
    const options = { ...this.#options(method, pathname, h), ...extra };
    return new Promise((resolve, reject) => {
      const req = (this.tls ? https : http).request(options, (res) => {
        const chunks = [];
        res.on("data", (c) => chunks.push(c));
        res.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8");
          let parsed = text;
          try {
            parsed = JSON.parse(text);
          } catch {
            // not JSON: left as text
          }
          resolve({ status: res.statusCode, headers: res.headers, body: parsed });
        });
      });
      req.on("error", reject);
      if (data !== undefined) req.write(data);
      req.end();
    });
  }

  get(p, headers) { return this.request("GET", p, undefined, headers); }
  post(p, body, headers) { return this.request("POST", p, body, headers); }
  put(p, body, headers) { return this.request("PUT", p, body, headers); }
  del(p, body, headers) { return this.request("DELETE", p, body, headers); }
  mergePatch(p, body) { return this.request("PATCH", p, body, { "Content-Type": "application/merge-patch+json" }); }
  jsonPatch(p, body) { return this.request("PATCH", p, body, { "Content-Type": "application/json-patch+json" }); }

  // Opens a watch; returns {headers, events (filled as they arrive), next(n, ms), ended, close}.
  watch(pathname, headers = {}) {
    return new Promise((resolve, reject) => {
      const req = (this.tls ? https : http).request(this.#options("GET", pathname, headers), (res) => {
        const w = { status: res.statusCode, headers: res.headers, events: [], ended: false, waiters: [] };
        let buffer = "";
        const wake = () => {
          for (const f of w.waiters.splice(0)) f();
        };
        res.on("data", (c) => {
          buffer += c.toString("utf8");
          let i;
          while ((i = buffer.indexOf("\n")) >= 0) {
            w.events.push(JSON.parse(buffer.slice(0, i)));
            buffer = buffer.slice(i + 1);
          }
          wake();
        });
        res.on("end", () => {
          w.ended = true;
          wake();
        });
        // Resolves once n events have arrived (or the stream ended), failing after ms.
        w.until = (predicate, ms = 5000) => new Promise((ok, fail) => {
          const timer = setTimeout(() => fail(new Error(`watch: timed out; events so far: ${JSON.stringify(w.events)}`)), ms);
          const check = () => {
            if (predicate(w)) {
              clearTimeout(timer);
              ok(w.events);
            } else if (w.ended) {
              clearTimeout(timer);
              ok(w.events);
            } else {
              w.waiters.push(check);
            }
          };
          check();
        });
        w.close = () => req.destroy();
        resolve(w);
      });
      req.on("error", reject);
      req.end();
    });
  }
}

export const CM = "/api/v1/namespaces/default/configmaps";
export const BOUNCERS = "/apis/tarnwick.io/v1alpha1/namespaces/default/sojubouncers";
export const DEPLOYMENTS = "/apis/apps/v1/namespaces/default/deployments";

export function bouncer(name, spec = { hostname: `${name}.example.org` }, extra = {}) {
  return { apiVersion: "tarnwick.io/v1alpha1", kind: "SojuBouncer", metadata: { name, ...extra }, spec };
}

export function deployment(name, replicas = 1) {
  return {
    apiVersion: "apps/v1",
    kind: "Deployment",
    metadata: { name },
    spec: {
      replicas,
      selector: { matchLabels: { app: name } },
      template: { metadata: { labels: { app: name } }, spec: { containers: [{ name: "main", image: "example/app:1" }] } },
    },
  };
}
