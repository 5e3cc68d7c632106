// What apply() decides to write for a desired object and the live one, without a server.
#include "fleet_operator/apply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace fleet_operator {
namespace {

// Tests plan_change without a server. component() builds one small valid component, the render
// functions turn it into desired objects, and as_served imitates the live object a cluster would
// hold for it. Each test then alters the component or the live copy and checks whether the plan is
// create, replace, patch or none, and what its body holds. Since as_served takes the digest from
// the desired object, edits made to its result afterwards leave that digest unchanged, like a
// change made by hand.
Component component() {
  Component c;
  c.name = "pics";
  c.namespace_ = "tarnwick";
  c.image = "registry.example/pics:1";
  c.ports = {{"http", 8080}};
  c.liveness = HttpProbe{"/", "http", 0, 10, 1, 3};
  c.resources.requests.cpu = "100m";
  c.resources.limits.memory = "1Gi";
  c.service_account = "pics";
  PersistentVolume data;
  data.name = "data";
  data.size = "10Gi";
  data.mount_path = "/data";
  c.volumes = {data};
  return c;
}

// The object as the API server would answer it after creating `desired`: identity, status and
// the defaults it fills in, quantities in its canonical spelling.
Json as_served(const Json& desired) {
  Json live = desired;
  live["metadata"]["annotations"][std::string(kDigestAnnotation)] =
      kube::digest_of(desired, kDigestAnnotation);
  live["metadata"]["uid"] = "6f1c";
  live["metadata"]["resourceVersion"] = "41";
  live["metadata"]["creationTimestamp"] = "2024-05-01T10:00:00Z";
  // A label the description does not know, standing for one set by somebody else; a replacement
  // has to keep it.
  live["metadata"]["labels"]["added-by-someone"] = "x";
  if (live["kind"] == "Deployment") {
    Json& container = live["spec"]["template"]["spec"]["containers"][0];
    container["terminationMessagePath"] = "/dev/termination-log";
    container["livenessProbe"]["successThreshold"] = 1;
    // The same amounts in another spelling: 0.1 cpu is 100m and 1024Mi is 1Gi. Comparing them as
    // text would report a change on each run.
    container["resources"]["requests"]["cpu"] = "0.1";
    container["resources"]["limits"]["memory"] = "1024Mi";
    live["spec"]["template"]["spec"]["dnsPolicy"] = "ClusterFirst";
    live["spec"]["progressDeadlineSeconds"] = 600;
    live["status"] = {{"replicas", 1}};
  }
  if (live["kind"] == "Service") {
    live["spec"]["clusterIP"] = "10.96.0.12";
    live["spec"]["clusterIPs"] = {"10.96.0.12"};
    live["spec"]["sessionAffinity"] = "None";
  }
  if (live["kind"] == "PersistentVolumeClaim") {
    // The description names no class, so the one filled in here must not count as a difference
    // either.
    live["spec"]["storageClassName"] = "standard";
    live["spec"]["volumeMode"] = "Filesystem";
    live["status"] = {{"phase", "Pending"}};
  }
  return live;
}

TEST(PlanTest, CreatesWhatIsMissingWithItsDigest) {
  const Json desired = render_deployment(component());
  auto change = plan_change(desired, std::nullopt);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->kind, Change::Kind::create);
  // The digest is taken from the desired object as rendered, before the annotation is added to it.
  EXPECT_EQ(change->body["metadata"]["annotations"][std::string(kDigestAnnotation)],
            kube::digest_of(desired, kDigestAnnotation));
  EXPECT_EQ(change->body["spec"], desired["spec"]);
}

TEST(PlanTest, ServerDefaultsAndMetadataAreNoDifference) {
  auto objects = render_component(component());
  ASSERT_TRUE(objects);
  // Covers the claim, the Deployment and the Service, so component() must keep passing validate
  // and keep both a volume and a port.
  for (const Json& desired : *objects) {
    auto change = plan_change(desired, as_served(desired));
    ASSERT_TRUE(change) << change.error().message;
    EXPECT_EQ(change->kind, Change::Kind::none) << desired["kind"];
  }
}

TEST(PlanTest, ReplacesADeploymentChangedByHandKeepingOthersMetadata) {
  const Json desired = render_deployment(component());
  Json live = as_served(desired);
  // The digest annotation still matches the description here, so only comparing the fields
  // themselves can reveal the change.
  live["spec"]["template"]["spec"]["containers"][0]["image"] = "evil:latest";
  auto change = plan_change(desired, live);
  ASSERT_TRUE(change);
  ASSERT_EQ(change->kind, Change::Kind::replace);
  EXPECT_EQ(change->body["spec"], desired["spec"]);
  // The version read from the live object goes back with the replacement, which lets the API
  // server refuse it if somebody changed the object in between.
  EXPECT_EQ(change->body["metadata"]["resourceVersion"], "41");
  EXPECT_EQ(change->body["metadata"]["labels"]["added-by-someone"], "x");
  EXPECT_EQ(change->body["metadata"]["labels"]["app.kubernetes.io/name"], "pics");
}

