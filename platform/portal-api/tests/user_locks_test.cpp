// Per-user locks: one holder per user, others wait or give up, and entries go away.
#include "user_locks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace portal {
namespace {

using namespace std::chrono_literals;

TEST(UserLocks, OneHolderPerUserAtATime) {
  UserLocks locks;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto held = locks.acquire("alice", 10s);
      ASSERT_TRUE(held);
      int now = ++inside;
      most = std::max(most.load(), now);
      // Holding for 2ms gives the other threads time to overlap; eight turns need about 16ms, far
      // below the 10s patience.
      std::this_thread::sleep_for(2ms);
      --inside;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  // Each thread's hold ended with its lambda, so no entry may remain after the joins.
  EXPECT_EQ(locks.size(), 0u);
}

TEST(UserLocks, OtherUsersDoNotWaitAndPatienceRunsOut) {
  UserLocks locks;
  auto alice = locks.acquire("alice", 1s);
  ASSERT_TRUE(alice);
  // The temporary hold on bob ends with this statement, so it adds nothing to the final count.
  EXPECT_TRUE(locks.acquire("bob", 0ms));
  // Starts true so that only the timed-out attempt can make it false.
  bool got = true;
  std::thread other([&] { got = locks.acquire("alice", 20ms).has_value(); });
  other.join();
  EXPECT_FALSE(got);
  EXPECT_EQ(locks.size(), 1u);
}

}  // namespace
}  // namespace portal
