// Reads the PICS_* settings.
#include "settings.hpp"

#include <fmt/format.h>

namespace pics {

// Builds a Settings from the environment, or returns the first error met. It starts from the
// struct's defaults, lets the shared web, database and sign-in readers fill their parts, then
// reads the store's required values and the numeric limits. Each result that can fail is checked
// before it is copied in, so a caller gets a complete Settings or none. The upload limit must be
// read before the upload memory, because the two are compared.
std::expected<Settings, web::SettingsError> settings_from(const web::Environment& env) {
  Settings s;
  auto web_settings = web::web_settings_from(env, "PICS");
  if (!web_settings) return std::unexpected(web_settings.error());
  s.web = *web_settings;

  auto db = pg::settings_from(env, "PICS", "pics");
  if (!db) return std::unexpected(db.error());
  s.db = *db;
  s.links = web::platform_links_from(env, "PICS");
  s.db_sslmode = web::text_setting(env, "PICS_DB_SSLMODE", s.db_sslmode);

  auto oidc = web::oidc_config_from(env, "PICS");
  if (!oidc) return std::unexpected(oidc.error());
  s.oidc = *oidc;

  // Each pair ties a variable name to the field it fills; the first one that fails ends the loop
  // with its error.
  for (auto [name, field] : {std::pair{"PICS_S3_ENDPOINT", &s.store.endpoint},
                             std::pair{"PICS_S3_BUCKET", &s.store.bucket},
                             std::pair{"PICS_S3_ACCESS_KEY", &s.store.access_key},
                             std::pair{"PICS_S3_SECRET_KEY", &s.store.secret_key}}) {
    auto value = web::required_setting(env, name);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }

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

  auto upload_memory = web::number_setting<std::uint64_t>(
      env, "PICS_UPLOAD_MEMORY_BYTES", s.upload_memory_bytes, 1024, std::uint64_t{1} << 40);
  if (!upload_memory) return std::unexpected(upload_memory.error());
  s.upload_memory_bytes = *upload_memory;
  // An upload counts with its full Content-Length, so a total below the limit for one upload would
  // leave permitted sizes that could never fit. The defaults pass, 64 MiB against 10 MiB; raising
  // only the upload limit to 100 MiB is refused here. Equal values pass.
  if (s.upload_memory_bytes < s.max_upload_bytes)
    return std::unexpected(web::SettingsError{
        fmt::format("PICS_UPLOAD_MEMORY_BYTES ({}) must be at least PICS_MAX_UPLOAD_BYTES ({})",
                    s.upload_memory_bytes, s.max_upload_bytes)});
  auto max_decodes =
      web::number_setting<std::size_t>(env, "PICS_MAX_DECODES", s.max_decodes, 1, 256);
  if (!max_decodes) return std::unexpected(max_decodes.error());
  s.max_decodes = *max_decodes;
  auto decode_memory =
      web::number_setting<std::uint64_t>(env, "PICS_DECODE_MEMORY_BYTES", s.decode_memory_bytes,
                                         std::uint64_t{16} << 20, std::uint64_t{1} << 40);
  if (!decode_memory) return std::unexpected(decode_memory.error());
  s.decode_memory_bytes = *decode_memory;
  return s;
}

}  // namespace pics
