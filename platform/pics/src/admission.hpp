// What the service lets in at once, so that its memory stays bounded whatever arrives: the
// bytes of upload bodies held (announced by their Content-Length before they are read) and the
// decodes running with their estimated memory (decode_memory.hpp). Past either, work is
// refused at once, never queued. Pure bookkeeping with time passed in; thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace pics {

// A share of a budget, given back when destroyed (or reset). Move-only; must not outlive the
// budget that gave it.
class Ticket {
 public:
  Ticket() = default;
  explicit Ticket(std::function<void()> release) : release_(std::move(release)) {}
  Ticket(Ticket&& other) noexcept : release_(std::exchange(other.release_, nullptr)) {}
  Ticket& operator=(Ticket&& other) noexcept {
    if (this != &other) {
      reset();
      release_ = std::exchange(other.release_, nullptr);
    }
    return *this;
  }
  Ticket(const Ticket&) = delete;
  Ticket& operator=(const Ticket&) = delete;
  ~Ticket() { reset(); }

  explicit operator bool() const { return static_cast<bool>(release_); }
  void reset() {
    if (auto release = std::exchange(release_, nullptr)) release();
  }

 private:
  std::function<void()> release_;
};

// Bytes of upload bodies held at once, in all and per user. A request's head reserves its
// body's length before the body is read (the server's body gate); its handler then claims the
// reservation as a ticket that it keeps to its end. A reservation never claimed (the body
// stopped arriving, the connection closed) lapses after `unclaimed_for`, which must outlast
// the server's time limit for reading a body. Claims take a user's oldest reservation of the
// same length, so what is counted never falls below the bodies really held.
class UploadBodies {
 public:
  using Clock = std::chrono::steady_clock;

  UploadBodies(std::uint64_t capacity, std::uint64_t per_user, Clock::duration unclaimed_for);

  // Reserves `bytes` for `user`'s body about to be read; false when it would pass the total
  // or the user's share.
  bool reserve(std::string_view user, std::uint64_t bytes, Clock::time_point now);

  // The ticket of a body that arrived; an empty ticket when no reservation is left for it.
  Ticket claim(std::string_view user, std::uint64_t bytes, Clock::time_point now);

  // Bytes counted now (reserved and claimed).
  std::uint64_t counted(Clock::time_point now);

 private:
  struct Reservation {
    std::string user;
    std::uint64_t bytes;
    Clock::time_point lapses;
  };
  void lapse(Clock::time_point now);  // needs mutex_
  void release(const std::string& user, std::uint64_t bytes);

  const std::uint64_t capacity_;
  const std::uint64_t per_user_;
  const Clock::duration unclaimed_for_;
  std::mutex mutex_;
  std::deque<Reservation> reserved_;  // oldest first, so also by lapse time
  std::map<std::string, std::uint64_t, std::less<>> per_user_counted_;
  std::uint64_t counted_ = 0;
};

// Decodes running at once and the memory they are estimated to need.
class Decodes {
 public:
  enum class Refusal {
    too_large,  // needs more than the whole memory budget: never admitted
    busy,       // does not fit beside the decodes running now: try again later
  };

  Decodes(std::size_t max_running, std::uint64_t max_bytes);

  std::expected<Ticket, Refusal> try_start(std::uint64_t estimated_bytes);

  std::uint64_t max_bytes() const { return max_bytes_; }

 private:
  const std::size_t max_running_;
  const std::uint64_t max_bytes_;
  std::mutex mutex_;
  std::size_t running_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace pics
