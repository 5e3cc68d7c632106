// What the real server does per built-in kind beyond its OpenAPI schema: the fields it fills in
// when an object is written (a client reading its object back finds them set although it never
// wrote them), and the rules its validation adds (selectors, immutable fields).
import { cause } from "./errors.mjs";

const isObject = (v) => v !== null && typeof v === "object" && !Array.isArray(v);

// Guaranteed when every container limits cpu and memory at what it requests, BestEffort when
// none asks for anything, Burstable otherwise.
function qosClass(spec) {
  const containers = Array.isArray(spec?.containers) ? spec.containers : [];
  const resources = containers.map((c) => ({ requests: c?.resources?.requests ?? {}, limits: c?.resources?.limits ?? {} }));
  if (resources.every((r) => Object.keys(r.requests).length === 0 && Object.keys(r.limits).length === 0)) return "BestEffort";
  const guaranteed = resources.every((r) => ["cpu", "memory"].every((k) =>
    r.limits[k] !== undefined && (r.requests[k] === undefined || String(r.requests[k]) === String(r.limits[k]))));
  return guaranteed ? "Guaranteed" : "Burstable";
}

// Applied on create (before validation).
const ON_CREATE = {
  "/namespaces": (o) => {
    o.spec = { finalizers: ["kubernetes"], ...o.spec };
    o.status = { phase: "Active" };
  },
  "/pods": (o) => {
    o.status = { phase: "Pending", qosClass: qosClass(o.spec) };
  },
  "/persistentvolumeclaims": (o) => {
    o.status = { phase: "Pending" };
  },
  "/services": (o, context) => {
    o.status = { loadBalancer: {} };
    if (!isObject(o.spec)) return;
    if ((o.spec.clusterIP === undefined || o.spec.clusterIP === "") && o.spec.type !== "ExternalName") {
      o.spec.clusterIP = context.allocateClusterIP();
    }
  },
  "apps/deployments": (o) => {
    o.status = {};
  },
  // The definition is served at once: its names are accepted and it is Established.
  "apiextensions.k8s.io/customresourcedefinitions": (o) => {
    if (!isObject(o.spec)) return;
    const now = new Date().toISOString().replace(/\.\d{3}Z$/, "Z");
    const condition = (type, reason, message) => ({ type, status: "True", lastTransitionTime: now, reason, message });
    o.status = {
      conditions: [
        condition("NamesAccepted", "NoConflicts", "no conflicts found"),
        condition("Established", "InitialNamesAccepted", "the initial names have been accepted"),
      ],
      acceptedNames: o.spec.names,
      storedVersions: (o.spec.versions ?? []).filter((v) => v.storage).map((v) => v.name),
    };
  },
};

// The defaults of a pod's spec (in Pods and in Deployments' templates).
function defaultPodSpec(spec) {
  if (!isObject(spec)) return;
  spec.restartPolicy ??= "Always";
  spec.terminationGracePeriodSeconds ??= 30;
  spec.dnsPolicy ??= "ClusterFirst";
  spec.securityContext ??= {};
  spec.schedulerName ??= "default-scheduler";
  for (const list of [spec.initContainers, spec.containers]) {
    for (const c of Array.isArray(list) ? list : []) {
      if (!isObject(c)) continue;
      c.terminationMessagePath ??= "/dev/termination-log";
      c.terminationMessagePolicy ??= "File";
      if (typeof c.image === "string") {
        const tag = /:([^/:@]+)$/.exec(c.image.split("@")[0])?.[1];
        c.imagePullPolicy ??= tag === undefined || tag === "latest" ? "Always" : "IfNotPresent";
      }
      c.resources ??= {};
      for (const port of Array.isArray(c.ports) ? c.ports : []) if (isObject(port)) port.protocol ??= "TCP";
    }
  }
}

// Applied on every write of the main resource (create and update).
const ON_WRITE = {
  "/pods": (o) => defaultPodSpec(o.spec),
  "/namespaces": (o) => {
    o.metadata.labels = { ...o.metadata.labels, "kubernetes.io/metadata.name": o.metadata.name };
  },
  "/secrets": (o) => {
    o.type ??= "Opaque";
    if (o.stringData && typeof o.stringData === "object") {
      o.data = { ...o.data };
      for (const [k, v] of Object.entries(o.stringData)) o.data[k] = Buffer.from(String(v)).toString("base64");
      delete o.stringData;
    }
  },
  "apps/deployments": (o) => {
    if (!o.spec || typeof o.spec !== "object") return;
    o.spec.replicas ??= 1;
    o.spec.revisionHistoryLimit ??= 10;
    o.spec.progressDeadlineSeconds ??= 600;
    o.spec.strategy ??= { type: "RollingUpdate", rollingUpdate: { maxUnavailable: "25%", maxSurge: "25%" } };
    defaultPodSpec(o.spec.template?.spec);
  },
  "/services": (o, old) => {
    if (!o.spec || typeof o.spec !== "object") return;
    // An update that leaves the allocated address out keeps it.
    if (old?.spec?.clusterIP && (o.spec.clusterIP === undefined || o.spec.clusterIP === "")) {
      o.spec.clusterIP = old.spec.clusterIP;
      o.spec.clusterIPs ??= old.spec.clusterIPs;
    }
    if (o.spec.clusterIP) o.spec.clusterIPs ??= [o.spec.clusterIP];
    if (o.spec.clusterIP && o.spec.clusterIP !== "None") {
      o.spec.ipFamilies ??= ["IPv4"];
      o.spec.ipFamilyPolicy ??= "SingleStack";
    }
    o.spec.type ??= "ClusterIP";
    if (o.spec.type !== "ExternalName") o.spec.internalTrafficPolicy ??= "Cluster";
    o.spec.sessionAffinity ??= "None";
    for (const port of Array.isArray(o.spec.ports) ? o.spec.ports : []) {
      if (!port || typeof port !== "object") continue;
      port.protocol ??= "TCP";
      port.targetPort ??= port.port;
    }
  },
};

