// soju's configuration for one bouncer, as pure functions: where each listener listens, the
// database login, the OAuth 2.0 URL and the configuration file soju reads at start.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace bouncer {

// The soju release the configuration is written for and tested with.
inline constexpr std::string_view kSojuVersion = "0.10.1";

// Where the pod finds soju's files.
inline constexpr std::string_view kConfigDir = "/etc/soju";
inline constexpr std::string_view kConfigFile = "soju.conf";
inline constexpr std::string_view kDatabaseCaFile = "db-ca.crt";  // beside soju.conf
inline constexpr std::string_view kTlsDir = "/etc/soju/tls";

// A spec the operator cannot build (reported as the Ready condition's message).
struct SpecError {
  std::string message;
};

// One listener as soju and the Service see it.
struct ListenerPlan {
  std::string uri;        // soju's `listen` argument: "ircs://0.0.0.0:6697"
  std::string scheme;     // "ircs", "irc+insecure", "wss", "ws+insecure"
  std::string port_name;  // the Service and container port name: "ircs-6697"
  std::uint16_t port = 0;
  bool tls = false;
  bool websocket = false;
};

// Every listener's endpoint (k8s::listener_endpoint: the scheme from the flags or the address,
// an IP address or no host, the scheme's usual port). Two listeners on one port and every
// address k8s::listener_endpoint refuses are errors naming the listener.
std::expected<std::vector<ListenerPlan>, SpecError> plan_listeners(
    const std::vector<Listener>& listeners);

// The database login soju uses.
struct DatabaseLogin {
  std::string host;
  std::uint16_t port = 5432;
  std::string database;
  std::string role;
  std::string password;
  std::string sslmode;
  std::string sslrootcert;  // a file of trusted CA certificates; empty: none
};

// libpq's keyword/value connection string, every value quoted.
std::string connection_string(const DatabaseLogin& login);

// Client credentials of the OAuth 2.0 server, from the Secret named by auth.secret_ref (keys
// "client-id" and "client-secret").
struct OauthCredentials {
  std::string client_id;
  std::string client_secret;
};

// The URL soju's `auth oauth2` gets: `url` with the credentials, percent-encoded, as its
// user information (replacing any the URL had). `url` is the authorization server's issuer
// (k8s::oauth2_issuer_problem says what it must be).
std::expected<std::string, SpecError> oauth2_url_with(std::string_view url,
                                                      const std::optional<OauthCredentials>& creds);

// What the configuration needs besides the spec.
struct ConfigInput {
  std::vector<ListenerPlan> listeners;
  DatabaseLogin login;
  bool tls = false;  // the pod has a certificate under kTlsDir
  std::optional<OauthCredentials> oauth;
  bool database_ca = false;  // kDatabaseCaFile lies beside the configuration
};

// The soju configuration and what was left out of it.
struct SojuConfig {
  std::string text;
  // Spec fields soju has no directive for, each said in a sentence for the status and an
  // Event; the bouncer runs without them.
  std::vector<std::string> notes;
};

// The soju configuration file: `listen` per listener, `hostname`, `title`, `tls`, `http-origin`
// (the bouncer's own host names, with WebSocket listeners), `db postgres`, `message-store db`
// and, with auth, `auth oauth2` and `enable-user-on-auth true` (users are made on their first
// login). `hostname_cloak` has no directive in soju and is left out with a note. Every
// argument is quoted; a value with a control character is refused, so no value can start a
// directive of its own.
std::expected<SojuConfig, SpecError> render_soju_config(const SojuBouncerSpec& spec,
                                                        const ConfigInput& input);

// The host-name patterns soju's `http-origin` gets: each of the bouncer's own names (hostname,
// route host, certificate names), alone and with any port.
std::vector<std::string> websocket_origins(const SojuBouncerSpec& spec);

}  // namespace bouncer
