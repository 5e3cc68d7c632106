// The informer: keeps a cache of one resource type (all of a namespace's objects, or every
// namespace's) in step with the API server and tells handlers what changed. Each object is
// decoded once per resourceVersion, as it arrives, into the value its cache keeps: a typed record
// (TypedInformer<T> with a decoder), or the JSON object itself (Informer).
//
// It lists (by pages), then watches from the list's resourceVersion with bookmarks, remembering
// the last resourceVersion seen so that a broken stream resumes where it stopped. When the
// server no longer has that version (410 Gone, or an ERROR event with reason Expired) it lists
// again and delivers the difference against the cache as adds, updates and deletes, so handlers
// miss nothing and see nothing twice. An unreachable server or a broken stream is retried after
// a capped exponential backoff with jitter.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "http/client.hpp"
#include "kube/client.hpp"
#include "kube/object_store.hpp"
#include "kube/store.hpp"

namespace kube {

// Capped exponential backoff with jitter for reconnecting: the n-th consecutive failure waits
// a random time in [d/2, d], d = min(cap, base * 2^(n-1)). reset() after a success.
class ReconnectBackoff {
 public:
  ReconnectBackoff(std::chrono::milliseconds base, std::chrono::milliseconds cap,
                   std::uint64_t seed);
  std::chrono::milliseconds next();
  void reset() { failures_ = 0; }
  int failures() const { return failures_; }

 private:
  std::chrono::milliseconds base_;
  std::chrono::milliseconds cap_;
  int failures_ = 0;
  std::mt19937_64 random_;
};

struct InformerOptions {
  std::string namespace_name;  // empty: every namespace (or a cluster-scoped type)
  std::string label_selector;
  std::string field_selector;
  bool metadata_only = false;  // cache PartialObjectMetadata instead of whole objects
  std::int64_t page_size = 500;
  // Each watch asks the server to end it after a random time in [watch_timeout,
  // 2 * watch_timeout), so that many informers do not reconnect together.
  std::chrono::seconds watch_timeout{300};
  std::chrono::milliseconds backoff_base{800};
  std::chrono::milliseconds backoff_cap{30000};
  std::optional<std::uint64_t> random_seed;  // jitter; nullopt: from std::random_device
};

// An object the informer could not take into its cache (it is skipped; the others are not).
struct DecodeFailure {
  std::string where;    // "list item 3", "watch event ADDED"
  std::string message;  // what was wrong
};

// Called on the informer's executor, in the order of the changes; they must not throw, and
// should hand work off (to a WorkQueue) rather than wait.
template <class T>
struct TypedHandlers {
  using Value = std::shared_ptr<const T>;
  std::function<void(const Value& object)> on_add;
  std::function<void(const Value& old_object, const Value& new_object)> on_update;
  // `last_known`: the object as deleted, or as last cached when the deletion was learnt from a
  // fresh list (or its deleted form could not be decoded).
  std::function<void(const Value& last_known)> on_delete;
  std::function<void(const DecodeFailure& failure)> on_decode_failure;
  // A list or watch failed (it will be retried); for logging.
  std::function<void(const Error& error)> on_error;
};
using InformerHandlers = TypedHandlers<nlohmann::json>;

// Turns one object as the server sent it into the value a cache keeps; an error skips the
// object (reported as a DecodeFailure).
template <class T>
using Decoder = std::function<std::expected<T, std::string>(nlohmann::json&& object)>;

// The list-then-watch loop every informer shares; what is kept of each object is the
// subclass's.
class InformerBase {
 public:
  InformerBase(Client client, ResourceType type, InformerOptions options,
               std::function<void(const DecodeFailure&)> on_decode_failure,
               std::function<void(const Error&)> on_error);
  InformerBase(const InformerBase&) = delete;
  InformerBase& operator=(const InformerBase&) = delete;
  virtual ~InformerBase();

  // Lists and watches until stop(). The informer must outlive the returned awaitable; run() is
  // called at most once.
  boost::asio::awaitable<void> run();
  // Ends run() soon: the open watch or list is cancelled. Call it on the executor run() uses.
  void stop();

  // Returns once the first list is in the cache (true) or the informer stopped first (false).
  // Call it on the executor run() uses.
  boost::asio::awaitable<bool> wait_for_sync();
  // True once the first list is in the cache.
  bool has_synced() const { return synced_; }
  // The resourceVersion the next watch starts from (of the last event, bookmark or list).
  const std::string& last_resource_version() const { return last_resource_version_; }
  // How many times the informer listed (the first list included).
  int list_count() const { return list_count_; }
  const ResourceType& type() const { return type_; }

