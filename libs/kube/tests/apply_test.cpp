// The apply rule set without a server: quantities, what counts as a difference, and what the one
// write carries.
#include "kube/apply.hpp"

#include <gtest/gtest.h>

#include "kube/quantity.hpp"

namespace kube {
namespace {

using Json = nlohmann::json;

// Every text is read into a whole number of nano-units, so 500m and 0.5 both give 500000000 and
// can be compared with ==. The type has to be wider than 64 bits: 1E is 10^18 units, or 10^27
// nanos, while a signed 64-bit integer ends near 9.2 * 10^18.
TEST(Quantity, ExactInNanoUnits) {
  constexpr QuantityNanos kGi = QuantityNanos{1} << 30;
  constexpr QuantityNanos kNano = 1000000000;
  struct Case {
    const char* text;
    QuantityNanos nanos;
  };
  // kGi * 3 / 2 multiplies before it divides, so 1.5Gi stays exact at 1610612736 units. 0.1n is
  // finer than one nano and is expected to round up to 1, not down to zero. A bare 1E is the exa
  // suffix, while the exponent form needs digits after the e, as in 1e3.
  for (auto [text, nanos] :
       {Case{"1Gi", kGi * kNano}, Case{"1024Mi", kGi * kNano}, Case{"1.5Gi", kGi * 3 / 2 * kNano},
        Case{"500m", kNano / 2}, Case{"0.5", kNano / 2}, Case{".5", kNano / 2},
        Case{"2", 2 * kNano}, Case{"1k", 1000 * kNano}, Case{"1e3", 1000 * kNano},
        Case{"1E", QuantityNanos{1000000000000000000} * kNano}, Case{"-1", -kNano}, Case{"1n", 1},
        Case{"0.1n", 1}}) {
    auto q = parse_quantity(text);
    // An assertion, because the next line reads the parsed value, which is not there after a
    // failed parse.
    ASSERT_TRUE(q) << text;
    EXPECT_TRUE(*q == nanos) << text;
  }
  // The whole text has to be one number with at most one known suffix: a suffix without digits, a
  // space in between, a second point or a trailing letter refuses it. 1e1000 and the long Ei value
  // are far out of range and have to fail instead of wrapping round to some other number.
  for (const char* bad : {"", "Gi", "Mi", "1GB", "1Q", "1 Gi", "1.2.3", "1e", "1e1000", "x1",
                          "1Gii", "abc", "99999999999999999999999999999999999Ei"})
    EXPECT_FALSE(parse_quantity(bad)) << bad;
  // Spellings a long double tells apart, or mixes up, are one value or two exactly.
  EXPECT_TRUE(same_quantity("0.1", "100m"));
  // Both sides come to exactly 300000000 nanos, though 0.3 has no exact binary floating-point
  // form.
  EXPECT_TRUE(same_quantity("0.3", "300m"));
  // 1G is 10^18 nanos, and the other side is one nano more. Near 10^18 neighbouring doubles lie
  // 128 apart, so a comparison in double would call the two equal.
  EXPECT_FALSE(same_quantity("1000000000000000001n", "1G"));
  // A side that does not parse makes the answer false, not an error.
  EXPECT_FALSE(same_quantity("1", "x"));
}

// The comparison has a direction: what the description sets must be found in the live object,
// while extra object members on the live side are ignored. Swapping the two arguments would turn
// each server default into a difference.
TEST(Covers, OnlyWhatIsSetCounts) {
  const Json desired = Json::parse(R"({"spec":{"replicas":1,"ports":[{"name":"a","port":1}],
      "resources":{"requests":{"cpu":"0.5","memory":"64Mi"},"limits":{"cpu":"0.1"}},
      "capacity":{"storage":"1Gi"}}})");
  struct Case {
    const char* live;
    bool covered;
  };
  // In the first case 64Mi equals 67108864, which is 64 * 1048576, and the extra protocol sits
  // inside a list element, so elements are compared by the same loose rule as objects. The other
  // cases spoil one thing each: a number, the length of a list, a request, a capacity, members
  // that are absent, and an array where an object is wanted. The extra port shows that lists,
  // unlike objects, may not have surplus entries.
  const std::vector<Case> cases = {
      // Defaults the server added do not count; quantities compare by value.
      {R"({"spec":{"replicas":1,"revisionHistoryLimit":10,"ports":[{"name":"a","port":1,
          "protocol":"TCP"}],"resources":{"requests":{"cpu":"500m","memory":"67108864"},
          "limits":{"cpu":"100m"}},"capacity":{"storage":"1024Mi"}}})",
       true},
      {R"({"spec":{"replicas":2,"ports":[{"name":"a","port":1}],
          "resources":{"requests":{"cpu":"0.5","memory":"64Mi"},"limits":{"cpu":"0.1"}},
          "capacity":{"storage":"1Gi"}}})",
       false},
      {R"({"spec":{"replicas":1,"ports":[{"name":"a","port":1},{"name":"b","port":2}],
          "resources":{"requests":{"cpu":"0.5","memory":"64Mi"},"limits":{"cpu":"0.1"}},
          "capacity":{"storage":"1Gi"}}})",
       false},
      {R"({"spec":{"replicas":1,"ports":[{"name":"a","port":1}],
          "resources":{"requests":{"cpu":"0.6","memory":"64Mi"},"limits":{"cpu":"0.1"}},
          "capacity":{"storage":"1Gi"}}})",
       false},
      {R"({"spec":{"replicas":1,"ports":[{"name":"a","port":1}],
          "resources":{"requests":{"cpu":"0.5","memory":"64Mi"},"limits":{"cpu":"0.1"}},
          "capacity":{"storage":"2Gi"}}})",
       false},
      {R"({"spec":{"replicas":1,"ports":[{"name":"a","port":1}]}})", false},
      {R"({"spec":[]})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(covers(Json::parse(c.live), desired), c.covered) << c.live;
  // Outside resource lists a quantity-like text is text; inside, a non-quantity is text too.
  EXPECT_FALSE(covers(Json::parse(R"({"a":"500m"})"), Json::parse(R"({"a":"0.5"})")));
  // Comparing by value reaches only the entries directly under limits. One level deeper, 500m and
  // 0.5 are different texts again.
  EXPECT_FALSE(covers(Json::parse(R"({"limits":{"a":{"b":"500m"}}})"),
                      Json::parse(R"({"limits":{"a":{"b":"0.5"}}})")));
  // same_quantity is false for text that does not parse, so equal non-quantities have to be
  // matched as plain text, or this object would differ from itself for good.
  EXPECT_TRUE(
      covers(Json::parse(R"({"limits":{"x":"big"}})"), Json::parse(R"({"limits":{"x":"big"}})")));
}

