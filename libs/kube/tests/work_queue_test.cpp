// The work queue: dedupe, one worker per key, delays, backoff and shutdown; the bookkeeping with
// explicit times, the Asio queue with workers on one io_context.
#include "kube/work_queue.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace kube {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Takes keys until none is ready, without calling done(). The keys it returns therefore still
// count as being processed afterwards, which the tests below rely on.
std::vector<std::string> drain(WorkQueueState& state) {
  std::vector<std::string> taken;
  while (auto key = state.take()) taken.push_back(*key);
  return taken;
}

TEST(ObjectKey, JoinsAndSplits) {
  EXPECT_EQ(object_key("ns", "a"), "ns/a");
  // An empty namespace gives the bare name with no leading slash, and splitting a key without a
  // slash gives the empty namespace back.
  EXPECT_EQ(object_key("", "node-1"), "node-1");
  auto split = split_object_key("ns/a");
  EXPECT_EQ(split.namespace_name, "ns");
  EXPECT_EQ(split.name, "a");
  split = split_object_key("node-1");
  EXPECT_EQ(split.namespace_name, "");
  EXPECT_EQ(split.name, "node-1");
}

TEST(WorkQueueState, DeduplicatesKeysWhileTheyWait) {
  WorkQueueState state;
  EXPECT_TRUE(state.add("ns/a"));
  EXPECT_TRUE(state.add("ns/b"));
  // add() returns true only if the key became ready through this call. A key that is already
  // waiting gives false and keeps its place in the order.
  EXPECT_FALSE(state.add("ns/a"));
  EXPECT_FALSE(state.add("ns/b"));
  EXPECT_EQ(state.ready_count(), 2u);
  EXPECT_EQ(drain(state), (std::vector<std::string>{"ns/a", "ns/b"}));
  // Once taken, the key may be queued again (and is, after done()).
  EXPECT_FALSE(state.add("ns/a"));
  // drain() left "ns/a" in processing, so the add before this was only remembered. done() makes
  // the key ready again and returns true to say so.
  EXPECT_TRUE(state.done("ns/a"));
  EXPECT_EQ(drain(state), (std::vector<std::string>{"ns/a"}));
}

TEST(WorkQueueState, HandsAKeyToOneWorkerAtATime) {
  WorkQueueState state;
  state.add("ns/a");
  ASSERT_EQ(state.take(), "ns/a");
  // Added twice while a worker holds it: not handed out, and queued once after done().
  EXPECT_FALSE(state.add("ns/a"));
  EXPECT_FALSE(state.add("ns/a"));
  EXPECT_EQ(state.take(), std::nullopt);
  // The two adds did not change who holds the key: it is still with the one worker that took it.
  EXPECT_EQ(state.processing_count(), 1u);
  EXPECT_TRUE(state.done("ns/a"));
  EXPECT_EQ(drain(state), (std::vector<std::string>{"ns/a"}));
  // Not added while processing: done() leaves nothing behind.
  EXPECT_FALSE(state.done("ns/a"));
  EXPECT_EQ(state.ready_count() + state.processing_count(), 0u);
  // done() for a key nobody holds changes nothing.
  EXPECT_FALSE(state.done("ns/never"));
}

TEST(WorkQueueState, DelayedKeysBecomeReadyAtTheirTime) {
  const Clock::time_point t0{};
  WorkQueueState state;
  // add_at() also returns whether the key is ready now. A time in the future gives false, while a
  // time equal to the current one, as for "ns/now", skips the delay and gives true.
  EXPECT_FALSE(state.add_at("ns/late", t0 + seconds(10), t0));
  EXPECT_FALSE(state.add_at("ns/soon", t0 + seconds(2), t0));
  EXPECT_TRUE(state.add_at("ns/now", t0, t0));
  // A second delay for the same key keeps the earlier time.
  EXPECT_FALSE(state.add_at("ns/late", t0 + seconds(20), t0));
  // An earlier time does replace the stored one: "ns/soon" moves from 2 seconds to 1, which
  // next_due() shows below. There is still one entry per key, so two keys are delayed after five
  // calls.
  EXPECT_FALSE(state.add_at("ns/soon", t0 + seconds(1), t0));
  EXPECT_EQ(state.delayed_count(), 2u);
  EXPECT_EQ(state.next_due(), t0 + seconds(1));

  // promote_due() returns how many keys it made ready. The due time itself counts: nothing at 999
  // ms, one key at 1 s.
  EXPECT_EQ(state.promote_due(t0 + milliseconds(999)), 0u);
  EXPECT_EQ(state.promote_due(t0 + seconds(1)), 1u);
  EXPECT_EQ(state.next_due(), t0 + seconds(10));
  EXPECT_EQ(state.promote_due(t0 + seconds(10)), 1u);
  EXPECT_EQ(state.next_due(), std::nullopt);
  EXPECT_EQ(drain(state), (std::vector<std::string>{"ns/now", "ns/soon", "ns/late"}));
}