 protected:
  // One item of a list in progress (every page's items come before list_done()).
  virtual void list_item(ObjectIdentity identity, nlohmann::json&& object, std::size_t index) = 0;
  // The list is complete: make the cache hold exactly its items and deliver the difference.
  virtual void list_done() = 0;
  // A list that failed midway: forget its items.
  virtual void list_abandoned() = 0;
  // One ADDED, MODIFIED or DELETED event.
  virtual void watch_event(WatchEvent::Type type, ObjectIdentity identity,
                           nlohmann::json&& object) = 0;
  void decode_failed(DecodeFailure failure) const;

 private:
  enum class Next { watch, relist, stop };

  boost::asio::awaitable<bool> list_and_replace();
  boost::asio::awaitable<Next> watch_once();
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay);
  void on_watch_event(WatchEvent event);
  void report(const Error& error);
  void mark_synced();

  Client client_;
  ResourceType type_;
  InformerOptions options_;
  std::function<void(const DecodeFailure&)> on_decode_failure_;
  std::function<void(const Error&)> on_error_;
  ReconnectBackoff backoff_;
  std::mt19937_64 timeout_random_;
  http::Cancellation cancellation_;
  std::string last_resource_version_;
  bool synced_ = false;
  bool stopped_ = false;
  bool watch_saw_events_ = false;
  int list_count_ = 0;
  std::shared_ptr<boost::asio::steady_timer> sleeper_;
  std::list<std::shared_ptr<boost::asio::steady_timer>> sync_waiters_;
};

// An informer whose cache keeps each object as a T, decoded once per resourceVersion: an object
// listed or sent again at the version the cache holds is not decoded again.
template <class T>
class TypedInformer : public InformerBase {
 public:
  using Value = std::shared_ptr<const T>;

  TypedInformer(Client client, ResourceType type, InformerOptions options,
                TypedHandlers<T> handlers, Decoder<T> decode)
      : InformerBase(std::move(client), std::move(type), std::move(options),
                     handlers.on_decode_failure, handlers.on_error),
        handlers_(std::move(handlers)),
        decode_(std::move(decode)) {}

  // The watched objects; readable from any thread.
  const Store<T>& cache() const { return store_; }

 protected:
  void list_item(ObjectIdentity identity, nlohmann::json&& object, std::size_t index) override {
    if (store_.holds(identity.key, identity.resource_version)) {
      pending_.push_back({std::move(identity.key), std::move(identity.resource_version), nullptr});
      return;
    }
    auto value = decode_(std::move(object));
    if (!value) {
      decode_failed({"list item " + std::to_string(index), value.error()});
      return;
    }
    pending_.push_back({std::move(identity.key), std::move(identity.resource_version),
                        std::make_shared<const T>(std::move(*value))});
  }
  void list_done() override {
    auto changes = store_.replace(std::exchange(pending_, {}));
    for (const auto& change : changes) deliver(change);
  }
  void list_abandoned() override { pending_.clear(); }
  void watch_event(WatchEvent::Type type, ObjectIdentity identity,
                   nlohmann::json&& object) override {
    const bool deleted = type == WatchEvent::Type::deleted;
    if (!deleted && store_.holds(identity.key, identity.resource_version)) return;
    auto value = decode_(std::move(object));
    if (!value) {
      decode_failed({"watch event " + std::string(type_name(type)), value.error()});
      if (!deleted) return;
    }
    Value shared = value ? std::make_shared<const T>(std::move(*value)) : nullptr;
    auto change = deleted
                      ? store_.erase(identity.key, std::move(shared))
                      : store_.upsert(identity.key, identity.resource_version, std::move(shared));
    if (change) deliver(*change);
  }

 private:
  void deliver(const StoreChange<T>& change) const {
    using Kind = typename StoreChange<T>::Kind;
    switch (change.kind) {
      case Kind::added:
        if (handlers_.on_add) handlers_.on_add(change.new_object);
        break;
      case Kind::updated:
        if (handlers_.on_update) handlers_.on_update(change.old_object, change.new_object);
        break;
      case Kind::deleted:
        if (handlers_.on_delete) handlers_.on_delete(change.old_object);
        break;
    }
  }

  TypedHandlers<T> handlers_;
  Decoder<T> decode_;
  Store<T> store_;
  std::vector<typename Store<T>::Item> pending_;
};

// The informer that keeps whole JSON objects (or PartialObjectMetadata with metadata_only).
class Informer : public TypedInformer<nlohmann::json> {
 public:
  Informer(Client client, ResourceType type, InformerOptions options, InformerHandlers handlers)
      : TypedInformer(std::move(client), std::move(type), std::move(options), std::move(handlers),
                      [](nlohmann::json&& object) -> std::expected<nlohmann::json, std::string> {
                        return std::move(object);
                      }) {}
};

}  // namespace kube
