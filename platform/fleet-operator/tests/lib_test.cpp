// The objects rendered from component descriptions, the description checks and quantities.
#include "fleet_operator/lib.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace fleet_operator {
namespace {

// Starts from one valid component, changes it case by case, and compares what the library renders
// or refuses with expected JSON, kinds and message parts. The helpers build that component and its
// volumes and probes; a parameterised case is a name, a function that edits the component, and the
// expected outcome. Render cases go through render_component and then one set of checks for the
// Deployment, while plain tests call the single renderers to compare whole JSON fragments. The
// validation cases first prove that the component is accepted, so a refusal can only come from the
// edit.
PersistentVolume volume(std::string name, std::string size, std::string mount_path,
                        AccessMode mode = AccessMode::read_write_once,
                        std::optional<std::string> storage_class = std::nullopt) {
  PersistentVolume v;
  v.name = std::move(name);
  v.size = std::move(size);
  v.mount_path = std::move(mount_path);
  v.access_mode = mode;
  v.storage_class = std::move(storage_class);
  return v;
}

// The period defaults to 10 seconds, and the liveness check below expects that number. Fields not
// set here keep whatever HttpProbe gives them.
HttpProbe probe(std::string path, std::string port, std::int32_t period_seconds = 10) {
  HttpProbe p;
  p.path = std::move(path);
  p.port = std::move(port);
  p.period_seconds = period_seconds;
  return p;
}

// The valid starting point of the tests. Cases edit it by position and through its optionals, so
// ports[0], env[1] (the Secret reference) and both probes have to stay present and in this order.
Component web_component() {
  Component c;
  c.name = "pastebox";
  c.namespace_ = "tarnwick";
  c.image = "registry.example/tarnwick/pastebox:1.0";
  c.replicas = 2;
  c.ports = {{"http", 8080}};
  // An environment value is either text or a reference to a Secret key; the explicit std::string
  // picks the text form.
  c.env = {{"PASTEBOX_PORT", std::string("8080")},
           {"PASTEBOX_DB_PASSWORD", SecretKeyRef{"pastebox-db", "password"}}};
  c.liveness = probe("/healthz", "http");
  c.readiness = probe("/healthz", "http", 5);
  // Requests come first and limits second, each as CPU then memory. The CPU limit is left out on
  // purpose of the data: the resources test expects a limits object holding memory alone.
  c.resources = {{"100m", "64Mi"}, {std::nullopt, "256Mi"}};
  c.service_account = "pastebox";
  return c;
}

// Returns the first object of that kind, or null when there is none. The pointer refers into the
// vector, so it is usable only while the vector lives unchanged.
const Json* find_kind(const std::vector<Json>& objects, std::string_view kind) {
  for (const auto& o : objects)
    if (o["kind"] == kind) return &o;
  return nullptr;
}

// Checked on every rendered Deployment: the restricted profile and the scratch /tmp.
void expect_restricted(const Json& deployment, const Component& c) {
  const Json& pod = deployment["spec"]["template"]["spec"];
  EXPECT_EQ(pod["securityContext"]["runAsNonRoot"], true);
  EXPECT_EQ(pod["securityContext"]["seccompProfile"]["type"], "RuntimeDefault");
  EXPECT_EQ(pod["securityContext"]["fsGroup"], c.user_id);
  EXPECT_EQ(pod["automountServiceAccountToken"], c.api_access);
  // The checks below read container 0, so a different count ends this helper here. Only the helper
  // returns; the calling test carries on after it.
  ASSERT_EQ(pod["containers"].size(), 1u);
  const Json& sc = pod["containers"][0]["securityContext"];
  EXPECT_EQ(sc["runAsNonRoot"], true);
  EXPECT_EQ(sc["readOnlyRootFilesystem"], true);
  EXPECT_EQ(sc["allowPrivilegeEscalation"], false);
  // The nested braces build an object whose value is an array: {"drop":["ALL"]}.
  EXPECT_EQ(sc["capabilities"], Json({{"drop", {"ALL"}}}));
  EXPECT_EQ(sc["seccompProfile"]["type"], "RuntimeDefault");
  // The scratch volume and its mount are expected at index 0. The render test relies on this when
  // it looks for claims from index 1 on.
  EXPECT_EQ(pod["volumes"][0], Json({{"name", "tmp"}, {"emptyDir", Json::object()}}));
  EXPECT_EQ(pod["containers"][0]["volumeMounts"][0],
            Json({{"name", "tmp"}, {"mountPath", "/tmp"}}));
  const Json labels = {{"app.kubernetes.io/name", c.name},
                       {"app.kubernetes.io/part-of", "tarnwick"},
                       {"app.kubernetes.io/managed-by", "fleet-operator"}};
  EXPECT_EQ(deployment["metadata"]["labels"], labels);
  EXPECT_EQ(deployment["spec"]["template"]["metadata"]["labels"], labels);
  // Goes through the selector's keys rather than the full label set, so a selector with fewer
  // labels than the pod passes, but one with a differing value does not.
  for (const auto& [key, value] : deployment["spec"]["selector"]["matchLabels"].items())
    EXPECT_EQ(labels[key], value) << "the selector must match the pod's labels: " << key;
}

// One edit of the component together with everything expected to follow from it.
struct RenderCase {
  std::string name;
  // Applied to a fresh web_component() in each run, so cases cannot affect one another.
  std::function<void(Component&)> change;
  std::vector<std::string> kinds;  // rendered kinds, in order
  std::string strategy;
  // The order counts: entry i is compared with mount i + 1, pod volume i + 1 and the i-th rendered
  // claim.
  std::vector<std::pair<std::string, std::string>> claims;  // claim name, mount path
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failures
// instead of the raw bytes of the struct.
void PrintTo(const RenderCase& c, std::ostream* out) { *out << c.name; }

class RenderTest : public testing::TestWithParam<RenderCase> {};

TEST_P(RenderTest, RendersTheObjectsOfTheDescription) {
  Component c = web_component();
  GetParam().change(c);
  auto objects = render_component(c);
  ASSERT_TRUE(objects) << objects.error().message;

  std::vector<std::string> kinds;
  for (const auto& o : *objects) {
    kinds.push_back(o["kind"]);
    EXPECT_EQ(o["metadata"]["namespace"], c.namespace_);
    EXPECT_EQ(o["metadata"]["labels"]["app.kubernetes.io/managed-by"], "fleet-operator");
  }
  EXPECT_EQ(kinds, GetParam().kinds);

  const Json& deployment = *find_kind(*objects, "Deployment");
  expect_restricted(deployment, c);
  EXPECT_EQ(deployment["spec"]["strategy"]["type"], GetParam().strategy);
  EXPECT_EQ(deployment["spec"]["replicas"], c.replicas);

  const Json& pod = deployment["spec"]["template"]["spec"];
  const Json& mounts = pod["containers"][0]["volumeMounts"];
  // The extra one is the /tmp entry, so two claims mean three mounts. These are assertions because
  // the loop indexes both arrays up to the number of claims.
  ASSERT_EQ(mounts.size(), GetParam().claims.size() + 1);
  ASSERT_EQ(pod["volumes"].size(), GetParam().claims.size() + 1);
  // Kept outside the loop so that each search resumes after the claim found before. With two
  // claims, "pastebox-cache" is met at object 0 and the search for "pastebox-media" starts at
  // object 1, which checks their order as well.
  std::size_t claim_index = 0;
  for (std::size_t i = 0; i < GetParam().claims.size(); ++i) {
    const auto& [claim, path] = GetParam().claims[i];
    // The pod volume that the mount names is backed by the claim of that name.
    const Json& mount = mounts[i + 1];
    EXPECT_EQ(mount["mountPath"], path);
    const Json& volume = pod["volumes"][i + 1];
    EXPECT_EQ(volume["name"], mount["name"]);
    EXPECT_EQ(volume["persistentVolumeClaim"]["claimName"], claim);
    while (claim_index < objects->size() &&
           (*objects)[claim_index]["kind"] != "PersistentVolumeClaim")
      ++claim_index;
    // Stops the test when fewer claims were rendered than expected, before the index is used.
    ASSERT_LT(claim_index, objects->size());
    EXPECT_EQ((*objects)[claim_index]["metadata"]["name"], claim);
    ++claim_index;
  }
}

// The cases tie the update strategy to access modes: a volume with the default read_write_once
// expects "Recreate", while the many-node modes, or no volume at all, expect "RollingUpdate".
// Claims are expected before the Deployment, and a claim's name is the component's name, a dash
// and the volume's name.
INSTANTIATE_TEST_SUITE_P(
    Components, RenderTest,
    testing::Values(
        RenderCase{
            "without_volumes", [](Component&) {}, {"Deployment", "Service"}, "RollingUpdate", {}},
        RenderCase{"without_ports",
                   [](Component& c) {
                     // Both probes refer to the port named "http". They have to go with the ports,
                     // since a probe on an unknown port is refused and nothing would be rendered.
                     c.ports.clear();
                     c.liveness.reset();
                     c.readiness.reset();
                   },
                   {"Deployment"},
                   "RollingUpdate",
                   {}},
        RenderCase{"one_volume",
                   [](Component& c) { c.volumes = {volume("data", "10Gi", "/var/lib/data")}; },
                   {"PersistentVolumeClaim", "Deployment", "Service"},
                   "Recreate",
                   {{"pastebox-data", "/var/lib/data"}}},
        RenderCase{"two_volumes_shared",
                   [](Component& c) {
                     c.volumes = {
                         volume("cache", "1Gi", "/cache", AccessMode::read_write_many),
                         volume("media", "500Mi", "/srv/media", AccessMode::read_only_many)};
                   },
                   {"PersistentVolumeClaim", "PersistentVolumeClaim", "Deployment", "Service"},
                   "RollingUpdate",
                   {{"pastebox-cache", "/cache"}, {"pastebox-media", "/srv/media"}}}),
    [](const auto& param_info) { return param_info.param.name; });

// Plain tests are listed under "RenderTest", whereas the parameterised ones are under
// "Components/RenderTest"; a test filter for one does not select the other.
TEST(RenderTest, ClaimCarriesSizeClassAndAccessMode) {
  Component c = web_component();
  c.volumes = {volume("data", "20Gi", "/data", AccessMode::read_write_once_pod, "fast-ssd"),
               volume("spool", "1Gi", "/spool")};
  auto claims = render_claims(c);
  ASSERT_EQ(claims.size(), 2u);
  // Comparing the whole spec also catches keys that were added unexpectedly, not just wrong
  // values.
  EXPECT_EQ(claims[0]["spec"], Json::parse(R"({"accessModes":["ReadWriteOncePod"],
      "resources":{"requests":{"storage":"20Gi"}},"storageClassName":"fast-ssd"})"));
  // Without a class the key is absent, so the cluster's default class is used.
  EXPECT_FALSE(claims[1]["spec"].contains("storageClassName"));
  EXPECT_EQ(claims[1]["spec"]["accessModes"], Json({"ReadWriteOnce"}));
}

TEST(RenderTest, ContainerCarriesEnvironmentProbesPortsAndResources) {
  Component c = web_component();
  c.args = {"--leader-elect"};
  // With one probe removed and the other kept, a single container shows both the full rendering of
  // a probe and the absence of its key.
  c.readiness.reset();
  const Json container = render_deployment(c)["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(container["image"], c.image);
  EXPECT_EQ(container["args"], Json({"--leader-elect"}));
  EXPECT_EQ(container["env"], Json::parse(R"([
      {"name":"PASTEBOX_PORT","value":"8080"},
      {"name":"PASTEBOX_DB_PASSWORD",
       "valueFrom":{"secretKeyRef":{"name":"pastebox-db","key":"password"}}}])"));
  EXPECT_EQ(container["ports"],
            Json::parse(R"([{"name":"http","containerPort":8080,"protocol":"TCP"}])"));
  // The component sets only path, port and period. The scheme, the delay of 0, the timeout of 1
  // and the threshold of 3 are defaults, so changing a default shows up here.
  EXPECT_EQ(container["livenessProbe"], Json::parse(R"({
      "httpGet":{"path":"/healthz","port":"http","scheme":"HTTP"},"initialDelaySeconds":0,
      "periodSeconds":10,"timeoutSeconds":1,"failureThreshold":3})"));
  EXPECT_FALSE(container.contains("readinessProbe"));
  EXPECT_EQ(
      container["resources"],
      Json::parse(R"({"requests":{"cpu":"100m","memory":"64Mi"},"limits":{"memory":"256Mi"}})"));

  // Emptied settings must leave their keys out of the container altogether, not render as empty
  // arrays or objects.
  c.env.clear();
  c.args.clear();
  c.liveness.reset();
  c.resources = {};
  const Json bare = render_deployment(c)["spec"]["template"]["spec"]["containers"][0];
  for (const char* key : {"env", "args", "livenessProbe", "resources"})
    EXPECT_FALSE(bare.contains(key)) << key;
}

TEST(RenderTest, ServiceTargetsThePortsByName) {
  Component c = web_component();
  c.ports.push_back({"metrics", 9090});
  auto service = render_service(c);
  ASSERT_TRUE(service);
  // targetPort holds the port's name, while port repeats the container's number. The selector
  // carries two labels and leaves out managed-by.
  EXPECT_EQ((*service)["spec"], Json::parse(R"({"type":"ClusterIP",
      "selector":{"app.kubernetes.io/name":"pastebox","app.kubernetes.io/part-of":"tarnwick"},
      "ports":[{"name":"http","port":8080,"targetPort":"http","protocol":"TCP"},
               {"name":"metrics","port":9090,"targetPort":"metrics","protocol":"TCP"}]})"));
}

struct InvalidCase {
  std::string name;
  std::function<void(Component&)> change;
  // Matched as a substring, so the rest of the wording can change without breaking the case.
  std::string message;  // part of the error
};

void PrintTo(const InvalidCase& c, std::ostream* out) { *out << c.name; }

class ValidateTest : public testing::TestWithParam<InvalidCase> {};

TEST_P(ValidateTest, RefusesWithAMessageNamingTheValue) {
  Component c = web_component();
  // The base component has no volumes; this one gives the volume cases a volumes[0] to edit and a
  // "/data" path to collide with.
  c.volumes = {volume("data", "1Gi", "/data")};
  ASSERT_TRUE(validate(c));
  GetParam().change(c);
  auto result = validate(c);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().message.find(GetParam().message), std::string::npos)
      << result.error().message;
  // Rendering has to refuse the same description, so a caller that skips validate() still gets no
  // objects.
  EXPECT_FALSE(render_component(c));
}

// Several values sit just past a rule. "http-and-more-xy" has 16 characters, one more than
// Kubernetes allows in a port name; "0" is a well-formed quantity but no usable size; "/data/x"
// lies inside the existing "/data" mount.
INSTANTIATE_TEST_SUITE_P(
    Descriptions, ValidateTest,
    testing::Values(
        InvalidCase{"upper_case_name", [](Component& c) { c.name = "PasteBox"; }, "DNS label"},
        InvalidCase{"root_user", [](Component& c) { c.user_id = 0; }, "user id 0"},
        InvalidCase{"negative_replicas", [](Component& c) { c.replicas = -1; }, "replicas -1"},
        InvalidCase{"long_port_name", [](Component& c) { c.ports[0].name = "http-and-more-xy"; },
                    "\"http-and-more-xy\""},
        InvalidCase{"probe_on_unknown_port", [](Component& c) { c.liveness->port = "admin"; },
                    "liveness.port \"admin\""},
        InvalidCase{"probe_path_relative", [](Component& c) { c.readiness->path = "healthz"; },
                    "readiness.path \"healthz\""},
        InvalidCase{"env_twice",
                    [](Component& c) {
                      // The value differs from the first entry's, which shows that the name alone
                      // makes a duplicate.
                      c.env.push_back({"PASTEBOX_PORT", std::string("1")});
                    },
                    "\"PASTEBOX_PORT\" given twice"},
        InvalidCase{"secret_name_invalid",
                    [](Component& c) {
                      c.env[1].value = SecretKeyRef{"Bad_Name", "password"};
                    },
                    "\"Bad_Name\""},
        InvalidCase{"bad_cpu", [](Component& c) { c.resources.limits.cpu = "two"; },
                    "limits.cpu \"two\""},
        InvalidCase{"zero_size", [](Component& c) { c.volumes[0].size = "0"; }, "size \"0\""},
        InvalidCase{"size_not_quantity", [](Component& c) { c.volumes[0].size = "10GB"; },
                    "size \"10GB\""},
        InvalidCase{"relative_mount", [](Component& c) { c.volumes[0].mount_path = "data"; },
                    "mount path \"data\""},
        InvalidCase{"mount_over_tmp", [](Component& c) { c.volumes[0].mount_path = "/tmp/x"; },
                    "overlaps /tmp"},
        InvalidCase{"reserved_volume_name", [](Component& c) { c.volumes[0].name = "tmp"; },
                    "\"tmp\""},
        InvalidCase{"nested_mounts",
                    [](Component& c) { c.volumes.push_back(volume("more", "1Gi", "/data/x")); },
                    "overlapping paths"},
        InvalidCase{"volume_twice",
                    [](Component& c) { c.volumes.push_back(volume("data", "1Gi", "/y")); },
                    "\"data\" given twice"}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace fleet_operator
