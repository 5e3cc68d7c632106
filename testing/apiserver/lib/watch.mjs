// Watch streams: an HTTP 200 chunked response of JSON lines {"type","object"}, replaying the
// history after the requested resourceVersion (or the current state as ADDED events), then
// following changes live, with periodic BOOKMARK events and an ERROR event carrying a 410
// Expired Status when the requested version is older than the history reaches.
import { errors } from "./errors.mjs";

export class Watches {
  // store: Store; bookmarkIntervalMs: how often watches that allow bookmarks get one.
  constructor(store, { bookmarkIntervalMs = 1000 } = {}) {
    this.store = store;
    this.bookmarkIntervalMs = bookmarkIntervalMs;
    this.open = new Set(); // end() functions of the streams being served
  }

  // spec: {res, matches(object), render(object), resourceVersion, bookmarks, timeoutSeconds,
  // sendInitialEvents, bookmarkKind: {kind, apiVersion}}. Throws 400 before the stream starts
  // for a resourceVersion that is not a number.
  serve(request, response, spec) {
    const rvText = spec.resourceVersion;
    const fromState = rvText === undefined || rvText === "" || rvText === "0" || spec.sendInitialEvents;
    let rv = 0;
    if (!fromState) {
      if (!/^\d+$/.test(rvText)) throw errors.badRequest(`invalid resource version: ${JSON.stringify(rvText)}`);
      rv = Number(rvText);
    }
    response.writeHead(200, {
      "Content-Type": "application/json",
      "Cache-Control": "no-cache, private",
      "Transfer-Encoding": "chunked",
    });
    response.flushHeaders(); // a client waits for the headers before it counts as watching
    response.socket?.setNoDelay(true);
    const send = (type, object) => response.write(`${JSON.stringify({ type, object })}\n`);
    const bookmark = (annotations) => {
      const metadata = { resourceVersion: String(this.store.rv) };
      if (annotations) metadata.annotations = annotations;
      send("BOOKMARK", { ...spec.bookmarkKind, metadata });
    };

    let backlog;
    if (fromState) {
      backlog = [];
      for (const [, object] of this.store.entries(spec.res.key)) {
        if (spec.matches(object)) backlog.push(["ADDED", object]);
      }
    } else {
      const events = this.store.eventsSince(rv);
      if (events === undefined) {
        send("ERROR", errors.expired(`too old resource version: ${rv} (${this.store.floor + 1})`).toStatus());
        response.end();
        return;
      }
      backlog = events.filter((e) => e.resource === spec.res.key).map((e) => this.#translate(e, spec)).filter(Boolean);
    }
    for (const [type, object] of backlog) send(type, spec.render(object));
    if (spec.sendInitialEvents && spec.bookmarks) bookmark({ "k8s.io/initial-events-end": "true" });

    const listener = (event) => {
      if (event.resource !== spec.res.key) return;
      const out = this.#translate(event, spec);
      if (out) send(out[0], spec.render(out[1]));
    };
    this.store.listeners.add(listener);
    const timers = [];
    if (spec.bookmarks) timers.push(setInterval(() => bookmark(), this.bookmarkIntervalMs));
    if (spec.timeoutSeconds > 0) timers.push(setTimeout(() => end(), spec.timeoutSeconds * 1000));
    const end = () => {
      if (!this.open.has(end)) return;
      this.open.delete(end);
      this.store.listeners.delete(listener);
      for (const t of timers) clearTimeout(t);
      response.end();
    };
    this.open.add(end);
    response.on("close", end);
  }

  // What a watcher filtered by spec.matches sees of a change: an object that starts matching
  // is ADDED, one that stops matching is DELETED (its last matching state, at the change's
  // resourceVersion), like the real server's watch cache.
  #translate(event, spec) {
    const wasIn = event.old !== undefined && spec.matches(event.old);
    if (event.type === "DELETED") return wasIn ? ["DELETED", event.object] : undefined;
    const isIn = spec.matches(event.object);
    if (isIn) return [wasIn ? "MODIFIED" : "ADDED", event.object];
    if (wasIn) return ["DELETED", { ...event.old, metadata: { ...event.old.metadata, resourceVersion: event.object.metadata.resourceVersion } }];
    return undefined;
  }

  closeAll() {
    for (const end of [...this.open]) end();
  }
}
