// The configuration search and the kubeconfig reader, on files written into a temporary
// folder; the environment is a map the tests fill.
#include "kube/config.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// "-----BEGIN CERTIFICATE-----\nCA\n" in base64; what the reader decodes it to.
constexpr const char* kCaData = "LS0tLS1CRUdJTiBDRVJUSUZJQ0FURS0tLS0tCkNBCg==";
// There is no END line, so this is not a complete certificate. The tests that use it check that
// the data is decoded, not that it parses as PEM.
constexpr const char* kCaPem = "-----BEGIN CERTIFICATE-----\nCA\n";

// Gives each test its own folder and a way to build the search inputs from it, so neither the real
// environment nor the user's own kubeconfig affects the results.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep tests that run in parallel apart. Whatever an earlier
    // process with the same id left behind is removed first.
    dir_ = fs::temp_directory_path() /
           ("kube-config-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Creates missing parent folders, so names such as certs/ca.crt work, and overwrites a file that
  // is already there.
  fs::path write(const std::string& name, const std::string& text) {
    const fs::path path = dir_ / name;
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the path is returned. Binary mode keeps the line ends as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  kube::ConfigSources sources(std::map<std::string, std::string> env) {
    kube::ConfigSources s;
    // The map is moved into the lambda, so the sources stay valid after this function returns. A
    // variable not in the map is nullopt, which is different from one set to an empty string.
    s.getenv = [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Points into the test folder in place of the real mount. The folder exists only if a test
    // writes files there.
    s.service_account_dir = dir_ / "serviceaccount";
    return s;
  }

  fs::path dir_;
};

// A kubeconfig with one context "ctx" of cluster "c" and user "u", bodies given by the test.
std::string kubeconfig(const std::string& cluster, const std::string& user,
                       const std::string& context_extra = "") {
  // The bodies are pasted in as they are, so each of their lines must be indented by four spaces
  // and end in a newline. Otherwise the YAML would nest wrongly or run lines together.
  return "apiVersion: v1\nkind: Config\ncurrent-context: ctx\n"
         "clusters:\n- name: c\n  cluster:\n" +
         cluster + "users:\n- name: u\n  user:\n" + user +
         "contexts:\n- name: ctx\n  context:\n    cluster: c\n    user: u\n" + context_extra;
}

TEST_F(ConfigTest, ReadsEachKubeconfigForm) {
  write("certs/ca.crt", "CA FILE");
  write("certs/client.crt", "CERT");
  write("certs/client.key", "KEY");
  // The blanks and the newline are there on purpose: the token file case expects just
  // "file-token-1".
  write("token", "  file-token-1\n");
  // cluster, user and context_extra are the pieces handed to kubeconfig(); check looks at the
  // parsed result.
  struct Case {
    std::string name, cluster, user, context_extra;
    std::function<void(const kube::Config&)> check;
  };
  const std::vector<Case> cases = {
      {"token and CA data",
       "    server: https://10.0.0.1:6443/\n    certificate-authority-data: " +
           std::string(kCaData) + "\n",
       "    token: abc\n", "    namespace: team-a\n",
       [](const kube::Config& c) {
         // The trailing slash of the input is dropped, so a path that starts with a slash can be
         // appended to server.
         EXPECT_EQ(c.server, "https://10.0.0.1:6443");
         EXPECT_EQ(c.tls.ca_pem, kCaPem);
         EXPECT_EQ(c.token, "abc");
         EXPECT_EQ(c.default_namespace, "team-a");
         EXPECT_FALSE(c.tls.insecure_skip_verify);
       }},
      {"files relative to the kubeconfig",
       "    server: https://h:1\n    certificate-authority: certs/ca.crt\n",
       "    client-certificate: certs/client.crt\n    client-key: certs/client.key\n", "",
       [this](const kube::Config& c) {
         // Relative paths are resolved against the folder passed to parse_kubeconfig, here dir_,
         // and not against the working directory.
         EXPECT_EQ(c.tls.ca_file, (dir_ / "certs/ca.crt").string());
         EXPECT_EQ(c.tls.client_cert_file, (dir_ / "certs/client.crt").string());
         EXPECT_EQ(c.tls.client_key_file, (dir_ / "certs/client.key").string());
         // No namespace is given in this context, so the name "default" is filled in.
         EXPECT_EQ(c.default_namespace, "default");
       }},
      {"client certificate data", "    server: https://h:1\n",
       "    client-certificate-data: " + std::string(kCaData) +
           "\n    client-key-data: " + std::string(kCaData) + "\n",
       "",
       [](const kube::Config& c) {
         // Certificate and key use the same sample data, since only the decoding into the two
         // fields is checked.
         EXPECT_EQ(c.tls.client_cert_pem, kCaPem);
         EXPECT_EQ(c.tls.client_key_pem, kCaPem);
       }},
      {"token file and insecure", "    server: https://h:1\n    insecure-skip-tls-verify: true\n",
       "    tokenFile: token\n", "",
       [](const kube::Config& c) {
         EXPECT_TRUE(c.tls.insecure_skip_verify);
         // The config holds a reader for the file and not the token text, so the token is fetched
         // when asked for.
         ASSERT_TRUE(c.token_file);
         EXPECT_EQ(c.token_file->token().value_or(""), "file-token-1");
       }},
      {"plain http and basic credentials", "    server: http://127.0.0.1:8080\n",
       "    username: admin\n    password: pw\n", "",
       [](const kube::Config& c) {
         EXPECT_EQ(c.server, "http://127.0.0.1:8080");
         ASSERT_TRUE(c.basic);
         EXPECT_EQ(c.basic->user, "admin");
         EXPECT_EQ(c.basic->password, "pw");
       }},
  };
  for (const Case& c : cases) {
    // Adds the case name to any failure below, including those raised inside the check lambda.
    SCOPED_TRACE(c.name);
    const auto config =
        kube::parse_kubeconfig(kubeconfig(c.cluster, c.user, c.context_extra), dir_);
    ASSERT_TRUE(config.has_value()) << config.error().message;
    c.check(*config);
    // source says where the configuration came from and must name the context that was used.
    EXPECT_NE(config->source.find("context ctx"), std::string::npos) << config->source;
  }
}

TEST_F(ConfigTest, JsonKubeconfigAndAnExplicitContext) {
  // YAML accepts JSON of this form, so one reader serves both. The two contexts differ in cluster
  // and namespace but share the user.
  const std::string json = R"({"current-context":"a","contexts":[
      {"name":"a","context":{"cluster":"ca","user":"u"}},
      {"name":"b","context":{"cluster":"cb","user":"u","namespace":"nb"}}],
    "clusters":[{"name":"ca","cluster":{"server":"http://a:1"}},
                {"name":"cb","cluster":{"server":"http://b:2"}}],
    "users":[{"name":"u","user":{"token":"t"}}]})";
  const auto current = kube::parse_kubeconfig(json, dir_);
  ASSERT_TRUE(current.has_value()) << current.error().message;
  EXPECT_EQ(current->server, "http://a:1");
  const auto chosen = kube::parse_kubeconfig(json, dir_, std::string("b"));
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
  EXPECT_EQ(chosen->server, "http://b:2");
  EXPECT_EQ(chosen->default_namespace, "nb");
}

