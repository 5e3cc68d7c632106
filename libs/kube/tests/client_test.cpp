// The Kubernetes client against the loopback API server (CTest starts it: one over plain HTTP
// and one over HTTPS, both asking for a bearer token). Each test works in its own namespace.
#include "kube/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kube::Error;
using kube::Json;
using kube::WatchEnd;
using kube::WatchEvent;

// Gives each operation an event loop of its own and blocks until it ends: io.run() returns once no
// work is left, and get() hands over the value or rethrows what the coroutine threw. The loop is
// gone on return, so nothing started by the operation may rely on it later.
template <typename T>
T run(asio::awaitable<T> operation) {
  asio::io_context io;
  auto result = asio::co_spawn(io, std::move(operation), asio::use_future);
  io.run();
  return result.get();
}

// Failures are thrown because the ASSERT macros only work in functions that return void. Thrown
// from SetUp or a test body, the message becomes a test failure. client_for does the same.
kube::Config config_from(const std::string& state_dir) {
  kube::ConfigSources sources;
  sources.kubeconfig_path = state_dir + "/kubeconfig";
  auto config = kube::load_config(sources);
  if (!config) throw std::runtime_error(config.error().message);
  return *config;
}

kube::Client client_for(kube::Config config, kube::ClientOptions options = {}) {
  auto client = kube::Client::create(std::move(config), options);
  if (!client) throw std::runtime_error(client.error().message);
  return *client;
}

// POSTs to one of the server's /_test controls.
void control(const kube::Client& client, const std::string& what) {
  // Being void, this can use ASSERT, but a failed assertion leaves only this function and the
  // calling test runs on. The call blocks on a loop of its own through run(), so it can also be
  // made from inside a coroutine on another loop.
  http::Request request;
  request.method = "POST";
  request.url = client.config().server + "/_test/" + what;
  request.tls = client.config().tls;
  const auto response = run(http::perform(request));
  ASSERT_TRUE(response && response->ok()) << what;
}

Json config_map(const std::string& name, Json data = Json::object(), Json labels = nullptr) {
  Json object = {{"apiVersion", "v1"},
                 {"kind", "ConfigMap"},
                 {"metadata", {{"name", name}}},
                 {"data", std::move(data)}};
  // A null argument means no labels member at all. An empty object, in contrast, would be sent as
  // an empty set of labels.
  if (!labels.is_null()) object["metadata"]["labels"] = std::move(labels);
  return object;
}

Json deployment(const std::string& name, int replicas) {
  // The replica count is joined in without quotes so that it stays a JSON number. The selector
  // repeats the template's label because an apps/v1 Deployment requires the two to match.
  return Json::parse(
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":")" + name +
      R"("},"spec":{"replicas":)" + std::to_string(replicas) +
      R"(,"selector":{"matchLabels":{"app":"web"}},"template":{"metadata":{"labels":{"app":"web"}},"spec":{"containers":[{"name":"web","image":"nginx:1"}]}}}})");
}

// Options with the given members set (designated initialisers would warn for the rest).
template <typename Options>
Options with(std::function<void(Options&)> set) {
  // The template argument has to be named at the call, as in with<kube::ListOptions>(...), since
  // the compiler cannot deduce it from a lambda. Members that the callback does not touch keep
  // their defaults.
  Options options;
  set(options);
  return options;
}

// Before each test a new client is made and a namespace named after the test is ensured, so tests
// can count the objects in it without seeing those of other tests.
class KubeClient : public ::testing::Test {
 protected:
  void SetUp() override {
    client_ = client_for(config_from(KUBE_TEST_STATE_DIR));
    ns_ = "t-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Namespace names must be lower-case DNS labels of at most 63 characters, hence the lowering
    // here and the cut below. Two tests whose names agree in their first 61 characters would share
    // a namespace.
    for (char& c : ns_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    ns_ = ns_.substr(0, 63);
    Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}};
    const auto created = run(client_->create(kube::resources::namespaces(), "", ns));
    // An existing namespace is accepted, so a second run against the same server gets past this
    // point.
    ASSERT_TRUE(created || created.error().kind == Error::Kind::already_exists)
        << created.error().message;
  }

  std::optional<kube::Client> client_;
  std::string ns_;
  const kube::ResourceType cms_ = kube::resources::config_maps();
};

