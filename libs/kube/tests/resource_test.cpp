// Pure pieces of the Kubernetes client: the path rule, name checks, error kinds and the
// readers of Status answers and watch lines.
#include "kube/resource.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kube/client.hpp"
#include "kube/error.hpp"

namespace {

using kube::Error;

// A custom type to set beside the built-in ones: its group and version give
// /apis/tarnwick.io/v1alpha1, and its plural, not its kind, is the path segment.
kube::ResourceType bouncers() {
  return {"tarnwick.io", "v1alpha1", "sojubouncers", "SojuBouncer", true};
}

// Each case goes through the one builder that fits it and must give exactly the expected path. The
// core group sits under /api/v1, named groups under /apis/<group>/<version>.
TEST(ResourcePaths, OneRuleForCoreGroupsNamespacesAndSubresources) {
  // An empty ns, name or subresource means that the path has no such segment.
  struct Case {
    kube::ResourceType type;
    std::string ns, name, subresource, path;
  };
  // A namespaced type without a namespace gives the collection across all namespaces. For a
  // Namespace object, team-a is the name and ns stays empty. In the last case, a raw ? or # would
  // start a query or fragment and cut the name short, so they become %3F and %23.
  const std::vector<Case> cases = {
      {kube::resources::config_maps(), "default", "", "", "/api/v1/namespaces/default/configmaps"},
      {kube::resources::config_maps(), "", "", "", "/api/v1/configmaps"},
      {kube::resources::config_maps(), "ns1", "settings", "",
       "/api/v1/namespaces/ns1/configmaps/settings"},
      {kube::resources::namespaces(), "", "team-a", "", "/api/v1/namespaces/team-a"},
      {kube::resources::deployments(), "web", "front", "status",
       "/apis/apps/v1/namespaces/web/deployments/front/status"},
      {kube::resources::leases(), "kube-system", "op.lock", "",
       "/apis/coordination.k8s.io/v1/namespaces/kube-system/leases/op.lock"},
      {bouncers(), "", "", "", "/apis/tarnwick.io/v1alpha1/sojubouncers"},
      {kube::resources::custom_resource_definitions(), "", "sojubouncers.tarnwick.io", "",
       "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/sojubouncers.tarnwick.io"},
      // Names the server accepts but a URL would misread are percent-encoded.
      {kube::resources::config_maps(), "ns1", "system:a b?c#d", "",
       "/api/v1/namespaces/ns1/configmaps/system%3Aa%20b%3Fc%23d"},
  };
  for (const Case& c : cases) {
    // object_path refuses an empty name, as the next test shows, so collections need their own
    // function.
    const auto path = c.name.empty() ? kube::collection_path(c.type, c.ns)
                                     : kube::object_path(c.type, c.ns, c.name, c.subresource);
    ASSERT_TRUE(path.has_value()) << c.path << ": " << path.error().message;
    EXPECT_EQ(*path, c.path);
  }
  // The core group has no name, so its api_version is the bare version, with no leading slash.
  EXPECT_EQ(kube::resources::config_maps().api_version(), "v1");
  EXPECT_EQ(bouncers().api_version(), "tarnwick.io/v1alpha1");
}

// Bad input must come back as an argument error, with no path built from it.
TEST(ResourcePaths, RefusesWhatWouldChangeThePathsMeaning) {
  // says is a piece of the message that tells which check refused the input, so a case can't pass
  // for the wrong reason.
  struct Case {
    kube::ResourceType type;
    std::string ns, name, subresource, says;
  };
  // An empty namespace is fine for a ConfigMap collection but not for a single ConfigMap, and a
  // cluster-scoped type must not be given one. a%2Fb is refused, not encoded, since decoding it
  // would yield the slash refused in a/b. The last case shows that the type's own plural is
  // checked as well.
  const std::vector<Case> cases = {
      {kube::resources::config_maps(), "default", "..", "", "path segment"},
      {kube::resources::config_maps(), "default", ".", "", "path segment"},
      {kube::resources::config_maps(), "default", "a/b", "", "path segment"},
      {kube::resources::config_maps(), "default", "a%2Fb", "", "path segment"},
      {kube::resources::config_maps(), "default", "", "", "path segment"},
      {kube::resources::config_maps(), "Default", "x", "", "DNS label"},
      {kube::resources::config_maps(), "a/../b", "x", "", "DNS label"},
      {kube::resources::config_maps(), "", "x", "", "namespaced"},
      {kube::resources::namespaces(), "default", "x", "", "cluster-scoped"},
      {kube::resources::deployments(), "default", "x", "../scale", "subresource"},
      {{"apps", "v1", "deployments/x", "Deployment", true}, "default", "x", "", "resource type"},
  };
  for (const Case& c : cases) {
    const auto path = kube::object_path(c.type, c.ns, c.name, c.subresource);
    ASSERT_FALSE(path.has_value()) << *path;
    EXPECT_EQ(path.error().kind, Error::Kind::argument);
    EXPECT_NE(path.error().message.find(c.says), std::string::npos) << path.error().message;
  }
}

// The same code can mean different things: 409 is already_exists or conflict depending on the
// reason, and conflict when there is none. Likewise 500 is gone with Expired but plain status with
// InternalError.
TEST(ErrorKinds, FollowTheReasonFirstThenTheCode) {
  struct Case {
    int code;
    std::string reason;
    Error::Kind kind;
  };
  // Codes without a kind of their own, such as 429, end up as status.
  const std::vector<Case> cases = {
      {404, "NotFound", Error::Kind::not_found},
      {409, "AlreadyExists", Error::Kind::already_exists},
      {409, "Conflict", Error::Kind::conflict},
      {409, "", Error::Kind::conflict},
      {410, "Expired", Error::Kind::gone},
      {410, "Gone", Error::Kind::gone},
      {500, "Expired", Error::Kind::gone},  // an ERROR event's Status names it by reason
      {422, "Invalid", Error::Kind::invalid},
      {400, "BadRequest", Error::Kind::invalid},
      {401, "Unauthorized", Error::Kind::unauthorized},
      {403, "Forbidden", Error::Kind::forbidden},
      {504, "Timeout", Error::Kind::timeout},
      {500, "InternalError", Error::Kind::status},
      {429, "TooManyRequests", Error::Kind::status},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kube::kind_for(c.code, c.reason), c.kind) << c.code << " " << c.reason;
}

// Covers a well-formed Status, bodies that must be ignored in favour of the HTTP code, and the
// strict reader beneath.
TEST(StatusAnswers, DecodeIntoTheErrorOrFallBackToTheHttpCode) {
  const auto conflict = kube::error_from_answer(
      "replace configmaps default/x", 409,
      R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":"the object has been modified","reason":"Conflict","details":{"name":"x","kind":"configmaps"},"code":409})");
  EXPECT_EQ(conflict.kind, Error::Kind::conflict);
  EXPECT_EQ(conflict.code, 409);
  EXPECT_EQ(conflict.reason, "Conflict");
  EXPECT_EQ(conflict.status_message, "the object has been modified");
  EXPECT_EQ(conflict.details["name"], "x");
  // message joins the caller's description of the request with the server's text, while
  // status_message holds the server's text alone.
  EXPECT_NE(conflict.message.find("replace configmaps default/x failed"), std::string::npos);
  EXPECT_NE(conflict.message.find("the object has been modified"), std::string::npos);

  // Not a Status (a proxy's HTML page, a Status with a repeated key): the HTTP code decides.
  for (const std::string& body :
       {std::string("<html>bad gateway</html>"),
        std::string(R"({"kind":"Status","reason":"NotFound","reason":"Conflict","code":404})"),
        std::string(R"({"kind":"Pod","reason":"NotFound"})"), std::string()}) {
    // Each body must leave reason empty: nothing is kept from a half-readable Status or from an
    // object of another kind. not_found can then come only from the 404 passed in.
    const auto error = kube::error_from_answer("get pods a/b", 404, body);
    EXPECT_EQ(error.kind, Error::Kind::not_found) << body;
    EXPECT_TRUE(error.reason.empty()) << body;
  }
  // A code given as a string is refused, not converted, and the error names the field.
  const auto bad = kube::parse_status(R"({"kind":"Status","code":"409"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("code"), std::string::npos) << bad.error();
}

// Checks the mapping of each type string, then lines that must be refused with a telling error,
// then the size limit.
TEST(WatchLines, DecodeTheFiveTypesAndRefuseEverythingElse) {
  const auto added = kube::parse_watch_event(
      R"({"type":"ADDED","object":{"kind":"ConfigMap","metadata":{"name":"a","resourceVersion":"7"}}})");
  ASSERT_TRUE(added.has_value()) << added.error();
  EXPECT_EQ(added->type, kube::WatchEvent::Type::added);
  EXPECT_EQ(added->object["metadata"]["resourceVersion"], "7");
  // The object may be empty, so the parser doesn't demand metadata. For ERROR the object is a
  // Status, not a resource.
  for (const auto& [text, type] : std::vector<std::pair<std::string, kube::WatchEvent::Type>>{
           {R"({"type":"MODIFIED","object":{}})", kube::WatchEvent::Type::modified},
           {R"({"type":"DELETED","object":{}})", kube::WatchEvent::Type::deleted},
           {R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"9"}}})",
            kube::WatchEvent::Type::bookmark},
           {R"({"type":"ERROR","object":{"kind":"Status","code":410,"reason":"Expired"}})",
            kube::WatchEvent::Type::error}}) {
    const auto event = kube::parse_watch_event(text);
    ASSERT_TRUE(event.has_value()) << text;
    EXPECT_EQ(event->type, type) << text;
  }
  struct Bad {
    std::string line, says;
  };
  // Repeated keys are refused at the top level and deep inside the object, where a lenient parser
  // might silently keep one of the two values. The 200 open brackets must fail on nesting, not on
  // the missing ends, so the depth limit has to trip before the input runs out.
  const std::vector<Bad> bad = {
      {R"({"type":"ADDED"})", "object"},
      {R"({"object":{}})", "type"},
      {R"({"type":"UPSERTED","object":{}})", "unknown event type"},
      {R"({"type":"ADDED","object":[1]})", "expected object"},
      {R"({"type":"ADDED","type":"DELETED","object":{}})", "twice"},
      {R"({"type":"ADDED","object":{"metadata":{"name":"a","name":"b"}}})", "twice"},
      {R"({"type":"ADDED","object":{}} trailing)", ""},
      {"", ""},
      {std::string(200, '['), "nesting"},
  };
  for (const Bad& b : bad) {
    const auto event = kube::parse_watch_event(b.line);
    ASSERT_FALSE(event.has_value()) << b.line;
    // An empty says is found in any message, so such a case checks only that the line is refused.
    EXPECT_NE(event.error().find(b.says), std::string::npos) << event.error();
  }
  // The line is well formed and only two levels deep, but its 28 characters exceed the limit of 10
  // passed here, so length alone gets it refused.
  EXPECT_FALSE(kube::parse_watch_event(R"({"type":"ADDED","object":{}})", 10).has_value());
}

}  // namespace
