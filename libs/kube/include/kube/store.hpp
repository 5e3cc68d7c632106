// An informer's cache of one kind: the watched objects by key ("namespace/name"), each kept as
// the value its informer decoded it into (a typed record, a compact metadata record, or the JSON
// object itself), and how each watch event or fresh list changes it, as the changes that
// handlers are told about.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kube {

// One change of a Store<T>, as handlers see it.
template <class T>
struct StoreChange {
  enum class Kind { added, updated, deleted };
  Kind kind;
  std::string key;
  std::shared_ptr<const T> old_object;  // updated: the value before; deleted: the last one
  std::shared_ptr<const T> new_object;  // added, updated: the value now cached
};

// The values by key, each with the resourceVersion it was decoded from. Values are shared and
// never changed once stored, so readers keep them as long as they like. Readers (get, list,
// keys, size, resource_version) may run on any thread at the same time as the informer changes
// it.
template <class T>
class Store {
 public:
  using Value = std::shared_ptr<const T>;
  using Change = StoreChange<T>;

  Value get(const std::string& key) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : it->second.value;
  }
  // The resourceVersion of the cached value; nullopt when the key is not cached.
  std::optional<std::string> resource_version(const std::string& key) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second.resource_version;
  }
  // True when `key` is cached at the non-empty `resource_version`: the server sent what the
  // cache holds, and decoding it again would give the same value.
  bool holds(const std::string& key, const std::string& resource_version) const {
    if (resource_version.empty()) return false;
    std::shared_lock lock(mutex_);
    auto it = entries_.find(key);
    return it != entries_.end() && it->second.resource_version == resource_version;
  }
  std::vector<Value> list() const {
    std::shared_lock lock(mutex_);
    std::vector<Value> values;
    values.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) values.push_back(entry.value);
    return values;
  }
  std::vector<std::string> keys() const {
    std::shared_lock lock(mutex_);
    std::vector<std::string> keys;
    keys.reserve(entries_.size());
    for (const auto& [key, entry] : entries_) keys.push_back(key);
    return keys;
  }
  std::size_t size() const {
    std::shared_lock lock(mutex_);
    return entries_.size();
  }

  // Stores `value` under `key`. Nothing changes (nullopt) when the cached value has the same
  // non-empty resourceVersion.
  std::optional<Change> upsert(const std::string& key, const std::string& resource_version,
                               Value value) {
    std::unique_lock lock(mutex_);
    auto [it, inserted] = entries_.try_emplace(key, Entry{resource_version, value});
    if (inserted) return Change{Change::Kind::added, key, nullptr, std::move(value)};
    if (!resource_version.empty() && it->second.resource_version == resource_version)
      return std::nullopt;
    Value old = std::exchange(it->second.value, value);
    it->second.resource_version = resource_version;
    return Change{Change::Kind::updated, key, std::move(old), std::move(value)};
  }
  // Removes `key`; `last` is the value of the object the server sent with its deletion (null:
  // the cached one stands for it). Nothing changes when the key is not cached.
  std::optional<Change> erase(const std::string& key, Value last) {
    std::unique_lock lock(mutex_);
    auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    if (!last) last = std::move(it->second.value);
    entries_.erase(it);
    return Change{Change::Kind::deleted, key, std::move(last), nullptr};
  }

  struct Item {
    std::string key;
    std::string resource_version;
    Value value;  // null: the cached value at this resourceVersion stays
  };
  // Makes the store hold exactly `items` (a fresh list) and returns the changes against what it
  // held: adds, updates (resourceVersion differs) and deletes (keys no longer listed), the
  // deletes last.
  std::vector<Change> replace(std::vector<Item> items) {
    std::vector<Change> changes;
    std::unordered_set<std::string> listed;
    listed.reserve(items.size());
    for (Item& item : items) {
      listed.insert(item.key);
      if (!item.value) continue;
      if (auto change = upsert(item.key, item.resource_version, std::move(item.value)))
        changes.push_back(std::move(*change));
    }
    std::unique_lock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (listed.contains(it->first)) {
        ++it;
        continue;
      }
      changes.push_back(
          Change{Change::Kind::deleted, it->first, std::move(it->second.value), nullptr});
      it = entries_.erase(it);
    }
    return changes;
  }

 private:
  struct Entry {
    std::string resource_version;
    Value value;
  };
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace kube
