// Bringing a cluster in line with rendered objects through the platform's Kubernetes client:
// what is missing is created, what differs is brought in line, and nothing is written when
// nothing differs. Nothing is ever deleted, and a PersistentVolumeClaim is never shrunk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet_operator/lib.hpp"
#include "kube/client.hpp"

namespace fleet_operator {

// The annotation holding a digest of the object as it was last rendered, so that a field
// dropped from the description (a probe, a resource limit) is noticed even though the live
// object still has it.
inline constexpr std::string_view kDigestAnnotation = "fleet-operator.tarnwick.io/digest";

// The kinds apply() knows, by apiVersion and kind; std::nullopt for any other.
std::optional<kube::ResourceType> resource_type_of(std::string_view api_version,
                                                   std::string_view kind);

// What one object needs.
struct Change {
  enum class Kind {
    none,     // the live object has every field we own as we want it
    create,   // POST `body`
    replace,  // PUT `body` (the live resourceVersion, metadata of others kept)
    patch,    // JSON merge patch `body` (claims: labels, the digest, a larger size)
  };
  Kind kind = Kind::none;
  Json body;
};

// Decides what to write for `desired` given the `live` object (std::nullopt when it does not
// exist). The comparison covers only the fields `desired` sets, so defaults and metadata the
// server adds never count as differences; resource quantities are compared by value ("0.5"
// equals "500m"). A claim whose requested size would shrink, or whose storage class or access
// modes differ, is an error naming the claim: those are never rewritten.
std::expected<Change, Error> plan_change(const Json& desired, const std::optional<Json>& live);

// True when every value `desired` sets is present and equal in `live` (objects compared key by
// key, arrays element by element with equal lengths, quantities under "requests", "limits"
// and "capacity" by value).
bool covers(const Json& live, const Json& desired);

// The digest kDigestAnnotation holds for `desired` (without that annotation).
std::string digest_of(const Json& desired);

struct Applied {
  std::string kind;
  std::string namespace_;  // empty for cluster-scoped objects
  std::string name;
  Change::Kind change = Change::Kind::none;
  bool resized = false;  // a claim's requested size grew
};

// Applies `objects` in order (namespaces and accounts before what uses them, claims before
// Deployments), reading each live object first. A Deployment is applied whether or not its
// claims are bound yet. A write that meets a conflict (someone else wrote in between) is
// planned again from a fresh read, up to three times. Stops at the first failure, with an
// error naming the object; objects applied before it stay applied.
boost::asio::awaitable<std::expected<std::vector<Applied>, Error>> apply(const kube::Client& client,
                                                                         std::vector<Json> objects);

}  // namespace fleet_operator
