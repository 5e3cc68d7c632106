// One lock per user, so that a user's bouncer creations run one after another in this process
// and the count taken before a creation is still true when it is made.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace portal {

// Thread-safe. Entries live only while someone holds or waits for the user's lock.
class UserLocks {
 public:
  class Held {
   public:
    Held(Held&&) noexcept = default;
    Held& operator=(Held&&) = delete;
    ~Held();

   private:
    friend class UserLocks;
    struct Entry;
    Held(UserLocks* owner, std::string key, std::shared_ptr<Entry> entry);
    UserLocks* owner_;
    std::string key_;
    std::shared_ptr<Entry> entry_;
  };

  // Blocks until the user's lock is free, at most `patience`; nothing when it stayed taken.
  std::optional<Held> acquire(std::string_view user, std::chrono::milliseconds patience);

  // Users with an entry (for tests).
  std::size_t size() const;

 private:
  void release(const std::string& key);

  mutable std::mutex lock_;
  std::map<std::string, std::shared_ptr<Held::Entry>, std::less<>> entries_;  // guarded by lock_
};

}  // namespace portal
