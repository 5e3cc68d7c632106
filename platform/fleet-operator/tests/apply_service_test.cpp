// apply() against the loopback API server: idempotence counted in requests, a claim resized
// up, a shrink refused, a hand-made change undone, and the whole platform applied twice.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

#include "fleet_operator/apply.hpp"
#include "fleet_operator/platform.hpp"
#include "http/client.hpp"

namespace fleet_operator {
namespace {

// The tests drive apply() over real HTTP, turning each coroutine into a blocking call through
// run(). SetUp() empties the server, builds the client and creates the namespace, so a test starts
// from a known state. Most tests then apply a component once, clear the server's request log,
// apply again and judge the second pass by the logged methods and by what get() reads back. The
// log lives on the server and is shared by every call, so it must be cleared after the preparing
// writes and before the pass being measured.
template <class T>
T run(boost::asio::awaitable<T> task) {
  // A new context for each call means nothing is left over from an earlier task. The coroutine has
  // to be spawned before io.run(), because a context without work returns at once and the future
  // would then never become ready.
  boost::asio::io_context io;
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  // The work is finished here, so get() does not wait; it hands over the value or rethrows what
  // the task threw.
  return result.get();
}

// Both the test controls and the kube client take their address from here, so they reach the same
// server.
std::string server_url() {
  const char* port = std::getenv("FLEET_APISERVER_PORT");
  return std::string("http://127.0.0.1:") + (port ? port : "18860");
}

// A test control of the loopback server (no credentials needed).
std::string control(std::string method, std::string path) {
  // Failure is thrown rather than returned: a test that went on after a failed reset or clear
  // would count requests belonging to something else.
  http::Request request;
  request.method = std::move(method);
  request.url = server_url() + path;
  request.timeout = std::chrono::seconds(10);
  auto response = run(http::perform(std::move(request)));
  if (!response || !response->ok()) throw std::runtime_error("test control failed: " + path);
  return response->body;
}

// Anything but GET counts as a write, so a new verb is noticed without a change here. With GET 3
// and PATCH 1, writes() gives 1.
struct Counts {
  std::map<std::string, int> by_method;
  int writes() const {
    int n = 0;
    for (const auto& [method, count] : by_method)
      if (method != "GET") n += count;
    return n;
  }
};

// The counts cover what the server logged since the last clear. An entry without a method falls
// under the empty key and so counts as a write, which makes a test expecting none fail instead of
// hiding it.
Counts requests_since_clear() {
  Counts counts;
  for (const auto& r : Json::parse(control("GET", "/_test/requests")))
    ++counts.by_method[r.value("method", "")];
  return counts;
}

class ApplyServiceTest : public testing::Test {
 protected:
  void SetUp() override {
    // This must come first, since objects left by the previous test would turn expected creates
    // into no-ops or patches.
    control("POST", "/_test/reset");
    kube::Config config;
    config.server = server_url();
    auto created = kube::Client::create(config);
    ASSERT_TRUE(created) << created.error().message;
    // The client is held in an optional because it comes from a create() that can fail, after the
    // fixture itself has been constructed.
    client_.emplace(std::move(*created));
    // The namespace the components live in.
    Json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "tarnwick"}}}};
    // The call is qualified because argument-dependent lookup through std::vector could also find
    // std::apply.
    ASSERT_TRUE(run(fleet_operator::apply(*client_, std::vector<Json>{ns})));
  }

  // A description that fails to render returns its error before any request is sent. The results
  // follow the rendered order, which the tests index: claim 0, Deployment 1, Service 2.
  std::expected<std::vector<Applied>, Error> apply_component(const Component& c) {
    auto objects = render_component(c);
    if (!objects) return std::unexpected(objects.error());
    return run(fleet_operator::apply(*client_, std::move(*objects)));
  }

  Json get(const kube::ResourceType& type, const std::string& name) {
    auto object = run(client_->get(type, "tarnwick", name));
    if (!object) throw std::runtime_error(object.error().message);
    return *object;
  }

  // Only the claim size varies between calls, so two calls with the same size describe the same
  // objects. The probe must name a port listed in ports, or rendering refuses the description.
  static Component component(std::string size) {
    Component c;
    c.name = "pics";
    c.namespace_ = "tarnwick";
    c.image = "registry.example/pics:1";
    c.ports = {{"http", 8080}};
    c.readiness = HttpProbe{"/", "http", 0, 5, 1, 3};
    c.resources.requests = {"100m", "128Mi"};
    c.service_account = "pics";
    PersistentVolume data;
    data.name = "data";
    data.size = std::move(size);
    data.mount_path = "/var/lib/pics";
    c.volumes = {data};
    return c;
  }

  std::optional<kube::Client> client_;
};

