// Reading a service's <PREFIX>_DB_* variables.
#include "pg/settings.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Stands in for the process environment: the returned lookup holds its own copy of the map, so it
// stays valid after the argument, often a temporary, is gone.
web::Environment env_of(std::map<std::string, std::string, std::less<>> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    // std::less<> lets find take the string_view directly, without building a std::string.
    auto it = values.find(name);
    // An unset variable gives nullopt, while one set to "" gives an empty string; the error cases
    // below use both.
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(PgSettings, OnlyTheServicesOwnPrefixIsRead) {
  auto s = pg::settings_from(env_of({{"PICS_DB_HOST", "db.internal"},
                                     {"PICS_DB_PORT", "6432"},
                                     {"PICS_DB_PASSWORD", "s3cret"},
                                     {"PASTEBOX_DB_NAME", "pastebox"},
                                     {"PASTEBOX_DB_USER", "pastebox"}}),
                             "PICS", "pics");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->host, "db.internal");
  EXPECT_EQ(s->port, 6432);
  EXPECT_EQ(s->database, "pics");  // unset (another service's are ignored): the service's name
  EXPECT_EQ(s->username, "pics");
  EXPECT_EQ(s->password, "s3cret");
  EXPECT_EQ(s->application_name, "pics");

  // Host and port are left out here to show their defaults; the password has none, so it must be
  // given.
  auto named = pg::settings_from(
      env_of({{"PICS_DB_PASSWORD", "s3cret"}, {"PICS_DB_NAME", "pictures"}, {"PICS_DB_USER", "u"}}),
      "PICS", "pics");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->host, "127.0.0.1");
  EXPECT_EQ(named->port, 5432);
  EXPECT_EQ(named->database, "pictures");
  EXPECT_EQ(named->username, "u");
}

TEST(PgSettings, ErrorsNameTheVariableButNeverThePassword) {
  // Each row breaks one variable. Ports 0 and 65536 lie just outside 1 to 65535, and the port rows
  // carry a valid password so that the port is what fails.
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    const char* variable;
  } cases[] = {
      {{}, "PICS_DB_PASSWORD"},
      {{{"PICS_DB_PASSWORD", ""}}, "PICS_DB_PASSWORD"},
      {{{"PICS_DB_PASSWORD", "pw-value"}, {"PICS_DB_PORT", "none"}}, "PICS_DB_PORT"},
      {{{"PICS_DB_PASSWORD", "pw-value"}, {"PICS_DB_PORT", "0"}}, "PICS_DB_PORT"},
      {{{"PICS_DB_PASSWORD", "pw-value"}, {"PICS_DB_PORT", "65536"}}, "PICS_DB_PORT"},
  };
  for (const auto& c : cases) {
    auto s = pg::settings_from(env_of(c.env), "PICS", "pics");
    // ASSERT, since calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(s) << c.variable;
    EXPECT_NE(s.error().message.find(c.variable), std::string::npos) << s.error().message;
    EXPECT_EQ(s.error().message.find("pw-value"), std::string::npos) << s.error().message;
  }
}

}  // namespace