// One ConfigMap is taken through its whole life, and each step relies on the state the previous
// one left. A step inserted between the replace and the patches changes the data that later steps
// expect.
TEST_F(KubeClient, CreateGetReplacePatchDeleteAndTheirErrorKinds) {
  const auto& c = *client_;
  auto created = run(c.create(cms_, ns_, config_map("settings", {{"a", "1"}})));
  ASSERT_TRUE(created) << created.error().message;
  EXPECT_FALSE((*created)["metadata"]["uid"].get<std::string>().empty());
  const std::string first_version = (*created)["metadata"]["resourceVersion"];

  auto again = run(c.create(cms_, ns_, config_map("settings")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, Error::Kind::already_exists);
  EXPECT_EQ(again.error().code, 409);
  EXPECT_EQ(again.error().reason, "AlreadyExists");
  EXPECT_NE(again.error().message.find("create configmaps " + ns_ + "/settings"), std::string::npos)
      << again.error().message;

  // The copy keeps the resourceVersion from the create. That makes the first replace valid, and
  // because the replace raises the version on the server, the same copy is stale when it is sent
  // again below.
  Json changed = *created;
  changed["data"]["a"] = "2";
  auto replaced = run(c.replace(cms_, ns_, changed));
  ASSERT_TRUE(replaced) << replaced.error().message;
  EXPECT_EQ((*replaced)["data"]["a"], "2");
  // The same stale resourceVersion again: someone else's write came in between.
  changed["data"]["a"] = "3";
  auto stale = run(c.replace(cms_, ns_, changed));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind, Error::Kind::conflict);
  EXPECT_EQ(stale.error().reason, "Conflict");

  // In a merge patch null removes a member and members not named stay. From {"a":"2"} this adds b
  // and removes a, which leaves {"b":"x"}.
  auto merged = run(c.patch(cms_, ns_, "settings", kube::PatchType::merge,
                            {{"data", {{"b", "x"}, {"a", nullptr}}}}));
  ASSERT_TRUE(merged) << merged.error().message;
  // The parentheses keep the commas inside the braces from being taken as separators between macro
  // arguments.
  EXPECT_EQ((*merged)["data"], (Json{{"b", "x"}}));
  auto patched = run(c.patch(cms_, ns_, "settings", kube::PatchType::json,
                             Json::parse(R"([{"op":"add","path":"/data/c","value":"y"}])")));
  ASSERT_TRUE(patched) << patched.error().message;
  EXPECT_EQ((*patched)["data"], (Json{{"b", "x"}, {"c", "y"}}));
  auto got = run(c.get(cms_, ns_, "settings"));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ((*got)["data"], (*patched)["data"]);
  EXPECT_NE((*got)["metadata"]["resourceVersion"], first_version);

  // The precondition ties the delete to one incarnation of the object: a name that was deleted and
  // created again has another uid. The refused delete must leave the object in place, as the next
  // one needs it.
  kube::DeleteOptions wrong_uid;
  wrong_uid.precondition_uid = "00000000-0000-0000-0000-000000000000";
  auto refused = run(c.remove(cms_, ns_, "settings", wrong_uid));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::conflict) << refused.error().message;
  kube::DeleteOptions right_uid;
  right_uid.precondition_uid = (*got)["metadata"]["uid"];
  right_uid.propagation_policy = kube::PropagationPolicy::foreground;
  ASSERT_TRUE(run(c.remove(cms_, ns_, "settings", right_uid)));

  auto missing = run(c.get(cms_, ns_, "settings"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Error::Kind::not_found);
  EXPECT_EQ(missing.error().code, 404);
  EXPECT_NE(missing.error().status_message.find("not found"), std::string::npos);
  EXPECT_EQ(run(c.remove(cms_, ns_, "settings")).error().kind, Error::Kind::not_found);
}

TEST_F(KubeClient, RefusedObjectsAreInvalidWithTheirCauses) {
  // The values under data in a ConfigMap must be strings, so the number 1 passes as JSON and is
  // refused by the server's validation with 422.
  auto bad = run(client_->create(cms_, ns_, config_map("numbers", {{"a", 1}})));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, Error::Kind::invalid);
  EXPECT_EQ(bad.error().code, 422);
  EXPECT_TRUE(bad.error().details.contains("causes")) << bad.error().details.dump();
  // The kind is argument, not invalid: without metadata.name there is no object to address. The
  // patch below gets the same kind because a JSON patch has to be an array of operations, not an
  // object.
  auto no_name = run(client_->replace(cms_, ns_, Json{{"metadata", Json::object()}}));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().kind, Error::Kind::argument);
  auto bad_patch = run(client_->patch(cms_, ns_, "x", kube::PatchType::json, Json::object()));
  ASSERT_FALSE(bad_patch);
  EXPECT_EQ(bad_patch.error().kind, Error::Kind::argument);
  auto garbled = run(client_->list(cms_, ns_, with<kube::ListOptions>([&](kube::ListOptions& o) {
                                     o.continue_token = "garbled";
                                   })));
  ASSERT_FALSE(garbled);
  // Either kind will do, since a token that cannot be read may be reported as a bad request value
  // or as an expired one.
  EXPECT_TRUE(garbled.error().kind == Error::Kind::invalid ||
              garbled.error().kind == Error::Kind::gone)
      << garbled.error().message;
}

