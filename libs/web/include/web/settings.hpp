// The web layer's settings, read from environment variables that carry the service's prefix
// (PASTEBOX_PORT, PORTAL_PORT, ...), and the helpers services use to read their own.
#pragma once

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "web/oidc.hpp"

namespace web {

struct SettingsError {
  std::string message;  // names the variable; never shows a secret's value
};

// Looks a variable up; the real one reads the process environment.
using Environment = std::function<std::optional<std::string>(std::string_view name)>;
Environment process_environment();

// The variable's value, or `fallback` when it is unset or empty.
std::string text_setting(const Environment& env, std::string_view name, std::string fallback);

// The variable's value; an error naming it when it is unset or empty.
std::expected<std::string, SettingsError> required_setting(const Environment& env,
                                                           std::string_view name);

// A whole number from `min` to `max`, or `fallback` when the variable is unset.
template <class T>
std::expected<T, SettingsError> number_setting(const Environment& env, std::string_view name,
                                               T fallback, T min, T max) {
  auto text = env(name);
  if (!text) return fallback;
  T value{};
  auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || ptr != text->data() + text->size() || value < min || value > max)
    return std::unexpected(SettingsError{
        fmt::format("{} must be a whole number from {} to {}, not '{}'", name, min, max, *text)});
  return value;
}

// The listener, the I/O threads and the sessions.
struct WebSettings {
  std::string listen_address = "127.0.0.1";
  std::uint16_t port = 8080;
  unsigned io_threads = 2;  // default: the number of cores
  std::chrono::seconds session_ttl{86400};
  std::chrono::seconds sign_in_ttl{600};  // a sign-in must come back from the provider by then
  std::size_t max_sessions = 100000;
  std::size_t max_connections = 10000;  // served at once; more are answered 503
  // On SIGTERM, how long requests in flight may take before the service exits anyway (below
  // Kubernetes' default grace period of 30 s, so that the kubelet never has to kill it).
  std::chrono::seconds stop_grace{20};
  // The key that seals sign-in cookies, as 64 hexadecimal digits; without one, a key made at
  // start-up (set one so that several instances can finish each other's sign-ins).
  std::optional<std::string> sign_in_key;
};

// <prefix>_LISTEN_ADDRESS, _PORT, _IO_THREADS, _SESSION_TTL_SECONDS, _MAX_SESSIONS,
// _MAX_CONNECTIONS, _STOP_GRACE_SECONDS, _SIGN_IN_KEY; all optional.
std::expected<WebSettings, SettingsError> web_settings_from(const Environment& env,
                                                            std::string_view prefix);

// <prefix>_OIDC_ISSUER_URL, _OIDC_CLIENT_ID, _OIDC_CLIENT_SECRET, _OIDC_REDIRECT_URL, all
// required.
std::expected<OidcConfig, SettingsError> oidc_config_from(const Environment& env,
                                                          std::string_view prefix);

}  // namespace web
