// The reconcile loop: informers, the queue, the workers and their requeue policy.
#include "kube/controller.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

namespace kube {

namespace asio = boost::asio;

// Runs reconciliation by key: add() puts keys on one queue, and worker coroutines take them off
// and pass them to the reconciler. run() starts the registered informers, waits for the ones
// marked as needed to sync, and only then starts the workers, so watch() and resync_keys() must be
// called before it. Informers and workers are counted in running_, and run() returns when that
// count falls to zero. stop() brings this about by shutting down the queue and stopping the
// informers.
std::optional<std::string> controller_owner_key(const ObjectHead& object,
                                                std::string_view api_version,
                                                std::string_view kind) {
  const auto owner = object.controller();
  if (!owner || owner->kind != kind || owner->api_version != api_version || owner->name.empty())
    return std::nullopt;
  return object_key(object.namespace_name(), owner->name);
}

Controller::Controller(asio::any_io_executor executor, ControllerOptions options,
                       Reconciler reconcile, ControllerHooks hooks)
    : executor_(executor),
      options_(std::move(options)),
      reconcile_(std::move(reconcile)),
      hooks_(std::move(hooks)),
      queue_(executor, options_.queue) {}

// Keeps a pointer only, so the informer must stay alive for as long as run() or stop() may use it.
void Controller::watch(InformerBase& informer, bool needed) {
  informers_.emplace_back(&informer, needed);
}

void Controller::resync_keys(std::function<std::vector<std::string>()> keys) {
  resync_keys_ = std::move(keys);
}

void Controller::add(const std::string& key) { queue_.add(key); }

std::size_t Controller::queue_depth() const { return queue_.len(); }

asio::awaitable<void> Controller::run() {
  // This timer never expires in practice. Cancelling it is the signal that the last counted
  // coroutine has ended.
  all_ended_ = std::make_shared<asio::steady_timer>(executor_, Clock::time_point::max());
  auto ended = [this, timer = all_ended_](std::exception_ptr) {
    if (--running_ == 0) timer->cancel();
  };
  for (auto& [informer, needed] : informers_) {
    ++running_;
    asio::co_spawn(executor_, informer->run(), ended);
  }
  bool all_synced = true;
  // A needed informer that is stopped before it synced yields false, and then no worker is
  // started.
  for (auto& [informer, needed] : informers_)
    if (needed && !co_await informer->wait_for_sync()) {
      all_synced = false;
      break;
    }
  if (all_synced && !stopped_) {
    synced_ = true;
    if (hooks_.on_synced) hooks_.on_synced();
    if (resync_keys_)
      asio::co_spawn(executor_, resync_every(queue_, options_.resync_period, resync_keys_),
                     asio::detached);
    for (int i = 0; i < std::max(1, options_.workers); ++i) {
      ++running_;
      asio::co_spawn(executor_, worker(), ended);
    }
  }
  // Cancelling wakes only a wait that is already pending, so the count is tested before each wait.
  while (running_ > 0) {
    boost::system::error_code woken;
    co_await all_ended_->async_wait(asio::redirect_error(asio::use_awaitable, woken));
  }
}

void Controller::stop() {
  if (stopped_) return;
  stopped_ = true;
  queue_.shut_down();
  for (auto& [informer, needed] : informers_) informer->stop();
}

asio::awaitable<void> Controller::worker() {
  while (auto key = co_await queue_.get()) {
    const auto started = Clock::now();
    ReconcileResult result;
    try {
      result = co_await reconcile_(*key);
    } catch (const std::exception& e) {
      result = ReconcileResult::error(e.what());
    }
    switch (result.kind) {
      case ReconcileResult::Kind::done:
        queue_.forget(*key);
        break;
      case ReconcileResult::Kind::requeue_after:
        queue_.forget(*key);
        queue_.add_after(*key, result.delay);
        break;
      case ReconcileResult::Kind::error:
        queue_.add_rate_limited(*key);
        break;
    }
    if (hooks_.on_result) hooks_.on_result(*key, result, Clock::now() - started);
    // Comes after the requeue and the hook, whichever case was taken.
    queue_.done(*key);
  }
}

}  // namespace kube
