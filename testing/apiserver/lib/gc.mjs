// Background work the cluster's controllers do after writes: the garbage collector (dependents
// whose owners are all gone are deleted, foreground deletion waits for its dependents, orphaning
// strips owner references) and the namespace controller (a deleted namespace's objects are
// deleted, then the namespace). Runs soon after the write that called for it, like the real,
// asynchronous controllers.
import { objectKey } from "./store.mjs";

const FOREGROUND = "foregroundDeletion";

export class GarbageCollector {
  constructor(store, rest) {
    this.store = store;
    this.rest = rest;
    this.queue = new Map(); // uid -> true (objects to look at)
    this.scheduled = false;
  }

  // An object was written: look at it if it has owners or is being deleted in foreground.
  changed(res, object) {
    const meta = object.metadata;
    if ((meta.ownerReferences ?? []).length > 0 || meta.finalizers?.includes(FOREGROUND) || (res.key === "/namespaces" && meta.deletionTimestamp)) {
      this.#enqueue(meta.uid);
    }
    if (meta.finalizers?.includes(FOREGROUND)) {
      for (const d of this.store.dependentsOf(meta.uid)) this.#enqueue(d.object.metadata.uid);
    }
  }

  // An object is gone: its dependents may be orphans, an owner deleting in foreground may be
  // done waiting, its namespace may be empty now.
  removed(res, object) {
    for (const d of this.store.dependentsOf(object.metadata.uid)) this.#enqueue(d.object.metadata.uid);
    for (const ref of object.metadata.ownerReferences ?? []) this.#enqueue(ref.uid);
    const ns = object.metadata.namespace && this.store.get("/namespaces", object.metadata.namespace);
    if (ns?.metadata.deletionTimestamp) this.#enqueue(ns.metadata.uid);
  }

  // Deletion with propagationPolicy Orphan: the dependents lose their reference to the owner.
  orphanDependents(owner) {
    for (const { resource, key, object } of this.store.dependentsOf(owner.metadata.uid)) {
      const refs = object.metadata.ownerReferences.filter((r) => r.uid !== owner.metadata.uid);
      const metadata = { ...object.metadata, ownerReferences: refs };
      if (refs.length === 0) delete metadata.ownerReferences;
      this.store.commit(resource, key, "MODIFIED", { ...object, metadata });
    }
  }

  // DELETE of a namespace: it turns Terminating; its objects are deleted, then it goes.
  terminateNamespace(ns) {
    if (ns.metadata.deletionTimestamp) return ns;
    const res = this.rest.registry.get("", "namespaces");
    const terminating = { ...ns, status: { ...ns.status, phase: "Terminating" } };
    this.store.commit(res.key, ns.metadata.name, "MODIFIED", terminating);
    return this.rest.markDeleting(res, this.store.get(res.key, ns.metadata.name));
  }

  #enqueue(uid) {
    if (!uid) return;
    this.queue.set(uid, true);
    if (!this.scheduled) {
      this.scheduled = true;
      setImmediate(() => this.run());
    }
  }

  // Works the queue until it is empty (also called directly by tests of the server itself).
  run() {
    this.scheduled = false;
    while (this.queue.size > 0) {
      const [uid] = this.queue.keys();
      this.queue.delete(uid);
      const found = this.store.getByUid(uid);
      if (!found?.object) continue;
      const res = this.rest.registry.byKey.get(found.resource);
      if (!res) continue;
      try {
        this.#examine(res, found.object);
      } catch (e) {
        // A controller's failed write is retried by the next change; it never stops the server.
        this.rest.log?.(`garbage collector: ${found.resource} ${found.key}: ${e.message}`);
      }
    }
  }

  #examine(res, object) {
    const meta = object.metadata;
    if (res.key === "/namespaces" && meta.deletionTimestamp) {
      this.#drainNamespace(res, object);
      return;
    }
    if (meta.deletionTimestamp && meta.finalizers?.includes(FOREGROUND)) {
      this.#finishForeground(res, object);
    }
    if ((meta.ownerReferences ?? []).length > 0 && !meta.deletionTimestamp) this.#collectIfOrphaned(res, object);
  }

  #collectIfOrphaned(res, object) {
    const refs = object.metadata.ownerReferences;
    const owners = refs.map((r) => ({ ref: r, owner: this.store.getByUid(r.uid)?.object }));
    const waiting = owners.filter(({ owner }) => owner?.metadata.deletionTimestamp && owner.metadata.finalizers?.includes(FOREGROUND));
    const solid = owners.filter(({ owner }) => owner && !waiting.some((w) => w.owner === owner));
    if (solid.length > 0) {
      if (waiting.length === 0) return;
      // Still owned by someone else: only the references to owners going away are dropped.
      const keep = refs.filter((r) => !waiting.some((w) => w.ref.uid === r.uid));
      this.store.commit(res.key, objectKey(object.metadata.namespace, object.metadata.name), "MODIFIED",
        { ...object, metadata: { ...object.metadata, ownerReferences: keep } });
      for (const w of waiting) this.#enqueue(w.owner.metadata.uid);
      return;
    }
    const hasDependents = this.store.dependentsOf(object.metadata.uid).length > 0;
    this.rest.deleteFor(res, object, waiting.length > 0 && hasDependents ? "Foreground" : "Background");
  }

  // Foreground deletion ends when no dependent blocking the owner's deletion is left.
  #finishForeground(res, object) {
    const blocking = this.store.dependentsOf(object.metadata.uid).filter(({ object: d }) =>
      d.metadata.ownerReferences.some((r) => r.uid === object.metadata.uid && r.blockOwnerDeletion === true));
    if (blocking.length > 0) return;
    const finalizers = object.metadata.finalizers.filter((f) => f !== FOREGROUND);
    this.rest.replace(res, object.metadata.namespace, object.metadata.name,
      { ...object, metadata: { ...object.metadata, finalizers } });
  }

  #drainNamespace(res, ns) {
    const name = ns.metadata.name;
    let left = 0;
    for (const [resource, map] of this.store.objects) {
      const r = this.rest.registry.byKey.get(resource);
      for (const object of [...map.values()]) {
        if (object.metadata.namespace !== name) continue;
        left += 1;
        if (r && !object.metadata.deletionTimestamp) this.rest.deleteFor(r, object, "Background");
      }
    }
    if (left > 0) return;
    // Empty: the namespace controller clears spec.finalizers; metadata.finalizers still hold it.
    const finalizers = (ns.metadata.finalizers ?? []);
    if (finalizers.length > 0) return;
    this.store.commit(res.key, name, "DELETED", null);
  }
}