TEST(WorkQueueState, DelayedKeyAlreadyReadyIsNotQueuedTwice) {
  const Clock::time_point t0{};
  WorkQueueState state;
  state.add("ns/a");
  state.add_at("ns/a", t0 + seconds(1), t0);
  // The key was already waiting when its delay ran out, so promoting it adds nothing and the count
  // is 0.
  EXPECT_EQ(state.promote_due(t0 + seconds(1)), 0u);
  EXPECT_EQ(drain(state), (std::vector<std::string>{"ns/a"}));
}

TEST(WorkQueueState, ShutdownDrainsReadyKeysAndDropsTheRest) {
  const Clock::time_point t0{};
  WorkQueueState state;
  state.add("ns/a");
  state.add("ns/b");
  ASSERT_EQ(state.take(), "ns/a");
  state.add("ns/a");  // re-added while processing
  state.add_at("ns/c", t0 + seconds(1), t0);
  // At this point "ns/b" is ready, "ns/a" is held with a remembered re-add, and "ns/c" is delayed.
  // Shutdown drops only the delayed key and refuses new ones.
  state.shut_down();
  EXPECT_TRUE(state.shutting_down());
  EXPECT_FALSE(state.add("ns/d"));
  EXPECT_FALSE(state.add_at("ns/e", t0, t0));
  EXPECT_EQ(state.delayed_count(), 0u);
  EXPECT_EQ(state.promote_due(t0 + seconds(5)), 0u);
  // The re-add came before the shutdown, so it is still honoured: "ns/a" becomes ready again,
  // behind "ns/b".
  EXPECT_TRUE(state.done("ns/a"));
  EXPECT_EQ(drain(state), (std::vector<std::string>{"ns/b", "ns/a"}));
}

TEST(Backoff, DoublesPerFailureUpToTheCapAndForgets) {
  Backoff backoff(milliseconds(5), milliseconds(100));
  std::vector<Clock::duration> delays;
  // The delay is 5 ms doubled once per earlier failure: 5, 10, 20, 40, 80. The sixth would be 160
  // and is held at 100.
  for (int i = 0; i < 8; ++i) delays.push_back(backoff.next_delay("ns/a"));
  EXPECT_EQ(delays,
            (std::vector<Clock::duration>{milliseconds(5), milliseconds(10), milliseconds(20),
                                          milliseconds(40), milliseconds(80), milliseconds(100),
                                          milliseconds(100), milliseconds(100)}));
  // The failure count goes on rising after the delay has reached its cap.
  EXPECT_EQ(backoff.failures("ns/a"), 8);
  // Keys count separately.
  EXPECT_EQ(backoff.next_delay("ns/b"), milliseconds(5));
  backoff.forget("ns/a");
  EXPECT_EQ(backoff.failures("ns/a"), 0);
  EXPECT_EQ(backoff.next_delay("ns/a"), milliseconds(5));
  EXPECT_EQ(backoff.failures("ns/b"), 1);
}

TEST(Backoff, ManyFailuresStayAtTheCapWithoutOverflow) {
  Backoff backoff(std::chrono::nanoseconds(1), std::chrono::hours(24 * 365));
  Clock::duration last{};
  // Doubling from 1 ns passes 365 days (about 3.2e16 ns) after 55 steps. The remaining calls would
  // overflow a 64-bit count if the doubling went on without a check.
  for (int i = 0; i < 200; ++i) last = backoff.next_delay("ns/a");
  EXPECT_EQ(last, std::chrono::hours(24 * 365));
}

// ---- the Asio queue ----