TEST_F(ConfigTest, MissingOrBadPiecesAreNamed) {
  // text is the whole kubeconfig, and says is a part of the message that must name the faulty
  // piece.
  struct Case {
    std::string text, says;
  };
  const std::string server = "    server: https://h:1\n";
  // Each entry is broken in one way, from missing names through bad values to text that is not a
  // mapping, so the message can be tied to that one cause.
  const std::vector<Case> cases = {
      {"current-context: ''\n", "current-context is not set"},
      {"current-context: nope\ncontexts: []\n", "context 'nope' is not defined"},
      {"current-context: ctx\ncontexts:\n- name: ctx\n  context:\n    cluster: gone\n",
       "names cluster 'gone', which is not defined"},
      {kubeconfig("    certificate-authority-data: " + std::string(kCaData) + "\n",
                  "    token: t\n"),
       "cluster 'c' has no server"},
      {kubeconfig("    server: h:1\n", "    token: t\n"), "is not an http or https URL"},
      {kubeconfig(server + "    certificate-authority: missing/ca.crt\n", "    token: t\n"),
       "certificate-authority " + (dir_ / "missing/ca.crt").string() + " does not exist"},
      {kubeconfig(server + "    certificate-authority-data: '***'\n", "    token: t\n"),
       "certificate-authority-data is not base64"},
      {kubeconfig(server, "    client-certificate-data: " + std::string(kCaData) + "\n"),
       "user 'u' has a client certificate but no client key"},
      {kubeconfig(server, "    tokenFile: missing-token\n"), "missing-token"},
      {kubeconfig(server, "    exec:\n      command: helper\n"), "credential plugin"},
      {"current-context: ctx\ncontexts:\n- name: ctx\n  context:\n    cluster: c\n    user: who\n"
       "clusters:\n- name: c\n  cluster:\n" +
           server,
       "names user 'who', which is not defined"},
      {"clusters: {a: 1}\n", "clusters is not a list"},
      {"key: [unclosed\n", "is not YAML"},
      {"- a list\n", "not a mapping"},
  };
  for (const Case& c : cases) {
    const auto config = kube::parse_kubeconfig(c.text, dir_);
    // On an unexpected success there is no error to print, so the expected text identifies the
    // case.
    ASSERT_FALSE(config.has_value()) << c.says;
    EXPECT_NE(config.error().message.find(c.says), std::string::npos) << config.error().message;
  }
}

