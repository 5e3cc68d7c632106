// What the operator builds from a bouncer: listeners, the soju configuration, and every child
// of a minimal and of a full bouncer.
#include "children.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "apply.hpp"

namespace bouncer {
namespace {

SojuBouncer minimal() {
  SojuBouncer b;
  b.metadata.name = "b1";
  b.metadata.namespace_ = "users";
  b.metadata.uid = "0d5a-uid";
  b.metadata.generation = 1;
  b.spec.hostname = "irc.example";
  return b;
}

SojuBouncer full() {
  SojuBouncer b = minimal();
  b.spec.hostname_cloak = "cloak.example";
  b.spec.title = "Alice's \"bouncer\"";
  b.spec.listeners = {Listener{"0.0.0.0:6697", true, false}, Listener{":8443", true, true},
                      Listener{"ws+insecure://:8080", false, false}};
  b.spec.tls = TlsSpec{IssuerRef{"letsencrypt", "ClusterIssuer"}, {"irc.example", "alt.example"}};
  b.spec.route = RouteSpec{"irc.example"};
  b.spec.resources =
      ResourceRequirements{ResourceList{"64Mi", "0.1"}, ResourceList{"128Mi", std::nullopt}};
  b.spec.auth = AuthSpec{"https://auth.example", "oauth-client"};
  return b;
}

TEST(PlanListeners, AddressesAndFlags) {
  struct Case {
    Listener listener;
    std::string uri;
    std::string port_name;
    int port;
  };
  const std::vector<Case> cases = {
      {{"0.0.0.0:6697", true, false}, "ircs://0.0.0.0:6697", "ircs-6697", 6697},
      {{":8443", true, true}, "wss://:8443", "wss-8443", 8443},
      {{"[::]:6667", false, false}, "irc+insecure://[::]:6667", "irc-6667", 6667},
      {{"127.0.0.1:80", false, true}, "ws+insecure://127.0.0.1:80", "ws-80", 80},
      // A soju URI names its own scheme; without a port it takes the scheme's usual one.
      {{"ircs://", false, false}, "ircs://", "ircs-6697", 6697},
      {{"wss://[2001:db8::1]:9000", false, false}, "wss://[2001:db8::1]:9000", "wss-9000", 9000},
      {{"10.0.0.7", false, false}, "irc+insecure://10.0.0.7", "irc-6667", 6667},
  };
  for (const auto& c : cases) {
    auto plans = plan_listeners({c.listener});
    ASSERT_TRUE(plans) << c.listener.address << ": " << plans.error().message;
    ASSERT_EQ(plans->size(), 1u);
    EXPECT_EQ((*plans)[0].uri, c.uri) << c.listener.address;
    EXPECT_EQ((*plans)[0].port_name, c.port_name) << c.listener.address;
    EXPECT_EQ((*plans)[0].port, c.port) << c.listener.address;
  }
}

TEST(PlanListeners, RefusesBadAddressesNamingTheListener) {
  const std::vector<std::pair<std::vector<Listener>, std::string>> cases = {
      {{{"ftp://:21", false, false}}, "unknown scheme"},
      {{{":0", false, false}}, "1 to 65535"},
      {{{":70000", false, false}}, "1 to 65535"},
      {{{":port", false, false}}, "1 to 65535"},
      // soju binds what a listener names: in a pod a host name is no address of its own.
      {{{"host.example:6697", false, false}}, "not an IP address"},
      {{{"wss://host.example:9000", false, false}}, "not an IP address"},
      {{{"localhost", false, false}}, "not an IP address"},
      {{{"[irc.example]:6697", false, false}}, "not an IP address"},
      {{{"::1:6667", false, false}}, "brackets"},
      {{{":6667\nlisten x", false, false}}, "control character"},
      {{{"ircs://:6697/path", false, false}}, "HOST:PORT"},
      {{{":6697", true, false}, {"irc+insecure://:6697", false, false}}, "listener 1"},
  };
  for (const auto& [listeners, fragment] : cases) {
    auto plans = plan_listeners(listeners);
    ASSERT_FALSE(plans) << listeners.front().address;
    EXPECT_NE(plans.error().message.find(fragment), std::string::npos) << plans.error().message;
  }
}

TEST(PlanListeners, NoListenersMeansPlainIrcInsideTheCluster) {
  auto plans = plan_listeners({});
  ASSERT_TRUE(plans);
  ASSERT_EQ(plans->size(), 1u);
  EXPECT_EQ((*plans)[0].uri, "irc+insecure://:6667");
}

TEST(DatabaseName, SafeStableAndPerUid) {
  const std::string name = database_name("0d5a-uid");
  EXPECT_EQ(name, database_name("0d5a-uid"));
  EXPECT_NE(name, database_name("0d5a-uie"));
  EXPECT_EQ(name.size(), 37u);
  EXPECT_EQ(name.rfind("soju_", 0), 0u);
  EXPECT_EQ(name.find_first_not_of("soju_0123456789abcdef"), std::string::npos);
  EXPECT_EQ(database_name("x\"; DROP DATABASE postgres; --").size(), 37u);
}

TEST(Oauth2Url, CredentialsGoInTheUserInformation) {
  struct Case {
    std::string url;
    std::optional<OauthCredentials> creds;
    std::string expected;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"https://auth.example", std::nullopt, "https://auth.example"},
      {"https://auth.example/realms/irc", OauthCredentials{"soju", "s3:cr@t/"},
       "https://soju:s3%3Acr%40t%2F@auth.example/realms/irc"},
      {"HTTP://old:pw@auth.example", OauthCredentials{"a", "b"}, "HTTP://a:b@auth.example"},
      {"ftp://auth.example", std::nullopt, ""},
      {"auth.example", std::nullopt, ""},
      {"https://auth.example/\n", std::nullopt, ""},
      // An endpoint or the metadata document instead of the issuer: soju's discovery fails.
      {"https://auth.example/introspect", std::nullopt, ""},
      {"https://auth.example/oauth2/token/", std::nullopt, ""},
      {"https://auth.example/.well-known/oauth-authorization-server", std::nullopt, ""},
      {"https://auth.example/?tenant=x", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto url = oauth2_url_with(c.url, c.creds);
    if (c.expected.empty()) {
      EXPECT_FALSE(url) << c.url;
    } else {
      ASSERT_TRUE(url) << c.url << ": " << url.error().message;
      EXPECT_EQ(*url, c.expected);
    }
  }
}

TEST(RenderSojuConfig, EveryDirectiveQuoted) {
  SojuBouncer b = full();
  auto listeners = plan_listeners(b.spec.listeners);
  ASSERT_TRUE(listeners);
  DatabaseLogin login{"db.internal", 5432, "soju_x", "soju_x", "pa'ss\\word", "verify-full", {}};
  auto config = render_soju_config(
      b.spec, ConfigInput{*listeners, login, true, OauthCredentials{"id", "secret"}, true});
  ASSERT_TRUE(config) << config.error().message;
  // hostname-cloak is no soju directive (soju refuses to start on it): left out, and said.
  EXPECT_EQ(config->text,
            "# Written by bouncer-operator for soju 0.10.1; changes here are overwritten.\n"
            "listen \"ircs://0.0.0.0:6697\"\n"
            "listen \"wss://:8443\"\n"
            "listen \"ws+insecure://:8080\"\n"
            "hostname \"irc.example\"\n"
            "title \"Alice's \\\"bouncer\\\"\"\n"
            "tls \"/etc/soju/tls/tls.crt\" \"/etc/soju/tls/tls.key\"\n"
            "http-origin \"irc.example\" \"irc.example:*\" \"alt.example\" \"alt.example:*\"\n"
            "db postgres \"host='db.internal' port='5432' dbname='soju_x' user='soju_x' "
            "password='pa\\\\'ss\\\\\\\\word' sslmode='verify-full' "
            "sslrootcert='/etc/soju/db-ca.crt'\"\n"
            "message-store db\n"
            "auth oauth2 \"https://id:secret@auth.example\"\n"
            "enable-user-on-auth true\n");
  ASSERT_EQ(config->notes.size(), 1u);
  EXPECT_NE(config->notes[0].find("hostname_cloak"), std::string::npos);
}

TEST(RenderSojuConfig, NoOriginsWithoutWebSocketListeners) {
  SojuBouncerSpec spec = minimal().spec;
  auto config = render_soju_config(spec, ConfigInput{*plan_listeners({}), {}, false, {}, false});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->text.find("http-origin"), std::string::npos);
  EXPECT_EQ(config->text.find("sslrootcert"), std::string::npos);
  EXPECT_TRUE(config->notes.empty());
}

TEST(RenderSojuConfig, ValuesCannotStartDirectives) {
  SojuBouncerSpec spec = minimal().spec;
  spec.title = "x\ndb sqlite3 /tmp/x";
  EXPECT_FALSE(render_soju_config(spec, ConfigInput{*plan_listeners({}), {}, false, {}, false}));
  // A cloak is never written (soju has no directive for it), so it cannot stop the bouncer.
  spec = minimal().spec;
  spec.hostname_cloak = "x\ndb sqlite3 /tmp/x";
  auto config = render_soju_config(spec, ConfigInput{*plan_listeners({}), {}, false, {}, false});
  ASSERT_TRUE(config);
  EXPECT_EQ(config->text.find("sqlite3"), std::string::npos);
  ASSERT_EQ(config->notes.size(), 1u);
  spec = minimal().spec;
  spec.hostname = "irc.example\r";
  EXPECT_FALSE(render_soju_config(spec, ConfigInput{*plan_listeners({}), {}, false, {}, false}));
}

void expect_owned_child(const Json& child, const std::string& kind, const std::string& name) {
  SCOPED_TRACE(kind + " " + name);
  EXPECT_EQ(child["kind"], kind);
  EXPECT_EQ(child["metadata"]["name"], name);
  EXPECT_EQ(child["metadata"]["namespace"], "users");
  EXPECT_EQ(child["metadata"]["labels"]["app.kubernetes.io/managed-by"], "bouncer-operator");
  EXPECT_EQ(child["metadata"]["labels"]["app.kubernetes.io/instance"], "b1");
  EXPECT_EQ(child["metadata"]["ownerReferences"],
            Json::parse(R"([{"apiVersion":"tarnwick.io/v1alpha1","kind":"SojuBouncer",)"
                        R"("name":"b1","uid":"0d5a-uid","controller":true,)"
                        R"("blockOwnerDeletion":true}])"));
}

TEST(BuildChildren, MinimalBouncer) {
  auto children =
      build_children(minimal(), BuildSettings{}, BuildInput{"pw", std::nullopt, "login-pw", {}});
  ASSERT_TRUE(children) << children.error().message;
  EXPECT_FALSE(children->certificate);
  ASSERT_EQ(children->in_order().size(), 5u);
  expect_owned_child(children->db_secret, "Secret", "b1-db");
  expect_owned_child(children->config_secret, "Secret", "b1-config");
  ASSERT_TRUE(children->login_secret);
  expect_owned_child(*children->login_secret, "Secret", "b1-login");
  EXPECT_EQ((*children->login_secret)["data"]["username"], "YWRtaW4=");  // "admin"
  expect_owned_child(children->service, "Service", "b1");
  expect_owned_child(children->deployment, "Deployment", "b1");

  const Json& service = children->service;
  EXPECT_EQ(service["spec"]["type"], "ClusterIP");
  EXPECT_EQ(
      service["spec"]["ports"],
      Json::parse(R"([{"name":"irc-6667","port":6667,"targetPort":"irc-6667","protocol":"TCP"}])"));
  EXPECT_EQ(service["spec"]["selector"], children->deployment["spec"]["selector"]["matchLabels"]);
  EXPECT_FALSE(service["metadata"].contains("annotations"));

  const Json& pod = children->deployment["spec"]["template"];
  EXPECT_TRUE(kube::covers(pod["metadata"]["labels"], service["spec"]["selector"]));
  const Json& container = pod["spec"]["containers"][0];
  // A silent spec gets the operator's defaults (it had no limits at all).
  EXPECT_EQ(
      container["resources"],
      Json::parse(R"({"requests":{"memory":"32Mi","cpu":"10m"},"limits":{"memory":"256Mi"}})"));
  EXPECT_EQ(pod["spec"]["volumes"].size(), 2u);
  EXPECT_EQ(pod["spec"]["volumes"][0]["secret"]["secretName"], "b1-config");
  EXPECT_EQ(pod["spec"]["volumes"][1]["secret"]["secretName"], "b1-login");
  EXPECT_EQ(container["image"], "registry.example.org/tarnwick/soju:0.10.1");
  // Without auth the owner's first user is made before soju starts; only that container sees
  // its password.
  const Json& init = pod["spec"]["initContainers"][0];
  EXPECT_EQ(init["image"], container["image"]);
  EXPECT_EQ(init["command"].back(), "admin");
  EXPECT_EQ(init["volumeMounts"][1]["mountPath"], "/etc/soju-login");
  EXPECT_EQ(init["securityContext"], container["securityContext"]);
  EXPECT_EQ(container["volumeMounts"].size(), 1u);
  EXPECT_FALSE(pod["metadata"]["annotations"].contains("bouncer-operator.tarnwick.io/tls-digest"));
  EXPECT_EQ(container["volumeMounts"][0]["mountPath"], "/etc/soju");
  EXPECT_EQ(container["args"], Json::parse(R"(["-config","/etc/soju/soju.conf"])"));
  EXPECT_EQ(container["securityContext"]["allowPrivilegeEscalation"], false);
  EXPECT_FALSE(pod["spec"]["securityContext"].contains("sysctls"));

  // The role owns its database and has its name.
  EXPECT_EQ(children->db_secret["data"]["dbname"], children->db_secret["data"]["username"]);
  EXPECT_EQ(children->db_secret["data"]["password"], "cHc=");  // base64 of "pw"
}

TEST(BuildChildren, FullBouncer) {
  BuildSettings settings;
  settings.soju_image = "registry.example/soju:1";
  auto children = build_children(full(), settings,
                                 BuildInput{"pw", OauthCredentials{"i", "s"}, {}, "tls-digest-1"});
  ASSERT_TRUE(children) << children.error().message;
  ASSERT_TRUE(children->certificate);
  expect_owned_child(*children->certificate, "Certificate", "b1");
  EXPECT_EQ((*children->certificate)["apiVersion"], "cert-manager.io/v1");
  EXPECT_FALSE(children->login_secret);  // users come from the authorization server
  EXPECT_EQ((*children->certificate)["spec"],
            Json::parse(R"({"secretName":"b1-tls","dnsNames":["irc.example","alt.example"],)"
                        R"("secretTemplate":{"labels":{"app.kubernetes.io/name":"soju",)"
                        R"("app.kubernetes.io/instance":"b1",)"
                        R"("app.kubernetes.io/managed-by":"bouncer-operator"}},)"
                        R"("issuerRef":{"name":"letsencrypt","kind":"ClusterIssuer",)"
                        R"("group":"cert-manager.io"}})"));

  const Json& service = children->service;
  EXPECT_EQ(service["spec"]["type"], "LoadBalancer");
  EXPECT_EQ(service["metadata"]["annotations"]["external-dns.alpha.kubernetes.io/hostname"],
            "irc.example");
  std::vector<std::string> port_names;
  for (const auto& p : service["spec"]["ports"]) port_names.push_back(p["name"]);
  EXPECT_EQ(port_names, (std::vector<std::string>{"ircs-6697", "wss-8443", "ws-8080"}));

  const Json& pod = children->deployment["spec"]["template"]["spec"];
  const Json& container = pod["containers"][0];
  EXPECT_EQ(container["image"], "registry.example/soju:1");
  // Quantities exactly as written, the defaults only where the spec is silent.
  EXPECT_EQ(
      container["resources"],
      Json::parse(R"({"requests":{"memory":"64Mi","cpu":"0.1"},"limits":{"memory":"128Mi"}})"));
  BuildSettings none = settings;
  none.default_resources = {};
  SojuBouncer silent = full();
  silent.spec.resources.reset();
  auto bare = build_children(silent, none, BuildInput{"pw", OauthCredentials{"i", "s"}, {}, "d"});
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->deployment["spec"]["template"]["spec"]["containers"][0].contains("resources"));
  EXPECT_EQ(container["ports"].size(), 3u);
  EXPECT_EQ(container["readinessProbe"]["tcpSocket"]["port"], "ircs-6697");
  EXPECT_EQ(pod["volumes"][1]["secret"]["secretName"], "b1-tls");
  EXPECT_EQ(container["volumeMounts"][1]["mountPath"], "/etc/soju/tls");
  EXPECT_FALSE(pod.contains("initContainers"));
  EXPECT_EQ(children->deployment["spec"]["template"]["metadata"]["annotations"]
                                ["bouncer-operator.tarnwick.io/tls-digest"],
            "tls-digest-1");
  ASSERT_EQ(children->notes.size(), 1u);  // hostname_cloak
}