asio::awaitable<void> pause(milliseconds delay) {
  // The timer runs on the coroutine's own executor, so waiting suspends only this coroutine and
  // the others on the same thread go on.
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(WorkQueue, WorkersNeverHoldTheSameKeyTogether) {
  asio::io_context io;
  WorkQueue queue(io.get_executor());
  std::map<std::string, int> holding;
  std::map<std::string, int> runs;
  int overlaps = 0;
  // The coroutines refer to this lambda and its captures, so it must stay alive until io.run()
  // returns. It is a named local for that reason.
  auto worker = [&]() -> asio::awaitable<void> {
    while (auto key = co_await queue.get()) {
      // The old count is tested: above 0 means another worker holds the key now. Plain maps are
      // enough because all coroutines run on the one thread that calls io.run().
      if (holding[*key]++ > 0) ++overlaps;
      ++runs[*key];
      co_await pause(milliseconds(2));  // let the other workers and the producer run
      --holding[*key];
      queue.done(*key);
    }
  };
  for (int i = 0; i < 4; ++i) asio::co_spawn(io, worker(), asio::detached);
  auto producer = [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 10; ++round) {
      // Nothing suspends between these four adds, so no worker can take a key in the middle and
      // the three adds of "ns/a" collapse into one. Ten rounds thus give at most 10 runs.
      for (const char* key : {"ns/a", "ns/b", "ns/a", "ns/a"}) queue.add(key);
      co_await pause(milliseconds(1));
    }
    co_await pause(milliseconds(20));
    queue.shut_down();
  };
  asio::co_spawn(io, producer(), asio::detached);
  // Returns only when the producer and all four workers have ended, which needs get() to return no
  // key after the shutdown.
  io.run();
  EXPECT_EQ(overlaps, 0);
  EXPECT_GE(runs["ns/a"], 2);
  EXPECT_LE(runs["ns/a"], 10);  // deduplicated: at most once per round
  EXPECT_GE(runs["ns/b"], 1);
  EXPECT_EQ(queue.state().processing_count(), 0u);
}

TEST(WorkQueue, ShutdownWakesEveryWaitingWorker) {
  asio::io_context io;
  WorkQueue queue(io.get_executor());
  int finished = 0;
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto key = co_await queue.get();
          EXPECT_FALSE(key.has_value());
          ++finished;
        },
        asio::detached);
  }
  // Runs what is ready without blocking, which brings all three workers to their wait in get().
  // The zero below shows that none returned early.
  io.poll();
  EXPECT_EQ(finished, 0);
  queue.add_after("ns/a", seconds(3600));  // a pending timer must not keep the loop alive
  queue.shut_down();
  // Would block for an hour if shut_down() left the timer of the delayed key pending.
  io.run();
  EXPECT_EQ(finished, 3);
}

TEST(WorkQueue, RateLimitedKeysComeBackWithGrowingCounts) {
  asio::io_context io;
  WorkQueue queue(io.get_executor(),
                  {.backoff_base = milliseconds(1), .backoff_cap = milliseconds(4)});
  std::vector<int> requeues_seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        queue.add("ns/a");
        while (auto key = co_await queue.get()) {
          // The count is read before this attempt is judged, so the first pass sees 0 and each
          // failure adds one. With a base of 1 ms and a cap of 4 ms the four waits are 1, 2, 4 and
          // 4 ms.
          requeues_seen.push_back(queue.num_requeues(*key));
          if (requeues_seen.size() < 5) {
            queue.add_rate_limited(*key);  // fails four times
          } else {
            // Success has to clear the count explicitly, because done() only gives the key back.
            // Without this the final check would see 4 instead of 0.
            queue.forget(*key);
            queue.shut_down();
          }
          queue.done(*key);
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(requeues_seen, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(queue.num_requeues("ns/a"), 0);
}

TEST(WorkQueue, AnEarlierAddAfterWinsOverALaterOne) {
  asio::io_context io;
  WorkQueue queue(io.get_executor());
  std::vector<std::string> order;
  queue.add_after("ns/late", seconds(3600));
  queue.add_after("ns/soon", milliseconds(1));
  // Shortens the wait for "ns/late" from an hour to 2 ms, still after "ns/soon" at 1 ms. If the
  // first time were kept, io.run() would not return for an hour.
  queue.add_after("ns/late", milliseconds(2));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto key = co_await queue.get()) {
          order.push_back(*key);
          queue.done(*key);
          if (order.size() == 2) queue.shut_down();
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(order, (std::vector<std::string>{"ns/soon", "ns/late"}));
}

TEST(WorkQueue, ResyncAddsEveryKeyEachPeriodUntilShutdown) {
  asio::io_context io;
  WorkQueue queue(io.get_executor());
  int passes = 0;
  asio::co_spawn(io,
                 resync_every(queue, milliseconds(1),
                              [&] {
                                // The callback is asked for the keys again on each pass, so a
                                // resync can follow a set of keys that changes.
                                ++passes;
                                return std::vector<std::string>{"ns/a", "ns/b"};
                              }),
                 asio::detached);
  std::vector<std::string> seen;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (auto key = co_await queue.get()) {
          seen.push_back(*key);
          queue.done(*key);
          // One pass supplies each of the two keys at most once, so four keys need at least two
          // passes.
          if (seen.size() == 4) queue.shut_down();
        }
      },
      asio::detached);
  io.run();  // returns only if both the resync loop and the worker ended
  EXPECT_GE(passes, 2);
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 2),
            (std::vector<std::string>{"ns/a", "ns/b"}));
}

}  // namespace
}  // namespace kube
