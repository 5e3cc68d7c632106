// The informer's list-then-watch loop, its reconnection backoff and its delivery of changes.
#include "kube/informer.hpp"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>
#include <vector>

namespace kube {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// A base below 1 ms is raised, since doubling zero would never grow, and a cap below the base is
// raised to it. cap_ is computed from base_, so base_ must be declared first in the class.
ReconnectBackoff::ReconnectBackoff(milliseconds base, milliseconds cap, std::uint64_t seed)
    : base_(std::max(base, milliseconds(1))), cap_(std::max(cap, base_)), random_(seed) {}

// Doubles the ceiling with each failure and picks a random delay from its upper half, so clients
// that failed together do not retry together. With a base of 100 ms and a cap of 1000 ms, the
// first delay is 50 to 100 ms, the second 100 to 200, and from the fifth on 500 to 1000.
milliseconds ReconnectBackoff::next() {
  ++failures_;
  milliseconds ceiling = base_;
  // Stopping at the cap also keeps a long run of failures from overflowing the value.
  for (int i = 1; i < failures_ && ceiling < cap_; ++i) ceiling *= 2;
  ceiling = std::min(ceiling, cap_);
  std::uniform_int_distribution<milliseconds::rep> pick(ceiling.count() / 2, ceiling.count());
  return milliseconds(pick(random_));
}

namespace {

// A seed given in the options makes the delays repeatable. Otherwise two 32-bit draws are joined
// into one 64-bit seed.
std::uint64_t seed_of(const InformerOptions& options) {
  if (options.random_seed) return *options.random_seed;
  std::random_device device;
  return (std::uint64_t{device()} << 32) | device();
}

}  // namespace

InformerBase::InformerBase(Client client, ResourceType type, InformerOptions options,
                           std::function<void(const DecodeFailure&)> on_decode_failure,
                           std::function<void(const Error&)> on_error)
    : client_(std::move(client)),
      type_(std::move(type)),
      options_(std::move(options)),
      on_decode_failure_(std::move(on_decode_failure)),
      on_error_(std::move(on_error)),
      backoff_(options_.backoff_base, options_.backoff_cap, seed_of(options_)),
      timeout_random_(seed_of(options_) ^ 0x9e3779b97f4a7c15ull) {}

InformerBase::~InformerBase() = default;

asio::awaitable<void> InformerBase::run() {
  Next next = Next::relist;
  while (!stopped_) {
    if (next == Next::relist) {
      if (!co_await list_and_replace()) {
        co_await sleep(backoff_.next());
        continue;
      }
      backoff_.reset();
    }
    next = co_await watch_once();
  }
  // Wake whoever still waits for a sync that will not come.
  for (auto& waiter : sync_waiters_) waiter->cancel();
  sync_waiters_.clear();
}

void InformerBase::stop() {
  stopped_ = true;
  cancellation_.cancel();
  if (sleeper_) sleeper_->cancel();
  for (auto& waiter : sync_waiters_) waiter->cancel();
  sync_waiters_.clear();
}

asio::awaitable<bool> InformerBase::wait_for_sync() {
  while (!synced_ && !stopped_) {
    auto waiter = std::make_shared<asio::steady_timer>(
        co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    sync_waiters_.push_back(waiter);
    boost::system::error_code woken;
    co_await waiter->async_wait(asio::redirect_error(asio::use_awaitable, woken));
    sync_waiters_.remove(waiter);
  }
  co_return synced_;
}

void InformerBase::mark_synced() {
  if (synced_) return;
  synced_ = true;
  for (auto& waiter : sync_waiters_) waiter->cancel();
  sync_waiters_.clear();
}

// Lists every page and makes the cache hold exactly what was listed, delivering the difference.
// Items are taken one by one as each page comes (so only one page is ever held as JSON): an item
// without usable metadata is reported and skipped.
asio::awaitable<bool> InformerBase::list_and_replace() {
  std::string resource_version;
  ListOptions page_options;
  page_options.label_selector = options_.label_selector;
  page_options.field_selector = options_.field_selector;
  if (options_.page_size > 0) page_options.limit = options_.page_size;
  std::size_t index = 0;
  do {
    // (No co_await inside ?: here: g++ 12 miscompiles that.)
    std::expected<ObjectList, Error> page;
    if (options_.metadata_only) {
      page = co_await client_.list_metadata(type_, options_.namespace_name, page_options);
    } else {
      page = co_await client_.list(type_, options_.namespace_name, page_options);
    }
    if (stopped_ || !page) {
      list_abandoned();
      if (!stopped_) report(page.error());
      co_return false;
    }
    for (Json& item : page->items) {
      auto identity = identify(item);
      if (!identity) {
        decode_failed({"list item " + std::to_string(index), identity.error()});
      } else {
        list_item(std::move(*identity), std::move(item), index);
      }
      item = Json();
      ++index;
    }
    // The first page's version is the snapshot's; every later page belongs to it.
    if (resource_version.empty()) resource_version = page->resource_version;
    page_options.continue_token = std::move(page->continue_token);
  } while (!page_options.continue_token.empty());

  ++list_count_;
  list_done();
  last_resource_version_ = std::move(resource_version);
  mark_synced();
  co_return true;
}

// One watch from the last resourceVersion, and what to do when it ends.
asio::awaitable<InformerBase::Next> InformerBase::watch_once() {
  std::uniform_int_distribution<std::int64_t> spread(
      0, std::max<std::int64_t>(options_.watch_timeout.count() - 1, 0));
  WatchOptions watch_options{
      .resource_version = last_resource_version_,
      .label_selector = options_.label_selector,
      .field_selector = options_.field_selector,
      .allow_bookmarks = true,
      .metadata_only = options_.metadata_only,
      .timeout = options_.watch_timeout + std::chrono::seconds(spread(timeout_random_)),
  };
  watch_saw_events_ = false;
  WatchHandler handler = [this](WatchEvent event) {
    on_watch_event(std::move(event));
    return !stopped_;
  };
  auto ended = co_await client_.watch(type_, options_.namespace_name, std::move(watch_options),
                                      std::move(handler), cancellation_);
  if (stopped_) co_return Next::stop;
  if (watch_saw_events_) backoff_.reset();

  if (!ended) {
    report(ended.error());
    if (ended.error().kind == Error::Kind::gone) co_return Next::relist;
    co_await sleep(backoff_.next());
    // A connection that failed or timed out lost nothing: resume. Anything else (a bad event
    // line, a refusal) may have lost an event: list again.
    bool resumable =
        ended.error().kind == Error::Kind::transport || ended.error().kind == Error::Kind::timeout;
    co_return resumable ? Next::watch : Next::relist;
  }
  switch (ended->reason) {
    case WatchEnd::Reason::stopped:
      co_return Next::stop;
    case WatchEnd::Reason::expired:
      co_return Next::relist;
    case WatchEnd::Reason::error:
      if (ended->error) report(*ended->error);
      co_await sleep(backoff_.next());
      co_return Next::relist;
    case WatchEnd::Reason::closed:
    case WatchEnd::Reason::deadline:
      // A stream that ended without a single event may be a server that closes at once:
      // do not hammer it.
      if (!watch_saw_events_) co_await sleep(backoff_.next());
      co_return Next::watch;
  }
  co_return Next::watch;
}

void InformerBase::on_watch_event(WatchEvent event) {
  using Type = WatchEvent::Type;
  if (event.type == Type::error) return;  // the client ends the watch and says why
  watch_saw_events_ = true;
  if (event.type == Type::bookmark) {
    auto metadata = event.object.find("metadata");
    if (metadata != event.object.end() && metadata->is_object()) {
      auto rv = metadata->find("resourceVersion");
      if (rv != metadata->end() && rv->is_string() && !rv->get_ref<const std::string&>().empty()) {
        last_resource_version_ = rv->get<std::string>();
      }
    }
    return;
  }
  auto identity = identify(event.object);
  if (!identity) {
    decode_failed({"watch event " + std::string(type_name(event.type)), identity.error()});
    return;
  }
  if (!identity->resource_version.empty()) last_resource_version_ = identity->resource_version;
  watch_event(event.type, std::move(*identity), std::move(event.object));
}

void InformerBase::decode_failed(DecodeFailure failure) const {
  if (on_decode_failure_) on_decode_failure_(failure);
}

void InformerBase::report(const Error& error) {
  if (on_error_) on_error_(error);
}

asio::awaitable<void> InformerBase::sleep(milliseconds delay) {
  if (stopped_) co_return;
  sleeper_ = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor, delay);
  auto timer = sleeper_;
  boost::system::error_code ignored;  // cancelled by stop()
  co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  if (sleeper_ == timer) sleeper_.reset();
}

}  // namespace kube
