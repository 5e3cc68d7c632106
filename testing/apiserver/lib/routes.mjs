// The HTTP face of the server: authentication, content negotiation (full objects or
// PartialObjectMetadata), dispatch of each verb to the REST layer, lists with selectors and
// pages, watches, discovery, and the /_test/* controls the tests drive the server with.
import crypto from "node:crypto";
import { ApiError, errors } from "./errors.mjs";
import { objectKey } from "./store.mjs";
import { parseFieldSelector, parseLabelSelector } from "./selectors.mjs";
import { SYSTEM_NAMESPACES, timestamp } from "./rest.mjs";

const BODY_LIMIT = 3 * 1024 * 1024; // the real server's request size limit
const REQUEST_LOG_LIMIT = 100000;

export class Routes {
  // token: the bearer token every API request needs (undefined: none).
  constructor({ store, registry, rest, gc, watches, token, log = () => {} }) {
    Object.assign(this, { store, registry, rest, gc, watches, token, log });
    this.requests = [];
  }

  async handle(req, res) {
    const url = new URL(req.url, "http://localhost");
    try {
      if (["/readyz", "/livez", "/healthz"].includes(url.pathname)) {
        res.writeHead(200, { "Content-Type": "text/plain; charset=utf-8" });
        res.end("ok");
        return;
      }
      if (url.pathname.startsWith("/_test/")) {
        await this.#control(req, res, url);
        return;
      }
      const entry = {
        method: req.method,
        path: url.pathname,
        query: url.search.slice(1),
        contentType: req.headers["content-type"] ?? "",
      };
      req.logEntry = entry;  // readJson adds the body as sent, byte for byte
      this.requests.push(entry);
      if (this.requests.length > REQUEST_LOG_LIMIT) this.requests.splice(0, this.requests.length - REQUEST_LOG_LIMIT);
      this.#authenticate(req);
      if (url.pathname === "/version") {
        send(res, 200, { major: "1", minor: "31", gitVersion: "v1.31.0", platform: "linux/amd64" });
        return;
      }
      await this.#api(req, res, url);
    } catch (e) {
      if (!(e instanceof ApiError)) {
        this.log(`internal error on ${req.method} ${req.url}: ${e.stack ?? e}`);
        e = errors.internal(String(e.message ?? e));
      }
      if (res.headersSent) {
        res.end();
      } else {
        send(res, e.code, e.toStatus());
      }
    }
  }

