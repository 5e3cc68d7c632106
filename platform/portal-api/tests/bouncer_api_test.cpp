// The API's view of bouncers, the objects made for new ones, and the settings.
#include "bouncer_api.hpp"

#include <gtest/gtest.h>

#include <map>

#include "bouncer_store.hpp"
#include "kube/resource.hpp"
#include "routes.hpp"
#include "settings.hpp"

namespace portal {
namespace {

// Checks the parts of the portal that work without a cluster, server or session: owner labels,
// request parsing, new objects, API JSON, plan limits, names and settings. The tests for new
// bouncers start from these settings, which have no OAuth2, and one adds it on a copy. The
// settings tests start from required_settings, change some values and pass the map through env_of.
// Much of the JSON is compared as text, so the order of its keys is part of what is checked.
const NewBouncerSettings kSettings{"bouncers", "bnc.example.test", std::nullopt, std::nullopt};

// A SHA-256 in hex has 64 digits but a Kubernetes label value may have at most 63, so the final
// "d" of the digest is cut off.
TEST(OwnerLabel, IsTheSha256OfSubCutToALabelValue) {
  // SHA-256("abc") = ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad
  EXPECT_EQ(owner_label_value("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015a");
  EXPECT_EQ(owner_label_value("abc").size(), 63u);
  EXPECT_NE(owner_label_value("user-1"), owner_label_value("user-2"));
  // The selector must carry the same value as the label, or a user's list would miss the bouncers
  // made for them.
  EXPECT_EQ(owner_selector("abc"),
            "tarnwick.io/owner-sha256=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f2"
            "0015a");
}

TEST(CreateRequest, ReadsNameAndOptionalCloakStrictly) {
  // Strictness does not extend to unknown keys: the extra "x" is ignored and the request is
  // accepted.
  auto full = parse_create_request(R"({"name":"a","hostname_cloak":"c.example","x":[1]})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "a");
  EXPECT_EQ(full->hostname_cloak, "c.example");
  // An explicit null means the same as leaving the cloak out.
  auto null_cloak = parse_create_request(R"({"name":"a","hostname_cloak":null})");
  ASSERT_TRUE(null_cloak);
  EXPECT_FALSE(null_cloak->hostname_cloak);
  // Besides broken JSON and wrong types, this covers a missing name, a name given twice, which
  // many parsers would settle by keeping the last one, and text after the closing brace.
  for (const char* bad :
       {"", "{", "[]", "null", R"({"name":1})", R"({"name":null})", R"({"hostname_cloak":"a"})",
        R"({"name":"a","name":"b"})", R"({"name":"a"} x)"}) {
    EXPECT_FALSE(parse_create_request(bad)) << bad;
  }
}

TEST(NewBouncer, SpecHasHostnameOwnerCloakListenersAndAuth) {
  // A copy, so that adding OAuth2 here leaves the shared settings without it for the other tests.
  NewBouncerSettings with_auth = kSettings;
  with_auth.oauth2_url = "https://auth.example.test/o";
  with_auth.oauth2_secret_ref = "bouncer-oauth";
  auto b = new_bouncer({"My Bouncer", "cloak.example.test"}, "user-1", with_auth);
  ASSERT_TRUE(b) << b.error();
  // The typed name is turned into an object name: "My Bouncer" is lowered and its space becomes
  // "-". The hostname further down is that name in front of the configured domain.
  EXPECT_EQ(b->metadata.name, "my-bouncer");
  EXPECT_EQ(b->metadata.namespace_, "bouncers");
  // The whole map is compared, so an unexpected extra label fails the test as well as a missing
  // one.
  EXPECT_EQ(b->metadata.labels, (std::map<std::string, std::string>{
                                    {"tarnwick.io/owner-sha256", owner_label_value("user-1")},
                                    {"app.kubernetes.io/managed-by", "portal-api"}}));
  EXPECT_EQ(b->spec.hostname, "my-bouncer.bnc.example.test");
  EXPECT_EQ(b->spec.owner, "user-1");
  EXPECT_EQ(b->spec.hostname_cloak, "cloak.example.test");
  EXPECT_EQ(b->spec.listeners, default_listeners());
  ASSERT_TRUE(b->spec.auth);
  EXPECT_EQ(b->spec.auth->oauth2_url, "https://auth.example.test/o");
  EXPECT_EQ(b->spec.auth->secret_ref, "bouncer-oauth");
  EXPECT_FALSE(b->status);
  // What goes to the API server: spec keys in the portal's order, no status.
  auto json = encode_soju_bouncer(*b);
  // Matching one run of text checks the order of the keys as well as their values.
  EXPECT_NE(json.find(R"("spec":{"hostname":"my-bouncer.bnc.example.test","owner":"user-1",)"
                      R"("hostname_cloak":"cloak.example.test","listeners":[)"),
            std::string::npos)
      << json;
  // The search covers the whole text, so even an empty or null status key would fail.
  EXPECT_EQ(json.find("status"), std::string::npos);

  auto plain = new_bouncer({"x", ""}, "user-1", kSettings);  // an empty cloak means none
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->spec.hostname_cloak);
  // No OAuth2 URL in the settings means no auth block at all, not an empty one.
  EXPECT_FALSE(plain->spec.auth);
}

TEST(NewBouncer, RefusesNamesWithoutLettersTooLongNamesAndBadCloaks) {
  struct Case {
    std::string name;
    std::optional<std::string> cloak;
    bool ok;
  };
  // The 63 and 64 letter names sit on both sides of the limit for one DNS label. Names without any
  // ASCII letter or digit leave nothing to build an object name from. In the cloaks, a line break
  // matters because IRC ends a command there, and the 64 letter label shows that labels are
  // measured one by one, not just the whole name. The last row shows that capitals in a cloak are
  // fine.
  const Case cases[] = {
      {"..", {}, false},
      {"/", {}, false},
      {"日本語", {}, false},
      {"!@#$", {}, false},
      {std::string(63, 'a'), {}, true},
      // A Service name starts with a letter: "123" made a bouncer that never worked.
      {"123", {}, false},
      {"1st bouncer", {}, false},
      {std::string(64, 'a'), {}, false},
      {std::string(300, 'a'), {}, false},
      {"ok", "bad cloak", false},
      {"ok", "x\r\nQUIT", false},
      {"ok", "a..b", false},
      {"ok", std::string(64, 'a') + ".b", false},
      {"ok", "é.example", false},
      {"ok", "Cloak-1.Example", true},
  };
  for (const auto& c : cases) {
    auto b = new_bouncer({c.name, c.cloak}, "u", kSettings);
    // The name is cut to 20 characters in the failure message, so the 300 letter case stays
    // readable.
    EXPECT_EQ(b.has_value(), c.ok) << c.name.substr(0, 20) << " / " << c.cloak.value_or("-");
  }
}

TEST(ApiJson, ShowsTheFirstConditionOrNull) {
  // There is no status yet, as for a bouncer just made, so both the condition and the connect
  // details are null.
  SojuBouncer b;
  b.metadata.name = "n";
  b.spec.hostname = "n.example";
  b.spec.listeners = {Listener{"0.0.0.0:6697", true, false}};
  EXPECT_EQ(to_api_json(b).dump(),
            R"({"name":"n","hostname":"n.example","hostname_cloak":null,)"
            R"("listeners":[{"address":"0.0.0.0:6697","tls":true,"websocket":false}],)"
            R"("condition":null,"connect":null})");
  // A status without conditions must read the same as no status.
  b.status = SojuBouncerStatus{};
  EXPECT_TRUE(to_api_json(b)["condition"].is_null());
  // Two conditions are set but only the first is shown, and its missing reason appears as null
  // instead of being dropped.
  b.status->conditions = {{"Ready", "True", std::nullopt, "up"}, {"Other", "False", "r", "m"}};
  EXPECT_EQ(to_api_json(b)["condition"].dump(),
            R"({"type":"Ready","status":"True","reason":null,"message":"up"})");
}

// A Ready bouncer says how to reach it: an endpoint per listener under its host name, and how
// to log in (the identity provider's token with auth, the first user's Secret without).
TEST(ApiJson, ReadyBouncerShowsHowToConnect) {
  SojuBouncer b;
  b.metadata.name = "n";
  b.spec.hostname = "n.example";
  b.spec.listeners = default_listeners();
  // Having a Ready condition is not enough: while its status is "False" no connect details are
  // given, although the hostname and listeners are known.
  b.status = SojuBouncerStatus{{{"Ready", "False", "Progressing", "waiting"}}};
  EXPECT_TRUE(to_api_json(b)["connect"].is_null());
  b.status->conditions[0] = {"Ready", "True", "Available", "up"};
  // Each endpoint's scheme follows from its listener's flags: TLS alone gives ircs on 6697, TLS
  // with websocket gives wss on 8443. The password Secret is named after the bouncer, so "n" gives
  // "n-login".
  EXPECT_EQ(to_api_json(b)["connect"].dump(),
            R"({"host":"n.example","endpoints":[)"
            R"({"port":6697,"tls":true,"websocket":false,"url":"ircs://n.example:6697"},)"
            R"({"port":8443,"tls":true,"websocket":true,"url":"wss://n.example:8443"}],)"
            R"("login":{"method":"password","username":"admin","password_secret":"n-login"}})");
  // With auth set, the login part changes from the password method to oauth2 and names the issuer.
  b.spec.auth = AuthSpec{"https://id.example", "bouncer-oauth"};
  b.spec.listeners = {};  // the operator's plain IRC on 6667
  const auto connect = to_api_json(b)["connect"];
  EXPECT_EQ(connect["endpoints"].dump(),
            R"([{"port":6667,"tls":false,"websocket":false,"url":"irc://n.example:6667"}])");
  EXPECT_EQ(connect["login"]["method"], "oauth2");
  EXPECT_EQ(connect["login"]["issuer"], "https://id.example");
}

// Feeds in JSON as it comes from the cluster, with fields such as title, tls and
// observed_generation that the API's view does not show. The condition's transition time is left
// out of the view too.
TEST(ApiJson, ReadsTheOperatorsStatusForm) {
  auto b = decode_soju_bouncer(R"({"apiVersion":"tarnwick.io/v1alpha1","kind":"SojuBouncer",
    "metadata":{"name":"n"},"spec":{"hostname":"h","owner":"u","title":"t",
    "tls":{"issuer_ref":{"name":"i","kind":"ClusterIssuer"},"dns_names":["h"]}},
    "status":{"observed_generation":3,"conditions":[{"type":"Ready","status":"False",
    "reason":"Pending","message":"m","last_transition_time":"2024-01-01T00:00:00Z"}]}})");
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(to_api_json(*b)["condition"].dump(),
            R"({"type":"Ready","status":"False","reason":"Pending","message":"m"})");
}

// The plan claim must equal the configured name exactly. A missing claim, "free" and "PRO" all get
// the basic limit of 1, and only "pro" gets 5.
TEST(PlanLimit, ProPlanByClaim) {
  PlanLimits limits{1, 5, "pro"};
  web::UserClaims user;
  EXPECT_EQ(bouncer_limit(user, limits), 1);
  user.plan = "free";
  EXPECT_EQ(bouncer_limit(user, limits), 1);
  user.plan = "pro";
  EXPECT_EQ(bouncer_limit(user, limits), 5);
  user.plan = "PRO";
  EXPECT_EQ(bouncer_limit(user, limits), 1);
}

TEST(ObjectName, OnlyNamesTheApiServerCouldHold) {
  // "0x" starts with a digit and is accepted here, although new_bouncer refuses such names. This
  // check is for looking up objects, which may follow looser rules than the portal's own.
  for (const char* good : {"a", "my-bouncer", "a.b", "0x"}) EXPECT_TRUE(is_object_name(good));
  for (const char* bad : {"", "..", ".", "-a", "a-", "A", "a/b", "a b", "a_b", "é"})
    EXPECT_FALSE(is_object_name(bad)) << bad;
  // The longest name allowed and the first one too long.
  EXPECT_TRUE(is_object_name(std::string(253, 'a')));
  EXPECT_FALSE(is_object_name(std::string(254, 'a')));
}

// The path is built once by the Kubernetes client's code from the resource type and once by the
// portal's own function. If they differed, one of them would address the wrong collection.
TEST(ResourcePaths, ClientAndPortalAgree) {
  auto path = kube::collection_path(bouncer_resource_type(), "bouncers");
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, collection_path("bouncers"));
}

// The map is moved into the returned function, which therefore stays usable after the argument is
// gone. A missing key gives nothing while a key with an empty value gives an empty string, so
// tests can tell unset from empty.
web::Environment env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto found = values.find(std::string(name));
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

// Enough for the settings to load with defaults for the rest. The domain is in mixed case on
// purpose, so that the defaults test sees it lowered.
std::map<std::string, std::string> required_settings() {
  return {{"PORTAL_OIDC_ISSUER_URL", "http://127.0.0.1:1"},
          {"PORTAL_OIDC_CLIENT_ID", "portal"},
          {"PORTAL_OIDC_CLIENT_SECRET", "s3cret"},
          {"PORTAL_OIDC_REDIRECT_URL", "http://127.0.0.1:2/auth/callback"},
          {"PORTAL_BOUNCER_DOMAIN", "Bnc.Example.Test"}};
}

TEST(Settings, DefaultsAndOverrides) {
  auto s = portal_settings_from(env_of(required_settings()), "/tpl");
  // This must be an ASSERT, as the lines after it read the value and cannot go on without one.
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->web.listen_address, "127.0.0.1");
  EXPECT_EQ(s->web.port, 8080);
  EXPECT_EQ(s->namespace_name, "bouncers");
  EXPECT_EQ(s->bouncer_domain, "bnc.example.test");
  EXPECT_FALSE(s->oauth2_url);
  EXPECT_EQ(s->max_bouncers, 1);
  EXPECT_EQ(s->max_bouncers_pro, 5);
  EXPECT_EQ(s->pro_plan, "pro");
  // Neither kubeconfig variable is in the map, so the choice falls to the in-cluster account.
  EXPECT_EQ(s->kubeconfig.kind, KubeconfigSource::Kind::in_cluster);
  EXPECT_EQ(s->template_dir, "/tpl");

