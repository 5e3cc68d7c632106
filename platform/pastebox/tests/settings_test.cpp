/*
 * Checks how environment variables become database, OIDC and service settings. Each reader takes a
 * lookup function instead of the process environment, so env_of can supply just the variables a
 * case needs and tests cannot disturb one another. Readers return either the settings or an error,
 * whose message must name the variable at fault.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include <map>

namespace pastebox {
namespace {

Environment env_of(std::map<std::string, std::string, std::less<>> values) {
  // The map is captured by copy, so the lookup stays valid after env_of returns. The map's
  // std::less<> lets find take a string_view without building a string.
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(Settings, DefaultsAndRequiredValues) {
  // The password is the one database value without a default; the others are filled in.
  auto db = db_config_from(env_of({{"PASTEBOX_DB_PASSWORD", "s3cret"}}));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->host, "127.0.0.1");
  EXPECT_EQ(db->port, 5432);
  EXPECT_EQ(db->database, "pastebox");
  EXPECT_EQ(db->username, "pastebox");
  EXPECT_EQ(db->password, "s3cret");

  auto no_password = db_config_from(env_of({}));
  ASSERT_FALSE(no_password);
  EXPECT_NE(no_password.error().message.find("PASTEBOX_DB_PASSWORD"), std::string::npos);

  auto oidc = oidc_config_from(env_of({{"PASTEBOX_OIDC_ISSUER_URL", "https://id.test"},
                                       {"PASTEBOX_OIDC_CLIENT_ID", "c"},
                                       {"PASTEBOX_OIDC_CLIENT_SECRET", "s"},
                                       {"PASTEBOX_OIDC_REDIRECT_URL", "https://p.test/cb"}}));
  ASSERT_TRUE(oidc);
  EXPECT_EQ(oidc->redirect_url, "https://p.test/cb");
  auto no_secret = oidc_config_from(
      env_of({{"PASTEBOX_OIDC_ISSUER_URL", "https://id.test"}, {"PASTEBOX_OIDC_CLIENT_ID", "c"}}));
  // The redirect URL is missing here as well, but the message must at least name the secret.
  ASSERT_FALSE(no_secret);
  EXPECT_NE(no_secret.error().message.find("PASTEBOX_OIDC_CLIENT_SECRET"), std::string::npos);

  auto s = service_settings_from(env_of({}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->web.port, 8080);
  EXPECT_EQ(s->cleanup_interval, std::chrono::seconds(60));
  // Only the order of the two plans is fixed, so the default limits can change without touching
  // this test.
  EXPECT_LT(s->free_limits.max_paste_bytes, s->pro_limits.max_paste_bytes);
  EXPECT_LT(s->free_limits.max_pastes, s->pro_limits.max_pastes);
}

TEST(Settings, NumbersAreCheckedAndNamed) {
  // Ports end at 65535, and trailing characters as in "80x" refuse the whole value. Zero depends
  // on the setting: refused for the pool size and cleanup interval, accepted for the paste count.
  struct Case {
    const char* name;
    const char* value;
    bool ok;
  } cases[] = {
      {"PASTEBOX_PORT", "18710", true},
      {"PASTEBOX_PORT", "65536", false},
      {"PASTEBOX_PORT", "-1", false},
      {"PASTEBOX_PORT", "80x", false},
      {"PASTEBOX_DB_POOL_SIZE", "0", false},
      {"PASTEBOX_DB_POOL_SIZE", "16", true},
      {"PASTEBOX_CLEANUP_INTERVAL_SECONDS", "1", true},
      {"PASTEBOX_CLEANUP_INTERVAL_SECONDS", "0", false},
      {"PASTEBOX_MAX_PASTES", "0", true},
      {"PASTEBOX_MAX_PASTE_BYTES", "", false},
  };
  for (const auto& c : cases) {
    // One variable per case is enough because every service setting has a default, so a failure
    // can only come from the value under test.
    auto s = service_settings_from(env_of({{c.name, c.value}}));
    EXPECT_EQ(s.has_value(), c.ok) << c.name << "=" << c.value;
    if (!s) {
      EXPECT_NE(s.error().message.find(c.name), std::string::npos);
    }
  }
  auto port = service_settings_from(
      env_of({{"PASTEBOX_PORT", "18710"}, {"PASTEBOX_CLEANUP_INTERVAL_SECONDS", "5"}}));
  ASSERT_TRUE(port);
  EXPECT_EQ(port->web.port, 18710);
  EXPECT_EQ(port->cleanup_interval, std::chrono::seconds(5));
  auto bad_db_port =
      db_config_from(env_of({{"PASTEBOX_DB_PASSWORD", "pw-value"}, {"PASTEBOX_DB_PORT", "none"}}));
  ASSERT_FALSE(bad_db_port);
  // The message about the port must not carry the password that was set beside it.
  EXPECT_EQ(bad_db_port.error().message.find("pw-value"), std::string::npos);
}

}  // namespace
}  // namespace pastebox