TEST_F(ConfigTest, KubeconfigListMergesWithTheFirstFileWinning) {
  // This file has no clusters, so it is usable only together with the second one, which supplies
  // cluster c.
  const fs::path first = write("first",
                               "current-context: a\n"
                               "contexts:\n- name: a\n  context: {cluster: c, user: u}\n"
                               "users:\n- name: u\n  user: {token: first-token}\n");
  // Repeats current-context and user u with other values. Taking "other" would fail, as no such
  // context is defined, and taking this user would give second-token.
  const fs::path second = write("second",
                                "current-context: other\n"
                                "clusters:\n- name: c\n  cluster: {server: 'http://s:1'}\n"
                                "users:\n- name: u\n  user: {token: second-token}\n");
  const auto config =
      kube::load_config(sources({{"KUBECONFIG", first.string() + "::" + (dir_ / "absent").string() +
                                                    ":" + second.string()}}));
  ASSERT_TRUE(config.has_value()) << config.error().message;
  EXPECT_EQ(config->server, "http://s:1");
  EXPECT_EQ(config->token, "first-token");
}

TEST_F(ConfigTest, SearchOrderExplicitThenKubeconfigVariableThenHomeThenInCluster) {
  // Each file gets a different server host, so the server in the result tells which source was
  // chosen.
  auto file = [&](const std::string& name, const std::string& server) {
    return write(name, kubeconfig("    server: " + server + "\n", "    token: t\n")).string();
  };
  const std::string explicit_path = file("explicit", "http://explicit:1");
  const std::string env_path = file("env", "http://env:1");
  file("home/.kube/config", "http://home:1");
  write("serviceaccount/token", "sa-token\n");
  write("serviceaccount/ca.crt", "CA");
  write("serviceaccount/namespace", "pods-ns\n");
  const std::map<std::string, std::string> in_cluster = {{"KUBERNETES_SERVICE_HOST", "10.96.0.1"},
                                                         {"KUBERNETES_SERVICE_PORT", "443"}};
  // Adds the in-cluster variables to every environment, so that source is available throughout and
  // it is the order that decides. insert() does not replace keys already in extra.
  auto env = [&](std::map<std::string, std::string> extra) {
    extra.insert(in_cluster.begin(), in_cluster.end());
    return extra;
  };

  // All four sources are present here. The following calls take away the strongest one each time,
  // so the next in line must win.
  auto with_explicit = sources(env({{"KUBECONFIG", env_path}, {"HOME", (dir_ / "home").string()}}));
  with_explicit.kubeconfig_path = explicit_path;
  EXPECT_EQ(kube::load_config(with_explicit)->server, "http://explicit:1");
  EXPECT_EQ(kube::load_config(
                sources(env({{"KUBECONFIG", env_path}, {"HOME", (dir_ / "home").string()}})))
                ->server,
            "http://env:1");
  EXPECT_EQ(kube::load_config(sources(env({{"HOME", (dir_ / "home").string()}})))->server,
            "http://home:1");

  // HOME is now dir_ itself, which has no .kube/config because that file was written under home/.
  // KUBECONFIG is unset, so only the service account is left.
  const auto pod = kube::load_config(sources(env({{"HOME", dir_.string()}})));
  ASSERT_TRUE(pod.has_value()) << pod.error().message;
  EXPECT_EQ(pod->server, "https://10.96.0.1:443");
  EXPECT_EQ(pod->tls.ca_file, (dir_ / "serviceaccount/ca.crt").string());
  // The namespace file ends in a newline, which must not become part of the name.
  EXPECT_EQ(pod->default_namespace, "pods-ns");
  ASSERT_TRUE(pod->token_file);
  EXPECT_EQ(pod->token_file->token().value_or(""), "sa-token");
  EXPECT_EQ(pod->source, "in-cluster service account");

  // With nothing to find, the message has to list each place that was tried and why it did not
  // serve.
  const auto nothing = kube::load_config(sources({{"HOME", dir_.string()}}));
  ASSERT_FALSE(nothing.has_value());
  EXPECT_NE(nothing.error().message.find("KUBECONFIG is not set"), std::string::npos);
  EXPECT_NE(nothing.error().message.find(".kube/config does not exist"), std::string::npos);
  EXPECT_NE(nothing.error().message.find("KUBERNETES_SERVICE_HOST is not set"), std::string::npos);

  // KUBECONFIG is set but leads nowhere, which gets a message of its own and not the one for an
  // unset variable.
  const auto dangling = kube::load_config(sources({{"KUBECONFIG", (dir_ / "absent").string()}}));
  ASSERT_FALSE(dangling.has_value());
  EXPECT_NE(dangling.error().message.find("KUBECONFIG names no existing file"), std::string::npos);
}