TEST_F(KubeClient, ListsByPageWithLabelAndFieldSelectors) {
  // Even numbers get tier a and odd ones b, so cm-0, cm-2 and cm-4 are a, and cm-1 and cm-3 are b.
  // The counts of 3 and 2 below follow from this.
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(run(client_->create(cms_, ns_,
                                    config_map("cm-" + std::to_string(i), Json::object(),
                                               {{"tier", i % 2 == 0 ? "a" : "b"}}))));
  auto page = run(client_->list(
      cms_, ns_, with<kube::ListOptions>([&](kube::ListOptions& o) { o.limit = 2; })));
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->items.size(), 2u);
  EXPECT_EQ(page->kind, "ConfigMapList");
  EXPECT_FALSE(page->continue_token.empty());
  EXPECT_FALSE(page->resource_version.empty());
  // The second page is asked for with the same limit and the token of the first. A token that was
  // ignored would bring the first page back, which the comparison of names would show.
  auto next = run(client_->list(cms_, ns_, with<kube::ListOptions>([&](kube::ListOptions& o) {
                                  o.limit = 2;
                                  o.continue_token = page->continue_token;
                                })));
  ASSERT_TRUE(next) << next.error().message;
  EXPECT_NE(next->items.at(0)["metadata"]["name"], page->items.at(0)["metadata"]["name"]);

  // Here the limit is only the page size: the five objects arrive as pages of 2, 2 and 1 and are
  // returned as one list.
  auto all = run(client_->list_all(
      cms_, ns_, with<kube::ListOptions>([&](kube::ListOptions& o) { o.limit = 2; })));
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->items.size(), 5u);
  auto tier_a = run(client_->list(cms_, ns_, with<kube::ListOptions>([&](kube::ListOptions& o) {
                                    o.label_selector = "tier in (a)";
                                  })));
  ASSERT_TRUE(tier_a);
  EXPECT_EQ(tier_a->items.size(), 3u);
  auto not_a = run(client_->list(cms_, ns_, with<kube::ListOptions>([&](kube::ListOptions& o) {
                                   o.label_selector = "tier!=a";
                                 })));
  ASSERT_TRUE(not_a);
  EXPECT_EQ(not_a->items.size(), 2u);
  auto one = run(client_->list(cms_, ns_, with<kube::ListOptions>([&](kube::ListOptions& o) {
                                 o.field_selector = "metadata.name=cm-3";
                               })));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->items.size(), 1u);
  EXPECT_EQ(one->items[0]["metadata"]["name"], "cm-3");
  // An empty namespace lists across all of them, and the selector tier asks only that the label
  // exists. Other namespaces may hold such objects too, so the count is a lower bound.
  auto everywhere = run(client_->list(
      cms_, "", with<kube::ListOptions>([&](kube::ListOptions& o) { o.label_selector = "tier"; })));
  ASSERT_TRUE(everywhere);
  EXPECT_GE(everywhere->items.size(), 5u);
}

TEST_F(KubeClient, StatusSubresourceChangesOnlyStatus) {
  const auto deployments = kube::resources::deployments();
  auto created = run(client_->create(deployments, ns_, deployment("web", 2)));
  ASSERT_TRUE(created) << created.error().message;
  Json with_status = *created;
  // The object is the one the create returned, so it carries a current resourceVersion. The
  // replicas value of 2 set here is checked again after the write to the main resource below.
  with_status["status"] = {{"replicas", 2}, {"readyReplicas", 1}};
  with_status["spec"]["replicas"] = 9;  // ignored by a status write
  auto status = run(client_->replace_status(deployments, ns_, with_status));
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ((*status)["status"]["readyReplicas"], 1);
  EXPECT_EQ((*status)["spec"]["replicas"], 2);
  auto patched = run(client_->patch_status(deployments, ns_, "web", kube::PatchType::merge,
                                           {{"status", {{"readyReplicas", 2}}}}));
  ASSERT_TRUE(patched) << patched.error().message;
  EXPECT_EQ((*patched)["status"]["readyReplicas"], 2);
  // A write to the main resource leaves status alone.
  auto scaled = run(client_->patch(deployments, ns_, "web", kube::PatchType::merge,
                                   {{"spec", {{"replicas", 3}}}, {"status", {{"replicas", 0}}}}));
  ASSERT_TRUE(scaled) << scaled.error().message;
  EXPECT_EQ((*scaled)["spec"]["replicas"], 3);
  EXPECT_EQ((*scaled)["status"]["replicas"], 2);
  auto read = run(client_->get_status(deployments, ns_, "web"));
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ((*read)["status"]["readyReplicas"], 2);
}

