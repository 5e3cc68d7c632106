/*
 * Exercises the strict JSON readers end to end, from text to filled record or exact error message.
 * Small records are bound to keys through Shape tables, and parse_as runs parse first and then the
 * Reader chosen for each member type. The cases cover accepted documents, refusals with their full
 * paths, repeated and reserved keys, raw Json members, and the size, depth and syntax limits of
 * parse itself. The tests share no state, only the record types and their tables.
 */
#include "strict_json/strict_json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Port {
  std::uint16_t number = 0;
  std::optional<std::string> name;
  friend bool operator==(const Port&, const Port&) = default;
};

struct Server {
  std::string host;
  std::vector<Port> ports;
  std::int32_t replicas = 1;  // defaulted: missing keeps 1, null is refused
  std::optional<bool> enabled;
  std::map<std::string, std::string> labels;
  friend bool operator==(const Server&, const Server&) = default;
};

}  // namespace

// The specialisation stands outside the unnamed namespace because it belongs to strict_json. It
// must come before the first use of Reader<Port>, which the vector in Server brings in.
template <>
struct strict_json::Shape<Port> {
  static constexpr std::string_view name = "struct Port";
  static constexpr auto fields =
      std::tuple{field("number", &Port::number), field("name", &Port::name)};
};

template <>
struct strict_json::Shape<Server> {
  static constexpr std::string_view name = "struct Server";
  // Fields are read in this order and reading stops at the first failure, so a document with
  // several faults reports the earliest one listed here. "enabled" may be missing because its
  // member is a std::optional; the defaulted ones may be missing but not null.
  static constexpr auto fields = std::tuple{
      field("host", &Server::host), defaulted("ports", &Server::ports),
      defaulted("replicas", &Server::replicas), field("enabled", &Server::enabled),
      defaulted("labels", &Server::labels)};
};

namespace {

TEST(StrictJson, ReadsARecord) {
  const auto server = strict_json::parse_as<Server>(
      R"({"host":"h","ports":[{"number":80},{"number":443,"name":"tls","x":[1]}],)"
      R"("enabled":null,"labels":{"a":"1"},"unlisted":{"deep":[null]}})");
  ASSERT_TRUE(server) << server.error().message();
  // replicas is absent and keeps 1, the null for enabled becomes nullopt, and the keys "x" and
  // "unlisted" leave no trace.
  EXPECT_EQ(*server, (Server{"h", {{80, std::nullopt}, {443, "tls"}}, 1, std::nullopt, {{"a", "1"}}}));
}

TEST(StrictJson, Refusals) {
  // Paths grow from the inside out: a bad port number starts as "number", at_index makes it
  // "[0].number", and at_key then gives "ports[0].number". A fault of the object itself, such as a
  // missing key, adds no segment for that key.
  struct Case {
    const char* text;
    const char* message;  // the whole message of the error
  } cases[] = {
      {R"({"ports":[]})", "missing field \"host\" in struct Server"},
      {R"({"host":"a","host":"b"})", "duplicate field \"host\" in struct Server"},
      {R"({"host":"h","ports":[{"number":1,"number":2}]})",
       "ports[0]: duplicate field \"number\" in struct Port"},
      {R"({"host":1})", "host: expected string, found integer"},
      {R"({"host":null})", "host: expected string, found null"},
      {R"({"host":"h","replicas":null})", "replicas: expected integer, found null"},
      {R"({"host":"h","replicas":1.5})", "replicas: expected integer, found number"},
      {R"({"host":"h","replicas":2147483648})",
       "replicas: integer 2147483648 out of range for int32 (-2147483648 to 2147483647)"},
      {R"({"host":"h","ports":[{"number":-1}]})",
       "ports[0].number: integer -1 out of range for uint16 (0 to 65535)"},
      {R"({"host":"h","ports":[{"number":65536}]})",
       "ports[0].number: integer 65536 out of range for uint16 (0 to 65535)"},
      {R"({"host":"h","enabled":"yes"})", "enabled: expected boolean, found string"},
      {R"({"host":"h","labels":{"a":"1","a":"2"}})", "labels: duplicate field \"a\" in map"},
      {R"({"host":"h","labels":{"a":1}})", "labels.a: expected string, found integer"},
      {R"([])", "expected struct Server, found array"},
  };
  for (const auto& c : cases) {
    const auto server = strict_json::parse_as<Server>(c.text);
    // Ends the test on an unexpected success, since error() may not be called on a result that
    // holds a value.
    ASSERT_FALSE(server) << c.text;
    EXPECT_EQ(server.error().message(), c.message) << c.text;
  }
}

TEST(StrictJson, RepeatedUnlistedKeysAreSkipped) {
  // The repetition of "x" is recorded in the object, but read_field asks only about the keys
  // listed in Shape<Server>.
  EXPECT_TRUE(strict_json::parse_as<Server>(R"({"x":1,"host":"h","x":2})"));
  // A document cannot forge the parser's own bookkeeping entry.
  EXPECT_TRUE(strict_json::parse_as<Server>("{\"\\u0001strict_json:repeated\":[\"host\"],\"host\":\"h\"}"));
}

// The Json member goes through Reader<Json>, which searches the whole value for repeated or
// reserved keys before copying it.
struct Envelope {
  std::string kind;
  strict_json::Json object;
};

}  // namespace