TEST(BuildChildren, DatabaseCaGoesBesideTheConfiguration) {
  BuildSettings settings;
  settings.database_sslmode = "verify-ca";
  settings.database_ca = "-----BEGIN CERTIFICATE-----\n...\n";
  auto with_ca = build_children(minimal(), settings, BuildInput{"pw", std::nullopt, "l", {}});
  ASSERT_TRUE(with_ca) << with_ca.error().message;
  EXPECT_TRUE(with_ca->config_secret["data"].contains("db-ca.crt"));
  auto without =
      build_children(minimal(), BuildSettings{}, BuildInput{"pw", std::nullopt, "l", {}});
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->config_secret["data"].contains("db-ca.crt"));
  // A new CA rolls the pods as a new configuration does.
  const char* key = "bouncer-operator.tarnwick.io/config-digest";
  EXPECT_NE(with_ca->deployment["spec"]["template"]["metadata"]["annotations"][key],
            without->deployment["spec"]["template"]["metadata"]["annotations"][key]);
}

TEST(BuildChildren, RenewedCertificateRollsThePods) {
  BuildSettings settings;
  settings.default_issuer = IssuerRef{"platform", "ClusterIssuer"};
  SojuBouncer b = minimal();
  b.spec.listeners = {Listener{":6697", true, false}};
  auto first = build_children(b, settings, BuildInput{"pw", std::nullopt, "l", "one"});
  auto renewed = build_children(b, settings, BuildInput{"pw", std::nullopt, "l", "two"});
  ASSERT_TRUE(first && renewed);
  EXPECT_NE(first->deployment["spec"]["template"], renewed->deployment["spec"]["template"]);
  EXPECT_EQ(first->config_secret, renewed->config_secret);
}

