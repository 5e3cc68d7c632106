// Decoding the SojuBouncer resource as the operator reads it, and reading what the portal
// writes.
#include "types.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include <k8s/bouncer_resource.hpp>

#include "k8s.hpp"  // the portal's writer, to check that its objects read here

namespace bouncer {
namespace {

// A whole object around a spec (and, when given, a status).
std::string object(const std::string& spec, const std::string& status = "") {
  // Both arguments are raw JSON text pasted in unquoted, so callers can pass malformed shapes on
  // purpose. An empty status leaves the key out altogether, which is a different input from the
  // text "null" or "{}".
  return R"({"apiVersion":"tarnwick.io/v1alpha1","kind":"SojuBouncer",)"
         R"("metadata":{"name":"b1","namespace":"ns","uid":"u-1","resourceVersion":"7",)"
         R"("generation":3,"labels":{"app":"soju"},"managedFields":[{"x":1}]},"spec":)" +
         spec + (status.empty() ? "" : R"(,"status":)" + status) + "}";
}

TEST(DecodeSojuBouncer, SmallestObject) {
  const auto b = decode_soju_bouncer(R"({"metadata":{},"spec":{"hostname":"irc.example"}})");
  ASSERT_TRUE(b) << b.error().message;
  // Only hostname is set on a default-built spec, so the comparison also proves that every absent
  // member is left at its default.
  SojuBouncerSpec expected;
  expected.hostname = "irc.example";
  EXPECT_EQ(b->spec, expected);
  EXPECT_FALSE(b->status);
}

TEST(DecodeSojuBouncer, EveryMember) {
  // The document mixes known keys with unlisted ones at several depths (owner, a listener's extra,
  // a GPU request), so it checks both that values arrive and that strangers do not disturb them.
  const auto b = decode_soju_bouncer(object(
      R"({"hostname":"irc.example","hostname_cloak":"cloak.example","title":"Mine",)"
      R"("owner":"alice","listeners":[{"address":"ircs://:6697","tls":true},{"address":"wss://:443","websocket":true,"extra":1}],)"
      R"("tls":{"issuer_ref":{"name":"le","kind":"ClusterIssuer"},"dns_names":["irc.example"]},)"
      R"("route":{"host":"irc.example"},)"
      R"("resources":{"requests":{"memory":"64Mi","nvidia.com/gpu":"1"},"limits":{"cpu":"500m","memory":null}},)"
      R"("auth":{"oauth2_url":"https://id.example/","secret_ref":"oauth"}})",
      R"({"conditions":[{"type":"Ready","status":"True","reason":"Deployed","message":"ok","last_transition_time":"2026-01-01T00:00:00Z"}],"observed_generation":-1})"));
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->metadata.name, "b1");
  EXPECT_EQ(b->metadata.namespace_, "ns");
  EXPECT_EQ(b->metadata.generation, 3);
  EXPECT_EQ(b->metadata.labels, (std::map<std::string, std::string>{{"app", "soju"}}));
  const SojuBouncerSpec& s = b->spec;
  EXPECT_EQ(s.hostname_cloak, "cloak.example");
  EXPECT_EQ(s.title, "Mine");
  // The members are address, tls and websocket. Each listener leaves out one flag, and the missing
  // one reads as false: the first has no websocket, the second no tls.
  EXPECT_EQ(s.listeners, (std::vector<Listener>{{"ircs://:6697", true, false}, {"wss://:443", false, true}}));
  EXPECT_EQ(s.tls, (TlsSpec{{"le", "ClusterIssuer"}, {"irc.example"}}));
  EXPECT_EQ(s.route, RouteSpec{"irc.example"});
  // Each ResourceList is memory, then cpu. The requests keep 64Mi and lose the unlisted GPU entry;
  // in the limits a null memory reads the same as an absent one, leaving only 500m.
  EXPECT_EQ(s.resources, (ResourceRequirements{ResourceList{"64Mi", std::nullopt},
                                               ResourceList{std::nullopt, "500m"}}));
  EXPECT_EQ(s.auth, (AuthSpec{"https://id.example/", "oauth"}));
  ASSERT_TRUE(b->status);
  // A negative generation is accepted: the reader checks that the number is an integer that fits,
  // not that it makes sense.
  EXPECT_EQ(b->status->observed_generation, -1);
  EXPECT_EQ(b->status->conditions.at(0).last_transition_time, "2026-01-01T00:00:00Z");
}

// These rows mark where the reader is lenient. Read them beside DocumentsThatFail: null is fine
// for optional members such as tls or route, yet refused for lists and for a listener's flags, and
// a repeated key is fine only when it is unlisted.
TEST(DecodeSojuBouncer, DocumentsThatDecode) {
  struct Case {
    std::string doc;
    const char* what;
  } cases[] = {
      {object(R"({"hostname":"h","owner":"o","owner2":1})"), "unlisted keys are skipped"},
      {object(R"({"hostname":"h","x":1,"x":2})"), "an unlisted key twice is accepted"},
      {object(R"({"hostname":"h","tls":{"issuer_ref":{"name":"n","kind":"k"},"dns_names":[]}})"),
       "an empty dns_names list"},
      {object(R"({"hostname":"h","hostname_cloak":null,"title":null,"tls":null,"route":null,"resources":{"requests":null,"limits":null},"auth":{"oauth2_url":"u","secret_ref":null}})"),
       "null for optional members"},
      {object(R"({"hostname":"h"})", "{}"), "an empty status"},
      {object(R"({"hostname":"h"})", "null"), "a null status"},
      {R"({"apiVersion":7,"kind":["x"],"metadata":{},"spec":{"hostname":"h"}})",
       "apiVersion and kind are not read"},
  };
  for (const auto& c : cases) EXPECT_TRUE(decode_soju_bouncer(c.doc)) << c.what;

  // An empty status object gives a present status with default members, while null gives none at
  // all, so code using the result can tell the two apart.
  const auto empty_status = decode_soju_bouncer(object(R"({"hostname":"h"})", "{}"));
  EXPECT_EQ(empty_status->status, SojuBouncerStatus{});
  EXPECT_FALSE(decode_soju_bouncer(object(R"({"hostname":"h"})", "null"))->status);
}

// The messages are compared whole, so changing the wording or the path format in the decoder means
// changing this table. A wrong value is reported at its own path, as in spec.listeners[0].tls,
// while a missing or duplicate key is reported at the object that holds it, as in
// spec.listeners[0]. Faults at the top level have no path prefix.
TEST(DecodeSojuBouncer, DocumentsThatFail) {
  // A complete set of Condition members, so that the row adding a second reason has the duplicate
  // as its only fault.
  const std::string cond =
      R"("type":"Ready","status":"True","reason":"r","message":"m","last_transition_time":"t")";
  // The two number rows differ in kind: 1.5 is refused for its type, while 9223372036854775808 is
  // an integer but one more than the largest int64, so it gets the range message.
  struct Case {
    std::string doc;
    std::string message;  // the whole error message
  } cases[] = {
      {R"({"spec":{"hostname":"h"}})", "missing field \"metadata\" in struct SojuBouncer"},
      {R"({"metadata":{}})", "missing field \"spec\" in struct SojuBouncer"},
      {object(R"({"Hostname":"h"})"), "spec: missing field \"hostname\" in struct SojuBouncerSpec"},
      {object(R"({"hostname":"h","hostname":"i"})"),
       "spec: duplicate field \"hostname\" in struct SojuBouncerSpec"},
      {object(R"({"hostname":"h","listeners":null})"), "spec.listeners: expected array, found null"},
      {object(R"({"hostname":"h","listeners":[{"tls":true}]})"),
       "spec.listeners[0]: missing field \"address\" in struct Listener"},
      {object(R"({"hostname":"h","listeners":[{"address":"a","tls":"yes"}]})"),
       "spec.listeners[0].tls: expected boolean, found string"},
      {object(R"({"hostname":"h","listeners":[{"address":"a","websocket":null}]})"),
       "spec.listeners[0].websocket: expected boolean, found null"},
      {object(R"({"hostname":"h","tls":{"issuer_ref":{"name":"n","kind":"k"}}})"),
       "spec.tls: missing field \"dns_names\" in struct TlsSpec"},
      {object(R"({"hostname":"h","tls":{"issuer_ref":{"name":"n","kind":"k"},"dns_names":null}})"),
       "spec.tls.dns_names: expected array, found null"},
      {object(R"({"hostname":"h","route":{}})"), "spec.route: missing field \"host\" in struct RouteSpec"},
      {object(R"({"hostname":"h","auth":{"secret_ref":"s"}})"),
       "spec.auth: missing field \"oauth2_url\" in struct AuthSpec"},
      {object(R"({"hostname":"h","resources":{"requests":{"memory":512}}})"),
       "spec.resources.requests.memory: expected string, found integer"},
      {object(R"({"hostname":5})"), "spec.hostname: expected string, found integer"},
      {object(R"({"hostname":"h"})", R"({"conditions":null})"),
       "status.conditions: expected array, found null"},
      {object(R"({"hostname":"h"})", R"({"conditions":[{"type":"Ready","status":"True","reason":"r","message":"m"}]})"),
       "status.conditions[0]: missing field \"last_transition_time\" in struct Condition"},
      {object(R"({"hostname":"h"})", R"({"conditions":[{)" + cond + R"(,"reason":"again"}]})"),
       "status.conditions[0]: duplicate field \"reason\" in struct Condition"},
      {object(R"({"hostname":"h"})", R"({"conditions":[{"type":"Ready","status":"True","reason":null,"message":"m","last_transition_time":"t"}]})"),
       "status.conditions[0].reason: expected string, found null"},
      {object(R"({"hostname":"h"})", R"({"observed_generation":1.5})"),
       "status.observed_generation: expected integer, found number"},
      {object(R"({"hostname":"h"})", R"({"observed_generation":9223372036854775808})"),
       "status.observed_generation: integer 9223372036854775808 out of range for int64 "
       "(-9223372036854775808 to 9223372036854775807)"},
      {R"({"metadata":{"generation":"3"},"spec":{"hostname":"h"}})",
       "metadata.generation: expected integer, found string"},
      {R"([])", "expected struct SojuBouncer, found array"},
  };
  for (const auto& c : cases) {
    const auto b = decode_soju_bouncer(c.doc);
    // This has to stop the test, because the next line reads the error, which exists only when
    // decoding failed. A wrong message merely fails its own row and the loop goes on.
    ASSERT_FALSE(b) << c.doc;
    EXPECT_EQ(b.error().message, c.message) << c.doc;
  }
}

TEST(DecodeSojuBouncerList, ItemsReuseTheObjectReader) {
  const auto list = decode_soju_bouncer_list(
      R"({"apiVersion":"tarnwick.io/v1alpha1","kind":"SojuBouncerList","metadata":{"resourceVersion":"42","continue":"c"},"items":[)" +
      object(R"({"hostname":"a"})") + "," + object(R"({"hostname":"b"})") + "]}");
  ASSERT_TRUE(list) << list.error().message;
  // The list's own version is 42; the items built by object() carry 7, so a mix-up between the two
  // levels would show here.
  EXPECT_EQ(list->metadata.resource_version, "42");
  EXPECT_EQ(list->metadata.continue_token, "c");
  ASSERT_EQ(list->items.size(), 2u);
  EXPECT_EQ(list->items[1].spec.hostname, "b");

  // One bad item fails the whole list, even though the item before it is valid. The index in the
  // path counts from zero, so items[1] is the second one.
  const auto bad = decode_soju_bouncer_list(R"({"items":[)" + object(R"({"hostname":"a"})") +
                                            R"(,{"metadata":{},"spec":{}}]})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "items[1].spec: missing field \"hostname\" in struct SojuBouncerSpec");
}

// The event type decides which member is filled: object for ADDED, bookmark for BOOKMARK, error
// for ERROR. Code that handles an event must look at the type before reading any of them.
TEST(DecodeWatchEvent, Types) {
  const auto added = decode_watch_event(R"({"type":"ADDED","object":)" + object(R"({"hostname":"a"})") + "}");
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ(added->type, WatchEvent::Type::added);
  EXPECT_EQ(added->object->spec.hostname, "a");

  // A bookmark's object has no spec, so the ordinary object reader would refuse it. Only its
  // metadata is taken, for the version from which a watch can resume.
  const auto bookmark = decode_watch_event(
      R"({"type":"BOOKMARK","object":{"kind":"SojuBouncer","apiVersion":"tarnwick.io/v1alpha1","metadata":{"resourceVersion":"99"}}})");
  ASSERT_TRUE(bookmark) << bookmark.error().message;
  EXPECT_EQ(bookmark->type, WatchEvent::Type::bookmark);
  EXPECT_EQ(bookmark->bookmark->resource_version, "99");

  // An ERROR event is a successful decode whose error member holds the server's message. That is
  // separate from a failed decode, as in the MODIFIED case below, where the result itself carries
  // the error.
  const auto error = decode_watch_event(
      R"({"type":"ERROR","object":{"kind":"Status","status":"Failure","message":"too old resource version","reason":"Expired","code":410}})");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->error, "too old resource version");