TEST_F(KubeClient, MetadataOnlyListsAndGets) {
  // The payload gives the object a data member that would show up if the server had sent the full
  // object. Checking the kind also shows that the partial form was really negotiated.
  ASSERT_TRUE(
      run(client_->create(cms_, ns_, config_map("big", {{"payload", std::string(1000, 'x')}}))));
  auto list = run(client_->list_metadata(cms_, ns_));
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(list->kind, "PartialObjectMetadataList");
  ASSERT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->items[0]["metadata"]["name"], "big");
  EXPECT_FALSE(list->items[0].contains("data"));
  auto one = run(client_->get_metadata(cms_, ns_, "big"));
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ((*one)["kind"], "PartialObjectMetadata");
  EXPECT_FALSE(one->contains("data"));
}

TEST_F(KubeClient, FinalizersHoldADeleteAndOwnersTakeTheirDependents) {
  Json held = config_map("held");
  // A finalizer turns a delete into a mark: the object gets a deletionTimestamp and stays readable
  // until its list of finalizers is empty.
  held["metadata"]["finalizers"] = {"tarnwick.io/cleanup"};
  ASSERT_TRUE(run(client_->create(cms_, ns_, held)));
  auto deleting = run(client_->remove(cms_, ns_, "held"));
  ASSERT_TRUE(deleting) << deleting.error().message;
  EXPECT_TRUE((*deleting)["metadata"].contains("deletionTimestamp")) << deleting->dump();
  ASSERT_TRUE(run(client_->get(cms_, ns_, "held")));
  // Removing the finalizers by a null in the merge patch lets the pending delete finish, with no
  // second remove. The get that follows must already miss the object.
  ASSERT_TRUE(run(client_->patch(cms_, ns_, "held", kube::PatchType::merge,
                                 {{"metadata", {{"finalizers", nullptr}}}})));
  EXPECT_EQ(run(client_->get(cms_, ns_, "held")).error().kind, Error::Kind::not_found);

  auto owner = run(client_->create(cms_, ns_, config_map("owner")));
  ASSERT_TRUE(owner);
  Json dependent = config_map("dependent");
  // The outermost braces make an array with one entry and the next pair makes the object in it.
  // The uid must be the one the server gave the owner, because garbage collection matches owners
  // by uid and not just by name.
  dependent["metadata"]["ownerReferences"] = {{{"apiVersion", "v1"},
                                               {"kind", "ConfigMap"},
                                               {"name", "owner"},
                                               {"uid", (*owner)["metadata"]["uid"]}}};
  ASSERT_TRUE(run(client_->create(cms_, ns_, dependent)));
  // With background propagation the owner goes first and its dependents are collected some time
  // later, so the loop below asks up to 50 times with 50 ms between, about 2.5 seconds in all.
  kube::DeleteOptions background;
  background.propagation_policy = kube::PropagationPolicy::background;
  ASSERT_TRUE(run(client_->remove(cms_, ns_, "owner", background)));
  bool gone = false;
  for (int i = 0; i < 50 && !gone; ++i) {
    gone = !run(client_->get(cms_, ns_, "dependent")).has_value();
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the dependent outlived its owner";
}

// Runs a watch while `writes` runs in the same context; returns the events and the end.
struct WatchRun {
  // Events are kept in the order of arrival, including the one that ended the watch. The default
  // value of the end is replaced by whatever the watch returns.
  std::vector<WatchEvent> events;
  std::expected<WatchEnd, Error> end = WatchEnd{};
};

// Both coroutines share one loop on the calling thread, so the events need no lock. An empty
// `writes` means the watch runs alone. The options must lead to an end by themselves if stop_after
// keeps returning false, or the call blocks.
WatchRun watch_while(const kube::Client& client, kube::ResourceType type, std::string ns,
                     kube::WatchOptions options, std::function<asio::awaitable<void>()> writes,
                     std::function<bool(const WatchEvent&)> stop_after, kube::ClientOptions = {}) {
  asio::io_context io;
  WatchRun result;
  auto watching = [&]() -> asio::awaitable<void> {
    // The handler's result means go on, the opposite of stop_after, hence the negation. The event
    // is stored first, so the one that stops the watch is part of the result.
    result.end = co_await client.watch(type, ns, options, [&](WatchEvent event) {
      result.events.push_back(event);
      return !stop_after(result.events.back());
    });
  };
  auto done = asio::co_spawn(io, watching(), asio::use_future);
  // The coroutine lambda must outlive its coroutine: it is declared here, not in a block.
  auto later = [writes]() -> asio::awaitable<void> {
    // The pause gives the watch time to be open before the writes begin. This matters most for
    // close-watches, which needs an open watch to close.
    asio::steady_timer pause(co_await asio::this_coro::executor, 200ms);
    co_await pause.async_wait(asio::use_awaitable);
    co_await writes();
  };
  if (writes) asio::co_spawn(io, later(), asio::detached);
  // Returns only when both coroutines are finished, which makes it valid to hand out the result
  // they write to by reference. get() then rethrows an exception from the watch that would
  // otherwise go unseen.
  io.run();
  done.get();
  return result;
}

TEST_F(KubeClient, WatchHandsOverEventsInOrderFromAResourceVersion) {
  const auto& c = *client_;
  // This object exists before the list, and the watch starts at the list's version, so it must not
  // appear among the events. The second watch, without a version, must show it.
  ASSERT_TRUE(run(c.create(cms_, ns_, config_map("before"))));
  auto listed = run(c.list(cms_, ns_));
  ASSERT_TRUE(listed);
  // Arguments made before the coroutine: g++ 12 miscompiles literals inside it.
  const std::string name = "w";
  const Json object = config_map(name, {{"v", "1"}});
  const Json patch = {{"data", {{"v", "2"}}}};
  // The three awaits run one after another, which fixes the order added, modified, deleted. The
  // captures are by reference, so the values above have to live until watch_while returns.
  auto writes = [&]() -> asio::awaitable<void> {
    (void)co_await c.create(cms_, ns_, object);
    (void)co_await c.patch(cms_, ns_, name, kube::PatchType::merge, patch);
    (void)co_await c.remove(cms_, ns_, name);
  };
  kube::WatchOptions options;
  options.resource_version = listed->resource_version;
  const auto run_result = watch_while(c, cms_, ns_, options, writes, [](const WatchEvent& e) {
    return e.type == WatchEvent::Type::deleted;
  });
  ASSERT_TRUE(run_result.end) << run_result.end.error().message;
  EXPECT_EQ(run_result.end->reason, WatchEnd::Reason::stopped);
  std::vector<WatchEvent::Type> types;
  // Bookmarks only carry a version and come when the server chooses, so they are left out of the
  // comparison.
  for (const auto& e : run_result.events)
    if (e.type != WatchEvent::Type::bookmark) types.push_back(e.type);
  EXPECT_EQ(types,
            (std::vector<WatchEvent::Type>{WatchEvent::Type::added, WatchEvent::Type::modified,
                                           WatchEvent::Type::deleted}));
  // The end reports the version of the last event handed over, which is where a following watch
  // would have to resume.
  EXPECT_EQ(run_result.end->last_resource_version,
            run_result.events.back().object["metadata"]["resourceVersion"]);

  // From "0": the current state first, as synthetic ADDED events; metadata only on request.
  kube::WatchOptions from_start;
  from_start.metadata_only = true;
  // Stopping at the first event explains the count of one. By now w has been deleted, so "before"
  // is the only object this test has left in the namespace.
  const auto initial =
      watch_while(c, cms_, ns_, from_start, nullptr, [](const WatchEvent&) { return true; });
  ASSERT_TRUE(initial.end) << initial.end.error().message;
  ASSERT_EQ(initial.events.size(), 1u);
  EXPECT_EQ(initial.events[0].type, WatchEvent::Type::added);
  EXPECT_EQ(initial.events[0].object["kind"], "PartialObjectMetadata");
  EXPECT_EQ(initial.events[0].object["metadata"]["name"], "before");
}

// Three watches end in different ways, and in each one the result holds a value, not an error: a
// watch ending is normal, and its reason tells the caller what to do next.
TEST_F(KubeClient, WatchEndsOnServerTimeoutCloseAndExpiredVersions) {
  const auto& c = *client_;
  auto listed = run(c.list(cms_, ns_));
  ASSERT_TRUE(listed);

  kube::WatchOptions short_watch;
  short_watch.resource_version = listed->resource_version;
  // The server is asked to end the watch after a second. That shows as closed, the same reason as
  // a dropped connection, and the caller can resume from the last version.
  short_watch.timeout = 1s;
  const auto timed_out =
      watch_while(c, cms_, ns_, short_watch, nullptr, [](const WatchEvent&) { return false; });
  ASSERT_TRUE(timed_out.end) << timed_out.end.error().message;
  EXPECT_EQ(timed_out.end->reason, WatchEnd::Reason::closed);

  kube::WatchOptions long_watch;
  long_watch.resource_version = listed->resource_version;
  // control() blocks this thread, and with it the loop of the watch, until the server has
  // answered. Only afterwards does the loop run on and see that the watch was closed.
  auto close = [&]() -> asio::awaitable<void> {
    control(c, "close-watches");
    co_return;
  };
  const auto closed =
      watch_while(c, cms_, ns_, long_watch, close, [](const WatchEvent&) { return false; });
  ASSERT_TRUE(closed.end) << closed.end.error().message;
  EXPECT_EQ(closed.end->reason, WatchEnd::Reason::closed);

  // The create moves the server past the version listed above and compact then drops the older
  // history, so long_watch starts from a version that is no longer available.
  ASSERT_TRUE(run(c.create(cms_, ns_, config_map("after"))));
  control(c, "compact");
  const auto expired =
      watch_while(c, cms_, ns_, long_watch, nullptr, [](const WatchEvent&) { return false; });
  ASSERT_TRUE(expired.end) << expired.end.error().message;
  EXPECT_EQ(expired.end->reason, WatchEnd::Reason::expired);
  // Expiry comes as an ending with the 410 attached, and the ERROR event was also passed to the
  // handler. A caller has to list again, since resuming from the old version would fail in the
  // same way.
  ASSERT_TRUE(expired.end->error);
  EXPECT_EQ(expired.end->error->kind, Error::Kind::gone);
  EXPECT_EQ(expired.end->error->code, 410);
  ASSERT_FALSE(expired.events.empty());
  EXPECT_EQ(expired.events.back().type, WatchEvent::Type::error);
}

TEST_F(KubeClient, TransportTimeoutBoundsAndCredentialsFailByKind) {
  // Wrong token.
  kube::Config wrong = client_->config();
  wrong.token = "not-the-token";
  auto refused = run(client_for(wrong).get(cms_, ns_, "x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::unauthorized);
  EXPECT_EQ(refused.error().code, 401);
  // The credential must not be repeated in an error message, as such messages tend to end up in
  // logs.
  EXPECT_EQ(refused.error().message.find("not-the-token"), std::string::npos);

  // Answers past their bound: a list body, and one watch event.
  ASSERT_TRUE(
      run(client_->create(cms_, ns_, config_map("large", {{"p", std::string(4000, 'x')}}))));
  // The stored value alone has 4000 characters, so a body bound of 1000 bytes is passed whatever
  // else the list holds. The watch below has its own bound, which applies to a single event and
  // not to the stream as a whole.
  auto small = client_for(client_->config(), with<kube::ClientOptions>([&](kube::ClientOptions& o) {
                            o.max_body_bytes = 1000;
                          }));
  auto too_large = run(small.list(cms_, ns_));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, Error::Kind::too_large);
  const auto small_events = client_for(
      client_->config(),
      with<kube::ClientOptions>([&](kube::ClientOptions& o) { o.max_event_bytes = 1000; }));
  // Default options start with the current state, so the large object arrives as the first event
  // without any write. The watch fails on its size, which is why the end holds an error here
  // instead of a reason.
  const auto big_event =
      watch_while(small_events, cms_, ns_, {}, nullptr, [](const WatchEvent&) { return true; });
  ASSERT_FALSE(big_event.end);
  EXPECT_EQ(big_event.end.error().kind, Error::Kind::too_large);

  // A port that listens but never answers, and one that refuses.
  asio::io_context io;
  // Port 0 lets the system pick a free port. The kernel completes connections to a listening
  // socket without accept being called, so the client connects and sends, and only the answer is
  // missing: that gives a timeout, not a transport error.
  asio::ip::tcp::acceptor silent(io, {asio::ip::make_address("127.0.0.1"), 0});
  kube::Config silent_config = client_->config();
  silent_config.server = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  auto timeout =
      run(client_for(silent_config,
                     with<kube::ClientOptions>([&](kube::ClientOptions& o) { o.timeout = 300ms; }))
              .get(cms_, ns_, "x"));
  ASSERT_FALSE(timeout);
  EXPECT_EQ(timeout.error().kind, Error::Kind::timeout);
  // The port is read before the close, because a closed acceptor has no local endpoint. Afterwards
  // nothing listens there and the connection is refused.
  const auto port = silent.local_endpoint().port();
  silent.close();
  silent_config.server = "http://127.0.0.1:" + std::to_string(port);
  auto transport = run(client_for(silent_config).get(cms_, ns_, "x"));
  ASSERT_FALSE(transport);
  EXPECT_EQ(transport.error().kind, Error::Kind::transport);
}

// A server that never ends a list: every page has one object and a continue token, a new one
// each time or always the same. Answers `pages` requests, then stops.
class EndlessListServer {
 public:
  // The acceptor is bound and listening before the thread starts, so url() is valid and a client
  // may connect as soon as the constructor returns.
  explicit EndlessListServer(bool repeat_token)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}), repeat_(repeat_token) {
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessListServer() {
    // The order matters: the flag is set first, then a connection wakes the blocked accept, and
    // serve() sees the flag and returns. Without the wake-up the join would wait for a client that
    // never comes.
    stopping_ = true;
    boost::system::error_code ignored;
    // Wake the accept with a connection of our own.
    asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int pages_served() const { return served_; }

 private:
  void serve() {
    while (!stopping_) {
      asio::ip::tcp::socket socket(io_);
      boost::system::error_code error;
      acceptor_.accept(socket, error);
      if (error || stopping_) return;
      std::string head;
      char c = 0;
      // Reads byte by byte up to the blank line that ends the headers. A list request is a GET
      // without a body, so nothing is left to read. A client that hangs up ends the loop through
      // the failed read.
      while (head.find("\r\n\r\n") == std::string::npos &&
             asio::read(socket, asio::buffer(&c, 1), error) == 1)
        head += c;
      // The number makes each token and object name new: page-1 with cm-1, then page-2 with cm-2.
      // With repeat_ set only the token stays the same, which is the loop a client has to detect.
      const int n = ++served_;
      const std::string token = repeat_ ? "same" : "page-" + std::to_string(n);
      const std::string body =
          R"({"apiVersion":"v1","kind":"ConfigMapList","metadata":{"resourceVersion":"1",)"
          R"("continue":")" +
          token + R"("},"items":[{"metadata":{"name":"cm-)" + std::to_string(n) +
          R"(","namespace":"x"},"data":{"k":")" + std::string(100, 'v') + R"("}}]})";
      // One request is served per connection, so Connection: close tells the client to open a new
      // one for the next page. Content-Length must be the exact size of the body, or the client
      // would wait for more or cut it short.
      const std::string answer =
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
          "Connection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      asio::write(socket, asio::buffer(answer), error);
    }
  }
  // Members are built in this order, so the io_context exists before the acceptor that uses it and
  // outlives it on destruction.
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  bool repeat_;
  // Written by the destructor on the test's thread and read by the serving thread, hence atomic.
  // The page counter is shared the other way round.
  std::atomic<bool> stopping_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