template <>
struct strict_json::Shape<Envelope> {
  static constexpr std::string_view name = "struct Envelope";
  static constexpr auto fields =
      std::tuple{field("kind", &Envelope::kind), field("object", &Envelope::object)};
};

namespace {

// Regression: a Json field handed out the parser's internal marker for repeated keys
// ({"\u0001strict_json:repeated":["k"],"k":1}) instead of the document as written.
TEST(StrictJson, JsonFieldHoldsTheDocumentAsWrittenOrRefusesIt) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: read, and the field equals the object as written
  } cases[] = {
      {R"({"kind":"k","object":{"a":[1,{"b":null}],"c":"d"}})", nullptr},
      {R"({"kind":"k","object":[{"x":1},{"y":2}]})", nullptr},
      {R"({"kind":"k","object":7})", nullptr},
      // Repetitions outside the field do not matter to it.
      {R"({"kind":"k","other":{"z":1,"z":2},"object":{"a":1}})", nullptr},
      {R"({"kind":"k","object":{"k":1,"k":2}})", "object: duplicate field \"k\" in object"},
      {R"({"kind":"k","object":{"a":[{"b":{"k":1,"k":2}}]}})",
       "object.a[0].b: duplicate field \"k\" in object"},
      {"{\"kind\":\"k\",\"object\":{\"\\u0001strict_json:repeated\":[\"k\"],\"k\":1}}",
       "object: reserved key \"\\u0001strict_json:repeated\" in object"},
      {"{\"kind\":\"k\",\"object\":[{\"\\u0001strict_json:repeated\":1}]}",
       "object[0]: reserved key \"\\u0001strict_json:repeated\" in object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto envelope = strict_json::parse_as<Envelope>(c.text);
    if (c.error != nullptr) {
      ASSERT_FALSE(envelope);
      EXPECT_EQ(envelope.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(envelope) << envelope.error().message();
    // The plain nlohmann parser serves as the reference: it adds no bookkeeping entry, so a marker
    // left in the field would make the two differ.
    EXPECT_EQ(envelope->object, strict_json::Json::parse(c.text)["object"]);
  }
  // A map keeps every key as data, so it refuses the reserved one too.
  const auto server = strict_json::parse_as<Server>(
      "{\"host\":\"h\",\"labels\":{\"\\u0001strict_json:repeated\":\"x\"}}");
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(),
            "labels: reserved key \"\\u0001strict_json:repeated\" in object");
}

TEST(StrictJson, ParseLimitsAndSyntax) {
  // With the default depth of 64, the 65th opening bracket is refused.
  EXPECT_FALSE(strict_json::parse(std::string(100, '[') + std::string(100, ']')));
  EXPECT_TRUE(strict_json::parse(std::string(10, '[') + std::string(10, ']')));
  // The text is two bytes long, so the size limit of 1 refuses it before parsing starts.
  EXPECT_FALSE(strict_json::parse("{}", {.max_bytes = 1, .max_depth = 4}));
  // Empty text is an error rather than null, a second document after the first is refused, and the
  // byte FF is not valid UTF-8.
  for (const char* bad : {"", "{", "{} {}", "[1,]", "{'a':1}", "nul", "\"\xFF\""})
    EXPECT_FALSE(strict_json::parse(bad)) << bad;
}

}  // namespace