  const auto broken = decode_watch_event(R"({"type":"MODIFIED","object":{"metadata":{},"spec":{"hostname":1}}})");
  ASSERT_FALSE(broken);
  // The object reader's path is kept and prefixed with object, so the message points to the place
  // within the whole event.
  EXPECT_EQ(broken.error().message, "object.spec.hostname: expected string, found integer");
  EXPECT_FALSE(decode_watch_event(R"({"type":"RENAMED","object":{}})"));
  EXPECT_FALSE(decode_watch_event(R"({"type":"ADDED","type":"DELETED","object":{}})"));
}

// The object is built with the portal's types, encoded by the portal and decoded by the operator,
// so a key renamed on one side alone shows up here.
TEST(CrossReading, WhatThePortalWritesReadsHere) {
  portal::SojuBouncer written;
  written.metadata.name = "alice-irc";
  written.metadata.namespace_ = "bouncers";
  written.metadata.labels = std::map<std::string, std::string>{{"tarnwick.io/owner", "alice"}};
  written.spec.hostname = "irc.alice.example";
  written.spec.owner = "alice";
  // Set to an empty string rather than left unset, and expected back as an empty string below.
  written.spec.hostname_cloak = "";
  written.spec.listeners = {{"ircs://0.0.0.0:6697", true, false}};
  written.spec.auth = portal::AuthSpec{"https://id.example/", std::nullopt};

  const auto read = decode_soju_bouncer(portal::encode_soju_bouncer(written));
  ASSERT_TRUE(read) << read.error().message;
  // The whole metadata is compared, so members never set above must also come back as they were,
  // not just the name, namespace and labels.
  EXPECT_EQ(read->metadata, written.metadata);
  SojuBouncerSpec expected;
  expected.hostname = "irc.alice.example";
  expected.hostname_cloak = "";
  expected.listeners = {{"ircs://0.0.0.0:6697", true, false}};
  expected.auth = AuthSpec{"https://id.example/", std::nullopt};
  EXPECT_EQ(read->spec, expected) << "the owner is skipped";
  // An empty status object would decode to a present status, so this also requires that the portal
  // does not write one for a resource it has given no status.
  EXPECT_FALSE(read->status);
}

}  // namespace
}  // namespace bouncer