TEST_F(ApplyServiceTest, SecondApplyMakesNoWrite) {
  auto first = apply_component(component("1Gi"));
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 3u);
  for (const auto& a : *first) EXPECT_EQ(a.change, Change::Kind::create) << a.kind;

  // The claim is not bound (nothing binds it here), and the Deployment is there all the same.
  EXPECT_NE(get(kube::resources::persistent_volume_claims(), "pics-data")
                .value("status", Json::object())
                .value("phase", ""),
            "Bound");
  // Index 1 is the data volume, because index 0 is the scratch /tmp volume put into every pod.
  EXPECT_EQ(
      get(kube::resources::deployments(),
          "pics")["spec"]["template"]["spec"]["volumes"][1]["persistentVolumeClaim"]["claimName"],
      "pics-data");

  // Clearing here drops the creates of the first pass and the reads made by the checks above.
  control("POST", "/_test/requests/clear");
  auto second = apply_component(component("1Gi"));
  ASSERT_TRUE(second) << second.error().message;
  for (const auto& a : *second) EXPECT_EQ(a.change, Change::Kind::none) << a.kind;
  auto counts = requests_since_clear();
  EXPECT_EQ(counts.writes(), 0);
  // One read for each of the three objects is enough to find out that nothing differs.
  EXPECT_EQ(counts.by_method["GET"], 3);
}

TEST_F(ApplyServiceTest, LargerClaimIsResized) {
  ASSERT_TRUE(apply_component(component("1Gi")));
  control("POST", "/_test/requests/clear");
  auto applied = apply_component(component("5Gi"));
  ASSERT_TRUE(applied) << applied.error().message;
  // The claim is rendered first, so it is entry 0. Going from 1Gi to 5Gi is growth, which is sent
  // as a patch.
  EXPECT_TRUE((*applied)[0].resized);
  EXPECT_EQ((*applied)[0].change, Change::Kind::patch);
  auto counts = requests_since_clear();
  EXPECT_EQ(counts.by_method["PATCH"], 1);
  EXPECT_EQ(counts.writes(), 1);  // the Deployment and Service did not change
  EXPECT_EQ(get(kube::resources::persistent_volume_claims(),
                "pics-data")["spec"]["resources"]["requests"]["storage"],
            "5Gi");
}

TEST_F(ApplyServiceTest, SmallerClaimIsRefusedAndLeftAlone) {
  ASSERT_TRUE(apply_component(component("5Gi")));
  control("POST", "/_test/requests/clear");
  auto applied = apply_component(component("1Gi"));
  ASSERT_FALSE(applied);
  EXPECT_NE(applied.error().message.find("tarnwick/pics-data"), std::string::npos)
      << applied.error().message;
  // The refused pass may read, but it must not have written any of the three objects.
  EXPECT_EQ(requests_since_clear().writes(), 0);
  EXPECT_EQ(get(kube::resources::persistent_volume_claims(),
                "pics-data")["spec"]["resources"]["requests"]["storage"],
            "5Gi");
}

TEST_F(ApplyServiceTest, HandMadeChangeIsUndone) {
  ASSERT_TRUE(apply_component(component("1Gi")));
  // A merge patch replaces a list as a whole, so this does more than change the image: the
  // container loses its ports, probe, mounts and security context too.
  Json patch = Json::parse(
      R"({"spec":{"template":{"spec":{"containers":[{"name":"pics","image":"evil:latest"}]}}}})");
  ASSERT_TRUE(run(client_->patch(kube::resources::deployments(), "tarnwick", "pics",
                                 kube::PatchType::merge, patch)));
  auto applied = apply_component(component("1Gi"));
  ASSERT_TRUE(applied) << applied.error().message;
  // Entry 1 is the Deployment. It is written back in full, which is why the security context
  // checked below returns along with the image.
  EXPECT_EQ((*applied)[1].change, Change::Kind::replace);
  const Json container =
      get(kube::resources::deployments(), "pics")["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(container["image"], "registry.example/pics:1");
  EXPECT_EQ(container["securityContext"]["readOnlyRootFilesystem"], true);
}

// The figure: the requests one apply of the whole platform makes when nothing changed.
TEST_F(ApplyServiceTest, WholePlatformUnchangedApplyOnlyReads) {
  // The path is a macro that the build has to define. The whole file is read into one string for
  // read_platform().
  std::ifstream in(FLEET_PLATFORM_DESCRIPTION);
  std::stringstream text;
  text << in.rdbuf();
  auto platform = read_platform(text.str());
  ASSERT_TRUE(platform) << platform.error().message;
  auto first = run(fleet_operator::apply(*client_, render_platform(*platform)));
  ASSERT_TRUE(first) << first.error().message;

  control("POST", "/_test/requests/clear");
  auto second = run(fleet_operator::apply(*client_, render_platform(*platform)));
  ASSERT_TRUE(second) << second.error().message;
  auto counts = requests_since_clear();
  int total = 0;
  std::cout << "unchanged apply of the whole platform (" << second->size() << " objects):";
  for (const auto& [method, count] : counts.by_method) {
    std::cout << " " << method << " " << count;
    total += count;
  }
  std::cout << ", " << total << " requests, " << counts.writes() << " writes\n";
  EXPECT_EQ(counts.writes(), 0);
  // The expected number of reads is taken from the result, so the test keeps holding when the
  // platform gains or loses objects.
  EXPECT_EQ(counts.by_method["GET"], static_cast<int>(second->size()));
}

}  // namespace
}  // namespace fleet_operator
