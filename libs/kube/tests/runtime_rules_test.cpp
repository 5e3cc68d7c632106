// The pure rules of the runtime pieces: timestamps, the Lease rules, Event bodies and the
// informer cache's changes.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kube/events.hpp"
#include "kube/leader_election.hpp"
#include "kube/micro_time.hpp"
#include "kube/object_store.hpp"

namespace kube {
namespace {

using Json = nlohmann::json;
using namespace std::chrono;

// Adds whole seconds and a microsecond part to the epoch. Most tests use 1714564800, which is
// 2024-05-01T12:00:00Z, so expected strings and times can be matched by eye.
WallClock::time_point at(std::int64_t unix_seconds, std::int64_t micros = 0) {
  return WallClock::time_point{seconds(unix_seconds) + microseconds(micros)};
}

TEST(MicroTime, FormatsAsTheApiServerWrites) {
  EXPECT_EQ(format_micro_time(at(1714564800, 123456)), "2024-05-01T12:00:00.123456Z");
  EXPECT_EQ(format_micro_time(at(1714564800)), "2024-05-01T12:00:00.000000Z");
  // The whole-second form cuts the fraction as well: 999999 microseconds past 12:00:00 still
  // prints 12:00:00, not 12:00:01.
  EXPECT_EQ(format_time(at(1714564800, 999999)), "2024-05-01T12:00:00Z");
  EXPECT_EQ(format_micro_time(at(0)), "1970-01-01T00:00:00.000000Z");
  // Sub-microsecond parts are dropped, never rounded up into the next second.
  EXPECT_EQ(format_micro_time(at(1714564800) + nanoseconds(999999999)),
            "2024-05-01T12:00:00.999999Z");
}

TEST(MicroTime, ParsesRfc3339Forms) {
  struct Case {
    const char* text;
    WallClock::time_point expected;
  };
  // The fraction counts by its place value, so ".5" is 500000 microseconds, and digits after the
  // sixth are cut. An offset is taken off the local time to reach UTC: 14:30 at +02:30 and 09:00
  // at -03:00 are both 12:00Z. 29 February is valid here because 2024 is a leap year.
  for (const Case& c : {
           Case{"2024-05-01T12:00:00Z", at(1714564800)},
           Case{"2024-05-01T12:00:00.123456Z", at(1714564800, 123456)},
           Case{"2024-05-01T12:00:00.5Z", at(1714564800, 500000)},
           Case{"2024-05-01T12:00:00.123456789Z", at(1714564800, 123456)},
           Case{"2024-05-01t12:00:00z", at(1714564800)},
           Case{"2024-05-01T14:30:00+02:30", at(1714564800)},
           Case{"2024-05-01T09:00:00-03:00", at(1714564800)},
           Case{"2024-02-29T00:00:00Z", at(1709164800)},
       }) {
    auto parsed = parse_time(c.text);
    // ASSERT rather than EXPECT, because the next line dereferences the result. The streamed
    // error() is evaluated only when the check fails, so it is not called on a successful parse.
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
  // Each string breaks one part of the grammar or the calendar: a missing time or offset, a space
  // for the "T", month 13, 29 February outside a leap year, hour 24, a dot without digits, ten
  // fraction digits, an offset without its colon, trailing characters, or a sign within the year's
  // four places.
  for (const char* bad :
       {"", "2024-05-01", "2024-05-01T12:00:00", "2024-05-01 12:00:00Z", "2024-13-01T12:00:00Z",
        "2023-02-29T12:00:00Z", "2024-05-01T24:00:00Z", "2024-05-01T12:00:00.Z",
        "2024-05-01T12:00:00.1234567890Z", "2024-05-01T12:00:00+0200", "2024-05-01T12:00:00Zjunk",
        "2024-05-01T14:30:00+02:30z", "+024-05-01T12:00:00Z"}) {
    auto parsed = parse_time(bad);
    EXPECT_FALSE(parsed.has_value()) << bad;
    // EXPECT_FALSE lets the test go on after a failure, so this guard keeps error() from being
    // called on a result that holds a value.
    if (!parsed) {
      EXPECT_NE(parsed.error().find("RFC 3339"), std::string::npos);
    }
  }
  // What format_micro_time writes reads back to the same microsecond.
  auto when = at(1714564800, 654321);
  EXPECT_EQ(parse_time(format_micro_time(when)), when);
}

// ---- Lease rules ----

LeaseSpec held_by(const char* holder, WallClock::time_point renewed, int transitions = 0) {
  LeaseSpec spec;
  spec.holder_identity = holder;
  spec.lease_duration = seconds(15);
  // Acquisition is set 100 seconds before the renewal so that a test can tell an acquire time that
  // was kept from one that was reset to the current time.
  spec.acquire_time = renewed - seconds(100);
  spec.renew_time = renewed;
  spec.lease_transitions = transitions;
  return spec;
}

TEST(LeaseRules, DecideCreateRenewWaitOrTakeOver) {
  const auto t0 = at(1714564800);
  using Action = LeaseStep::Action;

  // With no stored lease the step is a create: both times are the current time and the transition
  // count starts at 0, since nobody held the lease before.
  auto step = try_acquire_or_renew(std::nullopt, "b", seconds(15), t0);
  EXPECT_EQ(step.action, Action::create);
  EXPECT_EQ(step.spec.holder_identity, "b");
  EXPECT_EQ(step.spec.acquire_time, t0);
  EXPECT_EQ(step.spec.renew_time, t0);
  EXPECT_EQ(step.spec.lease_transitions, 0);
  EXPECT_EQ(step.spec.lease_duration, seconds(15));

  // The holder renews: acquireTime and transitions stay.
  step = try_acquire_or_renew(held_by("b", t0, 3), "b", seconds(15), t0 + seconds(2));
  EXPECT_EQ(step.action, Action::update);
  // held_by put the acquisition at t0 - 100 s. A renewal that reset it would give t0 + 2 s here.
  EXPECT_EQ(step.spec.acquire_time, t0 - seconds(100));
  EXPECT_EQ(step.spec.renew_time, t0 + seconds(2));
  EXPECT_EQ(step.spec.lease_transitions, 3);

  // Another holder within its duration: wait, up to the last instant.
  EXPECT_EQ(try_acquire_or_renew(held_by("a", t0, 3), "b", seconds(15), t0 + seconds(14)).action,
            Action::wait);
  // Together with the takeover below this pins the boundary. The lease was renewed at t0 for 15
  // seconds, so one microsecond before t0 + 15 s the other candidate still waits, and at exactly
  // t0 + 15 s the lease counts as expired.
  EXPECT_EQ(try_acquire_or_renew(held_by("a", t0, 3), "b", seconds(15),
                                 t0 + seconds(15) - microseconds(1))
                .action,
            Action::wait);

  // Expired: take over, one more transition, acquired now.
  step = try_acquire_or_renew(held_by("a", t0, 3), "b", seconds(15), t0 + seconds(15));
  // A takeover is an update, not a create, because the Lease object already exists. The count goes
  // from 3 to 4 since the holder changed, whereas the renewal above left it alone.
  EXPECT_EQ(step.action, Action::update);
  EXPECT_EQ(step.spec.holder_identity, "b");
  EXPECT_EQ(step.spec.acquire_time, t0 + seconds(15));
  EXPECT_EQ(step.spec.lease_transitions, 4);

  // Released (no holder): taken at once.
  step = try_acquire_or_renew(release(held_by("a", t0, 3), t0), "b", seconds(15), t0);
  // The release and the attempt both happen at t0, so the new holder does not sit out the 15
  // seconds. release() keeps the count at 3 and taking the lease adds one, giving 4.
  EXPECT_EQ(step.action, Action::update);
  EXPECT_EQ(step.spec.lease_transitions, 4);

  // A holder that never wrote renewTime cannot hold the lease forever.
  LeaseSpec no_renew = held_by("a", t0);
  // renew_time is optional, and a missing value must lead to a takeover. If it led to a wait, no
  // other candidate could get past such a lease.
  no_renew.renew_time.reset();
  EXPECT_EQ(try_acquire_or_renew(no_renew, "b", seconds(15), t0).action, Action::update);
}

TEST(LeaseRules, ReleaseClearsTheHolderAndKeepsTheCount) {
  const auto t0 = at(1714564800);
  // The holder renewed 3 seconds ago, so without the release the lease would run for another 12
  // seconds.
  LeaseSpec released = release(held_by("a", t0 - seconds(3), 7), t0);
  EXPECT_EQ(released.holder_identity, "");
  EXPECT_EQ(released.lease_transitions, 7);
  EXPECT_EQ(released.renew_time, t0);
  // The lease is already expired at the very instant written to renew_time, which is what lets the
  // next candidate take it without a delay.
  EXPECT_TRUE(lease_expired(released, t0));
}

TEST(LeaseRules, SpecRoundTripsThroughTheWireForm) {
  // 250 microseconds needs leading zeros in the wire form (".000250"). Without the padding it
  // would read back as 250000 microseconds.
  const auto t0 = at(1714564800, 250);
  LeaseSpec spec = held_by("pod-a_1f2e", t0, 2);
  Json wire = lease_spec_json(spec);
  EXPECT_EQ(wire["renewTime"], "2024-05-01T12:00:00.000250Z");
  EXPECT_EQ(wire["leaseDurationSeconds"], 15);
  // The two functions are not exact mirrors: lease_spec_json returns only the spec, while
  // read_lease_spec expects the whole object and looks under "spec". The result therefore has to
  // be wrapped before it is read back.
  auto back = read_lease_spec(Json{{"spec", wire}});
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->holder_identity, spec.holder_identity);
  EXPECT_EQ(back->renew_time, spec.renew_time);
  EXPECT_EQ(back->acquire_time, spec.acquire_time);
  EXPECT_EQ(back->lease_transitions, 2);
  EXPECT_EQ(back->lease_duration, seconds(15));

  // An object without a spec is not an error. It reads as a lease with an empty holder, the same
  // holder value that release() leaves.
  auto empty = read_lease_spec(Json{{"metadata", {{"name", "x"}}}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->holder_identity, "");

  // A field that is present but malformed fails the whole read instead of falling back to a
  // default: text that is no timestamp, a numeric holder, a negative count, a fractional duration,
  // and a spec that is not an object.
  for (const Json& bad :
       {Json{{"spec", {{"renewTime", "yesterday"}}}}, Json{{"spec", {{"holderIdentity", 5}}}},
        Json{{"spec", {{"leaseTransitions", -1}}}}, Json{{"spec", {{"leaseDurationSeconds", 1.5}}}},
        Json{{"spec", 3}}}) {
    EXPECT_FALSE(read_lease_spec(bad).has_value()) << bad.dump();
  }
}

// ---- Events ----

TEST(Events, BuildsTheEventAsTheApiServerExpects) {
  Json bouncer = {
      {"apiVersion", "tarnwick.io/v1alpha1"},
      {"kind", "SojuBouncer"},
      {"metadata",
       {{"name", "irc-main"}, {"namespace", "users"}, {"uid", "6f1c"}, {"resourceVersion", "42"}}}};
  auto now = at(1714564800, 123456);
  Json event = make_event(reference_to(bouncer),
                          {EventType::warning, "CertificateFailed", "Reconcile", "no issuer"},
                          {"tarnwick.io/bouncer-operator", "bouncer-operator-7d9f"}, now);
  // The event name is the object's name, a dot and the event time in nanoseconds as lowercase hex.
  // Events about one object at different times therefore get different names.
  auto nanos = duration_cast<nanoseconds>(now.time_since_epoch()).count();
  char hex[32];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(nanos));
  EXPECT_EQ(event["metadata"]["name"], std::string("irc-main.") + hex);
  EXPECT_EQ(event["metadata"]["namespace"], "users");
  EXPECT_EQ(event["apiVersion"], "events.k8s.io/v1");
  EXPECT_EQ(event["kind"], "Event");
  EXPECT_EQ(event["eventTime"], "2024-05-01T12:00:00.123456Z");
  EXPECT_EQ(event["type"], "Warning");
  EXPECT_EQ(event["reason"], "CertificateFailed");
  EXPECT_EQ(event["action"], "Reconcile");
  EXPECT_EQ(event["note"], "no issuer");
  EXPECT_EQ(event["reportingController"], "tarnwick.io/bouncer-operator");
  EXPECT_EQ(event["reportingInstance"], "bouncer-operator-7d9f");
  // The whole object is compared, so an extra field in the reference fails the test just as a
  // missing or wrong one does.
  EXPECT_EQ(event["regarding"], (Json{{"apiVersion", "tarnwick.io/v1alpha1"},
                                      {"kind", "SojuBouncer"},
                                      {"name", "irc-main"},
                                      {"namespace", "users"},
                                      {"uid", "6f1c"},
                                      {"resourceVersion", "42"}}));
}

TEST(Events, BoundsLongFieldsAndClusterScopedObjects) {
  // A list item carries no kind: the caller names it.
  Json ns = {{"metadata", {{"name", std::string(250, 'n')}}}};
  std::string note(1022, 'x');
  note += "\xC3\xA9\xC3\xA9";  // "éé": the cut at 1024 bytes falls inside the second one
  Json event = make_event(reference_to(ns, "v1", "Namespace"),
                          {EventType::normal, std::string(200, 'R'), "Act", note},
                          {std::string(300, 'c'), "i"}, at(1714564800));
  // The object has no namespace, but an Event must live in one, so "default" is used for the event
  // itself. The reference to the object leaves the field out.
  EXPECT_EQ(event["metadata"]["namespace"], "default");
  EXPECT_EQ(event["regarding"]["kind"], "Namespace");
  EXPECT_EQ(event["regarding"]["apiVersion"], "v1");
  EXPECT_FALSE(event["regarding"].contains("namespace"));
  // Uncut, the name would have 250 characters, a dot and 16 hex digits, 267 in all, so the
  // object's part has to be shortened to stay within 253.
  EXPECT_LE(event["metadata"]["name"].get<std::string>().size(), 253u);
  // The note is 1022 + 2 + 2 = 1026 bytes long. Its 1022 single bytes and the first two-byte
  // character make exactly 1024, so that character stays whole and the second one goes.
  EXPECT_EQ(event["note"].get<std::string>().size(), 1024u);
  EXPECT_TRUE(event["note"].get<std::string>().ends_with("\xC3\xA9"));
  EXPECT_EQ(event["reason"].get<std::string>().size(), 128u);
  EXPECT_EQ(event["reportingController"].get<std::string>().size(), 128u);
  EXPECT_EQ(event["type"], "Normal");
}

TEST(Events, CutNameNeverEndsALabelWithAHyphen) {
  std::string name(240, 'a');
  name += "-b-c-d-e-f-g";  // the cut lands on the hyphens
  Json event = make_event(reference_to(Json{{"metadata", {{"name", name}}}}, "v1", "ConfigMap"), {},
                          {"c", "i"}, at(1714564800));
  std::string event_name = event["metadata"]["name"];
  auto dot = event_name.rfind('.');
  // Hex digits contain no dot, so the last dot is the one that joins the time to the object's
  // name, and the character before it is where the shortened name ends. Kubernetes requires each
  // dot-separated label to end in a letter or digit.
  ASSERT_NE(dot, std::string::npos);
  EXPECT_NE(event_name[dot - 1], '-');
  EXPECT_LE(event_name.size(), 253u);
}

// ---- the informer cache ----

Object object(const char* ns, const char* name, const char* rv, int value = 0) {
  // The JSON is const behind a shared pointer, so a caller may keep an object it got from the
  // store without anyone changing it underneath.
  return std::make_shared<const Json>(
      Json{{"metadata", {{"namespace", ns}, {"name", name}, {"resourceVersion", rv}}},
           {"spec", {{"value", value}}}});
}

ObjectStore::Item item(const char* ns, const char* name, const char* rv) {
  return {std::string(ns) + "/" + name, rv, object(ns, name, rv)};
}

TEST(ObjectStore, IdentifiesObjects) {
  auto id = identify(*object("ns", "a", "7"));
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->key, "ns/a");
  EXPECT_EQ(id->resource_version, "7");
  // A cluster-scoped object's key is its bare name, with no slash. The missing resourceVersion is
  // accepted too, while one of the wrong type is refused below.
  id = identify(Json{{"metadata", {{"name", "node-1"}}}});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->key, "node-1");
  for (const Json& bad :
       {Json(5), Json::object(), Json{{"metadata", {{"name", ""}}}},
        Json{{"metadata", {{"name", 3}}}}, Json{{"metadata", {{"name", "a"}, {"namespace", 1}}}},
        Json{{"metadata", {{"name", "a"}, {"resourceVersion", 12}}}}}) {
    EXPECT_FALSE(identify(bad).has_value()) << bad.dump();
  }
}

