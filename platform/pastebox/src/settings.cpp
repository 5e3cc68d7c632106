// Settings from environment variables.
#include "settings.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>
#include <thread>

namespace pastebox {
namespace {

template <class T>
std::expected<T, SettingsError> number(const Environment& env, std::string_view name, T fallback,
                                       T min, T max) {
  auto text = env(name);
  if (!text) return fallback;
  T value{};
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || ptr != text->data() + text->size() || value < min || value > max)
    return std::unexpected(SettingsError{
        fmt::format("{} must be a whole number from {} to {}, not '{}'", name, min, max, *text)});
  return value;
}

std::string text_or(const Environment& env, std::string_view name, std::string fallback) {
  auto value = env(name);
  return value && !value->empty() ? *value : fallback;
}

std::expected<std::string, SettingsError> required(const Environment& env, std::string_view name) {
  auto value = env(name);
  if (!value || value->empty())
    return std::unexpected(SettingsError{fmt::format("{} is not set", name)});
  return *value;
}

#ifndef PASTEBOX_DEFAULT_TEMPLATE_DIR
#define PASTEBOX_DEFAULT_TEMPLATE_DIR "templates"
#endif

}  // namespace

Environment process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
  };
}

std::expected<DbConfig, SettingsError> db_config_from(const Environment& env) {
  DbConfig c;
  c.host = text_or(env, "PASTEBOX_DB_HOST", "127.0.0.1");
  auto port = number<std::uint16_t>(env, "PASTEBOX_DB_PORT", 5432, 1, 65535);
  if (!port) return std::unexpected(port.error());
  c.port = *port;
  c.database = text_or(env, "PASTEBOX_DB_NAME", "pastebox");
  c.username = text_or(env, "PASTEBOX_DB_USER", "pastebox");
  auto password = required(env, "PASTEBOX_DB_PASSWORD");
  if (!password) return std::unexpected(password.error());
  c.password = *password;
  return c;
}

std::expected<OidcConfig, SettingsError> oidc_config_from(const Environment& env) {
  OidcConfig c;
  for (auto [name, member] : {std::pair{"PASTEBOX_OIDC_ISSUER_URL", &OidcConfig::issuer_url},
                              std::pair{"PASTEBOX_OIDC_CLIENT_ID", &OidcConfig::client_id},
                              std::pair{"PASTEBOX_OIDC_CLIENT_SECRET", &OidcConfig::client_secret},
                              std::pair{"PASTEBOX_OIDC_REDIRECT_URL", &OidcConfig::redirect_url}}) {
    auto value = required(env, name);
    if (!value) return std::unexpected(value.error());
    c.*member = *value;
  }
  return c;
}

std::expected<ServiceSettings, SettingsError> service_settings_from(const Environment& env) {
  ServiceSettings s;
  s.listen_address = text_or(env, "PASTEBOX_LISTEN_ADDRESS", s.listen_address);
  s.template_dir = text_or(env, "PASTEBOX_TEMPLATE_DIR", PASTEBOX_DEFAULT_TEMPLATE_DIR);
  s.db_sslmode = text_or(env, "PASTEBOX_DB_SSLMODE", s.db_sslmode);
  s.pro_plan = text_or(env, "PASTEBOX_PRO_PLAN", s.pro_plan);
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());

  std::optional<SettingsError> error;
  auto take = [&](auto& out, std::string_view name, auto fallback, auto min, auto max) {
    using T = std::decay_t<decltype(fallback)>;
    if (error) return;
    auto v = number<T>(env, name, fallback, static_cast<T>(min), static_cast<T>(max));
    if (!v)
      error = v.error();
    else
      out = *v;
  };
  take(s.port, "PASTEBOX_PORT", std::uint16_t{8080}, 0, 65535);
  take(s.io_threads, "PASTEBOX_IO_THREADS", cores, 1, 256);
  take(s.db_pool_size, "PASTEBOX_DB_POOL_SIZE", std::size_t{8}, 1, 1000);
  take(s.max_sessions, "PASTEBOX_MAX_SESSIONS", s.max_sessions, 1, 100000000);
  std::int64_t seconds = 0;
  const std::int64_t year = 366 * 86400;
  take(seconds, "PASTEBOX_CLEANUP_INTERVAL_SECONDS", std::int64_t{60}, 1, year);
  s.cleanup_interval = std::chrono::seconds(seconds);
  take(seconds, "PASTEBOX_SESSION_TTL_SECONDS", std::int64_t{86400}, 60, year);
  s.session_ttl = std::chrono::seconds(seconds);
  take(seconds, "PASTEBOX_CONTENT_LIFETIME_SECONDS", std::int64_t{7 * 86400}, 1, 100 * year);
  s.content_lifetime = std::chrono::seconds(seconds);
  const std::int64_t big = std::int64_t{1} << 40;
  take(s.free_limits.max_paste_bytes, "PASTEBOX_MAX_PASTE_BYTES", s.free_limits.max_paste_bytes, 1,
       64 << 20);
  take(s.pro_limits.max_paste_bytes, "PASTEBOX_MAX_PASTE_BYTES_PRO", s.pro_limits.max_paste_bytes,
       1, 64 << 20);
  take(s.free_limits.max_pastes, "PASTEBOX_MAX_PASTES", s.free_limits.max_pastes, 0, big);
  take(s.pro_limits.max_pastes, "PASTEBOX_MAX_PASTES_PRO", s.pro_limits.max_pastes, 0, big);
  if (error) return std::unexpected(*error);
  return s;
}

}  // namespace pastebox
