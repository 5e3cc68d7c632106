// The portal's bouncer objects: the exact JSON written, strict reading, names and paths.
#include "k8s.hpp"

#include <gtest/gtest.h>

namespace portal {
namespace {

// Pins the JSON exchanged with the Kubernetes API for bouncers, along with the name cleaning and
// URL paths built around it. Encoding is compared as exact text and then decoded back to an equal
// object, while decoding is also fed documents with extra, missing and mistyped fields. kEnvelope
// is the shared start of a document and leaves its object open, so each user must append the
// metadata, the spec and the closing brace.
const std::string kEnvelope = R"({"apiVersion":"tarnwick.io/v1alpha1","kind":"SojuBouncer",)";

// Sets the object name and the hostname and leaves the rest at its defaults, so a test shows just
// the fields it adds.
SojuBouncer named(std::string hostname) {
  SojuBouncer b;
  b.metadata.name = "b";
  b.spec.hostname = std::move(hostname);
  return b;
}

TEST(EncodeSojuBouncer, ExactJson) {
  // Unset owner, cloak and auth, an empty listener list and a missing status must leave no key at
  // all in the text.
  SojuBouncer only_hostname = named("irc.example");

  SojuBouncer full = named("irc.example");
  full.metadata.namespace_ = "ns";
  full.spec.owner = "alice";
  full.spec.hostname_cloak = "";
  full.spec.listeners = {{"ircs://:6697", true, false}};
  full.spec.auth = AuthSpec{"https://id.example/", "sec"};

  // A status that is present but empty is different from none: it is written with "conditions":[].
  SojuBouncer empty_status = named("h");
  empty_status.status = SojuBouncerStatus{};

  // Inside a condition, an absent reason or message is written as null, whereas optional spec
  // fields are left out.
  SojuBouncer with_conditions = named("h");
  with_conditions.status = SojuBouncerStatus{
      {{"Ready", "False", std::nullopt, "starting"}, {"Synced", "True", "Applied", std::nullopt}}};
  struct Case {
    SojuBouncer bouncer;
    std::string json;
  } cases[] = {
      {only_hostname, kEnvelope + R"("metadata":{"name":"b"},"spec":{"hostname":"irc.example"}})"},
      {full, kEnvelope +
                 R"("metadata":{"name":"b","namespace":"ns"},"spec":{"hostname":"irc.example",)"
                 R"("owner":"alice","hostname_cloak":"","listeners":[{"address":"ircs://:6697",)"
                 R"("tls":true,"websocket":false}],"auth":{"oauth2_url":"https://id.example/",)"
                 R"("secret_ref":"sec"}}})"},
      {empty_status,
       kEnvelope +
           R"("metadata":{"name":"b"},"spec":{"hostname":"h"},"status":{"conditions":[]}})"},
      {with_conditions,
       kEnvelope + R"("metadata":{"name":"b"},"spec":{"hostname":"h"},"status":{"conditions":[)"
                   R"({"type":"Ready","status":"False","reason":null,"message":"starting"},)"
                   R"({"type":"Synced","status":"True","reason":"Applied","message":null}]}})"},
  };
  // The text is compared as a string, so a change in key order fails even where the JSON would
  // mean the same.
  for (const auto& c : cases) {
    EXPECT_EQ(encode_soju_bouncer(c.bouncer), c.json);
    const auto back = decode_soju_bouncer(c.json);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, c.bouncer) << "round trip of " << c.json;
  }
}

// The operator's extra fields are skipped at each level. The listener gives only an address, so
// tls and websocket read as false.
TEST(DecodeSojuBouncer, ReadsWhatTheOperatorWrites) {
  const auto b = decode_soju_bouncer(
      kEnvelope +
      R"("metadata":{"name":"b","generation":4},"spec":{"hostname":"h","title":"T","tls":{"issuer_ref":{"name":"n","kind":"k"},"dns_names":["h"]},)"
      R"("route":{"host":"h"},"resources":{"limits":{"memory":"1Gi"}},"listeners":[{"address":"a"}]},)"
      R"("status":{"observed_generation":4,"conditions":[{"type":"Ready","status":"True","reason":"Deployed","message":"up","last_transition_time":"2026-12-16T10:00:00Z"}]}})");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(b->spec, (SojuBouncerSpec{
                         "h", std::nullopt, std::nullopt, {{"a", false, false}}, std::nullopt}));
  // Has to stop the test on null, because the next line dereferences the pointer.
  ASSERT_NE(current_condition(*b), nullptr);
  EXPECT_EQ(*current_condition(*b), (SojuBouncerCondition{"Ready", "True", "Deployed", "up"}));
}

// Null is accepted for optional fields but not for the listeners and conditions arrays. Messages
// are matched in full, including the path to the fault, such as status.conditions[0]. These
// documents also show that apiVersion, kind and metadata.name may be absent.
TEST(DecodeSojuBouncer, Table) {
  struct Case {
    std::string doc;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {R"({"metadata":{},"spec":{"hostname":"h","owner":null,"hostname_cloak":null,"auth":null},"status":null})",
       nullptr},
      {R"({"metadata":{},"spec":{"hostname":"h"},"status":{"conditions":[{"type":"t","status":"s"}]}})",
       nullptr},
      {R"({"metadata":{},"spec":{"hostname":"h"},"status":{"conditions":[{"type":"t"}]}})",
       "status.conditions[0]: missing field \"status\" in struct SojuBouncerCondition"},
      {R"({"metadata":{},"spec":{"hostname":"h","owner":"a","owner":"b"}})",
       "spec: duplicate field \"owner\" in struct SojuBouncerSpec"},
      {R"({"metadata":{},"spec":{"hostname":"h","owner":7}})",
       "spec.owner: expected string, found integer"},
      {R"({"metadata":{},"spec":{"hostname":"h","listeners":null}})",
       "spec.listeners: expected array, found null"},
      {R"({"metadata":{},"spec":{"owner":"a"}})",
       "spec: missing field \"hostname\" in struct SojuBouncerSpec"},
      {R"({"metadata":{},"spec":{"hostname":"h"},"status":{"conditions":null}})",
       "status.conditions: expected array, found null"},
  };
  for (const auto& c : cases) {
    const auto b = decode_soju_bouncer(c.doc);
    if (c.error == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a result that holds a value.
      EXPECT_TRUE(b) << c.doc << ": " << b.error().message;
    } else {
      ASSERT_FALSE(b) << c.doc;
      EXPECT_EQ(b.error().message, c.error);
    }
  }
  // Picks the second row by its index, so a row added above it would change what is tested here.
  const auto no_reason = decode_soju_bouncer(cases[1].doc);
  EXPECT_FALSE(no_reason->status->conditions[0].reason);
  EXPECT_FALSE(no_reason->status->conditions[0].message);
}

TEST(DecodeSojuBouncerList, FirstInListOrder) {
  const auto items = decode_soju_bouncer_list(
      R"({"kind":"SojuBouncerList","items":[{"metadata":{"name":"x"},"spec":{"hostname":"1"}},{"metadata":{"name":"y"},"spec":{"hostname":"2"}}]})");
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ(items->front().metadata.name, "x");
  // An error in a list names the item's index, so one bad item fails the whole list and can still
  // be found.
  EXPECT_EQ(decode_soju_bouncer_list(R"({"items":[{"metadata":{},"spec":{}}]})").error().message,
            "items[0].spec: missing field \"hostname\" in struct SojuBouncerSpec");
}

// Replaces one character with one hyphen, not one byte: "€" takes three bytes in UTF-8 and gives a
// single "-". Case is kept and runs of hyphens are not joined.
TEST(MapBouncerNameCharacters, KeepsLettersNumbersAndHyphens) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"my bouncer.v2_test/x", "my-bouncer-v2-test-x"},
      {"Ärger-Ünïcode", "Ärger-Ünïcode"},  // accented letters pass
      {"Москва 東京", "Москва-東京"},      // non-Latin letters pass
      {"Ⅻ²٣", "Ⅻ²٣"},                      // Nl, No and Nd numbers pass
      {"a\tb!c@d€e", "a-b-c-d-e"},
      {"--", "--"},
  };
  for (const auto& c : cases) EXPECT_EQ(map_bouncer_name_characters(c.in), c.out) << c.in;
}

