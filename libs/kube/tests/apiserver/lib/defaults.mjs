// What the real server fills in on built-in kinds when they are written: the fields a client
// reading its own object back finds set although it never wrote them.

// Applied on create (before validation).
const ON_CREATE = {
  "/namespaces": (o) => {
    o.spec = { finalizers: ["kubernetes"], ...o.spec };
    o.status = { phase: "Active" };
  },
  "/persistentvolumeclaims": (o) => {
    o.status = { phase: "Pending" };
  },
  "/services": (o) => {
    o.status = { loadBalancer: {} };
  },
  "apps/deployments": (o) => {
    o.status = {};
  },
};

// Applied on every write of the main resource (create and update).
const ON_WRITE = {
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
  },
  "/services": (o) => {
    if (!o.spec || typeof o.spec !== "object") return;
    o.spec.type ??= "ClusterIP";
    o.spec.sessionAffinity ??= "None";
    for (const port of Array.isArray(o.spec.ports) ? o.spec.ports : []) {
      if (!port || typeof port !== "object") continue;
      port.protocol ??= "TCP";
      port.targetPort ??= port.port;
    }
  },
};

export function defaultOnCreate(res, obj) {
  ON_CREATE[res.key]?.(obj);
  ON_WRITE[res.key]?.(obj);
}

export function defaultOnUpdate(res, obj) {
  ON_WRITE[res.key]?.(obj);
}
