// The write verbs of the API (create, replace, patch, delete) with the server's rules around
// them: identity and timestamps, resourceVersion preconditions, generation, status subresource
// isolation, finalizers and deletionTimestamp, validation. Garbage collection of dependents
// runs after the writes that can orphan objects (see gc.mjs).
import crypto from "node:crypto";
import { errors, cause } from "./errors.mjs";
import { objectKey } from "./store.mjs";
import { jsonPatch, mergePatch } from "./patch.mjs";
import { pruneAndDefault, validateBuiltin, validateCustom, validateMetadata } from "./schema.mjs";
import { defaultOnCreate, defaultOnUpdate, kindRules } from "./kinds.mjs";

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

export const SYSTEM_NAMESPACES = ["default", "kube-system", "kube-public", "kube-node-lease"];

// Fields of metadata only the server sets; a write cannot change them.
const SERVER_FIELDS = ["uid", "creationTimestamp", "deletionTimestamp", "deletionGracePeriodSeconds", "generation"];

export function timestamp(date = new Date()) {
  return date.toISOString().replace(/\.\d{3}Z$/, "Z");
}

// JSON with sorted keys: equal for objects that differ only in key order.
export function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(",")}]`;
  if (isObject(v)) return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(",")}}`;
  return JSON.stringify(v);
}

function without(obj, ...keys) {
  const out = { ...obj };
  for (const k of keys) delete out[k];
  return out;
}

const GENERATE_ALPHABET = "bcdfghjklmnpqrstvwxz2456789";

function generatedName(prefix) {
  let suffix = "";
  for (const b of crypto.randomBytes(5)) suffix += GENERATE_ALPHABET[b % GENERATE_ALPHABET.length];
  return `${prefix.slice(0, 58)}${suffix}`;
}

export class Rest {
  // store: Store; registry: Registry; gc: the garbage collector told about removals and new
  // owner references; now(): the clock.
  constructor(store, registry, { now = () => new Date() } = {}) {
    this.store = store;
    this.registry = registry;
    this.now = now;
    this.gc = undefined;
  }

  get(res, namespace, name) {
    const object = this.store.get(res.key, objectKey(namespace, name));
    if (!object) throw errors.notFound(res, name);
    return object;
  }

