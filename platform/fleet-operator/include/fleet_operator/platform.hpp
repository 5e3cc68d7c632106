// The description of the whole platform (deploy/platform.json): its namespaces, its components
// and what each component may do through the Kubernetes API, rendered into every object an
// installation needs: namespaces, service accounts, RBAC, claims, Deployments, Services.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fleet_operator/lib.hpp"

namespace fleet_operator {

// One RBAC rule. Wildcards ("*") are refused: every rule names its resources and verbs.
struct PolicyRule {
  std::vector<std::string> api_groups;  // "" for the core group
  std::vector<std::string> resources;   // "sojubouncers", "sojubouncers/status"
  std::vector<std::string> verbs;

  friend bool operator==(const PolicyRule&, const PolicyRule&) = default;
};

// Rules granted in one namespace (a Role and a RoleBinding there).
struct NamespaceRules {
  std::string namespace_;  // "namespace"
  std::vector<PolicyRule> rules;

  friend bool operator==(const NamespaceRules&, const NamespaceRules&) = default;
};

// What a component's service account may do: cluster-wide rules (a ClusterRole and its
// binding) and rules in single namespaces.
struct Permissions {
  std::vector<PolicyRule> cluster;
  std::vector<NamespaceRules> namespaces;

  friend bool operator==(const Permissions&, const Permissions&) = default;
};

struct PlatformComponent {
  Component component;
  Permissions permissions;
};

struct Namespace {
  std::string name;
  std::map<std::string, std::string> labels;  // e.g. Pod Security Admission levels
};

struct Platform {
  std::vector<Namespace> namespaces;
  std::vector<PlatformComponent> components;
};

// Reads the description strictly (unknown keys skipped, repeated or missing required keys
// refused by name) and checks it: every component valid, names unique, every namespace
// used declared, no wildcard in any rule, only the API's verbs.
std::expected<Platform, Error> read_platform(std::string_view json_text);

// Every object of the platform, in the order to apply them: namespaces, service accounts,
// cluster roles and bindings, roles and bindings, claims, Deployments, Services.
std::vector<Json> render_platform(const Platform& platform);

// The file name of the index-th rendered object in deploy/manifests: the index keeps kubectl's
// alphabetical order equal to the apply order ("07-deployment-tarnwick-pastebox.json").
std::string manifest_file_name(std::size_t index, const Json& object);

}  // namespace fleet_operator
