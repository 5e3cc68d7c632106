// The operator's settings: command-line flags (main.cpp) and the environment
// (BOUNCER_OPERATOR_*). The README lists them.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "children.hpp"
#include "database.hpp"

namespace bouncer {

struct Settings {
  std::optional<std::string> kubeconfig;  // --kubeconfig
  std::string namespace_name;             // --namespace; empty: every namespace
  bool leader_elect = false;              // --leader-elect
  std::string leader_election_namespace;  // --leader-election-namespace; empty: our own
  std::chrono::seconds lease_duration{15};
  std::chrono::seconds renew_deadline{10};
  std::chrono::seconds retry_period{2};
  std::string health_address = "0.0.0.0:8081";  // --health-address
  int workers = 4;                              // --workers
  std::chrono::seconds resync_period{600};      // --resync-period
  DbSettings db;
  BuildSettings build;
};

using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment process_environment();

// Reads BOUNCER_OPERATOR_DB_HOST, _DB_PORT, _DB_NAME, _DB_USER, _DB_PASSWORD (user and
// password required), _DB_SSLMODE, _DB_POOL_SIZE, and for the bouncers' pods
// BOUNCER_OPERATOR_BOUNCER_DB_HOST / _BOUNCER_DB_PORT (default: the operator's),
// _BOUNCER_DB_SSLMODE (soju's modes only; default require), _BOUNCER_DB_CA_FILE (a PEM file,
// read here; required by verify-ca and verify-full), BOUNCER_OPERATOR_SOJU_IMAGE,
// BOUNCER_OPERATOR_DEFAULT_ISSUER_NAME and _KIND, BOUNCER_OPERATOR_PUBLISH_HOSTNAME (true or
// false) into `settings`. The error names the variable, never a secret's value.
std::expected<void, std::string> read_environment(const Environment& env, Settings& settings);

}  // namespace bouncer