  #authenticate(req) {
    if (this.token === undefined) return;
    if (req.socket.authorized && req.socket.getPeerCertificate?.()?.subject) return; // a client certificate of our CA
    const header = req.headers.authorization ?? "";
    const m = /^Bearer\s+(.+)$/i.exec(header);
    const given = Buffer.from(m ? m[1].trim() : "");
    const want = Buffer.from(this.token);
    if (given.length !== want.length || !crypto.timingSafeEqual(given, want)) throw errors.unauthorized();
  }

  async #api(req, res, url) {
    const target = this.registry.parse(url.pathname);
    if (target.discovery) {
      if (req.method !== "GET") throw errors.methodNotAllowed(req.method);
      send(res, 200, this.registry.discovery(target));
      return;
    }
    const q = url.searchParams;
    const { res: resource, namespace, name, subresource } = target;
    const dryRun = q.getAll("dryRun").includes("All");
    const watch = target.watch || ["1", "true"].includes(q.get("watch"));
    switch (req.method) {
      case "GET": {
        if (watch) {
          this.#watch(req, res, resource, namespace, q);
        } else if (name === undefined) {
          const meta = negotiate(req.headers.accept, "list");
          send(res, 200, this.list(resource, namespace, q, meta));
        } else {
          const meta = negotiate(req.headers.accept, "object");
          send(res, 200, render(resource, this.rest.get(resource, namespace, name), meta));
        }
        return;
      }
      case "POST": {
        if (name !== undefined) throw errors.methodNotAllowed(req.method);
        const body = await readJson(req, ["application/json"]);
        const meta = negotiate(req.headers.accept, "object");
        send(res, 201, render(resource, this.rest.create(resource, namespace, body, { dryRun }), meta));
        return;
      }
      case "PUT": {
        if (name === undefined) throw errors.methodNotAllowed(req.method);
        const body = await readJson(req, ["application/json"]);
        const meta = negotiate(req.headers.accept, "object");
        send(res, 200, render(resource, this.rest.replace(resource, namespace, name, body, { subresource, dryRun }), meta));
        return;
      }
      case "PATCH": {
        if (name === undefined) throw errors.methodNotAllowed(req.method);
        const type = mediaType(req.headers["content-type"]);
        if (!["application/merge-patch+json", "application/json-patch+json"].includes(type)) {
          throw errors.unsupportedMediaType(type || "no content type");
        }
        const body = await readJson(req, [type]);
        const meta = negotiate(req.headers.accept, "object");
        send(res, 200, render(resource, this.rest.patch(resource, namespace, name, body, type, { subresource, dryRun }), meta));
        return;
      }
      case "DELETE": {
        const body = (await readJson(req, ["application/json"], { optional: true })) ?? {};
        const options = { ...body };
        if (q.has("propagationPolicy")) options.propagationPolicy = q.get("propagationPolicy");
        if (q.has("orphanDependents")) options.orphanDependents = q.get("orphanDependents") === "true";
        if (dryRun) options.dryRun = true;
        if (subresource !== undefined) throw errors.methodNotAllowed(req.method);
        if (name === undefined) {
          send(res, 200, this.#deleteCollection(resource, namespace, q, options));
          return;
        }
        const out = this.rest.delete(resource, namespace, name, options);
        const meta = out.body.kind === "Status" ? false : negotiate(req.headers.accept, "object");
        send(res, out.code, out.body.kind === "Status" ? out.body : render(resource, out.body, meta));
        return;
      }
      default:
        throw errors.methodNotAllowed(req.method);
    }
  }

  #selection(resource, namespace, q) {
    const labels = parseLabelSelector(q.get("labelSelector") ?? undefined);
    const fields = parseFieldSelector(q.get("fieldSelector") ?? undefined, resource);
    return (o) => (namespace === undefined || o.metadata.namespace === namespace) && labels(o.metadata.labels) && fields(o);
  }

  // A list answer: the collection at the current resourceVersion (or, for a continue token or
  // resourceVersionMatch=Exact, as it was at an earlier one), filtered, one page of it.
  list(resource, namespace, q, meta) {
    const matches = this.#selection(resource, namespace, q);
    let listRv = this.store.rv;
    let entries;
    let start;
    const token = q.get("continue");
    if (token) {
      const decoded = decodeContinue(token);
      entries = this.store.entriesAt(resource.key, decoded.rv);
      if (!entries) {
        throw errors.expired("The provided continue parameter is too old to display a consistent list result. You can start a new list without the continue parameter, or use the continue token in this response to retrieve the remainder of the results. Continuing with the provided token results in an inconsistent list - objects that were created, modified, or deleted between the time the first chunk was returned and now may show up in the list.");
      }
      listRv = decoded.rv;
      start = decoded.start;
    } else if (q.get("resourceVersionMatch") === "Exact") {
      const rvText = q.get("resourceVersion") ?? "";
      if (!/^\d+$/.test(rvText)) throw errors.badRequest(`invalid resource version: ${JSON.stringify(rvText)}`);
      listRv = Number(rvText);
      entries = this.store.entriesAt(resource.key, listRv);
      if (!entries) throw errors.expired(`too old resource version: ${listRv} (${this.store.floor + 1})`);
    } else {
      entries = this.store.entries(resource.key);
    }
    let selected = entries.filter(([key, o]) => (start === undefined || key > start) && matches(o));
    const limit = Number.parseInt(q.get("limit") ?? "0", 10);
    const metadata = { resourceVersion: String(listRv) };
    if (limit > 0 && selected.length > limit) {
      const remaining = selected.length - limit;
      selected = selected.slice(0, limit);
      metadata.continue = encodeContinue(listRv, selected[selected.length - 1][0]);
      if (!q.get("labelSelector") && !q.get("fieldSelector")) metadata.remainingItemCount = remaining;
    }
    const items = selected.map(([, o]) => renderItem(resource, o, meta));
    if (meta) return { kind: "PartialObjectMetadataList", apiVersion: meta, metadata, items };
    return { kind: resource.listKind, apiVersion: resource.apiVersion, metadata, items };
  }

  #watch(req, res, resource, namespace, q) {
    const meta = negotiate(req.headers.accept, "watch");
    const matches = this.#selection(resource, namespace, q);
    const bookmarkKind = meta
      ? { kind: "PartialObjectMetadata", apiVersion: meta }
      : { kind: resource.kind, apiVersion: resource.apiVersion };
    this.watches.serve(req, res, {
      res: resource,
      matches,
      render: (o) => render(resource, o, meta),
      resourceVersion: q.get("resourceVersion") ?? undefined,
      bookmarks: q.get("allowWatchBookmarks") === "true" || q.get("allowWatchBookmarks") === "1",
      sendInitialEvents: q.get("sendInitialEvents") === "true",
      timeoutSeconds: Number.parseInt(q.get("timeoutSeconds") ?? "0", 10) || 0,
      bookmarkKind,
    });
  }

  #deleteCollection(resource, namespace, q, options) {
    const matches = this.#selection(resource, namespace, q);
    const items = [];
    for (const [, o] of this.store.entries(resource.key)) {
      if (!matches(o)) continue;
      const out = this.rest.delete(resource, o.metadata.namespace, o.metadata.name, { propagationPolicy: options.propagationPolicy, dryRun: options.dryRun });
      items.push(out.body.kind === "Status" ? o : out.body);
    }
    return { kind: resource.listKind, apiVersion: resource.apiVersion, metadata: { resourceVersion: String(this.store.rv) }, items: items.map((o) => renderItem(resource, o, false)) };
  }

  // ---------------------------------------------------------------------------------------------
  async #control(req, res, url) {
    const route = `${req.method} ${url.pathname}`;
    switch (route) {
      case "POST /_test/close-watches": {
        const closed = this.watches.open.size;
        this.watches.closeAll();
        send(res, 200, { closed });
        return;
      }
      case "POST /_test/compact":
        this.store.compact();
        send(res, 200, { resourceVersion: String(this.store.rv) });
        return;
      case "POST /_test/reset":
        this.watches.closeAll();
        this.store.reset((resource, o) =>
          (resource === "/namespaces" && SYSTEM_NAMESPACES.includes(o.metadata.name)) ||
          resource === "apiextensions.k8s.io/customresourcedefinitions");
        send(res, 200, { resourceVersion: String(this.store.rv) });
        return;
      case "GET /_test/requests":
        send(res, 200, this.requests);
        return;
      case "POST /_test/requests/clear":
        this.requests = [];
        send(res, 200, {});
        return;
      case "POST /_test/deployments/available": {
        const body = (await readJson(req, ["application/json"], { optional: true })) ?? {};
        send(res, 200, { updated: this.#makeAvailable(body) });
        return;
      }
      default:
        throw errors.pathNotFound();
    }
  }

  // Sets Deployments' status as the cluster does once their pods run; returns "ns/name"s.
  #makeAvailable({ namespace, name }) {
    const resource = this.registry.get("apps", "deployments");
    let targets;
    if (name !== undefined) {
      targets = [this.rest.get(resource, namespace, name)];
    } else {
      targets = this.store.entries(resource.key).map(([, o]) => o)
        .filter((o) => namespace === undefined || o.metadata.namespace === namespace);
    }
    const now = timestamp();
    const updated = [];
    for (const d of targets) {
      const replicas = d.spec?.replicas ?? 1;
      const condition = (type, reason, message) => {
        const previous = d.status?.conditions?.find((c) => c.type === type && c.status === "True");
        return { type, status: "True", lastUpdateTime: now, lastTransitionTime: previous?.lastTransitionTime ?? now, reason, message };
      };
      const status = {
        observedGeneration: d.metadata.generation,
        replicas,
        updatedReplicas: replicas,
        readyReplicas: replicas,
        availableReplicas: replicas,
        conditions: [
          condition("Available", "MinimumReplicasAvailable", "Deployment has minimum availability."),
          condition("Progressing", "NewReplicaSetAvailable", `ReplicaSet "${d.metadata.name}" has successfully progressed.`),
        ],
      };
      if (replicas === 0) for (const f of ["readyReplicas", "availableReplicas", "updatedReplicas", "replicas"]) delete status[f];
      // Already so for its generation: the cluster's controller writes nothing.
      if (sameAvailability(d.status, status)) continue;
      this.rest.replace(resource, d.metadata.namespace, d.metadata.name, { ...d, status }, { subresource: "status" });
      updated.push(objectKey(d.metadata.namespace, d.metadata.name));
    }
    return updated;
  }
}