// In order: the annotation that stores the digest, the annotation keys that are removed once the
// description drops them, and the uid a live object's owner reference must carry. That uid is the
// one in described(), so served() objects count as owned.
const ApplyRules kRules{"example.org/digest", {"external-dns.alpha.kubernetes.io/hostname"}, "u1"};

Json described() {
  return Json::parse(R"({"apiVersion":"v1","kind":"Service",
      "metadata":{"name":"b1","namespace":"ns","labels":{"app":"soju"},
        "annotations":{"external-dns.alpha.kubernetes.io/hostname":"irc.example"},
        "ownerReferences":[{"apiVersion":"tarnwick.io/v1alpha1","kind":"SojuBouncer","name":"b1",
          "uid":"u1","controller":true,"blockOwnerDeletion":true}]},
      "spec":{"type":"LoadBalancer","selector":{"app":"soju"},
        "ports":[{"name":"irc-6667","port":6667}]}})");
}

// As the API server answers it once written: its identity, defaults, others' metadata.
Json served(const Json& desired) {
  // The digest is taken before the additions below, so it stands for the description alone. The
  // members added afterwards are what a plan has to tolerate or carry over.
  Json live = with_digest(desired, kRules.digest_annotation);
  live["metadata"]["resourceVersion"] = "42";
  live["metadata"]["uid"] = "child-uid";
  live["metadata"]["labels"]["team"] = "theirs";
  live["metadata"]["annotations"]["note"] = "theirs";
  live["spec"]["clusterIP"] = "10.0.0.7";
  live["spec"]["sessionAffinity"] = "None";
  return live;
}

