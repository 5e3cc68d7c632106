// Settings from environment variables.
#include "settings.hpp"

#include <fmt/format.h>

namespace pastebox {
namespace {

#ifndef PASTEBOX_DEFAULT_TEMPLATE_DIR
#define PASTEBOX_DEFAULT_TEMPLATE_DIR "templates"
#endif

using web::number_setting;
using web::text_setting;

}  // namespace

std::expected<pg::Settings, SettingsError> db_config_from(const Environment& env) {
  return pg::settings_from(env, kSettingsPrefix, "pastebox");
}

std::expected<web::OidcConfig, SettingsError> oidc_config_from(const Environment& env) {
  return web::oidc_config_from(env, kSettingsPrefix);
}

// Web settings come first and end the function on failure. The texts fall back to defaults, and
// the numbers go through one helper that remembers the first error, so a caller gets either
// complete settings or one error, never a half-filled struct.
std::expected<ServiceSettings, SettingsError> service_settings_from(const Environment& env) {
  ServiceSettings s;
  auto web_settings = web::web_settings_from(env, kSettingsPrefix);
  if (!web_settings) return std::unexpected(web_settings.error());
  s.web = *web_settings;
  s.template_dir = text_setting(env, "PASTEBOX_TEMPLATE_DIR", PASTEBOX_DEFAULT_TEMPLATE_DIR);
  s.highlight_dir = text_setting(env, "PASTEBOX_HIGHLIGHT_DIR", s.highlight_dir);
  s.links = web::platform_links_from(env, kSettingsPrefix);
  s.db_sslmode = text_setting(env, "PASTEBOX_DB_SSLMODE", s.db_sslmode);
  s.pro_plan = text_setting(env, "PASTEBOX_PRO_PLAN", s.pro_plan);

  std::optional<SettingsError> error;
  // The fallback's type decides the type that is parsed and that both bounds are cast to. After a
  // first error, later calls return at once and leave their target as it was.
  auto take = [&](auto& out, std::string_view name, auto fallback, auto min, auto max) {
    using T = std::decay_t<decltype(fallback)>;
    if (error) return;
    auto v = number_setting<T>(env, name, fallback, static_cast<T>(min), static_cast<T>(max));
    if (!v)
      error = v.error();
    else
      out = *v;
  };
  take(s.db_pool_size, "PASTEBOX_DB_POOL_SIZE", std::size_t{8}, 1, 1000);
  std::int64_t seconds = 0;
  // 366 days are 31,622,400 seconds. The ceiling of 100 such years, 3,162,240,000, no longer fits
  // in 32 bits, hence the 64-bit type.
  const std::int64_t year = 366 * 86400;
  take(seconds, "PASTEBOX_CLEANUP_INTERVAL_SECONDS", std::int64_t{60}, 1, year);
  s.cleanup_interval = std::chrono::seconds(seconds);
  take(seconds, "PASTEBOX_CONTENT_LIFETIME_SECONDS", std::int64_t{7 * 86400}, 1, 100 * year);
  s.content_lifetime = std::chrono::seconds(seconds);
  const std::int64_t big = std::int64_t{1} << 40;
  take(s.free_limits.max_paste_bytes, "PASTEBOX_MAX_PASTE_BYTES", s.free_limits.max_paste_bytes, 1,
       64 << 20);
  take(s.pro_limits.max_paste_bytes, "PASTEBOX_MAX_PASTE_BYTES_PRO", s.pro_limits.max_paste_bytes,
       1, 64 << 20);
  // Zero is accepted as a number of pastes, while a size limit must be at least 1.
  take(s.free_limits.max_pastes, "PASTEBOX_MAX_PASTES", s.free_limits.max_pastes, 0, big);
  take(s.pro_limits.max_pastes, "PASTEBOX_MAX_PASTES_PRO", s.pro_limits.max_pastes, 0, big);
  if (error) return std::unexpected(*error);
  return s;
}

}  // namespace pastebox
