// Events recorded on an object are accepted by the API server (which checks them against the
// events.k8s.io/v1 schema) and read back as written.
#include "kube/events.hpp"

#include <gtest/gtest.h>

#include <string>

#include "runtime_test_support.hpp"

namespace kube {
namespace {

using testing::run_sync;

// Records a Warning on a ConfigMap that the server has just created, reads the event back and
// compares it field by field, then records a second one to check that names don't collide.
TEST(EventsAgainstServer, RecordsAnEventOnAnObject) {
  Client client = testing::make_client();
  const std::string ns = "events-test";
  Json namespace_object = {
      {"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns}}}};
  auto made = run_sync(client.create(resources::namespaces(), "", namespace_object));
  // An existing namespace will do, because the test only needs a place for its ConfigMap. The ||
  // reads error() only when there is one.
  ASSERT_TRUE(made.has_value() || made.error().kind == Error::Kind::already_exists)
      << made.error().message;
  Json config_map = {{"apiVersion", "v1"},
                     {"kind", "ConfigMap"},
                     {"metadata", {{"name", "settings"}, {"namespace", ns}}},
                     {"data", {{"a", "1"}}}};
  auto created = run_sync(client.create(resources::config_maps(), ns, config_map));
  ASSERT_TRUE(created.has_value()) << created.error().message;

  // 1714564800 s is 2024-05-01T12:00:00Z, and the 123456 µs become the .123456 in the expected
  // eventTime.
  auto when =
      WallClock::time_point{std::chrono::seconds(1714564800)} + std::chrono::microseconds(123456);
  // The recorder takes its time from this function, so a fixed clock makes eventTime predictable.
  EventRecorder recorder(client, {"tarnwick.io/test-controller", "test-pod-1"},
                         [when] { return when; });
  // The reference is built from the server's answer, not from config_map, because only the answer
  // carries the uid checked below.
  auto recorded = run_sync(
      recorder.record(reference_to(*created, "v1", "ConfigMap"),
                      {EventType::warning, "SettingsRejected", "Validate", "key a: not a port"}));
  ASSERT_TRUE(recorded.has_value()) << recorded.error().message;
  std::string name = (*recorded)["metadata"]["name"];
  EXPECT_TRUE(name.starts_with("settings.")) << name;

  // A separate get shows what the server stored, not just what record() returned.
  auto read = run_sync(client.get(resources::events(), ns, name));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ((*read)["eventTime"], "2024-05-01T12:00:00.123456Z");
  EXPECT_EQ((*read)["type"], "Warning");
  EXPECT_EQ((*read)["reason"], "SettingsRejected");
  EXPECT_EQ((*read)["action"], "Validate");
  EXPECT_EQ((*read)["note"], "key a: not a port");
  EXPECT_EQ((*read)["reportingController"], "tarnwick.io/test-controller");
  EXPECT_EQ((*read)["reportingInstance"], "test-pod-1");
  EXPECT_EQ((*read)["regarding"]["kind"], "ConfigMap");
  EXPECT_EQ((*read)["regarding"]["name"], "settings");
  EXPECT_EQ((*read)["regarding"]["uid"], (*created)["metadata"]["uid"]);

  // A second event on the same object a moment later gets a name of its own.
  EventRecorder later(client, {"tarnwick.io/test-controller", "test-pod-1"},
                      [when] { return when + std::chrono::nanoseconds(1); });
  // One nanosecond is lost in a time written to microseconds: both read .123456. The names must
  // therefore differ by something finer than that text, even across two recorders. The empty note
  // must be accepted too.
  auto second = run_sync(later.record(reference_to(*created, "v1", "ConfigMap"),
                                      {EventType::normal, "SettingsAccepted", "Validate", ""}));
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_NE((*second)["metadata"]["name"], name);
}

}  // namespace
}  // namespace kube
