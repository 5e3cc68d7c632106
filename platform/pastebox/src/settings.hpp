// The service's settings, read from environment variables (the README lists them).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "db_pool.hpp"
#include "oidc.hpp"

namespace pastebox {

struct SettingsError {
  std::string message;  // names the variable; never shows a secret's value
};

// Looks a variable up; the real one reads the process environment.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment process_environment();

// Limits of one plan.
struct PlanLimits {
  std::int64_t max_paste_bytes = 0;
  std::int64_t max_pastes = 0;
};

struct ServiceSettings {
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 8080;
  std::string template_dir;
  unsigned io_threads = 2;
  std::size_t db_pool_size = 8;  // also the number of worker threads
  std::string db_sslmode = "prefer";
  std::chrono::seconds cleanup_interval{60};
  std::chrono::seconds session_ttl{86400};
  std::chrono::seconds sign_in_ttl{600};  // a sign-in must come back from the provider by then
  std::chrono::seconds content_lifetime{7 * 86400};  // for users whose content expires
  std::string pro_plan = "pro";                      // the `plan` claim of the higher plan
  PlanLimits free_limits{64 * 1024, 100};
  PlanLimits pro_limits{1024 * 1024, 10000};
  std::size_t max_sessions = 100000;
};

// PASTEBOX_DB_HOST, _DB_PORT, _DB_NAME, _DB_USER, _DB_PASSWORD (required).
std::expected<DbConfig, SettingsError> db_config_from(const Environment& env);

// PASTEBOX_OIDC_ISSUER_URL, _OIDC_CLIENT_ID, _OIDC_CLIENT_SECRET, _OIDC_REDIRECT_URL, all
// required.
std::expected<OidcConfig, SettingsError> oidc_config_from(const Environment& env);

// Everything else; every variable is optional.
std::expected<ServiceSettings, SettingsError> service_settings_from(const Environment& env);

}  // namespace pastebox