// ---------------------------------------------------------------------------------------------

// True when a Deployment's status already says what `wanted` says, timestamps aside.
function sameAvailability(current, wanted) {
  if (!current) return false;
  for (const f of ["observedGeneration", "replicas", "updatedReplicas", "readyReplicas", "availableReplicas"]) {
    if (current[f] !== wanted[f]) return false;
  }
  return wanted.conditions.every((w) => (current.conditions ?? []).some((c) => c.type === w.type && c.status === w.status && c.reason === w.reason));
}

function send(res, code, body) {
  const text = JSON.stringify(body);
  res.writeHead(code, { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(text), "Cache-Control": "no-cache, private" });
  res.end(text);
}

function mediaType(header) {
  return (header ?? "").split(";")[0].trim().toLowerCase();
}

// Reads a JSON body of one of the given media types (a missing Content-Type is taken as JSON).
async function readJson(req, types, { optional = false } = {}) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > BODY_LIMIT) throw new ApiError(413, "RequestEntityTooLarge", "the request is too large");
    chunks.push(chunk);
  }
  const text = Buffer.concat(chunks).toString("utf8");
  if (req.logEntry) req.logEntry.body = text;
  if (text.trim() === "") {
    if (optional) return undefined;
    throw errors.badRequest("the request has no body");
  }
  const type = mediaType(req.headers["content-type"]);
  if (type && !types.includes(type)) throw errors.unsupportedMediaType(type);
  try {
    return JSON.parse(text);
  } catch (e) {
    throw errors.badRequest(`the body of the request is not valid JSON: ${e.message}`);
  }
}

