// The Ready condition's transitions and the status patch's form.
#include "status.hpp"

#include <gtest/gtest.h>

#include "types.hpp"

namespace bouncer {
namespace {

// Exercises the path from a Deployment's report to the stored status: readiness judges the report,
// next_status folds that judgement into the previous status, and status_patch writes the result as
// JSON. The current time is passed to next_status as text, so the tests choose it and compare
// exact strings. The first test chains its calls, feeding each result into the next as the
// previous status.
TEST(NextStatus, TransitionTimeMovesOnlyWithTheConditionStatus) {
  const ReadyState progressing{false, "Progressing", "waiting"};
  const ReadyState db_down{false, "DatabaseUnavailable", "down"};
  const ReadyState ready{true, "Available", "running"};

  auto first = next_status(std::nullopt, progressing, 1, "2026-01-01T00:00:00Z");
  ASSERT_EQ(first.conditions.size(), 1u);
  EXPECT_EQ(first.conditions[0].last_transition_time, "2026-01-01T00:00:00Z");
  EXPECT_EQ(first.observed_generation, 1);

  // Same status, new reason: the time stays.
  auto second = next_status(first, db_down, 2, "2026-01-01T00:01:00Z");
  EXPECT_EQ(second.conditions[0].reason, "DatabaseUnavailable");
  EXPECT_EQ(second.conditions[0].last_transition_time, "2026-01-01T00:00:00Z");
  EXPECT_EQ(second.observed_generation, 2);

  // The condition goes from False to True here, so the new time replaces the one kept through the
  // change of reason.
  auto third = next_status(second, ready, 2, "2026-01-01T00:02:00Z");
  EXPECT_EQ(third.conditions[0].status, "True");
  EXPECT_EQ(third.conditions[0].last_transition_time, "2026-01-01T00:02:00Z");

  // Nothing changed: the same status, so no write is needed.
  EXPECT_EQ(next_status(third, ready, 2, "2026-01-01T09:00:00Z"), third);
}

TEST(NextStatus, OtherConditionsAreDropped) {
  // Ready stands second on purpose: its time t0 has to be found by the condition's type, not by
  // position. Both sides are True, so t0 survives although t1 is passed in.
  SojuBouncerStatus current{{Condition{"Other", "True", "r", "m", "t"},
                             Condition{"Ready", "True", "Available", "m", "t0"}},
                            std::nullopt};
  auto next = next_status(current, ReadyState{true, "Available", "m"}, 3, "t1");
  ASSERT_EQ(next.conditions.size(), 1u);
  EXPECT_EQ(next.conditions[0].last_transition_time, "t0");
}

TEST(StatusPatch, FiveKeysAsTextAndTheGeneration) {
  auto status =
      next_status(std::nullopt, ReadyState{false, "InvalidSpec", "bad"}, 4, "2026-01-01T00:00:00Z");
  auto patch = status_patch(status);
  EXPECT_EQ(patch, nlohmann::json::parse(R"({"status":{"conditions":[{"type":"Ready",
      "status":"False","reason":"InvalidSpec","message":"bad",
      "last_transition_time":"2026-01-01T00:00:00Z"}],"observed_generation":4}})"));
  // What is written reads back with the operator's own strict reader.
  nlohmann::json object = {{"metadata", nlohmann::json::object()},
                           {"spec", {{"hostname", "h"}}},
                           {"status", patch["status"]}};
  // The round trip catches a key that is spelled differently by the writer and the reader.
  auto decoded = decode_soju_bouncer(object.dump());
  ASSERT_TRUE(decoded) << decoded.error().message;
  EXPECT_EQ(decoded->status, status);
}

TEST(Readiness, AvailableOnlyForTheDeploymentsCurrentGeneration) {
  struct Case {
    DeploymentReport report;
    bool ready;
  };
  // The numbers are generation, available replicas and observed generation. Ready needs at least
  // one available replica and an observed generation not behind the generation: {2, 3, 3} passes,
  // {2, 1, 1} fails because the replica may belong to the older generation, and {1, 0, 1} fails
  // for want of a replica.
  for (const auto& c : {Case{{2, 1, 2}, true}, Case{{2, 3, 3}, true}, Case{{2, 1, 1}, false},
                        Case{{1, 0, 1}, false}, Case{{0, 0, 0}, false}}) {
    const ReadyState state = readiness(c.report, "ns/b1", {});
    EXPECT_EQ(state.ready, c.ready) << c.report.generation << " " << c.report.available_replicas
                                    << " " << c.report.observed_generation;
    EXPECT_EQ(state.reason, c.ready ? reason::kAvailable : reason::kProgressing);
    if (!c.ready) {
      EXPECT_NE(state.message.find("Deployment ns/b1"), std::string::npos);
    }
  }
  // Notes do not affect readiness; they are appended to the message in order, separated by
  // semicolons.
  const ReadyState noted = readiness({1, 1, 1}, "ns/b1", {"a was left out", "b too"});
  EXPECT_EQ(noted.message, "soju is running with 1 available replica(s); a was left out; b too");
}

}  // namespace
}  // namespace bouncer
