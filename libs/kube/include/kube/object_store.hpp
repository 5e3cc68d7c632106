// The cache of an informer that keeps whole JSON objects (kube/store.hpp), and what every
// informer reads of an object's metadata.
#pragma once

#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "kube/store.hpp"

namespace kube {

// A cached object: the whole object, or only {kind, apiVersion, metadata} for a metadata-only
// informer. Shared and never changed once cached, so readers keep it as long as they like.
using Object = std::shared_ptr<const nlohmann::json>;
using ObjectStore = Store<nlohmann::json>;
using Change = StoreChange<nlohmann::json>;

// What the informer needs of an object's metadata.
struct ObjectIdentity {
  std::string key;               // "namespace/name", or "name" for a cluster-scoped object
  std::string resource_version;  // may be empty when the server sent none
};

// Reads metadata.name (required, a non-empty string), metadata.namespace and
// metadata.resourceVersion (strings when present). The error says which field is wrong.
std::expected<ObjectIdentity, std::string> identify(const nlohmann::json& object);

}  // namespace kube
