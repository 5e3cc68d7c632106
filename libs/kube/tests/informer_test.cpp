// The informer against the loopback API server: it keeps its cache equal to the server's
// objects through random changes, closed streams, a compacted history (410) and a server
// restart, and its handlers see every change exactly once, in a consistent chain.
#include "kube/informer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime_test_support.hpp"

namespace kube {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_sync;

const std::string kNamespace = "informer-test";

std::string resource_version_of(const Json& object) {
  return object["metadata"]["resourceVersion"].get<std::string>();
}

// The handlers' view of the objects, built from handler calls alone. Every call must fit what
// came before: an add for an unknown key, an update whose old object is the one last seen, a
// delete for a known key. Anything else is a missed or repeated event.
class Recorder {
 public:
  InformerHandlers handlers() {
    InformerHandlers h;
    h.on_add = [this](const Object& object) {
      std::lock_guard lock(mutex_);
      auto key = identify(*object)->key;
      if (!seen_.emplace(key, resource_version_of(*object)).second) {
        violations_.push_back("add of a known key " + key);
      }
      ++adds_;
    };
    h.on_update = [this](const Object& old_object, const Object& new_object) {
      std::lock_guard lock(mutex_);
      auto key = identify(*new_object)->key;
      auto it = seen_.find(key);
      if (it == seen_.end()) {
        violations_.push_back("update of an unknown key " + key);
      } else if (it->second != resource_version_of(*old_object)) {
        violations_.push_back("update of " + key + " from " + resource_version_of(*old_object) +
                              " but the handlers last saw " + it->second);
      } else if (it->second == resource_version_of(*new_object)) {
        violations_.push_back("repeated update of " + key);
      }
      seen_[key] = resource_version_of(*new_object);
      ++updates_;
    };
    h.on_delete = [this](const Object& last) {
      std::lock_guard lock(mutex_);
      auto key = identify(*last)->key;
      if (seen_.erase(key) == 0) violations_.push_back("delete of an unknown key " + key);
      ++deletes_;
    };
    h.on_decode_failure = [this](const DecodeFailure& failure) {
      std::lock_guard lock(mutex_);
      violations_.push_back("decode failure: " + failure.where + ": " + failure.message);
    };
    return h;
  }

  std::map<std::string, std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  std::vector<std::string> violations() {
    std::lock_guard lock(mutex_);
    return violations_;
  }
  int adds() {
    std::lock_guard lock(mutex_);
    return adds_;
  }
  int updates() {
    std::lock_guard lock(mutex_);
    return updates_;
  }
  int deletes() {
    std::lock_guard lock(mutex_);
    return deletes_;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::string> seen_;
  std::vector<std::string> violations_;
  int adds_ = 0, updates_ = 0, deletes_ = 0;
};

// An informer running on its own thread, which the test can hold still for a while.
class RunningInformer {
 public:
  RunningInformer(Client client, InformerOptions options, InformerHandlers handlers)
      : informer_(std::move(client), resources::config_maps(), std::move(options),
                  std::move(handlers)) {
    asio::co_spawn(loop_.io(), informer_.run(), [this](std::exception_ptr) { ended_.set_value(); });
    loop_.start();
  }
  ~RunningInformer() {
    loop_.post([this] { informer_.stop(); });
    ended_.get_future().wait();
    loop_.join();
  }

  bool wait_for_sync() {
    auto synced = asio::co_spawn(loop_.io(), informer_.wait_for_sync(), asio::use_future);
    return synced.wait_for(20s) == std::future_status::ready && synced.get();
  }
  void hold() { loop_.hold(); }
  void release() { loop_.release(); }
  const Informer& informer() const { return informer_; }

 private:
  testing::BackgroundLoop loop_;
  Informer informer_;
  std::promise<void> ended_;
};

// Random creates, updates and deletes of ConfigMaps in kNamespace.
class Writer {
 public:
  explicit Writer(Client client) : client_(std::move(client)) {}

  void run(int operations) {
    for (int i = 0; i < operations; ++i) one();
  }

 private:
  void one() {
    std::uniform_int_distribution<int> pick(0, 9);
    int choice = names_.empty() ? 0 : pick(random_);
    if (choice < 4) {
      std::string name = "cm-" + std::to_string(next_name_++);
      Json object = {{"apiVersion", "v1"},
                     {"kind", "ConfigMap"},
                     {"metadata", {{"name", name}, {"namespace", kNamespace}}},
                     {"data", {{"v", "0"}}}};
      auto created = run_sync(client_.create(resources::config_maps(), kNamespace, object));
      ASSERT_TRUE(created.has_value()) << created.error().message;
      names_.push_back(name);
      return;
    }
    std::uniform_int_distribution<std::size_t> which(0, names_.size() - 1);
    std::size_t index = which(random_);
    if (choice < 8) {
      Json patch = {{"data", {{"v", std::to_string(++counter_)}}}};
      auto patched = run_sync(client_.patch(resources::config_maps(), kNamespace, names_[index],
                                            PatchType::merge, patch));
      ASSERT_TRUE(patched.has_value()) << patched.error().message;
    } else {
      auto removed = run_sync(client_.remove(resources::config_maps(), kNamespace, names_[index]));
      ASSERT_TRUE(removed.has_value()) << removed.error().message;
      names_.erase(names_.begin() + static_cast<std::ptrdiff_t>(index));
    }
  }