  // ------------------------------------------------------------------------------------------
  create(res, namespace, body, { dryRun = false } = {}) {
    const obj = this.#decode(res, body);
    const meta = obj.metadata;
    this.#placeInNamespace(res, namespace, obj);
    if (!meta.name && typeof meta.generateName === "string" && meta.generateName) {
      meta.name = generatedName(meta.generateName);
    }
    for (const f of [...SERVER_FIELDS, "resourceVersion", "selfLink", "managedFields"]) delete meta[f];
    if (res.namespaced) this.#requireLiveNamespace(res, meta.namespace, meta.name);
    meta.uid = crypto.randomUUID();
    meta.creationTimestamp = timestamp(this.now());
    meta.generation = 1;
    if (res.status) delete obj.status;
    defaultOnCreate(res, obj, { allocateClusterIP: () => this.#allocateClusterIP() });
    const stored = this.#admit(res, obj);
    const key = objectKey(meta.namespace, meta.name);
    if (this.store.get(res.key, key)) throw errors.alreadyExists(res, meta.name);
    if (dryRun) return { ...stored, metadata: { ...stored.metadata, resourceVersion: undefined } };
    const created = this.store.commit(res.key, key, "ADDED", stored);
    this.#afterWrite(res, undefined, created);
    return created;
  }

  // ------------------------------------------------------------------------------------------
  // PUT of the main resource or of /status (subresource "status").
  replace(res, namespace, name, body, { subresource, dryRun = false } = {}) {
    const obj = this.#decode(res, body);
    if (obj.metadata.name !== undefined && obj.metadata.name !== name) {
      throw errors.badRequest(`the name of the object (${obj.metadata.name}) does not match the name on the URL (${name})`);
    }
    obj.metadata.name = name;
    this.#placeInNamespace(res, namespace, obj);
    const old = this.get(res, namespace, name);
    return this.#update(res, old, obj, { subresource, dryRun });
  }

  // ------------------------------------------------------------------------------------------
  patch(res, namespace, name, patch, contentType, { subresource, dryRun = false } = {}) {
    const old = this.get(res, namespace, name);
    let patched;
    if (contentType === "application/merge-patch+json") {
      if (!isObject(patch)) throw errors.badRequest("a merge patch must be a JSON object");
      patched = mergePatch(old, patch);
    } else if (contentType === "application/json-patch+json") {
      patched = jsonPatch(old, patch);
    } else {
      throw errors.unsupportedMediaType(contentType);
    }
    if (!isObject(patched)) throw errors.badRequest("the patch does not leave an object");
    const obj = this.#decode(res, patched);
    if (obj.metadata.name !== name) {
      throw errors.badRequest(`the name of the object (${obj.metadata.name}) does not match the name on the URL (${name})`);
    }
    this.#placeInNamespace(res, namespace, obj);
    return this.#update(res, old, obj, { subresource, dryRun });
  }

  #update(res, old, obj, { subresource, dryRun }) {
    const meta = obj.metadata;
    const name = old.metadata.name;
    if (meta.resourceVersion !== undefined && meta.resourceVersion !== "" && meta.resourceVersion !== old.metadata.resourceVersion) {
      throw errors.staleObject(res, name);
    }
    if (meta.uid !== undefined && meta.uid !== "" && meta.uid !== old.metadata.uid) {
      throw errors.conflict(res, name, `Precondition failed: UID in precondition: ${meta.uid}, UID in object meta: ${old.metadata.uid}`);
    }
    let next;
    if (subresource === "status") {
      // A status write changes the status and nothing else.
      next = { ...old };
      if (obj.status === undefined) delete next.status;
      else next.status = obj.status;
    } else {
      next = obj;
      for (const f of SERVER_FIELDS) {
        if (old.metadata[f] === undefined) delete meta[f];
        else meta[f] = old.metadata[f];
      }
      delete meta.selfLink;
      delete meta.managedFields;
      if (res.status) {
        if (old.status === undefined) delete next.status;
        else next.status = old.status;
      }
      defaultOnUpdate(res, next, old);
      if (old.metadata.deletionTimestamp) {
        const added = (meta.finalizers ?? []).filter((f) => !(old.metadata.finalizers ?? []).includes(f));
        if (added.length > 0) {
          throw errors.invalid(res, name, [cause.forbidden("metadata.finalizers", "no new finalizers can be added if the object is being deleted, found new finalizers " + JSON.stringify(added))]);
        }
      }
    }
    next.metadata = { ...next.metadata, resourceVersion: old.metadata.resourceVersion };
    next = this.#admit(res, next, old);
    if (this.#generationChanges(res, old, next)) {
      next.metadata = { ...next.metadata, generation: (old.metadata.generation ?? 0) + 1 };
    }
    // The real server writes nothing (no new resourceVersion, no event) when nothing changed.
    if (canonical(next) === canonical(old)) return old;
    if (dryRun) return next;
    const key = objectKey(old.metadata.namespace, name);
    if (next.metadata.deletionTimestamp && (next.metadata.finalizers ?? []).length === 0) {
      this.store.commit(res.key, key, "MODIFIED", next);
      return this.#removeNow(res, key);
    }
    const updated = this.store.commit(res.key, key, "MODIFIED", next);
    this.#afterWrite(res, old, updated);
    return updated;
  }

  #generationChanges(res, old, next) {
    const desired = (o) => canonical(res.status ? without(o, "metadata", "status") : without(o, "metadata"));
    return desired(old) !== desired(next);
  }

  // ------------------------------------------------------------------------------------------
  // options: the DeleteOptions body merged with the query (propagationPolicy, preconditions,
  // orphanDependents, dryRun). Returns {code, body}.
  delete(res, namespace, name, options = {}) {
    const old = this.get(res, namespace, name);
    const pre = options.preconditions ?? {};
    if (pre.uid && pre.uid !== old.metadata.uid) {
      throw errors.conflict(res, name, `Precondition failed: UID in precondition: ${pre.uid}, UID in object meta: ${old.metadata.uid}`);
    }
    if (pre.resourceVersion && pre.resourceVersion !== old.metadata.resourceVersion) {
      throw errors.conflict(res, name, `Precondition failed: ResourceVersion in precondition: ${pre.resourceVersion}, ResourceVersion in object meta: ${old.metadata.resourceVersion}`);
    }
    let policy = options.propagationPolicy;
    if (policy === undefined && options.orphanDependents !== undefined) policy = options.orphanDependents ? "Orphan" : "Background";
    if (policy !== undefined && !["Background", "Foreground", "Orphan"].includes(policy)) {
      throw errors.invalid({ kind: "DeleteOptions" }, "", [cause.notSupported("propagationPolicy", policy, ["Foreground", "Background", "Orphan"])]);
    }
    if (options.dryRun) return { code: 200, body: old };
    const key = objectKey(old.metadata.namespace, name);
    if (policy === "Orphan") this.gc.orphanDependents(old);
    const finalizers = [...(old.metadata.finalizers ?? [])];
    if (policy === "Foreground" && !finalizers.includes("foregroundDeletion") && this.store.dependentsOf(old.metadata.uid).length > 0) {
      finalizers.push("foregroundDeletion");
    }
    if (res.key === "/namespaces") {
      return { code: 200, body: this.gc.terminateNamespace(old) };
    }
    if (finalizers.length > 0) {
      if (old.metadata.deletionTimestamp && finalizers.length === (old.metadata.finalizers ?? []).length) {
        return { code: 200, body: old };
      }
      const marked = this.markDeleting(res, old, finalizers);
      return { code: 200, body: marked };
    }
    this.#removeNow(res, key);
    return {
      code: 200,
      body: {
        kind: "Status",
        apiVersion: "v1",
        metadata: {},
        status: "Success",
        details: { name, ...(res.group ? { group: res.group } : {}), kind: res.plural, uid: old.metadata.uid },
      },
    };
  }