  auto values = required_settings();
  // A map's insert keeps existing entries, so this works only for keys that required_settings does
  // not contain. Changing one of those needs operator[], as used in the refusals test.
  values.insert({{"PORTAL_PORT", "9000"},
                 {"PORTAL_NAMESPACE", "tenants"},
                 {"PORTAL_OAUTH2_URL", "https://auth.example/o"},
                 {"PORTAL_OAUTH2_SECRET_REF", "bouncer-oauth"},
                 {"PORTAL_MAX_BOUNCERS", "2"},
                 {"PORTAL_MAX_BOUNCERS_PRO", "20"},
                 {"PORTAL_PRO_PLAN", "gold"},
                 {"KUBECONFIG", "/a:/b"}});
  s = portal_settings_from(env_of(values), "/tpl");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->web.port, 9000);
  EXPECT_EQ(s->namespace_name, "tenants");
  EXPECT_EQ(s->oauth2_url, "https://auth.example/o");
  EXPECT_EQ(s->oauth2_secret_ref, "bouncer-oauth");
  EXPECT_EQ(s->max_bouncers, 2);
  EXPECT_EQ(s->max_bouncers_pro, 20);
  EXPECT_EQ(s->pro_plan, "gold");
  EXPECT_EQ(s->kubeconfig.kind, KubeconfigSource::Kind::kubeconfig_list);
  // KUBECONFIG is still in the map, so this shows that the portal's own variable wins when both
  // are set.
  values["PORTAL_KUBECONFIG"] = "/portal";
  s = portal_settings_from(env_of(values), "/tpl");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->kubeconfig.kind, KubeconfigSource::Kind::portal_kubeconfig);
  EXPECT_EQ(s->kubeconfig.paths, "/portal");
}

