// libcurl's multi socket interface driven from a coroutine. Each socket that libcurl names is
// awaited through a fresh duplicate of its descriptor: Asio's reactor reports readiness as
// edges, and a descriptor registered anew also reports a socket that is already ready, so no
// wake-up is lost when an edge came before the wait (another thread took it, or libcurl left
// data unread).
#include "transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace http::detail {
namespace {

namespace asio = boost::asio;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = std::chrono::steady_clock;

enum Direction : std::size_t { kRead = 0, kWrite = 1 };

struct Readiness {
  curl_socket_t socket;
  Direction direction;
  std::uint64_t wait_id;
  bool failed;  // the wait ended with an error other than cancellation
};

// What the wait handlers hand to the driving coroutine. Shared with the handlers, because a
// wait cancelled when the transfer ends still runs its handler after the driver is gone.
struct Inbox {
  explicit Inbox(const Strand& strand) : wake(strand, Clock::time_point::max()) {}
  std::vector<Readiness> ready;
  asio::steady_timer wake;  // cancelled to wake the driver; expires at libcurl's timeout
};

class MultiDriver {
 public:
  MultiDriver(Strand strand, CancellationState* cancellation)
      : strand_(std::move(strand)),
        inbox_(std::make_shared<Inbox>(strand_)),
        cancellation_(cancellation),
        multi_(curl_multi_init()) {}
  MultiDriver(const MultiDriver&) = delete;
  MultiDriver& operator=(const MultiDriver&) = delete;

  ~MultiDriver() {
    if (cancellation_ != nullptr && waker_id_ != 0) {
      const std::lock_guard lock(cancellation_->mutex);
      cancellation_->wakers.erase(waker_id_);
    }
    // libcurl calls on_socket while it lets go of its sockets here; watches_ is still alive.
    if (multi_ != nullptr) {
      if (easy_ != nullptr) curl_multi_remove_handle(multi_, easy_);
      curl_multi_cleanup(multi_);
    }
  }

  asio::awaitable<CURLcode> run(CURL* easy) {
    if (multi_ == nullptr) co_return CURLE_OUT_OF_MEMORY;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &MultiDriver::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &MultiDriver::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) co_return CURLE_FAILED_INIT;
    easy_ = easy;
    watch_cancellation();