// A server answering with an endless, or a looping, chain of continue tokens held a caller of
// list_all for as long as it liked and filled its memory.
TEST(KubeClientListAll, BoundedAgainstEndlessAndLoopingPages) {
  struct Case {
    bool repeat;
    kube::ListAllLimits limits;
    Error::Kind kind;
    std::string says;
  };
  // Each limit set changes the bound under test and leaves the others at their defaults, which
  // must be loose enough not to trigger first. With one object a page, 7 items are passed on the
  // eighth page. A page body is about 270 bytes, so four of them exceed 1000.
  kube::ListAllLimits pages, items, bytes, time;
  pages.max_pages = 5;
  items.max_items = 7;
  bytes.max_bytes = 1000;
  time.deadline = 300ms;
  time.max_pages = 10'000'000;  // a fast loopback must not reach the page bound first
  // The first three go over a size and end as too_large, and the deadline ends as timeout. The
  // looping server ends as decode: its second page brings the token "same" again, which can be
  // noticed without reaching any limit.
  const std::vector<Case> cases = {
      {false, pages, Error::Kind::too_large, "more than 5 pages"},
      {false, items, Error::Kind::too_large, "more than 7 items"},
      {false, bytes, Error::Kind::too_large, "more than 1000 bytes"},
      {false, time, Error::Kind::timeout, "ms for every page"},
      {true, {}, Error::Kind::decode, "a second time"},
  };
  // Each case gets a new server, so the page numbers and the served count start from zero.
  for (const auto& c : cases) {
    EndlessListServer server(c.repeat);
    kube::Config config;
    config.server = server.url();
    auto listed =
        run(client_for(config).list_all(kube::resources::config_maps(), "x", {}, c.limits));
    ASSERT_FALSE(listed) << c.says;
    EXPECT_EQ(listed.error().kind, c.kind) << listed.error().message;
    EXPECT_NE(listed.error().message.find(c.says), std::string::npos) << listed.error().message;
    // A generous ceiling that only shows the client stopped asking. It matters for the deadline
    // case, where the page bound was lifted to ten million.
    EXPECT_LT(server.pages_served(), 100000) << c.says;
  }
}