// context: {allocateClusterIP()}.
export function defaultOnCreate(res, obj, context) {
  ON_CREATE[res.key]?.(obj, context);
  ON_WRITE[res.key]?.(obj);
}

export function defaultOnUpdate(res, obj, old) {
  ON_WRITE[res.key]?.(obj, old);
}

// ---------------------------------------------------------------------------------------------
// Rules of the kinds' validation that their OpenAPI schemas cannot state. Each returns field
// causes; old is the stored object on an update (undefined on create).

function labelsMatch(selector, labels = {}) {
  if (!isObject(selector)) return false;
  const exprs = selector.matchExpressions ?? [];
  if (Object.keys(selector.matchLabels ?? {}).length === 0 && exprs.length === 0) return false;
  for (const [k, v] of Object.entries(selector.matchLabels ?? {})) if (labels[k] !== v) return false;
  for (const e of exprs) {
    const has = e.key in labels;
    const ok = {
      In: () => has && (e.values ?? []).includes(labels[e.key]),
      NotIn: () => !has || !(e.values ?? []).includes(labels[e.key]),
      Exists: () => has,
      DoesNotExist: () => !has,
    }[e.operator];
    if (!ok || !ok()) return false;
  }
  return true;
}

function immutable(causes, field, now, before, message = "field is immutable") {
  if (JSON.stringify(now) !== JSON.stringify(before)) causes.push(cause.invalid(field, now, message));
}

const RULES = {
  "apps/deployments": (o, old) => {
    const causes = [];
    const spec = o.spec ?? {};
    if (spec.selector && spec.template && !labelsMatch(spec.selector, spec.template.metadata?.labels)) {
      causes.push(cause.invalid("spec.template.metadata.labels", spec.template.metadata?.labels ?? {}, "`selector` does not match template `labels`"));
    }
    if (typeof spec.replicas === "number" && spec.replicas < 0) {
      causes.push(cause.invalid("spec.replicas", spec.replicas, "must be greater than or equal to 0"));
    }
    if (old) immutable(causes, "spec.selector", spec.selector, old.spec?.selector);
    return causes;
  },
  "/services": (o, old) => {
    const causes = [];
    if (old && old.spec?.clusterIP && o.spec?.clusterIP !== old.spec.clusterIP) {
      immutable(causes, "spec.clusterIP", o.spec?.clusterIP, old.spec.clusterIP, "field is immutable");
    }
    return causes;
  },
  // events.k8s.io/v1 Events name who reported what, when and about which object.
  "events.k8s.io/events": (o) => {
    const causes = [];
    for (const [field, max] of [["reportingController", 253], ["reportingInstance", 128], ["action", 128], ["reason", 128]]) {
      if (typeof o[field] !== "string" || o[field] === "") causes.push(cause.required(field));
      else if (o[field].length > max) causes.push(cause.tooLong(field, max));
    }
    if (!o.eventTime) causes.push(cause.required("eventTime"));
    if (!["Normal", "Warning"].includes(o.type)) causes.push(cause.notSupported("type", o.type ?? "", ["Normal", "Warning"]));
    if (typeof o.note === "string" && Buffer.byteLength(o.note) > 1024) causes.push(cause.tooLong("note", 1024));
    const ns = o.regarding?.namespace;
    if (ns && ns !== o.metadata.namespace) {
      causes.push(cause.invalid("regarding.namespace", ns, "does not match event.namespace"));
    }
    return causes;
  },
  "coordination.k8s.io/leases": (o) => {
    const causes = [];
    const spec = o.spec ?? {};
    if (spec.leaseDurationSeconds !== undefined && spec.leaseDurationSeconds <= 0) {
      causes.push(cause.invalid("spec.leaseDurationSeconds", spec.leaseDurationSeconds, "must be greater than 0"));
    }
    if (spec.leaseTransitions !== undefined && spec.leaseTransitions < 0) {
      causes.push(cause.invalid("spec.leaseTransitions", spec.leaseTransitions, "must be greater than or equal to 0"));
    }
    return causes;
  },
  "/configmaps": (o, old) => immutableData(o, old),
  "/secrets": (o, old) => {
    const causes = immutableData(o, old);
    if (old) immutable(causes, "type", o.type, old.type);
    return causes;
  },
};

// ConfigMaps and Secrets marked immutable keep their data, and stay immutable.
function immutableData(o, old) {
  const causes = [];
  if (!old || old.immutable !== true) return causes;
  if (o.immutable !== true) causes.push(cause.forbidden("immutable", "field is immutable when `immutable` is set"));
  for (const f of ["data", "binaryData"]) {
    if (JSON.stringify(o[f] ?? {}) !== JSON.stringify(old[f] ?? {})) causes.push(cause.forbidden(f, "field is immutable when `immutable` is set"));
  }
  return causes;
}

export function kindRules(res, obj, old) {
  return RULES[res.key]?.(obj, old) ?? [];
}