TEST(ObjectStore, EventsChangeTheCacheOnceEach) {
  ObjectStore store;
  auto added = store.upsert("ns/a", "1", object("ns", "a", "1"));
  ASSERT_TRUE(added);
  EXPECT_EQ(added->kind, Change::Kind::added);
  // The same version again (a repeated event) changes nothing.
  EXPECT_FALSE(store.upsert("ns/a", "1", object("ns", "a", "1")));
  auto updated = store.upsert("ns/a", "2", object("ns", "a", "2", 5));
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->kind, Change::Kind::updated);
  EXPECT_EQ((*updated->old_object)["metadata"]["resourceVersion"], "1");
  EXPECT_EQ((*store.get("ns/a"))["spec"]["value"], 5);
  // The cache holds version 2, but the deletion brings the object's last state, version 3. The
  // change must report the state passed in, not the cached one.
  auto deleted = store.erase("ns/a", object("ns", "a", "3"));
  ASSERT_TRUE(deleted);
  EXPECT_EQ(deleted->kind, Change::Kind::deleted);
  EXPECT_EQ((*deleted->old_object)["metadata"]["resourceVersion"], "3");
  // The key is already gone, so a repeated deletion yields no change and handlers are not told
  // twice.
  EXPECT_FALSE(store.erase("ns/a", nullptr));
  EXPECT_EQ(store.get("ns/a"), nullptr);
  EXPECT_EQ(store.size(), 0u);
}

