// The resources this server serves (built-in kinds and those of the loaded CRDs), the URL paths
// that name them, and the discovery documents clients read to find them.
import { errors } from "./errors.mjs";

// model: the kubernetes-models module whose schema validates the kind.
const BUILTINS = [
  { group: "", version: "v1", plural: "namespaces", kind: "Namespace", namespaced: false, status: true, model: "kubernetes-models/v1/Namespace" },
  { group: "", version: "v1", plural: "configmaps", kind: "ConfigMap", namespaced: true, model: "kubernetes-models/v1/ConfigMap" },
  { group: "", version: "v1", plural: "secrets", kind: "Secret", namespaced: true, model: "kubernetes-models/v1/Secret" },
  { group: "", version: "v1", plural: "services", kind: "Service", namespaced: true, status: true, model: "kubernetes-models/v1/Service" },
  { group: "", version: "v1", plural: "serviceaccounts", kind: "ServiceAccount", namespaced: true, model: "kubernetes-models/v1/ServiceAccount" },
  { group: "", version: "v1", plural: "persistentvolumeclaims", kind: "PersistentVolumeClaim", namespaced: true, status: true, model: "kubernetes-models/v1/PersistentVolumeClaim" },
  { group: "", version: "v1", plural: "pods", kind: "Pod", namespaced: true, status: true, model: "kubernetes-models/v1/Pod" },
  { group: "", version: "v1", plural: "events", kind: "Event", namespaced: true, model: "kubernetes-models/v1/Event" },
  { group: "apps", version: "v1", plural: "deployments", kind: "Deployment", namespaced: true, status: true, model: "kubernetes-models/apps/v1/Deployment" },
  { group: "events.k8s.io", version: "v1", plural: "events", kind: "Event", namespaced: true, model: "kubernetes-models/events.k8s.io/v1/Event" },
  { group: "coordination.k8s.io", version: "v1", plural: "leases", kind: "Lease", namespaced: true, model: "kubernetes-models/coordination.k8s.io/v1/Lease" },
  { group: "cert-manager.io", version: "v1", plural: "certificates", kind: "Certificate", namespaced: true, status: true, model: "@kubernetes-models/cert-manager/cert-manager.io/v1/Certificate" },
  { group: "rbac.authorization.k8s.io", version: "v1", plural: "roles", kind: "Role", namespaced: true, model: "kubernetes-models/rbac.authorization.k8s.io/v1/Role" },
  { group: "rbac.authorization.k8s.io", version: "v1", plural: "rolebindings", kind: "RoleBinding", namespaced: true, model: "kubernetes-models/rbac.authorization.k8s.io/v1/RoleBinding" },
  { group: "rbac.authorization.k8s.io", version: "v1", plural: "clusterroles", kind: "ClusterRole", namespaced: false, model: "kubernetes-models/rbac.authorization.k8s.io/v1/ClusterRole" },
  { group: "rbac.authorization.k8s.io", version: "v1", plural: "clusterrolebindings", kind: "ClusterRoleBinding", namespaced: false, model: "kubernetes-models/rbac.authorization.k8s.io/v1/ClusterRoleBinding" },
  { group: "apiextensions.k8s.io", version: "v1", plural: "customresourcedefinitions", kind: "CustomResourceDefinition", namespaced: false, status: true, model: "kubernetes-models/apiextensions.k8s.io/v1/CustomResourceDefinition" },
];

export function resourceKey(group, plural) {
  return `${group}/${plural}`;
}

function finish(res) {
  res.key = resourceKey(res.group, res.plural);
  res.apiVersion = res.group ? `${res.group}/${res.version}` : res.version;
  res.listKind ??= `${res.kind}List`;
  res.status = Boolean(res.status);
  res.custom = Boolean(res.custom);
  return res;
}

export class Registry {
  constructor() {
    this.byKey = new Map(); // "group/plural" -> resource
    for (const b of BUILTINS) this.add(finish({ ...b }));
  }

  add(res) {
    this.byKey.set(res.key, res);
  }

  all() {
    return [...this.byKey.values()];
  }

  get(group, plural) {
    return this.byKey.get(resourceKey(group, plural));
  }