// A failed plan is recorded as a test failure and then reported as foreign, so a caller that
// expects foreign still cannot pass on an error.
ApplyPlan::Kind kind_of(const Json& desired, const std::optional<Json>& live,
                        const ApplyRules& rules = kRules) {
  auto plan = plan_apply(desired, live, rules);
  EXPECT_TRUE(plan) << plan.error();
  return plan ? plan->kind : ApplyPlan::Kind::foreign;
}

TEST(PlanApply, CreateWithTheDigestWhenMissingNothingWhenInLine) {
  auto plan = plan_apply(described(), std::nullopt, kRules);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->kind, ApplyPlan::Kind::create);
  EXPECT_EQ(annotation_of(plan->body, kRules.digest_annotation),
            digest_of(described(), kRules.digest_annotation));
  EXPECT_EQ(kind_of(described(), served(described())), ApplyPlan::Kind::none);
  // The digest ignores its own annotation: a description given with it plans the same.
  EXPECT_EQ(kind_of(with_digest(described(), kRules.digest_annotation), served(described())),
            ApplyPlan::Kind::none);
  // A description without a name is refused with an error, even when there is no live object to
  // compare it with.
  EXPECT_FALSE(
      plan_apply(Json::parse(R"({"kind":"Service","metadata":{}})"), std::nullopt, kRules));
}

TEST(PlanApply, ForeignObjectsAreNeverTouchedUnlessNoOwnerIsAsked) {
  Json live = served(described());
  // Ownership goes by uid: the reference still has the same kind and name, yet the object is
  // foreign. Having no owner reference at all, as below, gives the same result.
  live["metadata"]["ownerReferences"][0]["uid"] = "another-bouncer";
  EXPECT_EQ(kind_of(described(), live), ApplyPlan::Kind::foreign);
  live["metadata"].erase("ownerReferences");
  EXPECT_EQ(kind_of(described(), live), ApplyPlan::Kind::foreign);
  ApplyRules anyone = kRules;
  anyone.owner_uid.clear();
  // Without an owner to ask for, metadata other than labels and annotations is not compared.
  EXPECT_EQ(kind_of(described(), live, anyone), ApplyPlan::Kind::none);
}

TEST(PlanApply, DriftIsReplacedKeepingWhatOthersOwn) {
  Json live = served(described());
  // The stored digest still matches the description here, so only the comparison of fields can
  // notice the port 7000 or the erased label.
  live["spec"]["ports"][0]["port"] = 7000;  // changed by hand
  live["metadata"]["labels"].erase("app");
  auto plan = plan_apply(described(), live, kRules);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->kind, ApplyPlan::Kind::replace);
  // The write carries the version that was read. If someone else writes in between, the API server
  // answers with a conflict and does not overwrite their change.
  EXPECT_EQ(plan->body["metadata"]["resourceVersion"], "42");
  EXPECT_EQ(plan->body["spec"]["ports"][0]["port"], 6667);
  EXPECT_EQ(plan->body["spec"]["clusterIP"], "10.0.0.7");
  EXPECT_EQ(plan->body["metadata"]["labels"]["team"], "theirs");
  EXPECT_EQ(plan->body["metadata"]["labels"]["app"], "soju");
  EXPECT_EQ(plan->body["metadata"]["annotations"]["note"], "theirs");
  EXPECT_EQ(annotation_of(plan->body, kRules.digest_annotation),
            digest_of(described(), kRules.digest_annotation));
  // Once written, the next comparison finds it in line.
  EXPECT_EQ(kind_of(described(), plan->body), ApplyPlan::Kind::none);
}

