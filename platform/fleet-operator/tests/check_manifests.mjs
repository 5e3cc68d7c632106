// Checks the platform's manifests (deploy/manifests/*.json) and the CRDs (deploy/crds/*.yaml)
// offline against the Kubernetes API's own OpenAPI schemas, as the npm package
// kubernetes-models ships them, and each Deployment against the restricted Pod Security
// Standard; then applies the manifests in file order to the loopback API server and reads each
// back. The packages are the shared test fixtures' (testing/, installed by its node_deps.sh).
//   node check_manifests.mjs --manifests DIR --crds DIR [--policies DIR]
//                            [--server http://127.0.0.1:PORT]
import { execFileSync } from "node:child_process";
import { readFileSync, readdirSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const testingDir = path.resolve(here, "../../../testing");
execFileSync("bash", [path.join(testingDir, "node_deps.sh")], { stdio: "inherit" });
const require = createRequire(path.join(testingDir, "package.json"));

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
if (!args.manifests || !args.crds) {
  console.error("usage: check_manifests.mjs --manifests DIR --crds DIR [--server URL]");
  process.exit(2);
}

async function modelOf(apiVersion, kind) {
  const file = require.resolve(`kubernetes-models/${apiVersion}/${kind}`);
  const module = await import(pathToFileURL(file).href);
  const Model = module[kind] ?? module.default?.[kind];  // the CommonJS build's exports
  if (!Model) throw new Error(`kubernetes-models has no ${apiVersion} ${kind}`);
  return Model;
}

// Throws with the schema's complaint when `object` does not validate.
async function validate(object) {
  const Model = await modelOf(object.apiVersion, object.kind);
  new Model(object).validate();
}

// The restricted Pod Security Standard, as far as a Deployment's pod template shows it.
function restrictedProblems(deployment) {
  const pod = deployment.spec.template.spec;
  const problems = [];
  if (pod.securityContext?.runAsNonRoot !== true) problems.push("pod runAsNonRoot is not true");
  if (pod.securityContext?.seccompProfile?.type !== "RuntimeDefault") problems.push("pod seccomp is not RuntimeDefault");
  for (const c of [...(pod.initContainers ?? []), ...pod.containers]) {
    const sc = c.securityContext ?? {};
    if (sc.allowPrivilegeEscalation !== false) problems.push(`${c.name}: allowPrivilegeEscalation is not false`);
    if (sc.readOnlyRootFilesystem !== true) problems.push(`${c.name}: root filesystem is writable`);
    if (JSON.stringify(sc.capabilities?.drop) !== '["ALL"]') problems.push(`${c.name}: capabilities not dropped`);
    if (sc.capabilities?.add?.length) problems.push(`${c.name}: adds capabilities`);
    if (sc.privileged) problems.push(`${c.name}: privileged`);
    if (sc.runAsUser === 0) problems.push(`${c.name}: runs as root`);
  }
  for (const v of pod.volumes ?? []) if (v.hostPath) problems.push(`volume ${v.name} is a hostPath`);
  return problems;
}

let failures = 0;
const fail = (message) => {
  console.error(`FAIL ${message}`);
  failures++;
};

const files = readdirSync(args.manifests).filter((f) => f.endsWith(".json")).sort();
if (files.length === 0) fail(`no manifests in ${args.manifests}`);
const manifests = [];
for (const file of files) {
  const object = JSON.parse(readFileSync(path.join(args.manifests, file), "utf8"));
  manifests.push({ file, object });
  try {
    await validate(object);
  } catch (e) {
    fail(`${file}: ${e.message}`);
  }
  if (object.kind === "Deployment") for (const p of restrictedProblems(object)) fail(`${file}: ${p}`);
}

// Installation objects kept beside the manifests (deploy/policies): checked against the schemas
// only (the loopback server serves no NetworkPolicies).
if (args.policies) {
  for (const file of readdirSync(args.policies).filter((f) => f.endsWith(".json")).sort()) {
    try {
      await validate(JSON.parse(readFileSync(path.join(args.policies, file), "utf8")));
    } catch (e) {
      fail(`${file}: ${e.message}`);
    }
  }
}

const { parseAllDocuments } = await import(pathToFileURL(require.resolve("yaml")).href);
for (const file of readdirSync(args.crds).filter((f) => /\.ya?ml$/.test(f)).sort()) {
  for (const doc of parseAllDocuments(readFileSync(path.join(args.crds, file), "utf8"))) {
    try {
      await validate(doc.toJS());
    } catch (e) {
      fail(`${file}: ${e.message}`);
    }
  }
}

// The check must be able to fail: a Deployment with a port given as text is refused.
const broken = structuredClone(manifests.find((m) => m.object.kind === "Deployment")?.object);
if (broken) {
  broken.spec.template.spec.containers[0].ports = [{ containerPort: "eighty" }];
  let refused = false;
  try {
    await validate(broken);
  } catch {
    refused = true;
  }
  if (!refused) fail("the schema check accepted a Deployment whose containerPort is text");
}
console.log(`schemas: ${manifests.length} manifests and the CRDs checked`);

if (args.server) {
  const plural = (kind) => ({ Namespace: "namespaces", ServiceAccount: "serviceaccounts", Service: "services",
    PersistentVolumeClaim: "persistentvolumeclaims", Deployment: "deployments", Role: "roles",
    RoleBinding: "rolebindings", ClusterRole: "clusterroles", ClusterRoleBinding: "clusterrolebindings" })[kind];
  const collection = ({ apiVersion, kind, metadata }) => {
    const base = apiVersion === "v1" ? "/api/v1" : `/apis/${apiVersion}`;
    const ns = metadata.namespace ? `/namespaces/${metadata.namespace}` : "";
    return `${args.server}${base}${ns}/${plural(kind)}`;
  };
  const reset = await fetch(`${args.server}/_test/reset`, { method: "POST" });
  if (!reset.ok) fail(`reset of the API server answered ${reset.status}`);
  for (const { file, object } of manifests) {
    if (!plural(object.kind)) {
      fail(`${file}: no resource path known for ${object.kind}`);
      continue;
    }
    const answer = await fetch(collection(object), {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(object),
    });
    if (answer.status !== 201) {
      fail(`${file}: the API server answered ${answer.status}: ${await answer.text()}`);
      continue;
    }
    const back = await fetch(`${collection(object)}/${object.metadata.name}`);
    if (!back.ok) fail(`${file}: reading it back answered ${back.status}`);
  }
  console.log(`applied: ${manifests.length} manifests to ${args.server}`);
}

if (failures) {
  console.error(`${failures} problem(s)`);
  process.exit(1);
}
