// Resource types and the one rule for their paths: the core group under /api/VERSION, every
// other group under /apis/GROUP/VERSION; then namespaces/NS for namespaced resources, the
// plural, the object's name and a subresource.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "kube/error.hpp"

namespace kube {

struct ResourceType {
  std::string group;    // "" for the core group
  std::string version;  // "v1", "v1alpha1", ...
  std::string plural;   // "configmaps", "sojubouncers"
  std::string kind;     // "ConfigMap", "SojuBouncer"
  bool namespaced = true;

  // "v1" for the core group, "GROUP/VERSION" otherwise: an object's apiVersion.
  std::string api_version() const;
};

// Common built-in types.
namespace resources {
ResourceType namespaces();
ResourceType config_maps();
ResourceType secrets();
ResourceType services();
ResourceType pods();
ResourceType persistent_volume_claims();
ResourceType core_events();  // v1 Event
ResourceType deployments();
ResourceType leases();  // coordination.k8s.io/v1
ResourceType events();  // events.k8s.io/v1
ResourceType custom_resource_definitions();
}  // namespace resources

// The path of the collection: /api/v1/namespaces/NS/configmaps. For a namespaced type an empty
// `ns` means all namespaces (lists and watches only); for a cluster-scoped type `ns` must be
// empty. Refuses (Error::Kind::argument) names that could change the path's meaning.
std::expected<std::string, Error> collection_path(const ResourceType& type, std::string_view ns);

// The path of one object, or of its subresource ("status"):
// /apis/apps/v1/namespaces/NS/deployments/NAME[/status]. Namespaced types need a namespace.
std::expected<std::string, Error> object_path(const ResourceType& type, std::string_view ns,
                                              std::string_view name,
                                              std::string_view subresource = {});

// True for a name that can be a path segment, by the API server's own rule: not empty, not "."
// or "..", no '/', '%' or control bytes. (Each resource is stricter; the server says so
// with 422 Invalid.)
bool is_valid_name(std::string_view name);
// A namespace: a DNS label (at most 63 lower-case letters, digits and '-', starting and ending
// with a letter or digit).
bool is_valid_namespace(std::string_view ns);

}  // namespace kube
