// The object store behind the server, standing in for etcd: every object by resource and
// namespace/name, one resourceVersion counter across all of them, the recent history of changes
// that watches resume from, and persistence in the state folder so a restarted server keeps its
// objects and its counter (but not its history, like a compacted etcd).
import fs from "node:fs";
import path from "node:path";

const JOURNAL_LIMIT = 5000; // journal lines before the snapshot is rewritten

export function objectKey(namespace, name) {
  return namespace ? `${namespace}/${name}` : name;
}

export function keyOf(obj) {
  return objectKey(obj.metadata.namespace, obj.metadata.name);
}

export class Store {
  // stateDir: where state.json and state.journal live (undefined: memory only).
  // historyLimit: how many past changes watches can resume from.
  constructor({ stateDir, historyLimit = 10000 } = {}) {
    this.stateDir = stateDir;
    this.historyLimit = historyLimit;
    this.objects = new Map(); // resource key -> Map(object key -> object)
    this.rv = 0;
    this.history = []; // {rv, type, resource, key, object, old}, oldest first
    this.floor = 0; // the oldest resourceVersion a watch or a snapshot can start from
    this.byUid = new Map(); // uid -> {resource, key}
    this.dependents = new Map(); // owner uid -> Set of "resource\u0000key"
    this.listeners = new Set();
    this.journalLines = 0;
  }

  // Stored objects are never changed in place: every write stores a new object.
  get(resource, key) {
    return this.objects.get(resource)?.get(key);
  }

  getByUid(uid) {
    const at = this.byUid.get(uid);
    return at && { ...at, object: this.get(at.resource, at.key) };
  }