    std::optional<CURLcode> result;
    while (!(result = finished())) {
      if (cancelled()) {
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      arm_wanted_waits();
      if (inbox_->ready.empty() && !timeout_due()) {
        inbox_->wake.expires_at(timeout_at_.value_or(Clock::time_point::max()));
        boost::system::error_code ignored;  // cancelled means woken: either way, look again
        co_await inbox_->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      for (const Readiness& r : std::exchange(inbox_->ready, {})) {
        auto watch = watches_.find(r.socket);
        // A wait libcurl no longer wants, or one replaced since, is stale.
        if (watch == watches_.end() || watch->second.wait_ids[r.direction] != r.wait_id) continue;
        watch->second.waits[r.direction].reset();  // one-shot: re-armed while still wanted
        watch->second.wait_ids[r.direction] = 0;
        int flags = r.direction == kRead ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
        if (r.failed) flags |= CURL_CSELECT_ERR;
        act(r.socket, flags);
      }
      if (timeout_due()) {
        timeout_at_.reset();
        act(CURL_SOCKET_TIMEOUT, 0);
      }
    }
    curl_multi_remove_handle(multi_, easy);
    easy_ = nullptr;
    co_return *result;
  }

 private:
  struct Watch {
    int wanted = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
    std::array<std::unique_ptr<asio::posix::stream_descriptor>, 2> waits;
    std::array<std::uint64_t, 2> wait_ids{};
  };

  std::optional<CURLcode> finished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg == CURLMSG_DONE) return message->data.result;
    }
    return std::nullopt;
  }

  // Registers a waker that interrupts the wait on the strand once cancel() is called. A
  // cancel() between the check in the loop and the wait cannot be lost: its post runs only
  // once the driver waits.
  void watch_cancellation() {
    if (cancellation_ == nullptr) return;
    const std::lock_guard lock(cancellation_->mutex);
    waker_id_ = cancellation_->next_waker++;
    cancellation_->wakers.emplace(waker_id_, [strand = strand_, inbox = inbox_] {
      asio::post(strand, [inbox] { inbox->wake.cancel(); });
    });
  }

  bool cancelled() const {
    if (cancellation_ == nullptr) return false;
    const std::lock_guard lock(cancellation_->mutex);
    return cancellation_->cancelled;
  }

  bool timeout_due() const { return timeout_at_ && Clock::now() >= *timeout_at_; }

  void act(curl_socket_t socket, int flags) {
    int running = 0;
    curl_multi_socket_action(multi_, socket, flags, &running);
  }

  void arm_wanted_waits() {
    for (auto& [socket, watch] : watches_) {
      if ((watch.wanted & CURL_POLL_IN) != 0 && !watch.waits[kRead]) arm(socket, kRead, watch);
      if ((watch.wanted & CURL_POLL_OUT) != 0 && !watch.waits[kWrite]) arm(socket, kWrite, watch);
    }
  }

  void arm(curl_socket_t socket, Direction direction, Watch& watch) {
    const std::uint64_t id = next_wait_id_++;
    auto wait = std::make_unique<asio::posix::stream_descriptor>(strand_);
    boost::system::error_code error;
    const int copy = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
    if (copy >= 0) {
      wait->assign(copy, error);
      if (error) ::close(copy);
    }
    if (copy < 0 || error) {
      // libcurl learns of it as an error on the socket and fails the transfer.
      inbox_->ready.push_back({socket, direction, id, true});
    } else {
      const auto kind = direction == kRead ? asio::posix::stream_descriptor::wait_read
                                           : asio::posix::stream_descriptor::wait_write;
      wait->async_wait(
          kind, [inbox = inbox_, socket, direction, id](const boost::system::error_code& result) {
            if (result == asio::error::operation_aborted) return;
            inbox->ready.push_back({socket, direction, id, static_cast<bool>(result)});
            inbox->wake.cancel();
          });
    }
    watch.waits[direction] = std::move(wait);
    watch.wait_ids[direction] = id;
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto& self = *static_cast<MultiDriver*>(user);
    try {
      if (what == CURL_POLL_REMOVE) {
        self.watches_.erase(socket);
        return 0;
      }
      Watch& watch = self.watches_[socket];
      watch.wanted = what;
      for (const Direction direction : {kRead, kWrite}) {
        const int flag = direction == kRead ? CURL_POLL_IN : CURL_POLL_OUT;
        if ((what & flag) == 0) {
          watch.waits[direction].reset();
          watch.wait_ids[direction] = 0;
        }
      }
      return 0;
    } catch (...) {
      return -1;  // libcurl fails the transfer
    }
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto& self = *static_cast<MultiDriver*>(user);
    if (timeout_ms < 0)
      self.timeout_at_.reset();
    else
      self.timeout_at_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
  }

  Strand strand_;
  std::shared_ptr<Inbox> inbox_;
  CancellationState* cancellation_ = nullptr;
  std::uint64_t waker_id_ = 0;
  std::map<curl_socket_t, Watch> watches_;
  std::optional<Clock::time_point> timeout_at_;
  std::uint64_t next_wait_id_ = 1;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;  // while added to multi_
};

asio::awaitable<CURLcode> drive(Strand strand, CURL* easy, CancellationState* cancellation) {
  MultiDriver driver(std::move(strand), cancellation);
  co_return co_await driver.run(easy);
}

}  // namespace

asio::awaitable<CURLcode> perform_transfer(CURL* easy, CancellationState* cancellation) {
  const auto executor = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(executor);
  co_return co_await asio::co_spawn(strand, drive(strand, easy, cancellation), asio::use_awaitable);
}

}  // namespace http::detail