TEST(Settings, RefusalsNameTheVariableButNotTheSecret) {
  // Each row spoils or adds one variable in a set that otherwise loads, so the refusal can only
  // come from that variable.
  const std::pair<const char*, const char*> cases[] = {
      {"PORTAL_BOUNCER_DOMAIN", ""},       {"PORTAL_BOUNCER_DOMAIN", "bad domain"},
      {"PORTAL_NAMESPACE", "Bad_NS"},      {"PORTAL_MAX_BOUNCERS", "-1"},
      {"PORTAL_MAX_BOUNCERS_PRO", "many"}, {"PORTAL_OAUTH2_URL", "javascript:alert(1)"},
      {"PORTAL_OIDC_CLIENT_SECRET", ""},
      // An endpoint instead of the issuer: every bouncer's soju would stop at start.
      {"PORTAL_OAUTH2_URL", "https://id.example/oauth2/introspect"},
      {"PORTAL_OAUTH2_SECRET_REF", "Not_A_Name"},
  };
  for (auto [name, value] : cases) {
    auto values = required_settings();
    values[name] = value;
    auto s = portal_settings_from(env_of(values), "/tpl");
    ASSERT_FALSE(s) << name;
    // The message must contain the variable's name, so whoever deploys the portal knows what to
    // correct.
    EXPECT_NE(s.error().message.find(name), std::string::npos) << s.error().message;
    // The client secret from required_settings must not turn up in an error, whichever variable
    // was at fault, because these messages can end up in logs.
    EXPECT_EQ(s.error().message.find("s3cret"), std::string::npos);
  }
}

}  // namespace
}  // namespace portal
