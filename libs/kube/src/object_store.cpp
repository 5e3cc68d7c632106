// What every informer reads of an object's metadata.
#include "kube/object_store.hpp"

namespace kube {

using Json = nlohmann::json;

// Reads the cache key and resourceVersion from an object's metadata; the informer reports and
// skips an object for which this returns an error.
std::expected<ObjectIdentity, std::string> identify(const Json& object) {
  if (!object.is_object()) return std::unexpected(std::string("the object is not a JSON object"));
  auto metadata = object.find("metadata");
  if (metadata == object.end() || !metadata->is_object()) {
    return std::unexpected(std::string("the object has no metadata"));
  }
  auto name = metadata->find("name");
  if (name == metadata->end() || !name->is_string() ||
      name->get_ref<const std::string&>().empty()) {
    return std::unexpected(std::string("metadata.name is missing or not a non-empty string"));
  }
  std::string namespace_name;
  if (auto ns = metadata->find("namespace"); ns != metadata->end() && !ns->is_null()) {
    if (!ns->is_string()) return std::unexpected(std::string("metadata.namespace is not a string"));
    namespace_name = ns->get<std::string>();
  }
  ObjectIdentity identity;
  // Stays empty when absent or null, and the informer's watch then keeps the last version it had.
  if (auto rv = metadata->find("resourceVersion"); rv != metadata->end() && !rv->is_null()) {
    if (!rv->is_string()) {
      return std::unexpected(std::string("metadata.resourceVersion is not a string"));
    }
    identity.resource_version = rv->get<std::string>();
  }
  const auto& object_name = name->get_ref<const std::string&>();
  // Namespace "prod" and name "web" give "prod/web". A missing, null or empty namespace gives the
  // name alone, as for cluster-scoped objects.
  identity.key = namespace_name.empty() ? object_name : namespace_name + "/" + object_name;
  return identity;
}

}  // namespace kube
