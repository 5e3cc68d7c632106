// Validation of what clients write: object metadata for every kind, the kubernetes-models
// OpenAPI schemas for built-in kinds and cert-manager Certificates, and the structural schema of
// a CRD for custom resources (pruning of unknown fields, defaults, value checks), all refused
// with the field causes the real server reports.
import { createRequire } from "node:module";
import { cause } from "./errors.mjs";

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// ---------------------------------------------------------------------------------------------
// Metadata, as ObjectMeta validation does it for every kind.

const SUBDOMAIN = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?(\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*$/;
const LABEL_1123 = /^[a-z0-9]([-a-z0-9]*[a-z0-9])?$/;
const LABEL_1035 = /^[a-z]([-a-z0-9]*[a-z0-9])?$/;
const QUALIFIED_NAME = /^([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]$/;

const NAME_RULES = {
  subdomain: {
    test: (n) => n.length <= 253 && SUBDOMAIN.test(n),
    message: "a lowercase RFC 1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', " +
      "and must start and end with an alphanumeric character (e.g. 'example.com', regex used for validation is " +
      "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')",
  },
  label1123: {
    test: (n) => n.length <= 63 && LABEL_1123.test(n),
    message: "a lowercase RFC 1123 label must consist of lower case alphanumeric characters or '-', and must " +
      "start and end with an alphanumeric character (e.g. 'my-name',  or '123-abc', regex used for validation " +
      "is '[a-z0-9]([-a-z0-9]*[a-z0-9])?')",
  },
  label1035: {
    test: (n) => n.length <= 63 && LABEL_1035.test(n),
    message: "a DNS-1035 label must consist of lower case alphanumeric characters or '-', start with an " +
      "alphabetic character, and end with an alphanumeric character (e.g. 'my-name',  or 'abc-123', regex " +
      "used for validation is '[a-z]([-a-z0-9]*[a-z0-9])?')",
  },
};

function nameRule(res) {
  if (res.key === "/namespaces") return NAME_RULES.label1123;
  if (res.key === "/services") return NAME_RULES.label1035;
  return NAME_RULES.subdomain;
}

function qualifiedKeyProblem(key) {
  const slash = key.lastIndexOf("/");
  const prefix = slash >= 0 ? key.slice(0, slash) : undefined;
  const name = slash >= 0 ? key.slice(slash + 1) : key;
  if (prefix !== undefined && !(prefix.length <= 253 && SUBDOMAIN.test(prefix))) return "prefix part " + NAME_RULES.subdomain.message;
  if (!(name.length <= 63 && QUALIFIED_NAME.test(name))) {
    return "name part must consist of alphanumeric characters, '-', '_' or '.', and must start and end with an " +
      "alphanumeric character (e.g. 'MyName',  or 'my.name',  or '123-abc', regex used for validation is " +
      "'([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9]')";
  }
  return undefined;
}

export function validateMetadata(res, obj) {
  const causes = [];
  const meta = obj.metadata;
  if (!meta.name) {
    causes.push(cause.required("metadata.name", "name or generateName is required"));
  } else {
    const rule = nameRule(res);
    if (!rule.test(meta.name)) causes.push(cause.invalid("metadata.name", meta.name, rule.message));
  }
  for (const [map, field] of [[meta.labels, "metadata.labels"], [meta.annotations, "metadata.annotations"]]) {
    if (map === undefined || map === null) continue;
    if (!isObject(map)) {
      causes.push(cause.typeInvalid(field, map, "must be a map of strings"));
      continue;
    }
    for (const [key, value] of Object.entries(map)) {
      const problem = qualifiedKeyProblem(key);
      if (problem) causes.push(cause.invalid(field, key, problem));
      if (typeof value !== "string") {
        causes.push(cause.typeInvalid(`${field}.${key}`, value, "must be a string"));
      } else if (field === "metadata.labels" && !(value.length <= 63 && (value === "" || QUALIFIED_NAME.test(value)))) {
        causes.push(cause.invalid(field, value, "a valid label must be an empty string or consist of alphanumeric " +
          "characters, '-', '_' or '.', and must start and end with an alphanumeric character (e.g. 'MyValue',  or " +
          "'my_value',  or '12345', regex used for validation is '(([A-Za-z0-9][-A-Za-z0-9_.]*)?[A-Za-z0-9])?')"));
      }
    }
  }
  const owners = meta.ownerReferences ?? [];
  if (!Array.isArray(owners)) {
    causes.push(cause.typeInvalid("metadata.ownerReferences", owners, "must be a list"));
  } else {
    owners.forEach((o, i) => {
      for (const f of ["apiVersion", "kind", "name", "uid"]) {
        if (!o?.[f]) causes.push(cause.required(`metadata.ownerReferences[${i}].${f}`, ""));
      }
    });
    if (owners.filter((o) => o?.controller === true).length > 1) {
      causes.push(cause.invalid("metadata.ownerReferences", owners, "Only one reference can have Controller set to true"));
    }
  }
  const finalizers = meta.finalizers ?? [];
  if (!Array.isArray(finalizers) || finalizers.some((f) => typeof f !== "string")) {
    causes.push(cause.typeInvalid("metadata.finalizers", finalizers, "must be a list of strings"));
  } else {
    finalizers.forEach((f, i) => {
      const problem = qualifiedKeyProblem(f);
      if (problem) causes.push(cause.invalid(`metadata.finalizers[${i}]`, f, problem));
    });
  }
  return causes;
}

// ---------------------------------------------------------------------------------------------
// Built-in kinds: the OpenAPI schemas of kubernetes-models, through their validate().

const require = createRequire(import.meta.url);
const models = new Map(); // module name -> model class

// Loaded on first use (synchronously, from the packages' CommonJS builds): loading every
// schema up front would slow each server start by a second or more.
function modelOf(res) {
  if (!res.model) return undefined;
  if (!models.has(res.model)) models.set(res.model, require(res.model)[res.kind]);
  return models.get(res.model);
}

function fieldOf(instancePath) {
  let field = "";
  for (const part of instancePath.split("/").slice(1)) {
    const token = part.replace(/~1/g, "/").replace(/~0/g, "~");
    field += /^\d+$/.test(token) ? `[${token}]` : field ? `.${token}` : token;
  }
  return field;
}

function valueAt(obj, instancePath) {
  let v = obj;
  for (const part of instancePath.split("/").slice(1)) v = v?.[part.replace(/~1/g, "/").replace(/~0/g, "~")];
  return v;
}

// ajv's errors as field causes; anyOf/oneOf noise is folded into the branch errors.
function ajvCauses(obj, ajvErrors) {
  const causes = [];
  const seen = new Set();
  for (const e of ajvErrors ?? []) {
    if (["anyOf", "oneOf", "if"].includes(e.keyword)) continue;
    const field = fieldOf(e.instancePath);
    const value = valueAt(obj, e.instancePath);
    let c;
    switch (e.keyword) {
      case "required":
        c = cause.required(field ? `${field}.${e.params.missingProperty}` : e.params.missingProperty);
        break;
      case "type":
        c = cause.typeInvalid(field, value, `must be ${e.params.type}`);
        break;
      case "enum":
        c = cause.notSupported(field, value, e.params.allowedValues ?? []);
        break;
      default:
        c = cause.invalid(field, value, e.message ?? e.keyword);
    }
    const id = `${c.field}\u0000${c.message}`;
    if (!seen.has(id)) {
      seen.add(id);
      causes.push(c);
    }
  }
  return causes;
}

export function validateBuiltin(res, obj) {
  const Model = modelOf(res);
  if (!Model) return [];
  try {
    new Model(structuredClone(obj)).validate();
    return [];
  } catch (e) {
    if (!e.errors) throw e;
    return ajvCauses(obj, e.errors);
  }
}

// ---------------------------------------------------------------------------------------------
// Custom resources: the structural schema of the CRD's served version.

// The schema for one property of an object schema (properties, else additionalProperties).
function propertySchema(s, key) {
  if (s.properties && key in s.properties) return s.properties[key];
  if (isObject(s.additionalProperties)) return s.additionalProperties;
  return undefined;
}

function preservesUnknown(s) {
  return s["x-kubernetes-preserve-unknown-fields"] === true ||
    s.additionalProperties === true;
}

// Drops fields the schema does not name (unless it preserves unknown fields), drops nulls the
// schema does not allow, and fills in defaults; returns the new value. At the root of an
// object (root = true) apiVersion, kind and metadata are kept as they are.
export function pruneAndDefault(value, s, root = false) {
  if (!s) return value;
  if (Array.isArray(value)) {
    return s.items ? value.map((v) => pruneAndDefault(v, s.items)) : value;
  }
  if (!isObject(value)) return value;
  const embedded = s["x-kubernetes-embedded-resource"] === true;
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    if ((root || embedded) && ["apiVersion", "kind", "metadata"].includes(k)) {
      out[k] = v;
      continue;
    }
    const ps = propertySchema(s, k);
    if (!ps) {
      if (preservesUnknown(s) || s["x-kubernetes-int-or-string"]) out[k] = v;
      continue;
    }
    if (v === null && !ps.nullable && ps.default === undefined) continue;
    out[k] = pruneAndDefault(v === null && ps.default !== undefined ? structuredClone(ps.default) : v, ps);
  }
  for (const [k, ps] of Object.entries(s.properties ?? {})) {
    if (!(k in out) && ps.default !== undefined) out[k] = pruneAndDefault(structuredClone(ps.default), ps);
  }
  return out;
}

const FORMATS = {
  "date-time": (v) => /^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}:\d{2}(\.\d+)?([Zz]|[+-]\d{2}:\d{2})$/.test(v),
  date: (v) => /^\d{4}-\d{2}-\d{2}$/.test(v),
  uuid: (v) => /^[0-9a-fA-F]{8}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{4}-?[0-9a-fA-F]{12}$/.test(v),
  ipv4: (v) => /^((25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$/.test(v),
  byte: (v) => /^[A-Za-z0-9+/]*={0,2}$/.test(v) && v.length % 4 === 0,
};

function typeMatches(type, v) {
  switch (type) {
    case "object": return isObject(v);
    case "array": return Array.isArray(v);
    case "string": return typeof v === "string";
    case "integer": return Number.isInteger(v);
    case "number": return typeof v === "number";
    case "boolean": return typeof v === "boolean";
    default: return true;
  }
}

function typeName(v) {
  if (v === null) return "null";
  if (Array.isArray(v)) return "array";
  if (Number.isInteger(v)) return "integer";
  return typeof v;
}

function check(value, s, field, causes) {
  const path = field || "<root>";
  if (value === null) {
    if (!s.nullable && s.type) causes.push(cause.typeInvalid(field, "null", `${path} in body must be of type ${s.type}: "null"`));
    return;
  }
  if (s["x-kubernetes-int-or-string"]) {
    if (!(Number.isInteger(value) || typeof value === "string")) {
      causes.push(cause.typeInvalid(field, value, `${path} in body must be of type integer-or-string: "${typeName(value)}"`));
      return;
    }
  } else if (s.type && !typeMatches(s.type, value)) {
    causes.push(cause.typeInvalid(field, value, `${path} in body must be of type ${s.type}: "${typeName(value)}"`));
    return;
  }
  if (s.enum && !s.enum.some((e) => JSON.stringify(e) === JSON.stringify(value))) {
    causes.push(cause.notSupported(field, value, s.enum));
  }
  if (typeof value === "number") {
    if (s.maximum !== undefined && (s.exclusiveMaximum ? value >= s.maximum : value > s.maximum)) {
      causes.push(cause.invalid(field, value, `${path} in body should be less than ${s.exclusiveMaximum ? "" : "or equal to "}${s.maximum}`));
    }
    if (s.minimum !== undefined && (s.exclusiveMinimum ? value <= s.minimum : value < s.minimum)) {
      causes.push(cause.invalid(field, value, `${path} in body should be greater than ${s.exclusiveMinimum ? "" : "or equal to "}${s.minimum}`));
    }
    if (s.multipleOf !== undefined && value % s.multipleOf !== 0) {
      causes.push(cause.invalid(field, value, `${path} in body should be a multiple of ${s.multipleOf}`));
    }
  }
  if (typeof value === "string") {
    const length = [...value].length;
    if (s.maxLength !== undefined && length > s.maxLength) causes.push(cause.tooLong(field, s.maxLength));
    if (s.minLength !== undefined && length < s.minLength) {
      causes.push(cause.invalid(field, value, `${path} in body should be at least ${s.minLength} chars long`));
    }
    if (s.pattern !== undefined && !new RegExp(s.pattern, "u").test(value)) {
      causes.push(cause.invalid(field, value, `${path} in body should match '${s.pattern}'`));
    }
    if (s.format && FORMATS[s.format] && !FORMATS[s.format](value)) {
      causes.push(cause.invalid(field, value, `${path} in body must be of type ${s.format}: ${JSON.stringify(value)}`));
    }
  }
  if (Array.isArray(value)) {
    if (s.maxItems !== undefined && value.length > s.maxItems) causes.push(cause.tooMany(field, value.length, s.maxItems));
    if (s.minItems !== undefined && value.length < s.minItems) {
      causes.push(cause.invalid(field, value, `${path} in body should have at least ${s.minItems} items`));
    }
    checkListType(value, s, field, causes);
    if (s.items) value.forEach((v, i) => check(v, s.items, `${field}[${i}]`, causes));
  }
  if (isObject(value)) {
    const count = Object.keys(value).length;
    if (s.maxProperties !== undefined && count > s.maxProperties) causes.push(cause.tooMany(field, count, s.maxProperties));
    if (s.minProperties !== undefined && count < s.minProperties) {
      causes.push(cause.invalid(field, value, `${path} in body should have at least ${s.minProperties} properties`));
    }
    for (const r of s.required ?? []) {
      if (!(r in value)) causes.push(cause.required(field ? `${field}.${r}` : r));
    }
    for (const [k, v] of Object.entries(value)) {
      const ps = propertySchema(s, k);
      if (ps && !(field === "" && ["apiVersion", "kind", "metadata"].includes(k))) check(v, ps, field ? `${field}.${k}` : k, causes);
    }
  }
  checkCombinators(value, s, field, causes);
}

function checkListType(value, s, field, causes) {
  const listType = s["x-kubernetes-list-type"];
  const seen = new Set();
  value.forEach((item, i) => {
    let id;
    if (listType === "set") id = JSON.stringify(item);
    else if (listType === "map" && isObject(item)) id = JSON.stringify((s["x-kubernetes-list-map-keys"] ?? []).map((k) => item[k]));
    else return;
    if (seen.has(id)) causes.push(cause.duplicate(`${field}[${i}]`, item));
    seen.add(id);
  });
}

function checkCombinators(value, s, field, causes) {
  const passes = (sub) => {
    const c = [];
    check(value, sub, field, c);
    return c.length === 0;
  };
  for (const sub of s.allOf ?? []) check(value, sub, field, causes);
  if (s.anyOf && !s.anyOf.some(passes)) causes.push(cause.invalid(field, value, `${field} in body must match at least one schema in anyOf`));
  if (s.oneOf && s.oneOf.filter(passes).length !== 1) causes.push(cause.invalid(field, value, `${field} in body must match exactly one schema in oneOf`));
  if (s.not && passes(s.not)) causes.push(cause.invalid(field, value, `${field} in body must not match the schema in not`));
}

export function validateCustom(res, obj) {
  const causes = [];
  check(obj, res.schema, "", causes);
  return causes;
}
