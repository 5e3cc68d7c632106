// The work queue that operators feed from informer events and drain with worker coroutines:
// keys ("namespace/name") are deduplicated while they wait, a key is handed to at most one
// worker at a time, failed keys come back after a per-key exponential backoff, and keys can be
// added after a delay.
//
// The bookkeeping lives in WorkQueueState, which takes the time as an argument and so is tested
// without a clock; WorkQueue puts it on an Asio executor with a steady clock and timers.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kube {

using Clock = std::chrono::steady_clock;

// The key of a namespaced object is "namespace/name"; that of a cluster-scoped one is "name".
std::string object_key(std::string_view namespace_name, std::string_view name);

struct SplitKey {
  std::string namespace_name;  // empty for a cluster-scoped object
  std::string name;
};
SplitKey split_object_key(std::string_view key);

// Per-key exponential backoff: the n-th consecutive failure of a key waits base * 2^(n-1),
// never more than cap. forget() starts the key over (call it when the key succeeds).
class Backoff {
 public:
  Backoff(Clock::duration base, Clock::duration cap);

  // Records one more failure of `key` and returns how long to wait before retrying it.
  Clock::duration next_delay(const std::string& key);
  void forget(const std::string& key);
  // Failures recorded for `key` since it was last forgotten.
  int failures(const std::string& key) const;

 private:
  Clock::duration base_;
  Clock::duration cap_;
  std::unordered_map<std::string, int> failures_;
};

// The queue's state without any I/O. A key is in at most one of three places: ready (waiting
// for a worker, in FIFO order), delayed (waiting for its time), or processing (held by a
// worker). A key added while it is processing is marked dirty and becomes ready again when the
// worker calls done(). Not thread-safe.
class WorkQueueState {
 public:
  // Makes `key` ready unless it already is. Returns true when a worker can now take it (the key
  // was neither ready nor processing). Ignored after shut_down().
  bool add(const std::string& key);
  // Makes `key` ready at `due` (at once when `due` <= `now`). A key already delayed keeps the
  // earlier of its two times. Returns true when the key became ready at once.
  bool add_at(const std::string& key, Clock::time_point due, Clock::time_point now);
  // Moves the delayed keys whose time has come (due <= now) to ready; returns how many can now
  // be taken by workers.
  std::size_t promote_due(Clock::time_point now);
  // When the earliest delayed key becomes due.
  std::optional<Clock::time_point> next_due() const;

  // Takes the oldest ready key and marks it processing.
  std::optional<std::string> take();
  // Ends the processing of `key`. Returns true when the key was added meanwhile and is ready
  // again.
  bool done(const std::string& key);

  // No key is accepted afterwards and the delayed keys are dropped; keys already ready (and those
  // added again while processing, once done) are still handed out, so that take() returns
  // nothing only once they are drained.
  void shut_down();
  bool shutting_down() const { return shutting_down_; }

  std::size_t ready_count() const { return ready_.size(); }
  std::size_t delayed_count() const { return delayed_by_key_.size(); }
  std::size_t processing_count() const { return processing_.size(); }

 private:
  std::deque<std::string> ready_;
  std::unordered_set<std::string> dirty_;  // ready, or added again while processing
  std::unordered_set<std::string> processing_;
  std::multimap<Clock::time_point, std::string> delayed_;
  std::unordered_map<std::string, Clock::time_point> delayed_by_key_;
  bool shutting_down_ = false;
};

struct WorkQueueOptions {
  Clock::duration backoff_base = std::chrono::milliseconds(5);
  Clock::duration backoff_cap = std::chrono::seconds(1000);
};

// WorkQueueState on an executor. Workers loop:
//
//   while (auto key = co_await queue.get()) {
//     auto result = co_await reconcile(*key);
//     if (result) queue.forget(*key); else queue.add_rate_limited(*key);
//     queue.done(*key);
//   }
//
// Every member must be called on the queue's executor, one call at a time (a single-threaded
// io_context, or a strand). Copies share one queue. Timers left when the last copy goes away
// end on their own.
class WorkQueue {
 public:
  explicit WorkQueue(boost::asio::any_io_executor executor, WorkQueueOptions options = {});

  void add(const std::string& key);
  void add_after(const std::string& key, Clock::duration delay);
  // Adds `key` after its backoff delay, counting one more failure for it.
  void add_rate_limited(const std::string& key);
  // Clears the failures counted for `key`.
  void forget(const std::string& key);
  int num_requeues(const std::string& key) const;

  // Waits for a ready key and hands it to the caller, who must call done() with it. Returns
  // nothing once the queue is shut down and no key is ready.
  boost::asio::awaitable<std::optional<std::string>> get();
  void done(const std::string& key);

  // Stops accepting keys and wakes every waiting worker (see WorkQueueState::shut_down).
  void shut_down();
  bool shutting_down() const;

  std::size_t len() const;  // keys ready for a worker
  const WorkQueueState& state() const;

 private:
  friend boost::asio::awaitable<void> resync_every(WorkQueue, Clock::duration,
                                                   std::function<std::vector<std::string>()>);
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Adds every key that `keys` returns to `queue` each `period` (a resync: level-triggered
// operators look at every object now and then even without events), until the queue shuts down.
// The first pass is one period after the start.
boost::asio::awaitable<void> resync_every(WorkQueue queue, Clock::duration period,
                                          std::function<std::vector<std::string>()> keys);

}  // namespace kube
