// Settings from environment variables.
#include "web/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "web/sealed_cookie.hpp"

namespace web {

// Reads the web and identity provider settings through an Environment, a function from a
// variable's name to its value, if it has one. The two builders put the service's prefix before
// each name and stop at the first bad setting, returning its error. In the text settings and the
// sign-in key, an empty value counts as not set.
Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::string text_setting(const Environment& env, std::string_view name, std::string fallback) {
  auto value = env(name);
  return value && !value->empty() ? *value : fallback;
}

std::expected<std::string, SettingsError> required_setting(const Environment& env,
                                                           std::string_view name) {
  auto value = env(name);
  if (!value || value->empty())
    return std::unexpected(SettingsError{fmt::format("{} is not set", name)});
  return *value;
}

std::expected<WebSettings, SettingsError> web_settings_from(const Environment& env,
                                                            std::string_view prefix) {
  // The prefix "DEMO" and the suffix "PORT" give "DEMO_PORT".
  auto name = [&](std::string_view suffix) { return fmt::format("{}_{}", prefix, suffix); };
  WebSettings s;
  s.listen_address = text_setting(env, name("LISTEN_ADDRESS"), s.listen_address);
  auto port = number_setting<std::uint16_t>(env, name("PORT"), 8080, 0, 65535);
  if (!port) return std::unexpected(port.error());
  s.port = *port;
  // hardware_concurrency may return 0 when the number is unknown, so the default is kept at 1 or
  // more.
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  auto io_threads = number_setting<unsigned>(env, name("IO_THREADS"), cores, 1, 256);
  if (!io_threads) return std::unexpected(io_threads.error());
  s.io_threads = *io_threads;
  // 366 days, so a whole leap year fits: 31,622,400 seconds is the longest session lifetime
  // accepted.
  const std::int64_t year = 366 * 86400;
  auto ttl = number_setting<std::int64_t>(env, name("SESSION_TTL_SECONDS"), 86400, 60, year);
  if (!ttl) return std::unexpected(ttl.error());
  s.session_ttl = std::chrono::seconds(*ttl);
  auto max_sessions =
      number_setting<std::size_t>(env, name("MAX_SESSIONS"), s.max_sessions, 1, 100000000);
  if (!max_sessions) return std::unexpected(max_sessions.error());
  s.max_sessions = *max_sessions;
  auto max_connections =
      number_setting<std::size_t>(env, name("MAX_CONNECTIONS"), s.max_connections, 1, 1000000);
  if (!max_connections) return std::unexpected(max_connections.error());
  s.max_connections = *max_connections;
  // A grace of 0 seconds is accepted.
  auto grace = number_setting<std::int64_t>(env, name("STOP_GRACE_SECONDS"), 20, 0, 3600);
  if (!grace) return std::unexpected(grace.error());
  s.stop_grace = std::chrono::seconds(*grace);
  if (auto key = env(name("SIGN_IN_KEY")); key && !key->empty()) {
    // The sealer is built only to check the key and is then dropped. Service::start dereferences
    // the result of from_hex without looking at it, so a malformed key has to be stopped here,
    // with the variable's name in the message.
    if (auto sealer = CookieSealer::from_hex(*key); !sealer)
      return std::unexpected(
          SettingsError{fmt::format("{}: {}", name("SIGN_IN_KEY"), sealer.error())});
    s.sign_in_key = *key;
  }
  return s;
}

std::expected<OidcConfig, SettingsError> oidc_config_from(const Environment& env,
                                                          std::string_view prefix) {
  OidcConfig c;
  // Each suffix is paired with the member it fills, so one loop handles all four. None has a
  // default: the first one missing or empty ends the loop with its error.
  for (auto [suffix, member] : {std::pair{"OIDC_ISSUER_URL", &OidcConfig::issuer_url},
                                std::pair{"OIDC_CLIENT_ID", &OidcConfig::client_id},
                                std::pair{"OIDC_CLIENT_SECRET", &OidcConfig::client_secret},
                                std::pair{"OIDC_REDIRECT_URL", &OidcConfig::redirect_url}}) {
    auto value = required_setting(env, fmt::format("{}_{}", prefix, suffix));
    if (!value) return std::unexpected(value.error());
    c.*member = *value;
  }
  return c;
}

}  // namespace web