TEST(PlanApply, ADroppedFieldIsNoticedThroughTheDigestAndOwnedAnnotationsGo) {
  // The route is gone: no external-dns annotation, no load balancer; the live Service still
  // has both, and compared field by field it would cover the new description.
  Json after = described();
  // Removing members leaves a description that the live object still covers, so the stored digest,
  // made from the fuller description, is the only sign of a change.
  after["metadata"].erase("annotations");
  after["spec"].erase("type");
  auto plan = plan_apply(after, served(described()), kRules);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->kind, ApplyPlan::Kind::replace);
  const Json& annotations = plan->body["metadata"]["annotations"];
  EXPECT_FALSE(annotations.contains("external-dns.alpha.kubernetes.io/hostname"));
  EXPECT_EQ(annotations["note"], "theirs");
  // The live type has to disappear from the body, so a replace cannot be a plain overlay of the
  // description on the live object: that would bring the dropped member back.
  EXPECT_FALSE(plan->body["spec"].contains("type"));
  EXPECT_EQ(kind_of(after, plan->body), ApplyPlan::Kind::none);
}

Json claim(const char* size) {
  Json c = Json::parse(R"({"apiVersion":"v1","kind":"PersistentVolumeClaim",
      "metadata":{"name":"data","namespace":"ns","labels":{"app":"pics"}},
      "spec":{"accessModes":["ReadWriteOnce"],"storageClassName":"standard",
        "resources":{"requests":{"storage":"10Gi"}}}})");
  c["spec"]["resources"]["requests"]["storage"] = size;
  return c;
}

TEST(PlanApply, ClaimsGrowButNeverShrinkOrChangeClass) {
  // The claims have no owner references, so the owner uid is left empty. With a uid set, each live
  // claim here would be planned as foreign.
  ApplyRules rules{"example.org/digest", {}, ""};
  struct Case {
    const char* name;
    const char* live_size;
    const char* live_class;
    const char* live_label;
    ApplyPlan::Kind kind;
    const char* resized_to;  // nullptr: no size in the patch
    const char* error;       // part of the error when refused
  };
  // 10240Mi is 10Gi, so the first case needs no write. Growth from 5Gi patches the size to the
  // text of the description, 10Gi. For the refused cases the kind is a placeholder, since the loop
  // moves on before reading it.
  const Case cases[] = {
      {"same size, other spelling", "10240Mi", "standard", "pics", ApplyPlan::Kind::none, nullptr,
       nullptr},
      {"grows", "5Gi", "standard", "pics", ApplyPlan::Kind::patch, "10Gi", nullptr},
      {"would shrink", "20Gi", "standard", "pics", {}, nullptr, "never shrunk"},
      {"other class", "10Gi", "fast", "pics", {}, nullptr, "storageClassName"},
      {"labels drifted", "10Gi", "standard", "other", ApplyPlan::Kind::patch, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // The digest comes from the same claim that is planned below, so it matches in each case and
    // the outcome rests on the fields edited next. volumeMode is a server default and must not
    // count.
    Json live = with_digest(claim("10Gi"), rules.digest_annotation);
    live["spec"]["resources"]["requests"]["storage"] = c.live_size;
    live["spec"]["storageClassName"] = c.live_class;
    live["spec"]["volumeMode"] = "Filesystem";
    live["metadata"]["labels"]["app"] = c.live_label;
    auto plan = plan_apply(claim("10Gi"), live, rules);
    if (c.error) {
      ASSERT_FALSE(plan) << c.name;
      EXPECT_NE(plan.error().find("ns/data"), std::string::npos) << plan.error();
      EXPECT_NE(plan.error().find(c.error), std::string::npos) << plan.error();
      continue;
    }
    ASSERT_TRUE(plan) << c.name << ": " << plan.error();
    EXPECT_EQ(plan->kind, c.kind) << c.name;
    // A patch for labels alone must leave spec out entirely, not repeat the present size.
    if (c.resized_to)
      EXPECT_EQ(plan->body["spec"]["resources"]["requests"]["storage"], c.resized_to) << c.name;
    else
      EXPECT_FALSE(plan->body.contains("spec")) << c.name;
  }
}

}  // namespace
}  // namespace kube
