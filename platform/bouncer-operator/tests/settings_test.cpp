// The operator's settings from the environment: the bouncers' database TLS mode, its CA and
// the other settings that shape every bouncer.
#include "settings.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>

namespace bouncer {
namespace {

// Checks how read_environment turns environment variables into Settings: the defaults, the values
// it refuses and the parsed results. env_of supplies the three database variables that are the
// same in each run and returns a lookup that yields std::nullopt for an unset name. Because
// emplace keeps an existing key, a value passed by the caller wins over these. The lambda holds
// its own copy of the map, so the lookup outlives the argument.
Environment env_of(std::map<std::string, std::string> values) {
  values.emplace("BOUNCER_OPERATOR_DB_HOST", "db.internal");
  values.emplace("BOUNCER_OPERATOR_DB_USER", "operator");
  values.emplace("BOUNCER_OPERATOR_DB_PASSWORD", "secret-password");
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(OperatorSettings, BouncerDatabaseTlsTakesOnlyWhatSojuAccepts) {
  // The operator's own libpq mode may be prefer: soju stops on it, so the bouncers default to
  // soju's own require.
  Settings defaults;
  ASSERT_TRUE(read_environment(env_of({{"BOUNCER_OPERATOR_DB_SSLMODE", "prefer"}}), defaults));
  EXPECT_EQ(defaults.db.sslmode, "prefer");
  EXPECT_EQ(defaults.build.database_sslmode, "require");
  EXPECT_FALSE(defaults.build.database_ca);
  EXPECT_FALSE(defaults.build.publish_hostname);
  EXPECT_EQ(defaults.build.soju_image, "registry.example.org/tarnwick/soju:0.10.1");

  const std::string ca_path = ::testing::TempDir() + "/bouncer-db-ca.crt";
  // The MIIB line is searched for later in database_ca, which shows that the setting holds the
  // file's text and not its path.
  std::ofstream(ca_path) << "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string not_pem = ::testing::TempDir() + "/bouncer-db-ca.txt";
  std::ofstream(not_pem) << "hello\n";
  struct Case {
    std::map<std::string, std::string> env;
    std::string error;  // empty: accepted
  };
  // Each error is a fragment to be found in the message, not the whole of it. The rows that set
  // just the CA file leave the mode at its default, require, so they show the file is read and
  // checked even when the mode does not call for a CA.
  const std::vector<Case> cases = {
      {{{"BOUNCER_OPERATOR_BOUNCER_DB_SSLMODE", "disable"}}, ""},
      {{{"BOUNCER_OPERATOR_BOUNCER_DB_SSLMODE", "prefer"}}, "the modes soju accepts"},
      {{{"BOUNCER_OPERATOR_BOUNCER_DB_SSLMODE", "allow"}}, "the modes soju accepts"},
      {{{"BOUNCER_OPERATOR_BOUNCER_DB_SSLMODE", "verify-full"}}, "needs BOUNCER_OPERATOR_BOUNCER_DB_CA_FILE"},
      {{{"BOUNCER_OPERATOR_BOUNCER_DB_SSLMODE", "verify-ca"},
        {"BOUNCER_OPERATOR_BOUNCER_DB_CA_FILE", ca_path}}, ""},
      {{{"BOUNCER_OPERATOR_BOUNCER_DB_CA_FILE", "/nonexistent/ca.crt"}}, "cannot read"},
      {{{"BOUNCER_OPERATOR_BOUNCER_DB_CA_FILE", not_pem}}, "no PEM certificate"},
      {{{"BOUNCER_OPERATOR_PUBLISH_HOSTNAME", "yes"}}, "true or false"},
      {{{"BOUNCER_OPERATOR_BOUNCER_MEMORY_LIMIT", "lots"}}, "a quantity"},
      {{{"BOUNCER_OPERATOR_BOUNCER_MEMORY_LIMIT", "512Mi"}}, ""},
  };
  for (const auto& c : cases) {
    // A fresh Settings per row keeps values accepted in one row out of the next.
    Settings settings;
    auto read = read_environment(env_of(c.env), settings);
    if (c.error.empty()) {
      EXPECT_TRUE(read) << read.error();
    } else {
      // ASSERT stops the test here because error() must not be called on a result that holds a
      // value. The refused rows have one variable each, so begin() names the value at fault.
      ASSERT_FALSE(read) << c.env.begin()->second;
      EXPECT_NE(read.error().find(c.error), std::string::npos) << read.error();
      // The password env_of adds must not leak into an error text.
      EXPECT_EQ(read.error().find("secret-password"), std::string::npos);
    }
  }
  Settings with_ca;
  ASSERT_TRUE(read_environment(env_of({{"BOUNCER_OPERATOR_BOUNCER_DB_SSLMODE", "verify-ca"},
                                       {"BOUNCER_OPERATOR_BOUNCER_DB_CA_FILE", ca_path},
                                       {"BOUNCER_OPERATOR_PUBLISH_HOSTNAME", "true"}}),
                               with_ca));
  ASSERT_TRUE(with_ca.build.database_ca);
  EXPECT_NE(with_ca.build.database_ca->find("MIIB"), std::string::npos);
  EXPECT_TRUE(with_ca.build.publish_hostname);
  Settings sized;
  // The value none clears the CPU request, while the memory request, not mentioned here, keeps its
  // default of 32Mi.
  ASSERT_TRUE(read_environment(env_of({{"BOUNCER_OPERATOR_BOUNCER_MEMORY_LIMIT", "512Mi"},
                                       {"BOUNCER_OPERATOR_BOUNCER_CPU_REQUEST", "none"}}),
                               sized));
  EXPECT_EQ(sized.build.default_resources.limits->memory, "512Mi");
  EXPECT_FALSE(sized.build.default_resources.requests->cpu);
  EXPECT_EQ(sized.build.default_resources.requests->memory, "32Mi");
  std::remove(ca_path.c_str());
  std::remove(not_pem.c_str());
}

}  // namespace
}  // namespace bouncer