TEST_F(ConfigTest, InClusterNamesWhatIsMissing) {
  const std::map<std::string, std::string> env = {{"KUBERNETES_SERVICE_HOST", "fd00::1"},
                                                  {"KUBERNETES_SERVICE_PORT", "6443"}};
  // Looks at the folder anew on each call. The test adds one file between calls, so each attempt
  // gets one step further than the last.
  auto attempt = [&] {
    return kube::in_cluster_config(sources(env).getenv, dir_ / "serviceaccount");
  };
  auto no_token = attempt();
  ASSERT_FALSE(no_token.has_value());
  EXPECT_NE(no_token.error().message.find((dir_ / "serviceaccount/token").string()),
            std::string::npos)
      << no_token.error().message;
  write("serviceaccount/token", "t");
  auto no_ca = attempt();
  ASSERT_FALSE(no_ca.has_value());
  EXPECT_NE(no_ca.error().message.find("ca.crt does not exist"), std::string::npos);
  write("serviceaccount/ca.crt", "CA");
  auto ok = attempt();
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  // An IPv6 address needs brackets in a URL; without them the port could not be told from the
  // address.
  EXPECT_EQ(ok->server, "https://[fd00::1]:6443");
  // No namespace file was written, so the fallback applies.
  EXPECT_EQ(ok->default_namespace, "default");
  // dir_ itself holds no token file either, yet the message names the port variable, so the
  // environment is checked before the files.
  auto no_port = kube::in_cluster_config(sources({{"KUBERNETES_SERVICE_HOST", "h"}}).getenv, dir_);
  ASSERT_FALSE(no_port.has_value());
  EXPECT_NE(no_port.error().message.find("KUBERNETES_SERVICE_PORT"), std::string::npos);
}

TEST_F(ConfigTest, TokenFileIsReadAgainWhenItChanges) {
  const fs::path path = write("token", "first\n");
  // One object is kept across the following changes, because the test is about what it remembers
  // between calls.
  kube::TokenFile token(path);
  EXPECT_EQ(token.token().value_or(""), "first");
  // A rotated token, written the way the kubelet does: a new file moved into place.
  write("token.new", "second-token\n");
  // The rename swaps the complete new file in under the old name, so a reader sees either the old
  // token or the new one and not a half-written file.
  fs::rename(dir_ / "token.new", path);
  EXPECT_EQ(token.token().value_or(""), "second-token");
  // Gone for a moment while being replaced: the last token is kept.
  fs::remove(path);
  // An outdated token may still be accepted, while none at all would fail for certain, so a
  // missing file is no error once a token has been read.
  EXPECT_EQ(token.token().value_or(""), "second-token");
  write("token", "  \n");
  // A new object is needed here: the old one still remembers second-token, while this one has
  // nothing to fall back on. The blank content is trimmed to nothing and must be reported as
  // empty.
  kube::TokenFile empty(path);
  ASSERT_FALSE(empty.token().has_value());
  EXPECT_NE(empty.token().error().find("is empty"), std::string::npos);
}

}  // namespace