  // Serves the version of a CRD marked served+storage (or the first served one), replacing what
  // an earlier definition of the same group/plural registered. Returns the resource.
  addCrd(crd) {
    const spec = crd.spec;
    const versions = (spec.versions ?? []).filter((v) => v.served !== false);
    const version = versions.find((v) => v.storage) ?? versions[0];
    if (!version) return undefined;
    const res = finish({
      group: spec.group,
      version: version.name,
      plural: spec.names.plural,
      singular: spec.names.singular,
      kind: spec.names.kind,
      listKind: spec.names.listKind,
      shortNames: spec.names.shortNames,
      namespaced: spec.scope !== "Cluster",
      status: Boolean(version.subresources?.status),
      custom: true,
      schema: version.schema?.openAPIV3Schema ?? { type: "object", "x-kubernetes-preserve-unknown-fields": true },
      crdName: crd.metadata.name,
    });
    this.add(res);
    return res;
  }

  removeCrd(crd) {
    const key = resourceKey(crd.spec.group, crd.spec.names.plural);
    const res = this.byKey.get(key);
    if (res?.custom) this.byKey.delete(key);
  }

  // Parses an API path into {res, namespace, name, subresource, watch}, or a discovery request
  // {discovery: "api"|"apis"|"group"|"version", group, version}. Throws 404 for anything else.
  parse(pathname) {
    const segs = pathname.split("/").filter((s) => s !== "").map(decodeURIComponent);
    let group;
    let version;
    let rest;
    if (segs[0] === "api") {
      if (segs.length === 1) return { discovery: "api" };
      group = "";
      version = segs[1];
      rest = segs.slice(2);
    } else if (segs[0] === "apis") {
      if (segs.length === 1) return { discovery: "apis" };
      if (segs.length === 2) return { discovery: "group", group: segs[1] };
      group = segs[1];
      version = segs[2];
      rest = segs.slice(3);
    } else {
      throw errors.pathNotFound();
    }
    if (rest.length === 0) {
      if (!this.all().some((r) => r.group === group && r.version === version)) throw errors.pathNotFound();
      return { discovery: "version", group, version };
    }
    let watch = false;
    if (rest[0] === "watch") {
      watch = true;
      rest = rest.slice(1);
    }
    let namespace;
    // namespaces/NS/PLURAL/... names a namespaced collection; namespaces[/NAME[/status]] the
    // namespace objects themselves.
    if (rest[0] === "namespaces" && rest.length >= 3 && !(rest.length === 3 && rest[2] === "status")) {
      namespace = rest[1];
      rest = rest.slice(2);
    }
    const [plural, name, subresource, ...extra] = rest;
    const res = this.get(group, plural);
    if (!res || res.version !== version || extra.length > 0) throw errors.pathNotFound();
    if (namespace !== undefined && !res.namespaced) throw errors.pathNotFound();
    if (subresource !== undefined && !(subresource === "status" && res.status)) throw errors.pathNotFound();
    if (watch && name !== undefined) throw errors.pathNotFound();
    return { res, namespace, name, subresource, watch };
  }

  discovery(request) {
    const gv = (r) => ({ groupVersion: r.apiVersion, version: r.version });
    if (request.discovery === "api") {
      return { kind: "APIVersions", versions: ["v1"], serverAddressByClientCIDRs: [] };
    }
    const groups = new Map();
    for (const r of this.all()) if (r.group) groups.set(r.group, gv(r));
    const groupDoc = (name, version) =>
      ({ name, versions: [version], preferredVersion: version });
    if (request.discovery === "apis") {
      return {
        kind: "APIGroupList",
        apiVersion: "v1",
        groups: [...groups].map(([name, version]) => groupDoc(name, version)),
      };
    }
    if (request.discovery === "group") {
      const version = groups.get(request.group);
      if (!version) throw errors.pathNotFound();
      return { kind: "APIGroup", apiVersion: "v1", ...groupDoc(request.group, version) };
    }
    const resources = [];
    for (const r of this.all()) {
      if (r.group !== request.group || r.version !== request.version) continue;
      resources.push({
        name: r.plural,
        singularName: r.singular ?? r.kind.toLowerCase(),
        namespaced: r.namespaced,
        kind: r.kind,
        verbs: ["create", "delete", "deletecollection", "get", "list", "patch", "update", "watch"],
        ...(r.shortNames ? { shortNames: r.shortNames } : {}),
      });
      if (r.status) {
        resources.push({ name: `${r.plural}/status`, singularName: "", namespaced: r.namespaced, kind: r.kind, verbs: ["get", "patch", "update"] });
      }
    }
    return {
      kind: "APIResourceList",
      apiVersion: "v1",
      groupVersion: request.group ? `${request.group}/${request.version}` : request.version,
      resources,
    };
  }
}
