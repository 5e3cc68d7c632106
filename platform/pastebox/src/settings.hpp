// The service's settings, read from environment variables (the README lists them).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "pg/settings.hpp"
#include "web/oidc.hpp"
#include "web/page_chrome.hpp"
#include "web/settings.hpp"

namespace pastebox {

using web::Environment;
using web::process_environment;
using web::SettingsError;

// The prefix of every variable of the service.
inline constexpr std::string_view kSettingsPrefix = "PASTEBOX";

// Limits of one plan.
struct PlanLimits {
  std::int64_t max_paste_bytes = 0;
  std::int64_t max_pastes = 0;
};

struct ServiceSettings {
  web::WebSettings web;  // listener, I/O threads, sessions
  std::string template_dir;
  // The folder of the highlighting library (highlight.min.js, styles/): Debian's
  // libjs-highlight.js by default.
  std::string highlight_dir = "/usr/share/javascript/highlight.js";
  web::PlatformLinks links;      // the header's links to the platform's other services
  std::size_t db_pool_size = 8;  // also the number of worker threads
  std::string db_sslmode = "prefer";
  std::chrono::seconds cleanup_interval{60};
  std::chrono::seconds content_lifetime{7 * 86400};  // for users whose content expires
  std::string pro_plan = "pro";                      // the `plan` claim of the higher plan
  PlanLimits free_limits{64 * 1024, 100};
  PlanLimits pro_limits{1024 * 1024, 10000};
};

// PASTEBOX_DB_HOST, _DB_PORT, _DB_NAME, _DB_USER, _DB_PASSWORD (required): pg::settings_from.
std::expected<pg::Settings, SettingsError> db_config_from(const Environment& env);

// PASTEBOX_OIDC_ISSUER_URL, _OIDC_CLIENT_ID, _OIDC_CLIENT_SECRET, _OIDC_REDIRECT_URL, all
// required.
std::expected<web::OidcConfig, SettingsError> oidc_config_from(const Environment& env);

// Everything else; every variable is optional.
std::expected<ServiceSettings, SettingsError> service_settings_from(const Environment& env);

}  // namespace pastebox
