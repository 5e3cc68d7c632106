// The typed informer and the controller against the loopback API server: objects decoded once
// per resourceVersion (a relist of unchanged objects decodes nothing), owned objects waking their
// owner, and the requeue policy.
#include "kube/controller.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "kube/object_head.hpp"
#include "runtime_test_support.hpp"

namespace kube {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::run_sync;

const std::string kNs = "controller-test";

struct Setting {
  std::string name;
  std::string value;
};

Json config_map(const std::string& name, const std::string& value) {
  return {{"apiVersion", "v1"},
          {"kind", "ConfigMap"},
          {"metadata", {{"name", name}, {"namespace", kNs}}},
          {"data", {{"v", value}}}};
}

// Reconciled keys and how often, as the workers report them.
class Journal {
 public:
  // Reconciles run on the loop's thread while the test's thread reads the counts, so both sides
  // take the mutex.
  void add(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++counts_[key];
  }
  int count(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = counts_.find(key);
    return it == counts_.end() ? 0 : it->second;
  }
  // Waits until `key` was reconciled at least `times` times.
  bool reaches(const std::string& key, int times) const {
    // 200 tries with 25ms pauses give up after about five seconds. count() takes the lock afresh
    // on each try, and this loop must not hold it itself, because std::mutex is not recursive and
    // add() needs it to make progress.
    for (int i = 0; i < 200; ++i) {
      if (count(key) >= times) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, int> counts_;
};

TEST(ControllerAgainstServer, DecodesOncePerVersionWakesOwnersAndRequeues) {
  Client client = testing::make_client();
  ASSERT_TRUE(testing::control("reset"));
  Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", kNs}}}};
  ASSERT_TRUE(run_sync(client.create(resources::namespaces(), "", ns)));
  // The reply is kept because the server assigns the uid, which the Secret's owner reference has
  // to carry later.
  auto owner = run_sync(client.create(resources::config_maps(), kNs, config_map("owner", "1")));
  ASSERT_TRUE(owner) << owner.error().message;
  for (const char* name : {"flaky", "later"})
    ASSERT_TRUE(run_sync(client.create(resources::config_maps(), kNs, config_map(name, "1"))));

  // Declared before the loop, the controller and the informers, whose callbacks capture these by
  // reference, so that they are destroyed after them.
  std::atomic<int> decodes = 0;
  Journal journal;
  std::atomic<int> flaky_failures = 0;
  testing::BackgroundLoop loop;
  Controller controller(loop.io().get_executor(),
                        ControllerOptions{2, std::chrono::seconds(3600), {10ms, 100ms}},
                        [&](const std::string& key) -> asio::awaitable<ReconcileResult> {
                          // Recorded before any outcome is chosen, so the count tested for "later"
                          // already includes the current run.
                          journal.add(key);
                          // The key test short-circuits, so only "flaky" advances the counter. Its
                          // runs see 0, 1 and 2: the first two fail and the third falls through to
                          // done.
                          if (key == kNs + "/flaky" && flaky_failures++ < 2)
                            co_return ReconcileResult::error("no");
                          // The first run finds a count of 1 and asks for another in 50ms; that
                          // one finds 2 and finishes.
                          if (key == kNs + "/later" && journal.count(key) == 1)
                            co_return ReconcileResult::requeue_after(50ms);
                          co_return ReconcileResult::done();
                        });
  InformerOptions options;
  options.namespace_name = kNs;
  // Setting keeps no namespace, so the key function puts kNs back. That is correct only because
  // the options restrict this informer to kNs, and it yields the same "namespace/name" keys the
  // journal is asked about.
  TypedInformer<Setting> settings(
      client, resources::config_maps(), options,
      controller.primary_handlers<Setting>(
          [](const Setting& s) { return object_key(kNs, s.name); }),
      [&](Json&& object) -> std::expected<Setting, std::string> {
        // Counts decoder calls, not events; the expected totals below rest on this.
        ++decodes;
        return Setting{object["metadata"].value("name", ""), object["data"].value("v", "")};
      });
  InformerOptions child_options = options;
  child_options.metadata_only = true;
  // Secrets are not reconciled under their own keys: each head is mapped to the key of its
  // controlling v1 ConfigMap.
  TypedInformer<ObjectHead> secrets(client, resources::secrets(), child_options,
                                    controller.owner_handlers<ObjectHead>([](const ObjectHead& o) {
                                      return controller_owner_key(o, "v1", "ConfigMap");
                                    }),
                                    [](Json&& object) { return decode_head(object); });
  controller.watch(settings);
  controller.watch(secrets);
  controller.resync_keys([&] { return settings.cache().keys(); });
  std::promise<void> ended;
  // The completion handler fulfils the promise whether run() returns or throws, so the wait at the
  // end learns of either.
  asio::co_spawn(loop.io(), controller.run(), [&](std::exception_ptr) { ended.set_value(); });
  loop.start();

  // Every object reconciled; a failing key comes back after its backoff, a requeued one after
  // its delay.
  ASSERT_TRUE(journal.reaches(kNs + "/owner", 1));
  // Two failures and the success make three runs.
  ASSERT_TRUE(journal.reaches(kNs + "/flaky", 3));
  ASSERT_TRUE(journal.reaches(kNs + "/later", 2));
  // Three ConfigMaps, one decode each: the extra runs of "flaky" and "later" work from keys and
  // decode nothing.
  EXPECT_EQ(decodes.load(), 3);

  // An owned object's changes wake its owner.
  const int before = journal.count(kNs + "/owner");
  Json secret = {{"apiVersion", "v1"},
                 {"kind", "Secret"},
                 {"metadata",
                  {{"name", "owned"},
                   {"namespace", kNs},
                   {"labels", {{"a", "b"}}},
                   {"ownerReferences", Json::array({{{"apiVersion", "v1"},
                                                     {"kind", "ConfigMap"},
                                                     {"name", "owner"},
                                                     {"uid", (*owner)["metadata"]["uid"]},
                                                     {"controller", true}}})}}}};
  ASSERT_TRUE(run_sync(client.create(resources::secrets(), kNs, secret)));
  ASSERT_TRUE(journal.reaches(kNs + "/owner", before + 1));
  // A reconciled owner is no promise about the cache as read from this thread, so the cache is
  // polled as well, for up to about two seconds.
  for (int i = 0; i < 100 && !secrets.cache().get(kNs + "/owned"); ++i)
    std::this_thread::sleep_for(20ms);
  auto head = secrets.cache().get(kNs + "/owned");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->label("a"), "b");
  EXPECT_FALSE(head->label("c"));
  EXPECT_TRUE(head->controlled_by((*owner)["metadata"]["uid"].get<std::string>()));

  // A relist of objects the cache holds at their versions decodes nothing again; a change
  // decodes once.
  ASSERT_TRUE(testing::control("compact"));
  ASSERT_TRUE(testing::control("close-watches"));
  ASSERT_TRUE(run_sync(client.patch(resources::config_maps(), kNs, "later", PatchType::merge,
                                    Json{{"data", {{"v", "2"}}}})));
  // The initial list counts as one, so two means the relist happened.
  for (int i = 0; i < 200 && settings.list_count() < 2; ++i) std::this_thread::sleep_for(20ms);
  for (int i = 0; i < 200 && settings.cache().get(kNs + "/later")->value != "2"; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(settings.cache().get(kNs + "/later")->value, "2");
  // The three first decodes plus one for the patched "later". Decoding the whole relist again
  // would give at least 6.
  EXPECT_EQ(decodes.load(), 4);

  // Posted so that stop() runs on the loop's thread, where run() is executing.
  loop.post([&] { controller.stop(); });
  ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(controller.synced());
}

TEST(ObjectHead, ReadsMetadataCompactly) {
  // Two owners, of which only the second is marked as controller, so picking simply the first
  // would fail below.
  auto head = decode_head(Json::parse(R"({"metadata":{"name":"n","namespace":"ns","uid":"u",
      "resourceVersion":"7","generation":3,"labels":{"x":"1","y":""},"deletionTimestamp":"t",
      "ownerReferences":[{"apiVersion":"v1","kind":"A","name":"a","uid":"ua"},
                         {"apiVersion":"apps/v1","kind":"B","name":"b","uid":"ub",
                          "controller":true}]}})"));
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(head->name(), "n");
  EXPECT_EQ(head->namespace_name(), "ns");
  EXPECT_EQ(head->resource_version(), "7");
  EXPECT_EQ(head->generation(), 3);
  EXPECT_EQ(head->label("x"), "1");
  // A label with an empty value is present, unlike the missing "z".
  EXPECT_EQ(head->label("y"), "");
  EXPECT_FALSE(head->label("z"));
  EXPECT_TRUE(head->deleting());
  ASSERT_TRUE(head->controller());
  EXPECT_EQ(head->controller()->name, "b");
  EXPECT_TRUE(head->controlled_by("ub"));
  EXPECT_FALSE(head->controlled_by("ua"));
  // An owner reference names no namespace, so the key takes the dependent's own: "ns" and "b" give
  // "ns/b".
  EXPECT_EQ(controller_owner_key(*head, "apps/v1", "B"), "ns/b");
  // The kind matches but the apiVersion does not; both must.
  EXPECT_FALSE(controller_owner_key(*head, "v1", "B"));
  // Only the labels asked for are kept.
  auto some = decode_head(Json::parse(R"({"metadata":{"name":"n","labels":{"x":"1","y":"2"}}})"),
                          HeadOptions{{"y"}});
  ASSERT_TRUE(some);
  EXPECT_FALSE(some->label("x"));
  EXPECT_EQ(some->label("y"), "2");
  EXPECT_FALSE(some->controller());
  // Wrong types for the name, the labels, a label's value, the generation and the owner list, then
  // missing metadata and a root that is no object. Each must come back as an error, not as a head
  // with defaults.
  for (const char* bad :
       {R"({"metadata":{"name":1}})", R"({"metadata":{"labels":[]}})",
        R"({"metadata":{"labels":{"a":1}}})", R"({"metadata":{"generation":"1"}})",
        R"({"metadata":{"ownerReferences":{}}})", R"({"spec":{}})", "[]"})
    EXPECT_FALSE(decode_head(Json::parse(bad))) << bad;
}

}  // namespace
}  // namespace kube