TEST(ObjectStore, ARelistDeliversTheDifference) {
  ObjectStore store;
  store.replace({item("ns", "same", "1"), item("ns", "changed", "2"), item("ns", "gone", "3")});
  EXPECT_EQ(store.size(), 3u);
  auto changes =
      store.replace({item("ns", "same", "1"), item("ns", "changed", "9"), item("ns", "new", "8")});
  std::vector<std::pair<Change::Kind, std::string>> seen;
  for (const Change& change : changes) seen.emplace_back(change.kind, change.key);
  // Sorting makes the comparison independent of the order in which replace() reports changes. Only
  // this copy is sorted: "changes" keeps its order for the check below that the deletion comes
  // last.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::pair<Change::Kind, std::string>>{
                      {Change::Kind::added, "ns/new"},
                      {Change::Kind::updated, "ns/changed"},
                      {Change::Kind::deleted, "ns/gone"}}));
  EXPECT_EQ(changes.back().kind, Change::Kind::deleted);
  // A relist carries no last state for an object that vanished, so the deletion reports the cached
  // one, version 3.
  EXPECT_EQ((*changes.back().old_object)["metadata"]["resourceVersion"], "3");
  auto keys = store.keys();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"ns/changed", "ns/new", "ns/same"}));
  // An empty list is a valid relist: it deletes all three cached objects and reports each one.
  EXPECT_EQ(store.replace({}).size(), 3u);
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace kube
