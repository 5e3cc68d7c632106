// The informer's cache and the changes that events and lists make to it.
#include "kube/object_store.hpp"

#include <mutex>
#include <unordered_set>
#include <utility>

namespace kube {

using Json = nlohmann::json;

// Keeps a keyed cache of objects and reports what each update did to it. identify() checks an
// object's metadata and derives its key, "namespace/name" or just "name", with its resource
// version. The store's upsert, erase and replace take such keys, change entries_ and return Change
// values, so the caller can act on them after the lock is released. Readers share mutex_, while
// writers hold it alone.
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
  if (auto rv = metadata->find("resourceVersion"); rv != metadata->end() && !rv->is_null()) {
    if (!rv->is_string()) {
      return std::unexpected(std::string("metadata.resourceVersion is not a string"));
    }
    identity.resource_version = rv->get<std::string>();
  }
  const auto& object_name = name->get_ref<const std::string&>();
  identity.key = namespace_name.empty() ? object_name : namespace_name + "/" + object_name;
  return identity;
}

Object ObjectStore::get(const std::string& key) const {
  std::shared_lock lock(mutex_);
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : it->second.object;
}

std::vector<Object> ObjectStore::list() const {
  std::shared_lock lock(mutex_);
  std::vector<Object> objects;
  objects.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) objects.push_back(entry.object);
  return objects;
}

std::vector<std::string> ObjectStore::keys() const {
  std::shared_lock lock(mutex_);
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) keys.push_back(key);
  return keys;
}

std::size_t ObjectStore::size() const {
  std::shared_lock lock(mutex_);
  return entries_.size();
}

// Returns the change made, or nothing if the cache already had this version.
std::optional<Change> ObjectStore::upsert(const std::string& key,
                                          const std::string& resource_version, Object object) {
  std::unique_lock lock(mutex_);
  // The entry gets a copy of the object handle, so that the same object can still be moved into
  // the Change.
  auto [it, inserted] = entries_.try_emplace(key, Entry{resource_version, object});
  if (inserted) return Change{Change::Kind::added, key, nullptr, std::move(object)};
  // Versions are compared only for equality. An empty one never counts as equal, so an object
  // without a version is always reported as updated if its key is known.
  if (!resource_version.empty() && it->second.resource_version == resource_version) {
    return std::nullopt;
  }
  Object old = std::exchange(it->second.object, object);
  it->second.resource_version = resource_version;
  return Change{Change::Kind::updated, key, std::move(old), std::move(object)};
}

// The deletion carries the object given by the caller, not the cached one. A key that is not
// cached yields nothing, so a repeated delete is reported once.
std::optional<Change> ObjectStore::erase(const std::string& key, Object last) {
  std::unique_lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  entries_.erase(it);
  return Change{Change::Kind::deleted, key, std::move(last), nullptr};
}

// Makes the cache match a full list. With a and b cached, a list of b at the same version and c
// yields "added c", then "deleted a".
std::vector<Change> ObjectStore::replace(std::vector<Item> items) {
  std::vector<Change> changes;
  std::unordered_set<std::string> listed;
  listed.reserve(items.size());
  for (Item& item : items) {
    listed.insert(item.key);
    if (auto change = upsert(item.key, item.resource_version, std::move(item.object))) {
      changes.push_back(std::move(*change));
    }
  }
  // The lock is taken only now because upsert() locks mutex_ itself; holding it during the loop
  // above would deadlock.
  std::unique_lock lock(mutex_);
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (listed.contains(it->first)) {
      ++it;
      continue;
    }
    // The list holds nothing for a vanished object, so the last cached state goes into the change.
    // It must be moved out before the entry is erased.
    changes.push_back(
        Change{Change::Kind::deleted, it->first, std::move(it->second.object), nullptr});
    it = entries_.erase(it);
  }
  return changes;
}

}  // namespace kube