  // [key, object] pairs of a resource in the order etcd keeps them (namespace, then name).
  entries(resource) {
    const map = this.objects.get(resource);
    if (!map) return [];
    return [...map.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  }

  // The dependents of an owner: [{resource, key, object}].
  dependentsOf(uid) {
    const out = [];
    for (const ref of this.dependents.get(uid) ?? []) {
      const [resource, key] = ref.split("\u0000");
      const object = this.get(resource, key);
      if (object) out.push({ resource, key, object });
    }
    return out;
  }

  // Writes (or, with object null, removes) an object under a new resourceVersion, records the
  // change for watches and persists it. type: ADDED, MODIFIED or DELETED. Returns the object
  // as stored (for DELETED: the last state, carrying the deletion's resourceVersion).
  commit(resource, key, type, object) {
    const old = this.get(resource, key);
    this.rv += 1;
    const rv = String(this.rv);
    let stored;
    if (type === "DELETED") {
      stored = { ...old, metadata: { ...old.metadata, resourceVersion: rv } };
      this.#remove(resource, key);
    } else {
      stored = { ...object, metadata: { ...object.metadata, resourceVersion: rv } };
      this.#put(resource, key, stored);
    }
    const event = { rv: this.rv, type, resource, key, object: stored, old };
    this.history.push(event);
    if (this.history.length > this.historyLimit) {
      const dropped = this.history.splice(0, this.history.length - this.historyLimit);
      this.floor = dropped[dropped.length - 1].rv;
    }
    this.#journal({ rv: this.rv, resource, key, object: type === "DELETED" ? null : stored });
    for (const listener of this.listeners) listener(event);
    return stored;
  }

  // Forgets the history: watches and list snapshots from older versions answer 410.
  compact() {
    this.history = [];
    this.floor = this.rv;
  }

  // Removes every object for which keep(resource, object) is false, with no events; the
  // counter goes on.
  reset(keep = () => false) {
    for (const [resource, map] of this.objects) {
      for (const [key, object] of [...map]) if (!keep(resource, object)) this.#remove(resource, key);
    }
    this.compact();
    this.#writeSnapshot();
  }

  // The objects of a resource as they were at resourceVersion rv: [key, object] pairs in key
  // order, or undefined when rv is older than the history reaches.
  entriesAt(resource, rv) {
    if (rv < this.floor) return undefined;
    const state = new Map(this.objects.get(resource) ?? []);
    for (let i = this.history.length - 1; i >= 0 && this.history[i].rv > rv; i -= 1) {
      const e = this.history[i];
      if (e.resource !== resource) continue;
      if (e.old) state.set(e.key, e.old);
      else state.delete(e.key);
    }
    return [...state.entries()].sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0));
  }

  // Changes after resourceVersion rv, oldest first, or undefined when rv is older than the
  // history reaches.
  eventsSince(rv) {
    if (rv < this.floor) return undefined;
    let i = this.history.length;
    while (i > 0 && this.history[i - 1].rv > rv) i -= 1;
    return this.history.slice(i);
  }

  #put(resource, key, object) {
    let map = this.objects.get(resource);
    if (!map) this.objects.set(resource, (map = new Map()));
    const old = map.get(key);
    if (old) this.#unindex(resource, key, old);
    map.set(key, object);
    this.#index(resource, key, object);
  }

  #remove(resource, key) {
    const map = this.objects.get(resource);
    const old = map?.get(key);
    if (!old) return;
    this.#unindex(resource, key, old);
    map.delete(key);
  }

  #index(resource, key, object) {
    this.byUid.set(object.metadata.uid, { resource, key });
    for (const owner of object.metadata.ownerReferences ?? []) {
      let set = this.dependents.get(owner.uid);
      if (!set) this.dependents.set(owner.uid, (set = new Set()));
      set.add(`${resource}\u0000${key}`);
    }
  }

  #unindex(resource, key, object) {
    this.byUid.delete(object.metadata.uid);
    for (const owner of object.metadata.ownerReferences ?? []) {
      const set = this.dependents.get(owner.uid);
      set?.delete(`${resource}\u0000${key}`);
      if (set?.size === 0) this.dependents.delete(owner.uid);
    }
  }

  // Persistence: state.json holds a snapshot, state.journal the changes made after it, one JSON
  // line each, appended before the change is answered.
  get #snapshotPath() {
    return path.join(this.stateDir, "state.json");
  }

  get #journalPath() {
    return path.join(this.stateDir, "state.journal");
  }

  load() {
    if (!this.stateDir) return;
    if (fs.existsSync(this.#snapshotPath)) {
      const snapshot = JSON.parse(fs.readFileSync(this.#snapshotPath, "utf8"));
      this.rv = Number(snapshot.resourceVersion);
      for (const { resource, object } of snapshot.objects) this.#put(resource, keyOf(object), object);
    }
    if (fs.existsSync(this.#journalPath)) {
      for (const line of fs.readFileSync(this.#journalPath, "utf8").split("\n")) {
        if (!line) continue;
        let change;
        try {
          change = JSON.parse(line);
        } catch {
          break; // a line cut short by a crash: the change was never answered
        }
        if (change.rv <= this.rv) continue;
        this.rv = change.rv;
        if (change.object) this.#put(change.resource, change.key, change.object);
        else this.#remove(change.resource, change.key);
      }
    }
    this.floor = this.rv;
    this.#writeSnapshot();
  }

  flush() {
    if (this.journalLines > 0) this.#writeSnapshot();
  }

  #journal(change) {
    if (!this.stateDir) return;
    fs.appendFileSync(this.#journalPath, `${JSON.stringify(change)}\n`);
    this.journalLines += 1;
    // The snapshot is rewritten once the journal is as long as the snapshot itself (and at
    // least JOURNAL_LIMIT lines), so that writing it costs a constant per change.
    if (this.journalLines >= Math.max(JOURNAL_LIMIT, this.byUid.size)) this.#writeSnapshot();
  }

  #writeSnapshot() {
    if (!this.stateDir) return;
    const objects = [];
    for (const [resource, map] of this.objects) for (const object of map.values()) objects.push({ resource, object });
    const tmp = `${this.#snapshotPath}.tmp`;
    fs.writeFileSync(tmp, JSON.stringify({ resourceVersion: String(this.rv), objects }));
    fs.renameSync(tmp, this.#snapshotPath);
    fs.writeFileSync(this.#journalPath, "");
    this.journalLines = 0;
  }
}
