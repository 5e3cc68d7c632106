// The <PREFIX>_DB_* variables.
#include "pg/settings.hpp"

#include <fmt/format.h>

namespace pg {

// Stops at the first bad variable and returns its error; only the port and the password can fail
// here.
std::expected<Settings, web::SettingsError> settings_from(const web::Environment& env,
                                                          std::string_view prefix,
                                                          std::string_view service) {
  // With the prefix "SHOP", name("HOST") gives "SHOP_DB_HOST".
  auto name = [&](std::string_view suffix) { return fmt::format("{}_DB_{}", prefix, suffix); };
  Settings s;
  s.host = web::text_setting(env, name("HOST"), "127.0.0.1");
  // The lower bound of 1 rules out port 0, and the upper one is the largest a uint16_t holds.
  auto port = web::number_setting<std::uint16_t>(env, name("PORT"), 5432, 1, 65535);
  if (!port) return std::unexpected(port.error());
  s.port = *port;
  s.database = web::text_setting(env, name("NAME"), std::string(service));
  s.username = web::text_setting(env, name("USER"), std::string(service));
  // Unlike the others it has no default, so a missing password is an error.
  auto password = web::required_setting(env, name("PASSWORD"));
  if (!password) return std::unexpected(password.error());
  s.password = *password;
  s.application_name = service;
  return s;
}

}  // namespace pg