// A field dropped from the description is still on the live object; only the digest shows
// that the description changed.
TEST(PlanTest, AProbeDroppedFromTheDescriptionIsRemoved) {
  const Json before = render_deployment(component());
  Component c = component();
  c.liveness.reset();
  const Json after = render_deployment(c);
  auto change = plan_change(after, as_served(before));
  ASSERT_TRUE(change);
  ASSERT_EQ(change->kind, Change::Kind::replace);
  // The body has to take its spec from the description. Laying the description over the live
  // object would leave the old probe in place.
  EXPECT_FALSE(change->body["spec"]["template"]["spec"]["containers"][0].contains("livenessProbe"));
}

TEST(PlanTest, ServiceReplacementKeepsItsClusterAddress) {
  Component c = component();
  // Rendered before the second port is added, so the live Service has one port and the desired one
  // has two.
  const Json before = *render_service(c);
  c.ports.push_back({"metrics", 9090});
  auto change = plan_change(*render_service(c), as_served(before));
  ASSERT_TRUE(change);
  ASSERT_EQ(change->kind, Change::Kind::replace);
  // The description has no clusterIP, so the value must come from the live object; the API server
  // does not let an update change an assigned address.
  EXPECT_EQ(change->body["spec"]["clusterIP"], "10.96.0.12");
  EXPECT_EQ(change->body["spec"]["ports"].size(), 2u);
}

// One live claim set against a desired one of 10Gi in class "standard". When error is set, the
// test returns before it reads kind and resized_to, so their values in those rows have no effect.
// Without live_class the class stays the one as_served fills in.
struct ClaimCase {
  std::string name;
  std::string live_size;
  std::optional<std::string> live_class;
  std::string live_label;  // value of app.kubernetes.io/name on the live claim
  Change::Kind kind;       // when the plan succeeds
  std::optional<std::string> resized_to;
  std::string error;  // part of the error when the plan is refused
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClaimCase; failures then show the case's name instead of raw bytes.
void PrintTo(const ClaimCase& c, std::ostream* out) { *out << c.name; }

class ClaimPlanTest : public testing::TestWithParam<ClaimCase> {};

TEST_P(ClaimPlanTest, ClaimsGrowButNeverShrinkOrChangeClass) {
  const auto& p = GetParam();
  Component c = component();
  // Set explicitly so that the desired claim has a class to compare with the live one.
  c.volumes[0].storage_class = "standard";
  const Json desired = render_claims(c)[0];  // 10Gi
  Json live = as_served(desired);
  live["spec"]["resources"]["requests"]["storage"] = p.live_size;
  if (p.live_class) live["spec"]["storageClassName"] = *p.live_class;
  live["metadata"]["labels"]["app.kubernetes.io/name"] = p.live_label;
  auto change = plan_change(desired, live);
  if (!p.error.empty()) {
    ASSERT_FALSE(change);
    // The message must say which claim was refused, as namespace and name, besides the reason.
    EXPECT_NE(change.error().message.find("tarnwick/pics-data"), std::string::npos);
    EXPECT_NE(change.error().message.find(p.error), std::string::npos) << change.error().message;
    return;
  }
  ASSERT_TRUE(change) << change.error().message;
  EXPECT_EQ(change->kind, p.kind);
  // Without a resize the body must hold no spec at all, so a patch that only repairs labels leaves
  // the claim's size alone.
  if (p.resized_to)
    EXPECT_EQ(change->body["spec"]["resources"]["requests"]["storage"], *p.resized_to);
  else
    EXPECT_FALSE(change->body.contains("spec"));
}

// 10240Mi is 10 times 1024Mi and so equals 10Gi: no change. 5Gi is patched up to 10Gi, while 20Gi
// is refused because 10Gi would be smaller. Class "fast" against "standard" is refused, and the
// label "other" gives a patch without a spec. The case names become part of the test names, so
// they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Claims, ClaimPlanTest,
    testing::Values(ClaimCase{"same_size_other_spelling", "10240Mi", std::nullopt, "pics",
                              Change::Kind::none, std::nullopt, ""},
                    ClaimCase{"grows", "5Gi", std::nullopt, "pics", Change::Kind::patch, "10Gi",
                              ""},
                    ClaimCase{"would_shrink", "20Gi", std::nullopt, "pics", Change::Kind::none,
                              std::nullopt, "never shrunk"},
                    ClaimCase{"other_class", "10Gi", "fast", "pics", Change::Kind::none,
                              std::nullopt, "storageClassName"},
                    ClaimCase{"labels_drifted", "10Gi", std::nullopt, "other", Change::Kind::patch,
                              std::nullopt, ""}),
    [](const auto& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace fleet_operator
