// A service's database settings read from its <PREFIX>_DB_* environment variables, the same
// keys for every service.
#pragma once

#include <expected>
#include <string_view>

#include "pg/pool.hpp"
#include "web/settings.hpp"

namespace pg {

// <prefix>_DB_HOST (default 127.0.0.1), _DB_PORT (5432), _DB_NAME and _DB_USER (default
// `service`) and _DB_PASSWORD (required); the connections carry `service` as their
// application name. Errors name the variable, never the password.
std::expected<Settings, web::SettingsError> settings_from(const web::Environment& env,
                                                          std::string_view prefix,
                                                          std::string_view service);

}  // namespace pg
