// Label and field selectors of list and watch requests, in the syntax the real server parses.
import { errors } from "./errors.mjs";

const KEY = String.raw`(?:[a-z0-9A-Z.\-]+/)?[a-z0-9A-Z](?:[a-z0-9A-Z_.\-]*[a-z0-9A-Z])?`;
const VALUE = String.raw`(?:[a-z0-9A-Z](?:[a-z0-9A-Z_.\-]*[a-z0-9A-Z])?)?`;
const SET_RE = new RegExp(String.raw`^(${KEY})\s+(in|notin)\s+\(([^()]*)\)$`);
const CMP_RE = new RegExp(String.raw`^(${KEY})\s*(==|=|!=|>|<)\s*(${VALUE})$`);
const EXISTS_RE = new RegExp(String.raw`^(!?)\s*(${KEY})$`);

// Splits at commas outside parentheses.
function splitRequirements(text) {
  const parts = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < text.length; i += 1) {
    if (text[i] === "(") depth += 1;
    else if (text[i] === ")") depth -= 1;
    else if (text[i] === "," && depth === 0) {
      parts.push(text.slice(start, i));
      start = i + 1;
    }
  }
  parts.push(text.slice(start));
  return parts.map((p) => p.trim());
}

// Returns a predicate over a labels map; throws 400 for a selector the real server refuses.
export function parseLabelSelector(text) {
  if (text === undefined || text.trim() === "") return () => true;
  const tests = splitRequirements(text).map((req) => {
    let m = SET_RE.exec(req);
    if (m) {
      const [, key, op, list] = m;
      const values = list.split(",").map((v) => v.trim());
      if (!values.every((v) => new RegExp(`^${VALUE}$`).test(v))) throw badLabel(req);
      return op === "in"
        ? (labels) => key in labels && values.includes(labels[key])
        : (labels) => !(key in labels) || !values.includes(labels[key]);
    }
    m = CMP_RE.exec(req);
    if (m) {
      const [, key, op, value] = m;
      switch (op) {
        case "=":
        case "==":
          return (labels) => labels[key] === value;
        case "!=":
          return (labels) => labels[key] !== value;
        default: {
          if (!/^-?\d+$/.test(value)) throw badLabel(req);
          const bound = Number(value);
          return (labels) => key in labels && /^-?\d+$/.test(labels[key]) &&
            (op === ">" ? Number(labels[key]) > bound : Number(labels[key]) < bound);
        }
      }
    }
    m = EXISTS_RE.exec(req);
    if (m) {
      const [, not, key] = m;
      return not ? (labels) => !(key in labels) : (labels) => key in labels;
    }
    throw badLabel(req);
  });
  return (labels = {}) => tests.every((t) => t(labels ?? {}));
}

function badLabel(req) {
  return errors.badRequest(`unable to parse requirement: found '${req}', expected: valid label selector`);
}

// Field paths every resource can be selected on, plus those a few kinds add.
const EXTRA_FIELDS = {
  "/secrets": ["type"],
  "/events": ["involvedObject.kind", "involvedObject.namespace", "involvedObject.name",
    "involvedObject.uid", "involvedObject.apiVersion", "involvedObject.resourceVersion",
    "involvedObject.fieldPath", "reason", "reportingComponent", "source", "type"],
  "events.k8s.io/events": ["regarding.kind", "regarding.namespace", "regarding.name",
    "regarding.uid", "reason", "type"],
  "/pods": ["spec.nodeName", "spec.restartPolicy", "spec.schedulerName", "spec.serviceAccountName",
    "status.phase", "status.podIP"],
  "/namespaces": ["status.phase"],
};

function fieldValue(object, path) {
  let v = object;
  for (const part of path.split(".")) v = v?.[part];
  if (path === "source" && v && typeof v === "object") return v.component ?? "";
  return v === undefined || v === null ? "" : String(v);
}

// Returns a predicate over objects; throws 400 for a field the resource cannot be selected on.
export function parseFieldSelector(text, res) {
  if (text === undefined || text.trim() === "") return () => true;
  const allowed = ["metadata.name", "metadata.namespace", ...(EXTRA_FIELDS[res.key] ?? [])];
  const tests = text.split(",").map((req) => {
    const m = /^\s*([^=!\s]+)\s*(==|=|!=)\s*(.*?)\s*$/.exec(req);
    if (!m) throw errors.badRequest(`invalid selector: '${text}'; can't understand '${req}'`);
    const [, field, op, value] = m;
    if (!allowed.includes(field)) {
      throw errors.badRequest(`field label not supported: ${field}`);
    }
    return op === "!=" ? (o) => fieldValue(o, field) !== value : (o) => fieldValue(o, field) === value;
  });
  return (object) => tests.every((t) => t(object));
}