namespace {

// The definition installed in the cluster must name the resource as the programs do and keep
// every key they write.
TEST(ResourceDefinition, MatchesTheSharedConstants) {
  // The macro must expand to a string literal, since it is joined to the path at compile time. The
  // definition is read from the source tree, so no cluster is needed.
  std::ifstream in(WORKSPACE_SOURCE_DIR "/deploy/crds/sojubouncers.yaml");
  ASSERT_TRUE(in);
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  const std::string yaml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  namespace r = k8s::bouncer_resource;
  // This is a plain text search, not a YAML parse, so spacing and quoting count: a quoted value in
  // the definition would not match. Kubernetes requires a definition's name to be the plural, a
  // dot and the group, which is the first string built here.
  for (const std::string& line :
       {"name: " + std::string(r::kPlural) + "." + std::string(r::kGroup),
        "group: " + std::string(r::kGroup), "- name: " + std::string(r::kVersion),
        "kind: " + std::string(r::kKind), "plural: " + std::string(r::kPlural),
        std::string("scope: ") + (r::kNamespaced ? "Namespaced" : "Cluster")})
    EXPECT_NE(yaml.find(line), std::string::npos) << line;
  // Kubernetes drops fields that the definition's schema does not list, without failing the write,
  // so a forgotten key would lose data quietly. The list is kept by hand: a newly written key has
  // to be added here too. A match anywhere in the file counts, at whatever depth.
  for (const char* key : {"hostname:", "owner:", "hostname_cloak:", "listeners:", "address:",
                          "websocket:", "auth:", "oauth2_url:", "secret_ref:", "conditions:",
                          "reason:", "message:", "last_transition_time:", "observed_generation:"})
    EXPECT_NE(yaml.find(key), std::string::npos) << key;
}

}  // namespace