// Which answer the Accept header asks for: false for full objects, or the apiVersion of the
// PartialObjectMetadata form ("meta.k8s.io/v1"). The first supported entry wins; none → 406.
// want: "object" (get, write answers), "list", or "watch" (either form names a watch).
export function negotiate(accept, want) {
  if (!accept || accept.trim() === "") return false;
  for (const entry of accept.split(",")) {
    const [type, ...rawParams] = entry.split(";").map((s) => s.trim());
    const params = Object.fromEntries(rawParams.map((p) => p.split("=").map((s) => s.trim())));
    if (!["application/json", "application/*", "*/*"].includes(type.toLowerCase())) continue;
    if (params.as === undefined) return false;
    if (params.g !== "meta.k8s.io" || !["v1", "v1beta1"].includes(params.v)) continue;
    const forms = { object: ["PartialObjectMetadata"], list: ["PartialObjectMetadataList"], watch: ["PartialObjectMetadata", "PartialObjectMetadataList"] }[want];
    if (forms.includes(params.as)) return `meta.k8s.io/${params.v}`;
  }
  throw errors.notAcceptable(accept);
}

function render(resource, object, meta) {
  if (meta) return { kind: "PartialObjectMetadata", apiVersion: meta, metadata: object.metadata };
  return object;
}

// Items of typed (built-in) lists carry no kind/apiVersion; custom resources' items do.
function renderItem(resource, object, meta) {
  if (meta) return render(resource, object, meta);
  if (resource.custom) return object;
  const { kind, apiVersion, ...rest } = object;
  return rest;
}

function encodeContinue(rv, start) {
  return Buffer.from(JSON.stringify({ v: "meta.k8s.io/v1", rv, start })).toString("base64url");
}

function decodeContinue(token) {
  let decoded;
  try {
    decoded = JSON.parse(Buffer.from(token, "base64url").toString("utf8"));
  } catch {
    decoded = undefined;
  }
  if (!decoded || decoded.v !== "meta.k8s.io/v1" || !Number.isInteger(decoded.rv) || typeof decoded.start !== "string") {
    throw errors.badRequest("continue key is not valid: incorrect encoded start resourceVersion (version meta.k8s.io/v1)");
  }
  return decoded;
}
