// The picture service's settings, read from PICS_* environment variables (the README lists
// them).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "pg/settings.hpp"
#include "web/oidc.hpp"
#include "web/page_chrome.hpp"
#include "web/settings.hpp"

namespace pics {

// The object store's address and credentials; the secret key is never logged.
struct StoreSettings {
  std::string endpoint;
  std::string bucket;
  std::string access_key;
  std::string secret_key;
};

struct Settings {
  web::WebSettings web;  // listener, I/O threads, sessions
  pg::Settings db;
  std::string db_sslmode = "prefer";
  web::OidcConfig oidc;
  StoreSettings store;
  std::size_t max_upload_bytes = std::size_t{10} << 20;
  std::uint64_t max_pixels = 40'000'000;
  std::size_t workers = 4;  // threads that decode pictures and talk to the store and database
  // Memory bounds: bytes of upload bodies held at once (each upload counts from its
  // Content-Length before the body is read), decodes running at once and the memory they are
  // estimated to need together. With the defaults the service stays within 1 GiB.
  std::uint64_t upload_memory_bytes = std::uint64_t{64} << 20;
  std::size_t max_decodes = 2;
  std::uint64_t decode_memory_bytes = std::uint64_t{640} << 20;
  web::PlatformLinks links;  // PICS_PASTEBOX_URL, PICS_PORTAL_URL: the header's links
};

// Required: PICS_DB_PASSWORD, the four PICS_OIDC_* and the four PICS_S3_* settings.
std::expected<Settings, web::SettingsError> settings_from(const web::Environment& env);

}  // namespace pics