// Goes further than the mapping above: letters become lower case, anything but ASCII letters and
// digits turns into a hyphen, runs are joined and the ends trimmed. "Ärger" thus becomes "-rger"
// and then "rger".
TEST(SanitizeBouncerName, GivesADnsSubdomain) {
  struct Case {
    std::string in;
    // nullopt means that no letter or digit was left to make a name from.
    std::optional<std::string> out;
  } cases[] = {
      {"My Bouncer", "my-bouncer"},
      {"  spaced  out  ", "spaced-out"},
      {"a__b..c--d", "a-b-c-d"},
      {"Ärger", "rger"},
      {"東京", std::nullopt},
      {"---", std::nullopt},
      {"", std::nullopt},
      {"v2.0_beta", "v2-0-beta"},
      {"\xFF"
       "abc\xC3",
       "abc"},  // invalid UTF-8 counts as other characters
      {std::string(300, 'a'), std::string(253, 'a')},
      {std::string(252, 'a') + "-b", std::string(252, 'a')},  // no "-" left at the cut
  };
  // In the last row the cut at 253 leaves 252 letters and a hyphen. The hyphen must go too, as a
  // name may not end in one, so 252 characters remain.
  for (const auto& c : cases) {
    const auto name = sanitize_bouncer_name(c.in);
    if (!c.out) {
      EXPECT_FALSE(name) << c.in << " -> " << name.value_or("");
      continue;
    }
    ASSERT_TRUE(name) << c.in;
    EXPECT_EQ(*name, *c.out);
  }
}

// Without a namespace the whole "namespaces/<name>" part is dropped, which gives the path across
// all namespaces. An object's path is its collection's path with the name added.
TEST(Paths, WithAndWithoutNamespace) {
  EXPECT_EQ(collection_path("tenants"),
            "/apis/tarnwick.io/v1alpha1/namespaces/tenants/sojubouncers");
  EXPECT_EQ(collection_path(std::nullopt), "/apis/tarnwick.io/v1alpha1/sojubouncers");
  EXPECT_EQ(object_path("tenants", "b1"),
            "/apis/tarnwick.io/v1alpha1/namespaces/tenants/sojubouncers/b1");
  EXPECT_EQ(object_path(std::nullopt, "b1"), "/apis/tarnwick.io/v1alpha1/sojubouncers/b1");
}

}  // namespace
}  // namespace portal
