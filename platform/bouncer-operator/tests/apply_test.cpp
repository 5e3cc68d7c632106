// The operator's apply rules on a built child: what is the operator's, what stays others'.
// (What counts as a difference is libs/kube's, tested there.)
#include "apply.hpp"

#include <gtest/gtest.h>

#include "children.hpp"

namespace bouncer {
namespace {

using Json = nlohmann::json;

Json built() {
  return Json::parse(R"({"apiVersion":"v1","kind":"Service",
      "metadata":{"name":"b1","namespace":"ns","labels":{"app":"soju"},
        "annotations":{"external-dns.alpha.kubernetes.io/hostname":"irc.example"},
        "ownerReferences":[{"apiVersion":"tarnwick.io/v1alpha1","kind":"SojuBouncer","name":"b1",
          "uid":"u1","controller":true,"blockOwnerDeletion":true}]},
      "spec":{"type":"LoadBalancer","selector":{"app":"soju"},"ports":[{"name":"irc-6667","port":6667}]}})");
}

Json live_of(const Json& desired) {
  Json live = kube::with_digest(desired, kDigestAnnotation);
  live["metadata"]["resourceVersion"] = "42";
  live["metadata"]["labels"]["team"] = "theirs";
  live["metadata"]["annotations"]["note"] = "theirs";
  live["spec"]["clusterIP"] = "10.0.0.7";
  return live;
}

TEST(ChildRules, OnlyTheBouncersOwnChildrenAreWritten) {
  auto in_line = kube::plan_apply(built(), live_of(built()), child_rules("u1"));
  ASSERT_TRUE(in_line);
  EXPECT_EQ(in_line->kind, kube::ApplyPlan::Kind::none);
  auto other = kube::plan_apply(built(), live_of(built()), child_rules("another-bouncer"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->kind, kube::ApplyPlan::Kind::foreign);
}

TEST(ChildRules, TheRoutesAnnotationGoesWithTheRouteOthersStay) {
  // The route is gone: the built Service no longer has the external-dns annotation nor the
  // load balancer, but the live one still does; the digest tells them apart.
  Json after = built();
  after["metadata"].erase("annotations");
  after["spec"]["type"] = "ClusterIP";
  auto plan = kube::plan_apply(after, live_of(built()), child_rules("u1"));
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->kind, kube::ApplyPlan::Kind::replace);
  const Json& annotations = plan->body["metadata"]["annotations"];
  EXPECT_FALSE(annotations.contains(std::string(kExternalDnsAnnotation)));
  EXPECT_EQ(annotations["note"], "theirs");
  EXPECT_EQ(annotations[std::string(kDigestAnnotation)], kube::digest_of(after, kDigestAnnotation));
  EXPECT_EQ(plan->body["metadata"]["labels"]["team"], "theirs");
  EXPECT_EQ(plan->body["spec"]["clusterIP"], "10.0.0.7");
  EXPECT_EQ(plan->body["spec"]["type"], "ClusterIP");
  // Once written, the next comparison finds it in line.
  auto again = kube::plan_apply(after, plan->body, child_rules("u1"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->kind, kube::ApplyPlan::Kind::none);
}

}  // namespace
}  // namespace bouncer
