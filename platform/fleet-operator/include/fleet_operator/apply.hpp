// Bringing a cluster in line with rendered objects through the platform's Kubernetes client,
// by libs/kube's apply rules (kube/apply.hpp): what is missing is created, what differs is
// brought in line, and nothing is written when nothing differs. Nothing is ever deleted, and a
// PersistentVolumeClaim is never shrunk.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet_operator/lib.hpp"
#include "kube/apply.hpp"
#include "kube/client.hpp"

namespace fleet_operator {

// The annotation holding a digest of the object as it was last rendered, so that a field
// dropped from the description (a probe, a resource limit) is noticed even though the live
// object still has it.
inline constexpr std::string_view kDigestAnnotation = "fleet-operator.tarnwick.io/digest";

// fleet-operator's rules: its digest annotation, no owner (the installer owns what it names).
kube::ApplyRules apply_rules();

// The kinds apply() knows, by apiVersion and kind; std::nullopt for any other.
std::optional<kube::ResourceType> resource_type_of(std::string_view api_version,
                                                   std::string_view kind);

using Change = kube::ApplyPlan;

// What to write for `desired` given the `live` object (std::nullopt when it does not exist),
// by apply_rules(); a refused claim is an error naming it.
std::expected<Change, Error> plan_change(const Json& desired, const std::optional<Json>& live);

struct Applied {
  std::string kind;
  std::string namespace_;  // empty for cluster-scoped objects
  std::string name;
  Change::Kind change = Change::Kind::none;  // written, or with dry_run what would be
  bool resized = false;                      // a claim's requested size grew
  int requests = 0;                          // API requests made for this object
  int writes = 0;                            // of which writes
};

struct ApplyMode {
  bool dry_run = false;  // read and plan only
};

// Applies `objects` in order (namespaces and accounts before what uses them, claims before
// Deployments), reading each live object first. A Deployment is applied whether or not its
// claims are bound yet. A write that meets a conflict (someone else wrote in between) is
// planned again from a fresh read, up to three times. Stops at the first failure, with an
// error naming the object; objects applied before it stay applied.
boost::asio::awaitable<std::expected<std::vector<Applied>, Error>> apply(const kube::Client& client,
                                                                         std::vector<Json> objects,
                                                                         ApplyMode mode = {});

}  // namespace fleet_operator
