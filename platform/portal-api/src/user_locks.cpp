// Per-user locks kept in a map that shrinks when they are released.
#include "user_locks.hpp"

namespace portal {

// Gives each user a timed mutex in a shared map. acquire raises the entry's user count under lock_
// before it waits, and release lowers it and erases the entry at zero, so an entry stays in the
// map while anyone holds or awaits it. Held keeps a plain pointer to its UserLocks, which must
// therefore outlive it.
struct UserLocks::Held::Entry {
  std::timed_mutex mutex;
  std::size_t users = 0;  // holders and waiters; guarded by UserLocks::lock_
};

UserLocks::Held::Held(UserLocks* owner, std::string key, std::shared_ptr<Entry> entry)
    : owner_(owner), key_(std::move(key)), entry_(std::move(entry)) {}

UserLocks::Held::~Held() {
  if (!entry_) return;  // moved from
  entry_->mutex.unlock();
  owner_->release(key_);
}

std::optional<UserLocks::Held> UserLocks::acquire(std::string_view user,
                                                  std::chrono::milliseconds patience) {
  std::shared_ptr<Held::Entry> entry;
  {
    std::lock_guard guard(lock_);
    auto found = entries_.find(user);
    if (found == entries_.end())
      found = entries_.emplace(std::string(user), std::make_shared<Held::Entry>()).first;
    entry = found->second;
    ++entry->users;
  }
  // Waits with lock_ already dropped, so other users are not held up. A timeout must still give
  // back the count taken above.
  if (!entry->mutex.try_lock_for(patience)) {
    release(std::string(user));
    return std::nullopt;
  }
  return Held(this, std::string(user), std::move(entry));
}

void UserLocks::release(const std::string& key) {
  std::lock_guard guard(lock_);
  auto found = entries_.find(key);
  if (found != entries_.end() && --found->second->users == 0) entries_.erase(found);
}

std::size_t UserLocks::size() const {
  std::lock_guard guard(lock_);
  return entries_.size();
}

}  // namespace portal