  Client client_;
  std::mt19937 random_{20240501};
  std::vector<std::string> names_;
  int next_name_ = 0;
  int counter_ = 0;
};

// Empties the server and makes kNamespace.
void reset_server(const Client& client) {
  ASSERT_TRUE(testing::control("reset"));
  Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNamespace}}}};
  auto created = run_sync(client.create(resources::namespaces(), "", ns));
  ASSERT_TRUE(created.has_value()) << created.error().message;
}

std::map<std::string, std::string> server_state(const Client& client) {
  auto listed = run_sync(client.list_all(resources::config_maps(), kNamespace));
  EXPECT_TRUE(listed.has_value()) << listed.error().message;
  std::map<std::string, std::string> state;
  if (!listed) return state;
  for (const Json& item : listed->items) state[identify(item)->key] = resource_version_of(item);
  return state;
}

std::map<std::string, std::string> cache_state(const Informer& informer) {
  std::map<std::string, std::string> state;
  for (const Object& object : informer.cache().list()) {
    state[identify(*object)->key] = resource_version_of(*object);
  }
  return state;
}

// Waits until the cache holds what the server holds (the informer may lag a little).
bool converges(const Informer& informer, const Client& client) {
  auto expected = server_state(client);
  for (int i = 0; i < 200; ++i) {
    if (cache_state(informer) == expected) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(InformerAgainstServer, CacheFollowsTheServerThroughClosesCompactionAndRestarts) {
  Client client = testing::make_client();
  reset_server(client);
  Writer writer(client);
  writer.run(12);  // objects that the first list finds

  Recorder recorder;
  InformerOptions options;
  options.namespace_name = kNamespace;
  options.page_size = 5;  // several pages
  options.backoff_base = 100ms;
  options.backoff_cap = 1s;
  options.random_seed = 7;
  RunningInformer running(client, options, recorder.handlers());
  ASSERT_TRUE(running.wait_for_sync());
  const Informer& informer = running.informer();
  ASSERT_TRUE(converges(informer, client));
  EXPECT_EQ(informer.list_count(), 1);

  // Changes while streams are closed now and then: resumed from the last version.
  for (int round = 0; round < 4; ++round) {
    writer.run(10);
    ASSERT_TRUE(testing::control("close-watches"));
  }
  ASSERT_TRUE(converges(informer, client));

  // Changes the informer cannot see, then a compacted history: its next watch answers 410
  // and the informer lists again, delivering the difference.
  running.hold();
  ASSERT_TRUE(testing::control("close-watches"));
  writer.run(15);
  ASSERT_TRUE(testing::control("compact"));
  running.release();
  ASSERT_TRUE(converges(informer, client));
  EXPECT_EQ(informer.list_count(), 2);

  // The server goes away for a while and comes back (its history gone) ...
  ASSERT_TRUE(testing::stop_server());
  std::this_thread::sleep_for(500ms);  // the informer retries meanwhile
  ASSERT_TRUE(testing::start_server());
  writer.run(10);
  ASSERT_TRUE(converges(informer, client));

  // ... and once more with changes made just before it stopped, which no stream carried.
  running.hold();
  ASSERT_TRUE(testing::control("close-watches"));
  writer.run(15);
  ASSERT_TRUE(testing::stop_server());
  ASSERT_TRUE(testing::start_server());
  running.release();
  writer.run(10);
  ASSERT_TRUE(converges(informer, client));
  EXPECT_EQ(informer.list_count(), 3);

  EXPECT_EQ(recorder.violations(), std::vector<std::string>{});
  EXPECT_EQ(recorder.seen(), server_state(client));
  EXPECT_GT(recorder.adds(), 0);
  EXPECT_GT(recorder.updates(), 0);
  EXPECT_GT(recorder.deletes(), 0);
  EXPECT_FALSE(informer.last_resource_version().empty());
}

TEST(InformerAgainstServer, MetadataOnlyInformerCachesMetadata) {
  Client client = testing::make_client();
  reset_server(client);
  Writer writer(client);
  writer.run(6);
  Recorder recorder;
  InformerOptions options;
  options.namespace_name = kNamespace;
  options.metadata_only = true;
  RunningInformer running(client, options, recorder.handlers());
  ASSERT_TRUE(running.wait_for_sync());
  writer.run(6);
  ASSERT_TRUE(converges(running.informer(), client));
  for (const Object& object : running.informer().cache().list()) {
    EXPECT_FALSE(object->contains("data")) << object->dump();
    EXPECT_TRUE((*object)["metadata"].contains("uid"));
  }
  EXPECT_EQ(recorder.violations(), std::vector<std::string>{});
}

TEST(InformerAgainstServer, StopEndsAnInformerThatCannotReachTheServer) {
  Config config;
  config.server = "http://127.0.0.1:1";  // nothing listens there
  auto client = Client::create(config);
  ASSERT_TRUE(client.has_value());
  int errors = 0;
  InformerHandlers handlers;
  handlers.on_error = [&](const Error&) { ++errors; };
  InformerOptions options;
  options.backoff_base = 10ms;
  options.backoff_cap = 40ms;
  Informer informer(*client, resources::config_maps(), options, handlers);
  asio::io_context io;
  bool synced = true;
  asio::co_spawn(io, informer.run(), asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { synced = co_await informer.wait_for_sync(); },
      asio::detached);
  asio::steady_timer stop_later(io, 300ms);
  stop_later.async_wait([&](auto) { informer.stop(); });
  io.run();  // returns only once run() and wait_for_sync() have ended
  EXPECT_FALSE(synced);
  EXPECT_FALSE(informer.has_synced());
  EXPECT_GE(errors, 3);  // retried, with backoff
}

}  // namespace
}  // namespace kube
