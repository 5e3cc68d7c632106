// Comparing built children with live objects: what counts as a difference, and what the one
// write then carries.
#include "apply.hpp"

#include <gtest/gtest.h>

#include "children.hpp"

namespace bouncer {
namespace {

TEST(ParseQuantity, Notations) {
  const std::vector<std::pair<std::string, long double>> cases = {
      {"1", 1},     {"0.5", 0.5},  {"500m", 0.5},         {"1Ki", 1024}, {"64Mi", 67108864},
      {"1k", 1000}, {"1e3", 1000}, {"1.5Gi", 1610612736}, {"-2", -2},    {".5", 0.5}};
  for (const auto& [text, value] : cases) {
    auto q = parse_quantity(text);
    ASSERT_TRUE(q) << text;
    EXPECT_NEAR(static_cast<double>(*q), static_cast<double>(value), 1e-9) << text;
  }
  for (auto bad : {"", "Mi", "1Q", "1e", "1e1234", "abc"}) EXPECT_FALSE(parse_quantity(bad)) << bad;
}

TEST(Covers, OnlyWhatIsSetCounts) {
  const Json desired = Json::parse(R"({"spec":{"replicas":1,"ports":[{"name":"a","port":1}],
      "resources":{"requests":{"cpu":"0.5","memory":"64Mi"}}}})");
  struct Case {
    const char* live;
    bool covered;
  };
  const std::vector<Case> cases = {
      // Defaults the server added do not count; quantities compare by value.
      {R"({"spec":{"replicas":1,"revisionHistoryLimit":10,"ports":[{"name":"a","port":1,
          "protocol":"TCP"}],"resources":{"requests":{"cpu":"500m","memory":"67108864"}}}})",
       true},
      {R"({"spec":{"replicas":2,"ports":[{"name":"a","port":1}],
          "resources":{"requests":{"cpu":"0.5","memory":"64Mi"}}}})",
       false},
      {R"({"spec":{"replicas":1,"ports":[{"name":"a","port":1},{"name":"b","port":2}],
          "resources":{"requests":{"cpu":"0.5","memory":"64Mi"}}}})",
       false},
      {R"({"spec":{"replicas":1,"ports":[{"name":"a","port":1}],
          "resources":{"requests":{"cpu":"0.6","memory":"64Mi"}}}})",
       false},
      {R"({"spec":{"replicas":1,"ports":[{"name":"a","port":1}]}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(covers(Json::parse(c.live), desired), c.covered) << c.live;
  // Outside requests and limits, text is text.
  EXPECT_FALSE(covers(Json::parse(R"({"a":"500m"})"), Json::parse(R"({"a":"0.5"})")));
}

Json built() {
  return with_digest(Json::parse(R"({"apiVersion":"v1","kind":"Service",
      "metadata":{"name":"b1","namespace":"ns","labels":{"app":"soju"},
        "annotations":{"external-dns.alpha.kubernetes.io/hostname":"irc.example"},
        "ownerReferences":[{"apiVersion":"tarnwick.io/v1alpha1","kind":"SojuBouncer","name":"b1",
          "uid":"u1","controller":true,"blockOwnerDeletion":true}]},
      "spec":{"type":"LoadBalancer","selector":{"app":"soju"},"ports":[{"name":"irc-6667","port":6667}]}})"));
}

Json live_of(const Json& desired) {
  Json live = desired;
  live["metadata"]["resourceVersion"] = "42";
  live["metadata"]["uid"] = "child-uid";
  live["metadata"]["labels"]["team"] = "theirs";
  live["metadata"]["annotations"]["note"] = "theirs";
  live["spec"]["clusterIP"] = "10.0.0.7";
  live["spec"]["sessionAffinity"] = "None";
  return live;
}

TEST(PlanApply, CreateWhenMissingNothingWhenInLine) {
  EXPECT_EQ(plan_apply(built(), std::nullopt, "u1").kind, ApplyPlan::Kind::create);
  EXPECT_EQ(plan_apply(built(), live_of(built()), "u1").kind, ApplyPlan::Kind::none);
}

TEST(PlanApply, ForeignObjectsAreNeverTouched) {
  Json live = live_of(built());
  live["metadata"]["ownerReferences"][0]["uid"] = "another-bouncer";
  EXPECT_EQ(plan_apply(built(), live, "u1").kind, ApplyPlan::Kind::foreign);
  live["metadata"].erase("ownerReferences");
  EXPECT_EQ(plan_apply(built(), live, "u1").kind, ApplyPlan::Kind::foreign);
}

TEST(PlanApply, DriftIsReplacedKeepingWhatOthersOwn) {
  Json live = live_of(built());
  live["spec"]["ports"][0]["port"] = 7000;  // changed by hand
  live["metadata"]["labels"].erase("app");
  ApplyPlan plan = plan_apply(built(), live, "u1");
  ASSERT_EQ(plan.kind, ApplyPlan::Kind::replace);
  EXPECT_EQ(plan.body["metadata"]["resourceVersion"], "42");
  EXPECT_EQ(plan.body["spec"]["ports"][0]["port"], 6667);
  EXPECT_EQ(plan.body["spec"]["clusterIP"], "10.0.0.7");
  EXPECT_EQ(plan.body["metadata"]["labels"]["team"], "theirs");
  EXPECT_EQ(plan.body["metadata"]["labels"]["app"], "soju");
  EXPECT_EQ(plan.body["metadata"]["annotations"]["note"], "theirs");
  EXPECT_EQ(live_digest(plan.body), live_digest(built()));
}

TEST(PlanApply, ADroppedFieldIsNoticedThroughTheDigest) {
  // The route is gone: the built Service no longer has the external-dns annotation nor the
  // load balancer, but the live one still does; the digest tells them apart.
  Json before = built();
  Json after = before;
  after["metadata"].erase("annotations");
  after["spec"]["type"] = "ClusterIP";
  after = with_digest(after);
  Json live = live_of(before);
  ApplyPlan plan = plan_apply(after, live, "u1");
  ASSERT_EQ(plan.kind, ApplyPlan::Kind::replace);
  EXPECT_FALSE(
      plan.body["metadata"]["annotations"].contains("external-dns.alpha.kubernetes.io/hostname"));
  EXPECT_EQ(plan.body["metadata"]["annotations"]["note"], "theirs");
  EXPECT_EQ(plan.body["spec"]["type"], "ClusterIP");
  // Once written, the next comparison finds it in line.
  EXPECT_EQ(plan_apply(after, plan.body, "u1").kind, ApplyPlan::Kind::none);
}

}  // namespace
}  // namespace bouncer
