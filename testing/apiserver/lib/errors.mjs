// The API server's failure answers: a Status object with the HTTP code, reason and details
// the real server gives for each kind of failure.

export class ApiError extends Error {
  constructor(code, reason, message, details = undefined) {
    super(message);
    this.code = code;
    this.reason = reason;
    this.details = details;
  }

  toStatus() {
    const status = {
      kind: "Status",
      apiVersion: "v1",
      metadata: {},
      status: "Failure",
      message: this.message,
      reason: this.reason,
      code: this.code,
    };
    if (this.details) status.details = this.details;
    return status;
  }
}

// "deployments.apps" / "configmaps": how the real server names a resource in its messages.
export function qualifiedResource(res) {
  return res.group ? `${res.plural}.${res.group}` : res.plural;
}

function nameDetails(res, name) {
  const details = {};
  if (name) details.name = name;
  if (res.group) details.group = res.group;
  details.kind = res.plural;
  return details;
}

export const errors = {
  badRequest: (message) => new ApiError(400, "BadRequest", message),
  unauthorized: () => new ApiError(401, "Unauthorized", "Unauthorized"),
  forbidden: (res, name, why) =>
    new ApiError(403, "Forbidden",
      `${qualifiedResource(res)} "${name}" is forbidden: ${why}`, nameDetails(res, name)),
  notFound: (res, name) =>
    new ApiError(404, "NotFound", `${qualifiedResource(res)} "${name}" not found`,
      nameDetails(res, name)),
  pathNotFound: () => new ApiError(404, "NotFound", "the server could not find the requested resource",
    { causes: [{ reason: "UnexpectedServerResponse", message: "404 page not found" }] }),
  methodNotAllowed: (method) =>
    new ApiError(405, "MethodNotAllowed", `the server does not allow this method on the requested resource`,
      { causes: [{ reason: "UnexpectedServerResponse", message: `${method} is not supported` }] }),
  notAcceptable: (accept) =>
    new ApiError(406, "NotAcceptable",
      `the server was unable to respond with a content type that the client supports (${accept})`),
  unsupportedMediaType: (type) =>
    new ApiError(415, "UnsupportedMediaType",
      `the body of the request was in an unknown format (${type}) - accepted media types include: ` +
        "application/json-patch+json, application/merge-patch+json"),
  alreadyExists: (res, name) =>
    new ApiError(409, "AlreadyExists", `${qualifiedResource(res)} "${name}" already exists`,
      nameDetails(res, name)),
  conflict: (res, name, why) =>
    new ApiError(409, "Conflict", `Operation cannot be fulfilled on ${qualifiedResource(res)} "${name}": ${why}`,
      nameDetails(res, name)),
  staleObject: (res, name) =>
    errors.conflict(res, name,
      "the object has been modified; please apply your changes to the latest version and try again"),
  expired: (message) => new ApiError(410, "Expired", message),
  // causes: [{reason, message, field}], as field.Error renders them.
  invalid: (res, name, causes) => {
    const kind = res.group ? `${res.kind}.${res.group}` : res.kind;
    const lines = causes.map((c) => (c.field ? `${c.field}: ${c.message}` : c.message));
    const summary = lines.length === 1 ? lines[0] : `[${lines.join(", ")}]`;
    const details = { name, ...(res.group ? { group: res.group } : {}), kind: res.kind, causes };
    if (!name) delete details.name;
    return new ApiError(422, "Invalid", `${kind} "${name ?? ""}" is invalid: ${summary}`, details);
  },
  // A patch that cannot be applied: the real server answers 422 with no causes.
  unprocessable: (message) => new ApiError(422, "Invalid", message),
  internal: (message) => new ApiError(500, "InternalError", `Internal error occurred: ${message}`),
};

// field.Error shapes, with the reason strings the real server puts in details.causes.
export const cause = {
  required: (field, detail) =>
    ({ reason: "FieldValueRequired", message: detail ? `Required value: ${detail}` : "Required value", field }),
  invalid: (field, value, detail) =>
    ({ reason: "FieldValueInvalid", message: `Invalid value: ${render(value)}: ${detail}`, field }),
  typeInvalid: (field, value, detail) =>
    ({ reason: "FieldValueTypeInvalid", message: `Invalid value: ${render(value)}: ${detail}`, field }),
  notSupported: (field, value, allowed) => ({
    reason: "FieldValueNotSupported",
    message: `Unsupported value: ${render(value)}: supported values: ${allowed.map(render).join(", ")}`,
    field,
  }),
  tooLong: (field, max) =>
    ({ reason: "FieldValueTooLong", message: `Too long: may not be more than ${max} bytes`, field }),
  tooMany: (field, count, max) =>
    ({ reason: "FieldValueTooMany", message: `Too many: ${count}: must have at most ${max} items`, field }),
  duplicate: (field, value) =>
    ({ reason: "FieldValueDuplicate", message: `Duplicate value: ${render(value)}`, field }),
  forbidden: (field, detail) => ({ reason: "FieldValueForbidden", message: `Forbidden: ${detail}`, field }),
};

function render(value) {
  if (typeof value === "string") return JSON.stringify(value);
  if (value === null || value === undefined) return "null";
  if (typeof value === "object") return Array.isArray(value) ? "[]" : "{}"; // the real server elides
  return String(value);
}
