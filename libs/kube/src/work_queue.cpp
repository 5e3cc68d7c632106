// The work queue: WorkQueueState's bookkeeping, and WorkQueue's timers and waiting workers.
#include "kube/work_queue.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <list>
#include <utility>

namespace kube {

namespace asio = boost::asio;

// Hands keys to worker coroutines so that one key is never held by two workers at once, with
// delays and backoff for retries. WorkQueueState does the bookkeeping and tells by its return
// values when a key became ready; WorkQueue then wakes a waiting worker or sets the delay timer. A
// worker calls get(), handles the key and must call done(), or later adds of that key stay held
// back. Copies of a WorkQueue share one state without a lock, so their use has to be serialized.
std::string object_key(std::string_view namespace_name, std::string_view name) {
  if (namespace_name.empty()) return std::string(name);
  std::string key;
  key.reserve(namespace_name.size() + 1 + name.size());
  key.append(namespace_name).append("/").append(name);
  return key;
}

SplitKey split_object_key(std::string_view key) {
  // The first slash splits the key: "a/b" gives "a" and "b", and a key without one has an empty
  // namespace.
  auto slash = key.find('/');
  if (slash == std::string_view::npos) return {"", std::string(key)};
  return {std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

// ---- Backoff ----

Backoff::Backoff(Clock::duration base, Clock::duration cap) : base_(base), cap_(cap) {}

// Counts a failure and returns the wait for it. With a base of 5 ms and a cap of 1 s, the first
// call gives 5 ms, the second 10 ms, the eighth 640 ms, and the ninth 1 s in place of 1280 ms.
// forget() starts the key over.
Clock::duration Backoff::next_delay(const std::string& key) {
  int failures = ++failures_[key];
  // Doubling stops as soon as the cap is reached, so the shift never overflows.
  Clock::duration delay = base_;
  for (int i = 1; i < failures && delay < cap_; ++i) delay *= 2;
  return std::min(delay, cap_);
}

void Backoff::forget(const std::string& key) { failures_.erase(key); }

int Backoff::failures(const std::string& key) const {
  auto it = failures_.find(key);
  return it == failures_.end() ? 0 : it->second;
}

// ---- WorkQueueState ----

bool WorkQueueState::add(const std::string& key) {
  if (shutting_down_) return false;
  // dirty_ holds the keys that still need work, so a key added twice before a worker takes it is
  // queued once.
  if (!dirty_.insert(key).second) return false;
  if (processing_.contains(key)) return false;  // done() queues it again
  ready_.push_back(key);
  return true;
}

bool WorkQueueState::add_at(const std::string& key, Clock::time_point due, Clock::time_point now) {
  if (shutting_down_) return false;
  // True means that a key became ready now. A key that is only delayed returns false, as there is
  // nothing to wake a worker for.
  if (due <= now) return add(key);
  auto known = delayed_by_key_.find(key);
  if (known != delayed_by_key_.end()) {
    // A key has one delayed entry, and the earliest time wins: due at 10 s, a new request for 4 s
    // moves it, one for 12 s is ignored.
    if (known->second <= due) return false;
    // Several keys can share a due time, so the entry with this key has to be searched for among
    // them.
    auto [first, last] = delayed_.equal_range(known->second);
    for (auto it = first; it != last; ++it) {
      if (it->second == key) {
        delayed_.erase(it);
        break;
      }
    }
    known->second = due;
  } else {
    delayed_by_key_.emplace(key, due);
  }
  delayed_.emplace(due, key);
  return false;
}

std::size_t WorkQueueState::promote_due(Clock::time_point now) {
  std::size_t became_ready = 0;
  while (!delayed_.empty() && delayed_.begin()->first <= now) {
    // The key is moved out before its entry is erased, and both delayed maps drop it together so
    // that they stay in step.
    std::string key = std::move(delayed_.begin()->second);
    delayed_.erase(delayed_.begin());
    delayed_by_key_.erase(key);
    if (add(key)) ++became_ready;
  }
  return became_ready;
}

std::optional<Clock::time_point> WorkQueueState::next_due() const {
  if (delayed_.empty()) return std::nullopt;
  return delayed_.begin()->first;
}

std::optional<std::string> WorkQueueState::take() {
  if (ready_.empty()) return std::nullopt;
  std::string key = std::move(ready_.front());
  ready_.pop_front();
  // Clearing the dirty mark at the start of the work, not at its end, lets an add() during the
  // work leave a new mark for done() to find.
  dirty_.erase(key);
  processing_.insert(key);
  return key;
}

// If the key was added while it was being worked on, it goes back in the queue here: add, take,
// add, done leaves it ready once more. A key that no worker holds is ignored.
bool WorkQueueState::done(const std::string& key) {
  if (processing_.erase(key) == 0) return false;
  if (!dirty_.contains(key)) return false;
  ready_.push_back(key);
  return true;
}

void WorkQueueState::shut_down() {
  // Delayed keys are dropped, but ready ones stay, so workers can still drain them.
  shutting_down_ = true;
  delayed_.clear();
  delayed_by_key_.clear();
}

// ---- WorkQueue ----

using Timer = asio::steady_timer;

struct WorkQueue::Shared {
  Shared(asio::any_io_executor ex, const WorkQueueOptions& options)
      : executor(std::move(ex)),
        backoff(options.backoff_base, options.backoff_cap),
        delay_timer(executor) {}

  // Wakes one waiting worker per key that became ready.
  void wake_workers(std::size_t count) {
    // A woken worker leaves the list at once, before it resumes, so that the next wake reaches a
    // different one.
    while (count-- > 0 && !waiters.empty()) {
      waiters.front()->cancel();
      waiters.pop_front();
    }
  }

  void wake_everyone() {
    for (auto& timer : waiters) timer->cancel();
    waiters.clear();
    for (auto& timer : sleepers) timer->cancel();
    sleepers.clear();
  }

  // Keeps the delay timer set to the earliest delayed key.
  static void arm_delay_timer(const std::shared_ptr<Shared>& self) {
    auto due = self->state.next_due();
    // A timer already set for the same time or earlier is enough, because its handler arms the
    // next one.
    if (!due || (self->timer_armed && self->timer_due <= *due)) return;
    self->timer_armed = true;
    self->timer_due = *due;
    // Setting a new expiry cancels the pending wait, whose handler then returns early with
    // operation_aborted.
    self->delay_timer.expires_at(*due);
    // The handler holds the queue alive until it runs, so a cancelled wait after the last
    // WorkQueue copy is gone still finds its state.
    self->delay_timer.async_wait([self](const boost::system::error_code& error) {
      if (error == asio::error::operation_aborted) return;  // re-armed earlier, or shut down
      self->timer_armed = false;
      self->wake_workers(self->state.promote_due(Clock::now()));
      arm_delay_timer(self);
    });
  }

  // Must stay ahead of delay_timer: members are initialized in declaration order, and the timer is
  // built from this one.
  asio::any_io_executor executor;
  WorkQueueState state;
  Backoff backoff;
  Timer delay_timer;
  bool timer_armed = false;
  Clock::time_point timer_due{};
  std::list<std::shared_ptr<Timer>> waiters;   // workers blocked in get()
  std::list<std::shared_ptr<Timer>> sleepers;  // resync loops between passes
};

WorkQueue::WorkQueue(asio::any_io_executor executor, WorkQueueOptions options)
    : shared_(std::make_shared<Shared>(std::move(executor), options)) {}

void WorkQueue::add(const std::string& key) {
  if (shared_->state.add(key)) shared_->wake_workers(1);
}

void WorkQueue::add_after(const std::string& key, Clock::duration delay) {
  auto now = Clock::now();
  if (shared_->state.add_at(key, now + delay, now)) {
    shared_->wake_workers(1);
    return;
  }
  Shared::arm_delay_timer(shared_);
}

void WorkQueue::add_rate_limited(const std::string& key) {
  // Tested first so that a refused key does not count as a failure.
  if (shared_->state.shutting_down()) return;
  add_after(key, shared_->backoff.next_delay(key));
}

void WorkQueue::forget(const std::string& key) { shared_->backoff.forget(key); }

int WorkQueue::num_requeues(const std::string& key) const { return shared_->backoff.failures(key); }

asio::awaitable<std::optional<std::string>> WorkQueue::get() {
  // The copy keeps the state alive while the coroutine is suspended, even if this WorkQueue object
  // goes away.
  std::shared_ptr<Shared> shared = shared_;
  for (;;) {
    // Taking comes before the shutdown test, so keys that are still ready are handed out before
    // workers get nullopt.
    if (auto key = shared->state.take()) co_return key;
    if (shared->state.shutting_down()) co_return std::nullopt;
    // The timer is set to the far end of the clock and serves as a signal: cancelling it is what
    // wakes the worker. Another worker may have taken the key by then, hence the loop.
    auto timer = std::make_shared<Timer>(shared->executor, Clock::time_point::max());
    shared->waiters.push_back(timer);
    boost::system::error_code woken;  // cancelled means woken; the loop looks again
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, woken));
    shared->waiters.remove(timer);
  }
}

void WorkQueue::done(const std::string& key) {
  if (shared_->state.done(key)) shared_->wake_workers(1);
}

void WorkQueue::shut_down() {
  // The state changes before anyone is woken, so that woken workers and resync loops see the
  // shutdown and do not wait again.
  shared_->state.shut_down();
  shared_->delay_timer.cancel();
  shared_->timer_armed = false;
  shared_->wake_everyone();
}

bool WorkQueue::shutting_down() const { return shared_->state.shutting_down(); }

std::size_t WorkQueue::len() const { return shared_->state.ready_count(); }

const WorkQueueState& WorkQueue::state() const { return shared_->state; }

asio::awaitable<void> resync_every(WorkQueue queue, Clock::duration period,
                                   std::function<std::vector<std::string>()> keys) {
  // The reference stays valid across the waits because the coroutine holds its own copy of the
  // queue.
  auto& shared = *queue.shared_;
  while (!shared.state.shutting_down()) {
    auto timer = std::make_shared<Timer>(shared.executor, period);
    shared.sleepers.push_back(timer);
    boost::system::error_code error;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, error));
    shared.sleepers.remove(timer);
    // The wait also ends when a shutdown cancels it, and then no further pass is wanted. The first
    // pass comes after one full period, not at the start.
    if (shared.state.shutting_down()) break;
    for (const std::string& key : keys()) queue.add(key);
  }
}

}  // namespace kube
