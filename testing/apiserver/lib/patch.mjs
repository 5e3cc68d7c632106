// JSON merge patch (RFC 7386) and JSON patch (RFC 6902), the two patch types served.
import { errors } from "./errors.mjs";

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

export function mergePatch(target, patch) {
  if (!isObject(patch)) return structuredClone(patch);
  const out = isObject(target) ? { ...target } : {};
  for (const [k, v] of Object.entries(patch)) {
    if (v === null) delete out[k];
    else out[k] = mergePatch(out[k], v);
  }
  return out;
}

function unescape(token) {
  return token.replace(/~1/g, "/").replace(/~0/g, "~");
}

function pointer(path) {
  if (path === "") return [];
  if (!path.startsWith("/")) throw errors.badRequest(`json patch: invalid path ${JSON.stringify(path)}`);
  return path.slice(1).split("/").map(unescape);
}

function parentOf(doc, tokens, path) {
  let node = doc;
  for (const t of tokens.slice(0, -1)) {
    node = Array.isArray(node) ? node[Number(t)] : isObject(node) ? node[t] : undefined;
    if (node === undefined) throw errors.unprocessable(`doc is missing path: "${path}": missing value`);
  }
  return node;
}

function read(doc, path) {
  const tokens = pointer(path);
  if (tokens.length === 0) return doc;
  const parent = parentOf(doc, tokens, path);
  const last = tokens[tokens.length - 1];
  const value = Array.isArray(parent) ? parent[Number(last)] : parent?.[last];
  if (value === undefined) throw errors.unprocessable(`doc is missing path: "${path}": missing value`);
  return value;
}

function arrayIndex(arr, token, path, forInsert) {
  if (forInsert && token === "-") return arr.length;
  if (!/^(0|[1-9]\d*)$/.test(token)) throw errors.unprocessable(`unable to access invalid index: ${token}`);
  const i = Number(token);
  if (i > arr.length || (!forInsert && i === arr.length)) {
    throw errors.unprocessable(`doc is missing path: "${path}": missing value`);
  }
  return i;
}

function add(doc, path, value) {
  const tokens = pointer(path);
  if (tokens.length === 0) return value;
  const parent = parentOf(doc, tokens, path);
  const last = tokens[tokens.length - 1];
  if (Array.isArray(parent)) parent.splice(arrayIndex(parent, last, path, true), 0, value);
  else if (isObject(parent)) parent[last] = value;
  else throw errors.unprocessable(`doc is missing path: "${path}": missing value`);
  return doc;
}

function remove(doc, path) {
  const tokens = pointer(path);
  const parent = parentOf(doc, tokens, path);
  const last = tokens[tokens.length - 1];
  if (Array.isArray(parent)) parent.splice(arrayIndex(parent, last, path, false), 1);
  else if (isObject(parent) && last in parent) delete parent[last];
  else throw errors.unprocessable(`unable to remove nonexistent key: ${last}: missing value`);
  return doc;
}

function equal(a, b) {
  return JSON.stringify(canonical(a)) === JSON.stringify(canonical(b));
}

function canonical(v) {
  if (Array.isArray(v)) return v.map(canonical);
  if (isObject(v)) return Object.fromEntries(Object.keys(v).sort().map((k) => [k, canonical(v[k])]));
  return v;
}

export function jsonPatch(target, operations) {
  if (!Array.isArray(operations)) throw errors.badRequest("json patch: the body must be an array of operations");
  let doc = structuredClone(target);
  for (const op of operations) {
    if (!isObject(op) || typeof op.path !== "string") throw errors.badRequest("json patch: an operation needs op and path");
    switch (op.op) {
      case "add":
        doc = add(doc, op.path, structuredClone(op.value));
        break;
      case "remove":
        doc = remove(doc, op.path);
        break;
      case "replace":
        read(doc, op.path);
        doc = op.path === "" ? structuredClone(op.value) : add(remove(doc, op.path), op.path, structuredClone(op.value));
        break;
      case "move": {
        const value = read(doc, op.from);
        doc = add(remove(doc, op.from), op.path, value);
        break;
      }
      case "copy":
        doc = add(doc, op.path, structuredClone(read(doc, op.from)));
        break;
      case "test":
        if (!equal(read(doc, op.path), op.value)) {
          throw errors.unprocessable(`testing value ${op.path} failed: test failed`);
        }
        break;
      default:
        throw errors.badRequest(`json patch: unknown operation ${JSON.stringify(op.op)}`);
    }
  }
  return doc;
}
