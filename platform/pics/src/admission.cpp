// The budgets behind upload admission; each keeps its counts under one mutex.
#include "admission.hpp"

#include <algorithm>

namespace pics {

UploadBodies::UploadBodies(std::uint64_t capacity, std::uint64_t per_user,
                           Clock::duration unclaimed_for)
    : capacity_(capacity), per_user_(per_user), unclaimed_for_(unclaimed_for) {}

// Callers hold mutex_. Stopping at the first live entry is enough because reservations are
// appended with the same lifetime. Claimed bodies have left the deque, so they never lapse here.
void UploadBodies::lapse(Clock::time_point now) {
  while (!reserved_.empty() && reserved_.front().lapses <= now) {
    const Reservation gone = std::move(reserved_.front());
    reserved_.pop_front();
    counted_ -= gone.bytes;
    auto user = per_user_counted_.find(gone.user);
    if ((user->second -= gone.bytes) == 0) per_user_counted_.erase(user);
  }
}

bool UploadBodies::reserve(std::string_view user, std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  lapse(now);
  auto found = per_user_counted_.find(user);
  const std::uint64_t users = found == per_user_counted_.end() ? 0 : found->second;
  // Comparing with what is left, not with a sum, keeps a huge `bytes` from wrapping past the
  // check. With capacity 100 and 70 counted, 30 still fits and 31 is refused. The min stops the
  // user's remainder from going below zero.
  if (bytes > capacity_ - counted_ || bytes > per_user_ - std::min(per_user_, users)) return false;
  reserved_.push_back({std::string(user), bytes, now + unclaimed_for_});
  counted_ += bytes;
  per_user_counted_[std::string(user)] += bytes;
  return true;
}

Ticket UploadBodies::claim(std::string_view user, std::uint64_t bytes, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  lapse(now);
  auto found = std::find_if(reserved_.begin(), reserved_.end(), [&](const Reservation& r) {
    return r.bytes == bytes && r.user == user;
  });
  if (found == reserved_.end()) return {};
  // The bytes stay counted: they move from the reservation to the ticket.
  reserved_.erase(found);
  // The ticket owns a copy of the name, since the caller's view may be gone when it is released.
  return Ticket([this, owner = std::string(user), bytes] { release(owner, bytes); });
}

// Takes mutex_ itself, unlike lapse, so it must not be called with the lock held.
void UploadBodies::release(const std::string& user, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  counted_ -= bytes;
  auto found = per_user_counted_.find(user);
  if ((found->second -= bytes) == 0) per_user_counted_.erase(found);
}

std::uint64_t UploadBodies::counted(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  lapse(now);
  return counted_;
}

Decodes::Decodes(std::size_t max_running, std::uint64_t max_bytes)
    : max_running_(max_running), max_bytes_(max_bytes) {}

std::expected<Ticket, Decodes::Refusal> Decodes::try_start(std::uint64_t estimated_bytes) {
  // Tested before the load, so an impossible size is never reported as busy. With a budget of 100,
  // 101 is too_large, while 60 beside a running 50 is busy.
  if (estimated_bytes > max_bytes_) return std::unexpected(Refusal::too_large);
  std::lock_guard lock(mutex_);
  if (running_ >= max_running_ || estimated_bytes > max_bytes_ - bytes_)
    return std::unexpected(Refusal::busy);
  ++running_;
  bytes_ += estimated_bytes;
  // Captures the same estimate that was added, so the budget returns exactly to its earlier level.
  return Ticket([this, estimated_bytes] {
    std::lock_guard release_lock(mutex_);
    --running_;
    bytes_ -= estimated_bytes;
  });
}

}  // namespace pics
