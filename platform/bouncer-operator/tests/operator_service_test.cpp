// The operator as one process against the loopback API server and a throw-away PostgreSQL:
// children and status of new bouncers, updates, drift, deletion, an unreadable object, API
// server restarts and 410, PostgreSQL going away and back, and two instances under leader
// election.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <pqxx/pqxx>
#include <string>
#include <thread>
#include <vector>

#include "children.hpp"
#include "database.hpp"
#include "http/client.hpp"
#include "kube/client.hpp"
#include "kube/config.hpp"
#include "kube/micro_time.hpp"
#include "pg/connection.hpp"

// Starts the real bouncer-operator binary as a child process and checks it from outside, through
// the API server, PostgreSQL and its exit state. The fixture gives each test its own namespace, a
// kube client and a database handle; a test creates or spoils objects through the client, then
// polls with eventually until the operator's status or children show the expected result. Control
// calls under /_test/ make the loopback API server do what a cluster would do by itself, such as
// making a Deployment available or closing watches. The servers are shared between tests, so one
// that stops or pauses a server has to bring it back before it ends.
extern char** environ;

namespace bouncer {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The BOUNCER_TEST_ macros have to be string literals supplied by the build; the strings below are
// built from them in order of definition, so kServer has to stay after kApiserverPort.
const std::string kApiserverScript = BOUNCER_TEST_APISERVER_SCRIPT;
const std::string kApiserverState = BOUNCER_TEST_APISERVER_STATE;
const std::string kApiserverPort = BOUNCER_TEST_APISERVER_PORT;
const std::string kToken = BOUNCER_TEST_APISERVER_TOKEN;
const std::string kPostgresScript = BOUNCER_TEST_POSTGRES_SCRIPT;
const std::string kPostgresPort = BOUNCER_TEST_POSTGRES_PORT;
const std::string kOperator = BOUNCER_TEST_OPERATOR;
const std::string kServer = "http://127.0.0.1:" + kApiserverPort;

// Runs one coroutine to its end on an io_context of its own. run() returns only when no work is
// left, so the future is ready by then; get() hands back the value or rethrows what the coroutine
// threw.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// Takes args by value because argv needs writable char pointers into strings that live until the
// spawn. The program is looked up on PATH, so args needs at least one entry. The call blocks until
// the child ends and gives its exit code, or -1 when it could not be started or was ended by a
// signal.
int run_program(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
  env_strings.insert(env_strings.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (auto& e : env_strings) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Passed on each run of the PostgreSQL script, with the same port that the fixture and the
// operator connect to. It is initialized from kPostgresPort and so has to stay below it.
const std::vector<std::string> kPostgresEnv = {"BOUNCER_PG_PORT=" + kPostgresPort};

// One bouncer-operator process, stopped (SIGTERM, or SIGKILL as a crash) when it goes away.
class OperatorProcess {
 public:
  // Starts the process at once and does not wait for it to be up, so tests have to poll for its
  // effects. The caller's flags follow the fixed ones, and extra_env can replace the database
  // settings given below.
  explicit OperatorProcess(std::vector<std::string> flags, std::string log_name,
                           std::vector<std::string> extra_env = {}) {
    // Port 0 lets the kernel choose a free health port, so two operators can run side by side in
    // the leader election test.
    std::vector<std::string> args = {kOperator,
                                     "--kubeconfig",
                                     kApiserverState + "/kubeconfig",
                                     "--health-address",
                                     "127.0.0.1:0",
                                     "--workers",
                                     "4"};
    args.insert(args.end(), flags.begin(), flags.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    // These settings name the same server, database and role as the DbSettings in SetUp, so the
    // test looks at the databases this process makes.
    for (std::string e :
         std::vector<std::string>{std::string("BOUNCER_OPERATOR_DB_HOST=127.0.0.1"),
                                  "BOUNCER_OPERATOR_DB_PORT=" + kPostgresPort,
                                  std::string("BOUNCER_OPERATOR_DB_NAME=bouncer_operator"),
                                  std::string("BOUNCER_OPERATOR_DB_USER=bouncer_operator"),
                                  std::string("BOUNCER_OPERATOR_DB_PASSWORD=operator-test"),
                                  std::string("BOUNCER_OPERATOR_DB_SSLMODE=disable")})
      env_strings.push_back(e);
    // Later entries win: getenv finds the first, so the overrides go in front.
    env_strings.insert(env_strings.begin(), extra_env.begin(), extra_env.end());
    // The pointers are taken only after the last insert, because growing env_strings moves its
    // strings and would leave earlier pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The log lands beside the API server's state directory, and the path runs through that
    // directory, so it has to exist already.
    const std::string log = kApiserverState + "/../" + log_name + ".log";
    // O_APPEND keeps what earlier tests wrote under the same log name, since most tests use the
    // default one.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // Has to follow the open: stderr becomes a copy of descriptor 1, which by then is the log
    // file. In the other order stderr would stay on the test's own output.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn does not search PATH, so kOperator has to be a usable path. On failure pid_ is
    // put back to 0, which stop() and running() read as no process; the constructor itself reports
    // nothing.
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~OperatorProcess() { stop(SIGTERM); }
  // Sends the signal and blocks, with no time limit, until the child has been reaped. Clearing
  // pid_ makes a second call do nothing, so a test can kill the process with SIGKILL and still let
  // the destructor run.
  void stop(int signal) {
    if (pid_ <= 0) return;
    kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  bool running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    // With WNOHANG waitpid returns 0 at once while the child is still running, and its pid or -1
    // otherwise.
    return waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  // 0 means that no process was started or that stop() has already reaped it.
  pid_t pid_ = 0;
};

// Group, version and kind have to agree with what bouncer_object writes and expect_owned_by
// compares.
kube::ResourceType bouncers() {
  return kube::ResourceType{"tarnwick.io", "v1alpha1", "sojubouncers", "SojuBouncer", true};
}
kube::ResourceType certificates() {
  return kube::ResourceType{"cert-manager.io", "v1", "certificates", "Certificate", true};
}

// Steers the loopback API server, for example control("compact"). True only when an answer came
// and was a success, so callers assert on it. The JSON content type is sent only along with a
// body.
bool control(const std::string& path, const std::string& body = "") {
  http::Request request;
  request.method = "POST";
  request.url = kServer + "/_test/" + path;
  request.timeout = 10000ms;
  if (!body.empty()) {
    request.body = body;
    request.headers.push_back({"Content-Type", "application/json"});
  }
  auto response = run_sync(http::perform(std::move(request)));
  return response && response->ok();
}

// Gives the requests the API server has recorded, which tests reset with control("requests/clear")
// before the stretch they want to look at. A failed fetch gives an empty array, and a body that is
// not JSON makes parse throw.
Json test_requests() {
  http::Request request;
  request.url = kServer + "/_test/requests";
  request.timeout = 10000ms;
  auto response = run_sync(http::perform(std::move(request)));
  return response ? Json::parse(response->body) : Json::array();
}

// Polls about every 100 ms until check returns true. A running check is not interrupted, so the
// limit bounds when polling stops and not how long a slow check takes.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (check()) return true;
    std::this_thread::sleep_for(100ms);
  }
  // One last look after the deadline, so a change that came during the final sleep still counts
  // and check runs at least once even with a limit of zero.
  return check();
}

class OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The same kubeconfig that OperatorProcess passes on, so test and operator talk to the same
    // API server.
    auto config = kube::load_kubeconfig_files({kApiserverState + "/kubeconfig"});
    ASSERT_TRUE(config) << config.error().message;
    auto made = kube::Client::create(*config);
    ASSERT_TRUE(made);
    client_.emplace(std::move(*made));
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The namespace is derived from the test name: ApiServerRestartAnd410 runs in
    // t-apiserverrestartand410. Namespace names allow neither capitals nor underscores, hence the
    // mapping.
    ns_ = "t-" + std::string(info->name());
    std::ranges::transform(ns_, ns_.begin(), [](char c) {
      return c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    });
    // StandbyMakesNoWriteUntilTheLeaseExpires gives 41 characters with the prefix and loses its
    // last letter. Two tests whose names agree in their first 38 characters, ignoring case, would
    // share a namespace.
    ns_ = ns_.substr(0, 40);
    auto created = run_sync(client_->create(
        kube::resources::namespaces(), "",
        Json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", ns_}}}}));
    // A namespace left from an earlier run against the same server is accepted as it is; nothing
    // here empties it.
    ASSERT_TRUE(created || created.error().kind == kube::Error::Kind::already_exists);
    DbSettings db;
    db.port = static_cast<std::uint16_t>(std::stoi(kPostgresPort));
    db.database = "bouncer_operator";
    db.user = "bouncer_operator";
    db.password = "operator-test";
    db.sslmode = "disable";
    // One connection is enough, as a test asks through databases_ from a single thread.
    db.pool_size = 1;
    databases_ = std::make_unique<Databases>(db);
  }

  std::unique_ptr<OperatorProcess> start_operator(std::vector<std::string> flags = {},
                                                  const std::string& log = "operator") {
    // Only an empty list gets the test's namespace filled in. A test that passes flags of its own
    // has to include --namespace as well, as the callers below do.
    if (flags.empty()) flags = {"--namespace", ns_};
    return std::make_unique<OperatorProcess>(std::move(flags), log);
  }

  Json bouncer_object(const std::string& name, Json spec) {
    return Json{{"apiVersion", "tarnwick.io/v1alpha1"},
                {"kind", "SojuBouncer"},
                {"metadata", {{"name", name}, {"namespace", ns_}}},
                {"spec", std::move(spec)}};
  }
  // A refused create is recorded as a failure but does not end the test; the caller then gets
  // null. The returned object is the state at creation, before the operator has added anything to
  // it.
  Json create_bouncer(const std::string& name, Json spec) {
    auto created = run_sync(client_->create(bouncers(), ns_, bouncer_object(name, spec)));
    EXPECT_TRUE(created) << created.error().message;
    return created ? *created : Json();
  }
  // Not found and every other error alike come back as nullopt, so this can be polled while the
  // object does not exist yet.
  std::optional<Json> get(const kube::ResourceType& type, const std::string& name) {
    auto got = run_sync(client_->get(type, ns_, name));
    if (!got) return std::nullopt;
    return *got;
  }
  // The Ready condition of a bouncer, or null.
  Json ready(const std::string& name) {
    auto b = get(bouncers(), name);
    if (!b || !b->contains("status")) return Json();
    for (const auto& c : (*b)["status"].value("conditions", Json::array()))
      if (c.value("type", "") == "Ready") return c;
    return Json();
  }
  // False as long as the bouncer, its status or its Ready condition is missing, which lets tests
  // poll it right after the create. Status and reason both have to match, since False comes with
  // several reasons: Progressing, ChildConflict, DatabaseUnavailable.
  bool ready_is(const std::string& name, const std::string& status, const std::string& reason) {
    Json c = ready(name);
    return c.is_object() && c["status"] == status && c["reason"] == reason;
  }
  // Makes the loopback server report the Deployment as available. Until a test calls this, a
  // healthy bouncer is expected to stay at Ready False with reason Progressing.
  void mark_available(const std::string& name) {
    ASSERT_TRUE(control("deployments/available", Json{{"namespace", ns_}, {"name", name}}.dump()));
  }
  std::string uid_of(const std::string& name) {
    auto b = get(bouncers(), name);
    return b ? (*b)["metadata"].value("uid", "") : "";
  }
  // The name is derived from the uid, not from the bouncer's name, so a test that checks after a
  // deletion has to read the uid beforehand.
  bool database_exists(const std::string& uid) {
    auto found = databases_->exists(database_name(uid));
    return found && *found;
  }
  // A connection to the test server; throws pqxx::broken_connection when refused.
  static pg::ConnectionPtr connect(const std::string& database, const std::string& user,
                                   const std::string& password) {
    return pg::open({{"host", "127.0.0.1"},
                     {"port", kPostgresPort},
                     {"dbname", database},
                     {"user", user},
                     {"password", password},
                     {"sslmode", "disable"}});
  }
  // Whether the operator's own role is still a member of a bouncer's role.
  bool operator_is_member_of(const std::string& uid) {
    // database_name(uid) is the name of the bouncer's role as well as of its database. PostgreSQL
    // counts a superuser as a member of every role, so a false answer can be expected only while
    // bouncer_operator is not one.
    auto conn = connect("bouncer_operator", "bouncer_operator", "operator-test");
    pqxx::nontransaction tx(*conn);
    return tx
        .exec_params1("SELECT pg_has_role('bouncer_operator', $1, 'MEMBER')", database_name(uid))[0]
        .as<bool>();
  }

  // Empty until SetUp has built the client from the kubeconfig, because creating one can fail.
  std::optional<kube::Client> client_;
  std::string ns_;
  std::unique_ptr<Databases> databases_;
};

// No listeners, tls or auth: the smallest spec the tests use, for which no Certificate is
// expected.
const Json kMinimalSpec = {{"hostname", "irc.example"}};
// Sets the optional parts that the first test looks for in the children. Its auth names a Secret
// called oauth, which the test has to create in the namespace itself.
const Json kFullSpec = Json::parse(R"({
  "hostname": "irc.example", "hostname_cloak": "cloak.example", "title": "Full", "owner": "alice",
  "listeners": [{"address": "0.0.0.0:6697", "tls": true}, {"address": ":8443", "tls": true, "websocket": true}],
  "tls": {"issuer_ref": {"name": "letsencrypt", "kind": "ClusterIssuer"}, "dns_names": ["irc.example"]},
  "route": {"host": "irc.example"},
  "resources": {"requests": {"memory": "64Mi", "cpu": "100m"}, "limits": {"memory": "128Mi"}},
  "auth": {"oauth2_url": "https://auth.example", "secret_ref": "oauth"}})");

// Checks that the bouncer with this uid is the child's one owner and its controller. The uid
// matters because a deleted and recreated bouncer has the same name but another uid. The fatal
// assertions leave only this helper, so the calling test goes on.
void expect_owned_by(const Json& child, const std::string& uid) {
  ASSERT_TRUE(child.is_object());
  const Json& refs = child["metadata"]["ownerReferences"];
  ASSERT_EQ(refs.size(), 1u) << child.dump();
  EXPECT_EQ(refs[0]["kind"], "SojuBouncer");
  EXPECT_EQ(refs[0]["apiVersion"], "tarnwick.io/v1alpha1");
  EXPECT_EQ(refs[0]["uid"], uid);
  EXPECT_EQ(refs[0]["controller"], true);
  EXPECT_EQ(refs[0]["blockOwnerDeletion"], true);
}

TEST_F(OperatorTest, ChildrenAndStatusOfMinimalAndFullBouncers) {
  auto op = start_operator();
  // Created before the bouncer called full, whose auth.secret_ref points at it.
  ASSERT_TRUE(run_sync(
      client_->create(kube::resources::secrets(), ns_,
                      Json{{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata", {{"name", "oauth"}}},
                           {"stringData", {{"client-id", "soju"}, {"client-secret", "s3cret"}}}})));
  create_bouncer("minimal", kMinimalSpec);
  create_bouncer("full", kFullSpec);
  // Progressing is the resting state here, as no Deployment has been marked available yet. Waiting
  // for it also means the operator has got as far as writing a status before the children are
  // read.
  ASSERT_TRUE(eventually([&] { return ready_is("minimal", "False", "Progressing"); }))
      << ready("minimal").dump();
  ASSERT_TRUE(eventually([&] { return ready_is("full", "False", "Progressing"); }))
      << ready("full").dump();

  for (const std::string name : {"minimal", "full"}) {
    SCOPED_TRACE(name);
    const std::string uid = uid_of(name);
    // Child names are built from the bouncer's: for full they are full, full, full-config and
    // full-db.
    for (auto [type, child] : std::vector<std::pair<kube::ResourceType, std::string>>{
             {kube::resources::deployments(), name},
             {kube::resources::services(), name},
             {kube::resources::secrets(), name + "-config"},
             {kube::resources::secrets(), name + "-db"}}) {
      auto object = get(type, child);
      ASSERT_TRUE(object) << type.kind << " " << child;
      expect_owned_by(*object, uid);
    }
    EXPECT_TRUE(database_exists(uid));
    auto b = get(bouncers(), name);
    EXPECT_EQ((*b)["metadata"]["finalizers"], Json::array({"tarnwick.io/bouncer-database"}));
    // Still 1 although the operator has added a finalizer and written a status: only spec changes
    // raise the generation.
    EXPECT_EQ((*b)["status"]["observed_generation"], 1);
  }
  // minimal has no tls section, so it must not get a Certificate.
  EXPECT_FALSE(get(certificates(), "minimal"));
  auto cert = get(certificates(), "full");
  ASSERT_TRUE(cert);
  expect_owned_by(*cert, uid_of("full"));
  EXPECT_EQ((*cert)["spec"]["issuerRef"]["name"], "letsencrypt");
  EXPECT_EQ((*cert)["spec"]["secretName"], "full-tls");
  auto service = get(kube::resources::services(), "full");
  // One port for each of the two listeners in kFullSpec.
  EXPECT_EQ((*service)["spec"]["ports"].size(), 2u);
  EXPECT_EQ((*service)["metadata"]["annotations"]["external-dns.alpha.kubernetes.io/hostname"],
            "irc.example");
  auto deployment = get(kube::resources::deployments(), "full");
  const Json& container = (*deployment)["spec"]["template"]["spec"]["containers"][0];
  EXPECT_EQ(container["resources"]["limits"]["memory"], "128Mi");
  EXPECT_EQ(container["resources"]["requests"]["cpu"], "100m");

  // The configuration holds the database login and the OAuth client from the user's Secret.
  auto config = get(kube::resources::secrets(), "full-config");
  ASSERT_TRUE(config);
  // Secret data is base64; the test checks only that the file is there and not empty, not what it
  // says.
  const std::string encoded = (*config)["data"]["soju.conf"];
  EXPECT_FALSE(encoded.empty());

  const std::string first_time = ready("full")["last_transition_time"];
  // Longer than a second, so the transition time differs even if it is kept in whole seconds.
  std::this_thread::sleep_for(1100ms);
  mark_available("full");
  ASSERT_TRUE(eventually([&] { return ready_is("full", "True", "Available"); }))
      << ready("full").dump();
  EXPECT_NE(ready("full")["last_transition_time"], first_time);
  // Making full available must not carry over to the other bouncer.
  EXPECT_TRUE(ready_is("minimal", "False", "Progressing"));
}

// Follows one bouncer through a quiet phase, a spec change and changes made to its children by
// hand. The resync period of 2 seconds lets the quiet phase span more than one resync.
TEST_F(OperatorTest, UpdateDriftAndNoWritesWhenNothingChanged) {
  auto op = start_operator({"--namespace", ns_, "--resync-period", "2"});
  create_bouncer("b", kMinimalSpec);
  ASSERT_TRUE(eventually([&] { return get(kube::resources::deployments(), "b").has_value(); }));
  mark_available("b");
  ASSERT_TRUE(eventually([&] { return ready_is("b", "True", "Available"); }));
  const std::string uid = uid_of("b");

  // Steady state: a resync and a relist after a compaction write nothing.
  ASSERT_TRUE(control("requests/clear"));
  // Compacting has to come before closing the watches: a watch reopened from a version that has
  // been compacted away is answered 410, which forces a fresh list. The other way round, the watch
  // could simply resume.
  ASSERT_TRUE(control("compact"));
  ASSERT_TRUE(control("close-watches"));
  // Five seconds cover two resync periods of 2 seconds, besides the relist.
  std::this_thread::sleep_for(5s);
  // The test sends no API write of its own after the clear, so a method other than GET here would
  // come from the operator.
  for (const auto& r : test_requests()) EXPECT_EQ(r["method"], "GET") << r.dump();

  // A spec change reaches the configuration and rolls the pods.
  auto before = get(kube::resources::deployments(), "b");
  // Read afresh because replace sends the whole object: the one create_bouncer returned lacks the
  // finalizer added since, and sending it back would remove that.
  auto b = get(bouncers(), "b");
  (*b)["spec"]["title"] = "Renamed";
  ASSERT_TRUE(run_sync(client_->replace(bouncers(), ns_, *b)));
  // The digest sits on the pod template, and a Deployment replaces its pods whenever the template
  // changes. A new Secret content alone would not restart them.
  const char* digest = "bouncer-operator.tarnwick.io/config-digest";
  ASSERT_TRUE(eventually([&] {
    auto d = get(kube::resources::deployments(), "b");
    return d && (*d)["spec"]["template"]["metadata"]["annotations"][digest] !=
                    (*before)["spec"]["template"]["metadata"]["annotations"][digest];
  }));
  // Creation gives generation 1 and the new title makes it 2; the status has to catch up with
  // that.
  ASSERT_TRUE(eventually(
      [&] { return get(bouncers(), "b").value()["status"]["observed_generation"] == 2; }));
  mark_available("b");
  ASSERT_TRUE(eventually([&] { return ready_is("b", "True", "Available"); }));

  // Drift: a deleted Service comes back; a Deployment changed by hand is put back.
  ASSERT_TRUE(run_sync(client_->remove(kube::resources::services(), ns_, "b")));
  ASSERT_TRUE(eventually([&] {
    auto s = get(kube::resources::services(), "b");
    // The uid shows that the Service was made again for this bouncer and not merely that some
    // Service has the name.
    return s && (*s)["metadata"]["ownerReferences"][0]["uid"] == uid;
  }));
  // A merge patch touches nothing but replicas, so the operator has to notice one field going from
  // 1 to 3 and set it back.
  ASSERT_TRUE(run_sync(client_->patch(kube::resources::deployments(), ns_, "b",
                                      kube::PatchType::merge, Json{{"spec", {{"replicas", 3}}}})));
  ASSERT_TRUE(eventually([&] {
    auto d = get(kube::resources::deployments(), "b");
    return d && (*d)["spec"]["replicas"] == 1;
  }));
}

TEST_F(OperatorTest, DeletionDropsTheDatabaseThenTheFinalizer) {
  auto op = start_operator();
  create_bouncer("gone", kMinimalSpec);
  ASSERT_TRUE(eventually([&] { return ready_is("gone", "False", "Progressing"); }));
  // Read now, because once the bouncer is gone there is no object left to take the uid from.
  const std::string uid = uid_of("gone");
  ASSERT_TRUE(database_exists(uid));
  // The operator owned the database only while making it.
  EXPECT_FALSE(operator_is_member_of(uid));
  ASSERT_TRUE(run_sync(client_->remove(bouncers(), ns_, "gone")));
  // The finalizer keeps the object readable until the operator removes it, so its disappearance
  // marks the end of the cleanup.
  ASSERT_TRUE(eventually([&] { return !get(bouncers(), "gone").has_value(); }));
  // Checked once without polling: the database has to be dropped before the finalizer goes, so it
  // must already be missing here. The Secret below may go later and is polled.
  EXPECT_FALSE(database_exists(uid));
  EXPECT_TRUE(eventually([&] { return !get(kube::resources::secrets(), "gone-db").has_value(); }));
}

// Deleting a bouncer named after someone else's Deployment removed that Deployment: the
// operator deleted the child's name without looking whose it was.
TEST_F(OperatorTest, DeletionLeavesAForeignDeploymentOfTheSameName) {
  // Made before the operator starts and without an ownerReference, so the name is taken by the
  // time the bouncer appears.
  ASSERT_TRUE(run_sync(client_->create(
      kube::resources::deployments(), ns_,
      Json::parse(R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"victim"},
        "spec":{"selector":{"matchLabels":{"app":"v"}},"template":{"metadata":{"labels":
        {"app":"v"}},"spec":{"containers":[{"name":"c","image":"registry.example/app:1"}]}}}})"))));
  auto op = start_operator();
  create_bouncer("victim", kMinimalSpec);
  ASSERT_TRUE(eventually([&] { return ready_is("victim", "False", "ChildConflict"); }))
      << ready("victim").dump();
  ASSERT_TRUE(run_sync(client_->remove(bouncers(), ns_, "victim")));
  // The conflict must not block deletion: the finalizer has to go although the operator never got
  // its own Deployment.
  ASSERT_TRUE(eventually([&] { return !get(bouncers(), "victim").has_value(); }));
  auto kept = get(kube::resources::deployments(), "victim");
  ASSERT_TRUE(kept);
  // The operator must not have adopted the Deployment either, since an owner reference would let
  // garbage collection remove it along with the bouncer.
  EXPECT_FALSE((*kept)["metadata"].contains("ownerReferences"));
}

// A Secret NAME-tls that cert-manager did not fill for the bouncer's Certificate was mounted
// into the user's pod and named as the Certificate's secretName.
TEST_F(OperatorTest, ForeignTlsSecretIsNeverMounted) {
  // The name is what the operator would use for a bouncer called tlsb: the bouncer's name followed
  // by -tls.
  ASSERT_TRUE(run_sync(
      client_->create(kube::resources::secrets(), ns_,
                      Json{{"apiVersion", "v1"},
                           {"kind", "Secret"},
                           {"metadata", {{"name", "tlsb-tls"}}},
                           {"stringData", {{"tls.crt", "someone else's"}, {"tls.key", "key"}}}})));
  auto op = start_operator();
  Json spec = kMinimalSpec;
  spec["listeners"] = Json::array({{{"address", ":6697"}, {"tls", true}}});
  spec["tls"] = {{"issuer_ref", {{"name", "i"}, {"kind", "Issuer"}}}, {"dns_names", Json::array()}};
  create_bouncer("tlsb", spec);
  ASSERT_TRUE(eventually([&] { return ready_is("tlsb", "False", "ChildConflict"); }))
      << ready("tlsb").dump();
  // The message has to name the Secret, so that the user can tell which object is in the way.
  EXPECT_NE(ready("tlsb")["message"].get<std::string>().find("tlsb-tls"), std::string::npos);
  // No Deployment at all, rather than one without the certificate.
  EXPECT_FALSE(get(kube::resources::deployments(), "tlsb"));
}

// cert-manager run with --enable-certificate-owner-ref makes the Certificate the controller of
// the Secret it fills: that Secret is the bouncer's, one controlled by another object is not.
TEST_F(OperatorTest, TlsSecretControlledByItsCertificateIsMounted) {
  auto op = start_operator();
  Json spec = kMinimalSpec;
  spec["listeners"] = Json::array({{{"address", ":6697"}, {"tls", true}}});
  spec["tls"] = {{"issuer_ref", {{"name", "i"}, {"kind", "Issuer"}}}, {"dns_names", Json::array()}};
  create_bouncer("tlsc", spec);
  std::optional<Json> cert;
  // The lambda assigns to cert while polling, so the Certificate found here is the one the helpers
  // below read.
  ASSERT_TRUE(eventually([&] { return (cert = get(certificates(), "tlsc")).has_value(); }));
  // Plays cert-manager's part by building the Secret from the Certificate's own spec. Only the
  // owner's uid varies between the two uses below, so kind and name still say Certificate tlsc the
  // second time and the uid alone has to give the other owner away.
  auto secret_owned_by = [&](const std::string& uid) {
    return Json{{"apiVersion", "v1"},
                {"kind", "Secret"},
                {"metadata",
                 {{"name", (*cert)["spec"]["secretName"]},
                  {"labels", (*cert)["spec"]["secretTemplate"]["labels"]},
                  {"annotations", {{"cert-manager.io/certificate-name", "tlsc"}}},
                  {"ownerReferences", Json::array({{{"apiVersion", "cert-manager.io/v1"},
                                                    {"kind", "Certificate"},
                                                    {"name", "tlsc"},
                                                    {"uid", uid},
                                                    {"controller", true}}})}}},
                {"stringData", {{"tls.crt", "certificate"}, {"tls.key", "key"}}}};
  };
  // Empty while there is no Deployment or no digest on its pod template; a value shows that the
  // operator has accepted the TLS Secret and built the pod from it.
  auto tls_digest = [&]() -> std::string {
    auto d = get(kube::resources::deployments(), "tlsc");
    if (!d) return "";
    return (*d)["spec"]["template"]["metadata"]["annotations"].value(
        "bouncer-operator.tarnwick.io/tls-digest", "");
  };
  ASSERT_TRUE(run_sync(client_->create(kube::resources::secrets(), ns_,
                                       secret_owned_by((*cert)["metadata"]["uid"]))));
  ASSERT_TRUE(eventually([&] { return !tls_digest().empty(); })) << ready("tlsc").dump();
  EXPECT_FALSE(ready_is("tlsc", "False", "ChildConflict"));

  ASSERT_TRUE(run_sync(client_->remove(kube::resources::secrets(), ns_, "tlsc-tls")));
  // Waits until the name is free, because the next create uses it again.
  ASSERT_TRUE(eventually([&] { return !get(kube::resources::secrets(), "tlsc-tls"); }));
  // Controlled by another object (one that exists: the server collects orphans).
  auto other = run_sync(client_->create(
      kube::resources::config_maps(), ns_,
      Json{{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "someone-else"}}}}));
  ASSERT_TRUE(other);
  ASSERT_TRUE(run_sync(client_->create(kube::resources::secrets(), ns_,
                                       secret_owned_by((*other)["metadata"]["uid"]))));
  ASSERT_TRUE(eventually([&] { return ready_is("tlsc", "False", "ChildConflict"); }))
      << ready("tlsc").dump();
}

// A bouncer's role could connect to the operator's own database, and every role could read the
// bouncers' names from the database comments.
TEST_F(OperatorTest, BouncerRoleStaysInItsOwnDatabase) {
  auto op = start_operator();
  create_bouncer("alices-secret-project", kMinimalSpec);
  ASSERT_TRUE(
      eventually([&] { return ready_is("alices-secret-project", "False", "Progressing"); }));
  // Serves below as database name and as login role.
  const std::string db = database_name(uid_of("alices-secret-project"));
  auto secret = get(kube::resources::secrets(), "alices-secret-project-db");
  ASSERT_TRUE(secret);
  std::string password;
  {
    const std::string encoded = (*secret)["data"]["password"];
    std::string decoded(encoded.size(), '\0');
    // EVP_DecodeBlock writes 3 bytes for each 4 characters and counts padding as zero bytes: YWI=
    // gives 3, the bytes a, b and NUL. The trailing zeros are therefore cut off below, or the
    // login would fail.
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                  reinterpret_cast<const unsigned char*>(encoded.data()),
                                  static_cast<int>(encoded.size()));
    ASSERT_GT(n, 0);
    decoded.resize(static_cast<std::size_t>(n));
    while (!decoded.empty() && decoded.back() == '\0') decoded.pop_back();
    password = decoded;
  }
  // A refused login shows up as broken_connection and becomes false; other exceptions pass through
  // and fail the test.
  auto connect_as_bouncer = [&](const std::string& database) {
    try {
      return connect(database, db, password) != nullptr;
    } catch (const pqxx::broken_connection&) {
      return false;
    }
  };
  // This success gives the next line its meaning: the password is right, so the refusal there
  // concerns the database and not the login.
  EXPECT_TRUE(connect_as_bouncer(db));
  EXPECT_FALSE(connect_as_bouncer("bouncer_operator"));
  // Reads the comment as the operator's role, from another database, since database comments are
  // visible across the whole server. exec_params1 throws unless exactly one row matches, and as
  // throws on null, so a missing database or comment fails the test too.
  auto comment = [&] {
    auto conn = connect("bouncer_operator", "bouncer_operator", "operator-test");
    pqxx::nontransaction tx(*conn);
    return tx
        .exec_params1(
            "SELECT shobj_description(oid, 'pg_database') FROM pg_database "
            "WHERE datname = $1",
            db)[0]
        .as<std::string>();
  };
  EXPECT_EQ(comment().find("alices-secret-project"), std::string::npos) << comment();
  EXPECT_EQ(comment().find(ns_), std::string::npos) << comment();

  // A database made by an earlier version carries the bouncer's name in its comment: the
  // next reconcile writes the uid-only one.
  {
    // COMMENT ON DATABASE needs the owner, so the test logs in as the bouncer's role. The
    // statement takes no parameters, hence the quoting by hand.
    auto owner = connect(db, db, password);
    pqxx::nontransaction tx(*owner);
    tx.exec0("COMMENT ON DATABASE " + tx.quote_name(db) + " IS " +
             tx.quote("SojuBouncer " + ns_ + "/alices-secret-project"));
  }
  // Makes sure the old form is really in place, as the wait further down would otherwise succeed
  // without the operator doing anything.
  ASSERT_NE(comment().find("alices-secret-project"), std::string::npos);
  // A changed label leaves the spec and generation alone but still sends the operator an event,
  // which is enough to make it reconcile.
  auto touched = get(bouncers(), "alices-secret-project");
  ASSERT_TRUE(touched);
  (*touched)["metadata"]["labels"]["touched"] = "1";
  ASSERT_TRUE(run_sync(client_->replace(bouncers(), ns_, *touched)));
  EXPECT_TRUE(eventually([&] {
    return comment().find("alices-secret-project") == std::string::npos;
  })) << comment();
  // Rewriting the comment must not leave the operator a member of the bouncer's role.
  EXPECT_FALSE(operator_is_member_of(uid_of("alices-secret-project")));
}

// With a wrong password for the operator's own role the bouncer's status showed the server's
// message: its address and the operator's role name.
TEST_F(OperatorTest, DatabaseFailureDetailsStayInTheLog) {
  // Built directly because start_operator has no parameter for extra environment variables.
  auto op = std::make_unique<OperatorProcess>(
      std::vector<std::string>{"--namespace", ns_}, "operator-wrong-password",
      std::vector<std::string>{"BOUNCER_OPERATOR_DB_PASSWORD=wrong-password"});
  create_bouncer("db-refused", kMinimalSpec);
  ASSERT_TRUE(eventually([&] { return ready_is("db-refused", "False", "DatabaseUnavailable"); }))
      << ready("db-refused").dump();
  const std::string message = ready("db-refused")["message"];
  // Each entry is a piece of what a failed login would report; the status message may contain none
  // of them, not even the plain word password.
  for (const char* detail :
       {"127.0.0.1", "bouncer_operator", "password", "FATAL", kPostgresPort.c_str()})
    EXPECT_EQ(message.find(detail), std::string::npos) << message;
}

TEST_F(OperatorTest, UnreadableBouncerGetsAWarningAndNoStatus) {
  auto op = start_operator();
  create_bouncer("good", kMinimalSpec);
  create_bouncer("bad", kMinimalSpec);
  // Lets the operator write its normal status first, so that the patch spoils a finished one.
  ASSERT_TRUE(eventually([&] { return ready_is("bad", "False", "Progressing"); }));
  // A status the schema admits but the operator's reader refuses: reason null.
  Json bad_status = {{"status",
                      {{"conditions", Json::array({{{"type", "Ready"},
                                                    {"status", "False"},
                                                    {"reason", nullptr},
                                                    {"message", "m"},
                                                    {"last_transition_time", "x"}}})}}}};
  ASSERT_TRUE(
      run_sync(client_->patch_status(bouncers(), ns_, "bad", kube::PatchType::merge, bad_status)));
  ASSERT_TRUE(eventually([&] {
    // A status write the operator had already decided on (from its cache before this patch
    // arrived) may land after it: then the object reads well again, so spoil it once more.
    if (!ready("bad")["reason"].is_null())
      run_sync(client_->patch_status(bouncers(), ns_, "bad", kube::PatchType::merge, bad_status));
    // Looks for a Warning about this very bouncer whose note mentions reason, the field that
    // cannot be read.
    auto events = run_sync(client_->list(kube::resources::events(), ns_));
    if (!events) return false;
    for (const auto& e : events->items)
      if (e.value("type", "") == "Warning" && e["regarding"].value("name", "") == "bad" &&
          e["regarding"].value("kind", "") == "SojuBouncer" &&
          e.value("note", "").find("reason") != std::string::npos)
        return true;
    return false;
  }));
  // Leaves the operator a second in which it could wrongly overwrite the status.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(ready("bad")["reason"].is_null());  // not rewritten
  // One unreadable object must not hold up the others: good still has to reach Available.
  mark_available("good");
  EXPECT_TRUE(eventually([&] { return ready_is("good", "True", "Available"); }));
}

TEST_F(OperatorTest, ApiServerRestartAnd410) {
  auto op = start_operator();
  create_bouncer("before", kMinimalSpec);
  ASSERT_TRUE(eventually([&] { return ready_is("before", "False", "Progressing"); }));
  ASSERT_EQ(run_program({"bash", kApiserverScript, "stop", kApiserverState}), 0);
  // Keeps the server away long enough for the operator to run into failed requests.
  std::this_thread::sleep_for(2s);
  // Port and token are the same as before, so the kubeconfig held by test and operator stays
  // valid. The next line sends a request at once, so the script has to return only when the server
  // answers.
  ASSERT_EQ(run_program({"bash", kApiserverScript, "start", kApiserverState, kApiserverPort,
                         "--token", kToken}),
            0);
  create_bouncer("after-restart", kMinimalSpec);
  // The wider limit leaves room for the operator's waits between attempts to reconnect.
  ASSERT_TRUE(eventually([&] { return ready_is("after-restart", "False", "Progressing"); }, 60s));
  ASSERT_TRUE(control("compact"));
  // Together with the compaction before it, this makes the reopened watches meet a 410; the new
  // bouncer is seen only if the operator lists again.
  ASSERT_TRUE(control("close-watches"));
  create_bouncer("after-410", kMinimalSpec);
  ASSERT_TRUE(eventually([&] { return ready_is("after-410", "False", "Progressing"); }, 60s));
  // The same process has to have lived through the restart and the 410, not exited on either.
  EXPECT_TRUE(op->running());
}

TEST_F(OperatorTest, PostgresStoppedAndRestarted) {
  auto op = start_operator();
  // Paused before the bouncer exists, so its database cannot have been made already.
  ASSERT_EQ(run_program({"bash", kPostgresScript, "pause"}, kPostgresEnv), 0);
  create_bouncer("db-down", kMinimalSpec);
  // Kept in a variable and asserted only after the resume: a fatal assertion here would leave
  // PostgreSQL paused for the tests that follow.
  const bool reported =
      eventually([&] { return ready_is("db-down", "False", "DatabaseUnavailable"); });
  ASSERT_EQ(run_program({"bash", kPostgresScript, "resume"}, kPostgresEnv), 0);
  ASSERT_TRUE(reported) << ready("db-down").dump();
  // Nothing touches the bouncer in between, so the operator has to try again by itself.
  EXPECT_TRUE(eventually([&] { return ready_is("db-down", "False", "Progressing"); }, 60s))
      << ready("db-down").dump();
  EXPECT_TRUE(database_exists(uid_of("db-down")));
}

TEST_F(OperatorTest, TwoInstancesUnderLeaderElection) {
  // The lease lasts 3 seconds, renewal is given up after 2 and tried each second, so a crashed
  // leader is replaced within seconds. The Lease lives in the test's namespace, apart from those
  // of other tests.
  const std::vector<std::string> flags = {"--namespace",
                                          ns_,
                                          "--leader-elect",
                                          "--leader-election-namespace",
                                          ns_,
                                          "--leader-election-lease-duration",
                                          "3",
                                          "--leader-election-renew-deadline",
                                          "2",
                                          "--leader-election-retry-period",
                                          "1"};
  auto first = start_operator(flags, "leader-a");
  // The second instance starts only once the Lease has a holder, which makes the first one the
  // leader that is killed below.
  ASSERT_TRUE(eventually([&] {
    auto lease = get(kube::resources::leases(), "bouncer-operator");
    return lease && !(*lease)["spec"].value("holderIdentity", "").empty();
  }));
  auto second = start_operator(flags, "leader-b");
  create_bouncer("one", kMinimalSpec);
  ASSERT_TRUE(eventually([&] { return ready_is("one", "False", "Progressing"); }));
  const std::string holder =
      get(kube::resources::leases(), "bouncer-operator").value()["spec"]["holderIdentity"];

  // Writes came from one instance only: every bouncer write carries one field manager... the
  // loopback server does not record who wrote, so count the Lease holders instead.
  first->stop(SIGKILL);  // a crash: the Lease is not released
  ASSERT_TRUE(eventually(
      [&] {
        // An empty holder also differs from the old one but is no takeover, so both conditions are
        // needed.
        auto lease = get(kube::resources::leases(), "bouncer-operator");
        return lease && (*lease)["spec"].value("holderIdentity", "") != holder &&
               !(*lease)["spec"].value("holderIdentity", "").empty();
      },
      30s));
  create_bouncer("two", kMinimalSpec);
  // The first process is dead, so this status can only come from the second.
  EXPECT_TRUE(eventually([&] { return ready_is("two", "False", "Progressing"); }, 30s));
  EXPECT_TRUE(second->running());
}

// A standby only reads the Lease: while another holder's Lease is valid it writes nothing,
// through bouncers created and a resync period passed; once that Lease expires it takes over.
TEST_F(OperatorTest, StandbyMakesNoWriteUntilTheLeaseExpires) {
  // Kept for the second half, where renewTime is set to two hours before it: 7200 seconds back
  // against a duration of 3600, so the Lease then counts as run out for an hour.
  const auto now = std::chrono::system_clock::now();
  ASSERT_TRUE(run_sync(client_->create(kube::resources::leases(), ns_,
                                       Json{{"apiVersion", "coordination.k8s.io/v1"},
                                            {"kind", "Lease"},
                                            {"metadata", {{"name", "bouncer-operator"}}},
                                            {"spec",
                                             {{"holderIdentity", "another-instance"},
                                              {"leaseDurationSeconds", 3600},
                                              {"renewTime", kube::format_micro_time(now)}}}})));
  create_bouncer("waiting", kMinimalSpec);
  // Comes after the Lease and the first bouncer are created, so these writes are not in the
  // record, and before the standby starts, so all its requests are.
  ASSERT_TRUE(control("requests/clear"));
  auto standby =
      start_operator({"--namespace", ns_, "--leader-elect", "--leader-election-namespace", ns_,
                      "--resync-period", "1", "--leader-election-retry-period", "1"},
                     "standby");
  create_bouncer("waiting-too", kMinimalSpec);
  // Time for about four rounds of the one-second retry and resync periods.
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(standby->running());
  int lease_reads = 0;
  for (const auto& r : test_requests()) {
    if (r["method"] == "POST" && r.value("path", "").find("/sojubouncers") != std::string::npos)
      continue;  // the test's own create
    EXPECT_EQ(r["method"], "GET") << r.dump();
    if (r.value("path", "").find("/leases/bouncer-operator") != std::string::npos) ++lease_reads;
  }
  // Shows that the standby was at work: without its reads of the Lease, a process that did nothing
  // would pass the check for writes as well.
  EXPECT_GE(lease_reads, 2);
  // No Ready condition has been written for the bouncer that was there before the standby started.
  EXPECT_TRUE(ready("waiting").is_null());

  // The other holder stops renewing: its Lease runs out and the standby takes over.
  ASSERT_TRUE(run_sync(client_->patch(
      kube::resources::leases(), ns_, "bouncer-operator", kube::PatchType::merge,
      Json{{"spec", {{"renewTime", kube::format_micro_time(now - std::chrono::hours(2))}}}})));
  // Both bouncers were created before the takeover, so the new leader has to pick up existing
  // objects and not just new events.
  EXPECT_TRUE(eventually([&] { return ready_is("waiting", "False", "Progressing"); }, 30s));
  EXPECT_TRUE(eventually([&] { return ready_is("waiting-too", "False", "Progressing"); }));
  EXPECT_NE(get(kube::resources::leases(), "bouncer-operator").value()["spec"]["holderIdentity"],
            "another-instance");
}

}  // namespace
}  // namespace bouncer
