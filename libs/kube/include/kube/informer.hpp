// The informer: keeps a cache of one resource type (all of a namespace's objects, or every
// namespace's) in step with the API server and tells handlers what changed.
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
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "http/client.hpp"
#include "kube/client.hpp"
#include "kube/object_store.hpp"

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
struct InformerHandlers {
  std::function<void(const Object& object)> on_add;
  std::function<void(const Object& old_object, const Object& new_object)> on_update;
  // `last_known`: the object as deleted, or as last cached when the deletion was learnt from a
  // fresh list.
  std::function<void(const Object& last_known)> on_delete;
  std::function<void(const DecodeFailure& failure)> on_decode_failure;
  // A list or watch failed (it will be retried); for logging.
  std::function<void(const Error& error)> on_error;
};

class Informer {
 public:
  Informer(Client client, ResourceType type, InformerOptions options, InformerHandlers handlers);
  Informer(const Informer&) = delete;
  Informer& operator=(const Informer&) = delete;
  ~Informer();

  // Lists and watches until stop(). The Informer must outlive the returned awaitable; run() is
  // called at most once.
  boost::asio::awaitable<void> run();
  // Ends run() soon: the open watch or list is cancelled. Call it on the executor run() uses.
  void stop();

  // Returns once the first list is in the cache (true) or the informer stopped first (false).
  // Call it on the executor run() uses.
  boost::asio::awaitable<bool> wait_for_sync();
  // True once the first list is in the cache.
  bool has_synced() const { return synced_; }
  // The watched objects; readable from any thread.
  const ObjectStore& cache() const { return store_; }
  // The resourceVersion the next watch starts from (of the last event, bookmark or list).
  const std::string& last_resource_version() const { return last_resource_version_; }
  // How many times the informer listed (the first list included).
  int list_count() const { return list_count_; }

 private:
  enum class Next { watch, relist, stop };

  boost::asio::awaitable<bool> list_and_replace();
  boost::asio::awaitable<Next> watch_once();
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds delay);
  void on_watch_event(WatchEvent event);
  void deliver(const Change& change);
  void report(const Error& error);
  void mark_synced();

  Client client_;
  ResourceType type_;
  InformerOptions options_;
  InformerHandlers handlers_;
  ObjectStore store_;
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

}  // namespace kube