  // Sets deletionTimestamp (raising generation the first time) and the given finalizers.
  markDeleting(res, old, finalizers = old.metadata.finalizers) {
    const meta = { ...old.metadata, finalizers };
    if (!meta.deletionTimestamp) {
      meta.deletionTimestamp = timestamp(this.now());
      meta.deletionGracePeriodSeconds = 0;
      if (meta.generation > 0) meta.generation += 1;
    }
    const updated = this.store.commit(res.key, objectKey(meta.namespace, meta.name), "MODIFIED", { ...old, metadata: meta });
    this.gc.changed(res, updated);
    return updated;
  }

  // Deletes an object the way a DELETE with the given policy would, without preconditions
  // (the garbage collector's and namespace controller's delete).
  deleteFor(res, object, policy = "Background") {
    const current = this.store.get(res.key, objectKey(object.metadata.namespace, object.metadata.name));
    if (!current || current.metadata.uid !== object.metadata.uid) return;
    this.delete(res, current.metadata.namespace, current.metadata.name, { propagationPolicy: policy });
  }

  // Removes an object now (DELETED event); returns its last state.
  #removeNow(res, key) {
    const gone = this.store.commit(res.key, key, "DELETED", null);
    if (res.key === "apiextensions.k8s.io/customresourcedefinitions") {
      // The definition's objects go with it.
      const served = this.registry.get(gone.spec.group, gone.spec.names.plural);
      for (const [k] of served ? this.store.entries(served.key) : []) this.store.commit(served.key, k, "DELETED", null);
      this.registry.removeCrd(gone);
    }
    this.gc.removed(res, gone);
    return gone;
  }

  #afterWrite(res, old, object) {
    if (res.key === "apiextensions.k8s.io/customresourcedefinitions") this.registry.addCrd(object);
    this.gc.changed(res, object);
  }

  // ------------------------------------------------------------------------------------------
  // Checks the body is an object of the resource's kind; returns a copy with metadata.
  #decode(res, body) {
    if (!isObject(body)) throw errors.badRequest("the body of the request must be a JSON object");
    const obj = structuredClone(body);
    if (obj.apiVersion !== undefined && obj.apiVersion !== res.apiVersion) {
      throw errors.badRequest(`the API version in the data (${obj.apiVersion}) does not match the expected API version (${res.apiVersion})`);
    }
    if (obj.kind !== undefined && obj.kind !== res.kind) {
      throw errors.badRequest(`the kind in the data (${obj.kind}) does not match the expected kind (${res.kind})`);
    }
    if (obj.metadata === undefined || obj.metadata === null) obj.metadata = {};
    if (!isObject(obj.metadata)) throw errors.badRequest("metadata must be an object");
    return { apiVersion: res.apiVersion, kind: res.kind, ...obj };
  }

  #placeInNamespace(res, namespace, obj) {
    const meta = obj.metadata;
    if (!res.namespaced) {
      delete meta.namespace;
      return;
    }
    if (namespace === undefined) throw errors.methodNotAllowed("a write without a namespace");
    if (meta.namespace && meta.namespace !== namespace) {
      throw errors.badRequest("the namespace of the provided object does not match the namespace sent on the request");
    }
    meta.namespace = namespace;
  }

  #requireLiveNamespace(res, namespace, name) {
    const ns = this.store.get("/namespaces", namespace);
    if (!ns) throw errors.notFound(this.registry.get("", "namespaces"), namespace);
    if (ns.metadata.deletionTimestamp) {
      throw errors.forbidden(res, name ?? "", `unable to create new content in namespace ${namespace} because it is being terminated`);
    }
  }

  // Prunes and defaults custom resources, then validates; throws 422 with the causes.
  #admit(res, obj, old = undefined) {
    let out = obj;
    if (res.custom) out = pruneAndDefault(obj, res.schema, true);
    const causes = validateMetadata(res, out);
    if (causes.length === 0) causes.push(...(res.custom ? validateCustom(res, out) : validateBuiltin(res, out)));
    if (causes.length === 0) causes.push(...kindRules(res, out, old));
    if (causes.length > 0) throw errors.invalid(res, out.metadata.name, causes);
    return out;
  }

  // The next free address of the service range 10.96.0.0/12 (10.96.0.1 is the API's own).
  #allocateClusterIP() {
    const used = new Set(this.store.entries("/services").map(([, o]) => o.spec?.clusterIP));
    for (let n = 10; n < 1 << 20; n += 1) {
      const ip = `10.${96 + (n >> 16)}.${(n >> 8) & 255}.${n & 255}`;
      if ((n & 255) !== 0 && !used.has(ip)) return ip;
    }
    throw errors.internal("the service IP range is full");
  }
}