// Separate from KubeClient so that its SetUp, which talks to the plain HTTP server and creates a
// namespace, does not run for the TLS test.
class KubeClientTls : public ::testing::Test {};

TEST_F(KubeClientTls, HttpsWithCertificateAuthorityDataAndABearerToken) {
  const kube::Config config = config_from(KUBE_TEST_TLS_STATE_DIR);
  ASSERT_TRUE(config.server.starts_with("https://"));
  ASSERT_FALSE(config.tls.ca_pem.empty()) << "the kubeconfig carries certificate-authority-data";
  auto got = run(client_for(config).get(kube::resources::namespaces(), "", "default"));
  // not_found is accepted because it is also an authenticated answer: the handshake and the token
  // have worked by then.
  EXPECT_TRUE(got || got.error().kind == Error::Kind::not_found) << got.error().message;
  auto listed = run(client_for(config).list(kube::resources::namespaces(), ""));
  ASSERT_TRUE(listed) << listed.error().message;

  // Without the CA the server's certificate is not trusted; insecure-skip-tls-verify accepts it.
  kube::Config untrusted = config;
  // Only the CA is removed and the token stays, so the failure is one of trust. It happens in the
  // handshake, before any HTTP answer, and so has the kind transport and not unauthorized.
  untrusted.tls.ca_pem.clear();
  auto refused = run(client_for(untrusted).list(kube::resources::namespaces(), ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Error::Kind::transport);
  untrusted.tls.insecure_skip_verify = true;
  EXPECT_TRUE(run(client_for(untrusted).list(kube::resources::namespaces(), "")));

  // A client certificate of the server's CA instead of the token.
  kube::Config by_certificate = config;
  // Without the token, the client certificate is the only credential left, so a successful list
  // shows that it was presented and accepted.
  by_certificate.token.clear();
  by_certificate.tls.client_cert_file = std::string(KUBE_TEST_TLS_STATE_DIR) + "/client.crt";
  by_certificate.tls.client_key_file = std::string(KUBE_TEST_TLS_STATE_DIR) + "/client.key";
  auto by_cert = run(client_for(by_certificate).list(kube::resources::namespaces(), ""));
  EXPECT_TRUE(by_cert) << by_cert.error().message;
  // The same pair as in-memory PEM (client-certificate-data and client-key-data).
  auto read = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  kube::Config by_pem = by_certificate;
  // Both files are read before the paths are cleared, and the paths are then cleared so that only
  // the in-memory pair can be used.
  by_pem.tls.client_cert_pem = read(by_certificate.tls.client_cert_file);
  by_pem.tls.client_key_pem = read(by_certificate.tls.client_key_file);
  by_pem.tls.client_cert_file.clear();
  by_pem.tls.client_key_file.clear();
  // A file that could not be opened reads as an empty string, and this check names that cause
  // before the connection fails for want of a key.
  ASSERT_FALSE(by_pem.tls.client_key_pem.empty());
  auto by_blob = run(client_for(by_pem).list(kube::resources::namespaces(), ""));
  EXPECT_TRUE(by_blob) << by_blob.error().message;
  // The CA is kept, so the handshake succeeds and the refusal comes from the server as
  // unauthorized. This also shows that the certificate case above did not pass merely because the
  // server lets anyone in.
  kube::Config anonymous = config;
  anonymous.token.clear();
  auto no_credentials = run(client_for(anonymous).list(kube::resources::namespaces(), ""));
  ASSERT_FALSE(no_credentials);
  EXPECT_EQ(no_credentials.error().kind, Error::Kind::unauthorized);
}

}  // namespace
