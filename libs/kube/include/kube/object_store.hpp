// The informer's cache: the watched objects by key ("namespace/name"), and how each watch event
// or fresh list changes it, as the changes that handlers are told about.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kube {

// A cached object: the whole object, or only {kind, apiVersion, metadata} for a metadata-only
// informer. Shared and never changed once cached, so readers keep it as long as they like.
using Object = std::shared_ptr<const nlohmann::json>;

// What the informer needs of an object's metadata.
struct ObjectIdentity {
  std::string key;               // "namespace/name", or "name" for a cluster-scoped object
  std::string resource_version;  // may be empty when the server sent none
};

// Reads metadata.name (required, a non-empty string), metadata.namespace and
// metadata.resourceVersion (strings when present). The error says which field is wrong.
std::expected<ObjectIdentity, std::string> identify(const nlohmann::json& object);

// One change of the cache, as handlers see it.
struct Change {
  enum class Kind { added, updated, deleted };
  Kind kind;
  std::string key;
  Object old_object;  // updated: the cached object before; deleted: the last one cached
  Object new_object;  // added, updated: the object now cached
};

// The objects by key. Readers (get, list, keys, size) may run on any thread at the same time as
// the informer changes it.
class ObjectStore {
 public:
  Object get(const std::string& key) const;
  std::vector<Object> list() const;
  std::vector<std::string> keys() const;
  std::size_t size() const;

  // Stores `object` under `key`. Nothing changes (nullopt) when the cached object has the same
  // non-empty resourceVersion: the server sent what the cache already holds.
  std::optional<Change> upsert(const std::string& key, const std::string& resource_version,
                               Object object);
  // Removes `key`; `last` is the object the server sent with its deletion. Nothing changes when
  // the key is not cached.
  std::optional<Change> erase(const std::string& key, Object last);

  struct Item {
    std::string key;
    std::string resource_version;
    Object object;
  };
  // Makes the cache hold exactly `items` (a fresh list) and returns the changes against what it
  // held: adds, updates (resourceVersion differs) and deletes (keys no longer listed), the
  // deletes last.
  std::vector<Change> replace(std::vector<Item> items);

 private:
  struct Entry {
    std::string resource_version;
    Object object;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kube
