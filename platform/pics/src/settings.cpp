// Reads the PICS_* settings.
#include "settings.hpp"

namespace pics {

// Settings are read in a fixed order and the first failure is returned at once, so with several
// bad settings just one is reported. A failure never yields a half-filled Settings.
std::expected<Settings, web::SettingsError> settings_from(const web::Environment& env) {
  Settings s;
  auto web_settings = web::web_settings_from(env, "PICS");
  if (!web_settings) return std::unexpected(web_settings.error());
  s.web = *web_settings;

  s.db.host = web::text_setting(env, "PICS_DB_HOST", "127.0.0.1");
  // The bounds 1 to 65535 shut out port 0 and match the top of std::uint16_t.
  auto port = web::number_setting<std::uint16_t>(env, "PICS_DB_PORT", 5432, 1, 65535);
  if (!port) return std::unexpected(port.error());
  s.db.port = *port;
  s.db.database = web::text_setting(env, "PICS_DB_NAME", "pics");
  s.db.username = web::text_setting(env, "PICS_DB_USER", "pics");
  auto password = web::required_setting(env, "PICS_DB_PASSWORD");
  if (!password) return std::unexpected(password.error());
  s.db.password = *password;
  // The fallback is the field's own initial value, so the default stays in settings.hpp alone.
  s.db_sslmode = web::text_setting(env, "PICS_DB_SSLMODE", s.db_sslmode);

  auto oidc = web::oidc_config_from(env, "PICS");
  if (!oidc) return std::unexpected(oidc.error());
  s.oidc = *oidc;

  // Pairs each variable name with the address of its field in s.store, so one loop body reads,
  // checks and stores all four.
  for (auto [name, field] : {std::pair{"PICS_S3_ENDPOINT", &s.store.endpoint},
                             std::pair{"PICS_S3_BUCKET", &s.store.bucket},
                             std::pair{"PICS_S3_ACCESS_KEY", &s.store.access_key},
                             std::pair{"PICS_S3_SECRET_KEY", &s.store.secret_key}}) {
    auto value = web::required_setting(env, name);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }

  // Accepts 1024 bytes up to 1 GiB (1 << 30 = 1,073,741,824); the fallback is the struct's 10 MiB.
  auto max_upload = web::number_setting<std::size_t>(
      env, "PICS_MAX_UPLOAD_BYTES", s.max_upload_bytes, 1024, std::size_t{1} << 30);
  if (!max_upload) return std::unexpected(max_upload.error());
  s.max_upload_bytes = *max_upload;
  auto max_pixels = web::number_setting<std::uint64_t>(env, "PICS_MAX_PIXELS", s.max_pixels, 1,
                                                       std::uint64_t{1} << 40);
  if (!max_pixels) return std::unexpected(max_pixels.error());
  s.max_pixels = *max_pixels;
  auto workers = web::number_setting<std::size_t>(env, "PICS_WORKERS", s.workers, 1, 256);
  if (!workers) return std::unexpected(workers.error());
  s.workers = *workers;
  return s;
}

}  // namespace pics
