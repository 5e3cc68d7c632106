// Leader election against the loopback API server: candidates on one Lease, of which one leads
// at a time; a frozen leader is replaced once its lease runs out, a stopping one hands over at
// once by releasing the Lease.
#include "kube/leader_election.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime_test_support.hpp"

namespace kube {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_sync;

const std::string kNamespace = "election-test";
const std::string kLease = "bouncer-operator";

// How many candidates believe they lead, and the most at any moment.
struct LeaderCount {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  void started() {
    int n = ++now;
    int seen = most.load();
    while (n > seen && !most.compare_exchange_weak(seen, n)) {
    }
  }
  void stopped() { --now; }
};

// One candidate on a thread of its own.
class Candidate {
 public:
  Candidate(Client client, const std::string& identity, LeaderCount& count)
      : elector_(std::move(client), config(identity), callbacks(count)) {
    asio::co_spawn(loop_.io(), elector_.run(), [this](std::exception_ptr) {
      ended_ = true;
      ended_promise_.set_value();
    });
    ended_future_ = ended_promise_.get_future().share();
    loop_.start();
  }
  ~Candidate() {
    if (!abandoned_) stop();
    loop_.join();
  }

  static LeaderElectionConfig config(const std::string& identity) {
    LeaderElectionConfig c;
    c.namespace_name = kNamespace;
    c.lease_name = kLease;
    c.identity = identity;
    c.lease_duration = 2s;
    c.renew_deadline = 1500ms;
    c.retry_period = 100ms;
    return c;
  }

  LeaderCallbacks callbacks(LeaderCount& count) {
    LeaderCallbacks cb;
    cb.on_started_leading = [this, &count] {
      leading_ = true;
      count.started();
    };
    cb.on_stopped_leading = [this, &count] {
      leading_ = false;
      stopped_leading_ = true;
      count.stopped();
    };
    cb.on_new_leader = [this](const std::string& holder) {
      std::lock_guard lock(mutex_);
      observed_.push_back(holder);
    };
    return cb;
  }

  bool wait_until_leading(std::chrono::milliseconds limit = 15s) {
    for (auto waited = 0ms; waited < limit && !leading_; waited += 20ms) {
      std::this_thread::sleep_for(20ms);
    }
    return leading_;
  }
  // stop() and wait for run() to end (the Lease released when held).
  void stop() {
    loop_.post([this] { elector_.stop(); });
    ended_future_.wait();
  }
  // Freezes the candidate for good: it neither renews nor releases.
  void freeze() {
    loop_.hold();
    abandoned_ = true;
  }
  void thaw() {
    loop_.release();
    abandoned_ = false;
  }
  bool wait_until_ended(std::chrono::milliseconds limit = 15s) {
    for (auto waited = 0ms; waited < limit && !ended_; waited += 20ms) {
      std::this_thread::sleep_for(20ms);
    }
    return ended_;
  }

  bool leading() const { return leading_; }
  bool stopped_leading() const { return stopped_leading_; }
  std::vector<std::string> observed() {
    std::lock_guard lock(mutex_);
    return observed_;
  }

 private:
  testing::BackgroundLoop loop_;
  LeaderElector elector_;
  std::atomic<bool> leading_{false};
  std::atomic<bool> stopped_leading_{false};
  std::atomic<bool> ended_{false};
  bool abandoned_ = false;
  std::promise<void> ended_promise_;
  std::shared_future<void> ended_future_;
  std::mutex mutex_;
  std::vector<std::string> observed_;
};

LeaseSpec read_lease(const Client& client) {
  auto lease = run_sync(client.get(resources::leases(), kNamespace, kLease));
  EXPECT_TRUE(lease.has_value()) << lease.error().message;
  if (!lease) return {};
  auto spec = read_lease_spec(*lease);
  EXPECT_TRUE(spec.has_value()) << spec.error();
  return spec ? *spec : LeaseSpec{};
}

TEST(LeaderElectionAgainstServer, OneLeadsAndOthersTakeOverWhenItStopsRenewing) {
  Client client = testing::make_client();
  ASSERT_TRUE(testing::control("reset"));
  Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNamespace}}}};
  ASSERT_TRUE(run_sync(client.create(resources::namespaces(), "", ns)).has_value());

  LeaderCount count;
  auto a = std::make_unique<Candidate>(client, "a", count);
  ASSERT_TRUE(a->wait_until_leading());
  Candidate b(client, "b", count);
  std::this_thread::sleep_for(2500ms);  // longer than the lease: a renews, b keeps waiting
  EXPECT_TRUE(a->leading());
  EXPECT_FALSE(b.leading());
  LeaseSpec lease = read_lease(client);
  EXPECT_EQ(lease.holder_identity, "a");
  EXPECT_EQ(lease.lease_transitions, 0);
  EXPECT_EQ(lease.lease_duration, 2s);
  ASSERT_TRUE(lease.renew_time && lease.acquire_time);
  EXPECT_GT(*lease.renew_time, *lease.acquire_time);  // renewed meanwhile

  EXPECT_EQ(count.most.load(), 1);

  // a freezes: no renewal, no release. b takes over once the lease has run out. (A frozen
  // leader still believes it leads until it wakes: the lease's duration is what protects.)
  a->freeze();
  std::this_thread::sleep_for(300ms);  // lets a request a had in flight land
  LeaseSpec last_of_a = read_lease(client);
  ASSERT_EQ(last_of_a.holder_identity, "a");
  ASSERT_TRUE(b.wait_until_leading());
  lease = read_lease(client);
  EXPECT_EQ(lease.holder_identity, "b");
  EXPECT_EQ(lease.lease_transitions, 1);
  ASSERT_TRUE(lease.acquire_time && last_of_a.renew_time);
  EXPECT_GE(*lease.acquire_time, *last_of_a.renew_time + 2s);

  // a wakes up, finds b on the Lease and steps down without touching it.
  a->thaw();
  ASSERT_TRUE(a->wait_until_ended());
  EXPECT_TRUE(a->stopped_leading());
  EXPECT_FALSE(a->leading());
  a.reset();
  EXPECT_EQ(read_lease(client).holder_identity, "b");
  EXPECT_EQ(count.now.load(), 1);
  count.most = 1;

  // c waits behind b; b stops and releases, and c takes over without waiting for expiry.
  Candidate c(client, "c", count);
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(c.leading());
  b.stop();
  EXPECT_TRUE(b.stopped_leading());
  ASSERT_TRUE(c.wait_until_leading());
  lease = read_lease(client);
  EXPECT_EQ(lease.holder_identity, "c");
  EXPECT_EQ(lease.lease_transitions, 2);
  auto seen_by_c = c.observed();
  ASSERT_GE(seen_by_c.size(), 2u);
  EXPECT_EQ(seen_by_c.front(), "b");
  EXPECT_EQ(seen_by_c.back(), "c");

  c.stop();
  lease = read_lease(client);
  EXPECT_EQ(lease.holder_identity, "");  // released
  EXPECT_EQ(lease.lease_transitions, 2);
  EXPECT_EQ(count.most.load(), 1);  // never two at once from b on
}

}  // namespace
}  // namespace kube
