// The one rule set for writing an object only when it differs: what counts as a difference
// between a description and the live object, what the one write then carries, and the loop that
// reads, plans and writes through the Client.
//
// A description sets some fields; only those are compared, so defaults and metadata the API
// server or others add never count. Quantities under "requests", "limits" and "capacity"
// compare by exact value (kube/quantity.hpp): the server may rewrite "0.5" as "500m", and it
// keeps values in nano-units, so an exact comparison in those units never sees a difference the
// server made and never hides one a person made. A digest of the description, kept in an
// annotation, notices a field the description no longer sets although the live object still
// has it. Nothing is ever deleted, and a PersistentVolumeClaim is never shrunk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kube/client.hpp"
#include "kube/error.hpp"
#include "kube/resource.hpp"

namespace kube {

// Who writes, and what is theirs.
struct ApplyRules {
  // The annotation holding digest_of(description); required.
  std::string digest_annotation;
  // Further annotations only this writer sets: a replacement drops them when the description no
  // longer sets them (others' annotations are always kept).
  std::vector<std::string> owned_annotations;
  // Not empty: a live object is this writer's only when its controller owner reference has this
  // uid; any other is foreign and never touched.
  std::string owner_uid;
};

// True when every value `desired` sets is present and equal in `live`: objects key by key,
// arrays element by element with equal lengths, quantities under "requests", "limits" and
// "capacity" by exact value; anywhere else text is text.
bool covers(const nlohmann::json& live, const nlohmann::json& desired);

// SHA-256 (hex) of the description's canonical text (keys sorted), without `annotation`.
std::string digest_of(const nlohmann::json& desired, std::string_view annotation);
// `desired` with its digest in `annotation`.
nlohmann::json with_digest(nlohmann::json desired, std::string_view annotation);
// The text of an object's annotation; empty when it has none.
std::string annotation_of(const nlohmann::json& object, std::string_view annotation);
// True when the object's controller owner reference has `owner_uid`.
bool controlled_by(const nlohmann::json& object, std::string_view owner_uid);

// What one object needs.
struct ApplyPlan {
  enum class Kind {
    none,     // the live object is in line
    create,   // POST body (the description with its digest)
    replace,  // PUT body: the live resourceVersion, others' labels and annotations, a
              // Service's allocated addresses
    patch,    // JSON merge patch body (claims: labels, annotations, the digest, a larger size)
    foreign,  // the live object is not this writer's (ApplyRules::owner_uid): never touched
  };
  Kind kind = Kind::none;
  nlohmann::json body;
};

std::string_view plan_name(ApplyPlan::Kind kind);  // "unchanged", "create", "replace", ...

// Plans the write for the description `desired` (with or without its digest) against `live`
// (nullopt when there is none). A claim whose requested size would shrink, or whose storage
// class or access modes differ, is refused with an error naming it; so is a description
// without metadata.name.
std::expected<ApplyPlan, std::string> plan_apply(const nlohmann::json& desired,
                                                 const std::optional<nlohmann::json>& live,
                                                 const ApplyRules& rules);

// Why an apply did not bring the object in line.
struct ApplyFailure {
  enum class Kind {
    foreign,  // the object is someone else's
    refused,  // the plan or the server refused it (422, 403, a claim rule): retrying will not help
    transient,  // the server could not be reached, or the object kept changing: try again
  };
  Kind kind = Kind::transient;
  std::string message;  // names the object
};

struct ApplyOptions {
  ApplyRules rules;
  // The caller knows the object does not exist (an informer's synced cache): the first attempt
  // creates without reading.
  bool known_absent = false;
  // Plan only: read and plan, write nothing.
  bool dry_run = false;
  // Called with "create", "replace" or "patch" after each write that succeeded.
  std::function<void(std::string_view verb)> on_write;
};

struct Applied {
  ApplyPlan::Kind change = ApplyPlan::Kind::none;  // what was (or, dry, would be) written
  nlohmann::json object;  // the live object once in line: the write's answer, or as read
  int requests = 0;       // API requests made
  int writes = 0;         // of which writes
  bool resized = false;   // a claim's requested size grew
};

// Reads the live object, plans, and writes when the plan says so. A write that meets a
// conflict (someone wrote in between), an existing object on create or a missing one on
// replace is planned again from a fresh read, up to three times.
boost::asio::awaitable<std::expected<Applied, ApplyFailure>> apply_object(const Client& client,
                                                                          ResourceType type,
                                                                          nlohmann::json desired,
                                                                          ApplyOptions options);

}  // namespace kube