TEST(BuildChildren, PublishedUnderItsHostNameWhenTheOperatorSaysSo) {
  BuildSettings settings;
  settings.publish_hostname = true;
  auto children = build_children(minimal(), settings, BuildInput{"pw", std::nullopt, "l", {}});
  ASSERT_TRUE(children);
  EXPECT_EQ(children->service["spec"]["type"], "LoadBalancer");
  EXPECT_EQ(
      children->service["metadata"]["annotations"]["external-dns.alpha.kubernetes.io/hostname"],
      "irc.example");
}

// A bouncer named "123" got ApplyFailed from the API server (a Service name starts with a
// letter) and stayed so; it is an invalid spec, said before anything is written.
TEST(BuildChildren, NameMustMakeAServiceName) {
  for (const std::string& name : {std::string("123"), std::string("1abc"), std::string(64, 'a')}) {
    SojuBouncer b = minimal();
    b.metadata.name = name;
    auto refused = build_children(b, BuildSettings{}, BuildInput{"pw", std::nullopt, "l", {}});
    ASSERT_FALSE(refused) << name;
    EXPECT_NE(refused.error().message.find("start with a letter"), std::string::npos);
  }
}

TEST(BuildChildren, TlsListenerNeedsACertificate) {
  SojuBouncer b = minimal();
  b.spec.listeners = {Listener{"0.0.0.0:6697", true, false}};
  auto refused = build_children(b, BuildSettings{}, BuildInput{"pw", std::nullopt, "login-pw", {}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("\"tls\""), std::string::npos);

  BuildSettings settings;
  settings.default_issuer = IssuerRef{"platform", "ClusterIssuer"};
  EXPECT_TRUE(needs_certificate(b.spec, settings));
  auto children = build_children(b, settings, BuildInput{"pw", std::nullopt, "login-pw", {}});
  ASSERT_TRUE(children) << children.error().message;
  ASSERT_TRUE(children->certificate);
  EXPECT_EQ((*children->certificate)["spec"]["dnsNames"], Json::array({"irc.example"}));
  EXPECT_EQ((*children->certificate)["spec"]["issuerRef"]["name"], "platform");
}

TEST(BuildChildren, ConfigChangeChangesThePodTemplate) {
  auto a =
      build_children(minimal(), BuildSettings{}, BuildInput{"pw", std::nullopt, "login-pw", {}});
  SojuBouncer changed = minimal();
  changed.spec.title = "new";
  auto b = build_children(changed, BuildSettings{}, BuildInput{"pw", std::nullopt, "login-pw", {}});
  ASSERT_TRUE(a && b);
  const char* key = "bouncer-operator.tarnwick.io/config-digest";
  EXPECT_NE(a->deployment["spec"]["template"]["metadata"]["annotations"][key],
            b->deployment["spec"]["template"]["metadata"]["annotations"][key]);
  // Same input, same children: nothing to write on a resync.
  auto again =
      build_children(minimal(), BuildSettings{}, BuildInput{"pw", std::nullopt, "login-pw", {}});
  EXPECT_EQ(a->deployment, again->deployment);
}

}  // namespace
}  // namespace bouncer
