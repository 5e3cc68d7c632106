// The pure half of applying a child: whether the live object is in line with the one built,
// and what to write when it is not. The comparison covers only what the operator sets, so
// defaults and metadata the API server or others add never count as differences.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace bouncer {

using Json = nlohmann::json;

// A Kubernetes quantity ("512Mi", "0.5", "250m", "1e3") as a number; nullopt when malformed.
std::optional<long double> parse_quantity(std::string_view text);

// True when every value `desired` sets is present and equal in `live`: objects key by key,
// arrays element by element with equal lengths, and quantities under "requests" and "limits"
// by value ("0.5" equals "500m", as the API server may rewrite them).
bool covers(const Json& live, const Json& desired);

// The digest of a built child (its JSON without the digest annotation).
std::string digest_of(const Json& desired);
// `desired` with its digest annotation set.
Json with_digest(Json desired);
// The digest annotation of a live object; empty when it has none.
std::string live_digest(const Json& live);

// True when the live object's controller owner reference has `owner_uid`.
bool controlled_by(const Json& live, std::string_view owner_uid);

// What one child needs.
struct ApplyPlan {
  enum class Kind {
    none,     // the live object is in line
    create,   // POST body
    replace,  // PUT body (carrying the live resourceVersion)
    foreign,  // an object of that name exists but is not this bouncer's: never touched
  };
  Kind kind = Kind::none;
  Json body;
};

// Plans the write for `desired` (with its digest, see with_digest) against `live` (nullopt when
// it does not exist) owned by `owner_uid`. A replacement keeps labels and annotations others set
// (dropping the operator's own that the build no longer sets), and a Service's addresses.
ApplyPlan plan_apply(const Json& desired, const std::optional<Json>& live,
                     std::string_view owner_uid);

}  // namespace bouncer
