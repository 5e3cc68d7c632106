// Applying rendered objects with libs/kube's rules: the kinds the platform renders, and one
// object after another in the rendered order.
#include "fleet_operator/apply.hpp"

#include <array>
#include <utility>

namespace fleet_operator {
namespace {

// Sends rendered JSON objects to the API server in the order given and stops at the first failure.
// For each one, apply looks up apiVersion and kind in a fixed table, hands the object to
// kube::apply_object and records the outcome. plan_change needs no client: it asks
// kube::plan_apply what to do about a desired object and an optional live one. Both take their
// rules from apply_rules, so a plan made offline follows the rules of a real run.
struct KnownKind {
  std::string_view group;
  std::string_view version;
  std::string_view kind;
  std::string_view plural;
  bool namespaced;
};

// A rendered kind without an entry here stops apply with "unknown kind", so a new kind needs a
// line first. The core group is the empty string.
constexpr std::array kKnownKinds = {
    KnownKind{"", "v1", "Namespace", "namespaces", false},
    KnownKind{"", "v1", "ServiceAccount", "serviceaccounts", true},
    KnownKind{"", "v1", "Service", "services", true},
    KnownKind{"", "v1", "PersistentVolumeClaim", "persistentvolumeclaims", true},
    KnownKind{"", "v1", "ConfigMap", "configmaps", true},
    KnownKind{"apps", "v1", "Deployment", "deployments", true},
    KnownKind{"rbac.authorization.k8s.io", "v1", "Role", "roles", true},
    KnownKind{"rbac.authorization.k8s.io", "v1", "RoleBinding", "rolebindings", true},
    KnownKind{"rbac.authorization.k8s.io", "v1", "ClusterRole", "clusterroles", false},
    KnownKind{"rbac.authorization.k8s.io", "v1", "ClusterRoleBinding", "clusterrolebindings",
              false},
    KnownKind{"apiextensions.k8s.io", "v1", "CustomResourceDefinition", "customresourcedefinitions",
              false},
};

// Names an object for error messages, for example "Deployment tarnwick/pics"; without a namespace
// the slash goes too.
std::string describe(const Json& object) {
  const Json meta = object.is_object() ? object.value("metadata", Json::object()) : Json::object();
  const std::string where = meta.is_object() ? meta.value("namespace", "") : "";
  return object.value("kind", "object") + " " + (where.empty() ? "" : where + "/") +
         (meta.is_object() ? meta.value("name", "") : "");
}

}  // namespace

kube::ApplyRules apply_rules() { return kube::ApplyRules{std::string(kDigestAnnotation), {}, {}}; }

std::optional<kube::ResourceType> resource_type_of(std::string_view api_version,
                                                   std::string_view kind) {
  for (const auto& known : kKnownKinds) {
    // Builds the apiVersion as manifests spell it: "apps" and "v1" give "apps/v1", while the core
    // group gives plain "v1". Another version of a known kind does not match.
    std::string expected_version =
        known.group.empty() ? std::string(known.version)
                            : std::string(known.group) + "/" + std::string(known.version);
    if (known.kind == kind && expected_version == api_version)
      return kube::ResourceType{std::string(known.group), std::string(known.version),
                                std::string(known.plural), std::string(known.kind),
                                known.namespaced};
  }
  return std::nullopt;
}

std::expected<Change, Error> plan_change(const Json& desired, const std::optional<Json>& live) {
  auto plan = kube::plan_apply(desired, live, apply_rules());
  if (!plan) return std::unexpected(Error{plan.error()});
  return std::move(*plan);
}

// The awaitable keeps only a reference to client, which must outlive it. Objects handled before a
// failure are not rolled back, and the caller then gets the error without the list of what was
// done.
boost::asio::awaitable<std::expected<std::vector<Applied>, Error>> apply(const kube::Client& client,
                                                                         std::vector<Json> objects,
                                                                         ApplyMode mode) {
  std::vector<Applied> applied;
  for (Json& desired : objects) {
    if (!desired.is_object())
      co_return std::unexpected(Error{"an object to apply is not a JSON object"});
    auto type = resource_type_of(desired.value("apiVersion", ""), desired.value("kind", ""));
    if (!type)
      co_return std::unexpected(Error{"apply " + describe(desired) + ": unknown kind " +
                                      desired.value("apiVersion", "") + " " +
                                      desired.value("kind", "")});
    const Json meta = desired.value("metadata", Json::object());
    // Filled in before desired is moved into apply_object below. A cluster-wide kind is recorded
    // without a namespace even if its metadata names one.
    Applied record{desired.value("kind", ""), type->namespaced ? meta.value("namespace", "") : "",
                   meta.value("name", "")};
    kube::ApplyOptions options;
    options.rules = apply_rules();
    options.dry_run = mode.dry_run;
    auto done = co_await kube::apply_object(client, *type, std::move(desired), std::move(options));
    if (!done) co_return std::unexpected(Error{"apply " + done.error().message});
    record.change = done->change;
    record.resized = done->resized;
    record.requests = done->requests;
    record.writes = done->writes;
    applied.push_back(std::move(record));
  }
  co_return applied;
}

}  // namespace fleet_operator
