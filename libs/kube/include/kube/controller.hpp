// The reconcile loop every operator shares: informers that feed a work queue of keys, workers
// that hand each key to the reconciler, the requeue policy, and a resync of every key now and
// then.
//
// A reconciler is a function from a key ("namespace/name" of the primary kind) to what the
// queue does next: done (the key's failures are forgotten), requeue after a delay (no failure
// counted), or error (back after the key's exponential backoff). Changes of the primary kind
// enqueue their own key; changes of an owned kind enqueue the key of their owner. A key is
// reconciled by one worker at a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kube/informer.hpp"
#include "kube/object_head.hpp"
#include "kube/work_queue.hpp"

namespace kube {

struct ReconcileResult {
  enum class Kind { done, requeue_after, error };
  Kind kind = Kind::done;
  std::chrono::milliseconds delay{0};  // requeue_after
  std::string message;                 // error: for the log

  static ReconcileResult done() { return {}; }
  static ReconcileResult requeue_after(std::chrono::milliseconds delay) {
    return {Kind::requeue_after, delay, {}};
  }
  static ReconcileResult error(std::string message) {
    return {Kind::error, {}, std::move(message)};
  }
};

using Reconciler = std::function<boost::asio::awaitable<ReconcileResult>(const std::string& key)>;

struct ControllerOptions {
  int workers = 4;
  std::chrono::seconds resync_period{600};
  WorkQueueOptions queue{std::chrono::milliseconds(200), std::chrono::seconds(60)};
};

struct ControllerHooks {
  // Once every needed informer has its first list, before the workers start.
  std::function<void()> on_synced;
  // After each reconcile (a thrown exception counts as an error with its text).
  std::function<void(const std::string& key, const ReconcileResult& result, Clock::duration took)>
      on_result;
};

// The key an owned object's change wakes: the namespace/name of its controller owner reference
// when that owner has `api_version` and `kind`; nullopt otherwise.
std::optional<std::string> controller_owner_key(const ObjectHead& object,
                                                std::string_view api_version,
                                                std::string_view kind);

class Controller {
 public:
  // `executor` must be single-threaded (an io_context run by one thread): the queue, the
  // informers' handlers and the workers all run on it.
  Controller(boost::asio::any_io_executor executor, ControllerOptions options, Reconciler reconcile,
             ControllerHooks hooks = {});
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Handlers for the informer of the primary kind: each change enqueues `key_of(object)`.
  // `base` supplies on_decode_failure and on_error.
  template <class T>
  TypedHandlers<T> primary_handlers(std::function<std::string(const T&)> key_of,
                                    TypedHandlers<T> base = {}) {
    auto enqueue = [this, key_of](const std::shared_ptr<const T>& object) {
      if (object) add(key_of(*object));
    };
    base.on_add = enqueue;
    base.on_update = [enqueue](const auto&, const auto& object) { enqueue(object); };
    base.on_delete = enqueue;
    return base;
  }
  // Handlers for the informer of an owned kind: each change enqueues `owner_of(object)`, if any.
  template <class T>
  TypedHandlers<T> owner_handlers(std::function<std::optional<std::string>(const T&)> owner_of,
                                  TypedHandlers<T> base = {}) {
    auto enqueue = [this, owner_of](const std::shared_ptr<const T>& object) {
      if (!object) return;
      if (auto key = owner_of(*object)) add(*key);
    };
    base.on_add = enqueue;
    base.on_update = [enqueue](const auto& old_object, const auto& object) {
      enqueue(old_object);  // an owner reference taken away wakes the old owner too
      enqueue(object);
    };
    base.on_delete = enqueue;
    return base;
  }

  // An informer run() starts; with `needed`, the workers wait for its first list.
  void watch(InformerBase& informer, bool needed = true);
  // The keys each resync adds (the primary kind's cache keys).
  void resync_keys(std::function<std::vector<std::string>()> keys);

  // Starts the informers, waits for the needed ones to sync, then runs the resync and the
  // workers until stop(); returns once the informers and the workers have ended (a worker
  // finishes the reconcile it is in). The Controller and the informers must outlive it.
  boost::asio::awaitable<void> run();
  void stop();
  // True once every needed informer has its first list.
  bool synced() const { return synced_; }

  void add(const std::string& key);
  std::size_t queue_depth() const;
  const WorkQueue& queue() const { return queue_; }

 private:
  boost::asio::awaitable<void> worker();

  boost::asio::any_io_executor executor_;
  ControllerOptions options_;
  Reconciler reconcile_;
  ControllerHooks hooks_;
  WorkQueue queue_;
  std::vector<std::pair<InformerBase*, bool>> informers_;
  std::function<std::vector<std::string>()> resync_keys_;
  int running_ = 0;  // informers and workers not ended yet
  std::shared_ptr<boost::asio::steady_timer> all_ended_;
  bool synced_ = false;
  bool stopped_ = false;
};

}  // namespace kube
